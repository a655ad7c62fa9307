// The journal: what each write's outcome leaves on disk, what a write
// replaced, a journal that cannot be written, the directory's and files'
// permissions, lines that are not records, and rotation.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "link/serial_channel.h"
#include "ops/hex_text.h"
#include "ops/journal.h"
#include "ops/section_operations.h"
#include "tests/support/recording_panel.h"
#include "tests/support/unit_on_pty.h"

namespace {

using Bytes = std::vector<uint8_t>;
using unitsim::Fault;
namespace rp = recording_panel;
namespace fs = std::filesystem;

// Byte i is seed + i * 5, cut to eight bits: Pattern(16, 0x40) runs 40, 45, 4A up to 8B in hex.
// Different seeds give data that differs in each byte, so a test can tell which write a section or
// a record holds.
Bytes Pattern(int n, uint8_t seed) {
  Bytes b(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) b[static_cast<size_t>(i)] = static_cast<uint8_t>(seed + i * 5);
  return b;
}

// Journal records hold bytes as std::string while the unit holds vectors. Building from the
// iterator pair keeps zero bytes, which matters because Meant puts one first.
std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The keys are the section numbers the tests type into the panel. Two sections are needed so that
// a read of one can come between a read and a write of the other.
std::map<uint8_t, unitsim::Section> Sections() {
  return {{1, MakeSection(0x000100, Pattern(16, 1))}, {7, MakeSection(0x000700, Pattern(16, 7))}};
}

// What the tool means to write for data: byte 0 is 0, its slot carries the checksum.
Bytes Meant(Bytes data) {
  // The parameter is a copy, so the caller's data stays as it was typed into the panel:
  // Pattern(16, 0x40) comes back as 00, 45, 4A and so on. The data must hold at least one byte.
  data[0] = 0;
  return data;
}

// Fixture that gives each test a state directory and a simulated unit of its own. Tests go either
// through the panel with Press or straight to JournalBegin and JournalEnd, and read the result
// back with Records. The environment, the journal's mode and its limits belong to the process, so
// they have to be set again for each test.
class Journal : public ::testing::Test {
 protected:
  void SetUp() override {
    // Read once, before the setenv below overwrites the variable; reading it anew in each test
    // would nest every case directory inside the one before. The variable has to be set when the
    // test program starts.
    static const std::string base = std::getenv("XDG_STATE_HOME");
    static int count = 0;
    state = base + "/case-" + std::to_string(++count);
    setenv("XDG_STATE_HOME", state.c_str(), 1);
    // A setting inherited from the shell would switch recording off and leave the tests without
    // records. The mode and the limits are put back for a like reason: the rotation test shrinks
    // the limits and leaves them so.
    unsetenv("ORVEL_JOURNAL");
    SetJournalMode(JournalMode::BestEffort);
    SetJournalLimits(JournalFileLimit, JournalKeptFiles);
    rp::Install();
    ClearFlags(OP_ALL);
    ASSERT_TRUE(site.unit);
  }
  void TearDown() override { SetJournalMode(JournalMode::BestEffort); }

  // Runs one whole operation: fills the panel, presses the button and returns once the worker is
  // idle, so the unit and the journal can be examined right after. The ASSERT ends this helper but
  // not the test that called it.
  void Press(uint32_t request, const std::string& section, const Bytes& data = {}) {
    rp::SetSectionText(section);
    rp::SetDataText(FormatHexDump(data.data(), static_cast<int>(data.size())));
    PressButton(request);
    ASSERT_TRUE(rp::WaitIdle(20000));
  }

  // Reads the journal back as its users would see it. Lines the reader could not take are reported
  // in warnings, so a test looks at warnings after calling this, not before. A failed read fails
  // the test but still returns what was collected.
  std::vector<JournalRecord> Records() {
    std::vector<JournalRecord> records;
    std::string error;
    EXPECT_TRUE(ReadJournal(&records, &warnings, &error)) << error;
    return records;
  }

  std::string Dir() const { return state + "/orvel-service"; }

