// The built orvel-eep against the orvel-unit-sim program, both started for
// real: the bench walk-through, and Ctrl-C / SIGTERM during a backup.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "eep/manifest.h"
#include "tests/eep/eep_run.h"
#include "tests/support/sim_process.h"

namespace {

using Clock = std::chrono::steady_clock;

// orvel-eep as a child process; stdout and stderr go to files.
class EepProcess {
 public:
  // portTable: ORVEL_SERIAL_PORTS for the child; empty: not set.
  explicit EepProcess(std::vector<std::string> args, const std::string& portTable = {}) {
    static int count = 0;
    const std::string base = simtest::TempPath("eep_" + std::to_string(++count));
    outPath_ = base + ".out";
    errPath_ = base + ".err";
    // Made before the fork: the child only calls what is safe there.
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) {
      if (std::string(*e).rfind("ORVEL_SERIAL_PORTS=", 0) != 0) environment.push_back(*e);
    }
    if (!portTable.empty()) environment.push_back("ORVEL_SERIAL_PORTS=" + portTable);
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv{const_cast<char*>(ORVEL_EEP_PATH)};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      const int out = open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int in = open("/dev/null", O_RDONLY);
      dup2(out, STDOUT_FILENO);
      dup2(err, STDERR_FILENO);
      dup2(in, STDIN_FILENO);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
  }
  ~EepProcess() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      Wait();
    }
    std::remove(outPath_.c_str());
    std::remove(errPath_.c_str());
  }

  void Signal(int sig) const { kill(pid_, sig); }

  int Wait() {
    if (!exited_) {
      waitpid(pid_, &status_, 0);
      exited_ = true;
    }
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

struct Finished {
  int code;
  std::string out, err;
};

Finished Eep(const std::string& device, std::vector<std::string> args) {
  args.insert(args.begin(), {"--device", device});
  EepProcess p(args);
  const int code = p.Wait();
  return {code, p.Out(), p.Err()};
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Requests the simulator has traced so far ("[  time] <- text: hex").
size_t TracedRequests(const std::string& simErr) {
  size_t n = 0;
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
  ASSERT_EQ(text.substr(0, 6), "00 21 ");
  text.replace(3, 2, "5A");
  eeptest::WriteText(edited, text);
  run = Eep(device, {"write", "2", edited});
  ASSERT_EQ(run.code, 0) << run.err;

  run = Eep(device, {"verify", dir});
  EXPECT_EQ(run.code, 3) << run.err;
  EXPECT_EQ(run.out, "section 2: offset 0x0001: backup 21, unit 5A\n");

  run = Eep(device, {"restore", dir});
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
  EepProcess eep({"--port", "COM3", "info", "2"}, ";;" + device + ";");
  EXPECT_EQ(eep.Wait(), 0) << eep.Err();
  EXPECT_EQ(eep.Out(), "section   2  address 0x00001100     64 bytes\n");
  EepProcess version({"--version"}, ";;" + device + ";");
  EXPECT_EQ(version.Wait(), 0);
  EXPECT_TRUE(Contains(version.Out(), "COM3  " + device)) << version.Out();
  EXPECT_TRUE(Contains(version.Out(), "(environment)")) << version.Out();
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

  const Manifest m = eeptest::ReadManifest(dir);
  EXPECT_FALSE(m.complete);
  ASSERT_EQ(m.sections.size(), 2u);
  EXPECT_EQ(eeptest::ReadText(dir + "/section-002.hex"), "00 21 22 23 24 25 26 27\n");

  const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0) << "the port is released";
  close(fd);
}

INSTANTIATE_TEST_SUITE_P(Signals, EepProgramSignal, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) { return std::string(info.param == SIGINT ? "CtrlC" : "Term"); });

}  // namespace
