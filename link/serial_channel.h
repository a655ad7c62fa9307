// serial_channel: the one serial port of the tool.
//
// Owns the port handle, the fixed line settings (38400 8N1, raw, DTR and RTS
// on), the exclusive open (no other process may have the device, locked or
// not, as far as /proc shows) with the cause of its last failure, the receive
// and send activity flags the lamps show, the millisecond tick counter, and
// the abort signal. COM1..COM4 resolve to device paths through port_map.
// The worker waits only on the line and the abort signal together, never on
// a bare clock: every read call and timed wait ends the operation as soon as
// an abort is requested, and a send as soon as its frame is out whole; a
// failed send or a dead line, seen in any wait, ends it too, after telling
// the operator. What it needs of the operation for that comes in a table of
// up-calls (LinkUpCalls) that the layer above installs, so that this layer
// neither includes nor links anything above it.
// Used only by the worker of section_operations.
#pragma once

#include <poll.h>
#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <cstdint>

#include "link/port_access.h"
#include "link/port_map.h"

constexpr int RetryCount = 3;  // read calls per receive; attempts per retried exchange
constexpr int PortCount = 4;   // COM1..COM4
constexpr int ReadCallTimeoutMs = 100;
constexpr int BaudRate = 38400;

// ---- What the layer above provides ----
// How a line failure is told to the operator.
enum class LineFailure {
  SendFailed,  // a send failed or did not get out
  LineGone,    // a receive found the line hung up or unplugged
  PortHeld,    // the open's look found another program with the port open (LastOpenFailure)
};

// The link's calls up, each made on the worker only. ops/ installs its own
// when the program starts; the exchange fuzzer installs one of its own.
// Until one is installed no abort is ever requested, nothing is shown, and
// an end of the operation aborts the program.
struct LinkUpCalls {
  // True once the operator has asked to abort the running operation.
  bool (*AbortRequested)() = [] { return false; };
  // Ends the running operation with code (port closed, idle look back); must
  // not return (the link aborts the program if it does).
  void (*EndOperation)(int code) = [](int) {};
  // Shows text in the port-state field.
  void (*ShowPortState)(const char* text) = [](const char*) {};
  // Tells the operator how the line failed (a modal error box); returns when it is closed.
  void (*ShowLineFailure)(LineFailure failure) = [](LineFailure) {};
  // Tells of count (> 0) bytes that came in and were dropped while waiting
  // for the line to fall quiet before a request (PurgeUntilQuiet).
  void (*QuietInputDropped)(int count) = [](int) {};
};

// Installs the up-calls used from now on (kept by pointer); nullptr installs
// the defaults above. Only while no operation runs.
void InstallLinkUpCalls(const LinkUpCalls* calls);
// ----

extern std::atomic<uint8_t> RxActivity;  // raised when a receive got its full count
extern std::atomic<uint8_t> TxActivity;  // raised after every completed send

// Device path behind port index 0..3 in the port map in use; nullptr for a bad
// index, or for an entry that offers no port (the port table was refused).
const char* PortPath(int index);

// Points port index 0..3 at another device (tests, the demo). False for a bad index
// or a path that does not fit.
bool SetPortPath(int index, const char* path);

// Opens "COM" + digit exclusively with the fixed settings and purges it.
// True and port state "38400" on success; false and port state "CLOSED"
// otherwise, also when another process has the device open or exclusive
// (whose exclusive mode is then left alone, even for root).
bool OpenPort(char digit);

// The open's look for other openers of the port runs beside the
// operation's first exchanges; a wait of the worker that sees it end with a
// holder ends the operation (PortHeld). This waits for its verdict; then,
// beforeWrite, it looks again if the node has been opened since the open
// (inotify IN_OPEN: a later opener, which only root can be once exclusive
// mode is set; where no watch can be set, every such call looks again).
// True when no other program is seen with the port open; false with
// LastOpenFailure() naming the holder (cause Held), the port still open. An
// abort ends the operation at once, as in any wait, and the look with it.
// True with no port open.
bool AwaitPortVerdict(bool beforeWrite);

// Why the last OpenPort (or AwaitPortVerdict) failed: cause, errno, path,
// holder; cause None after a success or for a digit that names no port.
const OpenFailure& LastOpenFailure();

// Closes the port if open (restoring the device's previous settings); shows
// "CLOSED" unless showState is false (an ending that shows it with the rest).
void ClosePort(bool showState = true);

// True while a port is open.
bool PortIsOpen();