  std::string state;
  std::vector<std::string> warnings;
  // Built with the fixture, before SetUp runs, which is why SetUp can check that the unit came up.
  UnitOnPty site{Sections()};
};

// ---- Outcomes ----

struct OutcomeCase {
  // Also becomes the last part of the test's name, so it has to be letters and digits without
  // spaces.
  const char* name;
  // One step for each exchange in turn, where an empty step is a normal answer. {{},
  // {Fault::Silent}} answers the information request and stays silent on the write; exchanges past
  // the end of the list are answered normally.
  std::vector<unitsim::FaultStep> answers;  // info, write, commit
  // Counts the requests of the write operation alone: 2 aborts once the write request has arrived,
  // 3 once the commit has.
  size_t abortAfterFrames;                  // 0: no abort
  const char* outcome;
  const char* message;
  const char* stage;  // in the words orvel-eep names an unfinished write with
  WriteStage reached;
  ssize_t (*write)(int, const void*, size_t) = nullptr;  // the line's write call, when not the system's
  // GoogleTest finds this by argument lookup and prints the case's name in a failure instead of a
  // dump of the struct's bytes.
  friend void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }
};

// The line's write call, refusing the 17-byte commit request as a pulled adapter does.
ssize_t RefuseTheCommit(int fd, const void* bytes, size_t count) {
  // The length is what picks out the commit. A write request with 16 bytes of data is 23 + 16 = 39
  // bytes long, so it passes through to the system's call.
  if (count == 17) {
    errno = EIO;
    return -1;
  }
  return write(fd, bytes, count);
}

class Outcomes : public Journal, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(Outcomes, EachLeavesItsRecordWithWhatTheWriteReplaced) {
  const OutcomeCase& c = GetParam();
  // Copied before the operation, since a committed write changes the unit's section. The read that
  // follows is what lets the journal know the replaced bytes.
  const Bytes before = site.unit->Sections().at(1).bytes;
  Press(OP_READ, "1");
  // Both calls come after the read on purpose. Requests left from the read would be counted by
  // WaitForRequests and bring the abort too early, and faults queued sooner would be used up by
  // the read's own exchanges.
  site.unit->ClearRequests();
  site.unit->QueueFaults(c.answers);
  const Bytes data = Pattern(16, 0x40);
  // Line is shared by the whole process, so the replaced write call is put back before the results
  // are examined.
  const LineCalls system = Line;
  if (c.write) Line.Write = c.write;
  if (c.abortAfterFrames == 0) {
    Press(OP_WRITE, "1", data);
  } else {
    // The section field still holds 1 from the read. Press cannot be used here, as it returns only
    // when the operation is over and the abort has to fall in the middle of it.
    rp::SetDataText(FormatHexDump(data.data(), 16));
    PressButton(OP_WRITE);
    ASSERT_TRUE(site.unit->WaitForRequests(c.abortAfterFrames, 20000));
    // The request has reached the unit, but the tool may still be on its way from sending to
    // waiting. The pause lets it get into the wait for the answer that the silent unit will not
    // give.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    AbortOperation();
    ASSERT_TRUE(rp::WaitIdle(20000));
  }
  Line = system;
  const auto records = Records();
  // Exactly one: the read before the write leaves no record of its own.
  ASSERT_EQ(records.size(), 1u);
  const JournalRecord& r = records[0];
  EXPECT_EQ(r.id, 1);
  EXPECT_EQ(r.program, "orvel-service");
  EXPECT_EQ(r.port, "COM1");
  EXPECT_EQ(r.device, site.pty.slavePath);
  EXPECT_EQ(r.section, 1);
  EXPECT_EQ(r.address, 0x000100u);
  EXPECT_EQ(r.bytes, Text(Meant(data)));
  EXPECT_EQ(r.sha256, JournalDigest(Text(Meant(data))));
  EXPECT_TRUE(r.replacedKnown);
  EXPECT_EQ(r.replaced, Text(before));
  EXPECT_EQ(r.outcome, c.outcome);
  EXPECT_EQ(r.message, c.message);
  EXPECT_EQ(r.stage, c.stage);
  // The stage is checked twice, as the words stored in the record and as the value the program
  // keeps, so the two cannot drift apart.
  EXPECT_EQ(LastWriteStage(), c.reached);
  EXPECT_FALSE(r.time.empty());
  EXPECT_FALSE(r.endTime.empty());
  EXPECT_TRUE(warnings.empty());
}

