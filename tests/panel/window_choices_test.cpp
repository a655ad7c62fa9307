// What a technician expects of the window around the panel: the place of a
// fault in the data, the port and section remembered, the address after a
// read, the clock from the press on.
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "link/serial_channel.h"
#include "ops/panel_settings.h"
#include "ops/section_operations.h"
#include "panel/indicators.h"
#include "panel/panel_widget.h"
#include "panel/start_choice.h"
#include "panel_fixture.h"
#include "tests/support/run_program.h"
#include "tests/support/unit_on_pty.h"

namespace {

class WindowChoices : public PanelOnUnitTest {
 protected:
  // The file goes before the window is made, so no choice left from an earlier run can reach it.
  // Removing a file that is not there is no error.
  void SetUp() override {
    std::filesystem::remove(PanelSettingsPath());
    PanelOnUnitTest::SetUp();
  }
  // The start arguments are set through a free function and would outlast the fixture, so they are
  // put back to their defaults here for the next test.
  void TearDown() override {
    PanelOnUnitTest::TearDown();
    SetStartArguments({});
    std::filesystem::remove(PanelSettingsPath());
  }

  static QMessageBox* OpenBox() {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) return box;
    return nullptr;
  }

  // Presses Write and answers the box; its text, its detail and the data
  // field's selection while it was open.
  struct Box {
    QString text, detail;
    // No text position is -1, so a box that was never seen cannot pass for a selection at the
    // start of the field.
    int selectionStart = -1, selectionEnd = -1;
  };
  // The timer reads the box and the field's selection while the box is still open, then presses
  // Ok. That order matters, because the test has to see the fault already marked behind the box.
  Box WriteAndTakeTheBox() {
    Box seen;
    bool closed = false;
    QTimer poll;
    QMessageBox* sighted = nullptr;  // answered on the tick after it shows, once its exec runs
    QObject::connect(&poll, &QTimer::timeout, &poll, [&] {
      QMessageBox* box = OpenBox();
      if (!box || box != sighted) {
        sighted = box;
        return;
      }
      seen.text = box->text();
      seen.detail = box->informativeText();
      seen.selectionStart = widget->data->textCursor().selectionStart();
      seen.selectionEnd = widget->data->textCursor().selectionEnd();
      // One box is expected, so the timer stops before the click, which lets the code behind the
      // box go on.
      poll.stop();
      closed = true;
      box->button(QMessageBox::Ok)->click();
    });
    poll.start(10);
    QTest::mouseClick(widget->write, Qt::LeftButton);
    // Being idle is not enough: the window may be idle before the box has come up. Both conditions
    // together mean that the box was answered and the operation is over.
    EXPECT_TRUE(SpinUntil([&] { return closed && Idle(); }));
    return seen;
  }
};

// ---- The place of a fault ----

TEST_F(WindowChoices, WrongDataKeepsItsTextAndPutsTheCursorOnTheFault) {
  struct Case {
    const char* name;
    QString text;
    // Counts from 0 over the whole text, newlines included, while the message counts lines and
    // columns from 1. In the first case the second line starts at index 6, so its column 5 is
    // index 10. The good row has 47 characters and a newline, which puts the next line at 48 and
    // its column 2 at 49.
    int at;  // index of the character in the field's text
    const char* detail;
  };
  const QString good = "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F\n";
  const Case cases[] = {
      {"a letter on the second line", "00 11\n22 3X 44", 10, "Line 2, column 5: 'X' is not a hex digit"},
      {"a character beyond Latin-1", good + "1\u20AC", 49, "Line 2, column 2: '?' is not a hex digit"},
      {"an odd count", good + "0", 48, "Line 2, column 1: an odd number of hex digits: this last one has no pair"},
  };
  size_t asked = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    widget->section->setText("1");
    widget->data->setPlainText(c.text);
    // The focus starts on the button, so finding it on the field afterwards shows that it was
    // moved there.
    widget->write->setFocus();
    const Box box = WriteAndTakeTheBox();
    EXPECT_EQ(box.text, "Wrong data");
    EXPECT_EQ(box.detail, c.detail);
    EXPECT_EQ(box.selectionStart, c.at);
    EXPECT_EQ(box.selectionEnd, c.at + 1) << "the wrong character itself is selected";
    EXPECT_EQ(widget->data->textCursor().selectionStart(), c.at) << "the cursor stays there";
    EXPECT_EQ(window->focusWidget(), widget->data) << "the field has the focus back after the box";
    // The count goes up by one frame a case, so wrong data leads to no write.
    EXPECT_EQ(site->Frames().size(), ++asked) << "only the section's information was asked";
  }
}

