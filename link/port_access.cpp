#include "link/port_access.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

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

// ---- The look through /proc ----

// Directory entries straight from getdents64 into a buffer of the caller's:
// no DIR stream (and no allocation) per process.
struct DirEntries {
  int fd;
  char* buffer;
  size_t capacity;
  long used = 0, at = 0;
};

// The next entry's name; nullptr at the end or on a read error.
const char* NextEntry(DirEntries* d, unsigned char* type) {
  for (;;) {
    if (d->at >= d->used) {
      d->used = syscall(SYS_getdents64, d->fd, d->buffer, d->capacity);
      d->at = 0;
      if (d->used <= 0) return nullptr;
    }
    const auto* entry = reinterpret_cast<const dirent64*>(d->buffer + d->at);
    d->at += entry->d_reclen;
    if (entry->d_name[0] == '.') continue;
    *type = entry->d_type;
    return entry->d_name;
  }
}

// One process's descriptors as the look sees them.
enum class FdsSeen { Unreadable, Gone, Without, With };

bool IsPtmx(dev_t rdev) { return major(rdev) == PtmxMajor && minor(rdev) == PtmxMinor; }

// Whether one of fdDir's descriptors is the master of pty `index`; each
// /dev/ptmx descriptor's fdinfo says which pty it is.
bool HoldsMaster(int pid, int fdDir, char* buffer, size_t capacity, int index) {
  lseek(fdDir, 0, SEEK_SET);
  DirEntries d{fdDir, buffer, capacity};
  unsigned char type = 0;
  while (const char* name = NextEntry(&d, &type)) {
    struct stat st {};
    if (fstatat(fdDir, name, &st, 0) == 0 && S_ISCHR(st.st_mode) && IsPtmx(st.st_rdev) &&
        MasterIndex(pid, name) == index) {
      return true;
    }
  }
  return false;
}

// A look asks this every CutEvery descriptors of a process, so that a
// process with very many of them holds neither an abort nor the other
// threads: whether the look is over (a holder found elsewhere, or stopped);
// stop, on the one thread that may ask it, ends the look for all.
struct LookCut {
  std::atomic<bool>* over = nullptr;
  bool (*stop)() = nullptr;
  bool* stopped = nullptr;
};
constexpr int CutEvery = 64;

bool CutNow(const LookCut& cut) {
  if (cut.over && cut.over->load()) return true;
  if (!cut.stop || !cut.stop()) return false;
  *cut.stopped = true;
  if (cut.over) *cut.over = true;
  return true;
}

// Whether process pid has the device open. One fstatat per descriptor: the
// device number of what it refers to, without reading the link's text.
// exceptFd: a descriptor of pid's that does not count (-1: none). Unless
// farEndCounts, the far end of a pty does not count either: a process that
// holds its master too (a simulated unit keeps the slave open so that it
// never sees a hang-up).
FdsSeen LookAtProcess(int procDir, const char* pid, dev_t device, int exceptFd, bool farEndCounts, char* buffer,
                      size_t capacity, const LookCut& cut = {}) {
  char path[32];
  std::snprintf(path, sizeof path, "%s/fd", pid);
  const int fdDir = openat(procDir, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fdDir < 0) return errno == ENOENT ? FdsSeen::Gone : FdsSeen::Unreadable;
  DirEntries d{fdDir, buffer, capacity};
  bool holds = false;
  unsigned char type = 0;
  int looked = 0;
  while (const char* name = NextEntry(&d, &type)) {
    if (++looked % CutEvery == 0 && CutNow(cut)) break;
    struct stat st {};
    if (fstatat(fdDir, name, &st, 0) != 0 || st.st_rdev != device || !S_ISCHR(st.st_mode)) continue;
    if (exceptFd >= 0 && std::atoi(name) == exceptFd) continue;
    holds = true;
    break;
  }
  if (holds && !farEndCounts && major(device) == PtySlaveMajor) {
    holds = !HoldsMaster(std::atoi(pid), fdDir, buffer, capacity, static_cast<int>(minor(device)));
  }
  close(fdDir);
  return holds ? FdsSeen::With : FdsSeen::Without;
}

constexpr size_t EntryBufferSize = 16384;

