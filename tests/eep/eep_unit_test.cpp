// orvel-eep in-process against the simulated unit on a pty (COM1): what a
// backup holds, restore and verify against a unit that changed, refusals
// that leave the unit alone, Ctrl-C, ports, exit codes and the trace.
#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <thread>

#include <nlohmann/json.hpp>

#include "eep/eep.h"
#include "ops/section_files.h"
#include "ops/manifest.h"
#include "eep/progress.h"
#include "ops/sha256.h"
#include "link/serial_channel.h"
#include "ops/hex_text.h"
#include "ops/section_operations.h"
#include "tests/support/burst_line.h"
#include "tests/support/holder_process.h"
#include "tests/support/unit_on_pty.h"
#include "tests/eep/eep_run.h"

namespace {

using Bytes = std::vector<uint8_t>;
using eeptest::RunEep;
namespace fs = std::filesystem;

// Fills bytes 1 to n-1 with seed + 7i modulo 256: Pattern(16, 1) runs 00, 08, 0F, up to 6A at
// offset 15. Two seeds that differ modulo 256 differ at each of these offsets, so bytes from a
// wrong section show. Byte 0 is set apart because the tool treats it as the checksum's slot. n
// must be at least 1.
Bytes Pattern(int n, uint8_t seed, uint8_t first = 0) {
  Bytes b(static_cast<size_t>(n));
  for (int i = 1; i < n; ++i) b[static_cast<size_t>(i)] = static_cast<uint8_t>(seed + i * 7);
  b[0] = first;
  return b;
}

// Section 5 is absent: it never answers. Section 3's byte 0 is not 0, as a
// unit may hold it; section 4 is larger than one write request carries;
// section 7 announces more than the tool can read.
std::map<uint8_t, unitsim::Section> UnitSections() {
  // The optional third argument is the size the unit reports: section 7 holds 8 bytes but
  // announces 2000. Section 4's address does not fit in 24 bits, which the record formats have to
  // cope with.
  return {{1, MakeSection(0x001000, Pattern(16, 1))},        {2, MakeSection(0x001100, Pattern(64, 2))},
          {3, MakeSection(0x001200, Pattern(256, 3, 0x5A))}, {4, MakeSection(0xA1001400, Pattern(1024, 4))},
          {6, MakeSection(0x001600, Pattern(8, 6))},         {7, MakeSection(0x001700, Pattern(8, 7), 2000)}};
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Requests the unit got whose decoded text starts with `what` ("write", "section info 5").
size_t RequestsOf(const unitsim::Unit& unit, const std::string& what) {
  size_t n = 0;
  // The comparison adds 1 for each text that starts with `what`. It is a bare prefix test, so
  // "section info 1" would count section 10 as well; the sections in these tests have one digit.
  for (const auto& r : unit.Requests()) n += r.text.compare(0, what.size(), what) == 0;
  return n;
}

// Works for hex text files. A file that does not parse gives an empty vector, which no section of
// these units equals, so the caller's comparison fails.
Bytes FileBytes(const std::string& path) {
  const std::string text = eeptest::ReadText(path);
  uint8_t parsed[SectionBufferSize];
  const int n = ParseHexText(text, parsed, SectionBufferSize);
  return n < 0 ? Bytes{} : Bytes(parsed, parsed + n);
}

// Google Test builds a new fixture object for each test, so each one starts with a unit in the
// state of UnitSections() and an empty list of requests.
class EepOnUnit : public ::testing::Test {
 protected:
  // A missing unit stops the test here, before a body dereferences site.unit.
  void SetUp() override { ASSERT_TRUE(site.unit); }

  // Makes the backup that a test then damages or compares with. EXPECT is used because ASSERT
  // returns without a value and cannot stand in a function that returns a string.
  std::string Backup(const std::string& sections) {
    const std::string dir = eeptest::FreshDirectory("backup");
    const auto run = RunEep({"backup", dir, "--sections", sections});
    EXPECT_EQ(run.code, 0) << run.err;
    return dir;
  }

  UnitOnPty site{UnitSections()};
};

// ---- Backup ----

TEST_F(EepOnUnit, BackupSavesEverySectionThatAnswersAndRecordsTheSilentOne) {
  const std::string dir = eeptest::FreshDirectory("backup");
  // Section 5 is silent, yet the run exits 0 and counts as complete: a section that does not
  // answer is recorded, not treated as a failure.
  const auto run = RunEep({"backup", dir, "--sections", "1-3,5"});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_TRUE(Contains(run.err, "orvel-eep: section 5: Error reading section params")) << run.err;
  EXPECT_EQ(RequestsOf(*site.unit, "section info 5"), 3u) << "the full retry policy";
  // After section 5 stays silent the tool asks the last section that answered once more. That
  // second request tells an absent section from a unit that has gone away altogether.
  EXPECT_EQ(RequestsOf(*site.unit, "section info 3"), 2u) << "section 3 asked again: the unit still answers";

  const Manifest m = eeptest::ReadManifest(dir);
  EXPECT_TRUE(m.complete);
  EXPECT_EQ(m.port, "COM1");
  EXPECT_EQ(m.requested, "1-3,5");
  ASSERT_EQ(m.sections.size(), 4u);
  const auto unit = site.unit->Sections();
  for (int i = 0; i < 3; ++i) {
    const ManifestSection& s = m.sections[static_cast<size_t>(i)];
    const auto& want = unit.at(static_cast<uint8_t>(i + 1));
    EXPECT_EQ(s.number, i + 1);
    EXPECT_EQ(s.status, ManifestSection::Status::Saved);
    EXPECT_EQ(s.address, want.address);
    EXPECT_EQ(s.size, static_cast<int>(want.bytes.size()));
    // The hash is taken over the section's raw bytes and not over the text of the hex file.
    EXPECT_EQ(s.sha256, Sha256Hex(want.bytes.data(), want.bytes.size()));
    EXPECT_EQ(FileBytes(dir + "/" + s.file), want.bytes) << s.file;
  }
  // Entries follow the order of the request, so index 3 is section 5 and not section 4.
  EXPECT_EQ(m.sections[3].number, 5);
  EXPECT_EQ(m.sections[3].status, ManifestSection::Status::Unanswered);
  EXPECT_EQ(m.sections[3].message, "Error reading section params");

  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  // directory_iterator promises no order, hence the sort before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"manifest.json", "section-001.hex", "section-002.hex", "section-003.hex"}))
      << "no temporary file is left behind";
}

// A backup holds the port from its first section to its last: a program
// that opens the device (without a lock) once section 1 has begun finds it
// taken, and the later sections still run on the port opened for the first.
TEST_F(EepOnUnit, ABackupHoldsThePortFromItsFirstSectionToItsLast) {
  // Declared before the trace callback because the callback captures it by reference and fills it
  // from inside the run.
  std::unique_ptr<HolderProcess> latecomer;
  const std::string path = site.pty.slavePath;
  site.unit->SetTrace([&latecomer, path](const std::string& line) {
    // The null check starts one holder at most. The colon ends the number, so a request for
    // section 10 would not match.
    if (!latecomer && line.rfind("<- section info 1:", 0) == 0) {
      latecomer = std::make_unique<HolderProcess>(path, HolderProcess::Hold::Open);
    }
  });
  const std::string dir = eeptest::FreshDirectory("backup");
  const auto run = RunEep({"backup", dir, "--sections", "1-3"});
  // The callback refers to locals of this test, so it is taken off before they are examined or go
  // out of scope.
  site.unit->SetTrace(nullptr);
  ASSERT_TRUE(latecomer && latecomer->Ready());
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(eeptest::ReadManifest(dir).sections.size(), 3u);
  // Three reads prove that sections 2 and 3 were read after the latecomer had opened the device.
  EXPECT_EQ(RequestsOf(*site.unit, "read "), 3u) << run.err;

  // Once the run is over the port is the latecomer's to keep: the next run is refused.
  const auto next = RunEep({"info", "1"});
  EXPECT_EQ(next.code, 1);
  EXPECT_TRUE(Contains(next.err, "without a lock")) << next.err;
}

TEST_F(EepOnUnit, BackupRefusesADirectoryThatHoldsSomething) {
  const std::string dir = Backup("1");
  // Forgets the requests of the first backup, so the empty list below speaks for the refused run
  // alone.
  site.unit->ClearRequests();
  const auto run = RunEep({"backup", dir, "--sections", "1"});
  EXPECT_EQ(run.code, 2);
  EXPECT_TRUE(Contains(run.err, "not empty")) << run.err;
  EXPECT_TRUE(site.unit->Requests().empty());
}

TEST_F(EepOnUnit, TheManifestHoldsAUtf8DevicePathAsItIs) {
  // The name holds an a-umlaut as the two UTF-8 bytes C3 A4.
  const std::string link = eeptest::FreshDirectory("utf8") + "/ger\xC3\xA4t";
  fs::create_symlink(site.pty.slavePath, link);
  const std::string dir = eeptest::FreshDirectory("backup");
  const auto run = RunEep({"--device", link, "backup", dir, "--sections", "1"});
  ASSERT_EQ(run.code, 0) << run.err;
  // The raw text is searched because a JSON parser would turn an escaped character back into the
  // same string; ReadManifest alone could not tell the two spellings apart.
  const std::string text = eeptest::ReadText(dir + "/manifest.json");
  EXPECT_TRUE(Contains(text, "\"device\": \"" + link + "\"")) << "UTF-8 as it is, no \\u00XX: " << text;
  EXPECT_EQ(eeptest::ReadManifest(dir).device, link);
}

// ---- Scan and backup --like ----

TEST_F(EepOnUnit, ScanAsksEachSectionOnceAndListsThoseThatAnswer) {
  // Scan asks for section parameters and reads no contents, which is why section 7 is listed with
  // its 2000 bytes although the tool cannot read it. The last line can be passed to backup as it
  // stands.
  const auto run = RunEep({"scan", "1-9"});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out,
            "section   1  address 0x00001000     16 bytes\n"
            "section   2  address 0x00001100     64 bytes\n"
            "section   3  address 0x00001200    256 bytes\n"
            "section   4  address 0xA1001400   1024 bytes\n"
            "section   6  address 0x00001600      8 bytes\n"
            "section   7  address 0x00001700   2000 bytes\n"
            "--sections 1-4,6-7\n");
  for (const int absent : {5, 8, 9}) {
    // A backup would ask an absent section three times; a scan settles for one attempt.
    EXPECT_EQ(RequestsOf(*site.unit, "section info " + std::to_string(absent)), 1u) << absent << ": one attempt";
  }
  EXPECT_EQ(site.unit->Requests().size(), 9u) << "info only, each section once";
  EXPECT_FALSE(Contains(run.err, "Error reading section params")) << "an absent section is no failure: " << run.err;
}

TEST_F(EepOnUnit, ScanOfAnAbsentSectionSkipsTheRetryWait) {
  const auto started = std::chrono::steady_clock::now();
  const auto run = RunEep({"scan", "5,8-9"});
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(run.code, 1) << "nothing answers";
  EXPECT_TRUE(Contains(run.err, "scan: no section answers in 5,8-9")) << run.err;
  EXPECT_EQ(run.out, "");
  // The full policy would cost 3 x (300 ms + 2 s) a section; one attempt waits its 300 ms only.
  EXPECT_LT(took, std::chrono::milliseconds(3 * RetryWaitMs)) << "three sections, no retry wait";
}

// No range is given, so the scan would cover more than one section. The missing device is reported
// for section 1 and the run ends there.
TEST_F(EepOnUnit, ScanStopsAtAPortThatCannotBeHad) {
  const auto run = RunEep({"--device", "/nonexistent/tty", "scan"});
  EXPECT_EQ(run.code, 1);
  EXPECT_TRUE(Contains(run.err, "section 1: Port is busy\norvel-eep: section 1:   /nonexistent/tty\n")) << run.err;
  EXPECT_FALSE(Contains(run.err, "section 2:")) << "one message, not one per section: " << run.err;
}

TEST_F(EepOnUnit, BackupLikeTakesTheSectionsAnEarlierBackupSavedWithTheFullPolicy) {
  // A manifest made by hand, with sections 2, 5 and 6 saved and 9 unanswered. The unit of this
  // fixture lacks section 5, so the new backup has to meet a section that used to answer.
  Manifest earlier;
  earlier.version = "0.0.1";
  earlier.port = "COM1";
  earlier.device = "/dev/ttyS0";
  earlier.requested = "1-255";
  earlier.started = "2024-05-01T12:00:00Z";
  for (const int number : {2, 5, 6, 9}) {
    ManifestSection s;
    s.number = number;
    s.time = earlier.started;
    if (number == 9) {
      s.status = ManifestSection::Status::Unanswered;
      s.message = "Error reading section params";
    } else {
      // These values need not fit the unit, whose section 2 has 64 bytes, and no section files are
      // written. What --like takes from here is which sections were saved.
      s.address = 0x1000;
      s.size = 8;
      s.sha256 = std::string(64, '0');
      // The fixed "00" gives the three-digit form because the numbers here have one digit.
      s.file = "section-00" + std::to_string(number) + ".hex";
    }
    earlier.sections.push_back(s);
  }
  const std::string like = eeptest::FreshDirectory("like");
  eeptest::WriteText(like + "/manifest.json", ManifestJson(earlier));

  const std::string dir = eeptest::FreshDirectory("backup");
  const auto run = RunEep({"backup", dir, "--like", like});
  EXPECT_EQ(run.code, 0) << run.err;
  const Manifest m = eeptest::ReadManifest(dir);
  // Sections 2, 5 and 6 are folded into ranges, giving "2,5-6"; the unanswered 9 is left out.
  EXPECT_EQ(m.requested, "2,5-6");
  ASSERT_EQ(m.sections.size(), 3u);
  EXPECT_EQ(m.sections[0].status, ManifestSection::Status::Saved);
  // Section 5 is asked with the full policy and recorded as unanswered, and the run still exits 0.
  EXPECT_EQ(m.sections[1].status, ManifestSection::Status::Unanswered);
  EXPECT_EQ(RequestsOf(*site.unit, "section info 5"), 3u) << "the full retry policy";
  EXPECT_EQ(RequestsOf(*site.unit, "section info 9"), 0u) << "unanswered before: not asked";
}

// A program with the port open without a lock when the command opens it is
// looked for beside the first requests, which change nothing in the unit:
// the command says "Port is busy", writes no file and sends no write.
TEST_F(EepOnUnit, AHolderPresentAtTheOpenGetsPortIsBusyWithNothingShownOrWritten) {
  const std::string dir = eeptest::FreshDirectory("held");
  // The temporary from Pattern() lives until the end of the full statement, so its data pointer is
  // good for the call.
  eeptest::WriteText(dir + "/in.hex", FormatHexDump(Pattern(16, 9).data(), 16));
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"read to a file", {"read", "1", "-o", dir + "/out.hex"}},
      {"read to the output", {"read", "1"}},
      {"write", {"write", "1", dir + "/in.hex"}},
      {"backup", {"backup", dir + "/backup", "--sections", "1-2"}},
  };
  // Taken before the holder starts, as the state that must be found again after the four refused
  // commands.
  const auto before = site.unit->Sections();
  HolderProcess terminal(site.pty.slavePath, HolderProcess::Hold::Open);
  ASSERT_TRUE(terminal.Ready());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each command is judged by its own requests. Requests that change nothing are allowed, so the
    // checks below count writes and commits instead of asking for an empty list.
    site.unit->ClearRequests();
    const auto run = RunEep(c.args);
    EXPECT_NE(run.code, 0);
    EXPECT_TRUE(Contains(run.err, "Port is busy")) << run.err;
    EXPECT_TRUE(
        Contains(run.err, "Open in process " + std::to_string(terminal.Pid()) + " (port-holder) without a lock"))
        << run.err;
    EXPECT_EQ(run.out, "") << "nothing shown";
    EXPECT_EQ(RequestsOf(*site.unit, "write"), 0u);
    EXPECT_EQ(RequestsOf(*site.unit, "commit"), 0u);
  }
  // The output file of the refused read must not exist, not even empty.
  EXPECT_FALSE(fs::exists(dir + "/out.hex"));
  EXPECT_FALSE(fs::exists(dir + "/backup/section-001.hex"));
  const auto after = site.unit->Sections();
  for (const auto& [number, section] : before) EXPECT_EQ(after.at(number).bytes, section.bytes) << int(number);
}