// ---- After a read ----

TEST_F(WindowChoices, TheSizeFieldTellsTheSectionsAddressAfterARead) {
  const auto sections = site->unit->Sections();
  // Before the first read the window knows no address and the tip is empty.
  EXPECT_EQ(widget->size->toolTip(), "");
  for (const int number : {1, 3}) {
    widget->section->setText(QString::number(number));
    QTest::mouseClick(widget->read, Qt::LeftButton);
    ASSERT_TRUE(SpinUntil([this] { return Idle(); }));
    // Eight hex digits with leading zeros: an address of 0x1100 would read "Address 0x00001100".
    EXPECT_EQ(widget->size->toolTip(), QString::asprintf("Address 0x%08X", sections.at(number).address));
  }
}

TEST_F(WindowChoices, TheClockShowsZeroFromThePressOn) {
  widget->clock->setText("00:07");  // what the last operation left
  // Left above zero on purpose: a count carried over from the last operation would show at the
  // press or at the first tick, where 00:01 is expected.
  ClockSeconds = 8;
  site->unit->SetFault(unitsim::Fault::Silent);  // the read waits for its answer
  QTest::mouseClick(widget->read, Qt::LeftButton);
  EXPECT_EQ(widget->clock->text(), "00:00") << "at the press, before any tick";
  ASSERT_TRUE(SpinUntil([this] { return widget->clock->text() != "00:00"; }));
  EXPECT_EQ(widget->clock->text(), "00:01");
  // The unit stays silent, so the read is ended by the abort flag rather than by an answer.
  SetFlags(OP_ABORT);
  SpinUntil([this] { return Idle(); });
}

// ---- The port and section remembered ----

TEST_F(WindowChoices, TheLastPortAndSectionComeBack) {
  // With no file the fields keep their defaults. The test calls no save of its own: changing the
  // two fields after this is enough to write the file.
  RestorePanelChoice(widget);
  widget->portList->setCurrentIndex(1);
  widget->section->setText("42");
  PanelChoice saved;
  ASSERT_TRUE(LoadPanelChoice(&saved)) << PanelSettingsPath();
  // The saved port is the list's index, counted from 0, so 1 is COM2; the section is the number
  // itself.
  EXPECT_EQ(saved.port, 1);
  EXPECT_EQ(saved.section, 42);

  SetPortPath(1, site->pty.slavePath.c_str());  // COM2 is there
  // A second window starts with fields of its own, so what it shows after the restore can only
  // come from the file.
  QWidget* next = CreateMainWindow();
  auto* again = next->findChild<PanelWidget*>();
  RestorePanelChoice(again);
  EXPECT_EQ(again->portList->currentText(), "COM2");
  EXPECT_EQ(again->section->text(), "42");
  EXPECT_EQ(again->status->text(), "Ready");
  delete next;
}

TEST_F(WindowChoices, APortThatIsGoneFallsBackToCom1WithANote) {
  std::string why;
  // Port index 2 is COM3, the port whose path is made to point nowhere on the next line.
  ASSERT_TRUE(SavePanelChoice({2, 9}, &why)) << why;
  SetPortPath(2, "/dev/orvel-no-such-port");
  RestorePanelChoice(widget);
  EXPECT_EQ(widget->portList->currentText(), "COM1");
  // Port and section are restored apart: the section comes back although its port did not.
  EXPECT_EQ(widget->section->text(), "9");
  EXPECT_EQ(widget->status->text(), "COM3 not found; COM1 chosen");
}

