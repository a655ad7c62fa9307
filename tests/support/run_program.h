// Runs a built program as a child with exactly the given environment, and
// optionally as another user, collecting its exit code and output.
#pragma once

#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

struct Outcome {
  int exitCode = -1;  // -1: still running at the limit (then killed)
  std::string out;
  std::string err;
};

struct RunAs {
  bool change = false;  // false: as ourselves
  uid_t uid = 0;
  gid_t gid = 0;
};

inline std::string DrainPipe(int fd) {
  std::string text;
  char chunk[4096];
  ssize_t n;
  while ((n = read(fd, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<size_t>(n));
  close(fd);
  return text;
}

// Gives the program limitMs to end by itself. Its output must fit the pipes (64 KiB).
inline Outcome RunProgram(const std::string& program, std::vector<std::string> args,
                          std::vector<std::string> environment, int limitMs = 20000, RunAs as = {}) {
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return {};
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {  // only async-signal-safe calls from here
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    if (as.change && (setgroups(0, nullptr) != 0 || setresgid(as.gid, as.gid, as.gid) != 0 ||
                      setresuid(as.uid, as.uid, as.uid) != 0)) {
      _exit(126);
    }
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  Outcome run;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  bool ended = true;
  while (ended && waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ended = false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (ended) run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = DrainPipe(out[0]);
  run.err = DrainPipe(err[0]);
  return run;
}
