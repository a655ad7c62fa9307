/*
 * Offers to undo the latest journalled write of the section and port now chosen in the panel, and
 * starts that operation once the operator agrees. Nothing is written to the unit here:
 * UndoLastWrite picks a record, shows it through RecordText, then hands it over with SetUndoRecord
 * and presses OP_UNDO. Each refusal with a reason to give shows it through Tell and returns before
 * any operation starts.
 */
#include "panel/undo_action.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <string>
#include <vector>

#include "link/serial_channel.h"
#include "ops/journal.h"
#include "ops/panel_settings.h"
#include "ops/section_operations.h"
#include "ops/undo_guard.h"
#include "panel/panel_widget.h"

namespace {

// Blocks in the box's own event loop until the operator closes it. The icon also picks the title:
// Critical gives "Error", any other "Undo".
void Tell(PanelWidget* panel, QMessageBox::Icon icon, const QString& text, const QString& detail) {
  QMessageBox box(icon, icon == QMessageBox::Critical ? QStringLiteral("Error") : QStringLiteral("Undo"), text,
                  QMessageBox::Ok, panel->window());
  box.setWindowModality(Qt::ApplicationModal);
  box.setInformativeText(detail);
  box.exec();
}

// What the record says: time, sizes, outcome and the offsets its write changed.
QString RecordText(const JournalRecord& r) {
  // Each arg call fills the lowest placeholder still left, so the calls must stay in the order %1
  // to %8. An address of 4096 reads 0x00001000.
  QString text = QStringLiteral("Record %1 of %2 (%3), %4: %5 bytes written at %6 over %7 bytes it replaced; %8.")
                     .arg(r.id)
                     .arg(QString::fromStdString(r.time))
                     .arg(QString::fromStdString(r.program))
                     .arg(QString::fromStdString(r.port))
                     .arg(r.bytes.size())
                     .arg(QString::asprintf("0x%08X", static_cast<unsigned>(r.address)))
                     .arg(r.replaced.size())
                     .arg(QString::fromStdString(r.outcome));
  const std::vector<size_t> offsets = DifferingOffsets(r.replaced, r.bytes);
  QStringList listed;
  // Offsets are size_t, hence the z; offset 26 is listed as 0x001A.
  for (const size_t offset : offsets) listed << QString::asprintf("0x%04zX", offset);
  text += offsets.empty() ? QStringLiteral("\nIt changed no byte from 1 on.")
                          : QStringLiteral("\nThe offsets it changed: ") + listed.join(QStringLiteral(", "));
  return text;
}

}  // namespace

void UndoLastWrite(PanelWidget* panel) {
  if (FlagSet(OP_BUSY)) return;
  const int section = SectionOfText(panel->section->text().toStdString());
  if (section < 0) {
    Tell(panel, QMessageBox::Critical, QString::fromLatin1(FailureMessage(OperationFailure::WrongSection)),
         QStringLiteral("The undo is of the section in the section field"));
    return;
  }
  std::vector<JournalRecord> records;
  std::vector<std::string> warnings;
  std::string error;
  if (!ReadJournal(&records, &warnings, &error)) {
    Tell(panel, QMessageBox::Critical, QStringLiteral("The journal cannot be read"), QString::fromStdString(error));
    return;
  }
  const char* path = PortPath(panel->portList->currentIndex());
  // A std::string must not be built from a null pointer, so a port without a path becomes an empty
  // device.
  const std::string device = path ? path : "";
  // Records are matched by device path, not by COM name, since the port table can give a name
  // another device at the next start. The result is used as a pointer into records, which must
  // stay unchanged until the end.
  const JournalRecord* record = LatestToUndo(records, device, section);
  if (!record) {
    Tell(panel, QMessageBox::Information, QStringLiteral("Nothing to undo"),
         QStringLiteral("The journal holds no write of section %1 through %2 left to undo")
             .arg(section)
             .arg(QString::fromStdString(device)));
    return;
  }
  // An undo needs the replaced bytes, so a record without them is refused before the operator is
  // asked anything.
  if (!record->replacedKnown) {
    Tell(panel, QMessageBox::Critical, QString::fromLatin1(FailureMessage(OperationFailure::UndoRefused)),
         QStringLiteral("Record %1 does not hold the bytes its write replaced; nothing written").arg(record->id));
    return;
  }
  QMessageBox ask(QMessageBox::Question, QStringLiteral("Undo"),
                  QStringLiteral("Undo the last write of section %1?").arg(section), QMessageBox::Yes | QMessageBox::No,
                  panel->window());
  ask.setObjectName(QStringLiteral("UndoQuestion"));
  ask.setWindowModality(Qt::ApplicationModal);
  ask.setDefaultButton(QMessageBox::No);  // Enter alone never writes
  ask.setInformativeText(RecordText(*record) +
                         QStringLiteral("\nThe section is read first; it is written back only if it still "
                                        "holds what this write left."));
  // Closing the box or pressing Esc counts as No. The busy flag is tested again because events
  // were handled while the question was open.
  if (ask.exec() != QMessageBox::Yes || FlagSet(OP_BUSY)) return;
  // The record has to be in place before the press, which starts the operation.
  SetUndoRecord(*record);
  panel->Press(OP_UNDO);
}
