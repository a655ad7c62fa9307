// The "Line log" window: every exchange since it opened, as it happens, from
// the typed line events orvel-eep --trace prints; nothing while closed.
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QLineEdit>
#include <QMessageBox>
#include <QTimer>
#include <QPlainTextEdit>
#include <QPushButton>
#include <algorithm>
#include <map>
#include <memory>
#include <vector>
#include <string>

#include "ops/section_operations.h"
#include "panel/line_log_window.h"
#include "panel/panel_widget.h"
#include "panel_fixture.h"
#include "tests/support/unit_on_pty.h"

namespace {

class LineLog : public PanelOnUnitTest {
 protected:
  void BeforeTheUnitGoes() override {
    if (QWidget* log = Log()) log->close();
    QTest::qWait(10);
  }
  static QWidget* Log() {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->objectName() == "LineLog" && w->isVisible()) return w;
    return nullptr;
  }
  QString Text() const {
    QWidget* log = Log();
    return log ? log->findChild<QPlainTextEdit*>("LineLogText")->toPlainText() : QString();
  }
  // A read, with any error box it ends in answered.
  void Read(int section) {
    widget->section->setText(QString::number(section));
    QWidget* sighted = nullptr;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &poll, [&] {
      QMessageBox* box = nullptr;
      for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* b = qobject_cast<QMessageBox*>(w); b && b->isVisible()) box = b;
      if (!box || box != sighted) {
        sighted = box;
        return;
      }
      box->button(QMessageBox::Ok)->click();
    });
    poll.start(10);
    QTest::mouseClick(widget->read, Qt::LeftButton);
    ASSERT_TRUE(SpinUntil([this] { return Idle(); }));
    QTest::qWait(20);  // the last events are queued to the log
  }
  void OpenWithTheKey() {
    QApplication::setActiveWindow(window);
    widget->data->setFocus();
    QTest::keyClick(widget->data, Qt::Key_L, Qt::ControlModifier);
    ASSERT_TRUE(SpinUntil([] { return Log() != nullptr; }));
  }
};

