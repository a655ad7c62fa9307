// ports: COM1..COM4 as this machine has them: device path, present,
// accessible, and who holds it. A present device is opened for a moment
// without changing its settings or sending anything, to see whether the
// tool could take it now.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "eep/commands.h"
#include "eep/progress.h"
#include "link/serial_channel.h"

namespace {

std::string ProcessName(long pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name.empty() ? "?" : name;
}

// Processes holding a flock on the device node, from /proc/locks.
std::set<long> LockHolders(const struct stat& node) {
  std::set<long> pids;
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream words(line);
    std::string number, kind, mode, access, where;
    long pid = 0;
    if (!(words >> number >> kind) || kind == "->" || kind != "FLOCK") continue;
    if (!(words >> mode >> access >> pid >> where)) continue;
    unsigned major = 0, minor = 0;
    unsigned long inode = 0;
    if (std::sscanf(where.c_str(), "%x:%x:%lu", &major, &minor, &inode) != 3) continue;
    if (major == major(node.st_dev) && minor == minor(node.st_dev) && inode == node.st_ino && pid > 0) {
      pids.insert(pid);
    }
  }
  return pids;
}

// Processes with the device open, as far as /proc lets this user see.
std::set<long> OpenHolders(const struct stat& node) {
  std::set<long> pids;
  DIR* proc = opendir("/proc");
  if (!proc) return pids;
  while (const dirent* p = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(p->d_name, &end, 10);
    if (*end || pid <= 0 || pid == getpid()) continue;
    const std::string fdDir = std::string("/proc/") + p->d_name + "/fd";
    DIR* fds = opendir(fdDir.c_str());
    if (!fds) continue;
    while (const dirent* f = readdir(fds)) {
      struct stat st{};
      if (f->d_name[0] == '.' || stat((fdDir + "/" + f->d_name).c_str(), &st) != 0) continue;
      if (S_ISCHR(st.st_mode) && st.st_rdev == node.st_rdev) pids.insert(pid);
    }
    closedir(fds);
  }
  closedir(proc);
  return pids;
}

std::string Holders(const struct stat& node) {
  std::set<long> pids = LockHolders(node);
  if (pids.empty()) pids = OpenHolders(node);
  if (pids.empty()) return "held by a process this user cannot see";
  std::string text = "held by";
  for (const long pid : pids) text += " " + std::to_string(pid) + " (" + ProcessName(pid) + ")";
  return text;
}

std::string Describe(const char* path) {
  struct stat node{};
  if (stat(path, &node) != 0) return errno == ENOENT ? "missing" : std::string("missing (") + std::strerror(errno) + ")";
  if (!S_ISCHR(node.st_mode)) return "present  not a character device";
  if (access(path, R_OK | W_OK) != 0) return std::string("present  not accessible (") + std::strerror(errno) + ")";
  // O_NONBLOCK: no wait for a carrier; nothing is configured or sent.
  const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && errno == EBUSY) return "present  accessible  " + Holders(node) + " (exclusive)";
  if (fd < 0) return std::string("present  accessible  cannot be opened (") + std::strerror(errno) + ")";
  int exclusive = 0;
  if (ioctl(fd, TIOCGEXCL, &exclusive) != 0) exclusive = 0;
  bool locked = false;
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
    flock(fd, LOCK_UN);
  } else {
    locked = errno == EWOULDBLOCK;
  }
  close(fd);
  if (locked || exclusive) return "present  accessible  " + Holders(node);
  return "present  accessible  free";
}

}  // namespace

int CommandPorts(const Invocation&) {
  for (int index = 0; index < PortCount; ++index) {
    const char* path = PortPath(index);
    std::fprintf(progress::Out(), "%s  %s  %s\n", PortName(static_cast<char>('1' + index)), path,
                 Describe(path).c_str());
  }
  std::fflush(progress::Out());
  return ExitDone;
}