// One that opens the port in the middle of a restore (as root, which passes
// exclusive mode) stops its writes: the next write is refused with it named.
TEST_F(EepOnUnit, AProgramThatOpensThePortMidRestoreStopsItsWrites) {
  const std::string dir = Backup("1-3");
  auto changed = site.unit->Sections();
  // Flips byte 3 in all three sections, so a section that was restored can be told from one that
  // was not by its contents.
  for (uint8_t n = 1; n <= 3; ++n) changed[n].bytes[3] ^= 0xFF;
  site.unit->SetSections(changed);
  site.unit->ClearRequests();
  std::unique_ptr<HolderProcess> latecomer;
  const std::string path = site.pty.slavePath;
  site.unit->SetTrace([&latecomer, path](const std::string& line) {
    // The first commit request is the moment at which section 1's write is under way and section
    // 2's has yet to come.
    if (!latecomer && line.rfind("<- commit", 0) == 0) {
      latecomer = std::make_unique<HolderProcess>(path, HolderProcess::Hold::Open);
    }
  });
  // Without a read-back the run goes from section 1's commit straight on to section 2, where the
  // refusal must take effect.
  const auto run = RunEep({"restore", dir, "--no-verify"});
  site.unit->SetTrace(nullptr);
  ASSERT_TRUE(latecomer && latecomer->Ready());
  EXPECT_NE(run.code, 0);
  EXPECT_TRUE(Contains(run.err, "Port is busy")) << run.err;
  EXPECT_TRUE(Contains(run.err, "Open in process " + std::to_string(latecomer->Pid()))) << run.err;
  EXPECT_EQ(RequestsOf(*site.unit, "write"), 1u) << "section 1 only";
  const auto now = site.unit->Sections();
  // Comparing with the altered bytes shows the split: section 1 no longer has them, sections 2 and
  // 3 still do.
  EXPECT_NE(now.at(1).bytes, changed.at(1).bytes) << "section 1 was restored before the latecomer came";
  EXPECT_EQ(now.at(2).bytes, changed.at(2).bytes);
  EXPECT_EQ(now.at(3).bytes, changed.at(3).bytes);
}

// ---- Verify and restore ----

TEST_F(EepOnUnit, VerifyFindsWhatChangedBehindTheToolAndRestorePutsItBack) {
  const std::string dir = Backup("1-4");
  // Kept because the section is altered next and must come back to exactly these bytes.
  const Bytes original2 = site.unit->Sections().at(2).bytes;

  auto changed = site.unit->Sections();
  changed[2].bytes[5] ^= 0xFF;
  // The last byte of section 2 was 2 + 63 * 7 = 443, which is BB modulo 256, so 00 is a real
  // difference and checks that the comparison reaches the end of the section.
  changed[2].bytes[63] = 0x00;
  changed[1].bytes[0] = 0x77;  // byte 0 alone is no difference
  site.unit->SetSections(changed);

  auto verify = RunEep({"verify", dir});
  EXPECT_EQ(verify.code, 3) << verify.err;
  char line[80];
  // Byte 5 is 2 + 35 = 37, or 25 in hex, and its inversion is DA, so the expected line reads
  // "backup 25, unit DA".
  std::snprintf(line, sizeof line, "section 2: offset 0x0005: backup %02X, unit %02X\n", original2[5],
                original2[5] ^ 0xFF);
  EXPECT_TRUE(Contains(verify.out, line)) << verify.out;
  EXPECT_TRUE(Contains(verify.out, "section 2: offset 0x003F:")) << verify.out;
  // A difference in byte 0 is mentioned in words of its own, without the "offset" form used for
  // differences that count.
  EXPECT_TRUE(Contains(verify.out, "section 1: byte 0: backup 00, unit 77")) << verify.out;
  EXPECT_FALSE(Contains(verify.out, "section 1: offset")) << verify.out;
  EXPECT_EQ(RequestsOf(*site.unit, "write"), 0u) << "verify changes nothing";

  auto restore = RunEep({"restore", dir, "--verify"});
  EXPECT_EQ(restore.code, 0) << restore.err;
  // The backup holds 5A in section 3's byte 0, which cannot be put back because the write places
  // the checksum there. The restore warns and goes on.
  EXPECT_TRUE(Contains(restore.err, "section 3: warning: byte 0 is 5A")) << restore.err;
  EXPECT_TRUE(Contains(restore.err, "section 4: Section too large to write")) << restore.err;
  const auto now = site.unit->Sections();
  EXPECT_EQ(now.at(2).bytes, original2);
  EXPECT_EQ(now.at(3).bytes[0], 0) << "the unit got the checksum in byte 0's slot";
  // Section 3 is written too although its bytes never changed: this restore writes each section
  // that fits a request and does not limit itself to those that differ.
  EXPECT_EQ(RequestsOf(*site.unit, "write"), 3u) << "sections 1-3, not 4";
  EXPECT_EQ(RequestsOf(*site.unit, "commit"), 3u);

  verify = RunEep({"verify", dir});
  // Section 3 now has 00 where the backup has 5A, and verify still exits 0, in keeping with the
  // rule that byte 0 alone is no difference.
  EXPECT_EQ(verify.code, 0) << verify.out << verify.err;
}

TEST_F(EepOnUnit, DryRunSaysWhatWouldBeWrittenAndWritesNothing) {
  const std::string dir = Backup("1-2");
  auto changed = site.unit->Sections();
  changed[2].bytes[9] ^= 0x5A;
  site.unit->SetSections(changed);
  // Drops the requests of the backup, so the two reads counted below are those of the dry run.
  site.unit->ClearRequests();
  const auto run = RunEep({"restore", dir, "--dry-run"});
  EXPECT_EQ(run.code, 0) << run.err;
  // The range starts at 1 because byte 0 is left out of the comparison.
  EXPECT_TRUE(Contains(run.out, "section   1: same: the unit holds bytes 1..15 of section-001.hex\n")) << run.out;
  EXPECT_FALSE(Contains(run.out, "section   1: would write")) << run.out;
  // Searched as one string, so the first differing offset must follow directly on the line that
  // announces the write.
  EXPECT_TRUE(Contains(run.out,
                       "section   2: would write   64 bytes at 0x00001100 from section-002.hex\n"
                       "section 2: offset 0x0009: backup "))
      << run.out;
  EXPECT_EQ(RequestsOf(*site.unit, "read "), 2u) << "each section read to compare";
  EXPECT_EQ(RequestsOf(*site.unit, "write"), 0u);
  EXPECT_EQ(RequestsOf(*site.unit, "commit"), 0u);
  EXPECT_EQ(site.unit->Sections().at(2).bytes, changed.at(2).bytes);
}

struct Tamper {
  const char* name;
  // Receives the unit as well as the directory, so a case can change what the unit reports and
  // leave the files untouched.
  std::function<void(const std::string& dir, UnitOnPty& site)> apply;
  const char* message;   // part of what the operator is told
  size_t framesAllowed;  // 0: refused before the line; 2: after the section checks
  // Google Test uses this to print the parameter by name instead of dumping the object's bytes.
  friend void PrintTo(const Tamper& t, std::ostream* os) { *os << t.name; }
};

// Changes the first match only, so in a manifest it hits the entry of the first section that has
// the text.
void Replace(const std::string& path, const std::string& from, const std::string& to) {
  std::string text = eeptest::ReadText(path);
  const size_t at = text.find(from);
  // A text that is not found fails the test; otherwise a case could run against an undamaged
  // backup. ASSERT leaves this function, not the test that called it.
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
  eeptest::WriteText(path, text);
}

// Combines the fixture with parameters through WithParamInterface, because EepOnUnit already
// derives from Test.
class EepRefusal : public EepOnUnit, public ::testing::WithParamInterface<Tamper> {};