// The stage tells apart cases that share an outcome. A failed commit is "written, not committed"
// when the line took none of its request, but "commit sent, no valid answer" when the request went
// out and the unit may have acted on it. The silent write appears twice, with and without an
// abort, to show that the abort alone turns "write failed" into "aborted".
INSTANTIATE_TEST_SUITE_P(
    Table, Outcomes,
    ::testing::Values(OutcomeCase{"Committed", {}, 0, "committed", "", "", WriteStage::Committed},
                      OutcomeCase{"WriteFailed",
                                  {{}, {Fault::Silent}},
                                  0,
                                  "write failed",
                                  "Error writing memory",
                                  "write sent, no valid answer, not committed",
                                  WriteStage::WriteSent},
                      OutcomeCase{"LineGoneInTheWriteAnswer",
                                  {{}, {Fault::HangUp, 5}},
                                  0,
                                  "write failed",
                                  "Error reading from port",
                                  "write sent, no valid answer, not committed",
                                  WriteStage::WriteSent},
                      OutcomeCase{"LineGoneInTheCommitAnswer",
                                  {{}, {Fault::HangUp, 14}},
                                  0,
                                  "commit failed",
                                  "Error reading from port",
                                  "commit sent, no valid answer",
                                  WriteStage::CommitSent},
                      // The adapter is gone once the write was answered: the driver takes no byte of the commit.
                      OutcomeCase{"AdapterGoneAfterTheWriteAnswer",
                                  {},
                                  0,
                                  "commit failed",
                                  "Error writing to port",
                                  "written, not committed",
                                  WriteStage::Written,
                                  RefuseTheCommit},
                      OutcomeCase{"CommitFailed",
                                  {{}, {}, {Fault::BadLength}},
                                  0,
                                  "commit failed",
                                  "Error updating EEPROM",
                                  "commit sent, no valid answer",
                                  WriteStage::CommitSent},
                      OutcomeCase{"AbortedAtTheWrite",
                                  {{}, {Fault::Silent}},
                                  2,
                                  "aborted",
                                  "",
                                  "write sent, answer not awaited, not committed",
                                  WriteStage::WriteSent},
                      OutcomeCase{"AbortedAtTheCommit",
                                  {{}, {}, {Fault::Silent}},
                                  3,
                                  "aborted",
                                  "",
                                  "commit sent, answer not awaited",
                                  WriteStage::CommitSent}),
    [](const auto& info) { return std::string(info.param.name); });

// A write that never reaches its request leaves no record.
TEST_F(Journal, AWriteRefusedBeforeTheLineLeavesNoRecord) {
  // One byte short of the section's 16, so the size check stops the operation before there is a
  // write to record.
  Press(OP_WRITE, "1", Pattern(15, 0));
  EXPECT_EQ(rp::Errors(), std::vector<std::string>{"Incorrect data size for selected section"});
  EXPECT_TRUE(Records().empty());
}

// ---- What a write replaced ----

