// A child process that holds a device the way another program would: open
// without a lock, flock()ed, or in exclusive mode (TIOCEXCL). It is named
// "port-holder" unless told otherwise and ends with the test (or when the
// test process dies).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <string>

class HolderProcess {
 public:
  enum class Hold { Open, Lock, Exclusive };

  // keepFd: a descriptor of ours the child keeps too (e.g. a pty master); -1 for none.
  HolderProcess(const std::string& path, Hold hold, int keepFd = -1, const char* name = "port-holder") {
    int ready[2];
    if (pipe(ready) != 0) return;
    pid_ = fork();
    if (pid_ == 0) RunChild(path.c_str(), hold, keepFd, name, ready[1]);
    close(ready[1]);
    char answer = 0;
    ready_ = pid_ > 0 && read(ready[0], &answer, 1) == 1 && answer == '1';
    close(ready[0]);
  }
  ~HolderProcess() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  HolderProcess(const HolderProcess&) = delete;
  HolderProcess& operator=(const HolderProcess&) = delete;

  bool Ready() const { return ready_; }
  int Pid() const { return pid_; }

 private:
  // Only async-signal-safe calls: the test process may have other threads.
  [[noreturn]] static void RunChild(const char* path, Hold hold, int keepFd, const char* name, int ready) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    prctl(PR_SET_NAME, name);
    // Nothing of the test's own descriptors (its pty masters above all) stays with us.
    for (int fd = 3; fd < 1024; ++fd) {
      if (fd != ready && fd != keepFd) close(fd);
    }
    const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
    bool held = fd >= 0;
    if (held && hold == Hold::Lock) held = flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (held && hold == Hold::Exclusive) held = ioctl(fd, TIOCEXCL) == 0;
    const char answer = held ? '1' : '0';
    (void)!write(ready, &answer, 1);
    close(ready);
    for (;;) pause();
  }

  int pid_ = -1;
  bool ready_ = false;
};