TEST_P(EepRefusal, RestoreAndVerifyRefuseATamperedBackupWithNothingWritten) {
  const std::string dir = Backup("1-2");
  // The damage is done once, and both commands then run against the same directory.
  GetParam().apply(dir, site);
  for (const char* command : {"restore", "verify"}) {
    site.unit->ClearRequests();
    const auto run = RunEep({command, dir});
    EXPECT_EQ(run.code, 2) << command << "\n" << run.err;
    EXPECT_TRUE(Contains(run.err, GetParam().message)) << command << "\n" << run.err;
    EXPECT_EQ(RequestsOf(*site.unit, "write"), 0u) << command;
    EXPECT_EQ(RequestsOf(*site.unit, "commit"), 0u) << command;
    // An upper bound and not an exact count, since for most cases it is 0 and for a size mismatch
    // the two section checks may precede the refusal.
    EXPECT_LE(site.unit->Requests().size(), GetParam().framesAllowed) << command;
  }
}

// Each case leaves the rest of the backup in order so that one particular check has to catch it.
// FileEdited, for example, turns the first byte from 00 to 01: still valid hex of the right
// length, so the hash is what gives it away.
INSTANTIATE_TEST_SUITE_P(
    Table, EepRefusal,
    ::testing::Values(
        Tamper{"FileEdited",
               [](const std::string& dir, UnitOnPty&) { Replace(dir + "/section-002.hex", "00 ", "01 "); },
               "does not match its SHA-256", 0},
        Tamper{"FileNotHex",
               [](const std::string& dir, UnitOnPty&) { Replace(dir + "/section-001.hex", "00 ", "0x "); },
               "section-001.hex:1:2: section 1: Wrong data: 'x' is not a hex digit", 0},
        Tamper{"FileNotHexSaysWhere",
               [](const std::string& dir, UnitOnPty&) { Replace(dir + "/section-002.hex", "\n", "\n0x "); },
               "/section-002.hex:2:2: section 2: Wrong data: 'x' is not a hex digit", 0},
        Tamper{"FormatUnknown",
               [](const std::string& dir, UnitOnPty&) {
                 // The first match belongs to section 1, which is why the message names that
                 // section.
                 Replace(dir + "/manifest.json", "\"format\": \"hex\"", "\"format\": \"elf\"");
               },
               "section 1: unknown format \"elf\"", 0},
        Tamper{"FormatSaysSrecForHexText",
               [](const std::string& dir, UnitOnPty&) {
                 // The format is a known one but does not suit the file: the hex text begins with
                 // '0' where an S-record begins with 'S'.
                 Replace(dir + "/manifest.json", "\"format\": \"hex\"", "\"format\": \"srec\"");
               },
               "section-001.hex:1:1: section 1: Wrong data: a record starts with 'S', not '0'", 0},
        Tamper{"FileShortened",
               [](const std::string& dir, UnitOnPty&) {
                 // The last four characters are a space, two digits and the line end, so 16 bytes
                 // become 15 and the text is still well-formed.
                 std::string text = eeptest::ReadText(dir + "/section-001.hex");
                 eeptest::WriteText(dir + "/section-001.hex", text.substr(0, text.size() - 4));
               },
               "holds 15 bytes, the manifest says 16", 0},
        Tamper{"FileIsASymlinkOutOfTheDirectory",
               [](const std::string& dir, UnitOnPty&) {
                 // The link leads to a copy with the right bytes and hash, so the refusal can rest
                 // on nothing but the file being a link.
                 const std::string outside = dir + "-outside.hex";
                 fs::copy_file(dir + "/section-001.hex", outside, fs::copy_options::overwrite_existing);
                 fs::remove(dir + "/section-001.hex");
                 fs::create_symlink(outside, dir + "/section-001.hex");
               },
               "section-001.hex is a symlink", 0},
        Tamper{"FileNamedOutsideTheDirectory",
               [](const std::string& dir, UnitOnPty&) {
                 // The copy makes the name in the manifest lead to a real file with the right
                 // contents; the path in the name is then the one thing wrong.
                 fs::copy_file(dir + "/section-001.hex", dir + "/../section-001.hex",
                               fs::copy_options::overwrite_existing);
                 Replace(dir + "/manifest.json", "\"section-001.hex\"", "\"../section-001.hex\"");
               },
               "is not a plain name inside the backup directory", 0},
        Tamper{"SectionOutOfRange",
               [](const std::string& dir, UnitOnPty&) {
                 // 256 is the first number past the permitted range. The comma in the search text
                 // keeps the match to the whole number 2.
                 Replace(dir + "/manifest.json", "\"section\": 2,", "\"section\": 256,");
               },
               "\"section\" must be 1..255", 0},
        Tamper{"ManifestTruncated",
               [](const std::string& dir, UnitOnPty&) {
                 // Half of the text leaves brackets open, which the parser must report without
                 // reaching the sections.
                 const std::string text = eeptest::ReadText(dir + "/manifest.json");
                 eeptest::WriteText(dir + "/manifest.json", text.substr(0, text.size() / 2));
               },
               "manifest.json: malformed JSON", 0},
        Tamper{"ManifestOversized",
               [](const std::string& dir, UnitOnPty&) {
                 // Spaces after a JSON value are legal, so the text still parses. 1 << 20 is
                 // 1048576, and the manifest's own length takes the file over the limit.
                 const std::string text = eeptest::ReadText(dir + "/manifest.json");
                 eeptest::WriteText(dir + "/manifest.json", text + std::string(1 << 20, ' '));
               },
               "larger than 1048576 bytes", 0},
        Tamper{"ManifestNestedDeep",
               [](const std::string& dir, UnitOnPty&) {
                 // An additional key with six nested arrays is legal JSON, which leaves the depth
                 // rule as the reason for the refusal.
                 Replace(dir + "/manifest.json", "\"complete\":", "\"x\": [[[[[[1]]]]]], \"complete\":");
               },
               "nested too deep", 0},
        Tamper{"UnitReportsAnotherSize",
               [](const std::string&, UnitOnPty& site) {
                 // The files stay intact and the unit changes: it reports 32 bytes for section 2
                 // where the backup has 64. This shows only after asking, hence the two permitted
                 // requests for sections 1 and 2.
                 auto sections = site.unit->Sections();
                 sections[2].reportedSize = 32;
                 site.unit->SetSections(sections);
               },
               "section 2: the unit now reports address 0x00001100 and 32 bytes, the backup holds "
               "0x00001100 and 64 bytes",
               2}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Write ----

struct WriteCase {
  const char* name;
  // Lines and columns count from 1: in "00 11\\n22 3g 44" the 'g' is the fifth character of the
  // second line, reported as 2:5. Thirty digits make 15 bytes, one short of section 1.
  std::string text;
  const char* message;
  size_t frames;  // what reached the unit: nothing, or the read before the write (info, read)
  friend void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }
};

class EepWriteRefusal : public EepOnUnit, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(EepWriteRefusal, ABadFileIsExitTwoWithNothingWritten) {
  const std::string file = eeptest::FreshDirectory("write") + "/data.hex";
  eeptest::WriteText(file, GetParam().text);
  // Section 1 has 16 bytes, the size that the length cases are measured against.
  const auto run = RunEep({"write", "1", file});
  EXPECT_EQ(run.code, 2) << run.err;
  // The file's place first on the refusal's line, as compilers say it.
  EXPECT_TRUE(Contains("\n" + run.err, "\norvel-eep: " + file + ":")) << run.err;
  EXPECT_TRUE(Contains(run.err, GetParam().message)) << run.err;
  // An exact count: text that does not parse is refused before the port is used, while a wrong
  // length is known only after the unit has been asked.
  EXPECT_EQ(site.unit->Requests().size(), GetParam().frames);
  EXPECT_EQ(RequestsOf(*site.unit, "write"), 0u);
}

// Where the text goes wrong: the file, its line and column, and why.
INSTANTIATE_TEST_SUITE_P(
    Table, EepWriteRefusal,
    ::testing::Values(
        WriteCase{"NotHex", "00 11\n22 3g 44", "data.hex:2:5: section 1: Wrong data: 'g' is not a hex digit", 0},
        WriteCase{"OddDigits", "00 11\r\n2", "data.hex:2:1: section 1: Wrong data: an odd number of hex digits", 0},
        WriteCase{"Utf8CountsAsOneColumn", "\xC3\xA9 00",
                  "data.hex:1:1: section 1: Wrong data: byte 0xC3 is not a hex digit", 0},
        WriteCase{"Binary", std::string("\x00\x11\xFF", 3), "data.hex:1:3: section 1: Wrong data: byte 0xFF", 0},
        WriteCase{
            "OneByteShort", std::string(30, '1'),
            "data.hex: section 1: Incorrect data size for selected section: the file holds 15 bytes, the section 16",
            2},
        WriteCase{
            "FarTooLong", std::string(5000, '1'),
            "data.hex: section 1: Incorrect data size for selected section: the file holds 2500 bytes, the section "
            "16",
            2}),
    [](const auto& info) { return std::string(info.param.name); });

// A unit that confirms the commit yet holds other bytes: the read-back, by
// default as with --verify, says where they differ and exits 3.
TEST_F(EepOnUnit, AWriteWhoseReadBackDiffersExitsThree) {
  const std::string file = eeptest::FreshDirectory("write") + "/data.hex";
  eeptest::WriteText(file, "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F\n");
  unitsim::Unit* unit = site.unit.get();
  // The same outcome is expected with and without --verify, since reading back is the default.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"write", "1", file}, std::vector<std::string>{"write", "1", file, "--verify"}}) {
    SCOPED_TRACE(args.size() == 3 ? "by default" : "--verify");
    // When the commit request arrives, byte 5 is set to EE behind the tool's back, while the file
    // has 05 there. The commit is confirmed, so the read-back is what can notice.
    unit->SetTrace([unit](const std::string& line) {
      if (line.rfind("<- commit 1:", 0) != 0) return;
      auto sections = unit->Sections();
      sections.at(1).bytes[5] = 0xEE;
      unit->SetSections(sections);
    });
    const auto run = RunEep(args);
    // Taken off after each round; the next round installs it afresh and first writes 05 over the
    // EE left behind.
    unit->SetTrace(nullptr);
    EXPECT_EQ(run.code, 3) << run.err;
    EXPECT_TRUE(Contains(run.out, "section 1: offset 0x0005:")) << run.out;
    // A failed comparison must not be accompanied by the message of success.
    EXPECT_FALSE(Contains(run.err, "verified")) << run.err;
  }
}

// ---- A file it recognises ----

struct FileCase {
  const char* name;
  const char* file;  // the file's name: its ending claims a format or none
  FileFormat form;   // what it holds: section 2's new bytes in this form
  std::vector<std::string> options;
  int code;
  const char* message;  // part of stderr; "" when written
  friend void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }
};

class EepWriteRecognises : public EepOnUnit, public ::testing::WithParamInterface<FileCase> {};

TEST_P(EepWriteRecognises, TheFormatByItsContentsAndRefusesANameThatDisagrees) {
  const FileCase& c = GetParam();
  Bytes want = site.unit->Sections().at(2).bytes;
  // Makes the file differ from the unit in byte 5, so a successful write can be seen in the unit's
  // contents and not just in the exit code.
  want[5] ^= 0xA5;
  const std::string path = eeptest::FreshDirectory("recognise") + "/" + c.file;
  // Writes the same section in the form under test, with section 2's real address 0x1100, so that
  // formats with addresses are accepted.
  eeptest::WriteText(path, FormatSectionFile(c.form, std::string(want.begin(), want.end()), 0x1100, 2));
  std::vector<std::string> args{"write", "2", path};
  args.insert(args.end(), c.options.begin(), c.options.end());
  const auto run = RunEep(args);
  EXPECT_EQ(run.code, c.code) << run.err;
  // An accepted file is judged by the unit alone; the rest of the body applies to refusals.
  if (c.code == 0) {
    EXPECT_EQ(site.unit->Sections().at(2).bytes, want) << run.err;
    return;
  }
  EXPECT_TRUE(Contains(run.err, "orvel-eep: " + path + c.message)) << run.err;
  EXPECT_TRUE(site.unit->Requests().empty()) << "refused before the line";
}