TEST_F(LineLog, ShowsARead_ATimeOutAndARepeatAsTheyHappen) {
  OpenWithTheKey();
  EXPECT_EQ(Log()->windowTitle(), "Line log");
  EXPECT_FALSE(Log()->isModal());
  EXPECT_EQ(Text(), "");

  Read(1);
  const QString read = Text();
  for (const char* part :
       {"port  opened COM1 ", ", 38400 baud, 8 data bits, no parity, 1 stop bit", "section info  section   1",
        "memory read   section   1  0x00001000   16", "answer ok", "port  closed"}) {
    EXPECT_TRUE(read.contains(part)) << part << "\n" << read.toStdString();
  }
  EXPECT_LT(read.indexOf("section info"), read.indexOf("memory read")) << "in the order they happened";

  site->unit->SetFault(unitsim::Fault::Silent);
  Read(1);
  ASSERT_TRUE(SpinUntil([this] { return Text().count("port  closed") == 2; }));
  const QStringList lines = Text().split('\n');
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const QString& line) {
    return line.contains("section info  section   1") && line.endsWith("time-out after 3 read calls, 0 of 30 bytes");
  })) << Text().toStdString();
  site->unit->SetFault(unitsim::Fault::None);

  // A memory read that times out keeps the count it asked for.
  site->unit->QueueFaults({{unitsim::Fault::None, 0}, {unitsim::Fault::Silent, 0}});
  Read(1);
  ASSERT_TRUE(SpinUntil([this] { return Text().count("port  closed") == 3; }));
  const QStringList timedOut = Text().split('\n');
  EXPECT_TRUE(std::any_of(timedOut.begin(), timedOut.end(), [](const QString& line) {
    return line.contains("memory read   section   1  0x00001000   16") &&
           line.endsWith("time-out after 3 read calls, 0 of 30 bytes");
  })) << Text().toStdString();

  // The info answer comes again late, as long as the 16-byte read's answer:
  // the copy passes the check where the read's answer is awaited, so it is a
  // suspect answer, refused because the read's own answer follows it; the read
  // is asked again. A worker held up as long as the copy's delay drops the
  // copy in the quiet time before the read instead: sound too, and told.
  site->unit->QueueFaults({{unitsim::Fault::LateRepeat, 100}});
  Read(1);
  ASSERT_TRUE(SpinUntil([this] { return Text().count("port  closed") == 4; }));
  const QStringList repeat = Text().split('\n');
  const auto readLine = [&](const char* outcome) {
    return std::find_if(repeat.begin(), repeat.end(), [outcome](const QString& line) {
      return line.contains("memory read   section   1  0x00001000   16") && line.endsWith(outcome);
    });
  };
  const auto suspect =
      readLine("suspect answer: the bytes of an earlier answer to another request; asked again after a quiet time");
  const auto dropped = readLine("repeat dropped: a stale copy of an earlier answer, not taken");
  const auto quiet = readLine("quiet-time input dropped, 30 bytes");
  ASSERT_TRUE((suspect != repeat.end() && dropped != repeat.end()) || quiet != repeat.end()) << Text().toStdString();
  if (suspect != repeat.end()) {
    EXPECT_LT(suspect, dropped) << "asked again, then refused";
  }
  const auto copyGone = dropped != repeat.end() ? dropped : quiet;
  EXPECT_TRUE(std::any_of(copyGone, repeat.end(), [](const QString& line) {
    return line.contains("memory read") && line.endsWith("answer ok");
  })) << "then the read's own answer";
  EXPECT_TRUE(widget->data->toPlainText().startsWith("00 11 12 13"))
      << "the section's bytes, not the info frame: " << widget->data->toPlainText().toStdString();

  // Where the read's answer is longer than the copy, the copy and the
  // answer's first bytes fill the read's slot: the check refuses them (the
  // length field is the info answer's), and the read is asked again.
  std::map<uint8_t, unitsim::Section> sections;
  sections[1] = MakeSection(0x1000, std::vector<uint8_t>(25, 0x42));
  site->unit->SetSections(sections);
  site->unit->QueueFaults({{unitsim::Fault::LateRepeat, 20}});
  Read(1);
  ASSERT_TRUE(SpinUntil([this] { return Text().count("port  closed") == 5; }));
  const QStringList after = Text().split('\n');
  const auto copy = std::find_if(after.begin(), after.end(), [](const QString& line) {
    return line.contains("memory read   section   1  0x00001000   25") && line.endsWith("bad length field");
  });
  ASSERT_NE(copy, after.end()) << Text().toStdString();
  EXPECT_TRUE(std::any_of(copy, after.end(), [](const QString& line) {
    return line.contains("memory read") && line.endsWith("answer ok");
  })) << "then the answer itself";

  // The raw bytes on demand; copy takes what is shown.
  Log()->findChild<QCheckBox*>("LineLogRaw")->setChecked(true);
  EXPECT_TRUE(Text().contains("answer ok: AA 03 00")) << Text().toStdString();
  Log()->findChild<QPushButton*>("LineLogCopy")->click();
  EXPECT_EQ(QApplication::clipboard()->text(), Text());
  EXPECT_EQ(Log()->findChild<QPlainTextEdit*>("LineLogText")->maximumBlockCount(), LineLogCapacity);
}

TEST_F(LineLog, ShowsInputDroppedInTheQuietTimeBeforeARequest) {
  OpenWithTheKey();
  site->unit->QueueFaults({{unitsim::Fault::Trail, 0, {0x55, 0x66, 0x77, 0x88}}});
  Read(1);
  ASSERT_TRUE(SpinUntil([this] { return Text().contains("port  closed"); }));
  const QStringList lines = Text().split('\n');
  const auto dropped = std::find_if(lines.begin(), lines.end(), [](const QString& line) {
    return line.contains("memory read   section   1  0x00001000   16") &&
           line.endsWith("quiet-time input dropped, 4 bytes");
  });
  ASSERT_NE(dropped, lines.end()) << Text().toStdString();
  EXPECT_TRUE(std::any_of(dropped, lines.end(), [](const QString& line) {
    return line.contains("memory read") && line.endsWith("answer ok");
  })) << "then the read's answer";
}

TEST_F(LineLog, AClosedLogHearsNothingAndOpensEmpty) {
  OpenWithTheKey();
  Log()->close();
  ASSERT_TRUE(SpinUntil([] { return Log() == nullptr; }));
  Read(1);
  OpenWithTheKey();
  EXPECT_EQ(Text(), "") << "what happened while it was closed was never made";
  Read(1);
  EXPECT_TRUE(Text().contains("memory read")) << Text().toStdString();
}

}  // namespace
