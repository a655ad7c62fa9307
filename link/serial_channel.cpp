#include "link/serial_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// ---- Module state ----

std::atomic<uint8_t> RxActivity{0};
std::atomic<uint8_t> TxActivity{0};

namespace {

static_assert(PortCount == PortMapEntries);

using Clock = std::chrono::steady_clock;

int PortFd = -1;          // the open port; -1 when closed
termios SavedSettings{};  // the device's settings before we opened it
bool HaveSavedSettings = false;
bool HaveExclusive = false;            // TIOCEXCL is ours to clear again
OpenFailure Failure;                   // why the last open failed
std::atomic<int64_t> TickAdjustMs{0};  // added to the steady clock by SetTickCount
int64_t LastInputNs = INT64_MIN / 2;   // line clock when a byte last came in; long ago at start
int LatencyMs = 0;                     // the open port's own delivery latency
uint32_t Session = 0;                  // counts successful opens
int PortIndex = -1;                    // the open port's COM index
dev_t PortDevice = 0;                  // the open port's device number
bool LookPending = false;              // the open's look for other openers runs beside the operation
bool LaterOpeners = false;             // the node was opened since the open, by a holder not yet looked for
int OpenWatch = -1;                    // the open port's watch (inotify) on its node for opens; -1: none
uint32_t SendCount = 0;                // counts sends begun (SendsBegun)

constexpr LinkUpCalls NoLayerAbove{};
constinit const LinkUpCalls* Up = &NoLayerAbove;  // the layer above's calls (InstallLinkUpCalls)

// One byte on the line: start bit, 8 data bits, stop bit.
constexpr auto ByteTime = std::chrono::nanoseconds(10'000'000'000LL / BaudRate);
// A send (write and drain) may take three times its wire time plus this
// much before it counts as failed: room for USB adapters' latency and a
// loaded machine, while a stalled line still ends the operation.
constexpr auto SendSlack = std::chrono::milliseconds(250);
// Without an eventfd a wait is cut into slices this long, so that an abort
// is still seen soon.
constexpr auto UnsignalledSlice = std::chrono::milliseconds(10);
// ttyUSB*: the USB serial adapters' tty major.
constexpr unsigned UsbSerialMajor = 188;
// pts/*: the Unix 98 pty slaves' majors.
constexpr unsigned PtySlaveFirstMajor = 136;
constexpr unsigned PtySlaveMajors = 8;

}  // namespace

// ---- Calls up ----

void InstallLinkUpCalls(const LinkUpCalls* calls) { Up = calls ? calls : &NoLayerAbove; }

static bool AbortRequested() { return Up->AbortRequested(); }

[[noreturn]] static void EndOperationFromLink(int code) {
  Up->EndOperation(code);
  std::abort();  // an ending that returned would leave the link mid-wait
}

static void ShowPortState(const char* text) { Up->ShowPortState(text); }

static void ShowLineFailure(LineFailure failure) { Up->ShowLineFailure(failure); }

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
// A small decimal number from a sysfs attribute; -1 when there is none.
static int ReadNumberFile(const char* path) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[16] = {};
  ssize_t n;
  while ((n = read(fd, text, sizeof text - 1)) < 0 && errno == EINTR) {}
  close(fd);
  if (n <= 0 || text[0] < '0' || text[0] > '9') return -1;
  return std::atoi(text);
}