TEST_F(Journal, ReplacedBytesAreKnownOnlyFromTheLastReadOfThatSectionOrACommittedWriteSince) {
  // Three different patterns, so that each expected value below can come from just one of the
  // writes. The comments number the writes from 1, while the records are indexed from 0: write 5
  // is records[4].
  const Bytes first = Pattern(16, 0x10), second = Pattern(16, 0x20), third = Pattern(16, 0x30);
  const Bytes atStart = site.unit->Sections().at(1).bytes;
  Press(OP_WRITE, "1", first);  // 1: nothing read yet
  Press(OP_READ, "1");
  Press(OP_READ, "7");
  Press(OP_WRITE, "1", second);  // 2: the data field came from section 7
  Press(OP_READ, "1");
  Press(OP_WRITE, "1", third);  // 3: the read
  Press(OP_WRITE, "1", first);  // 4: the committed write before it
  // Information and write are answered normally and the commit answer is bad. Write 5 therefore
  // still knows what it replaced, namely the bytes of write 4, but leaves the section's content
  // uncertain for write 6.
  site.unit->QueueFaults({{}, {}, {Fault::BadLength}});
  Press(OP_WRITE, "1", second);  // 5: the write before it, which then did not commit
  Press(OP_WRITE, "1", third);   // 6: unknown after that failure
  // Write 6 was answered normally, so another write through the same port would know what it
  // replaced. Changing just the port shows that the remembered bytes belong to the port as well as
  // to the section.
  ASSERT_TRUE(SetPortPath(1, site.pty.slavePath.c_str()));
  rp::SetSelectedPort(1);
  Press(OP_WRITE, "1", first);  // 7: the same device, but as another port
  const auto records = Records();
  ASSERT_EQ(records.size(), 7u);
  EXPECT_FALSE(records[0].replacedKnown);
  EXPECT_FALSE(records[1].replacedKnown);
  ASSERT_TRUE(records[2].replacedKnown);
  EXPECT_EQ(records[2].replaced, Text(Meant(second)));
  ASSERT_TRUE(records[3].replacedKnown);
  EXPECT_EQ(records[3].replaced, Text(Meant(third)));
  ASSERT_TRUE(records[4].replacedKnown);
  EXPECT_EQ(records[4].replaced, Text(Meant(first)));
  EXPECT_EQ(records[4].outcome, "commit failed");
  EXPECT_FALSE(records[5].replacedKnown);
  EXPECT_EQ(records[6].port, "COM2");
  EXPECT_FALSE(records[6].replacedKnown);
  EXPECT_NE(atStart, Meant(first));
}

// ---- A journal that cannot be written ----

TEST_F(Journal, UnwritableBestEffortWritesAndSaysSoOnce) {
  // A path that leads through a regular file cannot be created by any user. Taking away
  // permissions would not do, since root passes them.
  const std::string file = state + "-file";
  std::ofstream(file) << "not a directory";
  setenv("XDG_STATE_HOME", (file + "/state").c_str(), 1);
  testing::internal::CaptureStderr();
  Press(OP_WRITE, "1", Pattern(16, 0x50));
  Press(OP_WRITE, "1", Pattern(16, 0x51));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(site.unit->Sections().at(1).bytes, Meant(Pattern(16, 0x51))) << "both writes went out";
  EXPECT_TRUE(rp::Errors().empty());
  const std::string said = "orvel-service: the journal is off (";
  // An ASSERT, because the search for a second message starts one past the first. With nothing
  // found, npos + 1 would wrap to 0.
  ASSERT_NE(err.find(said), std::string::npos) << err;
  EXPECT_NE(err.find("Not a directory"), std::string::npos) << "and why: " << err;
  EXPECT_EQ(err.find(said, err.find(said) + 1), std::string::npos) << "once: " << err;
}

TEST_F(Journal, UnwritableRequiredRefusesBeforeTheWriteRequest) {
  SetJournalMode(JournalMode::Required);
  const std::string file = state + "-file";
  std::ofstream(file) << "not a directory";
  setenv("XDG_STATE_HOME", (file + "/state").c_str(), 1);
  const Bytes before = site.unit->Sections().at(1).bytes;
  Press(OP_WRITE, "1", Pattern(16, 0x50));
  EXPECT_EQ(rp::Errors(), std::vector<std::string>{"The journal cannot be written"});
  // The information request comes before the journal is tried, so one frame is expected. A second
  // would mean that the write request went out although it could not be recorded.
  ASSERT_EQ(site.Frames().size(), 1u) << "the section information request only";
  EXPECT_EQ(site.unit->Sections().at(1).bytes, before);
}

TEST_F(Journal, OffInTheEnvironmentWritesUnrecordedInEveryMode) {
  // Set together with Required, the mode that otherwise refuses an unrecorded write, to show that
  // the environment wins. Not even the journal's directory may appear.
  setenv("ORVEL_JOURNAL", "off", 1);
  SetJournalMode(JournalMode::Required);
  Press(OP_WRITE, "1", Pattern(16, 0x50));
  unsetenv("ORVEL_JOURNAL");
  EXPECT_TRUE(rp::Errors().empty());
  EXPECT_EQ(site.unit->Sections().at(1).bytes, Meant(Pattern(16, 0x50)));
  EXPECT_FALSE(fs::exists(Dir()));
}

