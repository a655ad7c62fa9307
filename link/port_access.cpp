#include "link/port_access.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr unsigned PtySlaveMajor = 136;  // Unix 98 pty slaves: minor = pty index
constexpr unsigned PtmxMajor = 5, PtmxMinor = 2;

// ---- Reading /proc ----

// A small /proc file, 0-terminated; false if it cannot be read.
bool ReadProcFile(const char* path, char* text, size_t capacity) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  size_t used = 0;
  while (used + 1 < capacity) {
    const ssize_t n = read(fd, text + used, capacity - 1 - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    used += static_cast<size_t>(n);
  }
  close(fd);
  text[used] = '\0';
  return used > 0;
}

// Whole decimal number; false for anything else.
bool ParsePid(const char* text, int* pid) {
  if (!*text) return false;
  long value = 0;
  for (const char* c = text; *c; ++c) {
    if (*c < '0' || *c > '9' || value > 4194304) return false;
    value = value * 10 + (*c - '0');
  }
  *pid = static_cast<int>(value);
  return value > 0;
}

// Fills holder with pid and its command name; a process may name itself
// anything, so control characters become '?'. False if the process is gone.
bool NameHolder(int pid, HoldKind how, PortHolder* holder) {
  *holder = PortHolder{};
  holder->pid = pid;
  holder->how = how;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/comm", pid);
  char comm[sizeof holder->name] = {};
  if (!ReadProcFile(path, comm, sizeof comm)) return false;
  const size_t n = std::strcspn(comm, "\n");
  for (size_t i = 0; i < n && i + 1 < sizeof holder->name; ++i) {
    const auto c = static_cast<unsigned char>(comm[i]);
    holder->name[i] = (c < 0x20 || c == 0x7F) ? '?' : comm[i];
  }
  return true;
}

// The pty index in the "tty-index:" line of a /dev/ptmx descriptor's fdinfo; -1 if none.
int MasterIndex(int pid, const char* fd) {
  char path[320];  // room for any directory entry name, so the path is never cut
  std::snprintf(path, sizeof path, "/proc/%d/fdinfo/%s", pid, fd);
  char info[512];
  if (!ReadProcFile(path, info, sizeof info)) return -1;
  const char* line = std::strstr(info, "tty-index:");
  return line ? std::atoi(line + std::strlen("tty-index:")) : -1;
}

struct FdScan {
  bool holdsDevice = false;  // one of its descriptors is the device
  bool holdsMaster = false;  // one is the master of the pty whose slave the device is
};

// What process pid's descriptors show of `device`; false if they cannot be read.
bool ScanDescriptors(int pid, dev_t device, FdScan* scan) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/fd", pid);
  DIR* dir = opendir(path);
  if (!dir) return false;  // another user's process, or gone
  const bool isPtySlave = major(device) == PtySlaveMajor;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    // Only descriptors on named files: stat on a socket or pipe learns nothing.
    char target[8];
    const ssize_t n = readlinkat(dirfd(dir), entry->d_name, target, sizeof target);
    if (n <= 0 || target[0] != '/') continue;
    struct stat st {};
    if (fstatat(dirfd(dir), entry->d_name, &st, 0) != 0 || !S_ISCHR(st.st_mode)) continue;
    if (st.st_rdev == device) scan->holdsDevice = true;
    if (isPtySlave && major(st.st_rdev) == PtmxMajor && minor(st.st_rdev) == PtmxMinor &&
        MasterIndex(pid, entry->d_name) == static_cast<int>(minor(device))) {
      scan->holdsMaster = true;
    }
  }
  closedir(dir);
  return true;
}

void CopyName(char* into, size_t capacity, const char* name, unsigned id) {
  if (name) {
    std::snprintf(into, capacity, "%s", name);
  } else {
    std::snprintf(into, capacity, "%u", id);
  }
}

// Owner and group names and permission bits of the device behind path.
void NoteOwnership(const char* path, OpenFailure* failure) {
  struct stat st {};
  if (stat(path, &st) != 0) return;
  failure->mode = st.st_mode & 0777;
  char buffer[4096];
  passwd pw{};
  passwd* user = nullptr;
  getpwuid_r(st.st_uid, &pw, buffer, sizeof buffer, &user);
  CopyName(failure->owner, sizeof failure->owner, user ? user->pw_name : nullptr, st.st_uid);
  group gr{};
  group* grp = nullptr;
  getgrgid_r(st.st_gid, &gr, buffer, sizeof buffer, &grp);
  CopyName(failure->group, sizeof failure->group, grp ? grp->gr_name : nullptr, st.st_gid);
}

}  // namespace

