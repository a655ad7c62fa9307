// The built orvel-eep against the orvel-unit-sim program, both started for
// real: the bench walk-through, and Ctrl-C / SIGTERM during a backup.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ops/manifest.h"
#include "tests/eep/eep_run.h"
#include "tests/support/sim_process.h"

namespace {

using Clock = std::chrono::steady_clock;

// orvel-eep as a child process; stdout and stderr go to files.
class EepProcess {
 public:
  // How the child's world differs from the test's.
  struct Setting {
    std::string portTable;   // ORVEL_SERIAL_PORTS for the child; empty: not set
    std::string stdoutPath;  // where its stdout goes; empty: a file of the test's; "CLOSED": closed
    std::string stderrPath;  // the same for stderr
    long fileSizeLimit = 0;  // RLIMIT_FSIZE in bytes (a full disk, file by file); 0: none
  };

  // Delegates with no redirection and no size limit, so both streams land in this object's own
  // files, which Out() and Err() read back.
  explicit EepProcess(std::vector<std::string> args, const std::string& portTable = {})
      : EepProcess(std::move(args), Setting{portTable, {}, {}, 0}) {}

  // Forks at once and returns while the child is still running, which lets a test signal it
  // midway. Call Wait() before judging its output.
  EepProcess(std::vector<std::string> args, const Setting& setting) {
    // The counter gives each child its own pair of files, so two children in one test do not
    // truncate each other's output.
    static int count = 0;
    const std::string base = simtest::TempPath("eep_" + std::to_string(++count));
    outPath_ = base + ".out";
    errPath_ = base + ".err";
    // Made before the fork: the child only calls what is safe there.
    std::vector<std::string> environment;
    // Drops a port table set in the shell that runs the tests, which would otherwise reach the
    // child. The prefix includes the '=', so a variable with a longer name is passed on.
    for (char** e = environ; *e; ++e) {
      if (std::string(*e).rfind("ORVEL_SERIAL_PORTS=", 0) != 0) environment.push_back(*e);
    }
    if (!setting.portTable.empty()) environment.push_back("ORVEL_SERIAL_PORTS=" + setting.portTable);
    // Out() and Err() read outPath_ and errPath_ whatever is chosen here, so a redirected or
    // closed stream shows nothing in them.
    const std::string outTarget = setting.stdoutPath.empty() ? outPath_ : setting.stdoutPath;
    const std::string errTarget = setting.stderrPath.empty() ? errPath_ : setting.stderrPath;
    std::vector<char*> envp;
    // The pointers lead into the strings of `environment` and, further down, of `args`; neither
    // vector may change between here and the fork.
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv{const_cast<char*>(ORVEL_EEP_PATH)};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      // A stream to be closed is opened on /dev/null first, so that dup2 below has a valid
      // descriptor to copy; the close comes afterwards.
      const int out = open(outTarget == "CLOSED" ? "/dev/null" : outTarget.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = open(errTarget == "CLOSED" ? "/dev/null" : errTarget.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (setting.fileSizeLimit > 0) {
        // The limit survives execve and holds for each regular file the child writes, its captured
        // stdout and stderr included.
        const rlimit limit{static_cast<rlim_t>(setting.fileSizeLimit), static_cast<rlim_t>(setting.fileSizeLimit)};
        setrlimit(RLIMIT_FSIZE, &limit);
        // An ignored signal stays ignored across execve. With the default action the kernel would
        // end the program at the first oversized write, before it could report anything.
        signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead
      }
      const int in = open("/dev/null", O_RDONLY);
      dup2(out, STDOUT_FILENO);
      dup2(err, STDERR_FILENO);
      dup2(in, STDIN_FILENO);
      // Closing after dup2 leaves the number vacant when the program starts, so its next open
      // would receive 1 or 2.
      if (outTarget == "CLOSED") close(STDOUT_FILENO);
      if (errTarget == "CLOSED") close(STDERR_FILENO);
      execve(argv[0], argv.data(), envp.data());
      // Leaves without running the exit handlers or flushing the buffers that the child copied
      // from the test program; 127 is the shell's code for a command that could not be run.
      _exit(127);
    }
  }
  // A test that leaves early through ASSERT still ends and reaps its child here, before the files
  // are removed. The pid_ > 0 check matters because kill(-1) addresses every process the user may
  // signal.
  ~EepProcess() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      Wait();
    }
    std::remove(outPath_.c_str());
    std::remove(errPath_.c_str());
  }