// A disk that fills up in the middle of a line (here: the file size limit):
// the part that got out is cut off again, so no half line stays behind.
TEST_F(Journal, ALineThatDoesNotGetOutWholeLeavesNothingBehind) {
  std::string why;
  // A first record that fits creates the file and gives a known size to return to.
  JournalWrite small{"COM1", "/dev/ttyS0", 5, 0x1234, "\x00\x01", false, ""};
  ASSERT_EQ(JournalBegin(small, &why), 1) << why;
  const std::string file = Dir() + "/journal.jsonl";
  const auto before = fs::file_size(file);
  JournalWrite large = small;
  large.bytes.assign(1000, '\x55');
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default the signal would end the program. Ignored, it leaves write to report the limit by a
  // short count or an error.
  signal(SIGXFSZ, SIG_IGN);
  rlimit full = saved;
  // Room for 100 more bytes, while the large record carries 1000, so the line is cut partway. Just
  // the soft limit is lowered; with the hard limit left alone, it can be raised again without
  // privileges.
  full.rlim_cur = before + 100;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &full), 0);
  const long id = JournalBegin(large, &why);
  // Put back before the checks, as the limit holds for every file the process writes, including a
  // test log.
  setrlimit(RLIMIT_FSIZE, &saved);
  EXPECT_EQ(id, -1);
  EXPECT_FALSE(why.empty());
  EXPECT_EQ(fs::file_size(file), before);
  // The failed attempt used up no number: the next record is 2, not 3.
  EXPECT_EQ(JournalBegin(large, &why), 2) << why;
  EXPECT_EQ(Records().size(), 2u);
  EXPECT_TRUE(warnings.empty());
}

