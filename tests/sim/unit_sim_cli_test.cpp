// orvel-unit-sim as a program: started for real, talked to over its pty.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/sim/test_line.h"
#include "tests/support/elapsed.h"
#include "tests/support/sim_process.h"

namespace {

using simtest::Bytes;
using simtest::FileText;
using simtest::SimProcess;
using simtest::TempPath;
using simtest::TestLine;
using Clock = std::chrono::steady_clock;

// Asks for 16 bytes at 0x001234. The frame is 23 bytes long, so the length field holds 23 - 5 =
// 0x12, repeated in bytes 4 and 5. The last byte brings the sum of bytes 1 to 22 to 512, which is
// 0 in eight bits.
const Bytes GoldenRead16 = {0xAA, 0x03, 0x00, 0x12, 0x00, 0x12, 0x00, 0x0A, 0x00, 0x27, 0x27, 0x06,
                            0x02, 0x01, 0x27, 0x01, 0x00, 0x00, 0x12, 0x34, 0x00, 0x10, 0xFA};
// Writes 00 CD at 0x001234. The balancing value 5D sits in the slot of data byte 0 and the frame's
// last byte is 00, so this form can only carry data that starts with 0.
const Bytes GoldenWrite00CD = {0xAA, 0x03, 0x00, 0x14, 0x00, 0x14, 0x00, 0x0A, 0x00, 0x27, 0x27, 0x06, 0x02,
                               0x01, 0x00, 0x02, 0x00, 0x00, 0x12, 0x34, 0x00, 0x02, 0x5D, 0xCD, 0x00};

// A running simulator with the test's end of its line open.
struct Session {
  // The program's first line is the path of its pty, so waiting for it also waits until there is
  // something to open. An empty line leaves opened false, which the tests assert on before they
  // use the line.
  explicit Session(std::vector<std::string> args, int stdinFd = -1) : sim(std::move(args), stdinFd) {
    path = sim.FirstLine();
    opened = !path.empty() && line.Open(path);
  }
  // Returns what has come after 3 seconds, possibly fewer than n bytes, so callers check the size
  // or the frame.
  Bytes Exchange(const Bytes& request, size_t n) {
    line.Write(request);
    return line.Read(n, 3000);
  }
  // Declared ahead of line, so on destruction the test's end is closed first and the process
  // object goes later.
  SimProcess sim;
  std::string path;
  TestLine line;
  bool opened = false;
};

TEST(SimCli, ServesReadAndWriteAndTracesEachExchange) {
  Session s({"--no-pace"});
  ASSERT_TRUE(s.opened) << s.path << "\n" << s.sim.Stderr();
  Bytes before = s.Exchange(GoldenRead16, 30);
  ASSERT_TRUE(simtest::WellFormed(before));
  ASSERT_TRUE(simtest::WellFormed(s.Exchange(GoldenWrite00CD, 14)));
  Bytes after = s.Exchange(GoldenRead16, 30);
  ASSERT_TRUE(simtest::WellFormed(after));
  EXPECT_EQ(after[13], 0x00);
  EXPECT_EQ(after[14], 0xCD);
  // The last byte is left out on both sides because the checksum changes along with the two
  // written bytes.
  EXPECT_EQ(Bytes(after.begin() + 15, after.end() - 1), Bytes(before.begin() + 15, before.end() - 1));
  EXPECT_TRUE(simtest::WellFormed(s.Exchange(simtest::CommitFrame(3), 14)));
  EXPECT_TRUE(simtest::WellFormed(s.Exchange(simtest::SectionInfoFrame(3), 30)));

  // SIGTERM must lead to an ordinary exit with code 0. The trace is read after that, when the
  // program can add nothing more to it.
  EXPECT_EQ(s.sim.End(SIGTERM), 0);
  std::string trace = s.sim.Stderr();
  for (const char* expected :
       {"<- read 0x001234 16 bytes: AA 03 00 12", "<- write 0x001234 2 bytes: AA 03 00 14", "<- commit 3: AA 03",
        "<- section info 3: AA 03 00 0B", "-> answer 30 bytes: AA 03 00 19", "-> answer 14 bytes: AA 03 00 09"})
    EXPECT_NE(trace.find(expected), std::string::npos) << expected << "\n" << trace;
}

TEST(SimCli, PacesAnswersUnlessToldNot) {
  Session s({});
  ASSERT_TRUE(s.opened);
  auto start = Clock::now();
  // A read answer is 13 bytes, the data and a checksum: 1024 + 14 = 1038 bytes. At 10 bits each
  // and 38400 baud that takes about 270 ms, and a busy machine can only make it longer, so just a
  // lower bound is checked.
  EXPECT_EQ(s.Exchange(simtest::ReadFrame(0x001400, 1024), 1038).size(), 1038u);
  EXPECT_GE(MsSince(start), 265);
}

// ---- Faults ----

struct FaultOptionCase {
  const char* name;
  std::vector<std::string> args;
  // A plain function pointer, so the lambdas below capture nothing and work on the line alone. An
  // ASSERT in one of them leaves only that lambda; the program is still ended and its exit code
  // checked.
  void (*check)(TestLine& line);
};

// Reads up to a quiet spell instead of a fixed count, so that missing, cut and surplus bytes all
// show in the size.
Bytes SectionInfo1(TestLine& line) {
  line.Write(simtest::SectionInfoFrame(1));
  return line.ReadUntilQuiet(300);
}

const FaultOptionCase FaultOptionCases[] = {
    {"Silent", {"--silent"}, [](TestLine& l) { EXPECT_TRUE(SectionInfo1(l).empty()); }},
    {"BadChecksum",
     {"--bad-checksum"},
     [](TestLine& l) {
       Bytes a = SectionInfo1(l);
       EXPECT_EQ(a.size(), 30u);
       EXPECT_FALSE(simtest::ChecksumRight(a));
     }},
    {"BadByte1",
     {"--bad-byte1"},
     [](TestLine& l) {
       Bytes a = SectionInfo1(l);
       ASSERT_EQ(a.size(), 30u);
       EXPECT_NE(a[1], 0x03);
       // The checksum fits the altered byte, which leaves byte 1 as the one thing a reader can
       // object to.
       EXPECT_TRUE(simtest::ChecksumRight(a));
     }},
    {"BadLength",
     {"--bad-length"},
     [](TestLine& l) {
       Bytes a = SectionInfo1(l);
       // All 30 bytes come and they sum correctly; only the length field disagrees with them.
       EXPECT_EQ(a.size(), 30u);
       EXPECT_FALSE(simtest::LengthRight(a));
       EXPECT_TRUE(simtest::ChecksumRight(a));
     }},
    {"Short", {"--short", "4"}, [](TestLine& l) { EXPECT_EQ(SectionInfo1(l).size(), 26u); }},
    {"SizeZero",
     {"--size-zero", "1"},
     [](TestLine& l) {
       Bytes a = SectionInfo1(l);
       ASSERT_TRUE(simtest::WellFormed(a));
       // Bytes 26 and 27 of a section info answer hold the size. The frame around the false size
       // is correct.
       EXPECT_EQ(simtest::Be16(a, 26), 0);
     }},
    {"Oversize",
     {"--oversize", "1"},
     [](TestLine& l) {
       Bytes a = SectionInfo1(l);
       ASSERT_TRUE(simtest::WellFormed(a));
       // The largest value the 16-bit size field can hold.
       EXPECT_EQ(simtest::Be16(a, 26), 65535);
     }},
    {"DropEvery",
     {"--drop-every", "2"},
     [](TestLine& l) {
       EXPECT_EQ(SectionInfo1(l).size(), 30u);
       // With a period of 2 the second answer is lost, and the third shows that the count goes on
       // instead of staying silent.
       EXPECT_TRUE(SectionInfo1(l).empty());
       EXPECT_EQ(SectionInfo1(l).size(), 30u);
     }},
    {"HangUp",
     {"--hang-up-after", "7"},
     [](TestLine& l) {
       l.Write(simtest::SectionInfoFrame(1));
       EXPECT_EQ(l.Read(7, 2000).size(), 7u);
       EXPECT_TRUE(l.SeesHangUp(2000));
     }},
    {"RepeatAnswer",
     {"--repeat-answer", "2"},
     [](TestLine& l) {
       l.Write(simtest::SectionInfoFrame(1));
       const Bytes all = l.ReadUntilQuiet(300);
       // The option counts extra copies: the answer and 2 repeats make 3 x 30 = 90 bytes. The size
       // is asserted before the slices below rely on it.
       ASSERT_EQ(all.size(), 90u);
       const Bytes first(all.begin(), all.begin() + 30);
       EXPECT_TRUE(simtest::WellFormed(first));
       EXPECT_EQ(Bytes(all.begin() + 30, all.begin() + 60), first);
       EXPECT_EQ(Bytes(all.begin() + 60, all.end()), first);
     }},
    {"RepeatLate",
     {"--repeat-late", "120"},
     [](TestLine& l) {
       // A lower bound only: a loaded reader may find both copies waiting.
       const Clock::time_point asked = Clock::now();
       l.Write(simtest::SectionInfoFrame(1));
       // Returns as soon as the 60th byte is in, so the time measured next includes the wait for
       // the copy.
       const Bytes both = l.Read(60, 2000);
       EXPECT_GE(MsSince(asked), 120) << "the copy waits";
       ASSERT_EQ(both.size(), 60u);
       const Bytes first(both.begin(), both.begin() + 30);
       EXPECT_TRUE(simtest::WellFormed(first));
       EXPECT_EQ(Bytes(both.begin() + 30, both.end()), first);
     }},
    {"WakeNoise",
     {"--wake-noise", "01 FE", "--ignition-after", "0"},
     [](TestLine& l) {
       // The noise is given as hex bytes in one argument and comes ahead of the unit's own wake-up
       // byte FF. Nothing has to be sent first, since the ignition comes on by timer.
       EXPECT_EQ(l.Read(3, 3000), (Bytes{0x01, 0xFE, 0xFF}));
     }},
    {"SilentFrom",
     {"--silent-from", "commit"},
     [](TestLine& l) {
       // An answered request comes first, to show that the silence starts at the commit and not at
       // startup.
       ASSERT_EQ(SectionInfo1(l).size(), 30u);
       l.Write(simtest::CommitFrame(1));
       EXPECT_TRUE(l.Read(14, 500).empty()) << "the request it dies at";
       EXPECT_TRUE(SectionInfo1(l).empty()) << "and every one after";
     }},
    {"Combined",
     {"--drop-every", "2", "--bad-checksum", "--oversize", "1"},
     [](TestLine& l) {
       // Options of different kinds work together: the first answer has both the bad checksum and
       // the false size, and the second is dropped.
       Bytes a = SectionInfo1(l);
       ASSERT_EQ(a.size(), 30u);
       EXPECT_FALSE(simtest::ChecksumRight(a));
       EXPECT_EQ(simtest::Be16(a, 26), 65535);
       EXPECT_TRUE(SectionInfo1(l).empty());
     }},
};

class SimCliFaults : public testing::TestWithParam<FaultOptionCase> {};

// googletest finds this by argument-dependent lookup; without it a failing case would be printed
// as raw bytes.
void PrintTo(const FaultOptionCase& c, std::ostream* out) { *out << c.name; }

TEST_P(SimCliFaults, OptionProducesItsFailure) {
  std::vector<std::string> args = GetParam().args;
  // Added last, after any option value, so it can't be taken for the value of the option before
  // it.
  args.push_back("--no-pace");
  Session s(args);
  ASSERT_TRUE(s.opened) << s.sim.Stderr();
  GetParam().check(s.line);
  // Exit code 0 is expected after each fault, the hang-up included.
  EXPECT_EQ(s.sim.End(SIGINT), 0) << s.sim.Stderr();
}

// The suffix comes from the case's name, so names must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Sim, SimCliFaults, testing::ValuesIn(FaultOptionCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Ignition ----

void ExpectWakeUp(Session& s) {
  // The unit speaks first with FF, the tool answers 4F, and the unit replies with 14 bytes that
  // start with 4F. The ignition must already be on or due within 3 seconds.
  EXPECT_EQ(s.line.Read(1, 3000), Bytes{0xFF});
  s.line.Write({0x4F});
  Bytes reply = s.line.Read(14, 3000);
  ASSERT_EQ(reply.size(), 14u);
  EXPECT_EQ(reply[0], 0x4F);
}

TEST(SimCli, SigUsr1SwitchesTheIgnitionOn) {
  Session s({"--no-pace"});
  ASSERT_TRUE(s.opened);
  // Silence up to here shows that the FF read later is caused by the signal.
  EXPECT_TRUE(s.line.ReadUntilQuiet(200).empty());
  s.sim.Signal(SIGUSR1);
  ExpectWakeUp(s);
  EXPECT_EQ(s.sim.End(), 0);
  std::string trace = s.sim.Stderr();
  EXPECT_NE(trace.find("ignition on (SIGUSR1)"), std::string::npos) << trace;
  EXPECT_NE(trace.find("wake-up answer 4F"), std::string::npos) << trace;
}

TEST(SimCli, TimerSwitchesTheIgnitionOnNoEarlierThanAsked) {
  // Taken before the program starts, so its start-up time counts too and the 400 ms bound holds
  // however late the timer is set.
  auto start = Clock::now();
  Session s({"--no-pace", "--ignition-after", "400"});
  ASSERT_TRUE(s.opened);
  ExpectWakeUp(s);
  EXPECT_GE(MsSince(start), 400);
}

// A terminal for the program's standard input, in the state a shell leaves it.
struct Terminal {
  // If a step fails, slave stays -1; Cooked() then returns false and the tests stop at their first
  // assertion. O_NOCTTY keeps the pty from becoming the test's controlling terminal.
  Terminal() {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
    slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  }
  ~Terminal() {
    if (slave >= 0) close(slave);
    if (master >= 0) close(master);
  }
  // Terminal settings belong to the tty and not to a descriptor, so this also sees changes made by
  // the simulator through its own descriptor.
  bool Cooked() const {
    termios tio{};
    return tcgetattr(slave, &tio) == 0 && (tio.c_lflag & ICANON) && (tio.c_lflag & ECHO);
  }
  int master = -1;
  int slave = -1;
};

TEST(SimCli, KeyPressSwitchesTheIgnitionOnAndTheTerminalIsRestored) {
  Terminal term;
  ASSERT_TRUE(term.Cooked());
  Session s({"--no-pace"}, term.slave);
  ASSERT_TRUE(s.opened);
  ASSERT_TRUE(s.line.ReadUntilQuiet(200).empty());
  // Writing to the master is the same as typing at the terminal. In cooked mode a lone "i" would
  // be held back until the end of the line.
  ASSERT_EQ(write(term.master, "i", 1), 1);  // no Enter needed
  ExpectWakeUp(s);
  EXPECT_EQ(s.sim.End(), 0);
  EXPECT_TRUE(term.Cooked());
  EXPECT_NE(s.sim.Stderr().find("ignition on (key)"), std::string::npos) << s.sim.Stderr();
}

TEST(SimCli, ServesOnAGivenSerialDevice) {
  Terminal device;  // its slave stands in for a serial port with a null-modem cable on it
  ASSERT_GE(device.slave, 0);
  // Copied into a string because ptsname() may reuse its buffer on the next call.
  std::string path = ptsname(device.master);
  SimProcess sim({"--no-pace", "--device", path});
  EXPECT_EQ(sim.FirstLine(), path);
  TestLine far;
  // Both TestLine and Terminal close the descriptor they hold, so each needs its own.
  far.Adopt(dup(device.master));
  far.Write(simtest::SectionInfoFrame(2));
  Bytes answer = far.Read(30, 3000);
  EXPECT_TRUE(simtest::WellFormed(answer));
  // Checked while the program still runs, as the end of the run may change the settings.
  EXPECT_FALSE(device.Cooked()) << "the device is set raw";
  EXPECT_EQ(sim.End(), 0) << sim.Stderr();
}

// ---- Files and paths ----

TEST(SimCli, LinkPointsAtThePtyWhileItRuns) {
  std::string link = TempPath("sim_link");
  Session s({"--no-pace", "--link", link});
  ASSERT_TRUE(s.opened);
  char target[256] = {};
  // readlink() adds no terminating zero; the zeroed buffer and the byte held back supply it.
  ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), s.path);
  EXPECT_EQ(s.sim.End(), 0);
  struct stat info;
  // lstat() looks at the link itself. stat() would follow it and also fail for a leftover link
  // whose pty is gone.
  EXPECT_NE(lstat(link.c_str(), &info), 0) << "link removed on exit";
}