// Whether this process has the device open on a descriptor other than
// exceptFd, also as the pty's far end: none of its own descriptors leaves an
// exclusive flag behind while it lives.
bool OwnOtherDescriptor(dev_t device, int exceptFd) {
  const int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return false;
  alignas(dirent64) char buffer[EntryBufferSize];
  const FdsSeen seen = LookAtProcess(proc, "self", device, exceptFd, true, buffer, sizeof buffer);
  close(proc);
  return seen == FdsSeen::With;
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
    if (std::sscanf(line, "%*d: %15s %*s %*s %d %x:%x:%lu", kind, &pid, &devMajor, &devMinor, &inode) != 5) {
      continue;
    }
    if (std::strcmp(kind, "FLOCK") != 0 || pid <= 0 || pid == getpid()) continue;
    if (devMajor != major(node.st_dev) || devMinor != minor(node.st_dev) || inode != node.st_ino) continue;
    found = NameHolder(pid, HoldKind::Lock, holder);  // a holder that is gone no longer counts
  }
  std::fclose(locks);
  return found;
}

namespace {

// Whether this process may read every process's descriptors: root, or a
// holder of CAP_SYS_PTRACE in its effective set.
bool MayReadAllDescriptors() {
  if (geteuid() == 0) return true;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  return syscall(SYS_capget, &header, data) == 0 && (data[0].effective & (1u << CAP_SYS_PTRACE)) != 0;
}

// Whether another user's process can be ruled out unread: the owner of its
// /proc entry (root for one that is not dumpable) is not this user, so its
// descriptors are closed to us; one stat instead of a refused open.
bool OthersProcess(int proc, const char* pid, uid_t self) {
  struct stat st {};
  return fstatat(proc, pid, &st, 0) == 0 && st.st_uid != self;
}

}  // namespace

namespace {

// The processes of one look, shared by the threads that look at them: each
// takes the next one until none is left, or one has found a holder, or the
// look is stopped.
struct SharedLook {
  std::vector<int> pids;
  dev_t device = 0;
  int proc = -1;
  bool readAll = false;
  uid_t user = 0;
  std::atomic<size_t> next{0};
  std::atomic<bool> over{false};
  std::atomic<int> holderPid{0};
  std::atomic<int> unreadable{0};
};

// Looks at processes of the shared list; stop (main thread only) may end the look.
void LookAtShare(SharedLook* look, bool (*stop)(), bool* stopped) {
  alignas(dirent64) static thread_local char fdBuffer[EntryBufferSize];
  for (;;) {
    if (look->over) return;
    if (stop && stop()) {
      *stopped = true;
      look->over = true;
      return;
    }
    const size_t i = look->next++;
    if (i >= look->pids.size()) return;
    char name[16];
    std::snprintf(name, sizeof name, "%d", look->pids[i]);
    if (!look->readAll && OthersProcess(look->proc, name, look->user)) {
      ++look->unreadable;
      continue;
    }
    const LookCut cut{&look->over, stop, stopped};
    const FdsSeen fds = LookAtProcess(look->proc, name, look->device, -1, false, fdBuffer, sizeof fdBuffer, cut);
    if (look->over) return;
    if (fds == FdsSeen::Unreadable) ++look->unreadable;
    if (fds == FdsSeen::With) {
      int none = 0;
      look->holderPid.compare_exchange_strong(none, look->pids[i]);
      look->over = true;
      return;
    }
  }
}

// Below this many processes one thread looks at them all; above it, up to
// MaxLookThreads share them (the kernel's work per descriptor is the cost,
// and it runs on every core at once).
constexpr size_t ProcessesPerThread = 256;
constexpr unsigned MaxLookThreads = 16;

}  // namespace

bool FindOpenHolder(dev_t device, PortHolder* holder, bool (*stop)(), OpenerScan* scan) {
  SharedLook look;
  look.device = device;
  look.readAll = MayReadAllDescriptors();
  look.user = geteuid();
  look.proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (look.proc < 0) return false;
  alignas(dirent64) static thread_local char procBuffer[EntryBufferSize];
  DirEntries entries{look.proc, procBuffer, sizeof procBuffer};
  const int self = getpid();
  OpenerScan seen;
  unsigned char type = 0;
  size_t listed = 0;
  while (const char* name = NextEntry(&entries, &type)) {
    // The listing itself takes a while at 10,000.
    if (stop && listed++ % CutEvery == 0 && stop()) {
      close(look.proc);
      seen.stopped = true;
      if (scan) *scan = seen;
      return false;
    }
    int pid = 0;
    if ((type != DT_DIR && type != DT_UNKNOWN) || !ParsePid(name, &pid) || pid == self) continue;
    look.pids.push_back(pid);
  }
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const size_t wanted = std::min<size_t>({MaxLookThreads, cores, look.pids.size() / ProcessesPerThread + 1});
  std::vector<std::thread> helpers;
  for (size_t i = 1; i < wanted; ++i) {
    try {
      helpers.emplace_back(LookAtShare, &look, nullptr, nullptr);
    } catch (const std::system_error&) {
      break;  // fewer threads look, no slower than one
    }
  }
  LookAtShare(&look, stop, &seen.stopped);
  for (std::thread& t : helpers) t.join();
  close(look.proc);
  seen.unreadable = look.unreadable;
  // A holder that is gone by now no longer counts.
  const bool found = !seen.stopped && look.holderPid != 0 && NameHolder(look.holderPid, HoldKind::Open, holder);
  if (scan) *scan = seen;
  return found;
}