// Over the file size limit the journal fails with a reason; the limit's
// signal does not end the program. In a child, as the limit and the signal
// belong to the process.
TEST_F(Journal, TheFileSizeLimitIsAJournalFailureNotTheEndOfTheProgram) {
  std::string why;
  JournalWrite w{"COM1", "/dev/ttyS0", 5, 0x1234, std::string(200, '\x55'), false, ""};
  ASSERT_EQ(JournalBegin(w, &why), 1) << why;
  const std::string file = Dir() + "/journal.jsonl";
  const auto before = fs::file_size(file);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A child inherits ignored signals, and the test above leaves this one ignored. With the
    // default action back in place, the journal has to cope with the signal by itself.
    signal(SIGXFSZ, SIG_DFL);
    rlimit limit{};
    getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = before + 100;
    // _exit leaves without running exit handlers or flushing output buffers copied from the
    // parent, which would otherwise print twice. The exit code tells the parent which step failed.
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(3);
    std::string reason;
    if (JournalBegin(w, &reason) != -1) _exit(4);
    _exit(reason.find("file size limit") == std::string::npos ? 5 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Checked first, because WEXITSTATUS has a meaning only for a child that exited by itself.
  ASSERT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: no limit, 4: appended over it, 5: not named as the reason";
  EXPECT_EQ(fs::file_size(file), before) << "no part of the line stays";
}

// A hard link at the journal's name would have the append change that other file too.
TEST_F(Journal, AJournalFileWithMoreThanOneLinkIsRefused) {
  fs::create_directories(Dir());
  // Directory and file get owner-only permissions, so that the second link is the one thing left
  // to object to.
  fs::permissions(Dir(), fs::perms::owner_all, fs::perm_options::replace);
  const std::string elsewhere = state + "-elsewhere";
  std::ofstream(elsewhere) << "not a journal\n";
  fs::permissions(elsewhere, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  fs::create_hard_link(elsewhere, Dir() + "/journal.jsonl");
  std::string why;
  EXPECT_FALSE(JournalWritable(&why));
  EXPECT_NE(why.find("has 2 links"), std::string::npos) << why;
  JournalWrite w{"COM1", "/dev/ttyS0", 5, 0x1234, "\x00\x01", false, ""};
  EXPECT_EQ(JournalBegin(w, &why), -1);
  // "not a journal" and its newline make 14 bytes; an append through the shared name would have
  // made the file longer.
  EXPECT_EQ(fs::file_size(elsewhere), 14u) << "the other file is left as it was";
}

// ---- Another program holding the journal's lock ----

struct HeldLock {
  // Takes the lock on the directory itself, not on the journal file, and keeps it until fd is
  // closed. A test has to check locked first: without the lock it would prove nothing about
  // waiting.
  explicit HeldLock(const std::string& dir) {
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    locked = fd >= 0 && flock(fd, LOCK_EX) == 0;  // another open file: it conflicts as another program's would
  }
  ~HeldLock() {
    if (fd >= 0) close(fd);
  }
  // Set to -1 by a test that closes it early, so that the destructor does not close a number the
  // system may have handed out again.
  int fd = -1;
  bool locked = false;
};

TEST_F(Journal, TheWaitForTheLockIsBoundedAndSaysWhy) {
  HeldLock other(Dir());
  ASSERT_TRUE(other.locked);
  JournalWrite w{"COM1", "/dev/ttyS0", 5, 0x1234, "\x00\x01", false, ""};
  std::string why;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(JournalBegin(w, &why), -1);
  // Just the lower bound is timed, since a busy machine can make the wait longer but not shorter.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(JournalLockWaitMs));
  EXPECT_NE(why.find("locked by another program, which did not let go within 2 s"), std::string::npos) << why;
  static std::atomic<int> asked{0};
  asked = 0;
  // The callback is asked repeatedly during the wait: the first two answers are false and the
  // third ends it. The counter is static because a lambda without captures cannot reach a local
  // one, and is reset for repeated runs.
  EXPECT_FALSE(JournalWritable(&why, [] { return ++asked >= 3; }));
  EXPECT_EQ(why, "the wait for the journal's lock was aborted");
}

// An abort while the write waits for the lock ends the operation before its
// request: nothing on the line, nothing recorded, no box. (Without the abort
// the write would go out unrecorded once the wait gave up.)
TEST_F(Journal, AnAbortEndsTheWaitForTheLockBeforeTheWriteRequest) {
  HeldLock other(Dir());
  ASSERT_TRUE(other.locked);
  static std::atomic<bool> parsing{false};
  parsing = false;
  // Runs when the worker fetches the data field, which comes before the journal is tried. It tells
  // the test that the operation is close to the lock, and the flag is atomic because two threads
  // use it.
  rp::OnCall("GetDataText:", [] { parsing = true; });
  const Bytes before = site.unit->Sections().at(1).bytes;
  rp::SetSectionText("1");
  rp::SetDataText(FormatHexDump(Pattern(16, 0x50).data(), 16));
  PressButton(OP_WRITE);
  while (!parsing) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // into the wait
  AbortOperation();
  ASSERT_TRUE(rp::WaitIdle(20000));
  EXPECT_EQ(site.Frames().size(), 1u) << "the section information request only";
  EXPECT_EQ(site.unit->Sections().at(1).bytes, before);
  EXPECT_TRUE(rp::Errors().empty());
  EXPECT_EQ(LastOperationCode(), 1);
  close(other.fd);
  other.fd = -1;
  EXPECT_TRUE(Records().empty());
}

// The outcome that cannot be appended is said on stderr and in the status
// line, not passed over in silence.
TEST_F(Journal, AnOutcomeThatCannotBeAppendedIsSaid) {
  // Puts a 1 in the section field, which the later PressButton relies on.
  Press(OP_READ, "1");
  site.unit->ClearRequests();
  // The silent write answer holds the operation open between the record and its outcome, which
  // gives the test time to spoil the journal file.
  site.unit->QueueFaults({{}, {Fault::Silent}});
  rp::SetDataText(FormatHexDump(Pattern(16, 0x50).data(), 16));
  testing::internal::CaptureStderr();
  PressButton(OP_WRITE);
  ASSERT_TRUE(site.unit->WaitForRequests(2, 20000));  // the record is on disk before the write request
  const std::string extra = state + "-second-name";
  // With a second link the file is refused when the outcome is due, though it was accepted for the
  // record itself.
  fs::create_hard_link(Dir() + "/journal.jsonl", extra);
  ASSERT_TRUE(rp::WaitIdle(20000));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("orvel-service: warning: the journal lacks the outcome of record 1 (journal.jsonl has 2 links"),
            std::string::npos)
      << err;
  EXPECT_EQ(rp::Field("SetStatus"), "The journal lacks the outcome of record 1");
  EXPECT_EQ(rp::Errors(), std::vector<std::string>{"Error writing memory"});
  // Back to a single link before reading. The record was left without its outcome, so it reads as
  // unknown even though the write is known to have failed.
  fs::remove(extra);
  const auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].outcome, "outcome unknown");
}

