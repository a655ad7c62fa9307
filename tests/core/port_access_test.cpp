// Who holds a port, as /proc shows it, and the reason the operator reads under "Port is busy".
#include <fcntl.h>
#include <poll.h>
#include <linux/capability.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <ostream>
#include <string>

#include "link/port_access.h"
#include "ops/busy_reason.h"
#include "sim/unit_sim.h"
#include "tests/support/holder_process.h"

namespace {

// Each test gets a fresh pty whose slave path plays the serial port. The pty also keeps a slave
// descriptor open in this process (slaveKeeper), so a search that counted our own pid would report
// the test program instead of the holder it started.
class PortHolders : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(unitsim::OpenPty(&pty)); }
  void TearDown() override { unitsim::ClosePty(&pty); }
  unitsim::Pty pty;
};

// One way to hold the device, set against the kind that the look into /proc reports. The two
// differ for Exclusive, which is expected to be seen as a plain Open; it takes the EBUSY of a
// failed open or the flag on the device itself to name it Exclusive.
struct HoldCase {
  const char* name;
  HolderProcess::Hold hold;
  HoldKind seenAs;
  // googletest finds this by argument-dependent lookup and prints the row's name instead of a dump
  // of the struct's bytes.
  friend void PrintTo(const HoldCase& c, std::ostream* os) { *os << c.name; }
};

class HoldCases : public PortHolders, public ::testing::WithParamInterface<HoldCase> {};

TEST_P(HoldCases, AnotherProcessIsFoundByDeviceAlsoThroughASymlink) {
  const HoldCase& c = GetParam();
  HolderProcess holder(pty.slavePath, c.hold);
  ASSERT_TRUE(holder.Ready());
  // The pid keeps test programs that run at the same time from colliding on one link name.
  const std::string link = testing::TempDir() + "/by-id-" + std::to_string(getpid());
  ASSERT_EQ(symlink(pty.slavePath.c_str(), link.c_str()), 0);
  // The link has a different path text but leads to the same device number, so both passes must
  // name the same pid, name and kind.
  for (const std::string& path : {pty.slavePath, link}) {
    SCOPED_TRACE(path);
    PortHolder seen;
    ASSERT_TRUE(FindPortHolder(path.c_str(), &seen));
    EXPECT_EQ(seen.pid, holder.Pid());
    EXPECT_STREQ(seen.name, "port-holder");
    EXPECT_EQ(seen.how, c.seenAs);
  }
  unlink(link.c_str());
}

INSTANTIATE_TEST_SUITE_P(Table, HoldCases,
                         ::testing::Values(HoldCase{"Open", HolderProcess::Hold::Open, HoldKind::Open},
                                           HoldCase{"Lock", HolderProcess::Hold::Lock, HoldKind::Lock},
                                           HoldCase{"Exclusive", HolderProcess::Hold::Exclusive, HoldKind::Open}),
                         [](const auto& info) { return std::string(info.param.name); });

