// orvel-unit-sim as a child process, for the tests that run the program.
// ORVEL_UNIT_SIM_PATH names the built binary.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace simtest {

inline std::string TempPath(const std::string& name) {
  return testing::TempDir() + "/" + name + "_" + std::to_string(getpid());
}

inline std::string FileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The simulator program, with stdout on a pipe and stderr in a file.
class SimProcess {
 public:
  // stdinFd: the program's standard input; /dev/null when -1.
  explicit SimProcess(std::vector<std::string> args, int stdinFd = -1)
      : stderrPath_(TempPath("sim_stderr_" + std::to_string(++count_))) {
    int out[2];
    if (pipe(out) != 0) return;
    // Built before the fork: other threads may hold malloc's lock in the child.
    std::vector<char*> argv{const_cast<char*>(ORVEL_UNIT_SIM_PATH)};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      int err = open(stderrPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int in = stdinFd >= 0 ? stdinFd : open("/dev/null", O_RDONLY);
      dup2(err, STDERR_FILENO);
      dup2(in, STDIN_FILENO);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    stdout_ = out[0];
  }
  ~SimProcess() {
    if (pid_ > 0 && !exited_) End(SIGKILL);
    if (stdout_ >= 0) close(stdout_);
    std::remove(stderrPath_.c_str());
  }

  // The first line of standard output (the device path); empty if none came.
  std::string FirstLine(int timeoutMs = 5000) {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char c = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{stdout_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      if (read(stdout_, &c, 1) != 1 || c == '\n') break;
      line += c;
    }
    return line;
  }

  void Signal(int sig) { kill(pid_, sig); }

  // Sends sig and returns the exit code (128 + signal if killed).
  int End(int sig = SIGTERM) {
    if (!exited_) kill(pid_, sig);
    return Wait();
  }

  int Wait() {
    if (!exited_) {
      waitpid(pid_, &status_, 0);
      exited_ = true;
    }
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
  }

  std::string Stderr() const { return FileText(stderrPath_); }

 private:
  static inline int count_ = 0;
  std::string stderrPath_;
  pid_t pid_ = -1;
  int stdout_ = -1;
  int status_ = 0;
  bool exited_ = false;
};

}  // namespace simtest
