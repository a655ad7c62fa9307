#include "link/serial_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cstdio>
#include <cstring>

// ---- Module state ----

std::atomic<uint8_t> RxActivity{0};
std::atomic<uint8_t> TxActivity{0};

namespace {

static_assert(PortCount == PortMapEntries);

using Clock = std::chrono::steady_clock;

int PortFd = -1;                        // the open port; -1 when closed
termios SavedSettings{};                // the device's settings before we opened it
bool HaveSavedSettings = false;
bool HaveExclusive = false;             // TIOCEXCL is ours to clear again
OpenFailure Failure;                    // why the last open failed
std::atomic<int64_t> TickAdjustMs{0};   // added to the steady clock by SetTickCount
int64_t LastInputNs = INT64_MIN / 2;    // line clock when a byte last came in; long ago at start

// One byte on the line: start bit, 8 data bits, stop bit.
constexpr auto ByteTime = std::chrono::nanoseconds(10'000'000'000LL / BaudRate);
// A send (write and drain) may take three times its wire time plus this
// much before it counts as failed: room for USB adapters' latency and a
// loaded machine, while a stalled line still ends the operation.
constexpr auto SendSlack = std::chrono::milliseconds(250);
// Without an eventfd a wait is cut into slices this long, so that an abort
// is still seen soon.
constexpr auto UnsignalledSlice = std::chrono::milliseconds(10);

}  // namespace

// ---- System calls ----

static int SystemPoll(pollfd* fds, nfds_t count, const timespec* timeout) {
  return ppoll(fds, count, timeout, nullptr);
}
static ssize_t SystemRead(int fd, void* into, size_t count) { return read(fd, into, count); }
static ssize_t SystemWrite(int fd, const void* bytes, size_t count) { return write(fd, bytes, count); }
static int SystemFlush(int fd, int queue) { return tcflush(fd, queue); }
static int SystemDrain(int fd) { return tcdrain(fd); }
static int SystemQueuedOutputBytes(int fd) {
  int queued = 0;
  // TIOCOUTQ: what the driver still holds for sending; fails once the line hung up.
  return ioctl(fd, TIOCOUTQ, &queued) == 0 ? queued : -1;
}
static int64_t SystemNowNs() {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

LineCalls Line = {SystemPoll,  SystemRead,   SystemWrite,
                  SystemFlush, SystemDrain,  SystemQueuedOutputBytes,
                  SystemNowNs};

// The monotonic clock, through the table of system calls.
static Clock::time_point Now() { return Clock::time_point(std::chrono::nanoseconds(Line.NowNs())); }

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

// ---- Opening and closing ----

static bool ApplyPortSettings(int fd) {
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

static void ReleasePort() {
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

// Keeps why the open of port `index` failed, then releases it as ClosePort does.
static bool RefuseOpen(int index, OpenFailure failure) {
  failure.portIndex = index;
  failure.source = CurrentPortMap().sources[index];
  Failure = failure;
  ClosePort();
  return false;
}

bool OpenPort(char digit) {
  ReleasePort();
  Failure = OpenFailure{};
  const int index = digit - '1';
  const char* path = PortPath(index);
  if (!path) {  // no such COM entry: nothing to explain
    ClosePort();
    return false;
  }
  // A tty admits any number of openers, so the port is made ours alone
  // (ClaimPort): flock keeps out other cooperating programs, TIOCEXCL every
  // later non-root opener, and a program that opened the device without
  // either (a terminal, a script), which would take answer bytes, makes the
  // open fail beside it too. Root passes another holder's TIOCEXCL, so that
  // is looked at first: such a port is busy, and the flag stays its holder's.
  // Non-blocking for good: the open cannot hang on carrier, and every wait
  // for input or for room to write is a ppoll that an abort ends; an abort
  // ends the look into /proc too.
  PortClaim claim;
  OpenFailure failure;
  const bool claimed = ClaimPort(path, ClaimMode::Take, ApplyPortSettings, AbortRequested, &claim, &failure);
  PortFd = claim.fd;
  HaveExclusive = claim.exclusive;
  if (failure.cause == OpenCause::Stopped) {
    ReleasePort();
    EndOperationFromLink(1);
  }
  if (!claimed) return RefuseOpen(index, failure);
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

// ---- Abort signal and waits ----

// The process's one eventfd through which an abort wakes the worker; made
// on first use, never per operation. -1 if the system would not give one.
static int AbortSignalFd() {
  static const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return fd;
}

static void DrainAbortSignal() {
  uint64_t count;
  // Non-blocking: one read empties the counter, EAGAIN when nothing is pending.
  while (read(AbortSignalFd(), &count, sizeof count) < 0 && errno == EINTR) {
  }
}

void SignalAbort() {
  const uint64_t one = 1;
  // Non-blocking; presses cannot fill the counter, so only EINTR is worth a retry.
  while (write(AbortSignalFd(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void ClearAbortSignal() { DrainAbortSignal(); }

// Discards what the driver has not sent yet: after an abort or a failure no
// more bytes may reach the unit, and closing a tty that still has output
// queued would wait for it.
static void DropUnsentOutput() {
  if (PortFd >= 0) Line.Flush(PortFd, TCOFLUSH);
}

static void EndIfAborted() {
  if (!AbortRequested()) return;
  DropUnsentOutput();
  EndOperationFromLink(1);
}

// A failed send or a dead line: the box, then the end of the operation.
[[noreturn]] static void FailLine(LineFailure failure) {
  DropUnsentOutput();
  ShowLineFailure(failure);
  EndOperationFromLink(1);
}

static timespec ToTimespec(Clock::duration span) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(span).count();
  return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

// The one way the worker waits: until fd (none when -1) reports one of
// events, or the deadline passes, or an abort is requested, which ends the
// operation here. Answers fd's revents, 0 at the deadline.
static short WaitLineOrAbort(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    EndIfAborted();
    auto left = deadline - Now();
    if (left <= Clock::duration::zero()) return 0;
    const int signal = AbortSignalFd();
    if (signal < 0) left = std::min<Clock::duration>(left, UnsignalledSlice);
    pollfd p[2] = {{fd, events, 0}, {signal, POLLIN, 0}};
    const timespec timeout = ToTimespec(left);
    // ppoll for its nanosecond time-out: a pause for a few bytes' wire time
    // is well below a millisecond. EINTR, or a failure that leaves nothing
    // to wait on, is tried again until the deadline.
    if (Line.Poll(p, 2, &timeout) < 0) continue;
    // Emptied before the loop's top looks at the abort bit, so that an abort
    // signalled after that look still wakes the next ppoll.
    if (p[1].revents != 0) DrainAbortSignal();
    if (p[0].revents != 0) return p[0].revents;
  }
}

// ---- Time ----

// Milliseconds of the monotonic clock, the base of the tick counter.
static int64_t SteadyMs() { return Line.NowNs() / 1'000'000; }

uint32_t TickCount() { return static_cast<uint32_t>(SteadyMs() + TickAdjustMs.load()); }

void SetTickCount(uint32_t now) {
  TickAdjustMs = static_cast<int64_t>(now) - SteadyMs();
}

void SpinWait(uint32_t milliseconds) {
  const uint32_t start = TickCount();
  // Unsigned subtraction keeps the elapsed time right across the counter's wrap.
  // The first reading may be up to a tick late, so one tick more is waited.
  // What is left is slept on the abort signal: an abort ends the wait at
  // once, and a 2 s wait costs the worker a wake-up or two.
  for (;;) {
    const uint32_t elapsed = TickCount() - start;
    if (elapsed > milliseconds) return;
    const int64_t left = static_cast<int64_t>(milliseconds) - elapsed + 1;
    WaitLineOrAbort(-1, 0, Now() + std::chrono::milliseconds(left));
  }
}

// ---- Receive ----

// After a read that left bytes missing: sleep for the time they need on the
// line (at most until the call's deadline) instead of waking for every byte;
// an abort still ends the sleep at once.
static void AwaitMissingBytes(int missing, Clock::time_point deadline) {
  WaitLineOrAbort(-1, 0, std::min(deadline, Now() + missing * ByteTime));
}

// Reads what has already arrived, without waiting; 0 when nothing has.
static int TakeWhatIsThere(uint8_t* into, int room) {
  ssize_t n;
  do {
    n = Line.Read(PortFd, into, static_cast<size_t>(room));
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return 0;
  LastInputNs = Line.NowNs();
  return static_cast<int>(n);
}

// One read call: returns when `want` bytes are in or timeoutMs after it began;
// -1 when the line is gone (an adapter unplugged, the far end hung up).
static int ReadCall(uint8_t* into, int want, int timeoutMs) {
  const auto deadline = Now() + std::chrono::milliseconds(timeoutMs);
  int got = 0;
  while (got < want) {
    const short ready = WaitLineOrAbort(PortFd, POLLIN, deadline);
    if (ready == 0) {
      // The call's time is up. What came in while it slept for missing
      // bytes arrived within the call and counts.
      got += TakeWhatIsThere(into + got, want - got);
      break;
    }
    // VMIN and VTIME are 0, so read never blocks. After poll has answered,
    // 0 or EIO means the line hung up; a quiet line never gets here.
    const ssize_t n = Line.Read(PortFd, into + got, static_cast<size_t>(want - got));
    if (n > 0) {
      LastInputNs = Line.NowNs();
      got += static_cast<int>(n);
      if (got < want) AwaitMissingBytes(want - got, deadline);
    } else if (n < 0 && (errno == EINTR || (errno == EAGAIN && !(ready & (POLLHUP | POLLERR))))) {
      continue;
    } else {
      return -1;
    }
  }
  return got;
}

int PortReadExact(uint8_t* buffer, int count) {
  std::memset(buffer, 0, static_cast<size_t>(count));
  int received = 0;
  for (int calls = 0; received < count; ++calls) {
    EndIfAborted();
    if (calls == RetryCount) return received;
    const int got = ReadCall(buffer + received, count - received, ReadCallTimeoutMs);
    if (got < 0) FailLine(LineFailure::LineGone);
    received += got;
  }
  RxActivity = 1;
  return received;
}

void PurgePort() {
  if (PortFd >= 0) Line.Flush(PortFd, TCIOFLUSH);
}

bool PurgeUntilQuiet(int quietMs, int limitMs) {
  if (PortFd < 0) return false;
  const auto limit = Now() + std::chrono::milliseconds(limitMs);
  // The time since the last byte came in counts towards the quiet: after a
  // long silence only what is already waiting is looked at, so the first
  // request of an operation costs no wait, while the next one, right after an
  // answer, still waits out the rest of quietMs for a repeat on its way.
  const int64_t silentMs = (Line.NowNs() - LastInputNs) / 1000000;
  int window = quietMs;
  if (silentMs >= quietMs) {
    window = 0;
  } else if (silentMs > 0) {
    window = quietMs - static_cast<int>(silentMs);
  }
  uint8_t dropped[256];
  bool quiet = false;
  do {
    // A read call that gets nothing in its window: the line is quiet. One
    // that gets bytes drops them and starts a whole quiet time over. A dead
    // line counts as quiet: the request's send then says what happened.
    quiet = ReadCall(dropped, sizeof dropped, window) <= 0;
    window = quietMs;
  } while (!quiet && Now() < limit);
  Line.Flush(PortFd, TCIFLUSH);
  return quiet;
}

// ---- Send ----

// Writes all bytes by the deadline. The descriptor is non-blocking, so a
// line that takes nothing holds the worker only in a wait that an abort ends.
static bool WriteAll(const uint8_t* bytes, int count, Clock::time_point deadline) {
  bool ok = true;
  int sent = 0;
  while (ok && sent < count) {
    const ssize_t n = Line.Write(PortFd, bytes + sent, static_cast<size_t>(count - sent));
    if (n > 0) {
      sent += static_cast<int>(n);
    } else if (n < 0 && errno == EAGAIN) {
      ok = (WaitLineOrAbort(PortFd, POLLOUT, deadline) & POLLOUT) != 0;
    } else {
      ok = n < 0 && errno == EINTR;  // anything else: the line went away
    }
  }
  return ok;
}

// Returns once the written bytes are on the line; false at the deadline or
// when the line is gone. tcdrain alone can be neither bounded nor woken by
// an abort (on a stalled line it blocks without limit), so the driver's
// queue is watched instead, sleeping on the abort signal for the wire time
// of what is still queued. Once the queue is empty, tcdrain waits out the
// last bytes in the UART's FIFO, a few milliseconds at most.
static bool DrainOutput(Clock::time_point deadline) {
  for (;;) {
    const int queued = Line.QueuedOutputBytes(PortFd);
    if (queued < 0) return false;
    if (queued == 0) break;
    if (Now() >= deadline) return false;
    WaitLineOrAbort(-1, 0, std::min(deadline, Now() + queued * ByteTime));
  }
  while (Line.Drain(PortFd) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

bool PortWrite(const uint8_t* bytes, int count) {
  EndIfAborted();
  // write() only hands the bytes to the driver; the send is done when they
  // are on the line: only then may the answer's read calls start, and only
  // then does the send lamp light.
  const auto deadline = Now() + SendSlack + 3 * count * ByteTime;
  // A failure says so, or the idle look would pass for a completed read or write.
  if (!WriteAll(bytes, count, deadline) || !DrainOutput(deadline)) FailLine(LineFailure::SendFailed);
  TxActivity = 1;
  return true;
}
