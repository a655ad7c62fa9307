#include "link/serial_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

// ---- Module state ----

std::atomic<uint8_t> RxActivity{0};
std::atomic<uint8_t> TxActivity{0};
int ReceivedCount = 0;

namespace {

static_assert(PortCount == PortMapEntries);

int PortFd = -1;                        // the open port; -1 when closed
termios SavedSettings{};                // the device's settings before we opened it
bool HaveSavedSettings = false;
bool HaveExclusive = false;             // TIOCEXCL is ours to clear again
OpenFailure Failure;                    // why the last open failed
std::atomic<int64_t> TickAdjustMs{0};   // added to the steady clock by SetTickCount

// ---- Opening and closing ----

bool ApplyPortSettings(int fd) {
  termios tio{};
  if (tcgetattr(fd, &tio) != 0) return false;
  SavedSettings = tio;
  HaveSavedSettings = true;
  cfmakeraw(&tio);  // binary; no XON/XOFF, no character replacement or stripping
  tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8 | CREAD | CLOCAL;
  tio.c_iflag &= ~(IXON | IXOFF | IXANY | INPCK | PARMRK | IGNPAR);
  tio.c_cc[VMIN] = 0;  // reads return what is there; poll does the waiting
  tio.c_cc[VTIME] = 0;
  if (cfsetispeed(&tio, B38400) != 0 || cfsetospeed(&tio, B38400) != 0) return false;
  if (tcsetattr(fd, TCSANOW, &tio) != 0) return false;
  int lines = TIOCM_DTR | TIOCM_RTS;
  if (ioctl(fd, TIOCMBIS, &lines) != 0 && errno != ENOTTY && errno != EINVAL) return false;
  return true;
}

// Like an exclusive open on Windows, where a second opener fails. flock
// keeps out other cooperating programs; TIOCEXCL every later non-root opener.
// Root passes another holder's TIOCEXCL, so it is looked at first: such a
// port is busy, and the flag stays its holder's. A program that opened the
// device without either (a terminal, a script) would take answer bytes: the
// open fails beside it too. Errno is kept for the cause.
bool TakeExclusively(int fd, PortHolder* other) {
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
  int exclusive = 0;
  if (ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive) {
    errno = EBUSY;
    return false;
  }
  struct stat device {};
  if (fstat(fd, &device) == 0 && FindOpenHolder(device.st_rdev, other)) return false;
  HaveExclusive = ioctl(fd, TIOCEXCL) == 0;
  return HaveExclusive;
}

// Blocking writes from here on; reads wait in poll, never in read.
bool MakeWritesBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

void ReleasePort() {
  if (PortFd < 0) return;
  if (HaveSavedSettings) tcsetattr(PortFd, TCSANOW, &SavedSettings);
  HaveSavedSettings = false;
  // The exclusive flag belongs to the tty, not to our descriptor: clear it
  // only if we set it, never another holder's.
  if (HaveExclusive) ioctl(PortFd, TIOCNXCL);
  HaveExclusive = false;
  close(PortFd);  // drops the flock too
  PortFd = -1;
}

// ---- Read call ----

// One read call: returns when `want` bytes are in or 100 ms after it began.
int ReadCall(uint8_t* into, int want) {
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + milliseconds(ReadCallTimeoutMs);
  int got = 0;
  while (got < want) {
    const auto left = deadline - steady_clock::now();
    if (left <= steady_clock::duration::zero()) break;
    pollfd p{PortFd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(ceil<milliseconds>(left).count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (ready == 0) continue;  // the deadline check above ends the call
    const ssize_t n = read(PortFd, into + got, static_cast<size_t>(want - got));
    if (n > 0) {
      got += static_cast<int>(n);
    } else if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      continue;
    } else {
      // A line that went away answers at once; sit out the call's time so
      // that a wait on a dead line does not spin.
      std::this_thread::sleep_until(deadline);
      break;
    }
  }
  return got;
}

// Milliseconds of the steady clock, the base of the tick counter.
int64_t SteadyMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void EndIfAborted() {
  if (AbortRequested()) EndOperationFromLink(1);
}

}  // namespace

// ---- Port names and table ----

const char* PortName(char digit) {
  static const char* const Names[PortCount] = {"COM1", "COM2", "COM3", "COM4"};
  const int index = digit - '1';
  return index >= 0 && index < PortCount ? Names[index] : nullptr;
}

const char* PortPath(int index) {
  if (index < 0 || index >= PortCount) return nullptr;
  return CurrentPortMap().paths[index];
}

bool SetPortPath(int index, const char* path) { return SetPortMapEntry(index, path); }

// ---- Open, close, purge ----

namespace {

// Keeps why the open of port `index` failed, then releases it as ClosePort does.
bool RefuseOpen(int index, OpenFailure failure) {
  failure.portIndex = index;
  failure.source = CurrentPortMap().sources[index];
  Failure = failure;
  ClosePort();
  return false;
}

}  // namespace

bool OpenPort(char digit) {
  ReleasePort();
  Failure = OpenFailure{};
  const int index = digit - '1';
  const char* path = PortPath(index);
  if (!path) {  // no such COM entry: nothing to explain
    ClosePort();
    return false;
  }
  PortFd = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (PortFd < 0) return RefuseOpen(index, ExplainOpenFailure(path, errno));
  PortHolder other;
  if (!TakeExclusively(PortFd, &other)) {
    return RefuseOpen(index, other.pid ? HeldOpenFailure(path, other) : ExplainOpenFailure(path, errno));
  }
  if (!ApplyPortSettings(PortFd) || !MakeWritesBlocking(PortFd)) {
    return RefuseOpen(index, ExplainOpenFailure(path, errno));
  }
  PurgePort();
  char baud[16];
  std::snprintf(baud, sizeof baud, "%d", BaudRate);
  ShowPortState(baud);
  return true;
}

const OpenFailure& LastOpenFailure() { return Failure; }

void ClosePort() {
  ReleasePort();
  ShowPortState("CLOSED");
}

bool PortIsOpen() { return PortFd >= 0; }

void PurgePort() {
  if (PortFd >= 0) tcflush(PortFd, TCIOFLUSH);
}

// ---- Send and receive ----

bool PortWrite(const uint8_t* bytes, int count) {
  EndIfAborted();
  int sent = 0;
  while (sent < count) {
    const ssize_t n = write(PortFd, bytes + sent, static_cast<size_t>(count - sent));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The line went away (an adapter unplugged): say so, or the idle look
      // would pass for a completed read or write.
      ShowLinkError(PortWriteFailedMessage);
      EndOperationFromLink(1);
    }
    sent += static_cast<int>(n);
  }
  TxActivity = 1;
  return true;
}

bool PortReadExact(uint8_t* buffer, int count) {
  std::memset(buffer, 0, static_cast<size_t>(count));
  ReceivedCount = 0;
  int remaining = count;
  int calls = 0;
  while (remaining > 0) {
    EndIfAborted();
    if (calls == RetryCount) return false;
    const int got = ReadCall(buffer + (count - remaining), remaining);
    ++calls;
    ReceivedCount += got;
    remaining -= got;
  }
  RxActivity = 1;
  return true;
}

// ---- Time ----

uint32_t TickCount() { return static_cast<uint32_t>(SteadyMs() + TickAdjustMs.load()); }

void SetTickCount(uint32_t now) {
  TickAdjustMs = static_cast<int64_t>(now) - SteadyMs();
}

void SpinWait(uint32_t milliseconds) {
  const uint32_t start = TickCount();
  // Unsigned subtraction keeps the elapsed time right across the counter's wrap.
  // The first reading may be up to a tick late, so one tick more is waited.
  // Short sleeps between readings keep a processor free during the 1-2 s waits.
  while (static_cast<uint32_t>(TickCount() - start) <= milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}