// Two exclusions and a counter-check: our own pid is skipped, a process that has the master open
// is skipped although it has a slave open too, and a process with just a slave is still found.
// Without the last part, a search that finds nobody would pass.
TEST_F(PortHolders, NeitherOurOwnDescriptorsNorThePtysFarEndCount) {
  // O_NOCTTY keeps the slave from becoming this process's controlling terminal.
  const int ours = open(pty.slavePath.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(ours, 0);
  PortHolder seen;
  EXPECT_FALSE(FindPortHolder(pty.slavePath.c_str(), &seen)) << "our own pid holds it";
  {
    // A simulated unit in its own process: the master and a slave kept open.
    HolderProcess farEnd(pty.slavePath, HolderProcess::Hold::Open, pty.master);
    ASSERT_TRUE(farEnd.Ready());
    EXPECT_FALSE(FindPortHolder(pty.slavePath.c_str(), &seen)) << seen.pid;
  }
  // The far end is gone by now, as its scope has closed. Our own descriptor is still open, so this
  // also shows that skipping our pid does not end the search.
  HolderProcess other(pty.slavePath, HolderProcess::Hold::Open);
  ASSERT_TRUE(other.Ready());
  EXPECT_TRUE(FindPortHolder(pty.slavePath.c_str(), &seen));
  EXPECT_EQ(seen.pid, other.Pid());
  close(ours);
}

// The errno is handed in as an argument, so the test can ask about several failures of one device
// without provoking each of them with a real open.
TEST_F(PortHolders, ExplainedFailuresCarryTheHolderOrTheOwner) {
  HolderProcess holder(pty.slavePath, HolderProcess::Hold::Lock);
  ASSERT_TRUE(holder.Ready());
  const OpenFailure locked = ExplainOpenFailure(pty.slavePath.c_str(), EWOULDBLOCK);
  EXPECT_EQ(locked.cause, OpenCause::Held);
  EXPECT_EQ(locked.holder.pid, holder.Pid());
  EXPECT_EQ(locked.holder.how, HoldKind::Lock);
  // The holder is the same one that was just reported as Lock. EBUSY alone turns the kind into
  // Exclusive, since that is the error an open gets from a terminal in exclusive mode.
  EXPECT_EQ(ExplainOpenFailure(pty.slavePath.c_str(), EBUSY).holder.how, HoldKind::Exclusive);

  // 0640 reads as 6 = rw- for the owner, 4 = r-- for the group and 0 = --- for others, which is
  // the "rw-r-----" expected below.
  ASSERT_EQ(chmod(pty.slavePath.c_str(), 0640), 0);
  const OpenFailure denied = ExplainOpenFailure(pty.slavePath.c_str(), EACCES);
  EXPECT_EQ(denied.cause, OpenCause::Permission);
  // The mode holds the permission bits alone. The st_mode of a character device also carries its
  // type and would read 020640.
  EXPECT_EQ(denied.mode, 0640u);
  struct stat st {};
  ASSERT_EQ(stat(pty.slavePath.c_str(), &st), 0);
  EXPECT_NE(std::string(denied.owner), "");
  // A find result of 0 means the text starts with this. What follows "Fix: " is left open here.
  EXPECT_EQ(BusyReason(denied).find(pty.slavePath + "\nPermission denied: owner " + denied.owner + ", group " +
                                    denied.group + ", mode rw-r-----.\nFix: "),
            0u)
      << BusyReason(denied);

  const OpenFailure gone = ExplainOpenFailure("/dev/nonexistent-orvel", ENOENT);
  EXPECT_EQ(gone.cause, OpenCause::NotPresent);
  // No port index or source was set on this failure, so the text ends after the system's error and
  // has no line on where the entry came from.
  EXPECT_EQ(BusyReason(gone), "/dev/nonexistent-orvel\nNot present: No such file or directory.");
}

TEST(BusyReason, NamesWhereTheMissingEntryCameFrom) {
  struct Case {
    PortSource source;
    const char* line;
  };
  const Case cases[] = {
      {PortSource::BuiltIn,
       "COM3 is the built-in entry; point it elsewhere with ORVEL_SERIAL_PORTS or "
       "/etc/orvel-service/serial-ports."},
      {PortSource::Environment, "COM3 is set by the environment variable ORVEL_SERIAL_PORTS."},
      {PortSource::File, "COM3 is set in /etc/orvel-service/serial-ports."},
      {PortSource::Program, "COM3 is set by the program."},
  };
  for (const Case& c : cases) {
    OpenFailure f = ExplainOpenFailure("/dev/ttyUSB0", ENOENT);
    // The index counts from 0 and the text from 1, so 2 is printed as COM3.
    f.portIndex = 2;
    f.source = c.source;
    EXPECT_EQ(BusyReason(f), std::string("/dev/ttyUSB0\nNot present: No such file or directory.\n") + c.line);
  }
}

TEST_F(PortHolders, AHoldersNameIsMadePrintable) {
  // The name holds two control characters, ESC and BEL, in the form of a terminal's set-title
  // sequence; printed raw, it would act on the operator's terminal. The -1 stands where the
  // far-end case passes the pty's master, so this holder has a slave alone.
  HolderProcess holder(pty.slavePath, HolderProcess::Hold::Open, -1, "x\x1b]0;owned\a");
  ASSERT_TRUE(holder.Ready());
  PortHolder seen;
  ASSERT_TRUE(FindPortHolder(pty.slavePath.c_str(), &seen));
  // Each control character becomes one question mark and the printable ones stay, so the 11
  // characters remain 11.
  EXPECT_STREQ(seen.name, "x?]0;owned?");
}

TEST(BusyReason, UnseenAndLocklessHoldersAreSaid) {
  // A default PortHolder means that the port is held but no process was found for it; the text
  // then says so instead of printing a pid.
  OpenFailure f = HeldOpenFailure("/dev/ttyS0", PortHolder{});
  EXPECT_EQ(BusyReason(f), "/dev/ttyS0\nLocked by another program (not shown in /proc to this user).");
  f.holder.pid = 4321;
  std::snprintf(f.holder.name, sizeof f.holder.name, "cat");
  // With a pid and the kind Open the wording changes: such a holder blocks nothing by a lock, but
  // it reads from the same line and takes bytes away.
  f.holder.how = HoldKind::Open;
  EXPECT_EQ(BusyReason(f),
            "/dev/ttyS0\nOpen in process 4321 (cat) without a lock; it would take bytes meant for this tool.");
}

// ---- The open's steps ----

// A stop that answers true from its StopAt-th question on (0: never), counting the questions.
int StopAt = 0;
// Counts since the last StopFromQuestion. Zero after a call proves that the call never asked, and
// so looked at no process.
int StopQuestions = 0;
// The increment stands first so that each question is counted whatever the answer. With StopAt 1
// the first question gives 1 >= 1 and stops; with StopAt 0 the first comparison is true as well,
// and StopAt > 0 is what makes it answer false.
bool CountingStop() { return ++StopQuestions >= StopAt && StopAt > 0; }
// Both values are globals that outlive a test, so this has to run before each call whose questions
// are to be counted.
void StopFromQuestion(int n) {
  StopAt = n;
  StopQuestions = 0;
}

// Gives 1 or 0 for the device's exclusive flag and -1 when the device cannot be opened or asked.
// While the flag is set, an open without CAP_SYS_ADMIN fails with EBUSY, so an ordinary user gets
// -1 instead of 1. An expected 0 therefore also proves that the device opens.
int ExclusiveFlag(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  int exclusive = -1;
  if (fd >= 0) ioctl(fd, TIOCGEXCL, &exclusive);
  if (fd >= 0) close(fd);
  return exclusive;
}

TEST_F(PortHolders, ALookIntoProcStopsAtOnceWhenAskedAndSaysSo) {
  HolderProcess other(pty.slavePath, HolderProcess::Hold::Open);  // at least one more process to look at
  ASSERT_TRUE(other.Ready());
  struct stat st {};
  ASSERT_EQ(stat(pty.slavePath.c_str(), &st), 0);
  StopFromQuestion(1);
  PortHolder seen;
  OpenerScan scan;
  EXPECT_FALSE(FindOpenHolder(st.st_rdev, &seen, CountingStop, &scan));
  EXPECT_TRUE(scan.stopped);
  EXPECT_EQ(StopQuestions, 1) << "asked before the first process, and not again";

  // The second half runs the same search without a stop and reuses scan, so FindOpenHolder has to
  // reset stopped by itself. Finding the holder here shows that the first miss came from the stop
  // and not from a missing holder.
  StopFromQuestion(0);
  EXPECT_TRUE(FindOpenHolder(st.st_rdev, &seen, CountingStop, &scan));
  EXPECT_FALSE(scan.stopped);
  EXPECT_EQ(seen.pid, other.Pid());
  EXPECT_GE(StopQuestions, 1);
}

TEST_F(PortHolders, AStoppedClaimSendsNothingAndLeavesNoExclusiveFlag) {
  StopFromQuestion(1);
  PortClaim claim;
  OpenFailure failure;
  // The stop is true from its first question, so the claim is given up during its look for other
  // holders, before it has taken the port.
  EXPECT_FALSE(ClaimPort(pty.slavePath.c_str(), ClaimMode::Take, ReapplyOwnSettings, CountingStop, &claim, &failure));
  EXPECT_EQ(failure.cause, OpenCause::Stopped);
  // A stop was asked for, so there is no reason to show: the text is empty, not a general one.
  EXPECT_EQ(BusyReason(failure), "");
  EXPECT_FALSE(claim.exclusive);
  // A release is also due after a refused claim. It leaves fd at -1.
  ReleaseClaim(&claim);
  EXPECT_EQ(claim.fd, -1);
  EXPECT_EQ(ExclusiveFlag(pty.slavePath), 0);
  // Anything the claim wrote to the slave would become readable on the master. A poll result of 0
  // means that 20 ms passed without a byte.
  pollfd p{pty.master, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 20), 0) << "nothing reached the line";
}