// ---- Permissions ----

TEST_F(Journal, TheDirectoryIsPrivateAndTheFileTooEvenIfMadeWider) {
  fs::create_directories(Dir());
  // Made wider beforehand, so the write has to narrow a directory that already exists. The mask
  // 07777 also covers the set-id and sticky bits, so the mode must match exactly.
  chmod(Dir().c_str(), 0755);
  Press(OP_WRITE, "1", Pattern(16, 0x50));
  struct stat st {};
  ASSERT_EQ(stat(Dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  const std::string file = Dir() + "/journal.jsonl";
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Widened between two writes: the second append has to narrow the file again and still add to
  // it, hence the two records at the end.
  chmod(file.c_str(), 0644);
  Press(OP_WRITE, "1", Pattern(16, 0x51));
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(Records().size(), 2u);
}

TEST_F(Journal, ASymlinkedDirectoryOrFileIsRefused) {
  const std::string elsewhere = state + "-elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(state);
  fs::create_directory_symlink(elsewhere, Dir());
  std::string why;
  EXPECT_FALSE(JournalWritable(&why));
  EXPECT_NE(why.find("symlink"), std::string::npos) << why;
  SetJournalMode(JournalMode::Required);
  Press(OP_WRITE, "1", Pattern(16, 0x50));
  EXPECT_EQ(rp::Errors(), std::vector<std::string>{"The journal cannot be written"});
  EXPECT_TRUE(fs::is_empty(elsewhere));

  // Removes the link and not the directory it points to, so a real directory can take its place
  // for the second half.
  fs::remove(Dir());
  fs::create_directories(Dir());
  // The target does not exist, so an open that followed the link would create it. That it is still
  // absent afterwards shows that nothing was opened through the link.
  fs::create_symlink(elsewhere + "/target", Dir() + "/journal.jsonl");
  EXPECT_FALSE(JournalWritable(&why));
  EXPECT_NE(why.find("symlink"), std::string::npos) << why;
  EXPECT_FALSE(fs::exists(elsewhere + "/target"));
}

TEST_F(Journal, AnotherUsersDirectoryIsRefused) {
  // Root could write into the directory whoever owns it, so a refusal here has to come from the
  // check of the owner and not from a failed access.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a directory away";
  fs::create_directories(Dir());
  ASSERT_EQ(chown(Dir().c_str(), 65534, 65534), 0);
  std::string why;
  EXPECT_FALSE(JournalWritable(&why));
  EXPECT_NE(why.find("another user"), std::string::npos) << why;
}

// ---- Lines that are not records ----

TEST_F(Journal, ACorruptOrCutOffLineIsSkippedWithAWarningAndWritingGoesOn) {
  Press(OP_WRITE, "1", Pattern(16, 0x50));
  const std::string file = Dir() + "/journal.jsonl";
  // Takes the first line alone, which is the record; its outcome is a line of its own further
  // down.
  std::string good = [&] {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
  }();
  std::string forged = good;
  // A number of its own, so that the line is not turned down merely as a second record 1. The
  // offset 13 below passes the 11 characters of the key and opening quote and two more, changing
  // the third character of the value.
  forged.replace(forged.find("\"id\":1"), 6, "\"id\":9");
  forged.replace(forged.find("\"written\":\"") + 13, 1, "f");  // bytes that no longer match the digest
  {
    std::ofstream out(file, std::ios::app);
    out << "garbage\n" << forged << "\n" << good.substr(0, good.size() / 2);  // a torn last line
  }
  // The torn line has no newline, so this record must not be joined to it. Three warnings are due:
  // the garbage, the forged line and the torn half.
  Press(OP_WRITE, "1", Pattern(16, 0x51));
  const auto records = Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].outcome, "committed");
  EXPECT_EQ(records[1].outcome, "committed");
  EXPECT_EQ(records[1].bytes, Text(Meant(Pattern(16, 0x51))));
  EXPECT_EQ(warnings.size(), 3u);
  for (const std::string& w : warnings) EXPECT_NE(w.find("skipped"), std::string::npos) << w;
}

