/*
 * Compares the hex text in the data field with the section as last seen and lays extra selections
 * over the bytes that differ. A change of the text, the section number or the port restarts a
 * single-shot timer, and its timeout runs the comparison; RefreshDataMarks runs it at once. Each
 * pass works everything out anew, so the timer, found again by its object name, is the only state
 * kept here.
 */
#include "panel/data_marks.h"

#include <QComboBox>
#include <QDateTime>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTimer>

#include "ops/hex_text.h"
#include "ops/panel_settings.h"
#include "ops/section_operations.h"
#include "panel/panel_widget.h"

namespace {

constexpr char TimerName[] = "DataMarksTimer";

QTextCharFormat DifferFormat() {
  QTextCharFormat format;
  format.setBackground(QColor(0xFF, 0xD8, 0x80));  // amber: readable under the thin data font
  format.setFontUnderline(true);
  format.setUnderlineStyle(QTextCharFormat::SingleUnderline);
  format.setUnderlineColor(QColor(0xC0, 0x00, 0x00));
  return format;
}

// Byte 0 differs in nearly every edit of a read section's first byte, yet the
// unit stores 0 there whatever is sent: shown, but apart.
QTextCharFormat ByteZeroFormat() {
  QTextCharFormat format;
  format.setBackground(QColor(0xD8, 0xD8, 0xD8));
  format.setFontUnderline(true);
  format.setUnderlineStyle(QTextCharFormat::DotLine);
  format.setUnderlineColor(QColor(0x40, 0x40, 0x40));
  return format;
}

QTextEdit::ExtraSelection Mark(QPlainTextEdit* data, const ByteDigits& digits, const QTextCharFormat& format) {
  QTextEdit::ExtraSelection selection;
  selection.cursor = QTextCursor(data->document());
  selection.cursor.setPosition(static_cast<int>(digits.first));
  // The end is one past the second digit: digits at 3 and 4 put the anchor at 3 and the cursor at
  // 5.
  selection.cursor.setPosition(static_cast<int>(digits.second) + 1, QTextCursor::KeepAnchor);
  selection.format = format;
  return selection;
}

void Mark(PanelWidget* panel) {
  QPlainTextEdit* data = panel->data;
  const SectionAsSeen seen = LastSeenSection();
  const int section = SectionOfText(panel->section->text().toStdString());
  // Marks from an earlier section or port would mislead, so they and the tooltip are cleared when
  // the comparison no longer applies.
  if (!seen.valid || seen.section != section || seen.port != panel->portList->currentIndex()) {
    data->setExtraSelections({});
    data->setToolTip({});
    return;
  }
  // Latin-1: one byte for each character of the field, so offsets are positions.
  const std::string text = data->toPlainText().toLatin1().toStdString();
  const std::vector<ByteDigits> digits = FindByteDigits(text);
  QList<QTextEdit::ExtraSelection> marks;
  const QTextCharFormat differ = DifferFormat();
  int differing = 0;
  bool byteZero = false;
  // Only bytes that both sides have are compared: a field of 14 bytes against a section of 16
  // checks 14, and the tooltip gives both sizes.
  const size_t common = std::min(digits.size(), seen.bytes.size());
  for (size_t i = 0; i < common; ++i) {
    // The shift binds tighter than the "|": digits "3" and "A" give 3 << 4 | 10, which is 0x3A.
    // stoi throws on a character that is no digit, so this relies on FindByteDigits giving only
    // positions of hex digits.
    const auto shown = static_cast<uint8_t>(std::stoi(text.substr(digits[i].first, 1), nullptr, 16) << 4 |
                                            std::stoi(text.substr(digits[i].second, 1), nullptr, 16));
    if (shown == static_cast<uint8_t>(seen.bytes[i])) continue;
    // Byte 0 is kept out of the count, so the tooltip can say "0 bytes differ" and still add its
    // line on byte 0.
    if (i == 0) {
      byteZero = true;
      marks << Mark(data, digits[i], ByteZeroFormat());
    } else {
      ++differing;
      marks << Mark(data, digits[i], differ);
    }
  }
  // Replaces the previous marks as a whole. Extra selections are not part of the document, so this
  // emits no textChanged, which would restart the timer, and adds nothing to undo.
  data->setExtraSelections(marks);
  const QString when = QDateTime::fromSecsSinceEpoch(seen.when).toString(QStringLiteral("HH:mm:ss"));
  QString tip = QStringLiteral("%1 %2 from section %3 as %4 at %5")
                    .arg(differing)
                    .arg(differing == 1 ? QStringLiteral("byte differs") : QStringLiteral("bytes differ"))
                    .arg(seen.section)
                    .arg(seen.written ? QStringLiteral("written") : QStringLiteral("read"))
                    .arg(when);
  if (byteZero) tip += QStringLiteral("\nbyte 0 differs too, but its slot carries the checksum: the unit stores 0");
  if (digits.size() != seen.bytes.size()) {
    tip += QStringLiteral("\nthe field holds %1 bytes, the section %2").arg(digits.size()).arg(seen.bytes.size());
  }
  data->setToolTip(tip);
}

QTimer* MarksTimer(PanelWidget* panel) { return panel->findChild<QTimer*>(QString::fromLatin1(TimerName)); }

}  // namespace

void InstallDataMarks(PanelWidget* panel) {
  auto* timer = new QTimer(panel);
  timer->setObjectName(QString::fromLatin1(TimerName));
  timer->setSingleShot(true);
  timer->setInterval(DataMarksDelayMs);
  QObject::connect(timer, &QTimer::timeout, panel, [panel] { Mark(panel); });
  // start() on a running timer begins its interval again: changes at 0, 100 and 200 ms lead to one
  // pass at about 350 ms.
  const auto later = [timer] { timer->start(); };
  QObject::connect(panel->data, &QPlainTextEdit::textChanged, timer, later);
  QObject::connect(panel->section, &QLineEdit::textChanged, timer, later);
  QObject::connect(panel->portList, &QComboBox::currentIndexChanged, timer, later);
}

void RefreshDataMarks(PanelWidget* panel) {
  // Drops a pass still waiting, which would only repeat this one. The timer is null if
  // InstallDataMarks has not run.
  if (QTimer* timer = MarksTimer(panel)) timer->stop();
  Mark(panel);
}
