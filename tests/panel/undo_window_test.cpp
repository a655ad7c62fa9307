// Undo from the window: the journal's record shown and asked about, then one
// operation with the guard orvel-eep undo uses; journaled as the undo.
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ops/journal.h"
#include "ops/section_operations.h"
#include "panel/data_field_menu.h"
#include "panel/panel_widget.h"
#include "panel_fixture.h"
#include "tests/support/unit_on_pty.h"

namespace {

class WindowUndo : public PanelOnUnitTest {
 protected:
  // Gives each test a state directory named after it, so the record counts start from an empty
  // journal. The base is static because setenv changes the very variable it is read from: read
  // again for a second test, it would nest that test's directory in the first one's.
  // XDG_STATE_HOME must be set before the first test, since a std::string cannot be made from a
  // null pointer.
  void SetUp() override {
    static const std::string base = std::getenv("XDG_STATE_HOME");
    setenv("XDG_STATE_HOME",
           (base + "/undo-" + ::testing::UnitTest::GetInstance()->current_test_info()->name()).c_str(), 1);
    PanelOnUnitTest::SetUp();
  }
  // Returns once the operation behind the button is over, so a caller can look at the unit and the
  // journal straight away.
  void Click(QPushButton* button) {
    QTest::mouseClick(button, Qt::LeftButton);
    ASSERT_TRUE(SpinUntil([this] { return Idle(); }));
  }
  std::vector<std::string> Log() const { return RequestNames(*site); }
  std::vector<JournalRecord> Records() { return JournalRecords(); }
  // Reads section 2, changes byte 1 to 5A and writes it: the record to undo.
  std::vector<uint8_t> WriteAnEdit() {
    widget->section->setText("2");
    Click(widget->read);
    QString text = widget->data->toPlainText();
    // Each byte takes three characters in the field, two digits and a separator, so byte n starts
    // at 3 * n and byte 1 at index 3.
    text.replace(3, 2, QStringLiteral("5A"));
    widget->data->setPlainText(text);
    Click(widget->write);
    // Taken from the unit, not from the field, so the returned bytes are what the write really
    // left there.
    std::vector<uint8_t> edited = site->unit->Sections().at(2).bytes;
    EXPECT_EQ(edited[1], 0x5A);
    return edited;
  }

  // Each box the undo shows: its text and detail; the question answered with `answer`.
  struct Box {
    QString text, detail;
  };
  // Triggers the menu's undo action and answers its boxes from a timer, because the code that
  // opens a modal box does not go on until the box is closed. Expects section 2 in the window, as
  // WriteAnEdit leaves it.
  std::vector<Box> Undo(QMessageBox::StandardButton answer, bool* busyLookSeen = nullptr) {
    std::vector<Box> boxes;
    QWidget* sighted = nullptr;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &poll, [&] {
      if (busyLookSeen && widget->tat->text() == "Abort") *busyLookSeen = true;
      QMessageBox* box = nullptr;
      for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* b = qobject_cast<QMessageBox*>(w); b && b->isVisible()) box = b;
      // A box is answered only when two ticks in a row find it, so its own event loop has started
      // before the click comes.
      if (!box || box != sighted) {
        sighted = box;
        return;
      }
      sighted = nullptr;
      boxes.push_back({box->text(), box->informativeText()});
      // A box without the wanted button, such as a plain message met while answering Yes, is
      // closed with Ok.
      box->button(box->button(answer) ? answer : QMessageBox::Ok)->click();
    });
    poll.start(10);
    QMenu* menu = MakeDataFieldMenu(widget);
    QAction* undo = menu->findChild<QAction*>(QStringLiteral("UndoAction"));
    EXPECT_NE(undo, nullptr);
    EXPECT_EQ(undo->text(), "Undo the Last Write of Section 2...");
    undo->trigger();
    delete menu;
    // The timer goes on ticking while these two waits run, so a box that comes up late, such as a
    // refusal after the guard's read, is still answered and recorded.
    EXPECT_TRUE(SpinUntil([this] { return Idle(); }));
    QTest::qWait(50);  // a box at the end of the operation
    return boxes;
  }
};