bool FindPortHolder(const char* path, PortHolder* holder, bool (*stop)()) {
  if (FindLockHolder(path, holder)) return true;
  struct stat st {};
  return path && stat(path, &st) == 0 && S_ISCHR(st.st_mode) && FindOpenHolder(st.st_rdev, holder, stop);
}

bool IsKernelConsole(dev_t device) {
  // /proc/consoles: "ttyS0                -W- (EC  p a)    4:64", the device number last.
  if (FILE* consoles = std::fopen("/proc/consoles", "re")) {
    char line[256];
    bool found = false;
    while (!found && std::fgets(line, sizeof line, consoles)) {
      line[std::strcspn(line, "\n")] = '\0';
      const char* last = std::strrchr(line, ' ');
      unsigned devMajor = 0, devMinor = 0;
      found =
          last && std::sscanf(last + 1, "%u:%u", &devMajor, &devMinor) == 2 && makedev(devMajor, devMinor) == device;
    }
    std::fclose(consoles);
    if (found) return true;
  }
  char cmdline[4096];
  if (!ReadProcFile("/proc/cmdline", cmdline, sizeof cmdline)) return false;
  for (const char* at = cmdline; (at = std::strstr(at, "console=")) != nullptr; at += 8) {
    if (at != cmdline && at[-1] != ' ') continue;
    char name[64];
    if (std::sscanf(at + 8, "%63[^, \n]", name) != 1 || std::strchr(name, '/')) continue;
    char path[80];
    std::snprintf(path, sizeof path, "/dev/%s", name);
    struct stat st {};
    if (stat(path, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == device) return true;
  }
  return false;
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
    case ENOTTY: return OpenCause::NotSerial;
    case EBUSY:
    case EWOULDBLOCK: return OpenCause::Held;
    default: return OpenCause::Other;
  }
}

