// orvel-eep and the journal against the simulated unit on a pty: a write
// reads first and records what it replaced, undo gives the unit its old
// bytes back and refuses after a later change, the listing, a journal that
// cannot be written, and a write killed before its outcome.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "ops/hex_text.h"
#include "ops/journal.h"
#include "tests/eep/eep_run.h"
#include "tests/support/unit_on_pty.h"

extern char** environ;

namespace {

using Bytes = std::vector<uint8_t>;
using eeptest::RunEep;
using unitsim::Fault;
namespace fs = std::filesystem;

Bytes Pattern(int n, uint8_t seed) {
  Bytes b(static_cast<size_t>(n));
  // Byte 0 stays 0 because the unit keeps 0 in its checksum slot; any other value there would not
  // compare equal after a write. With seed 1 the bytes run 0, 12, 23, and different seeds give
  // sections that differ from byte 1 on.
  for (int i = 1; i < n; ++i) b[static_cast<size_t>(i)] = static_cast<uint8_t>(seed + i * 11);
  return b;
}

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

std::string Hex(const Bytes& b) {
  std::string text;
  // Two digits and the terminating zero that snprintf adds.
  char pair[3];
  for (const uint8_t byte : b) {
    std::snprintf(pair, sizeof pair, "%02x", byte);
    text += pair;
  }
  return text;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The requests the unit got, as its log names them, "write 0x001100 64 bytes" shortened to "write".
std::vector<std::string> Log(const unitsim::Unit& unit) {
  std::vector<std::string> log;
  // When " 0x" is not found, find gives npos and substr keeps the whole text, so "section info 2"
  // and "commit 2" keep their section number while a read or write is cut to its verb.
  for (const auto& r : unit.Requests()) log.push_back(r.text.substr(0, r.text.find(" 0x")));
  return log;
}

// One info answer per section in a command: the write goes where the read was.
const std::vector<std::string> ReadThenWrite = {"section info 2", "read", "write", "commit 2"};

class EepJournal : public ::testing::Test {
 protected:
  void SetUp() override {
    // Static, so the variable is read once, before the lines below change it. Reading it again in
    // the next test would nest that test's directory inside this one's.
    static const std::string base = std::getenv("XDG_STATE_HOME");
    static int count = 0;
    // A fresh directory for each test gives it an empty journal, so the first write is record 1,
    // the number the undo tests rely on.
    state = base + "/eep-" + std::to_string(++count);
    setenv("XDG_STATE_HOME", state.c_str(), 1);
    // A setting of "off" inherited from the caller would turn the journal off.
    unsetenv("ORVEL_JOURNAL");
    ASSERT_TRUE(site.unit);
  }

  // A data file of the bytes given, as the panel's text.
  std::string DataFile(const Bytes& bytes) {
    const std::string file = eeptest::FreshDirectory("journal") + "/data.hex";
    eeptest::WriteText(file, FormatHexDump(bytes.data(), static_cast<int>(bytes.size())));
    return file;
  }

  Bytes Unit(int section) const { return site.unit->Sections().at(static_cast<uint8_t>(section)).bytes; }

  // Reads the journal in the test's own process; the records come oldest first, the reverse of
  // what the journal command prints. Warnings count as failures too, so a damaged record does not
  // pass unnoticed.
  std::vector<JournalRecord> Records() {
    std::vector<JournalRecord> records;
    std::vector<std::string> warnings;
    std::string error;
    EXPECT_TRUE(ReadJournal(&records, &warnings, &error)) << error;
    EXPECT_TRUE(warnings.empty());
    return records;
  }

  std::string state;
  UnitOnPty site{{{1, MakeSection(0x001000, Pattern(16, 1))}, {2, MakeSection(0x001100, Pattern(64, 2))}}};
};

TEST_F(EepJournal, WriteReadsFirstAndUndoGivesTheUnitItsOldBytesBack) {
  const Bytes old = Unit(2), changed = Pattern(64, 0x70);
  auto run = RunEep({"write", "2", DataFile(changed), "--no-verify"});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(Log(*site.unit), ReadThenWrite) << "the panel's read frames, then the write";
  EXPECT_EQ(Unit(2), changed);

  site.unit->ClearRequests();
  run = RunEep({"undo"});
  ASSERT_EQ(run.code, 0) << run.err;
  std::vector<std::string> undone = ReadThenWrite;
  undone.push_back("read");
  EXPECT_EQ(Log(*site.unit), undone) << "the check, the write, the read back";
  EXPECT_TRUE(Contains(run.err, "undo 1: verified, bytes 1..63 match")) << run.err;
  EXPECT_EQ(Unit(2), old) << "the unit's own section holds its old bytes again";
  EXPECT_TRUE(Contains(run.err, "undo 1: section 2: the 64 bytes it replaced written back and committed")) << run.err;

  auto records = Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].program, "orvel-eep");
  EXPECT_EQ(records[0].replaced, Text(old));
  EXPECT_EQ(records[0].bytes, Text(changed));
  EXPECT_EQ(records[0].outcome, "committed");
  EXPECT_EQ(records[1].undoes, 1);
  EXPECT_EQ(records[1].replaced, Text(changed));
  EXPECT_EQ(records[1].bytes, Text(old));
  EXPECT_EQ(records[1].outcome, "committed");