// A USB adapter holds received bytes until its packet fills or its latency
// timer runs out, so a pause on the wire can show up that much later. The
// timer is in sysfs (ftdi_sio's latency_timer, found through the device
// number, so a symlinked path finds it too). A pty hands bytes over as they
// are written, and a UART (a known port type) within its FIFO's timeout of
// four characters, about 1 ms here: 0. A USB serial tty whose driver reports
// low latency: 1. Anything else reports none: a CDC ACM device (ttyACM*)
// buffers in its own firmware, a ttyUSB without sysfs at its chip's timer.
static int SystemDeliveryLatencyMs(int fd) {
  struct stat device {};
  if (fstat(fd, &device) != 0 || !S_ISCHR(device.st_mode)) return -1;
  const unsigned kind = major(device.st_rdev);
  char path[96];
  std::snprintf(path, sizeof path, "/sys/dev/char/%u:%u/device/latency_timer", kind, minor(device.st_rdev));
  const int timer = ReadNumberFile(path);
  if (timer >= 0) return timer;
  if (kind >= PtySlaveFirstMajor && kind < PtySlaveFirstMajor + PtySlaveMajors) return 0;
  serial_struct serial{};
  const bool described = ioctl(fd, TIOCGSERIAL, &serial) == 0;
  if (described && serial.type != PORT_UNKNOWN) return 0;
  if (described && kind == UsbSerialMajor && (serial.flags & ASYNC_LOW_LATENCY)) return 1;
  return -1;
}
static int64_t SystemNowNs() {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

LineCalls Line = {
    SystemPoll, SystemRead, SystemWrite, SystemFlush, SystemDrain, SystemQueuedOutputBytes, SystemDeliveryLatencyMs,
    SystemNowNs};

// The monotonic clock, through the table of system calls.
static Clock::time_point Now() { return Clock::time_point(std::chrono::nanoseconds(Line.NowNs())); }

// ---- Port names and table ----

const char* PortPath(int index) {
  if (index < 0 || index >= PortCount) return nullptr;
  const char* path = CurrentPortMap().paths[index];
  return path[0] ? path : nullptr;  // empty: a refused table offers no port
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

static void LetLineGoQuiet();
static int TakeWhatIsThere(uint8_t* into, int room);

static void StopWatchingOpeners();

static void ReleasePort() {
  if (PortFd < 0) return;
  StopWatchingOpeners();
  if (HaveSavedSettings) {
    LetLineGoQuiet();
    tcsetattr(PortFd, TCSANOW, &SavedSettings);
  }
  HaveSavedSettings = false;
  PortClaim claim{PortFd, HaveExclusive};
  ReleaseClaim(&claim);  // the flag only if ours; the close drops the flock too
  PortFd = -1;
  HaveExclusive = false;
}

// Keeps why the open of port `index` failed, then releases it as ClosePort does.
static bool RefuseOpen(int index, OpenFailure failure) {
  failure.portIndex = index;
  failure.source = CurrentPortMap().sources[index];
  Failure = failure;
  ClosePort();
  return false;
}

static bool WatchOpeners(const char* path, bool looked);

// The open port's delivery latency: as the port table states it, else as
// the driver reports it, else UnreportedLatencyMs. Too short a figure lets a
// late repeat pass for a quiet line; too long only slows each request.
static int LineLatencyMs(int index) {
  const int stated = CurrentPortMap().latencyMs[index];
  if (stated != NoStatedLatency) return std::clamp(stated, 0, MaxStatedLatencyMs);
  const int reported = Line.DeliveryLatencyMs(PortFd);
  return reported < 0 ? UnreportedLatencyMs : std::min(reported, MaxStatedLatencyMs);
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
  // port busy too: the look for it runs beside the first exchanges, which
  // change nothing in the unit (AwaitPortVerdict). Root passes another
  // holder's TIOCEXCL, so that is looked at first: such a port is busy, and
  // the flag stays its holder's. Non-blocking for good: the open cannot hang
  // on carrier, and every wait for input or for room to write is a ppoll
  // that an abort ends; an abort ends the look into /proc too.
  PortClaim claim;
  OpenFailure failure;
  const bool claimed = ClaimPort(path, ClaimMode::TakeUnlooked, ApplyPortSettings, AbortRequested, &claim, &failure);
  PortFd = claim.fd;
  HaveExclusive = claim.exclusive;
  if (failure.cause == OpenCause::Stopped) {
    ReleasePort();
    EndOperationFromLink(1);
  }
  if (!claimed) return RefuseOpen(index, failure);
  PortIndex = index;
  if (!WatchOpeners(path, claim.looked)) return RefuseOpen(index, Failure);
  PurgePort();
  LatencyMs = LineLatencyMs(index);
  ++Session;
  char baud[16];
  std::snprintf(baud, sizeof baud, "%d", BaudRate);
  ShowPortState(baud);
  return true;
}

const OpenFailure& LastOpenFailure() { return Failure; }

void ClosePort(bool showState) {
  ReleasePort();
  if (showState) ShowPortState("CLOSED");
}

bool PortIsOpen() { return PortFd >= 0; }

int PortLatencyMs() { return PortFd >= 0 ? LatencyMs : 0; }

uint32_t PortSession() { return Session; }

uint32_t SendsBegun() { return SendCount; }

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
  while (read(AbortSignalFd(), &count, sizeof count) < 0 && errno == EINTR) {}
}

void SignalAbort() {
  const uint64_t one = 1;
  // Non-blocking; presses cannot fill the counter, so only EINTR is worth a retry.
  while (write(AbortSignalFd(), &one, sizeof one) < 0 && errno == EINTR) {}
}

void ClearAbortSignal() { DrainAbortSignal(); }

// An abort never finds output queued: it is looked at only between sends.
static void EndIfAborted() {
  if (AbortRequested()) EndOperationFromLink(1);
}

// A failed send or a dead line: the box, then the end of the operation.
// What the driver could not send is discarded, as closing a tty that still
// has output queued would wait for it.
[[noreturn]] static void FailLine(LineFailure failure) {
  if (PortFd >= 0) Line.Flush(PortFd, TCOFLUSH);
  ShowLineFailure(failure);
  EndOperationFromLink(1);
}

static timespec ToTimespec(Clock::duration span) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(span).count();
  return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

// What an abort request does to a wait.
enum class OnAbort {
  End,     // ends the operation (every wait but those below)
  Ignore,  // nothing: a frame on its way goes out whole, the next wait ends the operation
  Answer,  // ends the wait alone, so that its caller can still report a failure
};

// A hang-up, which poll reports on the port even when nothing was asked for.
constexpr short HangUpEvents = POLLHUP | POLLERR;

// The one way the worker waits: until fd (none when -1) reports one of
// events or a hang-up, or the deadline passes, or an abort is requested and
// onAbort says it counts. Answers fd's revents, 0 at the deadline or, for
// OnAbort::Answer, on an abort (then *aborted is set).
static void OnLookDone();

static short WaitOn(int fd, short events, Clock::time_point deadline, OnAbort onAbort, bool* aborted = nullptr) {
  for (;;) {
    if (onAbort != OnAbort::Ignore && AbortRequested()) {
      if (onAbort == OnAbort::End) EndOperationFromLink(1);
      *aborted = true;
      return 0;
    }
    auto left = deadline - Now();
    if (left <= Clock::duration::zero()) return 0;
    const int signal = onAbort == OnAbort::Ignore ? -1 : AbortSignalFd();
    if (signal < 0 && onAbort != OnAbort::Ignore) left = std::min<Clock::duration>(left, UnsignalledSlice);
    // The end of the open's look beside the operation, unless this wait
    // is for the look itself or within a frame going out.
    const int look = LookPending && onAbort != OnAbort::Ignore ? OpenerLookDoneFd() : -1;
    pollfd p[3] = {{fd, events, 0}, {signal, POLLIN, 0}, {look == fd ? -1 : look, POLLIN, 0}};
    const timespec timeout = ToTimespec(left);
    // ppoll for its nanosecond time-out: a pause for a few bytes' wire time
    // is well below a millisecond. EINTR, or a failure that leaves nothing
    // to wait on, is tried again until the deadline.
    if (Line.Poll(p, 3, &timeout) < 0) continue;
    // Emptied before the loop's top looks at the abort bit, so that an abort
    // signalled after that look still wakes the next ppoll.
    if (p[1].revents != 0) DrainAbortSignal();
    if (p[2].revents != 0) OnLookDone();
    if (p[0].revents != 0) return p[0].revents;
  }
}

static short WaitLineOrAbort(int fd, short events, Clock::time_point deadline) {
  return WaitOn(fd, events, deadline, OnAbort::End);
}

// ---- Other openers ----

// The process's one inotify descriptor, made on first use and never closed:
// closing one waits for the kernel's grace period (tens of ms on a busy
// machine), which would hold every close of the port. -1 if none could be had.
static int OpenersNotifier() {
  static const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  return fd;
}

// Opens of the port's node since the watch was set (or since the last call);
// true also when they cannot be told (no watch, or the queue overflowed).
// Events of an earlier port's watch are dropped.
static bool OpenedSinceLastLook() {
  if (OpenWatch < 0) return true;
  alignas(inotify_event) char events[4096];
  bool opened = false;
  for (;;) {
    const ssize_t n = read(OpenersNotifier(), events, sizeof events);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      if ((event->wd == OpenWatch && (event->mask & IN_OPEN)) || (event->mask & IN_Q_OVERFLOW)) opened = true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  return opened;
}

// Watches the node for later openers, then, unless the claim has looked
// already, starts the look for the present ones beside the operation (or
// makes it here if no thread can be had). The watch comes first, so that an
// opener is either seen by the look or reported by the watch. False with
// Failure set when the look made here found a holder.
static bool WatchOpeners(const char* path, bool looked) {
  struct stat device {};
  fstat(PortFd, &device);
  PortDevice = device.st_rdev;
  OpenWatch = OpenersNotifier() >= 0 ? inotify_add_watch(OpenersNotifier(), path, IN_OPEN) : -1;
  if (OpenWatch >= 0) OpenedSinceLastLook();  // what an earlier watch left is no opener of this port
  if (looked) return true;
  LookPending = BeginOpenerLook(PortDevice);
  if (LookPending) return true;
  PortHolder holder;
  OpenerScan scan;
  const bool seen = FindOpenHolder(PortDevice, &holder, AbortRequested, &scan);
  if (scan.stopped) {
    ReleasePort();
    EndOperationFromLink(1);
  }
  if (seen) Failure = HeldOpenFailure(path, holder);
  return !seen;
}

static void StopWatchingOpeners() {
  if (LookPending) EndOpenerLook(true, nullptr);
  LookPending = LaterOpeners = false;
  if (OpenWatch >= 0) inotify_rm_watch(OpenersNotifier(), OpenWatch);
  OpenWatch = -1;
}

// The holder found beside the open port, kept as an open's failure is.
static bool HeldBeside(const PortHolder& holder) {
  Failure = HeldOpenFailure(PortPath(PortIndex), holder);
  Failure.portIndex = PortIndex;
  Failure.source = CurrentPortMap().sources[PortIndex];
  return false;
}

// Takes the verdict of the look begun by the open, which is over. A holder
// it saw is one the open found beside it, unless the node was opened since
// the watch was set: then it may have come later, and counts as a later
// opener. False with Failure set for a holder found beside the open.
static bool TakeLookVerdict() {
  LookPending = false;
  PortHolder holder;
  const int seen = EndOpenerLook(false, &holder);
  const bool opened = OpenedSinceLastLook();
  LaterOpeners = LaterOpeners || opened || seen < 0;
  return seen <= 0 || opened || HeldBeside(holder);
}

// Within a wait of the worker: the look's end, if it has come with the
// open's holder, ends the operation with that holder shown.
static void OnLookDone() {
  if (!TakeLookVerdict()) FailLine(LineFailure::PortHeld);
}

bool AwaitPortVerdict(bool beforeWrite) {
  if (PortFd < 0) return true;
  if (LookPending) {
    const int done = OpenerLookDoneFd();
    pollfd ready{done, POLLIN, 0};
    // A look that is over is taken even when an abort is pending, so that a
    // failure already known can still be reported. Not the line's call: the
    // look is no part of the line.
    if (done >= 0 && poll(&ready, 1, 0) <= 0) {
      while (!(WaitOn(done, POLLIN, Now() + std::chrono::hours(1), OnAbort::End) & POLLIN)) {}
    }
    if (!TakeLookVerdict()) return false;
  }
  LaterOpeners = LaterOpeners || OpenedSinceLastLook();
  if (!beforeWrite || !LaterOpeners) return true;
  PortHolder holder;
  OpenerScan scan;
  const bool seen = FindOpenHolder(PortDevice, &holder, AbortRequested, &scan);
  if (scan.stopped) EndOperationFromLink(1);
  LaterOpeners = seen;  // none seen: the later opener has let go
  return seen ? HeldBeside(holder) : true;
}

// Before the port's earlier settings come back on close. They are mostly
// cooked ones, which echo: bytes the unit still sends (a repeat, a late
// answer) would go back to it, and each echo would hold the close until it
// is sent. So what comes in is dropped until the line has been quiet for
// the quiet time plus the port's latency (for at most the quiet limit), and
// what is queued either way is dropped too. An abort cuts the wait short.
static void LetLineGoQuiet() {
  constexpr int CloseQuietMs = 5;
  constexpr int CloseQuietLimitMs = 300;
  const int64_t quietNs = (CloseQuietMs + LatencyMs) * 1'000'000LL;
  const auto limit = Now() + std::chrono::milliseconds(CloseQuietLimitMs + LatencyMs);
  // A line silent that long since its last byte is not waited on, unless
  // bytes are already there.
  auto quietUntil = Now() + std::chrono::nanoseconds(std::max<int64_t>(0, quietNs - (Line.NowNs() - LastInputNs)));
  uint8_t dropped[256];
  bool aborted = false;
  while (!AbortRequested() && Now() < limit) {
    pollfd waiting{PortFd, POLLIN, 0};
    const timespec now{0, 0};
    short events = Line.Poll(&waiting, 1, &now) > 0 ? waiting.revents : 0;
    if (!(events & POLLIN)) events = WaitOn(PortFd, POLLIN, std::min(quietUntil, limit), OnAbort::Answer, &aborted);
    if (aborted || !(events & POLLIN) || TakeWhatIsThere(dropped, sizeof dropped) <= 0) break;
    quietUntil = Now() + std::chrono::nanoseconds(quietNs);
  }
  Line.Flush(PortFd, TCIOFLUSH);
}

// ---- Time ----

// Milliseconds of the monotonic clock, the base of the tick counter.
static int64_t SteadyMs() { return Line.NowNs() / 1'000'000; }

uint32_t TickCount() { return static_cast<uint32_t>(SteadyMs() + TickAdjustMs.load()); }

void SetTickCount(uint32_t now) { TickAdjustMs = static_cast<int64_t>(now) - SteadyMs(); }

// SpinWait's loop; false when an abort ended it (OnAbort::Answer).
static bool TimedWait(uint32_t milliseconds, OnAbort onAbort) {
  const uint32_t start = TickCount();
  // Unsigned subtraction keeps the elapsed time right across the counter's wrap.
  // The first reading may be up to a tick late, so one tick more is waited.
  // What is left is slept on the abort signal and the port: an abort or a
  // hang-up ends the wait at once, and a 2 s wait costs the worker a
  // wake-up or two. Input that arrives meanwhile is left for the purge.
  for (;;) {
    const uint32_t elapsed = TickCount() - start;
    if (elapsed > milliseconds) return true;
    const int64_t left = static_cast<int64_t>(milliseconds) - elapsed + 1;
    bool aborted = false;
    const short ready = WaitOn(PortFd, 0, Now() + std::chrono::milliseconds(left), onAbort, &aborted);
    if (aborted) return false;
    if (ready & HangUpEvents) FailLine(LineFailure::LineGone);
  }
}

void SpinWait(uint32_t milliseconds) { TimedWait(milliseconds, OnAbort::End); }

bool SpinWaitUnlessAborted(uint32_t milliseconds) { return TimedWait(milliseconds, OnAbort::Answer); }

// ---- Receive ----

// After a read that left bytes missing: sleep for the time they need on the
// line (at most until the call's deadline) instead of waking for every byte;
// an abort still ends the sleep at once, a hang-up cuts it short.
static void AwaitMissingBytes(int missing, Clock::time_point deadline) {
  WaitLineOrAbort(PortFd, 0, std::min(deadline, Now() + missing * ByteTime));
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
    } else if (n < 0 && (errno == EINTR || (errno == EAGAIN && !(ready & HangUpEvents)))) {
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
  // A pause on the wire shows up to the port's latency later.
  quietMs += LatencyMs;
  const auto limit = Now() + std::chrono::milliseconds(limitMs + LatencyMs);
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
  int droppedCount = 0;
  bool quiet = false;
  do {
    // A read call that gets nothing in its window: the line is quiet. One
    // that gets bytes drops them and starts a whole quiet time over.
    const int got = ReadCall(dropped, sizeof dropped, window);
    if (got < 0) FailLine(LineFailure::LineGone);
    droppedCount += got;
    quiet = got == 0;
    window = quietMs;
  } while (!quiet && Now() < limit);
  Line.Flush(PortFd, TCIFLUSH);
  if (droppedCount > 0) Up->QuietInputDropped(droppedCount);
  return quiet;
}

bool LineStaysQuiet(int quietMs) {
  if (PortFd < 0) return false;
  uint8_t first = 0;
  const int got = ReadCall(&first, 1, quietMs + LatencyMs);
  if (got < 0) FailLine(LineFailure::LineGone);
  Line.Flush(PortFd, TCIFLUSH);
  return got == 0;
}

// ---- Send ----

// Writes all bytes by the deadline. The descriptor is non-blocking, so a
// line that takes nothing holds the worker only in a bounded wait. Once the
// first byte is out the frame has begun: an abort waits until it is whole,
// since a unit's framer may take a cut frame and the next request for one.
static bool WriteAll(const uint8_t* bytes, int count, Clock::time_point deadline) {
  bool ok = true;
  int sent = 0;
  while (ok && sent < count) {
    const ssize_t n = Line.Write(PortFd, bytes + sent, static_cast<size_t>(count - sent));
    if (n > 0) {
      if (sent == 0) ++SendCount;
      sent += static_cast<int>(n);
    } else if (n < 0 && errno == EAGAIN) {
      const OnAbort onAbort = sent == 0 ? OnAbort::End : OnAbort::Ignore;
      const short ready = WaitOn(PortFd, POLLOUT, deadline, onAbort);
      ok = (ready & POLLOUT) != 0 && (ready & HangUpEvents) == 0;
    } else {
      ok = n < 0 && errno == EINTR;  // anything else: the line went away
    }
  }
  return ok;
}

// Returns once the written bytes are on the line; false at the deadline or
// when the line is gone. tcdrain alone cannot be bounded (on a stalled line
// it blocks without limit), so the driver's queue is watched instead,
// sleeping for the wire time of what is still queued; a hang-up cuts the
// sleep short. An abort is not looked at: the frame goes out whole, and
// only a dead or stalled line ends the drain, at the deadline. Once the
// queue is empty, tcdrain waits out the last bytes in the UART's FIFO, a
// few milliseconds at most.
static bool DrainOutput(Clock::time_point deadline) {
  for (;;) {
    const int queued = Line.QueuedOutputBytes(PortFd);
    if (queued < 0) return false;
    if (queued == 0) break;
    if (Now() >= deadline) return false;
    const short ready = WaitOn(PortFd, 0, std::min(deadline, Now() + queued * ByteTime), OnAbort::Ignore);
    if (ready & HangUpEvents) return false;
  }
  while (Line.Drain(PortFd) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

bool PortWrite(const uint8_t* bytes, int count) {
  // The last look at an abort before the frame begins; the next one is the
  // wait that follows it.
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