TEST(ClaimPort, ADeviceThatIsNoTerminalIsNotASerialPortFoundBeforeAnyLookIntoProc) {
  const std::string file = testing::TempDir() + "/not-a-tty-" + std::to_string(getpid());
  // The stream is a temporary that closes at the end of this statement, so the byte is in the file
  // before the path is used.
  std::ofstream(file) << "x";
  // A character device that is no terminal and a regular file: both must be refused for the same
  // reason.
  for (const std::string& path : {std::string("/dev/null"), file}) {
    SCOPED_TRACE(path);
    // The count goes back to 0 for each path. The stop itself never answers true, so the refusal
    // can't come from it.
    StopFromQuestion(0);
    PortClaim claim;
    OpenFailure failure;
    EXPECT_FALSE(ClaimPort(path.c_str(), ClaimMode::Take, ReapplyOwnSettings, CountingStop, &claim, &failure));
    ReleaseClaim(&claim);
    EXPECT_EQ(failure.cause, OpenCause::NotSerial);
    EXPECT_EQ(StopQuestions, 0) << "no process was looked at";
    EXPECT_EQ(BusyReason(failure), path + "\nNot a serial port: it is not a terminal device.");
  }
  unlink(file.c_str());
}

// The case a pty shows: a holder in exclusive mode killed while the master
// lives on (here with no slave kept open by the test), which leaves the flag.
class StaleExclusiveFlag : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(unitsim::OpenPty(&pty));
    close(pty.slaveKeeper);
    // The descriptor is closed already. With -1 here, ClosePty in TearDown can't close that number
    // again after it has been given to something else.
    pty.slaveKeeper = -1;
    {
      // The holder sets the flag and dies at the end of this block; the open master keeps the
      // terminal, and with it the flag, alive.
      HolderProcess holder(pty.slavePath, HolderProcess::Hold::Exclusive);
      ASSERT_TRUE(holder.Ready());
    }  // kill -9
    // A skip in SetUp keeps the test body from running, while TearDown still closes the pty.
    if (geteuid() != 0) GTEST_SKIP() << "only root's open passes an exclusive flag";
    ASSERT_EQ(ExclusiveFlag(pty.slavePath), 1) << "the flag outlives its holder";
  }
  void TearDown() override { unitsim::ClosePty(&pty); }
  unitsim::Pty pty;
};