TEST(SimCli, SavesTheWrittenSectionsOnExit) {
  std::string file = TempPath("sim_sections");
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the program reads it.
  std::ofstream(file) << "section 1 00001234 00 01 02 03\n";
  Session s({"--no-pace", "--sections", file, "--save"});
  ASSERT_TRUE(s.opened);
  ASSERT_TRUE(simtest::WellFormed(s.Exchange(GoldenWrite00CD, 14)));
  EXPECT_EQ(s.sim.End(), 0) << s.sim.Stderr();
  std::string saved = FileText(file);
  // The write at 0x001234 replaces the first two bytes, 00 01 becoming 00 CD, and leaves 02 03
  // alone.
  EXPECT_NE(saved.find("section 1 00001234\n00 CD 02 03\n"), std::string::npos) << saved;
  std::remove(file.c_str());
}

// ---- Bad use ----

TEST(SimCli, BadUseGivesAClearErrorAndFails) {
  std::string badFile = TempPath("sim_bad_sections");
  std::ofstream(badFile) << "section 1 1000\nxyz\n";
  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  // Each text is only a fragment of the expected message. /dev/null can be opened but is no
  // terminal, so it must be refused like a missing device.
  const Case cases[] = {
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"--short"}, "'--short' needs a value"},
      {{"--drop-every", "x"}, "--drop-every needs a number"},
      {{"--wake-noise", "1"}, "--wake-noise"},
      {{"--silent", "--bad-checksum"}, "choose one"},
      {{"--size-zero", "9"}, "no section 9"},
      {{"--save"}, "--save needs --sections"},
      {{"--device", "/nonexistent/tty"}, "cannot open serial device /nonexistent/tty"},
      {{"--device", "/dev/null"}, "cannot open serial device /dev/null"},
      {{"--sections", "/nonexistent/file"}, "cannot open /nonexistent/file"},
      {{"--sections", badFile}, "line 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    SimProcess sim(c.args);
    // No signal is sent: the program has to give up on its own.
    int code = sim.Wait();
    EXPECT_NE(code, 0);
    EXPECT_LT(code, 128) << "ends by itself, not by a signal";
    EXPECT_NE(sim.Stderr().find(c.error), std::string::npos) << sim.Stderr();
  }
  std::remove(badFile.c_str());
}

TEST(SimCli, HelpListsTheOptions) {
  SimProcess sim({"--help"});
  std::string first = sim.FirstLine();
  EXPECT_EQ(sim.Wait(), 0);
  EXPECT_NE(first.find("Usage: orvel-unit-sim"), std::string::npos);
}

TEST(SimCli, VersionSaysTheProgramAndItsVersion) {
  SimProcess sim({"--version"});
  const std::string first = sim.FirstLine();
  EXPECT_EQ(sim.Wait(), 0);
  // rfind() with position 0 tests for a prefix. The next check wants something after it without
  // fixing the version.
  EXPECT_EQ(first.rfind("orvel-unit-sim ", 0), 0u) << first;
  EXPECT_GT(first.size(), std::string("orvel-unit-sim ").size()) << first;
}

}  // namespace