TEST_F(WindowUndo, ShowsTheRecordAsksAndWritesTheOldBytesBackAsAnUndo) {
  // Kept from before the edit, as the bytes the undo has to bring back.
  const std::vector<uint8_t> old = site->unit->Sections().at(2).bytes;
  WriteAnEdit();
  site->unit->ClearRequests();

  // "No": nothing goes on the line.
  const auto declined = Undo(QMessageBox::No);
  ASSERT_EQ(declined.size(), 1u);
  EXPECT_EQ(declined[0].text, "Undo the last write of section 2?");
  EXPECT_TRUE(declined[0].detail.contains("64 bytes written at 0x00001100 over 64 bytes it replaced; committed"))
      << declined[0].detail.toStdString();
  EXPECT_TRUE(declined[0].detail.contains("The offsets it changed: 0x0001")) << declined[0].detail.toStdString();
  EXPECT_TRUE(Log().empty());

  bool busyLook = false;
  const auto done = Undo(QMessageBox::Yes, &busyLook);
  ASSERT_EQ(done.size(), 1u) << "the question only";
  EXPECT_TRUE(busyLook) << "an operation with the busy look and Abort";
  EXPECT_EQ(Log(), (std::vector<std::string>{"section info 2", "read", "write", "commit 2"}))
      << "one read for the guard, then the write";
  std::vector<uint8_t> restored = old;
  restored[0] = 0;  // its slot carries the checksum
  EXPECT_EQ(site->unit->Sections().at(2).bytes, restored);
  const auto records = Records();
  ASSERT_EQ(records.size(), 2u);
  // The undo is a record of its own that points at the write it took back; the first record stays
  // in the journal.
  EXPECT_EQ(records[1].undoes, records[0].id);
  EXPECT_EQ(records[1].outcome, "committed");
  EXPECT_EQ(records[1].program, "orvel-service");  // SetJournalProgram is the tool's; the test's default
  // Five characters cover bytes 0 and 1, "00 " and the old value, so the field has dropped the 5A
  // as well.
  EXPECT_EQ(widget->data->toPlainText().left(5), QString::asprintf("00 %02X", old[1])) << "the field shows it";

  // Undone: the menu finds nothing left.
  site->unit->ClearRequests();
  const auto nothing = Undo(QMessageBox::Yes);
  ASSERT_EQ(nothing.size(), 1u);
  EXPECT_EQ(nothing[0].text, "Nothing to undo");
  EXPECT_TRUE(Log().empty());
}

TEST_F(WindowUndo, ASectionChangedSinceTheWriteIsNotWrittenAndTheOffsetsAreShown) {
  const std::vector<uint8_t> edited = WriteAnEdit();
  // Someone else changes bytes 3 and 9 behind the window's back.
  auto sections = site->unit->Sections();
  // XOR with a mask other than zero changes a byte whatever it held: 03 becomes FC with FF. Byte 1
  // keeps its 5A, so the differences lie outside the edit itself.
  sections[2].bytes[3] ^= 0xFF;
  sections[2].bytes[9] ^= 0x0F;
  // The changes above were made to a local copy; only this call puts them into the unit.
  site->unit->SetSections(sections);
  site->unit->ClearRequests();

  const auto boxes = Undo(QMessageBox::Yes);
  ASSERT_EQ(boxes.size(), 2u) << "the question, then the refusal";
  EXPECT_EQ(boxes[1].text, "Cannot undo the write");
  const QString detail = boxes[1].detail;
  EXPECT_TRUE(detail.startsWith("section 2 was changed since the write of record ")) << detail.toStdString();
  // The record's side is the byte as the write left it, the unit's side the byte as it is now.
  EXPECT_TRUE(detail.contains(
      QString::asprintf("offset 0x0003: record %02X, unit %02X", edited[3], static_cast<uint8_t>(edited[3] ^ 0xFF))))
      << detail.toStdString();
  EXPECT_TRUE(detail.contains("offset 0x0009: record ")) << detail.toStdString();
  // The guard's read finds the difference, and the operation ends before any write or commit is
  // sent.
  EXPECT_EQ(Log(), (std::vector<std::string>{"section info 2", "read"})) << "nothing written";
  EXPECT_EQ(Records().size(), 1u) << "no record for a write that never went";
  EXPECT_EQ(LastOperationFailure(), OperationFailure::UndoRefused);
}

}  // namespace