// The two modes side by side on one stale flag: both report staleFlag, but a probe takes nothing
// and its release leaves the flag, while a take sets exclusive and its release clears the flag.
// The probe must come first, because after the take there is no flag left to find.
TEST_F(StaleExclusiveFlag, IsSaidByTheProbeTakenByRootsOpenAndClearedOnRelease) {
  PortClaim claim;
  OpenFailure failure;
  // A null stop function is accepted and means that nothing interrupts the look.
  ASSERT_TRUE(ClaimPort(pty.slavePath.c_str(), ClaimMode::Probe, ReapplyOwnSettings, nullptr, &claim, &failure))
      << BusyReason(failure);
  EXPECT_TRUE(claim.staleFlag);
  EXPECT_FALSE(claim.exclusive);
  ReleaseClaim(&claim);
  EXPECT_EQ(ExclusiveFlag(pty.slavePath), 1) << "a probe changes nothing";

  ASSERT_TRUE(ClaimPort(pty.slavePath.c_str(), ClaimMode::Take, ReapplyOwnSettings, nullptr, &claim, &failure))
      << BusyReason(failure);
  EXPECT_TRUE(claim.staleFlag);
  EXPECT_TRUE(claim.exclusive);
  ReleaseClaim(&claim);
  EXPECT_EQ(ExclusiveFlag(pty.slavePath), 0) << "cleared on release";
}

TEST_F(StaleExclusiveFlag, IsNoStaleFlagWhileAnyProgramHasTheDeviceOpen) {
  PortClaim claim;
  OpenFailure failure;
  {
    // This holder only opens the device and doesn't ask for exclusive mode; the flag is still the
    // one left by the killed holder.
    HolderProcess other(pty.slavePath, HolderProcess::Hold::Open);  // root passes the flag
    ASSERT_TRUE(other.Ready());
    EXPECT_FALSE(ClaimPort(pty.slavePath.c_str(), ClaimMode::Take, ReapplyOwnSettings, nullptr, &claim, &failure));
    ReleaseClaim(&claim);
    EXPECT_EQ(failure.cause, OpenCause::Held);
    EXPECT_EQ(failure.holder.pid, other.Pid());
    // The flag on the device decides the kind here, not the way in which the found process holds
    // it.
    EXPECT_EQ(failure.holder.how, HoldKind::Exclusive);
    EXPECT_EQ(ExclusiveFlag(pty.slavePath), 1) << "another holder's flag stays";
  }
  // The other holder is gone, so our descriptor is the open one that counts. FindPortHolder skips
  // our own pid, but a claim must not: releasing it would clear a flag while this process still
  // uses the device.
  const int ours = open(pty.slavePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);  // this process, too
  ASSERT_GE(ours, 0);
  EXPECT_FALSE(ClaimPort(pty.slavePath.c_str(), ClaimMode::Take, ReapplyOwnSettings, nullptr, &claim, &failure));
  ReleaseClaim(&claim);
  EXPECT_EQ(failure.cause, OpenCause::Held);
  EXPECT_EQ(failure.holder.how, HoldKind::Exclusive);
  close(ours);
}