TEST_F(WindowChoices, TheDemoNeitherTakesNorKeepsAChoice) {
  std::string why;
  ASSERT_TRUE(SavePanelChoice({2, 9}, &why)) << why;
  StartArguments demo;
  // With remember off the file is neither read nor written. The fields therefore show their
  // defaults, COM1 and 1, and the 42 typed below leaves the saved 2 and 9 alone.
  demo.remember = false;
  SetStartArguments(demo);
  RestorePanelChoice(widget);
  EXPECT_EQ(widget->portList->currentText(), "COM1");
  EXPECT_EQ(widget->section->text(), "1");
  widget->section->setText("42");
  PanelChoice saved;
  ASSERT_TRUE(LoadPanelChoice(&saved));
  EXPECT_EQ(saved.port, 2) << "the tool's own choice is left as it was";
  EXPECT_EQ(saved.section, 9);
}

TEST_F(WindowChoices, TheCommandLineWinsOverTheFileAndIsKept) {
  std::string why;
  ASSERT_TRUE(SavePanelChoice({1, 9}, &why)) << why;
  // Port index 3 and section 200, both different from the saved 1 and 9, so each field shows which
  // source won.
  SetStartArguments({3, 200});
  RestorePanelChoice(widget);
  EXPECT_EQ(widget->portList->currentText(), "COM4");
  EXPECT_EQ(widget->section->text(), "200");
  PanelChoice saved;
  ASSERT_TRUE(LoadPanelChoice(&saved));
  // Restoring also writes the winning choice back, so a later start without arguments would find
  // COM4 and 200.
  EXPECT_EQ(saved.port, 3);
  EXPECT_EQ(saved.section, 200);
}

TEST(StartArgumentsTest, TakeThePortAndSectionOrSayWhatIsWrong) {
  struct Case {
    std::vector<std::string> argv;
    bool taken;
    // The port counts from 0, so COM3 is 2, and -1 means that the option was not given. For
    // refused arguments the two values are not compared.
    int port, section;
    const char* error;
  };
  // A value may be the next word or follow an equals sign. Words meant for Qt are passed over, a
  // missing value is reported as an empty one, and "12a" is refused whole instead of being read as
  // 12.
  const Case cases[] = {
      {{"--port", "COM3", "--section", "17"}, true, 2, 17, ""},
      {{"-platform", "offscreen", "--port=COM1"}, true, 0, -1, ""},
      {{"--section=255"}, true, -1, 255, ""},
      {{"--port", "COM5"}, false, -1, -1, "--port takes COM1, COM2, COM3 or COM4, not 'COM5'"},
      {{"--port"}, false, -1, -1, "--port takes COM1, COM2, COM3 or COM4, not ''"},
      {{"--section", "0"}, false, -1, -1, "--section takes a number from 1 to 255, not '0'"},
      {{"--section", "12a"}, false, -1, -1, "--section takes a number from 1 to 255, not '12a'"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> words = {"orvel-service"};
    words.insert(words.end(), c.argv.begin(), c.argv.end());
    std::vector<char*> argv;
    // These pointers lead into the strings of words, which must not grow or change until the call
    // is done.
    for (std::string& w : words) argv.push_back(w.data());
    StartArguments arguments;
    std::string error;
    EXPECT_EQ(TakeStartArguments(static_cast<int>(argv.size()), argv.data(), &arguments, &error), c.taken);
    EXPECT_EQ(error, c.error);
    if (c.taken) {
      EXPECT_EQ(arguments.port, c.port);
      EXPECT_EQ(arguments.section, c.section);
    }
  }
}

TEST(StartArgumentsTest, TheToolRefusesABadPortInOneLine) {
  // The environment names no display, yet the port is what gets reported, so the arguments are
  // checked before a display is needed. Code 2 keeps this apart from the 1 of a missing display.
  const Outcome run = RunProgram(ORVEL_SERVICE_PATH, {"--port", "COM7"}, {"PATH=/usr/bin:/bin", "HOME=/tmp"});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_EQ(run.err, "orvel-service: --port takes COM1, COM2, COM3 or COM4, not 'COM7'\n");
}

}  // namespace