  site.unit->ClearRequests();
  run = RunEep({"undo"});
  EXPECT_EQ(run.code, 2) << "nothing left to undo: " << run.err;
  EXPECT_TRUE(site.unit->Requests().empty());

  run = RunEep({"undo", "2"});  // the undo taken back
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(Unit(2), changed);
}

TEST_F(EepJournal, UndoRefusesASectionChangedSinceAndSendsNoWrite) {
  const Bytes changed = Pattern(64, 0x70);
  ASSERT_EQ(RunEep({"write", "2", DataFile(changed)}).code, 0);
  // Sections() gives a copy to edit; the change reaches the unit through SetSections. Index 40 is
  // the offset 0x0028 expected in the output.
  auto sections = site.unit->Sections();
  sections[2].bytes[5] ^= 0xFF;  // someone else's change since
  sections[2].bytes[40] ^= 0x01;
  site.unit->SetSections(sections);
  site.unit->ClearRequests();
  const auto run = RunEep({"undo", "1"});
  EXPECT_EQ(run.code, 3) << run.err;
  EXPECT_TRUE(Contains(run.out, "section 2: offset 0x0005:")) << run.out;
  EXPECT_TRUE(Contains(run.out, "section 2: offset 0x0028:")) << run.out;
  EXPECT_TRUE(Contains(run.err, "undo 1: section 2 was changed since the record's write")) << run.err;
  EXPECT_EQ(Log(*site.unit), (std::vector<std::string>{"section info 2", "read"})) << "read, nothing written";
  EXPECT_EQ(Unit(2), sections[2].bytes);
  EXPECT_EQ(Records().size(), 1u) << "a refused undo is no write";
}

TEST_F(EepJournal, RestoreRecordsEachSectionWithWhatItReplaced) {
  const std::string dir = eeptest::FreshDirectory("backup");
  ASSERT_EQ(RunEep({"backup", dir, "--sections", "1-2"}).code, 0);
  // Taken after the backup and before the write, so these are the bytes the backup holds.
  const Bytes saved1 = Unit(1), saved2 = Unit(2);
  ASSERT_EQ(RunEep({"write", "1", DataFile(Pattern(16, 0x33))}).code, 0);
  ASSERT_EQ(RunEep({"restore", dir}).code, 0);
  EXPECT_EQ(Unit(1), saved1);
  const auto records = Records();
  // One record for the write and two for the restore. Section 2 had not changed since the backup,
  // yet it is recorded as well, with its replaced bytes equal to the saved ones.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[1].section, 1);
  EXPECT_EQ(records[1].replaced, Text(Pattern(16, 0x33)));
  EXPECT_EQ(records[2].section, 2);
  EXPECT_EQ(records[2].replaced, Text(saved2));
}