// ---- Holders ----

bool FindLockHolder(const char* path, PortHolder* holder) {
  struct stat node {};
  if (!path || stat(path, &node) != 0) return false;
  FILE* locks = std::fopen("/proc/locks", "re");
  if (!locks) return false;
  // Lines such as "1: FLOCK  ADVISORY  WRITE 1234 00:05:118 0 EOF"; waiters
  // read "1: -> FLOCK ..." and hold nothing.
  char line[256];
  bool found = false;
  while (!found && std::fgets(line, sizeof line, locks)) {
    char kind[16];
    int pid = 0;
    unsigned devMajor = 0, devMinor = 0;
    unsigned long inode = 0;
    if (std::sscanf(line, "%*d: %15s %*s %*s %d %x:%x:%lu", kind, &pid, &devMajor, &devMinor,
                    &inode) != 5) {
      continue;
    }
    if (std::strcmp(kind, "FLOCK") != 0 || pid <= 0 || pid == getpid()) continue;
    if (devMajor != major(node.st_dev) || devMinor != minor(node.st_dev) || inode != node.st_ino) continue;
    found = NameHolder(pid, HoldKind::Lock, holder);  // a holder that is gone no longer counts
  }
  std::fclose(locks);
  return found;
}

bool FindOpenHolder(dev_t device, PortHolder* holder) {
  DIR* proc = opendir("/proc");
  if (!proc) return false;
  const int self = getpid();
  bool found = false;
  while (dirent* entry = readdir(proc)) {
    int pid = 0;
    if (!ParsePid(entry->d_name, &pid) || pid == self) continue;
    FdScan scan;
    if (!ScanDescriptors(pid, device, &scan)) continue;
    // A process holding the pty's master too is the line's far end (a
    // simulated unit keeps the slave open so that it never sees a hang-up).
    if (scan.holdsDevice && !scan.holdsMaster && NameHolder(pid, HoldKind::Open, holder)) {
      found = true;
      break;
    }
  }
  closedir(proc);
  return found;
}

bool FindPortHolder(const char* path, PortHolder* holder) {
  if (FindLockHolder(path, holder)) return true;
  struct stat st {};
  return path && stat(path, &st) == 0 && S_ISCHR(st.st_mode) && FindOpenHolder(st.st_rdev, holder);
}

// ---- Causes ----

OpenCause OpenCauseOf(int error) {
  switch (error) {
    case 0: return OpenCause::None;
    case EACCES:
    case EPERM: return OpenCause::Permission;
    case ENOENT:
    case ENOTDIR:
    case ENODEV:
    case ENXIO:
    case EIO: return OpenCause::NotPresent;  // a tty node with no hardware or no master behind it
    case EBUSY:
    case EWOULDBLOCK: return OpenCause::Held;
    default: return OpenCause::Other;
  }
}

OpenFailure ExplainOpenFailure(const char* path, int error) {
  OpenFailure failure;
  failure.cause = OpenCauseOf(error);
  failure.error = error;
  std::snprintf(failure.path, sizeof failure.path, "%s", path ? path : "");
  if (!path) return failure;
  if (failure.cause == OpenCause::Permission) NoteOwnership(path, &failure);
  if (failure.cause == OpenCause::Held) {
    PortHolder seen;
    if (FindPortHolder(path, &seen)) failure.holder = seen;
    // EWOULDBLOCK: another flock(); EBUSY: another opener set exclusive mode.
    failure.holder.how = error == EBUSY ? HoldKind::Exclusive : HoldKind::Lock;
  }
  return failure;
}

OpenFailure HeldOpenFailure(const char* path, const PortHolder& holder) {
  OpenFailure failure;
  failure.cause = OpenCause::Held;
  std::snprintf(failure.path, sizeof failure.path, "%s", path ? path : "");
  failure.holder = holder;
  return failure;
}