OpenFailure ExplainOpenFailure(const char* path, int error, bool (*stop)()) {
  OpenFailure failure;
  failure.cause = OpenCauseOf(error);
  failure.error = error;
  std::snprintf(failure.path, sizeof failure.path, "%s", path ? path : "");
  if (!path) return failure;
  if (failure.cause == OpenCause::Permission) NoteOwnership(path, &failure);
  if (failure.cause == OpenCause::Held) {
    PortHolder seen;
    if (FindPortHolder(path, &seen, stop)) failure.holder = seen;
    if (stop && stop()) failure.cause = OpenCause::Stopped;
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

// ---- The open ----

namespace {

bool Refuse(OpenFailure* failure, OpenFailure why) {
  *failure = why;
  return false;
}

OpenFailure StoppedOpen() {
  OpenFailure failure;
  failure.cause = OpenCause::Stopped;
  return failure;
}

// Exclusive mode is set on the device. Either its holder is seen (busy), or
// not, which is only sure of a stale flag when every process could be looked
// at and this one has the device on no other descriptor either. False with
// *failure when the device is busy.
bool JudgeExclusiveMode(const char* path, const struct stat& device, PortClaim* claim, bool (*stop)(),
                        OpenFailure* failure) {
  PortHolder holder;
  OpenerScan scan;
  const bool seen = FindOpenHolder(device.st_rdev, &holder, stop, &scan);
  if (scan.stopped) return Refuse(failure, StoppedOpen());
  if (!seen && scan.unreadable == 0 && !OwnOtherDescriptor(device.st_rdev, claim->fd)) {
    claim->staleFlag = true;
    return true;
  }
  OpenFailure held = HeldOpenFailure(path, holder);
  held.error = EBUSY;
  held.holder.how = HoldKind::Exclusive;
  return Refuse(failure, held);
}

}  // namespace

bool ClaimPort(const char* path, ClaimMode mode, bool (*setUp)(int fd), bool (*stop)(), PortClaim* claim,
               OpenFailure* failure) {
  *claim = PortClaim{};
  *failure = OpenFailure{};
  if (!path) return false;
  claim->fd = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (claim->fd < 0) return Refuse(failure, ExplainOpenFailure(path, errno, stop));
  termios settings{};
  if (tcgetattr(claim->fd, &settings) != 0) return Refuse(failure, ExplainOpenFailure(path, errno));
  if (flock(claim->fd, LOCK_EX | LOCK_NB) != 0) return Refuse(failure, ExplainOpenFailure(path, errno, stop));
  struct stat device {};
  if (fstat(claim->fd, &device) != 0) return Refuse(failure, ExplainOpenFailure(path, errno));
  int exclusive = 0;
  if (ioctl(claim->fd, TIOCGEXCL, &exclusive) == 0 && exclusive) {
    if (!JudgeExclusiveMode(path, device, claim, stop, failure)) return false;
    // Root's open got past the stale flag: it is this claim's now, so that release clears it.
    claim->exclusive = mode != ClaimMode::Probe;
    claim->looked = true;
  } else if (mode != ClaimMode::TakeUnlooked) {
    PortHolder other;
    OpenerScan scan;
    const bool seen = FindOpenHolder(device.st_rdev, &other, stop, &scan);
    if (scan.stopped) return Refuse(failure, StoppedOpen());
    if (seen) return Refuse(failure, HeldOpenFailure(path, other));
    claim->looked = true;
  }
  if (!setUp(claim->fd)) return Refuse(failure, ExplainOpenFailure(path, errno));
  if (mode != ClaimMode::Probe && !claim->exclusive) {
    if (ioctl(claim->fd, TIOCEXCL) != 0) return Refuse(failure, ExplainOpenFailure(path, errno));
    claim->exclusive = true;
  }
  return true;
}

// ---- A look beside the operation ----

namespace {

// One look on a thread of its own, shared by that thread and the one that
// began it, so that a stopped look needs no waiting for: it ends on its own
// within a process's look, and the last of the two lets it go. The thread
// writes the result, then sets `finished`, then signals `done`.
struct BesideLook {
  std::atomic<bool> stop{false};
  std::atomic<bool> finished{false};
  int done = -1;  // eventfd
  dev_t device = 0;
  bool found = false;
  bool stopped = false;
  PortHolder holder;
  ~BesideLook() {
    if (done >= 0) close(done);
  }
};
std::shared_ptr<BesideLook> Beside;           // the look begun last, until it is ended
thread_local BesideLook* ThisLook = nullptr;  // on a look's own thread

bool BesideLookStopped() { return ThisLook->stop.load(); }

void RunBesideLook(const std::shared_ptr<BesideLook>& look) {
  ThisLook = look.get();
  OpenerScan scan;
  look->found = FindOpenHolder(look->device, &look->holder, BesideLookStopped, &scan);
  look->stopped = scan.stopped;
  look->finished.store(true, std::memory_order_release);
  const uint64_t one = 1;
  while (write(look->done, &one, sizeof one) < 0 && errno == EINTR) {}
}

}  // namespace

bool BeginOpenerLook(dev_t device) {
  EndOpenerLook(true, nullptr);
  auto look = std::make_shared<BesideLook>();
  look->done = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (look->done < 0) return false;
  look->device = device;
  try {
    std::thread(RunBesideLook, look).detach();
  } catch (const std::system_error&) {
    return false;
  }
  Beside = std::move(look);
  return true;
}

int OpenerLookDoneFd() { return Beside ? Beside->done : -1; }

int EndOpenerLook(bool stop, PortHolder* holder) {
  if (!Beside) return -1;
  const std::shared_ptr<BesideLook> look = std::move(Beside);
  Beside.reset();
  if (stop) {
    look->stop = true;
    return -1;
  }
  while (!look->finished.load(std::memory_order_acquire)) {
    pollfd over{look->done, POLLIN, 0};
    poll(&over, 1, -1);
  }
  if (look->stopped) return -1;
  if (!look->found) return 0;
  if (holder) *holder = look->holder;
  return 1;
}

void ReleaseClaim(PortClaim* claim) {
  if (claim->fd >= 0) {
    // The exclusive flag belongs to the tty, not to the descriptor: clear it
    // only where this claim set or took it, never another holder's.
    if (claim->exclusive) ioctl(claim->fd, TIOCNXCL);
    close(claim->fd);
  }
  *claim = PortClaim{};
}

bool ReapplyOwnSettings(int fd) {
  termios settings{};
  return tcgetattr(fd, &settings) == 0 && tcsetattr(fd, TCSANOW, &settings) == 0;
}