// Sends count bytes and returns once they are on the line; ends the
// operation on an abort requested before it began, and after SendFailed is
// shown on failure or a send that is not out within three times its wire time
// plus 250 ms. An abort requested during the send lets the frame go out whole
// and is seen by the next wait.
bool PortWrite(const uint8_t* bytes, int count);

// Receives count bytes within RetryCount read calls of 100 ms each; answers how
// many arrived (count when all did), those at the start of buffer, the rest 0.
// A dead line ends the operation after LineGone is shown; a quiet one is only a shortfall.
int PortReadExact(uint8_t* buffer, int count);

// Drops pending input and output of the open port.
void PurgePort();

// Drops pending input, then whatever keeps arriving until the line has been
// quiet for quietMs plus the port's delivery latency since its last byte (at
// most limitMs plus that latency in all), then drops input once more.
// True when the line fell quiet; false at the limit or with no port open.
// The bytes its reads dropped, if any, are told up (QuietInputDropped).
// An abort ends the operation, as in any wait; a dead line ends it after an
// "Error" box.
bool PurgeUntilQuiet(int quietMs, int limitMs);

// Waits quietMs plus the port's delivery latency for the line to stay
// silent: true when no byte came in that time (the input then dropped once
// more), false as soon as one did (what came is dropped) or with no port
// open. An abort ends the operation, a dead line ends it after an "Error" box.
bool LineStaysQuiet(int quietMs);

// Waits until the 32-bit tick counter has advanced by at least milliseconds;
// an abort ends the operation at once instead, and a hang-up of the open port
// ends it after an "Error" box.
void SpinWait(uint32_t milliseconds);

// SpinWait, except that an abort only cuts the wait short: false then, with
// the operation still running so that its caller can report a failure it
// already knows; true after the full wait.
bool SpinWaitUnlessAborted(uint32_t milliseconds);

// A line whose driver reports no delivery latency (a CDC ACM device, a USB
// adapter without sysfs) is taken to hold bytes as long as an FTDI adapter
// does by default, the most common USB serial chip.
constexpr int UnreportedLatencyMs = 16;

// How much later than on the wire the open port delivers what it receives, in
// milliseconds: as its port table entry states it ("@Nms"), else as its
// driver reports it (a USB adapter's latency timer, 0 for a UART or a pty),
// else UnreportedLatencyMs; 0 with no port open.
int PortLatencyMs();

// Changes with every successful OpenPort: what was heard on the line before
// belongs to an earlier session.
uint32_t PortSession();

// Counts the sends whose first bytes the driver took: from then on the unit
// may hold part of that frame. Worker only.
uint32_t SendsBegun();

// The 32-bit millisecond tick counter; wraps after about 49.7 days.
uint32_t TickCount();

// Moves the tick counter so that it reads `now` at this moment (tests of the wrap).
void SetTickCount(uint32_t now);

// Wakes the worker's wait so that it looks at the abort bit at once; called
// right after OP_ABORT is set, from any thread.
void SignalAbort();

// Drops a signal left over from an earlier operation; called when an operation starts.
void ClearAbortSignal();

// ---- System calls of the open port ----
// Every call the port's traffic and the worker's waits make goes through this
// table: ppoll (no signal mask; with no descriptor of the port: a sleep),
// read, write, tcflush, tcdrain, the driver's output queue, the driver's
// delivery latency and the monotonic clock in nanoseconds. It holds the system's own calls. The exchange fuzzer
// replaces them with a line in memory and a clock that jumps ahead instead of
// waiting (the abort signal stays a real eventfd); tests replace the output
// queue alone to play a slow or stalled line, which a pty cannot (it always
// answers 0), and the latency alone to play a USB adapter. Replace it only
// while no operation runs.
struct LineCalls {
  int (*Poll)(pollfd* fds, nfds_t count, const timespec* timeout);
  ssize_t (*Read)(int fd, void* into, size_t count);
  ssize_t (*Write)(int fd, const void* bytes, size_t count);
  int (*Flush)(int fd, int queue);
  int (*Drain)(int fd);
  // Bytes the driver still holds for sending on fd (TIOCOUTQ); -1 once the line is gone.
  int (*QueuedOutputBytes)(int fd);
  // Milliseconds the driver of fd may hold received bytes before handing them
  // over (a USB adapter's latency timer), 0 when it holds none, -1 when it
  // does not tell; looked at on open unless the port table states it.
  int (*DeliveryLatencyMs)(int fd);
  int64_t (*NowNs)();
};
extern LineCalls Line;