TEST_F(EepJournal, JournalListsNewestFirstAndAsJson) {
  ASSERT_EQ(RunEep({"write", "1", DataFile(Pattern(16, 0x33))}).code, 0);
  ASSERT_EQ(RunEep({"write", "2", DataFile(Pattern(64, 0x44))}).code, 0);
  auto run = RunEep({"journal"});
  ASSERT_EQ(run.code, 0) << run.err;
  // The spaces around the number tie the match to the id column and keep it off sizes and
  // addresses.
  const size_t second = run.out.find("    2  "), first = run.out.find("    1  ");
  ASSERT_NE(second, std::string::npos) << run.out;
  EXPECT_LT(second, first) << run.out;
  EXPECT_TRUE(Contains(run.out, "section   2  0x00001100    64 bytes  committed")) << run.out;

  run = RunEep({"journal", "--json"});
  ASSERT_EQ(run.code, 0) << run.err;
  const auto list = nlohmann::json::parse(run.out);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], 2);
  EXPECT_EQ(list[0]["section"], 2);
  EXPECT_EQ(list[0]["outcome"], "committed");
  // The digest is of the bytes written, not of those replaced.
  EXPECT_EQ(list[0]["sha256"], JournalDigest(Text(Pattern(64, 0x44))));
  EXPECT_EQ(list[1]["replaced"], Hex(Pattern(16, 1))) << list[1];
  EXPECT_EQ(list[1]["written"], Hex(Pattern(16, 0x33))) << list[1];
}

// --device names the port by its path: the record and the listing say that
// path, never a COM1 the operator did not name, and an open that fails says
// where the path came from.
TEST_F(EepJournal, ADeviceNamedByItsPathIsRecordedAndExplainedAsNamed) {
  const std::string path = site.pty.slavePath;
  auto run = RunEep({"--device", path, "write", "1", DataFile(Pattern(16, 0x33))});
  ASSERT_EQ(run.code, 0) << run.err;
  const auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].port, path);
  EXPECT_EQ(records[0].device, path);
  run = RunEep({"journal"});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_TRUE(Contains(run.out, "orvel-eep      " + path + "  section   1")) << run.out;
  EXPECT_FALSE(Contains(run.out, "COM1")) << run.out;

  site.unit->ClearRequests();
  run = RunEep({"--device", "/dev/orvel-no-such-port", "write", "1", DataFile(Pattern(16, 0x44))});
  EXPECT_EQ(run.code, 1);
  EXPECT_TRUE(Contains(run.err, "Not present: No such file or directory.")) << run.err;
  EXPECT_TRUE(Contains(run.err, "It is the port named on the command line.")) << run.err;
  EXPECT_FALSE(Contains(run.err, "set by the program")) << run.err;
  EXPECT_TRUE(site.unit->Requests().empty());
}

TEST_F(EepJournal, AnUnwritableJournalRefusesTheWriteUnlessTurnedOff) {
  const std::string file = state + "-file";
  fs::create_directories(fs::path(file).parent_path());
  std::ofstream(file) << "a file where the state directory should be";
  // The path leads through a regular file, so no directory can be made there, whatever rights the
  // test runs with.
  setenv("XDG_STATE_HOME", (file + "/state").c_str(), 1);
  const std::string data = DataFile(Pattern(16, 0x33));
  auto run = RunEep({"write", "1", data});
  EXPECT_EQ(run.code, 1);
  EXPECT_TRUE(Contains(run.err, "section 1: The journal cannot be written: ")) << run.err;
  EXPECT_TRUE(Contains(run.err, "--no-journal")) << run.err;
  EXPECT_TRUE(site.unit->Requests().empty()) << "nothing on the line";
  run = RunEep({"restore", eeptest::FreshDirectory("none")});
  EXPECT_EQ(run.code, 1) << run.err;
  EXPECT_TRUE(site.unit->Requests().empty());

  run = RunEep({"write", "1", data, "--no-journal", "--no-verify"});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(Log(*site.unit), (std::vector<std::string>{"section info 1", "write", "commit 1"}))
      << "without a journal, no read first";
  setenv("ORVEL_JOURNAL", "off", 1);
  run = RunEep({"write", "1", data});
  unsetenv("ORVEL_JOURNAL");
  EXPECT_EQ(run.code, 0) << run.err;
}

