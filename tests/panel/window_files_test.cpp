// Section files in the real window: opened (Ctrl+O, the context menu, a
// drop) and saved (Ctrl+S) in each format through the readers orvel-eep
// uses, byte-identical to orvel-eep read and taken by srec_cat; a backup's
// section through its manifest; every refusal with its file, line and column.
#include <unistd.h>

#include <QContextMenuEvent>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QUrl>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "link/serial_channel.h"
#include "ops/section_operations.h"
#include "panel/data_field_menu.h"
#include "panel/panel_widget.h"
#include "panel_fixture.h"
#include "tests/support/run_program.h"
#include "tests/support/unit_on_pty.h"

// Declared outside the unnamed namespace, because inside it the name would have internal linkage
// and not refer to the C library's variable.
extern char** environ;

namespace {

// Reads in binary so that not a byte is altered before a comparison. A file that cannot be opened
// gives an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The stream is a temporary that closes at the end of the statement, so the file is complete
// before a program or the window opens it. An existing file is replaced.
void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::vector<std::string> Environment() {
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) environment.push_back(*e);
  return environment;
}

// Builds the text the field is expected to show. A full row of 16 pairs ends with a newline, an
// unfinished one with a space: 20 bytes give "00 ... 0F", a newline and "10 11 12 13 ", while 16
// bytes give one row and its newline.
QString Dump(const std::vector<uint8_t>& bytes) {
  QStringList rows, pairs;
  for (const uint8_t b : bytes) {
    pairs << QString::asprintf("%02X", b);
    if (pairs.size() == 16) {
      rows << pairs.join(' ');
      pairs.clear();
    }
  }
  QString text = rows.join('\n');
  if (!rows.isEmpty()) text += '\n';
  if (!pairs.isEmpty()) text += pairs.join(' ') + ' ';
  return text;
}

// Runs the window against a simulated unit and a scratch directory. Answer works the dialogs, Key
// and Drop bring in files as an operator would, and EepRead has the command-line tool read the
// same unit for comparison.
class WindowFiles : public PanelTest {
 protected:
  void SetUp() override {
    PanelTest::SetUp();
    site = std::make_unique<UnitOnPty>();
    ASSERT_TRUE(site->unit);
    widget = static_cast<PanelWidget*>(panel);
    // mkdtemp writes the directory's name over the X's, so this has to be a writable array and not
    // a pointer to a literal. The name is unique, and no two tests share files.
    char pattern[] = "/tmp/orvel-window-files-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  // An operation still running is aborted and waited for first, because it talks to the unit that
  // is taken away next. The panel's own teardown comes last.
  void TearDown() override {
    if (FlagSet(OP_BUSY)) {
      SetFlags(OP_ABORT);
      SpinUntil([] { return !FlagSet(OP_BUSY); });
    }
    site.reset();
    std::filesystem::remove_all(dir);
    PanelTest::TearDown();
  }
  // Both signs are needed: the flag tells that the operation is over, the button's text that the
  // window has gone back to its resting look.
  bool Idle() const { return !FlagSet(OP_BUSY) && widget->tat->text() == "TAT Mode"; }

  // Fills the field and, as a side effect several tests rely on, lets the window learn the
  // section's address.
  void Read(int section) {
    widget->section->setText(QString::number(section));
    QTest::mouseClick(widget->read, Qt::LeftButton);
    ASSERT_TRUE(SpinUntil([this] { return Idle(); }));
  }

  static QMessageBox* OpenBox() {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) return box;
    return nullptr;
  }