// The rows follow four rules. Contents decide when the name claims nothing. A name that
// contradicts the contents is refused with both readings named. An explicit --format overrides the
// name. Raw bytes are written only when an option names them, even if the file ends in .bin.
INSTANTIATE_TEST_SUITE_P(
    Table, EepWriteRecognises,
    ::testing::Values(
        FileCase{"IntelHexByItsName", "s2.ihx", FileFormat::Ihex, {}, 0, ""},
        FileCase{"IntelHexWithoutAName", "s2", FileFormat::Ihex, {}, 0, ""},
        FileCase{"SrecAsS19", "s2.s19", FileFormat::Srec, {}, 0, ""},
        FileCase{"SrecWithoutAName", "s2.txt", FileFormat::Srec, {}, 0, ""},
        FileCase{"HexText", "s2", FileFormat::Hex, {}, 0, ""},
        FileCase{"NamedFormatOverTheName", "s2.hex", FileFormat::Ihex, {"--format", "ihex"}, 0, ""},
        FileCase{"BinaryWhenNamed", "s2.bin", FileFormat::Binary, {"--binary"}, 0, ""},
        FileCase{"IntelHexNamedHexSaysBoth",
                 "s2.hex",
                 FileFormat::Ihex,
                 {},
                 2,
                 ": section 2: Wrong data: it holds Intel HEX (it begins with ':'), but its name says hex text (.hex); "
                 "name the one meant: "
                 "--format ihex or --format hex; nothing written"},
        FileCase{"HexTextNamedSrec",
                 "s2.srec",
                 FileFormat::Hex,
                 {},
                 2,
                 ": section 2: Wrong data: it holds hex text (nothing but hex digits and white space), but its name "
                 "says S-records (.srec); name the one meant: --format hex or --format srec; nothing written"},
        FileCase{"BinaryNotNamed",
                 "s2.bin",
                 FileFormat::Binary,
                 {},
                 2,
                 ": section 2: Wrong data: its name says raw bytes (.bin), which are written only when named: --binary "
                 "or --format binary"},
        FileCase{"BinaryWithoutAName",
                 "s2",
                 FileFormat::Binary,
                 {},
                 2,
                 ":1:1: section 2: Wrong data: byte 0x00 is neither a hex digit nor white space"},
        FileCase{"HexTextNamedIhex",
                 "s2.ihx",
                 FileFormat::Hex,
                 {},
                 2,
                 ": section 2: Wrong data: it holds hex text (nothing but hex digits and white space), but its name "
                 "says Intel HEX (.ihx)"},
        FileCase{
            "NoTextNamedIhex",
            "s2.ihx",
            FileFormat::Binary,
            {},
            2,
            ":1:1: section 2: Wrong data: a record starts with ':', not byte 0x00 (read as Intel HEX, as its name says "
            "(.ihx); --format hex, ihex or srec, or --binary, names the format)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EepOnUnit, ABadRecordSaysWhichFormatItWasReadAsAndHowToNameAnother) {
  const std::string path = eeptest::FreshDirectory("recognise") + "/x";
  // The record's bytes 04 10 00 00 00 01 02 03 add up to 1A, and the checksum that brings the sum
  // to 00 is E6, so E7 is one too high. It stands at column 18, after the colon and sixteen
  // digits.
  eeptest::WriteText(path, ":0410000000010203E7\n:00000001FF\n");
  const auto run = RunEep({"write", "1", path});
  EXPECT_EQ(run.code, 2);
  EXPECT_TRUE(Contains(
      run.err, path + ":1:18: section 1: Wrong data: checksum E7, the record's bytes need E6 (read as Intel HEX: it "
                      "begins with ':'; --format hex, ihex or srec, or --binary, names the format)"))
      << run.err;
}

// --dry-run shows the very requests a write then sends, and what would change.
TEST_F(EepOnUnit, WriteDryRunShowsTheRequestAndTheChangesAndWritesNothing) {
  const Bytes before = site.unit->Sections().at(2).bytes;
  Bytes want = before;
  // Byte 9 goes from 41 to 1B and byte 40 from 1A to 1B, so the dry run must list offsets 0x0009
  // and 0x0028.
  want[9] ^= 0x5A;
  want[40] ^= 0x01;
  const std::string path = eeptest::FreshDirectory("dry") + "/s2.hex";
  // The address is passed as 0 because plain hex text does not record one.
  eeptest::WriteText(path, FormatSectionFile(FileFormat::Hex, std::string(want.begin(), want.end()), 0, 2));
  site.unit->ClearRequests();
  const auto dry = RunEep({"write", "2", path, "--dry-run"});
  ASSERT_EQ(dry.code, 0) << dry.err;
  EXPECT_EQ(RequestsOf(*site.unit, "write"), 0u);
  EXPECT_EQ(RequestsOf(*site.unit, "commit"), 0u);
  EXPECT_EQ(site.unit->Sections().at(2).bytes, before);
  EXPECT_TRUE(Contains(dry.err, "section 2: dry run: nothing written")) << dry.err;
  char line[80];
  std::snprintf(line, sizeof line, "section 2: offset 0x0009: file %02X, unit %02X\n", want[9], before[9]);
  // The announcement and the first difference are searched as one string, which also fixes their
  // order.
  EXPECT_TRUE(Contains(dry.out, "section   2: would write   64 bytes at 0x00001100 from " + path + "\n" + line))
      << dry.out;
  std::snprintf(line, sizeof line, "section 2: offset 0x0028: file %02X, unit %02X\n", want[40], before[40]);
  EXPECT_TRUE(Contains(dry.out, line)) << dry.out;

  // The frames it printed are those the real write sends.
  site.unit->ClearRequests();
  // The unit is unchanged after the dry run, so the real write starts from the same state and its
  // requests can be compared with those printed earlier.
  ASSERT_EQ(RunEep({"write", "2", path}).code, 0);
  for (const char* what : {"write", "commit"}) {
    std::string frame;
    for (const auto& r : site.unit->Requests()) {
      // Picks out the request of the kind being checked and passes over the info request and the
      // reads.
      if (r.text.rfind(what, 0) != 0) continue;
      frame = std::string("the ") + what + " request it would send, " + std::to_string(r.bytes.size()) + " bytes:";
      for (size_t i = 0; i < r.bytes.size(); ++i) {
        char hex[8];
        // Lays the bytes out as the dry run does: each sixteenth byte opens a new line with two
        // spaces, the others follow after one space.
        std::snprintf(hex, sizeof hex, "%s%02X", i % 16 == 0 ? "\n  " : " ", r.bytes[i]);
        frame += hex;
      }
    }
    ASSERT_FALSE(frame.empty()) << what;
    // The line end after the frame makes sure that the printed request stops where the sent one
    // does.
    EXPECT_TRUE(Contains(dry.out, frame + "\n")) << frame << "\n" << dry.out;
  }
}

TEST_F(EepOnUnit, WriteDryRunRefusesWhatTheWriteWouldRefuse) {
  const std::string path = eeptest::FreshDirectory("dry") + "/short.hex";
  // Thirty digits are 15 bytes against section 2's 64, so the dry run has to refuse with the code
  // of a real write.
  eeptest::WriteText(path, std::string(30, '1'));
  site.unit->ClearRequests();
  const auto run = RunEep({"write", "2", path, "--dry-run"});
  EXPECT_EQ(run.code, 2);
  EXPECT_TRUE(Contains(run.err, "section 2: Incorrect data size for selected section")) << run.err;
  EXPECT_EQ(RequestsOf(*site.unit, "write"), 0u);
}

TEST_F(EepOnUnit, WriteTakesLowerCaseAsThePanelsFieldDoes) {
  const std::string file = eeptest::FreshDirectory("write") + "/data.hex";
  // xxd -p and od print lower case; the panel upper-cases what is pasted.
  eeptest::WriteText(file, "00 0a 0b 0c 0d 0e 0f a0\nb1 c2 d3 e4 F5 f6 Aa bB\n");
  const auto run = RunEep({"write", "1", file});
  EXPECT_EQ(run.code, 0) << run.err;
  // The mixed-case digits must arrive as values; byte 0 is 00 in the file, so the comparison can
  // cover all 16 bytes.
  EXPECT_EQ(site.unit->Sections().at(1).bytes,
            (Bytes{0, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0xA0, 0xB1, 0xC2, 0xD3, 0xE4, 0xF5, 0xF6, 0xAA, 0xBB}));
  // Bytes 1 to 15 are confirmed and byte 0 is not mentioned, as its slot holds the checksum during
  // a write.
  EXPECT_TRUE(Contains(run.err, "section 1: verified, bytes 1..15 match")) << "verified without --verify";
}

TEST_F(EepOnUnit, WriteTakesThePanelsTextWarnsAboutByteZeroAndVerifies) {
  const std::string file = eeptest::FreshDirectory("write") + "/data.hex";
  // Carriage returns, tabs and a broken pair, as pasted from the panel.
  eeptest::WriteText(file, "33 01 02 03\r\n04\t05 06 07 08 09 0A 0B 0C 0D 0E 0\r\nF\r\n");
  const auto run = RunEep({"write", "1", file, "--verify"});
  EXPECT_EQ(run.code, 0) << run.err;
  // Byte 0 of 33 cannot be stored, so it brings a warning and a note from the comparison while the
  // exit code stays 0.
  EXPECT_TRUE(Contains(run.err, "section 1: warning: byte 0 is 33")) << run.err;
  EXPECT_TRUE(Contains(run.out, "section 1: byte 0: file 33, unit 00")) << run.out;
  // The last pair was split by a line end, "0" and "F", and still becomes 0F; byte 0 comes out as
  // 00 and not 33.
  EXPECT_EQ(site.unit->Sections().at(1).bytes, (Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
}

// ---- One info answer per section in a command ----

// Four sections of one size, so that another section's info answer would
// pass the size check.
class EepOneInfoAnswer : public ::testing::TestWithParam<const char*> {
 protected:
  // Static, so that the member initialiser of `site` can call it. Section n lies at 0x1000 * n,
  // and the seed changes the contents while addresses and sizes stay the same.
  static std::map<uint8_t, unitsim::Section> Sections(uint8_t seed) {
    std::map<uint8_t, unitsim::Section> sections;
    for (uint8_t n = 1; n <= 4; ++n)
      sections[n] = MakeSection(0x1000u * n, Pattern(16, static_cast<uint8_t>(seed + n)));
    return sections;
  }
  void SetUp() override { ASSERT_TRUE(site.unit); }
  UnitOnPty site{Sections(0)};
};

// The read before the write, the write and its read-back share the first
// info answer: a unit that answers a later info request for section 2 with
// section 3's frame cannot steer the write there.
TEST_P(EepOneInfoAnswer, TheWriteGoesWhereTheReadWas) {
  const std::string file = eeptest::FreshDirectory("pinned") + "/data.hex";
  // Byte 0 is 00 here, so the section can later be compared with `data` as a whole.
  const Bytes data = Pattern(16, 0x41);
  eeptest::WriteText(file, FormatHexDump(data.data(), 16));
  // info 2, read 2; then where the write once asked again.
  site.unit->QueueFaults({{}, {}, {unitsim::Fault::OtherSection, 3}, {unitsim::Fault::OtherSection, 3}});
  std::vector<std::string> args = {"write", "2", file};
  // Tests the first character, so the parameter without text adds no option and leaves the
  // read-back on.
  if (*GetParam()) args.push_back(GetParam());
  const auto run = RunEep(args);
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(site.unit->Sections().at(2).bytes, data);
  // Section 3 must still have the bytes of its own seed, 3; a write steered by the wrong info
  // answer would have replaced them.
  EXPECT_EQ(site.unit->Sections().at(3).bytes, Pattern(16, 3)) << "section 3 untouched";
  // 0x003000 is section 3's address.
  EXPECT_EQ(RequestsOf(*site.unit, "write 0x003000"), 0u);
  EXPECT_EQ(RequestsOf(*site.unit, "section info 2"), 1u);
  // One info request serves the whole command; asking again before the write or the read-back
  // would raise the total.
  EXPECT_EQ(site.unit->Requests().size(), *GetParam() ? 4u : 5u) << "info, read, write, commit (, read back)";
}

INSTANTIATE_TEST_SUITE_P(Table, EepOneInfoAnswer, ::testing::Values("", "--no-verify"),
                         [](const auto& info) { return std::string(*info.param ? "NoVerify" : "ReadBack"); });

// A restore's check asks each section once; what it found is what the
// writes go by.
TEST_F(EepOneInfoAnswer, ARestorePutsEverySectionBackWhereItWas) {
  // A plain TEST_F on a parameterised fixture: it runs once, and GetParam() must not be called in
  // it.
  const std::string dir = eeptest::FreshDirectory("pinned");
  ASSERT_EQ(RunEep({"backup", dir, "--sections", "1-4"}).code, 0);
  // Seed 0x80 changes the contents but not the addresses or sizes, so the restore's check passes
  // and all four sections have something to put back.
  site.unit->SetSections(Sections(0x80));
  site.unit->ClearRequests();
  // The check (4), section 1's read; then where its write once asked again.
  site.unit->QueueFaults({{}, {}, {}, {}, {}, {}, {unitsim::Fault::OtherSection, 2}});
  const auto run = RunEep({"restore", dir});
  EXPECT_EQ(run.code, 0) << run.err;
  for (uint8_t n = 1; n <= 4; ++n) {
    EXPECT_EQ(site.unit->Sections().at(n).bytes, Pattern(16, n)) << "section " << int(n);
    // One request for each section in total, the check's own; the later steps must do with its
    // answer.
    EXPECT_EQ(RequestsOf(*site.unit, "section info " + std::to_string(n)), 1u);
  }
}

// ---- Stale answers ----

// A unit whose output queue repeats an info answer 45-70 ms late, while it
// goes on answering: the copy lands in a later exchange's window. Four
// 16-byte sections, whose read answers are 30 bytes as an info answer is;
// sections 2 and 3 are blank, so their reads answer alike. Wherever the copy
// lands, no section is saved with another answer's bytes, and the blank
// sections are saved without a failure.
struct StaleCase {
  const char* name;
  // The delay decides in which later exchange the repeated answer arrives, so several values are
  // tried.
  int lateMs;
  bool bursts;  // a USB adapter's 16 ms latency ticks (the line seam)
  friend void PrintTo(const StaleCase& c, std::ostream* os) { *os << c.name; }
};

class EepStaleAnswers : public ::testing::TestWithParam<StaleCase> {
 protected:
  static std::map<uint8_t, unitsim::Section> Sections() {
    // Sections 2 and 3 have equal contents but different addresses, so a mix-up between them shows
    // in the address and not in the bytes.
    return {{1, MakeSection(0x1000, Pattern(16, 0x10))},
            {2, MakeSection(0x2000, Bytes(16, 0xFF))},
            {3, MakeSection(0x3000, Bytes(16, 0xFF))},
            {4, MakeSection(0x4000, Pattern(16, 0x40))}};
  }
  void SetUp() override {
    ASSERT_TRUE(site.unit);
    // Installed in SetUp and removed in TearDown, because it changes how the line behaves beyond
    // this fixture and would carry over into the next test.
    if (GetParam().bursts) burst_line::Install();
  }
  void TearDown() override {
    if (GetParam().bursts) burst_line::Remove();
  }
  UnitOnPty site{Sections(), unitsim::UnitOptions{true, 0, true}};
};

TEST_P(EepStaleAnswers, NeverSaveAnotherAnswersBytes) {
  // A single step is queued, so it strikes the first answer of the run and the rest are answered
  // as usual.
  site.unit->QueueFaults({{unitsim::Fault::LateRepeatAside, GetParam().lateMs}});  // section 1's info answer
  const std::string dir = eeptest::FreshDirectory("stale");
  const auto run = RunEep({"backup", dir, "--sections", "1-4"});
  EXPECT_EQ(run.code, 0) << run.err;
  const Manifest m = eeptest::ReadManifest(dir);
  EXPECT_TRUE(m.complete);
  ASSERT_EQ(m.sections.size(), 4u);
  const auto unit = Sections();
  for (const ManifestSection& s : m.sections) {
    // Unanswered or failed would not do: the late copy may cost time, but each section has to end
    // up saved.
    EXPECT_EQ(s.status, ManifestSection::Status::Saved) << s.number;
    EXPECT_EQ(s.address, unit.at(static_cast<uint8_t>(s.number)).address) << s.number;
    // Compared with a fresh copy of the expected table and not with the unit, so the check does
    // not depend on the unit's state after the run.
    EXPECT_EQ(FileBytes(dir + "/" + s.file), unit.at(static_cast<uint8_t>(s.number)).bytes) << s.number;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, EepStaleAnswers,
                         ::testing::Values(StaleCase{"Late45", 45, false}, StaleCase{"Late57", 57, false},
                                           StaleCase{"Late70", 70, false}, StaleCase{"Late45Bursts", 45, true},
                                           StaleCase{"Late57Bursts", 57, true}, StaleCase{"Late70Bursts", 70, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EepOnUnit, ReadGivesTheTextThatWriteTakesBack) {
  const auto read = RunEep({"read", "2"});
  ASSERT_EQ(read.code, 0) << read.err;
  const Bytes want = site.unit->Sections().at(2).bytes;
  std::string panelText;  // the panel's dump with "\n" for "\r\n"
  for (const char c : FormatHexDump(want.data(), 64)) {
    // The panel ends its lines with a carriage return and a line feed; the tool's output has the
    // line feed alone.
    if (c != '\r') panelText += c;
  }
  EXPECT_EQ(read.out, panelText);

  const std::string dir = eeptest::FreshDirectory("read");
  ASSERT_EQ(RunEep({"read", "2", "-o", dir + "/s2.hex"}).code, 0);
  // A file named with -o gets the same text that goes to standard output.
  EXPECT_EQ(eeptest::ReadText(dir + "/s2.hex"), read.out);
  ASSERT_EQ(RunEep({"read", "2", "--binary", "-o", dir + "/s2.bin"}).code, 0);
  EXPECT_EQ(eeptest::ReadText(dir + "/s2.bin"), std::string(want.begin(), want.end()));
  site.unit->ClearRequests();
  EXPECT_EQ(RunEep({"write", "2", dir + "/s2.hex"}).code, 0);
  // The section's byte 0 is 00, so writing its own text back leaves all 64 bytes as they were.
  EXPECT_EQ(site.unit->Sections().at(2).bytes, want);
}

// ---- Ctrl-C ----

TEST_F(EepOnUnit, CtrlCDuringABackupKeepsWhatWasSavedReleasesThePortAndSendsNothingMore) {
  const std::string dir = eeptest::FreshDirectory("interrupted");
  // Shared with the thread below, which has to give up if the run ends before section 5 is asked.
  std::atomic<bool> stop{false};
  std::thread operatorHand([&] {
    // Polls the unit's list of requests; the request for section 5 marks the point at which
    // sections 1 and 2 are saved.
    while (!stop && RequestsOf(*site.unit, "section info 5") == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // into the wait after the first attempt
    // EepMain runs inside the test program, so the signal goes to this very process. The check on
    // `stop` avoids raising it after the run has ended.
    if (!stop) kill(getpid(), SIGINT);
  });
  const auto run = RunEep({"backup", dir, "--sections", "1-2,5-6"});
  // Must be set before the join, or a run that never asked section 5 would leave the thread
  // polling for ever.
  stop = true;
  operatorHand.join();

  EXPECT_EQ(run.code, 1) << run.err;
  EXPECT_TRUE(Contains(run.err, "interrupted")) << run.err;
  // The port's state lives in this process, so it can be asked for directly.
  EXPECT_FALSE(PortIsOpen());
  // The count is taken after the run has returned and compared again once the longest pause
  // between attempts has passed.
  const size_t sent = site.unit->Requests().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // longer than a retry wait
  EXPECT_EQ(site.unit->Requests().size(), sent) << "nothing goes on the line after the abort";
  EXPECT_LT(RequestsOf(*site.unit, "section info 5"), 3u) << "the retries were cut short";
  EXPECT_EQ(RequestsOf(*site.unit, "section info 6"), 0u);

  const Manifest m = eeptest::ReadManifest(dir);
  EXPECT_FALSE(m.complete);
  // Section 5 was interrupted and must be missing from the list, not recorded as unanswered.
  ASSERT_EQ(m.sections.size(), 2u);
  EXPECT_EQ(m.sections[0].status, ManifestSection::Status::Saved);
  EXPECT_EQ(m.sections[1].number, 2);
  EXPECT_EQ(FileBytes(dir + "/section-002.hex"), site.unit->Sections().at(2).bytes);

  // The port is free for the next program.
  ASSERT_TRUE(OpenPort('1'));
  // Closed again because the open port is process-wide and would otherwise stay open for the next
  // test.
  ClosePort();
}

// ---- Ports ----

struct HoldCase {
  const char* name;
  HolderProcess::Hold hold;
  const char* how;  // the panel's words for it
  friend void PrintTo(const HoldCase& c, std::ostream* os) { *os << c.name; }
};

class EepPorts : public EepOnUnit, public ::testing::WithParamInterface<HoldCase> {};

TEST_P(EepPorts, TellFreeHeldAndMissingDevicesApartWithThePanelsReasons) {
  UnitOnPty second;  // COM1 stays on the fixture's unit
  // Index 0 is COM1. The four slots are filled with the four situations the listing has to tell
  // apart: free, held, missing and not a device.
  SetPortPath(0, site.pty.slavePath.c_str());
  SetPortPath(1, second.pty.slavePath.c_str());
  SetPortPath(2, "/nonexistent/orvel-tty");
  const std::string plainFile = eeptest::FreshDirectory("ports") + "/not-a-tty";
  eeptest::WriteText(plainFile, "x");
  // A plain file exists and can be opened, so its kind has to be checked to rule it out as a port.
  SetPortPath(3, plainFile.c_str());
  HolderProcess holder(second.pty.slavePath, GetParam().hold);
  // Waits until the holder reports that it has the device; listing earlier could still find COM2
  // free.
  ASSERT_TRUE(holder.Ready());

  const auto run = RunEep({"ports"});
  EXPECT_EQ(run.code, 0) << run.err;
  // The text ends with a line break and six spaces, so a reason must follow directly under the
  // line for COM2.
  const std::string held = "COM2  " + second.pty.slavePath + "  (program)  present  accessible  held by " +
                           std::to_string(holder.Pid()) + " (port-holder)\n      ";
  const std::string reason = "process " + std::to_string(holder.Pid()) + " (port-holder)";
  EXPECT_TRUE(Contains(run.out, "COM1  " + site.pty.slavePath + "  (program)  present  accessible  free\n")) << run.out;
  EXPECT_TRUE(Contains(run.out, held)) << run.out;
  EXPECT_TRUE(Contains(run.out, reason)) << run.out;
  EXPECT_TRUE(Contains(run.out, GetParam().how)) << run.out;
  EXPECT_TRUE(Contains(run.out,
                       "COM3  /nonexistent/orvel-tty  (program)  missing\n"
                       "      Not present: No such file or directory.\n"
                       "      COM3 is set by the program.\n"))
      << run.out;
  EXPECT_TRUE(Contains(run.out, "COM4  " + plainFile + "  (program)  present  not a character device\n")) << run.out;
  EXPECT_TRUE(site.unit->Requests().empty() && second.unit->Requests().empty()) << "nothing is sent";
}

// --device PATH@Nms states the line's delivery latency as a port table entry
// does: the quiet time before the request covers it. A suffix that is not N ms
// is bad usage, and nothing is sent.
TEST_F(EepOnUnit, DeviceTakesALatencyAfterItsPath) {
  const std::string path = site.pty.slavePath;
  const auto start = std::chrono::steady_clock::now();
  // The suffix belongs to the tool and not to the file name, as the two checks on the port map
  // below show.
  auto run = RunEep({"--device", path + "@150ms", "info", "1"});
  const auto tookMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(run.code, 0) << run.err;
  // --device takes the slot of COM1, index 0: the path is stored without its suffix and the 150 ms
  // separately.
  EXPECT_STREQ(CurrentPortMap().paths[0], path.c_str());
  EXPECT_EQ(CurrentPortMap().latencyMs[0], 150);
  // Only a lower bound is tested, because the exchange itself and a busy machine add to the time.
  EXPECT_GE(tookMs, 150) << "the quiet time before the request holds the stated latency";
  ASSERT_EQ(site.unit->Requests().size(), 1u);

  site.unit->ClearRequests();
  // The three faults are a missing unit, a number above 255 and a missing path.
  const struct {
    std::string device, message;
  } bad[] = {
      {path + "@150", "latency @150: write it as @Nms, N from 0 to 255 (e.g. @16ms)"},
      {path + "@300ms", "latency @300ms is above 255 ms"},
      {"@16ms", "no path before the latency"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.device);
    run = RunEep({"--device", b.device, "info", "1"});
    EXPECT_EQ(run.code, 2);
    // Compared as a whole, so the refusal is one line with nothing before or after it.
    EXPECT_EQ(run.err, "orvel-eep: --device " + b.device + ": " + b.message + "\n");
  }
  EXPECT_TRUE(site.unit->Requests().empty()) << "nothing is sent";
}

// Judged as an operation's open judges them: a device that is no terminal,
// and, as root, a pty whose exclusive flag outlived its killed holder.
TEST_F(EepOnUnit, PortsJudgeAsTheOpenDoesNoTerminalAndAStaleExclusiveFlag) {
  unitsim::Pty stale;
  ASSERT_TRUE(unitsim::OpenPty(&stale));
  // Drops this program's own descriptor on the slave side, so that after the holder's death no
  // process has it open. The -1 marks it as closed already for ClosePty.
  close(stale.slaveKeeper);
  stale.slaveKeeper = -1;
  {
    // The inner block ends the holder while the master stays open, which keeps the pty and its
    // exclusive flag alive.
    HolderProcess holder(stale.slavePath, HolderProcess::Hold::Exclusive);
    ASSERT_TRUE(holder.Ready());
  }  // kill -9, the master lives on
  // /dev/null is a character device, unlike the plain file in the test above, and so gets past
  // that check and fails on not being a terminal.
  SetPortPath(0, "/dev/null");
  SetPortPath(1, stale.slavePath.c_str());
  const auto run = RunEep({"ports"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_TRUE(Contains(run.out,
                       "COM1  /dev/null  (program)  present  not a serial port\n"
                       "      Not a serial port: it is not a terminal device.\n"))
      << run.out;
  // On Linux exclusive mode turns away an open by an ordinary user, so telling a stale flag from a
  // live holder here takes root.
  if (geteuid() == 0) {
    EXPECT_TRUE(Contains(run.out, "COM2  " + stale.slavePath +
                                      "  (program)  present  accessible  free (a stale exclusive flag)\n"
                                      "      In exclusive mode, but no program has it open or locked"))
        << run.out;
    // A second listing must give the same answer; had the first one cleared the flag, COM2 would
    // now be shown as plainly free.
    const auto again = RunEep({"ports"});
    EXPECT_TRUE(Contains(again.out, "free (a stale exclusive flag)")) << "the listing leaves the flag alone";
  }
  unitsim::ClosePty(&stale);
}

// The three ways of holding a device are found by different means, and each has its own wording in
// the reason.
INSTANTIATE_TEST_SUITE_P(Table, EepPorts,
                         ::testing::Values(HoldCase{"Locked", HolderProcess::Hold::Lock, "which has locked it."},
                                           HoldCase{"Exclusive", HolderProcess::Hold::Exclusive,
                                                    "which has it in exclusive mode."},
                                           HoldCase{"OpenWithoutALock", HolderProcess::Hold::Open, "without a lock"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A by-id link is how an adapter is named for good: it is locked, scanned and
// named as the device it leads to, everywhere the path is.
TEST_F(EepOnUnit, ASymlinkToTheDeviceWorksAsThePathAndMessagesNameBoth) {
  UnitOnPty second;
  const std::string link = eeptest::FreshDirectory("by-id") + "/usb-Orvel_Adapter_A1-if00-port0";
  fs::create_symlink(second.pty.slavePath, link);
  // The port map is process-wide, so all four slots are set here and none depends on an earlier
  // test.
  SetPortPath(0, site.pty.slavePath.c_str());
  SetPortPath(1, link.c_str());
  SetPortPath(2, "/nonexistent/orvel-tty");
  SetPortPath(3, "/nonexistent/orvel-tty2");
  {
    // The holder uses the device's own path while the tool goes through the link, so the lock must
    // be recognised as being on the same device.
    HolderProcess holder(second.pty.slavePath, HolderProcess::Hold::Lock);  // by the device's own path
    ASSERT_TRUE(holder.Ready());
    const auto ports = RunEep({"ports"});
    EXPECT_TRUE(Contains(ports.out, "COM2  " + link + " -> " + second.pty.slavePath +
                                        "  (program)  present  accessible  held by " + std::to_string(holder.Pid()) +
                                        " (port-holder)\n"))
        << ports.out;
    const auto busy = RunEep({"--port", "COM2", "info", "1"});
    EXPECT_EQ(busy.code, 1);
    EXPECT_TRUE(Contains(busy.err, "Port is busy")) << busy.err;
    // Messages give the link first and the device it leads to in brackets.
    EXPECT_TRUE(Contains(busy.err, link + " (" + second.pty.slavePath + ")\n")) << busy.err;
    EXPECT_TRUE(second.unit->Requests().empty()) << "nothing is sent to a held port";
  }
  // The holder ended with the block above, so the very command that was refused now has to
  // succeed.
  const auto run = RunEep({"--port", "COM2", "info", "1"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(RequestsOf(*second.unit, "section info 1"), 1u);
}

TEST_F(EepOnUnit, PortsAndInfoSpeakJsonForScripts) {
  UnitOnPty second;
  SetPortPath(0, site.pty.slavePath.c_str());
  SetPortPath(1, second.pty.slavePath.c_str());
  SetPortPath(2, "/nonexistent/orvel-tty");
  SetPortPath(3, "/nonexistent/orvel-tty2");
  HolderProcess holder(second.pty.slavePath, HolderProcess::Hold::Exclusive);
  ASSERT_TRUE(holder.Ready());

  const auto ports = RunEep({"ports", "--json"});
  ASSERT_EQ(ports.code, 0) << ports.err;
  // parse throws on anything that is not one JSON value, which fails the test, so stray text
  // around the document is caught as well.
  const auto p = nlohmann::json::parse(ports.out);
  ASSERT_EQ(p["ports"].size(), 4u);
  EXPECT_EQ(p["ports"][0]["name"], "COM1");
  EXPECT_EQ(p["ports"][0]["path"], site.pty.slavePath);
  EXPECT_EQ(p["ports"][0]["source"], "program");
  EXPECT_TRUE(p["ports"][0]["present"] && p["ports"][0]["accessible"]);
  EXPECT_FALSE(p["ports"][0]["held"]);
  EXPECT_TRUE(p["ports"][1]["held"]);
  EXPECT_EQ(p["ports"][1]["holder"]["pid"], holder.Pid());
  EXPECT_EQ(p["ports"][1]["holder"]["how"], "exclusive");
  EXPECT_FALSE(p["ports"][2]["present"]);
  EXPECT_EQ(p["ports"][2]["reasons"][0], "Not present: No such file or directory.");
  ASSERT_TRUE(p["devices"].is_array());
  // The list depends on the machine running the test, so it is checked for devices that exist and
  // not for particular names.
  for (const auto& device : p["devices"]) {
    EXPECT_TRUE(fs::exists(device["device"].get<std::string>())) << device;
  }

  // The order 1, 5, 4 is deliberate in its effect: the results must keep it, and section 4 must
  // still be asked after section 5 has failed.
  const auto info = RunEep({"info", "1", "5", "4", "--json"});
  EXPECT_EQ(info.code, 1) << "section 5 does not answer";
  const auto i = nlohmann::json::parse(info.out);
  ASSERT_EQ(i["sections"].size(), 3u);
  // Whole objects are compared, so an extra or missing key fails. The address appears as text and
  // as a number: 0x1000 is 4096.
  EXPECT_EQ(i["sections"][0],
            nlohmann::json::parse(R"({"section": 1, "address": "0x00001000", "address_number": 4096, "size": 16})"));
  EXPECT_EQ(i["sections"][1], nlohmann::json::parse(R"({"section": 5, "error": "Error reading section params"})"));
  EXPECT_EQ(i["sections"][2]["address"], "0xA1001400");
}

// One JSON object on stdout and nothing else, its exit status the run's.
nlohmann::json Document(const eeptest::Run& run, const char* command) {
  nlohmann::json d;
  try {
    d = nlohmann::json::parse(run.out);
  } catch (const nlohmann::json::exception& e) {
    ADD_FAILURE() << command << ": stdout is not one JSON document: " << e.what() << "\n" << run.out;
    // An empty object lets the caller go on: looking up a key in it gives null, and the checks
    // fail without an exception.
    return nlohmann::json::object();
  }
  EXPECT_EQ(d["command"], command);
  // The status inside the document must equal the code the process would exit with.
  EXPECT_EQ(d["exit_status"], run.code) << command;
  EXPECT_EQ(d["port"], "COM1") << command;
  return d;
}

// The newest journal record of a section, as journal --json lists it.
long NewestRecordOf(int section) {
  const auto journal = RunEep({"journal", "--json"});
  // Takes the first record with this section's number, which relies on the journal being listed
  // newest first.
  for (const auto& r : nlohmann::json::parse(journal.out)) {
    if (r["section"] == section) return r["id"].get<long>();
  }
  return -1;
}

TEST_F(EepOnUnit, VerifyScanBackupRestoreAndWriteSpeakJsonForScripts) {
  // The directory "b" does not exist yet; backup is expected to make it.
  const std::string dir = eeptest::FreshDirectory("json") + "/b";
  auto run = RunEep({"backup", dir, "--sections", "1-2,5", "--json"});
  auto d = Document(run, "backup");
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(d["dir"], dir);
  EXPECT_EQ(d["complete"], true);
  ASSERT_EQ(d["sections"].size(), 3u) << d;
  EXPECT_EQ(d["sections"][1]["state"], "saved");
  EXPECT_EQ(d["sections"][1]["address"], "0x00001100");
  EXPECT_EQ(d["sections"][1]["address_number"], 0x1100);
  EXPECT_EQ(d["sections"][1]["file"], "section-002.hex");
  EXPECT_EQ(d["sections"][2]["section"], 5);
  // As in the text output, an unanswered section carries its error while the run as a whole counts
  // as complete.
  EXPECT_EQ(d["sections"][2]["state"], "unanswered");
  EXPECT_EQ(d["sections"][2]["error"], "Error reading section params");

  auto changed = site.unit->Sections();
  // Offsets 9 and 33 lie in different lines of the hex text; the JSON lists them as plain decimal
  // numbers.
  changed[2].bytes[9] ^= 0x5A;
  changed[2].bytes[33] ^= 0x01;
  site.unit->SetSections(changed);
  run = RunEep({"verify", dir, "--json"});
  d = Document(run, "verify");
  EXPECT_EQ(run.code, 3);
  ASSERT_EQ(d["sections"].size(), 2u) << d;
  EXPECT_EQ(d["sections"][0]["state"], "matches");
  // A matching section has an empty list and not a missing key, so a script can read the field
  // without a special case.
  EXPECT_EQ(d["sections"][0]["differing_offsets"], nlohmann::json::array());
  EXPECT_EQ(d["sections"][1]["state"], "differs");
  EXPECT_EQ(d["sections"][1]["differing_offsets"], nlohmann::json::parse("[9, 33]"));

  run = RunEep({"restore", dir, "--dry-run", "--json"});
  d = Document(run, "restore");
  EXPECT_EQ(d["dry_run"], true);
  EXPECT_EQ(d["sections"][0]["state"], "same");
  EXPECT_EQ(d["sections"][1]["state"], "would write");
  // The dry run reports the differences found before a write, while the real restore below reports
  // those of its read-back, which are none.
  EXPECT_EQ(d["sections"][1]["differing_offsets"], nlohmann::json::parse("[9, 33]"));

  run = RunEep({"restore", dir, "--json"});
  d = Document(run, "restore");
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(d["sections"][1]["state"], "written and committed");
  EXPECT_EQ(d["sections"][1]["read_back"], "matches");
  EXPECT_EQ(d["sections"][1]["differing_offsets"], nlohmann::json::array()) << "the read-back's";
  // The number in the output has to lead to the record which the journal has for this same
  // section.
  EXPECT_EQ(d["sections"][1]["journal_id"], NewestRecordOf(2));

  run = RunEep({"scan", "1-3", "--json"});
  d = Document(run, "scan");
  EXPECT_EQ(d["asked"], "1-3");
  // The sections that answered, folded into a form that --sections accepts.
  EXPECT_EQ(d["sections_option"], "1-3");
  ASSERT_EQ(d["sections"].size(), 3u) << d;
  EXPECT_EQ(d["sections"][2]["state"], "answers");
  EXPECT_EQ(d["sections"][2]["address_number"], 0x1200);

  const std::string file = eeptest::FreshDirectory("json") + "/s1.srec";
  // Read again after the restore, so that byte 3 is the only difference the dry run can find.
  Bytes want = site.unit->Sections().at(1).bytes;
  want[3] ^= 0x77;
  eeptest::WriteText(file, FormatSectionFile(FileFormat::Srec, std::string(want.begin(), want.end()), 0x1000, 1));
  run = RunEep({"write", "1", file, "--dry-run", "--json"});
  d = Document(run, "write");
  EXPECT_EQ(d["sections"][0]["state"], "would write");
  EXPECT_EQ(d["sections"][0]["format"], "srec");
  EXPECT_EQ(d["sections"][0]["differing_offsets"], nlohmann::json::parse("[3]"));
  // The request is given as hex text, and its first two bytes are checked to show that it is a
  // whole frame and not the data alone.
  EXPECT_EQ(d["sections"][0]["write_request"].get<std::string>().substr(0, 5), "AA 03");
  run = RunEep({"write", "1", file, "--json"});
  d = Document(run, "write");
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(d["sections"][0]["state"], "written and committed");
  EXPECT_EQ(d["sections"][0]["read_back"], "matches");
  EXPECT_EQ(d["sections"][0]["journal_id"], NewestRecordOf(1));

  // Two bytes are too few for section 1. Even a refused write must give a document, with exit
  // status 2 and the section marked as not written.
  eeptest::WriteText(file + ".hex", "00 11");
  run = RunEep({"write", "1", file + ".hex", "--json"});
  d = Document(run, "write");
  EXPECT_EQ(run.code, 2);
  EXPECT_EQ(d["sections"][0]["state"], "not written");
}

// ---- The progress line ----

// What a backup of section 1 writes to a terminal as its stderr, with TERM as given (nullptr: unset).
std::string ProgressOnATerminal(const char* term) {
  // Opens a pseudo-terminal: the tool writes its messages to the slave side as to a real terminal,
  // and the thread below collects them at the master.
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  EXPECT_GE(master, 0);
  EXPECT_EQ(grantpt(master), 0);
  EXPECT_EQ(unlockpt(master), 0);
  FILE* err = std::fopen(ptsname(master), "w");
  EXPECT_NE(err, nullptr);
  std::string seen;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    char chunk[4096];
    while (!done) {
      pollfd wait{master, POLLIN, 0};
      // Waits at most 50 ms at a time, so the loop notices `done` even when nothing more arrives.
      if (poll(&wait, 1, 50) <= 0) continue;
      const ssize_t n = read(master, chunk, sizeof chunk);
      // The thread alone touches `seen` until it is joined; reading along keeps the terminal's
      // buffer from filling up and blocking the tool.
      if (n > 0) seen.append(chunk, static_cast<size_t>(n));
    }
  });
  const char* before = std::getenv("TERM");
  // Copied, because changing the environment may invalidate the pointer that getenv returned.
  const std::string saved = before ? before : "";
  if (term)
    setenv("TERM", term, 1);
  else
    unsetenv("TERM");
  FILE* out = std::tmpfile();
  // The stderr stream is now a terminal and the other an ordinary temporary file, so the tool
  // decides about the bar by the terminal and by TERM.
  progress::SetStreams(out, err);
  std::vector<std::string> words{"orvel-eep", "backup", eeptest::FreshDirectory("bar"), "--sections", "1"};
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  // argv ends with a null pointer, as for main, and is not counted in the number passed on.
  argv.push_back(nullptr);
  EXPECT_EQ(EepMain(static_cast<int>(words.size()), argv.data()), 0);
  // Put back before the two files are closed, or later output in this process would go to a closed
  // stream.
  progress::SetStreams(stdout, stderr);
  if (before)
    setenv("TERM", saved.c_str(), 1);
  else
    unsetenv("TERM");
  std::fclose(out);
  std::fclose(err);
  // Leaves the reader time to fetch the last output before it is told to stop.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  done = true;
  // Joined before the master is closed and `seen` is returned, since the thread uses both.
  reader.join();
  close(master);
  return seen;
}

TEST_F(EepOnUnit, TheProgressBarErasesItsLineOnlyWhereTheTerminalCan) {
  const std::string xterm = ProgressOnATerminal("xterm");
  // ESC [ K erases from the cursor to the end of the line, which xterm understands.
  EXPECT_TRUE(Contains(xterm, "\033[K")) << xterm;
  EXPECT_TRUE(Contains(xterm, "backup 0/1 [")) << "the bar: " << xterm;
  // The cast gives both entries the type const char*; a null pointer stands for TERM being unset.
  for (const char* term : {"dumb", static_cast<const char*>(nullptr)}) {
    const std::string plain = ProgressOnATerminal(term);
    // No escape character at all may appear, so other control sequences are ruled out along with
    // the erasing one.
    EXPECT_FALSE(Contains(plain, "\033")) << (term ? term : "unset") << ": " << plain;
    EXPECT_TRUE(Contains(plain, "orvel-eep: backup: section 1: saved")) << "plain lines: " << plain;
  }
}

// ---- Exit codes ----

struct ExitCase {
  const char* name;
  std::vector<std::string> args;
  int code;
  // Searched in both streams joined together, so a case does not say which of the two carries the
  // text.
  const char* said;  // part of stdout or stderr
  friend void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }
};

class EepExitCodes : public EepOnUnit, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(EepExitCodes, SayWhatHappened) {
  const auto run = RunEep(GetParam().args);
  EXPECT_EQ(run.code, GetParam().code) << run.out << run.err;
  EXPECT_TRUE(Contains(run.out + run.err, GetParam().said)) << run.out << run.err;
}

// Code 2 is for a command that is wrong in itself, such as section 0, and code 1 for one that
// failed at the port or the unit, such as the silent section 5. In ReadIhexAboveSixteenMiB the
// record :02000004A10059 carries A100, the upper half of 0xA1001400; its bytes add up to A7, and
// 59 brings the sum to 00.
INSTANTIATE_TEST_SUITE_P(
    Table, EepExitCodes,
    ::testing::Values(
        ExitCase{"Help", {"--help"}, 0, "Usage: orvel-eep"}, ExitCase{"Version", {"--version"}, 0, "orvel-eep 0."},
        ExitCase{"QuietAndHelpGrouped", {"-qh"}, 0, "Usage: orvel-eep"},
        ExitCase{"DashDashBeforeTheCommand", {"--", "info", "1"}, 0, "section   1  address 0x00001000"},
        ExitCase{"Info", {"info", "1", "4"}, 0, "section   4  address 0xA1001400   1024 bytes"},
        ExitCase{"NoCommand", {}, 2, "no command given"},
        ExitCase{"UnknownCommand", {"erase"}, 2, "unknown command 'erase'"},
        ExitCase{"SectionZero", {"read", "0"}, 2, "section 0: Wrong section ID. Must be 1..255"},
        ExitCase{"Section256", {"info", "1", "256"}, 2, "Wrong section ID. Must be 1..255"},
        ExitCase{"TooManyOperands", {"read", "1", "2"}, 2, "too many operands"},
        ExitCase{"NoSuchPort", {"--port", "COM5", "info", "1"}, 2, "--port takes COM1..COM4"},
        ExitCase{"PortAndDevice", {"--port", "COM2", "--device", "/dev/null", "tat"}, 2, "choose one"},
        ExitCase{"OptionOfAnotherCommand", {"info", "1", "--verify"}, 2, "info takes no option '--verify'"},
        ExitCase{"BadList", {"backup", "/tmp/x", "--sections", "0-3"}, 2, "'0-3' is not one"},
        ExitCase{"BadScanRange", {"scan", "1-300"}, 2, "scan's RANGE takes numbers and ranges"},
        ExitCase{"LikeAndSections", {"backup", "/tmp/x", "--like", "/tmp/y", "--sections", "1"}, 2, "choose one"},
        ExitCase{"LikeMissing", {"backup", "/tmp/x", "--like", "/nonexistent/orvel-backup"}, 2, "cannot open"},
        ExitCase{"MissingBackup", {"verify", "/nonexistent/orvel-backup"}, 2, "cannot open directory"},
        ExitCase{"MissingFile", {"write", "1", "/nonexistent/orvel.hex"}, 2, "cannot open /nonexistent/orvel.hex"},
        ExitCase{"PortMissing",
                 {"--device", "/nonexistent/tty", "read", "1"},
                 1,
                 "orvel-eep: section 1: Port is busy\norvel-eep: section 1:   /nonexistent/tty\n"
                 "orvel-eep: section 1:   Not present: No such file or directory.\n"},
        ExitCase{"SectionSilent", {"read", "5"}, 1, "orvel-eep: section 5: Error reading section params"},
        ExitCase{"TooLargeToRead", {"read", "7"}, 1, "orvel-eep: section 7: Section too large to read"},
        ExitCase{"ReadSrec", {"read", "1", "--format", "srec"}, 0, "\nS1131000"},
        ExitCase{"ReadIhexAboveSixteenMiB", {"read", "4", "--format=ihex"}, 0, ":02000004A10059\n:10140000"},
        ExitCase{"UnknownFormat", {"read", "1", "--format", "elf"}, 2, "--format takes hex, binary, ihex or srec"},
        ExitCase{"FormatsDisagree", {"write", "1", "F", "--binary", "--format", "ihex"}, 2, "contradicts"},
        ExitCase{"NoVerifyOfVerify", {"verify", "D", "--no-verify"}, 2, "verify takes no option '--no-verify'"},
        ExitCase{"WriteFileMissing", {"write", "1", "/nonexistent/x.bin", "--binary"}, 2, "cannot open"},
        ExitCase{"SilentSectionAlone", {"info", "5"}, 1, "section 5: Error reading section params"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Trace and TAT ----

TEST_F(EepOnUnit, TraceShowsEachRequestAndAnswerAsTheUnitSawThem) {
  using unitsim::Fault;
  // The first info answer is damaged and the second is left out, so the third attempt succeeds and
  // the trace holds one example of each outcome.
  site.unit->QueueFaults({{Fault::BadChecksum, 0}, {Fault::Silent, 0}});
  const auto run = RunEep({"--trace", "read", "1"});
  ASSERT_EQ(run.code, 0) << run.err;
  const auto requests = site.unit->Requests();
  ASSERT_EQ(requests.size(), 4u);  // info three times, then the read
  char hex[4];
  std::string firstRequest;
  // Rebuilds the request from the bytes the unit received, so the trace is compared with the line
  // itself and not with the tool's own idea of it.
  for (const uint8_t b : requests[0].bytes) {
    std::snprintf(hex, sizeof hex, firstRequest.empty() ? "%02X" : " %02X", b);
    firstRequest += hex;
  }
  EXPECT_TRUE(Contains(run.err, " ms] -> section info 1: " + firstRequest + "\n")) << run.err;
  EXPECT_TRUE(Contains(run.err, " ms] <- bad checksum: AA 03 00 19")) << run.err;
  // An info answer is 30 bytes long; none of them arrived.
  EXPECT_TRUE(Contains(run.err, " ms] <- time-out after 3 read calls, 0 of 30 bytes\n")) << run.err;
  EXPECT_TRUE(Contains(run.err, " ms] <- answer ok: AA 03 00 19")) << run.err;
  EXPECT_TRUE(Contains(run.err, " ms] -> read 0x001000 16: AA 03 00 12")) << run.err;
  // Both texts are known to be present from the checks above, so comparing their positions tests
  // the order.
  EXPECT_LT(run.err.find("bad checksum"), run.err.find("time-out")) << "in the order of the line";
}

// Bytes after the info answer are still there when the read is to go out:
// the quiet wait before it drops them and the trace says how many.
TEST_F(EepOnUnit, TraceTellsOfInputDroppedBeforeARequest) {
  // The info answer itself is good and is followed by three bytes that belong to no answer.
  site.unit->QueueFaults({{unitsim::Fault::Trail, 0, {0x55, 0x66, 0x77}}});
  const auto run = RunEep({"--trace", "read", "1"});
  ASSERT_EQ(run.code, 0) << run.err;
  // The position is kept because the next checks place this line after the answer and before the
  // read request.
  const size_t dropped = run.err.find(" ms] <- quiet-time input dropped, 3 bytes\n");
  ASSERT_NE(dropped, std::string::npos) << run.err;
  EXPECT_LT(run.err.find("<- answer ok"), dropped) << run.err;
  EXPECT_LT(dropped, run.err.find("-> read 0x001000 16")) << "before the request it waited for\n" << run.err;
}

TEST_F(EepOnUnit, TatAnswersTheWakeUp) {
  // The wake-up comes 300 ms into the run, so the command has to be waiting for it already when it
  // arrives.
  std::thread ignition([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    site.unit->IgnitionOn();
  });
  const auto run = RunEep({"--trace", "tat"});
  // The thread uses the fixture's unit, so it must end before the test does.
  ignition.join();
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_TRUE(Contains(run.err, "orvel-eep: Waiting for ignition ...")) << run.err;
  EXPECT_TRUE(Contains(run.err, "<- wake-up byte: FF")) << run.err;
  EXPECT_TRUE(Contains(run.err, "-> wake-up answer: 4F")) << run.err;
  EXPECT_TRUE(Contains(run.err, "orvel-eep: tat: wake-up answered")) << run.err;
}

// ---- A unit that stops answering ----

// The unit answers `answers` requests, then nothing more, as a unit on a
// UART whose far end died: no hang-up, just silence.
struct LostCase {
  const char* name;
  std::vector<std::string> args;  // "DIR": a backup of sections 1-2 made before
  // Counts answers of any kind, so which step falls silent depends on the order of requests in the
  // command.
  size_t answers;
  const char* said;
  friend void PrintTo(const LostCase& c, std::ostream* os) { *os << c.name; }
};

class EepLostUnit : public EepOnUnit, public ::testing::WithParamInterface<LostCase> {};

TEST_P(EepLostUnit, StopsAndSaysSoInsteadOfCallingTheRestAbsent) {
  const std::string backup = Backup("1-2");
  std::vector<std::string> args = GetParam().args;
  const std::string fresh = eeptest::FreshDirectory("lost");
  for (auto& a : args) a = a == "DIR" ? backup : a == "NEW" ? fresh : a;
  // The backup above used the line as well; without this its requests would be counted with those
  // of the run under test.
  site.unit->ClearRequests();
  site.unit->SetFault(unitsim::Fault::Silent);
  // Steps without a fault come first and let that many requests be answered; after them the
  // standing fault set in the line above takes over.
  site.unit->QueueFaults(std::vector<unitsim::FaultStep>(GetParam().answers));

  const auto run = RunEep(args);
  EXPECT_EQ(run.code, 1) << run.err;
  EXPECT_TRUE(Contains(run.err, GetParam().said)) << run.err;
  // 0x001100 is section 2's address.
  EXPECT_EQ(RequestsOf(*site.unit, "write 0x001100"), 0u) << "section 2 is never written";
  EXPECT_EQ(RequestsOf(*site.unit, "section info 3"), 0u) << "nothing asked after the unit was found gone";
  if (args.front() == "backup") {
    const Manifest m = eeptest::ReadManifest(fresh);
    EXPECT_FALSE(m.complete);
    // Section 3 was requested too but has no entry, because the backup ended at section 2.
    ASSERT_EQ(m.sections.size(), 2u);
    EXPECT_EQ(m.sections[0].status, ManifestSection::Status::Saved);
    // Failed and not unanswered: section 1 had answered earlier and is silent now, so the silence
    // says nothing about whether section 2 exists.
    EXPECT_EQ(m.sections[1].status, ManifestSection::Status::Failed);
    EXPECT_EQ(m.sections[1].message, "the unit stopped answering after section 1");
    EXPECT_TRUE(Contains(run.err, "1 saved, 0 unanswered, 1 failed")) << "not passed off as a section the unit lacks";
  }
}

// The two restores differ in where the silence falls: with one answer the check gets section 1's
// parameters and loses the unit at section 2, so the message begins with "check:"; with six
// answers section 1 is written, committed and read back first.
INSTANTIATE_TEST_SUITE_P(
    Table, EepLostUnit,
    ::testing::Values(
        // info 1, read 1; section 2 is silent, and so is section 1 asked again.
        LostCase{
            "Backup", {"backup", "NEW", "--sections", "1-3"}, 2, "backup: the unit stopped answering after section 1"},
        // the check (info 1, info 2), section 1 (read: the check's info answer is the run's); then silence.
        LostCase{"Verify", {"verify", "DIR"}, 3, "verify: the unit stopped answering after section 1"},
        // the check, section 1 (read before writing, write, commit, read back; one info answer for all).
        LostCase{"Restore", {"restore", "DIR"}, 6, "restore: the unit stopped answering after section 1"},
        LostCase{"RestoreInItsCheck", {"restore", "DIR"}, 1, "check: the unit stopped answering after section 1"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- A write that does not complete ----

struct UnfinishedCase {
  const char* name;
  std::vector<std::string> args;  // "FILE": 16 bytes for section 1; "DIR": a backup of sections 1-2
  // With --no-journal and one answer the info request succeeds and the write meets the fault; with
  // two, the write succeeds too and the commit meets it.
  size_t answered;                // requests answered before the fault
  unitsim::Fault fault;           // what becomes of the next one
  const char* interruptAt;        // SIGINT once the unit has this request; nullptr: none
  const char* said;
  const char* alsoSaid = "";
  friend void PrintTo(const UnfinishedCase& c, std::ostream* os) { *os << c.name; }
};

class EepUnfinishedWrite : public EepOnUnit, public ::testing::WithParamInterface<UnfinishedCase> {};

TEST_P(EepUnfinishedWrite, NamesTheSectionAndItsState) {
  const std::string backup = Backup("1-2");
  const std::string file = eeptest::FreshDirectory("unfinished") + "/data.hex";
  eeptest::WriteText(file, "00 99 98 97 96 95 94 93 92 91 90 8F 8E 8D 8C 8B\n");
  std::vector<std::string> args = GetParam().args;
  for (auto& a : args) a = a == "FILE" ? file : a == "DIR" ? backup : a;
  // Steps without a fault for the requests to be answered, then the one with the fault.
  std::vector<unitsim::FaultStep> steps(GetParam().answered);
  steps.emplace_back(GetParam().fault);
  site.unit->ClearRequests();
  site.unit->QueueFaults(steps);

  std::atomic<bool> stop{false};
  std::thread operatorHand([&] {
    // Cases without an interruption need no signal, so the thread ends at once and the join below
    // returns directly.
    if (!GetParam().interruptAt) return;
    while (!stop && RequestsOf(*site.unit, GetParam().interruptAt) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the tool waits for the answer
    // As the tool runs in this process, the signal is left out once the run has ended by itself.
    if (!stop) kill(getpid(), SIGINT);
  });
  const auto run = RunEep(args);
  stop = true;
  operatorHand.join();
  EXPECT_EQ(run.code, 1) << run.err;
  EXPECT_TRUE(Contains(run.err, GetParam().said)) << run.err;
  EXPECT_TRUE(Contains(run.err, GetParam().alsoSaid)) << run.err;
  // Whatever the state reported, a write that did not complete must not be called verified.
  EXPECT_FALSE(Contains(run.err, "verified")) << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    Table, EepUnfinishedWrite,
    ::testing::Values(
        UnfinishedCase{"WriteSentInterrupted",
                       {"write", "1", "FILE", "--no-journal"},
                       1,
                       unitsim::Fault::Ignore,
                       "write",
                       "section 1: write sent, answer not awaited, not committed"},
        UnfinishedCase{"CommitSentInterrupted",
                       {"write", "1", "FILE", "--no-journal"},
                       2,
                       unitsim::Fault::Ignore,
                       "commit",
                       "section 1: commit sent, answer not awaited: the unit may have committed it; verify"},
        UnfinishedCase{"CommitUnanswered",
                       {"write", "1", "FILE", "--no-journal"},
                       2,
                       unitsim::Fault::Silent,
                       nullptr,
                       "section 1: commit sent, no valid answer: the unit may have committed it; verify"},
        UnfinishedCase{"WriteUnanswered",
                       {"write", "1", "FILE", "--no-journal"},
                       1,
                       unitsim::Fault::Silent,
                       nullptr,
                       "section 1: write sent, no valid answer, not committed"},
        // the check (2), section 1 (write, commit), section 2 (write), its commit left unanswered.
        UnfinishedCase{"RestoreCommitSentInterrupted",
                       {"restore", "DIR", "--no-journal", "--no-verify"},
                       5,
                       unitsim::Fault::Ignore,
                       "commit 2",
                       "restore interrupted: 1 of 2 sections written and committed from ",
                       "; section 2: commit sent, answer not awaited: the unit may have committed it; verify"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Backups in every format ----

class EepBackupFormat : public EepOnUnit, public ::testing::WithParamInterface<const char*> {};

// Runs the whole cycle of backup, verify, restore and verify in one format, with section 4 above
// the 24-bit address range among the sections.
TEST_P(EepBackupFormat, RestoresAndVerifiesWithTheSameHashes) {
  const std::string format = GetParam();
  const std::string dir = eeptest::FreshDirectory("format");
  auto run = RunEep({"backup", dir, "--sections", "1-4", "--format", format});
  ASSERT_EQ(run.code, 0) << run.err;
  const Manifest m = eeptest::ReadManifest(dir);
  ASSERT_EQ(m.sections.size(), 4u);
  const auto unit = site.unit->Sections();
  for (const ManifestSection& s : m.sections) {
    const auto& want = unit.at(static_cast<uint8_t>(s.number)).bytes;
    EXPECT_EQ(FormatName(s.format), format);
    // All four formats must therefore give the same hash for the same section.
    EXPECT_EQ(s.sha256, Sha256Hex(want.data(), want.size())) << "the hash is of the bytes, not the file";
    EXPECT_TRUE(fs::exists(dir + "/" + s.file)) << s.file;
  }
  EXPECT_TRUE(Contains(eeptest::ReadText(dir + "/manifest.json"), "\"format\": \"" + format + "\""));

  auto changed = unit;
  // One changed byte is enough for verify to exit 3, which shows that the files are really decoded
  // and compared.
  changed[2].bytes[9] ^= 0x5A;
  site.unit->SetSections(changed);
  run = RunEep({"verify", dir});
  EXPECT_EQ(run.code, 3) << run.err;
  run = RunEep({"restore", dir});
  EXPECT_EQ(run.code, 0) << run.err;
  // Section 2's byte 0 is 00, so all its bytes can be compared, the checksum's slot included.
  EXPECT_EQ(site.unit->Sections().at(2).bytes, unit.at(2).bytes);
  run = RunEep({"verify", dir});
  // Section 4 is too large to be written back, but it was not changed, so the last verify finds no
  // difference.
  EXPECT_EQ(run.code, 0) << run.out << run.err;
}

INSTANTIATE_TEST_SUITE_P(Formats, EepBackupFormat, ::testing::Values("hex", "binary", "ihex", "srec"),
                         [](const auto& info) { return std::string(info.param); });

TEST_F(EepOnUnit, ABackupWhoseRecordsNameAnotherAddressIsRefused) {
  const std::string dir = eeptest::FreshDirectory("moved");
  ASSERT_EQ(RunEep({"backup", dir, "--sections", "1", "--format", "srec"}).code, 0);
  // The records moved by 0x100, every checksum still right.
  const auto want = site.unit->Sections().at(1).bytes;
  // Same bytes, same size and same hash, with the records placed at 0x1100 in place of 0x1000. The
  // address within the records is what has to give it away.
  eeptest::WriteText(dir + "/section-001.srec",
                     FormatSectionFile(FileFormat::Srec, std::string(want.begin(), want.end()), 0x1100, 1));
  site.unit->ClearRequests();
  const auto run = RunEep({"restore", dir});
  EXPECT_EQ(run.code, 2) << run.err;
  EXPECT_TRUE(Contains(run.err, "its records start at 0x00001100, the manifest says 0x00001000")) << run.err;
  // The mismatch can be seen by comparing file and manifest, so the unit is not asked at all.
  EXPECT_TRUE(site.unit->Requests().empty());
}

}  // namespace