// A write that never reached the unit (aborted, or failed before its data
// arrived) leaves nothing to undo.
TEST_F(EepJournal, UndoOfAWriteThatNeverArrivedWritesNothing) {
  site.unit->QueueFaults({{}, {}, {Fault::Ignore}});  // the write request neither carried out nor answered
  const Bytes old = Unit(1);
  EXPECT_EQ(RunEep({"write", "1", DataFile(Pattern(16, 0x33))}).code, 1);
  ASSERT_EQ(Unit(1), old);
  ASSERT_EQ(Records().at(0).outcome, "write failed");
  site.unit->ClearRequests();
  const auto run = RunEep({"undo"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_TRUE(Contains(run.err, "undo 1: section 1 holds the bytes the record replaced; nothing to undo")) << run.err;
  EXPECT_EQ(Log(*site.unit), (std::vector<std::string>{"section info 1", "read"}));
}

// The program killed while the unit has not answered the write: the record
// stays, and reads "outcome unknown".
TEST_F(EepJournal, AWriteKilledBeforeItsOutcomeReadsOutcomeUnknown) {
  site.unit->QueueFaults({{}, {}, {}, {Fault::Silent}});  // info, read, info answered; the write not
  const std::string data = DataFile(Pattern(16, 0x33));
  // Spawned directly because the test needs the process id while the program is still waiting for
  // its answer.
  std::vector<std::string> words = {ORVEL_EEP_PATH, "--device", site.pty.slavePath, "write", "1", data};
  std::vector<char*> argv;
  // The pointers lead into the strings in words, so that vector must not change until the spawn;
  // the null entry ends the list as posix_spawn requires.
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, argv[0], &quiet, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&quiet);
  // The fourth request is the write. Killing the program earlier could leave a journal without the
  // record this test looks for.
  ASSERT_TRUE(site.unit->WaitForRequests(4, 20000)) << "the write request went out";
  kill(child, SIGKILL);
  int status = 0;
  // Waiting for the child makes sure it is gone before the journal is read, and the signal check
  // shows it was killed and had not ended by itself.
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));

  const auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  // The record and its bytes were on disk before the write was answered; with no outcome added, it
  // reads back as unknown.
  EXPECT_EQ(records[0].outcome, "outcome unknown");
  EXPECT_EQ(records[0].bytes, Text(Pattern(16, 0x33)));
  const auto run = RunEep({"journal"});
  EXPECT_TRUE(Contains(run.out, "outcome unknown")) << run.out;
}

// Ctrl-C while another program holds the journal's lock ends the wait; the
// write is not sent. (Without it the wait would end only at its bound, with
// the journal failure said.)
TEST_F(EepJournal, CtrlCEndsTheWaitForTheJournalsLock) {
  fs::create_directories(state + "/orvel-service");
  fs::permissions(state + "/orvel-service", fs::perms::owner_all, fs::perm_options::replace);
  const int other = open((state + "/orvel-service").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(flock(other, LOCK_EX), 0);
  const Bytes before = Unit(1);
  const std::string data = DataFile(Pattern(16, 0x44));
  std::thread operatorHand([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // into the wait, which lasts 2 s
    kill(getpid(), SIGINT);
  });
  const auto run = RunEep({"write", "1", data});
  operatorHand.join();
  close(other);
  EXPECT_EQ(run.code, 1) << run.err;
  EXPECT_TRUE(Contains(run.err, "section 1: not written")) << run.err;
  EXPECT_FALSE(Contains(run.err, "locked by another program")) << run.err;
  EXPECT_TRUE(Log(*site.unit).empty()) << "nothing went on the line";
  EXPECT_EQ(Unit(1), before);
  EXPECT_TRUE(Records().empty());
}

// An outcome that cannot be appended is said on stderr, not passed over.
TEST_F(EepJournal, AnOutcomeThatCannotBeAppendedIsSaid) {
  site.unit->QueueFaults({{}, {}, {Fault::Split, 5}});  // the write's answer comes in two parts, 150 ms apart
  const std::string data = DataFile(Pattern(64, 0x45));
  std::thread linker([this] {
    if (site.unit->WaitForRequests(3, 20000)) {  // the record is on disk before the write request
      fs::create_hard_link(state + "/orvel-service/journal.jsonl", state + "/second-name");
    }
  });
  testing::internal::CaptureStderr();
  const auto run = RunEep({"write", "2", data, "--no-verify"});
  const std::string err = testing::internal::GetCapturedStderr();
  linker.join();
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(Log(*site.unit), ReadThenWrite);
  EXPECT_TRUE(Contains(err, "orvel-eep: warning: the journal lacks the outcome of record 1 (journal.jsonl has 2 links"))
      << err;
  fs::remove(state + "/second-name");
  const auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].outcome, "outcome unknown");
}

}  // namespace
