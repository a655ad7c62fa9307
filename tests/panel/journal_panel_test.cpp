// The panel's writes in the journal: what a write replaced comes from the
// last read of that section on that port, with no traffic added; orvel-eep
// undo then gives the unit its old bytes back.
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ops/journal.h"
#include "ops/section_operations.h"
#include "panel_fixture.h"
#include "tests/support/run_program.h"
#include "tests/support/unit_on_pty.h"

// Clicks through a section read and a write on a real panel window, with a simulated unit behind a
// pty, then compares three views: the requests the unit got, the bytes it holds and the records in
// the journal. The fixture gives each test its own state directory, and the journal is found
// through the process environment. One test goes on to run the command-line tool against the same
// unit and journal; the other stops at the record.
extern char** environ;

namespace {

class JournalOfThePanel : public PanelTest {
 protected:
  void SetUp() override {
    // Static, so it keeps the value from before the first test's setenv; read afresh each time,
    // the directories would nest one inside the other.
    static const std::string base = std::getenv("XDG_STATE_HOME");
    setenv("XDG_STATE_HOME",
           (base + "/panel-" + ::testing::UnitTest::GetInstance()->current_test_info()->name()).c_str(), 1);
    PanelTest::SetUp();
    site = std::make_unique<UnitOnPty>();
    ASSERT_TRUE(site->unit);
    read = Control<QPushButton>("IDC_READ");
    write = Control<QPushButton>("IDC_WRITE");
    section = Control<QLineEdit>("IDC_SECTION");
    data = Control<QPlainTextEdit>("IDC_DATA");
  }
  void TearDown() override {
    site.reset();
    PanelTest::TearDown();
  }

  // The press sets the busy bit before mouseClick returns, so waiting for it to clear waits for
  // this operation's end.
  void Click(QPushButton* button) {
    QTest::mouseClick(button, Qt::LeftButton);
    ASSERT_TRUE(SpinUntil([] { return !FlagSet(OP_BUSY); }));
  }

  std::vector<std::string> Log() const { return RequestNames(*site); }

  std::vector<JournalRecord> Records() { return JournalRecords(); }

  std::unique_ptr<UnitOnPty> site;
  QPushButton *read = nullptr, *write = nullptr;
  QLineEdit* section = nullptr;
  QPlainTextEdit* data = nullptr;
};

TEST_F(JournalOfThePanel, AnEditedReadIsJournaledWithoutTrafficAndOrvelEepUndoesIt) {
  const std::vector<uint8_t> old = site->unit->Sections().at(2).bytes;
  section->setText("2");
  Click(read);
  QString text = data->toPlainText();
  // Each byte takes three characters, two digits and a space, so byte n starts at 3n: byte 1 at 3.
  text.replace(3, 2, QStringLiteral("5A"));  // the operator edits byte 1
  data->setPlainText(text);
  // Drops the read's own requests, so the log below holds the write's alone.
  site->unit->ClearRequests();
  Click(write);
  EXPECT_EQ(Log(), (std::vector<std::string>{"section info 2", "write", "commit 2"})) << "no read added";
  std::vector<uint8_t> edited = old;
  edited[0] = 0;
  edited[1] = 0x5A;
  ASSERT_EQ(site->unit->Sections().at(2).bytes, edited);

  const auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].program, "orvel-service");
  EXPECT_EQ(records[0].port, "COM1");
  EXPECT_EQ(records[0].outcome, "committed");
  ASSERT_TRUE(records[0].replacedKnown);
  EXPECT_EQ(records[0].replaced, std::string(old.begin(), old.end()));

  // Copied after SetUp changed XDG_STATE_HOME, so the tool looks for the journal where the panel
  // wrote it.
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) environment.push_back(*e);
  site->unit->ClearRequests();
  const Outcome undo = RunProgram(ORVEL_EEP_PATH, {"--device", site->pty.slavePath, "undo"}, environment);
  ASSERT_EQ(undo.exitCode, 0) << undo.err;
  EXPECT_EQ(Log(), (std::vector<std::string>{"section info 2", "read", "write", "commit 2", "read"}))
      << "the check, the write, the read back, on one info answer";
  std::vector<uint8_t> restored = old;
  restored[0] = 0;  // its slot carries the checksum
  EXPECT_EQ(site->unit->Sections().at(2).bytes, restored);
}

TEST_F(JournalOfThePanel, AWriteOfDataFromAnotherSectionsReadHasReplacedUnknown) {
  section->setText("2");
  Click(read);
  section->setText("1");
  Click(read);
  section->setText("2");  // the data field now came from section 1's read
  // One pair for each byte of section 2, as a wrong count would end in an error box instead of a
  // write.
  data->setPlainText(
      QString(QStringLiteral("11 ")).repeated(static_cast<int>(site->unit->Sections().at(2).bytes.size())));
  Click(write);
  const auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].section, 2);
  // Section 2 was read earlier, but section 1's read came after it, so those bytes no longer count
  // as what the write replaced.
  EXPECT_FALSE(records[0].replacedKnown);
}

}  // namespace