  // Call it before Wait(): once the child is reaped its number may belong to another process.
  void Signal(int sig) const { kill(pid_, sig); }

  // Blocks without a time limit. The status is kept, so a second call, such as the destructor's,
  // does not wait on a child already reaped.
  int Wait() {
    if (!exited_) {
      waitpid(pid_, &status_, 0);
      exited_ = true;
    }
    // Exit code 3 gives 3, while death by SIGINT (2) gives 130 and by SIGTERM (15) gives 143. An
    // expected 1 after a signal therefore shows that the program ended by its own path.
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
  }

  std::string Out() const { return simtest::FileText(outPath_); }
  std::string Err() const { return simtest::FileText(errPath_); }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
  bool exited_ = false;
  std::string outPath_, errPath_;
};

// For a program ended by a signal, `code` is 128 plus the signal's number when it comes from
// Eep(), and plain 128 when it comes from Shell().
struct Finished {
  int code;
  std::string out, err;
};

// Runs to the end with the device put before the command: {"info", "2"} becomes --device, the
// path, info, 2. No port table is set for the child.
Finished Eep(const std::string& device, std::vector<std::string> args) {
  args.insert(args.begin(), {"--device", device});
  EepProcess p(args);
  const int code = p.Wait();
  // The texts are read while p still exists, since its destructor deletes both files.
  return {code, p.Out(), p.Err()};
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Requests the simulator has traced so far ("[  time] <- text: hex").
size_t TracedRequests(const std::string& simErr) {
  size_t n = 0;
  // Counts what the trace holds at this moment. The simulator may add lines later, so callers poll
  // or compare two counts.
  for (size_t at = simErr.find("] <- "); at != std::string::npos; at = simErr.find("] <- ", at + 1)) ++n;
  return n;
}

// The walk-through of the README, with orvel-eep's write standing in for the panel's edit.
TEST(EepProgram, BackupEditVerifyRestoreVerifyOnTheSimulator) {
  simtest::SimProcess sim({"--no-pace"});
  const std::string device = sim.FirstLine();
  ASSERT_FALSE(device.empty());
  const std::string dir = eeptest::FreshDirectory("bench");

  auto run = Eep(device, {"backup", dir, "--sections", "1-4"});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_TRUE(eeptest::ReadManifest(dir).complete);

  const std::string edited = dir + "-edited.hex";
  std::string text = eeptest::ReadText(dir + "/section-002.hex");
  // Checks the layout that the replacement relies on: characters 3 and 4 are byte 1, so "00 21 "
  // becomes "00 5A " and verify must report offset 0x0001 with backup 21 and unit 5A.
  ASSERT_EQ(text.substr(0, 6), "00 21 ");
  text.replace(3, 2, "5A");
  eeptest::WriteText(edited, text);
  run = Eep(device, {"write", "2", edited});
  ASSERT_EQ(run.code, 0) << run.err;

  run = Eep(device, {"verify", dir});
  EXPECT_EQ(run.code, 3) << run.err;
  // Compared as a whole, so a line about any of the other three sections would fail the test too.
  EXPECT_EQ(run.out, "section 2: offset 0x0001: backup 21, unit 5A\n");

  run = Eep(device, {"restore", dir});
  // Leaving the oversized section 4 alone is reported on stderr but does not turn the restore into
  // a failure.
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_TRUE(Contains(run.err, "section 4: Section too large to write; it is left as it is")) << run.err;

  run = Eep(device, {"verify", dir});
  EXPECT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_EQ(run.out, "");
}

TEST(EepProgram, TakesCom1ToCom4FromTheEnvironmentAsThePanelDoes) {
  simtest::SimProcess sim({"--no-pace"});
  const std::string device = sim.FirstLine();
  ASSERT_FALSE(device.empty());
  // The table has four fields separated by ';', so ";;path;" leaves COM1, COM2 and COM4 empty and
  // puts the path at COM3.
  EepProcess eep({"--port", "COM3", "info", "2"}, ";;" + device + ";");
  EXPECT_EQ(eep.Wait(), 0) << eep.Err();
  EXPECT_EQ(eep.Out(), "section   2  address 0x00001100     64 bytes\n");
  EepProcess version({"--version"}, ";;" + device + ";");
  EXPECT_EQ(version.Wait(), 0);
  EXPECT_TRUE(Contains(version.Out(), "COM3  " + device)) << version.Out();
  EXPECT_TRUE(Contains(version.Out(), "(environment)")) << version.Out();
}

// A wrong table stops every run that would take a port from it, before
// anything is opened: COM2 is a sound entry naming a live unit, and neither
// unit hears a byte.
TEST(EepProgram, AWrongPortTableExitsTwoAndSendsNothingToAnyUnit) {
  simtest::SimProcess first({"--no-pace"}), second({"--no-pace"});
  const std::string a = first.FirstLine(), b = second.FirstLine();
  ASSERT_FALSE(a.empty() || b.empty());
  const std::string link = simtest::TempPath("eep_by_id");
  // A link left by an earlier run would make symlink fail with EEXIST.
  std::remove(link.c_str());
  ASSERT_EQ(symlink(a.c_str(), link.c_str()), 0);
  std::string hex;
  // Builds 64 bytes in lines of 16, which is section 2's size. The write below is thus valid in
  // itself, and the port table is what stops it.
  for (int i = 0; i < 64; ++i) hex += "5A" + std::string(i % 16 == 15 ? "\n" : " ");
  const std::string data = eeptest::FreshDirectory("wrong-table") + "/data.hex";
  eeptest::WriteText(data, hex);
  // `fault` is the text that must follow the variable's name in the message. In the last row
  // "a;b;" has two separators and so three fields, the third empty.
  const struct {
    const char* name;
    std::string table, fault;
  } tables[] = {
      {"one path twice", a + ";" + b + ";" + a + ";", "COM1 and COM3 both name " + a},
      {"one device by another name", a + ";" + b + ";;" + link, "COM1 and COM4 are one device: " + a + " and " + link},
      {"malformed", a + ";" + b + ";ttyUSB1;", "COM3 is not an absolute path: ttyUSB1"},
      {"three fields", a + ";" + b + ";", "3 fields, expected 4 paths"},
  };
  // Two commands name COM2, which is sound in each table; the other two name no port and must be
  // refused all the same.
  const std::vector<std::vector<std::string>> commands = {
      {"--port", "COM2", "write", "2", data}, {"--port", "COM2", "info", "1"}, {"backup", data + ".d"}, {"ports"}};
  for (const auto& t : tables) {
    for (const auto& command : commands) {
      // Labels a run by its command word: index 2 after "--port COM2", otherwise index 0, as for
      // "backup" or "ports".
      SCOPED_TRACE(std::string(t.name) + ": " + command[command.size() > 2 ? 2 : 0]);
      EepProcess eep(command, t.table);
      EXPECT_EQ(eep.Wait(), 2);
      EXPECT_EQ(eep.Out(), "");
      const std::string err = eep.Err();
      // rfind with position 0 tests for a prefix, so nothing may be printed before this message.
      EXPECT_EQ(err.rfind("orvel-eep: ORVEL_SERIAL_PORTS: " + t.fault, 0), 0u) << err;
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
    // Help needs no port, so it exits 0 and reports the refused table inside its own text.
    EepProcess help({"--help"}, t.table);
    EXPECT_EQ(help.Wait(), 0) << "--help still works";
    EXPECT_TRUE(Contains(help.Out(), "  none: the table is refused: ORVEL_SERIAL_PORTS: " + t.fault)) << help.Out();
  }
  // The units are alive and heard only what came after: one info request each.
  for (simtest::SimProcess* sim : {&first, &second}) {
    // --device goes round the table. This one request also serves as the probe: a total of exactly
    // 1 proves that the refused runs sent nothing before it.
    EepProcess info({"--device", sim == &first ? a : b, "info", "1"});
    ASSERT_EQ(info.Wait(), 0) << info.Err();
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    // The trace may arrive a little after the tool has exited, hence the polling with a deadline
    // in place of a single look.
    while (TracedRequests(sim->Stderr()) < 1 && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::string trace = sim->Stderr();
    EXPECT_EQ(TracedRequests(trace), 1u) << trace;
    EXPECT_TRUE(Contains(trace, "] <- section info 1: ")) << trace;
  }
  // An ASSERT above can leave before this line; the removal ahead of symlink covers that case on
  // the next run.
  std::remove(link.c_str());
}

class EepProgramSignal : public ::testing::TestWithParam<int> {};

TEST_P(EepProgramSignal, EndsABackupWithTheSavedSectionsKeptAndThePortFree) {
  const std::string table = eeptest::FreshDirectory("table") + "/unit.txt";
  eeptest::WriteText(table,
                     "section 1 00001000 00 11 12 13\n"
                     "section 2 00001100 00 21 22 23 24 25 26 27\n"
                     "section 6 00001600 00 61\n");
  simtest::SimProcess sim({"--no-pace", "--sections", table});
  const std::string device = sim.FirstLine();
  ASSERT_FALSE(device.empty());
  const std::string dir = eeptest::FreshDirectory("interrupted");

  EepProcess eep({"--device", device, "backup", dir, "--sections", "1-2,5-6"});
  const auto limit = Clock::now() + std::chrono::seconds(10);
  // The request for section 5 shows that sections 1 and 2 are done. Section 5 is missing from the
  // table, so its retries hold the backup here long enough to be interrupted.
  while (!Contains(sim.Stderr(), "section info 5") && Clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(Contains(sim.Stderr(), "section info 5"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // into the wait after the first attempt
  eep.Signal(GetParam());
  EXPECT_EQ(eep.Wait(), 1) << eep.Err();
  EXPECT_TRUE(Contains(eep.Err(), "backup interrupted: 2 sections saved")) << eep.Err();

  const size_t traced = TracedRequests(sim.Stderr());
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // longer than a retry wait
  EXPECT_EQ(TracedRequests(sim.Stderr()), traced) << sim.Stderr();
  EXPECT_FALSE(Contains(sim.Stderr(), "section info 6"));

  // Section 5 must not appear in the manifest: its retries were cut short, so nothing is known
  // about it.
  const Manifest m = eeptest::ReadManifest(dir);
  EXPECT_FALSE(m.complete);
  ASSERT_EQ(m.sections.size(), 2u);
  EXPECT_EQ(eeptest::ReadText(dir + "/section-002.hex"), "00 21 22 23 24 25 26 27\n");

  // O_NONBLOCK keeps the open from waiting for a carrier, and O_NOCTTY keeps the device from
  // becoming the controlling terminal. LOCK_NB makes a lock still held show as a failure and not
  // as a hang.
  const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0) << "the port is released";
  close(fd);
}

INSTANTIATE_TEST_SUITE_P(Signals, EepProgramSignal, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) { return std::string(info.param == SIGINT ? "CtrlC" : "Term"); });

// ---- Files other tools speak ----

// A program's exit code, its stdout and stderr kept apart.
Finished Shell(const std::vector<std::string>& argv) {
  // Both names are the same on every call, so calls must follow one another and not overlap.
  const std::string out = simtest::TempPath("shell_out"), err = simtest::TempPath("shell_err");
  const pid_t pid = fork();
  if (pid == 0) {
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(o, STDOUT_FILENO);
    dup2(e, STDERR_FILENO);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Searches PATH. A program that is not installed ends in 127, which the tests below turn into
    // a skip.
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  Finished f{WIFEXITED(status) ? WEXITSTATUS(status) : 128, simtest::FileText(out), simtest::FileText(err)};
  std::remove(out.c_str());
  std::remove(err.c_str());
  return f;
}

// The write requests the simulator traced, without their timestamps.
std::vector<std::string> WriteRequests(const std::string& simErr) {
  std::vector<std::string> lines;
  for (size_t at = simErr.find("] <- write"); at != std::string::npos; at = simErr.find("] <- write", at + 1)) {
    // The cut starts at the ']' that closes the timestamp, so two equal requests sent at different
    // times give equal strings.
    lines.push_back(simErr.substr(at, simErr.find('\n', at) - at));
  }
  return lines;
}

struct RecordCase {
  const char* format;       // ours
  const char* srecCatName;  // srec_cat's
  int section;
  const char* address;  // the section's, as srec_cat takes an offset
};

class EepSrecCat : public ::testing::TestWithParam<RecordCase> {};

TEST_P(EepSrecCat, ReadsWhatWeWriteAndWeWriteWhatItWrites) {
  if (Shell({"srec_cat", "--version"}).code != 0) GTEST_SKIP() << "srec_cat (Debian's srecord) is not installed";
  const RecordCase& c = GetParam();
  simtest::SimProcess sim({"--no-pace"});
  const std::string device = sim.FirstLine();
  ASSERT_FALSE(device.empty());
  const std::string dir = eeptest::FreshDirectory("srec");
  const std::string section = std::to_string(c.section);
  const std::string ours = dir + "/ours." + c.format, raw = dir + "/raw.bin";

  // Ours, read by srec_cat at the section's address, gives the section's bytes.
  ASSERT_EQ(Eep(device, {"read", section, "--format", c.format, "-o", ours}).code, 0);
  ASSERT_EQ(Eep(device, {"read", section, "--binary", "-o", raw}).code, 0);
  const std::string back = dir + "/back.bin";
  // The negative offset moves the records down to address 0. Without it the binary file for
  // section 3 would carry 0x1200, or 4608, bytes ahead of the data.
  auto cat = Shell({"srec_cat", ours, c.srecCatName, "-offset", std::string("-") + c.address, "-o", back, "-binary"});
  ASSERT_EQ(cat.code, 0) << cat.err;
  EXPECT_EQ(eeptest::ReadText(back), eeptest::ReadText(raw));

  // srec_cat's, read by us, puts the same write request on the line as the raw bytes do.
  std::string edited = eeptest::ReadText(raw);
  // Inverts bytes 1, 8, 15 and so on, so the write differs from what the unit holds. Byte 0 is
  // left alone because its slot is not written from the file.
  for (size_t i = 1; i < edited.size(); i += 7) edited[i] = static_cast<char>(~edited[i]);
  eeptest::WriteText(raw, edited);
  const std::string theirs = dir + "/theirs." + c.format;
  cat = Shell({"srec_cat", raw, "-binary", "-offset", c.address, "-o", theirs, c.srecCatName});
  ASSERT_EQ(cat.code, 0) << cat.err;
  auto run = Eep(device, {"write", section, raw, "--binary"});
  ASSERT_EQ(run.code, 0) << run.err;
  // The unit already holds these bytes from the raw write; a second write request is expected
  // nevertheless, and the two are compared.
  run = Eep(device, {"write", section, theirs, "--format", c.format});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_TRUE(Contains(run.err, "verified")) << run.err;
  const auto writes = WriteRequests(sim.Stderr());
  ASSERT_EQ(writes.size(), 2u) << sim.Stderr();
  EXPECT_EQ(writes[0], writes[1]);

  // Records placed anywhere else are refused before anything is written.
  const std::string elsewhere = dir + "/elsewhere." + c.format;
  // Offset 0x20 matches none of the sections' addresses. The count of write requests must stay at
  // 2.
  cat = Shell({"srec_cat", raw, "-binary", "-offset", "0x20", "-o", elsewhere, c.srecCatName});
  ASSERT_EQ(cat.code, 0) << cat.err;
  run = Eep(device, {"write", section, elsewhere, "--format", c.format});
  EXPECT_EQ(run.code, 2) << run.err;
  EXPECT_TRUE(Contains(run.err, "start at 0x00000020, the section at")) << run.err;
  EXPECT_EQ(WriteRequests(sim.Stderr()).size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, EepSrecCat,
    ::testing::Values(RecordCase{"ihex", "-intel", 3, "0x1200"}, RecordCase{"srec", "-motorola", 3, "0x1200"},
                      RecordCase{"ihex", "-intel", 2, "0x1100"}, RecordCase{"srec", "-motorola", 1, "0x1000"}),
    [](const auto& info) { return std::string(info.param.format) + "Section" + std::to_string(info.param.section); });

TEST(EepProgram, SrecCatTakesOurRecordsAboveSixteenMegabytes) {
  if (Shell({"srec_cat", "--version"}).code != 0) GTEST_SKIP() << "srec_cat (Debian's srecord) is not installed";
  simtest::SimProcess sim({"--no-pace"});
  const std::string device = sim.FirstLine();
  ASSERT_FALSE(device.empty());
  const std::string dir = eeptest::FreshDirectory("srec_high");
  // Read once as the reference for both record formats; back.bin is written anew in each round.
  ASSERT_EQ(Eep(device, {"read", "4", "--binary", "-o", dir + "/raw.bin"}).code, 0);
  for (const auto& [format, name] : {std::pair{"ihex", "-intel"}, std::pair{"srec", "-motorola"}}) {
    const std::string file = dir + "/s4." + format;
    ASSERT_EQ(Eep(device, {"read", "4", "--format", format, "-o", file}).code, 0);
    // Section 4 lies at 0xA1001400: extended linear address records, S3 records.
    const auto cat = Shell({"srec_cat", file, name, "-offset", "-0xA1001400", "-o", dir + "/back.bin", "-binary"});
    ASSERT_EQ(cat.code, 0) << cat.err;
    EXPECT_EQ(eeptest::ReadText(dir + "/back.bin"), eeptest::ReadText(dir + "/raw.bin")) << format;
  }
}

// ---- Exit codes that never lie ----

struct OutputCase {
  const char* name;
  std::vector<std::string> args;  // after --device
  bool stdoutFull;                // else stderr is /dev/full
  int code;
  const char* said;  // on stderr (stdoutFull only)
};

class EepOutputFails : public ::testing::TestWithParam<OutputCase> {};

TEST_P(EepOutputFails, IsExitOneWithAMessage) {
  simtest::SimProcess sim({"--no-pace"});
  const std::string device = sim.FirstLine();
  ASSERT_FALSE(device.empty());
  std::vector<std::string> args = GetParam().args;
  // The word DEVICE in a case's arguments becomes the simulator's path, which is known only once
  // it runs.
  for (auto& a : args) {
    if (a == "DEVICE") a = device;
  }
  // /dev/full accepts the open and refuses writes with ENOSPC. The case decides which of the two
  // streams goes there.
  EepProcess::Setting setting;
  (GetParam().stdoutFull ? setting.stdoutPath : setting.stderrPath) = "/dev/full";
  EepProcess eep(args, setting);
  EXPECT_EQ(eep.Wait(), GetParam().code) << eep.Err();
  // With stderr on /dev/full the message itself is lost, which leaves the exit code as the
  // evidence.
  if (GetParam().stdoutFull) {
    EXPECT_TRUE(Contains(eep.Err(), GetParam().said)) << eep.Err();
  }
}

// Two rows mark the borders: bad usage keeps its code 2 even with a full stdout, and a quiet read
// that puts nothing on a full stderr still exits 0.
INSTANTIATE_TEST_SUITE_P(
    Table, EepOutputFails,
    ::testing::Values(
        OutputCase{"Read",
                   {"--device", "DEVICE", "read", "3"},
                   true,
                   1,
                   "orvel-eep: cannot write standard output: No space left on device"},
        OutputCase{"ReadBinary", {"--device", "DEVICE", "read", "3", "--binary"}, true, 1, "No space left on device"},
        OutputCase{"ReadToDash", {"--device", "DEVICE", "read", "3", "-o", "-"}, true, 1, "No space left on device"},
        OutputCase{"Info", {"--device", "DEVICE", "info", "1", "2"}, true, 1, "No space left on device"},
        OutputCase{"Ports", {"--device", "DEVICE", "ports"}, true, 1, "No space left on device"},
        OutputCase{"Help", {"--help"}, true, 1, "No space left on device"},
        OutputCase{"Version", {"--version"}, true, 1, "No space left on device"},
        OutputCase{"UsageErrorStaysBadUsage", {"read"}, true, 2, "too few operands"},
        OutputCase{"InfoMessagesLost", {"--device", "DEVICE", "info", "1", "9"}, false, 1, ""},
        OutputCase{"ReadWithNothingOnStderr", {"--device", "DEVICE", "-q", "read", "1"}, false, 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EepProgram, ClosedStdoutAndStderrAreFailedWritesNotFreeNumbers) {
  simtest::SimProcess sim({"--no-pace"});
  const std::string device = sim.FirstLine();
  ASSERT_FALSE(device.empty());
  const std::string file = eeptest::FreshDirectory("closed") + "/s1.hex";
  eeptest::WriteText(file, "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F\n");
  // Closed, their numbers would go to the next descriptors the tool makes (its
  // pipes, the port), and the messages of a write with them.
  EepProcess write({"--device", device, "write", "1", file}, EepProcess::Setting{{}, "CLOSED", "CLOSED", 0});
  EXPECT_EQ(write.Wait(), 1) << "its messages were not written";
  // Here stderr stays open, so the reason for the failure can be read as well as the code.
  EepProcess read({"--device", device, "read", "1"}, EepProcess::Setting{{}, "CLOSED", {}, 0});
  EXPECT_EQ(read.Wait(), 1);
  EXPECT_TRUE(Contains(read.Err(), "cannot write standard output: Bad file descriptor")) << read.Err();
  // Gives bytes that reached the device by mistake time to show up in the simulator's trace.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(Contains(sim.Stderr(), "stray bytes")) << sim.Stderr();
}

// ---- A full disk during a backup ----

struct FullCase {
  const char* name;
  const char* sections;
  bool limitAtFirstManifest;  // else: a limit only section 4's file passes
  // Listed in sorted order, because the test sorts the directory's names before comparing.
  std::vector<std::string> files;
};

class EepFullDisk : public ::testing::TestWithParam<FullCase> {};

TEST_P(EepFullDisk, LeavesNoFileTheManifestDoesNotListAndSaysSoOnce) {
  simtest::SimProcess sim({"--no-pace"});
  const std::string device = sim.FirstLine();
  ASSERT_FALSE(device.empty());
  long limit = 1500;  // the manifest of three sections fits, section 4's 3 KiB of text does not
  if (GetParam().limitAtFirstManifest) {
    const std::string one = eeptest::FreshDirectory("full_one");
    ASSERT_EQ(Eep(device, {"backup", one, "--sections", "1"}).code, 0);
    // A trial backup measures the manifest of one section. Eight spare bytes allow for small
    // differences, such as the requested list "1-2" against "1", while the entry for a second
    // section no longer fits.
    limit = static_cast<long>(eeptest::ReadText(one + "/manifest.json").size()) + 8;
  }
  const std::string dir = eeptest::FreshDirectory("full");
  EepProcess eep({"--device", device, "backup", dir, "--sections", GetParam().sections},
                 EepProcess::Setting{{}, {}, {}, limit});
  EXPECT_EQ(eep.Wait(), 1) << eep.Err();
  const std::string err = eep.Err();
  size_t tooLarge = 0;
  // "File too large" is the system's text for EFBIG; one failed write must not be reported again
  // by later steps.
  for (size_t at = err.find("File too large"); at != std::string::npos; at = err.find("File too large", at + 1)) {
    ++tooLarge;
  }
  EXPECT_EQ(tooLarge, 1u) << "one message\n" << err;
  EXPECT_TRUE(Contains(err, "its manifest says incomplete")) << err;

  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, GetParam().files);
  const Manifest m = eeptest::ReadManifest(dir);
  EXPECT_FALSE(m.complete);
  // The extra one is manifest.json itself: three saved sections go with four files.
  ASSERT_EQ(m.sections.size() + 1, GetParam().files.size());
  for (const ManifestSection& s : m.sections) EXPECT_EQ(s.status, ManifestSection::Status::Saved);
}

// In the second case section 2's file fits the limit but the manifest naming it does not, so that
// file must be gone again afterwards.
INSTANTIATE_TEST_SUITE_P(
    Table, EepFullDisk,
    ::testing::Values(FullCase{"SectionFileRefused",
                               "1-4",
                               false,
                               {"manifest.json", "section-001.hex", "section-002.hex", "section-003.hex"}},
                      FullCase{"ManifestRefusedAfterTheFile", "1-2", true, {"manifest.json", "section-001.hex"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