// A process the look into /proc cannot read may hold the device: the flag
// is then no stale one. The look runs in a child that is nobody but keeps
// CAP_SYS_ADMIN, which passes the flag, and not CAP_SYS_PTRACE, which reads
// other users' descriptors: every other process is closed to it.
TEST_F(StaleExclusiveFlag, IsNoStaleFlagWhileSomeProcessCouldNotBeLookedAt) {
  // The child will be user 65534 without the capability to override file permissions. Without this
  // chmod its open could fail with EACCES and never reach the question of the flag.
  ASSERT_EQ(chmod(pty.slavePath.c_str(), 0666), 0);
  // The drop of rights can't be undone, so it happens in a child. Failed expectations there would
  // not reach the parent's test result, which is why the exit status carries the verdict.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 splits the capability sets into 32-bit words. CAP_SYS_ADMIN is number 21 and so
    // lies in the first one; all bits left at zero are dropped.
    __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3] = {};
    caps[0].effective = caps[0].permitted = 1u << CAP_SYS_ADMIN;
    // The order matters. PR_SET_KEEPCAPS has to precede setuid, which would otherwise clear the
    // permitted set; setgid has to come while the process still has the right to it; capset comes
    // last, because setuid clears the effective set even with the keep flag.
    if (prctl(PR_SET_KEEPCAPS, 1) != 0 || setgid(65534) != 0 || setuid(65534) != 0 ||
        syscall(SYS_capset, &header, caps) != 0) {
      // _exit skips the exit handlers and stdio buffers inherited from the parent, which would
      // otherwise run or be written twice.
      _exit(3);
    }
    PortClaim claim;
    OpenFailure failure;
    const bool claimed =
        ClaimPort(pty.slavePath.c_str(), ClaimMode::Probe, ReapplyOwnSettings, nullptr, &claim, &failure);
    // Taken before the release, which changes the claim.
    const bool stale = claim.staleFlag;
    ReleaseClaim(&claim);
    if (claimed || stale) _exit(1);
    _exit(failure.cause == OpenCause::Held && failure.holder.how == HoldKind::Exclusive ? 0 : 2);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "no user nobody, or capabilities cannot be kept here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: taken for a stale flag; 2: refused otherwise than held in exclusive mode";
  EXPECT_EQ(ExclusiveFlag(pty.slavePath), 1) << "the flag stays";
}

// The pty serves as a device that can't be the console; then each device in /proc/consoles must be
// recognised.
TEST(KernelConsole, IsTheDeviceTheSystemListsAsItsConsoleAndNoPty) {
  unitsim::Pty pty;
  ASSERT_TRUE(unitsim::OpenPty(&pty));
  struct stat st {};
  ASSERT_EQ(stat(pty.slavePath.c_str(), &st), 0);
  EXPECT_FALSE(IsKernelConsole(st.st_rdev));
  unitsim::ClosePty(&pty);
  std::ifstream consoles("/proc/consoles");
  std::string line;
  int listed = 0;
  while (std::getline(consoles, line)) {
    unsigned devMajor = 0, devMinor = 0;
    // The device number is the last field. In a line such as "ttyS0 -W- (EC p a) 4:64", the text
    // after the last space is "4:64", giving major 4 and minor 64. A line that doesn't end in such
    // a pair is passed over.
    if (std::sscanf(line.substr(line.rfind(' ') + 1).c_str(), "%u:%u", &devMajor, &devMinor) != 2) continue;
    EXPECT_TRUE(IsKernelConsole(makedev(devMajor, devMinor))) << line;
    ++listed;
  }
  // Without a listed console the loop checked nothing, so the test says skipped instead of passed.
  // The pty check above has run in either case.
  if (listed == 0) GTEST_SKIP() << "no console listed in /proc/consoles";
}

}  // namespace
