#include "bench/crowd.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "bench: %s\n", what);
  std::exit(1);
}

[[noreturn]] void PausedChild(int ready) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  for (int fd = 3; fd < 64; ++fd) {
    if (fd != ready) close(fd);
  }
  for (int fd = 3; fd < DescriptorsPerProcess; ++fd) open("/dev/null", O_RDONLY | O_CLOEXEC);
  const char one = 1;
  (void)!write(ready, &one, 1);
  close(ready);
  for (;;) pause();
}

// Forks the processes, then on SIGTERM ends and reaps them (left to init,
// whose reaping may lag, they would stay in /proc as zombies).
[[noreturn]] void Spawn(int count, int ready) {
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigprocmask(SIG_BLOCK, &term, nullptr);
  std::vector<pid_t> pids;
  for (int i = 0; i < count; ++i) {
    const pid_t pid = fork();
    if (pid < 0) {  // the bench's read of the ready pipe then ends
      for (const pid_t started : pids) kill(started, SIGKILL);
      std::_Exit(1);
    }
    if (pid == 0) PausedChild(ready);
    pids.push_back(pid);
  }
  close(ready);
  int signal = 0;
  sigwait(&term, &signal);
  for (const pid_t pid : pids) kill(pid, SIGKILL);
  for (const pid_t pid : pids) waitpid(pid, nullptr, 0);
  std::_Exit(0);
}

}  // namespace

Crowd::Crowd(int count) {
  int ready[2];
  if (pipe(ready) != 0) Die("no pipe");
  spawner = fork();
  if (spawner < 0) Die("no spawner");
  if (spawner == 0) Spawn(count, ready[1]);
  close(ready[1]);
  char bytes[256];
  for (int seen = 0; seen < count;) {
    const ssize_t n = read(ready[0], bytes, sizeof bytes);
    if (n <= 0) Die("a spawned process did not start");
    seen += static_cast<int>(n);
  }
  close(ready[0]);
}

Crowd::~Crowd() {
  kill(spawner, SIGTERM);  // it ends and reaps its processes, then itself
  waitpid(spawner, nullptr, 0);
}
