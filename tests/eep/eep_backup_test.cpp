// orvel-eep in-process against the simulated unit on a pty (COM1): what the
// summaries of backup, verify, restore and write say was done (and only
// that), a backup that saved nothing, a port with nothing behind it, and the
// probe pass of a backup without --sections.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ops/manifest.h"
#include "link/serial_channel.h"
#include "tests/eep/eep_run.h"
#include "tests/support/unit_on_pty.h"

namespace {

using Bytes = std::vector<uint8_t>;
using eeptest::RunEep;
using unitsim::Fault;
using unitsim::FaultStep;

Bytes Pattern(int n, uint8_t seed) {
  Bytes b(static_cast<size_t>(n));
  for (int i = 1; i < n; ++i) b[static_cast<size_t>(i)] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

std::map<uint8_t, unitsim::Section> FourSections() {
  return {{1, MakeSection(0x001000, Pattern(16, 1))},
          {2, MakeSection(0x001100, Pattern(64, 2))},
          {3, MakeSection(0x001200, Pattern(32, 3))},
          {4, MakeSection(0x001300, Pattern(16, 4))}};
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

size_t RequestsOf(const unitsim::Unit& unit, const std::string& what) {
  size_t n = 0;
  for (const auto& r : unit.Requests()) n += r.text.compare(0, what.size(), what) == 0;
  return n;
}

// Section information requests for `section`, answered or not.
size_t InfoRequestsFor(const unitsim::Unit& unit, int section) {
  const std::string text = "section info " + std::to_string(section);
  size_t n = 0;
  for (const auto& r : unit.Requests()) n += r.text == text || r.text.rfind(text + " ", 0) == 0;
  return n;
}

// ---- What a summary says ----

// The directories and files a case's arguments may name.
struct Places {
  std::string fresh;    // NEW: an empty directory for a backup
  std::string backup;   // DIR: a backup of sections 1-2 made before
  std::string nothing;  // NOTHING: a backup whose every section went unanswered, "complete" as written before
  std::string file;     // FILE: 16 bytes for section 1
};

struct SaidCase {
  const char* name;
  std::function<void(UnitOnPty&)> arrange;  // faults and changes the unit has for the command
  std::vector<std::string> args;
  int code;
  const char* said;     // on stderr
  const char* notSaid;  // nowhere on stderr
  friend void PrintTo(const SaidCase& c, std::ostream* os) { *os << c.name; }
};

// The unit answers `answers` more requests, then hangs up, as a pulled adapter does.
std::function<void(UnitOnPty&)> HangUpAfter(size_t answers) {
  return [answers](UnitOnPty& site) {
    std::vector<FaultStep> steps(answers);
    steps.emplace_back(Fault::HangUp, 0);
    site.unit->QueueFaults(steps);
  };
}

// Once the unit has the commit of `section`, `then` happens to it: its bytes
// changed behind the write's back, or the line gone before the read-back.
std::function<void(UnitOnPty&)> OnCommit(int section, std::function<void(UnitOnPty&)> then) {
  return [section, then](UnitOnPty& site) {
    UnitOnPty* unit = &site;
    const std::string commit = "<- commit " + std::to_string(section) + ":";
    site.unit->SetTrace([unit, commit, then](const std::string& line) {
      if (line.rfind(commit, 0) == 0) then(*unit);
    });
  };
}

void ChangeByteFive(UnitOnPty& site, int section) {
  auto sections = site.unit->Sections();
  sections[static_cast<uint8_t>(section)].bytes[5] ^= 0xFF;
  site.unit->SetSections(sections);
}

class EepSummary : public ::testing::TestWithParam<SaidCase> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(site.unit);
    places.fresh = eeptest::FreshDirectory("new");
    places.backup = eeptest::FreshDirectory("backup");
    ASSERT_EQ(RunEep({"backup", places.backup, "--sections", "1-2"}).code, 0);
    places.nothing = eeptest::FreshDirectory("nothing");
    Manifest m;
    m.version = "0.0.1";
    m.port = "COM1";
    m.device = "/dev/ttyS0";
    m.requested = "1-2";
    m.started = "2024-05-01T12:00:00Z";
    m.complete = true;
    for (const int number : {1, 2}) {
      ManifestSection s;
      s.number = number;
      s.status = ManifestSection::Status::Unanswered;
      s.message = "Error reading section params";
      s.time = m.started;
      m.sections.push_back(s);
    }
    eeptest::WriteText(places.nothing + "/" + ManifestName, ManifestJson(m));
    places.file = eeptest::FreshDirectory("file") + "/data.hex";
    eeptest::WriteText(places.file, "00 99 98 97 96 95 94 93 92 91 90 8F 8E 8D 8C 8B\n");
    site.unit->ClearRequests();
  }
  void TearDown() override { site.unit->SetTrace(nullptr); }

  std::vector<std::string> Args(std::vector<std::string> args) const {
    for (auto& a : args) {
      a = a == "NEW"       ? places.fresh
          : a == "DIR"     ? places.backup
          : a == "NOTHING" ? places.nothing
          : a == "FILE"    ? places.file
                           : a;
    }
    return args;
  }

  UnitOnPty site{FourSections()};
  Places places;
};

TEST_P(EepSummary, SaysWhatWasDoneAndNothingElse) {
  if (GetParam().arrange) GetParam().arrange(site);
  const auto run = RunEep(Args(GetParam().args));
  site.unit->SetTrace(nullptr);
  EXPECT_EQ(run.code, GetParam().code) << run.out << run.err;
  EXPECT_TRUE(Contains(run.err, GetParam().said)) << run.err;
  if (*GetParam().notSaid) {
    EXPECT_FALSE(Contains(run.err, GetParam().notSaid)) << run.err;
  }
  if (GetParam().args.size() > 1 && GetParam().args[1] == "NOTHING") {
    EXPECT_EQ(RequestsOf(*site.unit, ""), 0u) << "refused before the line";
  }
  if (GetParam().args.front() == "backup") {
    EXPECT_FALSE(eeptest::ReadManifest(places.fresh).complete) << "a backup that did not save it all";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, EepSummary,
    ::testing::Values(
        // Every section answers, with size 0: not one is saved.
        SaidCase{"BackupThatSavedNothing",
                 [](UnitOnPty& site) {
                   auto sections = site.unit->Sections();
                   for (auto& [number, s] : sections) s.reportedSize = 0;
                   site.unit->SetSections(sections);
                 },
                 {"backup", "NEW", "--sections", "1-2"},
                 1,
                 "backup: no section answered",
                 ""},
        SaidCase{"VerifyOfABackupThatSavedNothing",
                 nullptr,
                 {"verify", "NOTHING"},
                 2,
                 "the backup holds no saved section; nothing to compare or write",
                 "sections compared"},
        SaidCase{"RestoreOfABackupThatSavedNothing",
                 nullptr,
                 {"restore", "NOTHING", "--no-journal"},
                 2,
                 "the backup holds no saved section; nothing to compare or write",
                 "written and committed"},
        // The check asks sections 1 and 2; the line goes before the first comparison.
        SaidCase{"VerifyCountsOnlyWhatItCompared",
                 HangUpAfter(2),
                 {"verify", "DIR"},
                 1,
                 "verify: 0 of 2 sections compared with ",
                 "verify: 2 sections compared"},
        // Sections 1 and 2 (info, read each); section 3's info meets the pulled adapter.
        SaidCase{"BackupNamesTheSectionsNotTried",
                 HangUpAfter(4),
                 {"backup", "NEW", "--sections", "1-4"},
                 1,
                 "backup: 2 saved, 0 unanswered, 1 failed, 1 not tried (4), into ",
                 "section 4:"},
        SaidCase{"WriteWhoseReadBackDiffers",
                 OnCommit(1, [](UnitOnPty& site) { ChangeByteFive(site, 1); }),
                 {"write", "1", "FILE", "--no-journal"},
                 3,
                 "section 1: the read-back differs; the unit answered the write and the commit, but it holds other "
                 "bytes",
                 "written and committed"},
        SaidCase{"WriteWhoseReadBackFails",
                 OnCommit(1, [](UnitOnPty& site) { HangUpAfter(1)(site); }),
                 {"write", "1", "FILE", "--no-journal"},
                 1,
                 "section 1: the read-back failed; the unit answered the write and the commit, but its bytes are not "
                 "verified",
                 "written and committed"},
        // A write with its record first, so that undo has one to take back.
        SaidCase{"UndoWhoseReadBackDiffers",
                 [](UnitOnPty& site) {
                   const std::string file = eeptest::FreshDirectory("undo") + "/data.hex";
                   eeptest::WriteText(file, "00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF\n");
                   ASSERT_EQ(RunEep({"write", "1", file}).code, 0);
                   OnCommit(1, [](UnitOnPty& unit) { ChangeByteFive(unit, 1); })(site);
                 },
                 {"undo"},
                 3,
                 ": section 1: the read-back differs; the unit answered the write and the commit, but it holds "
                 "other bytes",
                 "written back and committed"},
        SaidCase{"RestoreWhoseReadBackDiffers",
                 OnCommit(2, [](UnitOnPty& site) { ChangeByteFive(site, 2); }),
                 {"restore", "DIR", "--no-journal"},
                 3,
                 "restore: section 2 differs from the backup; 2 of 2 sections written and committed from ",
                 "orvel-eep: restore: 2 of 2"},
        SaidCase{"RestoreWhoseReadBackFails",
                 OnCommit(1, [](UnitOnPty& site) { HangUpAfter(1)(site); }),
                 {"restore", "DIR", "--no-journal"},
                 1,
                 "restore: the read-back of section 1 failed; 1 of 2 sections written and committed from ",
                 "orvel-eep: restore: 1 of 2"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- A port with nothing behind it ----

// A pty whose master was never unlocked: its node is there and its open
// fails with EIO, as a ttyS without a UART behind it does.
TEST(EepPortsVerdict, ANodeWithNothingBehindItIsNotPresentOnce) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  const std::string path = ptsname(master);
  SetPortPath(0, path.c_str());
  for (int i = 1; i < 4; ++i) SetPortPath(i, "/nonexistent/orvel-tty");

  const auto run = RunEep({"ports"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_TRUE(Contains(run.out, "COM1  " + path +
                                    "  (program)  not present\n"
                                    "      Not present: Input/output error.\n"))
      << run.out;
  EXPECT_FALSE(Contains(run.out, "present  not usable")) << run.out;

  const auto json = nlohmann::json::parse(RunEep({"ports", "--json"}).out);
  EXPECT_EQ(json["ports"][0]["present"], false) << json.dump(2);
  EXPECT_EQ(json["ports"][0]["reasons"][0], "Not present: Input/output error.") << json.dump(2);
  close(master);
}

// ---- The probe pass of a backup without --sections ----

// Sections 1-4 hold data; 5 and 9 are silent, as a unit without them is;
// every other section answers with size 0 (no such section, answered at
// once), so that the whole range 1-255 takes seconds, not the 75 s of a
// unit silent for all of them.
std::map<uint8_t, unitsim::Section> SparseUnit() {
  auto sections = FourSections();
  for (int n = 6; n <= 255; ++n) {
    if (n != 9)
      sections[static_cast<uint8_t>(n)] = MakeSection(static_cast<uint32_t>(0x10000 + n * 0x100), Bytes(1), 0);
  }
  return sections;
}

class EepProbePass : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(site.unit); }
  void TearDown() override { site.unit->SetTrace(nullptr); }
  UnitOnPty site{SparseUnit()};
};

TEST_F(EepProbePass, AsksEachSectionOnceAndListsTheSilentOnesAbsentAfterOneProbe) {
  const std::string dir = eeptest::FreshDirectory("probe");
  const auto run = RunEep({"backup", dir});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_TRUE(Contains(run.err, "backup: 4 saved, 251 absent after one probe, 0 failed, into " + dir)) << run.err;
  EXPECT_FALSE(Contains(run.err, "Error reading section params")) << "an absent section is no failure: " << run.err;
  for (const int silent : {5, 9}) {
    EXPECT_EQ(InfoRequestsFor(*site.unit, silent), 1u) << silent << ": one probe";
  }
  EXPECT_EQ(RequestsOf(*site.unit, "read "), 4u) << "only the sections that answered are read";

  const Manifest m = eeptest::ReadManifest(dir);
  EXPECT_TRUE(m.complete);
  EXPECT_EQ(m.requested, "1-255");
  ASSERT_EQ(m.sections.size(), 255u) << "every section listed, in order";
  const auto unit = site.unit->Sections();
  for (const ManifestSection& s : m.sections) {
    if (s.number <= 4) {
      EXPECT_EQ(s.status, ManifestSection::Status::Saved) << s.number;
      EXPECT_EQ(s.size, static_cast<int>(unit.at(static_cast<uint8_t>(s.number)).bytes.size())) << s.number;
    } else {
      EXPECT_EQ(s.status, ManifestSection::Status::Unanswered) << s.number;
      EXPECT_EQ(s.judged, ManifestSection::Judged::OneProbe) << s.number;
    }
  }
  EXPECT_TRUE(Contains(eeptest::ReadText(dir + "/" + ManifestName), "\"judged\": \"one probe\""));

  const auto verify = RunEep({"verify", dir});
  EXPECT_EQ(verify.code, 0) << verify.err;
  EXPECT_TRUE(Contains(verify.err, "251 sections did not answer at backup time (251 to one probe); skipped"))
      << verify.err;
}

// A section named in --sections gets the whole retry policy, as before.
TEST_F(EepProbePass, ASectionNamedInSectionsGetsTheFullRetries) {
  const std::string dir = eeptest::FreshDirectory("named");
  const auto run = RunEep({"backup", dir, "--sections", "4-5"});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(InfoRequestsFor(*site.unit, 5), 3u) << "three attempts";
  EXPECT_TRUE(Contains(run.err, "backup: 1 saved, 1 unanswered, 0 failed, into ")) << run.err;
  const Manifest m = eeptest::ReadManifest(dir);
  ASSERT_EQ(m.sections.size(), 2u);
  EXPECT_EQ(m.sections[1].status, ManifestSection::Status::Unanswered);
  EXPECT_EQ(m.sections[1].judged, ManifestSection::Judged::FullRetries);
  EXPECT_TRUE(Contains(eeptest::ReadText(dir + "/" + ManifestName), "\"judged\": \"full retries\""));
}

// The unit dies during the probe pass: no section probed after the unit was
// last seen alive is called absent, and the backup stops there.
TEST_F(EepProbePass, AUnitLostDuringTheProbesLeavesNoSectionAbsentOnItsWord) {
  constexpr int DiesAt = 30;
  unitsim::Unit* unit = site.unit.get();
  site.unit->SetTrace([unit](const std::string& line) {
    if (line.rfind("<- section info " + std::to_string(DiesAt) + ":", 0) == 0) unit->SetFault(Fault::Silent);
  });
  const std::string dir = eeptest::FreshDirectory("lost");
  const auto run = RunEep({"backup", dir});
  EXPECT_EQ(run.code, 1) << run.err;
  EXPECT_TRUE(Contains(run.err, "backup: the unit stopped answering after section 4")) << run.err;
  const Manifest m = eeptest::ReadManifest(dir);
  EXPECT_FALSE(m.complete);
  ASSERT_FALSE(m.sections.empty());
  for (const ManifestSection& s : m.sections) {
    if (s.number <= 4) {
      EXPECT_EQ(s.status, ManifestSection::Status::Saved) << s.number;
    }
    if (s.number >= DiesAt) {
      EXPECT_EQ(s.status, ManifestSection::Status::Failed) << s.number;
      EXPECT_EQ(s.message, "the unit stopped answering after section 4") << s.number;
    }
  }
  const int last = m.sections.back().number;
  EXPECT_GE(last, DiesAt) << "the section it died at is failed, not absent";
  EXPECT_LT(last, DiesAt + 2 * 16) << "found gone within one check's span";
  EXPECT_TRUE(Contains(run.err, "not tried (" + std::to_string(last + 1) + "-255)")) << run.err;
  EXPECT_EQ(InfoRequestsFor(*site.unit, last + 1), 0u) << "nothing asked after";
}

}  // namespace