TEST_F(Journal, ARecordWithoutItsOutcomeReadsOutcomeUnknown) {
  std::string why;
  JournalWrite w{"COM2", "/dev/ttyS1", 5, 0x1234, "\x00\x01\x02", true, "\x00\x09\x09"};
  ASSERT_EQ(JournalBegin(w, &why), 1) << why;
  ASSERT_EQ(JournalBegin(w, &why), 2) << why;
  // Ends the second record and leaves the first open, so the outcome has to be matched by its
  // number and not by its place in the file.
  ASSERT_TRUE(JournalEnd(2, JournalOutcome::Committed, WriteStage::Committed, {}, &why)) << why;
  const auto records = Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].outcome, "outcome unknown");
  EXPECT_TRUE(records[0].endTime.empty());
  EXPECT_EQ(records[1].outcome, "committed");
}

// Two programs writing at once: the later record's outcome may come first.
TEST_F(Journal, IdsKeepRisingWhenOutcomesComeOutOfOrder) {
  std::string why;
  JournalWrite w{"COM1", "/dev/ttyS0", 5, 0x1234, "\x00\x01", false, ""};
  ASSERT_EQ(JournalBegin(w, &why), 1);
  ASSERT_EQ(JournalBegin(w, &why), 2);
  ASSERT_TRUE(JournalEnd(2, JournalOutcome::Committed, WriteStage::Committed, {}, &why)) << why;
  ASSERT_TRUE(JournalEnd(1, JournalOutcome::Aborted, WriteStage::CommitSent, {}, &why)) << why;
  // The last line in the file now belongs to record 1. Numbering on from that line would give 2
  // again, so the highest number in use has to count.
  EXPECT_EQ(JournalBegin(w, &why), 3) << why;
  const auto records = Records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].outcome, "aborted");
  EXPECT_EQ(records[0].stage, "commit sent, answer not awaited");
  EXPECT_FALSE(records[0].replacedKnown);
  EXPECT_EQ(records[1].outcome, "committed");
}

// ---- Rotation ----

TEST_F(Journal, RotationKeepsTheLatestFilesAndNumbersOn) {
  constexpr size_t Limit = 4096;
  constexpr int Kept = 3;
  SetJournalLimits(Limit, Kept);
  std::string why;
  // Each record carries 400 bytes of data, so 100 of them hold at least 40000, far more than three
  // files of 4096 can keep. Rotation therefore has to happen many times over.
  JournalWrite w{"COM1", "/dev/ttyS0", 9, 0x900, std::string(200, '\x11'), true, std::string(200, '\x22')};
  long last = 0;
  for (int i = 0; i < 100; ++i) {
    last = JournalBegin(w, &why);
    ASSERT_GT(last, 0) << why;
    ASSERT_TRUE(JournalEnd(last, JournalOutcome::Committed, WriteStage::Committed, {}, &why)) << why;
  }
  EXPECT_EQ(last, 100);
  size_t files = 0, largest = 0;
  for (const auto& entry : fs::directory_iterator(Dir())) {
    ++files;
    largest = std::max(largest, static_cast<size_t>(entry.file_size()));
  }
  EXPECT_EQ(files, static_cast<size_t>(Kept));
  EXPECT_LE(largest, Limit + 1024) << "a file runs over its limit by one outcome line at most";
  const auto records = Records();
  ASSERT_FALSE(records.empty());
  EXPECT_LT(records.size(), 100u) << "the oldest are gone";
  EXPECT_EQ(records.back().id, 100);
  // Numbers without a gap show that records are dropped from the oldest end alone. Each one left
  // also still has its outcome, so rotation does not part a record from it.
  for (size_t i = 1; i < records.size(); ++i) EXPECT_EQ(records[i].id, records[i - 1].id + 1);
  for (const auto& r : records) EXPECT_EQ(r.outcome, "committed") << r.id;
  EXPECT_TRUE(warnings.empty());
}

}  // namespace