  // What the window asks next (a file dialog, answered with path, then any
  // box, closed): runs `act` with the answers armed. The box's text and detail.
  struct Answered {
    // Stays false when no file dialog came up, which is how a test tells a refusal made before the
    // path is asked.
    bool dialog = false;
    QString boxText, boxDetail;
  };
  // Arms a timer, then runs act, which may not return until its dialogs are closed; the timer
  // ticks inside their event loops. One call can meet a file dialog and then a box, and the last
  // box's text is kept. The timer dies on return, so later dialogs are not answered.
  Answered Answer(const QString& path, const std::function<void()>& act) {
    Answered seen;
    QWidget* sighted = nullptr;  // answered on the tick after it shows, once its exec runs
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &poll, [&] {
      QWidget* shown = nullptr;
      for (QWidget* w : QApplication::topLevelWidgets()) {
        if ((qobject_cast<QFileDialog*>(w) || qobject_cast<QMessageBox*>(w)) && w->isVisible()) shown = w;
      }
      if (!shown || shown != sighted) {
        sighted = shown;
        return;
      }
      // Forgotten after each answer, so whatever shows next, even the same dialog again, has to be
      // seen on two ticks before it is answered.
      sighted = nullptr;
      if (auto* dialog = qobject_cast<QFileDialog*>(shown)) {
        seen.dialog = true;
        // As the operator types the path into the name field and presses its button.
        auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        if (name) name->setText(path);
        // QFileDialog's own accept is protected and QDialog's is public. The call is virtual, so
        // the file dialog's version still runs.
        static_cast<QDialog*>(dialog)->accept();
      } else if (auto* box = qobject_cast<QMessageBox*>(shown)) {
        seen.boxText = box->text();
        seen.boxDetail = box->informativeText();
        box->button(QMessageBox::Ok)->click();
      }
    });
    poll.start(10);
    act();
    return seen;
  }

  // A key of the window's, as the operator types it in the data field.
  void Key(int key) {
    QApplication::setActiveWindow(window);  // back from a box, offscreen activates nothing itself
    widget->data->setFocus();
    QTest::keyClick(widget->data, static_cast<Qt::Key>(key), Qt::ControlModifier);
  }

  // Sends the enter event before the drop, as a real drag does. The viewport is the target,
  // because it is the part of the text field that lies under the mouse.
  void Drop(const QString& path) {
    auto* mime = new QMimeData;
    mime->setUrls({QUrl::fromLocalFile(path)});
    QWidget* target = widget->data->viewport();
    const QPoint at = target->rect().center();
    QDragEnterEvent enter(at, Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    ASSERT_TRUE(enter.isAccepted()) << "a file is taken";
    QDropEvent drop(QPointF(at), Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
    // sendEvent returns only after the event is handled, and the events do not own the data, so it
    // can be deleted on the next line.
    QApplication::sendEvent(target, &drop);
    delete mime;
  }

  // Reads over the same line as the window, so the window must be idle when this is called. The
  // whole environment is passed on, and a failed run is reported with the tool's own error text.
  std::string EepRead(int section, const char* format, const std::string& out) {
    const Outcome run =
        RunProgram(ORVEL_EEP_PATH,
                   {"--device", site->pty.slavePath, "read", std::to_string(section), "--format", format, "-o", out},
                   Environment());
    EXPECT_EQ(run.exitCode, 0) << run.err;
    return ReadFile(out);
  }

  std::unique_ptr<UnitOnPty> site;
  PanelWidget* widget = nullptr;
  std::string dir;
};

struct Format {
  const char* name;       // orvel-eep's --format
  const char* extension;  // the file's ending
  // A null pointer makes the round trip through srec_cat drop out for that format.
  const char* srecCat;    // srec_cat's name of the format; nullptr: not a record format
};

constexpr Format Formats[] = {
    {"hex", ".hex", nullptr},
    {"binary", ".bin", nullptr},
    {"ihex", ".ihx", "-intel"},
    {"srec", ".srec", "-motorola"},
};

// Takes one section through each format: saved, compared with the tool's file, checked by srec_cat
// where it can be, reopened, undone and dropped. The path is all the window is given, so the
// format has to follow from its ending.
TEST_F(WindowFiles, SaveAndReopenEachFormatAsOrvelEepAndSrecCatDo) {
  const auto bytes = site->unit->Sections().at(3).bytes;
  const uint32_t address = site->unit->Sections().at(3).address;
  // Needed before the first save: it fills the field and supplies the address that the record
  // formats carry.
  Read(3);
  ASSERT_EQ(widget->data->toPlainText(), Dump(bytes));
  for (const Format& f : Formats) {
    SCOPED_TRACE(f.name);
    const std::string saved = dir + "/window-3" + f.extension;
    const Answered save = Answer(QString::fromStdString(saved), [this] { Key(Qt::Key_S); });
    EXPECT_TRUE(save.dialog);
    EXPECT_EQ(save.boxText, "") << save.boxDetail.toStdString();
    const std::string tool = EepRead(3, f.name, dir + "/eep-3" + f.extension);
    // Compares the files byte for byte, so line length, letter case and line ends have to agree
    // too, not just the data.
    EXPECT_EQ(ReadFile(saved), tool) << "the window's file and orvel-eep read's are the same bytes";

    // The negative offset moves the records down to address 0. A section at 0x1100 would get
    // "-offset -4352"; without it the binary output would start with a gap filled up to the
    // section's address.
    if (f.srecCat) {
      // srec_cat takes the file at the section's address and gives the bytes back.
      const std::string out = dir + "/srec-cat-3.bin";
      const Outcome run =
          RunProgram("/usr/bin/srec_cat",
                     {saved, f.srecCat, "-offset", "-" + std::to_string(address), "-o", out, "-binary"}, Environment());
      ASSERT_EQ(run.exitCode, 0) << run.err;
      EXPECT_EQ(ReadFile(out), std::string(bytes.begin(), bytes.end()));
    }

    // A text that no file holds, so the dump seen after opening must come from the file, and a
    // single undo has something to return to.
    widget->data->setPlainText("old");
    const Answered open = Answer(QString::fromStdString(saved), [this] { Key(Qt::Key_O); });
    EXPECT_TRUE(open.dialog);
    EXPECT_EQ(open.boxText, "") << open.boxDetail.toStdString();
    EXPECT_EQ(widget->data->toPlainText(), Dump(bytes)) << "reopened";
    widget->data->undo();
    EXPECT_EQ(widget->data->toPlainText(), "old") << "the open is one edit that Ctrl+Z takes back";

    // Emptied again so that the dump can only come from the drop, which asks for no path and needs
    // no answering.
    widget->data->clear();
    Drop(QString::fromStdString(saved));
    EXPECT_EQ(widget->data->toPlainText(), Dump(bytes)) << "dropped";
  }
}

TEST_F(WindowFiles, OpensWhatSrecCatMakesAndRefusesRecordsAtAnotherAddress) {
  const auto bytes = site->unit->Sections().at(2).bytes;
  const uint32_t address = site->unit->Sections().at(2).address;
  const std::string raw = dir + "/raw.bin";
  WriteFile(raw, std::string(bytes.begin(), bytes.end()));
  struct Case {
    uint32_t at;
    const char* format;
    const char* extension;
  };
  // The first two files lie where section 2 lives and are opened without a read. The third starts
  // at 0x5000, which can only be found wrong once a read has told the window the real address.
  for (const Case& c :
       {Case{address, "-intel", ".ihx"}, Case{address, "-motorola", ".srec"}, Case{0x5000, "-intel", ".ihx"}}) {
    const std::string file = dir + "/made" + std::to_string(c.at) + c.extension;
    const Outcome run = RunProgram(
        "/usr/bin/srec_cat", {raw, "-binary", "-offset", std::to_string(c.at), "-o", file, c.format}, Environment());
    ASSERT_EQ(run.exitCode, 0) << run.err;
    widget->data->clear();
    // The section field decides which section the file is taken for.
    widget->section->setText("2");
    if (c.at != address) Read(2);  // now the window knows where section 2 lives
    const Answered open = Answer(QString::fromStdString(file), [this] { Key(Qt::Key_O); });
    if (c.at == address) {
      EXPECT_EQ(open.boxText, "") << open.boxDetail.toStdString();
      EXPECT_EQ(widget->data->toPlainText(), Dump(bytes)) << file;
    } else {
      EXPECT_EQ(open.boxText, "Wrong data");
      const std::string detail = open.boxDetail.toStdString();
      // rfind from position 0 tests for a prefix. The start and the end of the message are checked
      // apart, because what follows "as read at" is not known to the test.
      EXPECT_EQ(detail.rfind(file + ": its records start at 0x00005000, section 2 as read at ", 0), 0u) << detail;
      EXPECT_TRUE(detail.ends_with(" is at 0x00001100")) << detail;
      // The read for this case filled the field after it was cleared, and the refused file must
      // not replace that.
      EXPECT_EQ(widget->data->toPlainText(), Dump(bytes)) << "the field keeps the read";
    }
  }
}

// Each file is wrong in one way, and the field must keep its text after the refusal. Line and
// column count from 1.
TEST_F(WindowFiles, RefusalsNameTheFileLineAndColumn) {
  struct Case {
    const char* name;
    const char* contents;
    const char* detail;  // after "FILE, "
  };
  // In the Intel record the bytes before the checksum add up to 01, so it has to be FF; the FE
  // stands in columns 12 and 13. The S1 record is right in itself: 05, 00, 00, AA and BB add up to
  // 16A, and the complement of 6A is 95. It is refused for the missing end, reported on the line
  // after the last.
  const Case cases[] = {
      {"text.hex", "00 11\n22 3g 4", "line 2, column 5: 'g' is not a hex digit"},
      {"bad.ihx", ":0100000000FE\n:00000001FF\n", "line 1, column 12: checksum FE, the record's bytes need FF"},
      {"cut.srec", "S1050000AABB95\n",
       "line 2, column 1: no end record (S7, S8 or S9) and no count record (S5, "
       "S6): the file may be cut short"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir + "/" + c.name;
    WriteFile(file, c.contents);
    // Not hex digits at all, so opening a file does not depend on what the field held before.
    widget->data->setPlainText("KEPT");
    const Answered open = Answer(QString::fromStdString(file), [this] { Key(Qt::Key_O); });
    EXPECT_EQ(open.boxText, "Wrong data");
    EXPECT_EQ(open.boxDetail.toStdString(), file + ", " + c.detail);
    EXPECT_EQ(widget->data->toPlainText(), "KEPT");
  }
  // Without a read there is no address for records.
  widget->data->setPlainText("00 01");
  // No test step has read a section so far, so the window has no address to put into the records,
  // although the field's bytes are good.
  const Answered save = Answer(QString::fromStdString(dir + "/none.srec"), [this] { Key(Qt::Key_S); });
  EXPECT_EQ(save.boxText, "Cannot save the file");
  EXPECT_EQ(save.boxDetail, "srec records carry the section's address: read section 1 on this port first");
  // The refusal must not leave an empty or half-written file behind.
  EXPECT_FALSE(std::filesystem::exists(dir + "/none.srec"));
  // A field that does not parse is not saved, and its cursor goes to the fault.
  widget->data->setPlainText("00 0Z");
  const Answered bad = Answer(QString::fromStdString(dir + "/bad.hex"), [this] { Key(Qt::Key_S); });
  // The field is checked before a path is asked for, so no file dialog appears. Column 5 in the
  // message is index 4 in the text.
  EXPECT_FALSE(bad.dialog);
  EXPECT_EQ(bad.boxText, "Wrong data");
  EXPECT_EQ(bad.boxDetail, "Line 1, column 5: 'Z' is not a hex digit");
  EXPECT_EQ(widget->data->textCursor().selectionStart(), 4);
}

// Makes a real backup with the command-line tool, then opens one of its sections from the menu.
// The later cases go through OpenIntoDataField, the way a dropped directory takes.
TEST_F(WindowFiles, ABackupsSectionOpensThroughItsManifestWithItsDigestChecked) {
  const std::string backup = dir + "/backup";
  const Outcome run = RunProgram(
      ORVEL_EEP_PATH, {"--device", site->pty.slavePath, "backup", backup, "--sections", "1-3"}, Environment(), 60000);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // The manifest lists three sections; this field picks the one to open.
  widget->section->setText("2");
  const Answered open = Answer(QString::fromStdString(backup), [this] {
    QMenu* menu = MakeDataFieldMenu(widget);
    // The action is found by its text. Were it missing, nothing would be triggered and the check
    // for a dialog below would fail. The menu is deleted only after the trigger has returned, when
    // its dialogs are closed.
    for (QAction* a : menu->actions())
      if (a->text() == "Open Section from Backup...") a->trigger();
    delete menu;
  });
  EXPECT_TRUE(open.dialog);
  EXPECT_EQ(open.boxText, "") << open.boxDetail.toStdString();
  EXPECT_EQ(widget->data->toPlainText(), Dump(site->unit->Sections().at(2).bytes));

  // A section file changed after the backup is refused; so is a section it does not hold.
  std::string file = ReadFile(backup + "/section-002.hex");
  ASSERT_FALSE(file.empty()) << "the backup's file name";
  // One digit is swapped for another, so the file still reads as good hex and only its digest can
  // tell the change.
  file[0] = file[0] == '0' ? '1' : '0';
  WriteFile(backup + "/section-002.hex", file);
  widget->data->setPlainText("KEPT");
  // The directory is passed straight to the function, so no file dialog is expected and the empty
  // path goes unused.
  const Answered changed = Answer({}, [&] { OpenIntoDataField(widget, QString::fromStdString(backup)); });
  EXPECT_EQ(changed.boxText, "Cannot open the file") << "as a dropped directory";
  EXPECT_EQ(changed.boxDetail.toStdString(),
            backup + "/section-002.hex: section 2: does not match its SHA-256 in the manifest");
  EXPECT_EQ(widget->data->toPlainText(), "KEPT");
  widget->section->setText("9");
  const Answered missing = Answer({}, [&] { OpenIntoDataField(widget, QString::fromStdString(backup)); });
  EXPECT_EQ(missing.boxText, "Cannot open the file");
  // The backup itself is named here, not a section file, since for section 9 there is none to
  // name.
  EXPECT_EQ(missing.boxDetail.toStdString(), backup + ": the backup holds no section 9");
}

// Three bytes differ but two are counted: byte 0 is listed apart, because its slot carries the
// checksum. No read is needed, as the file is compared with the text in the field.
TEST_F(WindowFiles, CompareListsTheDifferingOffsetsAsVerifyDoes) {
  std::vector<uint8_t> bytes(20);
  // Each byte holds its own offset, so the expected lines can be checked by eye: offset 17 is
  // 0x0011 and the field has 11 there.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
  const std::string file = dir + "/other.bin";
  std::vector<uint8_t> other = bytes;
  other[0] = 0x99;
  other[3] = 0x5A;
  other[17] = 0xEE;
  WriteFile(file, std::string(other.begin(), other.end()));
  widget->data->setPlainText(Dump(bytes));
  QString text, details;
  // Works as Answer does but keeps the box's detailed text, where the list of offsets is and which
  // Answer does not collect.
  QTimer poll;
  QWidget* sighted = nullptr;
  QObject::connect(&poll, &QTimer::timeout, &poll, [&] {
    QWidget* shown = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
      if ((qobject_cast<QFileDialog*>(w) || qobject_cast<QMessageBox*>(w)) && w->isVisible()) shown = w;
    if (!shown || shown != sighted) {
      sighted = shown;
      return;
    }
    sighted = nullptr;
    if (auto* dialog = qobject_cast<QFileDialog*>(shown)) {
      dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(QString::fromStdString(file));
      static_cast<QDialog*>(dialog)->accept();
    } else if (auto* box = qobject_cast<QMessageBox*>(shown)) {
      text = box->text();
      details = box->detailedText();
      box->button(QMessageBox::Ok)->click();
    }
  });
  poll.start(10);
  QMenu* menu = MakeDataFieldMenu(widget);
  for (QAction* a : menu->actions())
    if (a->text() == "Compare with Section File...") a->trigger();
  delete menu;
  EXPECT_EQ(text, "2 bytes differ from other.bin");
  EXPECT_EQ(details,
            "offset 0x0003: file 5A, field 03\n"
            "offset 0x0011: file EE, field 11\n"
            "byte 0: file 99, field 00 (its slot carries the checksum)\n");
}

// Tries the three ways one after another in one window, so each menu has to be gone before the
// next is asked for.
TEST_F(WindowFiles, TheMenuOpensFromTheMouseTheMenuKeyAndShiftF10) {
  const auto menuShown = [] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* menu = qobject_cast<QMenu*>(w); menu && menu->isVisible() && menu->objectName() == "DataFieldMenu")
        return menu;
    // The cast gives both return statements the type QMenu*, which a lambda without a declared
    // return type needs.
    return static_cast<QMenu*>(nullptr);
  };
  const auto expectMenu = [&](const char* how) {
    QMenu* menu = nullptr;
    // The events below return while the menu is up, so it is looked for afterwards, with a limit
    // of 5000. The assignment inside the condition keeps the menu that was found.
    ASSERT_TRUE(SpinUntil([&] { return (menu = menuShown()) != nullptr; }, 5000)) << how;
    QStringList texts;
    for (QAction* a : menu->actions())
      if (!a->isSeparator()) texts << a->text();
    EXPECT_TRUE(texts.contains("Open Section File...")) << how;
    EXPECT_TRUE(texts.contains("Save Section File...")) << how;
    EXPECT_TRUE(texts.contains("Open Section from Backup...")) << how;
    menu->close();
    // Waits until the menu is really gone; otherwise the next way of opening could be credited
    // with this one.
    SpinUntil([&] { return menuShown() == nullptr; }, 5000);
  };
  // A right click arrives at the viewport and the Menu key at the field itself, so the two events
  // go to different widgets.
  QContextMenuEvent mouse(QContextMenuEvent::Mouse, QPoint(10, 10),
                          widget->data->viewport()->mapToGlobal(QPoint(10, 10)));
  QApplication::sendEvent(widget->data->viewport(), &mouse);
  expectMenu("right click");
  QContextMenuEvent menuKey(QContextMenuEvent::Keyboard, QPoint(10, 10), widget->data->mapToGlobal(QPoint(10, 10)));
  QApplication::sendEvent(widget->data, &menuKey);
  expectMenu("the Menu key");
  widget->data->setFocus();
  // Sent as a plain key press, without a context menu event made by the test, so turning it into a
  // menu is left to the window.
  QTest::keyClick(widget->data, Qt::Key_F10, Qt::ShiftModifier);
  expectMenu("Shift+F10");
}

}  // namespace
