// Fuzzes the exchanges (service_protocol over serial_channel) with arbitrary
// byte streams as the unit's side of the line.
//
// The port is a real pty, opened once through OpenPort; from then on its
// traffic goes through LineCalls pointed at a line in memory whose clock only
// moves when the code waits, so that the 100 ms read calls and the 1-2 s
// retry waits cost nothing. The layer above (ops/) is played here: an abort
// request at a chosen moment of line time, and an end of the operation that
// unwinds to the fuzzer.
//
// Input: op, a, b, abort, then chunks: when, delay, length, bytes.
//   op % 7 picks the exchange: section info (section a), memory read or write
//   (n = a << 8 | b, up to past the buffers), commit (section a), the
//   ignition wake-up, or a whole read or write sequence on section a.
//   abort: 0 none; else an abort request at abort * 16 ms of line time.
//   when & 15: the chunk arrives `delay` ms after the tool's request number
//   (when & 15) is on the line, 0 counting from the start; when & 16: it
//   comes again every delay + 1 ms, endlessly; when & 32: the line hangs up
//   after it. A request takes its wire time at 38400 baud to go out.
//
// Asserts:
// - every read and write of the code lies wholly in addressable memory
//   (AddressSanitizer's check of the whole range it asks for, before a byte
//   is delivered), so nothing is written past a buffer;
// - an exchange that succeeds took exactly its answer length, every byte of
//   which arrived after its request went out, and those bytes pass a frame
//   check of our own; the fields the tool takes from them are theirs; an
//   answer carrying data that is, byte for byte, one taken earlier for
//   another request is taken only as the second of two identical answers to
//   the same request, with the line silent for the confirmation's quiet time
//   between the first and the second request;
// - every exchange ends, within the line time its retry policy allows; on
//   an abort request at once, or once the frame on its way is out: no frame
//   is cut and none begins after the abort; an abort in the wait after the
//   last attempt fails the exchange at once instead; a hang-up ends the
//   operation at once.
#include <fcntl.h>
#include <sanitizer/asan_interface.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "link/serial_channel.h"
#include "link/service_protocol.h"

namespace {

[[noreturn]] void Fault(const char* what) {
  std::fprintf(stderr, "fuzz_exchange: %s\n", what);
  std::abort();
}

constexpr int64_t Ms = 1'000'000;  // line time is kept in nanoseconds
constexpr int64_t ByteNs = 10'000'000'000LL / BaudRate;
constexpr size_t InputQueueLimit = 4096;  // a tty's input buffer; more is lost
constexpr long IdleCallLimit = 100'000;   // calls in a row with no byte moved and no time passed

struct Ended {};  // the operation ended (abort, failed send)

// ---- The line in memory ----

struct Chunk {
  int afterRequest = 0;  // 0: from the start
  int64_t delay = 0;
  bool endless = false;
  bool hangUp = false;
  std::vector<uint8_t> bytes;
  int64_t due = -1;  // next arrival; -1 while its request has not gone out
};

struct Arrived {
  uint8_t byte;
  long seq;    // when it arrived, in the order of the line's events
  int64_t at;  // and in line time
};

struct TakenData {
  std::vector<uint8_t> answer, request;
};

struct Wire {
  int64_t now = 0;
  int64_t abortAt = -1;
  int64_t lineFreeAt = 0;        // when the last request is wholly on the line
  int64_t goneAt = -1;           // when the line hung up
  std::vector<uint8_t> request;  // the last request sent, and when
  int64_t requestAt = 0;
  std::vector<TakenData> taken;  // every data answer taken, and the request it answered
  std::vector<uint8_t> previousRequest;
  std::vector<Arrived> sincePreviousRequest;  // read between the request before the last and the last
  int failedAttempts = 0;                     // attempts whose answer was refused, as the trace reports them
  int suspects = 0;                           // answers doubted, each asked again once (a request more in its attempt)
  std::vector<Chunk> chunks;
  std::deque<Arrived> input;  // arrived, not yet read
  long seq = 0;
  long requestSeq = 0;  // seq of the last request sent
  int requests = 0;
  std::vector<Arrived> sinceRequest;  // read since the last request
  std::vector<uint8_t> readBeforeRequest;
  bool gone = false;
  long idleCalls = 0;  // since a byte moved or the clock went on
  int64_t lastNow = 0;
};

Wire Far;  // the unit's end of the line, and the clock
// What the code sees of the clock: Far.now on a base that moves on a second
// past the end of every input, so that time never runs backwards for the code
// and nothing an earlier input left on the line counts as recent.
int64_t Epoch = 0;

int PortFdSeen = -1;  // the descriptor OpenPort got for the pty

// The line's own loops stay out of the coverage the fuzzer steers by (and
// out of its cost).
#define LINE_MODEL __attribute__((no_sanitize("coverage")))

LINE_MODEL void Arrive(Chunk& c) {
  for (size_t i = 0; i < c.bytes.size() && Far.input.size() < InputQueueLimit; ++i)
    Far.input.push_back({c.bytes[i], ++Far.seq, c.due});
  if (c.hangUp && !Far.gone) {
    Far.gone = true;
    Far.goneAt = c.due;  // when it was due: a wait that does not watch the port delivers it late
  }
  c.due = c.endless ? c.due + c.delay + Ms : -1;
}

// Everything due up to the current time arrives, in time order.
LINE_MODEL void Deliver() {
  for (;;) {
    Chunk* next = nullptr;
    for (Chunk& c : Far.chunks)
      if (c.due >= 0 && c.due <= Far.now && (!next || c.due < next->due)) next = &c;
    if (!next || Far.gone) return;
    Arrive(*next);
  }
}

LINE_MODEL int64_t NextArrival() {
  int64_t t = -1;
  for (const Chunk& c : Far.chunks)
    if (c.due >= 0 && (t < 0 || c.due < t)) t = c.due;
  return Far.gone ? -1 : t;
}

// A call that moves no byte and lets no time pass is a spin if it repeats.
LINE_MODEL void CountCall() {
  if (Far.now != Far.lastNow) {
    Far.lastNow = Far.now;
    Far.idleCalls = 0;
  }
  if (++Far.idleCalls > IdleCallLimit) Fault("an exchange spins without ending");
}

LINE_MODEL void Progress() { Far.idleCalls = 0; }

LINE_MODEL bool AbortDue() { return Far.abortAt >= 0 && Far.now >= Far.abortAt; }

// ppoll on the port (input, or the line gone) and on the abort signal (any
// other descriptor): the clock moves to the first of them or to the time-out.
LINE_MODEL int FakePoll(pollfd* fds, nfds_t count, const timespec* timeout) {
  CountCall();
  if (!timeout) Fault("a wait without a time limit");
  const int64_t until = Far.now + timeout->tv_sec * 1'000'000'000 + timeout->tv_nsec;
  bool port = false, input = false, signal = false;
  for (nfds_t i = 0; i < count; ++i) {
    if (fds[i].fd == PortFdSeen) {
      port = true;
      input = (fds[i].events & POLLIN) != 0;
    } else if (fds[i].fd >= 0) {
      signal = true;
    }
  }
  for (;;) {
    Deliver();
    if ((input && !Far.input.empty()) || (port && Far.gone) || (signal && AbortDue())) break;
    int64_t next = until;
    const int64_t arrival = port ? NextArrival() : -1;
    if (arrival >= 0 && arrival < next) next = arrival;
    if (signal && Far.abortAt > Far.now && Far.abortAt < next) next = Far.abortAt;
    if (next > Far.now) Far.now = next;
    if (Far.now >= until) {
      Deliver();
      break;
    }
  }
  int ready = 0;
  for (nfds_t i = 0; i < count; ++i) {
    fds[i].revents = 0;
    if (fds[i].fd == PortFdSeen) {
      if ((fds[i].events & POLLIN) && !Far.input.empty()) fds[i].revents |= POLLIN;
      if (fds[i].events & POLLOUT) fds[i].revents |= POLLOUT;
      if (Far.gone) fds[i].revents |= POLLHUP;  // as a pty does, with input still to read
    } else if (fds[i].fd >= 0 && AbortDue()) {
      fds[i].revents = POLLIN;
    }
    if (fds[i].revents) ++ready;
  }
  return ready;
}

LINE_MODEL ssize_t FakeRead(int fd, void* into, size_t count) {
  CountCall();
  if (__asan_region_is_poisoned(into, count)) Fault("a read call may write past its buffer");
  if (fd != PortFdSeen) {
    errno = EAGAIN;
    return -1;
  }
  if (Far.input.empty()) {
    if (Far.gone) return 0;
    errno = EAGAIN;
    return -1;
  }
  Progress();
  auto* to = static_cast<uint8_t*>(into);
  size_t n = 0;
  while (n < count && !Far.input.empty()) {
    const Arrived a = Far.input.front();
    Far.input.pop_front();
    to[n++] = a.byte;
    if (Far.requests == 0) {
      Far.readBeforeRequest.push_back(a.byte);
    } else {
      Far.sinceRequest.push_back(a);
    }
  }
  return static_cast<ssize_t>(n);
}

LINE_MODEL ssize_t FakeWrite(int fd, const void* bytes, size_t count) {
  CountCall();
  if (__asan_region_is_poisoned(const_cast<void*>(bytes), count)) Fault("a write reads past its buffer");
  if (fd != PortFdSeen) return static_cast<ssize_t>(count);
  if (Far.gone) {
    errno = EIO;
    return -1;
  }
  if (AbortDue()) Fault("a frame begun after the abort");
  Progress();
  ++Far.requests;
  Far.requestSeq = ++Far.seq;
  Far.previousRequest = Far.request;
  Far.sincePreviousRequest = Far.sinceRequest;
  Far.sinceRequest.clear();
  const auto* from = static_cast<const uint8_t*>(bytes);
  Far.request.assign(from, from + count);
  Far.requestAt = Far.now;
  Far.lineFreeAt = std::max(Far.lineFreeAt, Far.now) + static_cast<int64_t>(count) * ByteNs;
  for (Chunk& c : Far.chunks)
    if (c.afterRequest == Far.requests) c.due = Far.lineFreeAt + c.delay;
  return static_cast<ssize_t>(count);
}

// What the driver still holds: the rest of the request's wire time.
LINE_MODEL int QueuedOnLine() {
  return Far.lineFreeAt > Far.now ? static_cast<int>((Far.lineFreeAt - Far.now + ByteNs - 1) / ByteNs) : 0;
}

LINE_MODEL int FakeFlush(int fd, int queue) {
  CountCall();
  if (fd == PortFdSeen && queue != TCIFLUSH && QueuedOnLine() > 0 && !Far.gone)
    Fault("a frame cut: output dropped before it was out");
  if (fd == PortFdSeen && (queue == TCIFLUSH || queue == TCIOFLUSH)) Far.input.clear();
  return 0;
}

LINE_MODEL int FakeDrain(int) { return 0; }
LINE_MODEL int FakeQueuedOutputBytes(int) { return Far.gone ? -1 : QueuedOnLine(); }
LINE_MODEL int FakeDeliveryLatencyMs(int) { return 0; }
LINE_MODEL int64_t FakeNowNs() { return Epoch + Far.now; }

// ---- Checks ----

bool OwnFrameCheck(const uint8_t* frame, int n) {
  if (n < 5) return false;
  int sum = 0;
  for (int i = 1; i < n; ++i) sum += frame[i];
  return frame[0] == 0xAA && frame[1] == 0x03 && (frame[2] << 8 | frame[3]) == n - 5 && sum % 256 == 0;
}

// After a successful exchange: ReceiveBuffer holds exactly the bytes read
// since the last request, all of which arrived after it, and a whole frame.
void CheckAnswer(int expected) {
  if (static_cast<int>(Far.sinceRequest.size()) != expected) Fault("answer of another length taken");
  for (int i = 0; i < expected; ++i) {
    const Arrived& a = Far.sinceRequest[static_cast<size_t>(i)];
    if (a.seq < Far.requestSeq) Fault("a byte from before the request taken as its answer");
    if (a.byte != ReceiveBuffer[i]) Fault("answer differs from the bytes read");
  }
  if (!OwnFrameCheck(ReceiveBuffer, expected)) Fault("answer that fails the frame check taken");
}

// A data answer taken: one that another request's answer had already given
// only once the unit said it twice, on a line silent in between.
void CheckDataAnswer(int expected) {
  CheckAnswer(expected);
  const std::vector<uint8_t> answer(ReceiveBuffer, ReceiveBuffer + expected);
  bool suspect = false;
  for (const TakenData& t : Far.taken) suspect = suspect || (t.answer == answer && t.request != Far.request);
  if (suspect) {
    const std::vector<Arrived>& first = Far.sincePreviousRequest;
    bool same = Far.previousRequest == Far.request && first.size() == answer.size();
    for (size_t i = 0; same && i < first.size(); ++i) same = first[i].byte == answer[i];
    if (!same) Fault("a copy of another request's data answer taken without being said again alone");
    if (Far.requestAt - first.back().at < ConfirmQuietMs * Ms)
      Fault("a doubted answer asked again before the line was quiet for long enough");
  }
  Far.taken.push_back({answer, Far.request});
}

// The exchange code reports each refused answer to the trace hook.
void CountFailedAttempts(TraceEvent event, const uint8_t*, int, int) {
  if (event == TraceEvent::TimedOut || event == TraceEvent::BadAnswer || event == TraceEvent::Repeat)
    ++Far.failedAttempts;
  if (event == TraceEvent::Suspect) ++Far.suspects;
}

// Every wait ends on the abort signal, no line time passing after it; a send
// first lets its frame go out whole.
void CheckEndedAtOnceAfterTheAbort() {
  if (Far.now < Far.lineFreeAt) Fault("an abort ended the operation before its frame was out");
  if (Far.now - std::max(Far.abortAt, Far.lineFreeAt) > Ms) Fault("an abort did not end the operation at once");
}

// Runs one exchange of at most `attempts` requests (0: the wake-up, no
// attempts); false when it did not succeed (or the operation ended).
template <typename Exchange>
bool Run(int64_t budgetMs, int attempts, Exchange exchange) {
  const int64_t start = Far.now;
  const int before = Far.requests;
  Far.failedAttempts = 0;
  Far.suspects = 0;
  bool ok = false;
  try {
    ok = exchange();
  } catch (const Ended&) {
    ok = false;
    if (!AbortDue() && !Far.gone) Fault("operation ended without an abort or a lost line");
    if (AbortDue() && !Far.gone && Far.failedAttempts == attempts && attempts > 0)
      Fault("an abort in the wait after the last attempt hid the exchange's failure");
    if (Far.gone && (!AbortDue() || Far.goneAt < Far.abortAt) && Far.now - Far.goneAt > Ms)
      Fault("a hang-up was not seen at once");
    if (AbortDue() && !Far.gone) CheckEndedAtOnceAfterTheAbort();
    throw;
  }
  if (Far.now - start > budgetMs * Ms) Fault("exchange took longer than its retries allow");
  if (!ok && AbortDue() && Far.requests > before) {
    // Only the wait after the last attempt gives a failure back on an abort.
    if (Far.requests - before - Far.suspects != attempts || Far.failedAttempts != attempts)
      Fault("an abort while attempts remained did not end the operation");
    CheckEndedAtOnceAfterTheAbort();
  }
  return ok;
}

// The longest quiet wait, a send at its deadline, three read calls; for a
// doubted answer the confirmation's quiet time, a send and three read calls more.
constexpr int64_t SendMs = 250 + 3 * WriteRequestSize * 10'000 / BaudRate;
constexpr int64_t ReceiveMs = RetryCount * ReadCallTimeoutMs;
constexpr int64_t AttemptMs =
    QuietLimitMs + CommitQuietMs + SendMs + ReceiveMs + ConfirmQuietMs + SendMs + ReceiveMs + 10;
constexpr int64_t RetriedBudgetMs = RetryCount * (AttemptMs + RetryWaitMs + 2);
constexpr int64_t SingleShotBudgetMs = AttemptMs + SingleShotWaitMs + 2;

bool Info(uint8_t section, SectionInfo* info) {
  const SectionInfo sentinel{0xDEADBEEF, 0xBEEF};
  *info = sentinel;
  const bool ok = Run(RetriedBudgetMs, RetryCount, [&] { return RequestSectionInfo(section, info); });
  const bool filled = info->address != sentinel.address || info->size != sentinel.size;
  if (ok || filled) {
    CheckDataAnswer(30);
    const uint8_t* a = ReceiveBuffer;
    if (info->address != (uint32_t(a[18]) << 24 | a[19] << 16 | a[20] << 8 | a[21]) ||
        info->size != (a[26] << 8 | a[27]))
      Fault("section info not taken from the answer");
    if (ok != (info->size != 0)) Fault("section info result does not follow its size");
  }
  return ok;
}

bool Read(uint32_t address, uint16_t n) {
  std::unique_ptr<uint8_t[]> data(new uint8_t[n ? n : 1]);
  const int before = Far.requests;
  const bool ok = Run(RetriedBudgetMs, RetryCount, [&] { return ReadMemory(data.get(), address, n); });
  if (n > MaxReadBytes && (ok || Far.requests != before)) Fault("oversize read sent");
  if (ok) {
    CheckDataAnswer(14 + n);
    if (n && std::memcmp(data.get(), ReceiveBuffer + 13, n) != 0) Fault("read data not the answer's");
  }
  return ok;
}

bool Write(uint32_t address, uint16_t n) {
  std::unique_ptr<uint8_t[]> data(new uint8_t[n ? n : 1]);
  for (int i = 0; i < n; ++i) data[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
  const int before = Far.requests;
  const bool ok = Run(SingleShotBudgetMs, 1, [&] { return WriteMemory(data.get(), address, n); });
  if (n > MaxWriteBytes && (ok || Far.requests != before)) Fault("oversize write sent");
  if (ok) CheckAnswer(14);
  return ok;
}

bool Commit(uint8_t section) {
  const bool ok = Run(SingleShotBudgetMs, 1, [&] { return CommitSection(section); });
  if (ok) CheckAnswer(14);
  return ok;
}

void WakeUp() {
  // A wake-up waits for as long as it takes: only an abort bounds it.
  if (Far.abortAt < 0) Far.abortAt = 2'000 * Ms;
  Run(Far.abortAt / Ms + 2 * ReadCallTimeoutMs + 10, 0, [] {
    AwaitIgnition();
    return true;
  });
  bool ff = false;
  for (uint8_t b : Far.readBeforeRequest) ff = ff || b == WakeUpByte;
  bool echo = false;
  for (const Arrived& a : Far.sinceRequest) echo = echo || a.byte == WakeUpAnswer;
  if (Far.requests != 1 || !ff || !echo) Fault("wake-up done without its bytes");
}

// ---- Input ----

void Reset(const uint8_t* data, size_t size) {
  Epoch += Far.now + 1'000 * Ms;
  Far = Wire{};
  Far.abortAt = size > 3 && data[3] ? data[3] * 16 * Ms : -1;
  size_t at = 4;
  while (at + 3 <= size) {
    Chunk c;
    c.afterRequest = data[at] & 15;
    c.endless = (data[at] & 16) != 0;
    c.hangUp = (data[at] & 32) != 0;
    c.delay = data[at + 1] * Ms;
    const size_t length = data[at + 2];
    at += 3;
    const size_t take = length < size - at ? length : size - at;
    c.bytes.assign(data + at, data + at + take);
    at += take;
    if (c.endless && c.bytes.empty()) c.endless = false;
    if (c.afterRequest == 0) c.due = c.delay;
    Far.chunks.push_back(std::move(c));
  }
  ForgetTakenAnswers();
}

void RunInput(uint8_t op, uint8_t a, uint8_t b) {
  const auto n = static_cast<uint16_t>(a << 8 | b);
  constexpr uint32_t Address = 0xA1001234;
  SectionInfo info{};
  switch (op % 7) {
    case 0: Info(a, &info); break;
    case 1: Read(Address, static_cast<uint16_t>(n % 4200)); break;
    case 2: Write(Address, static_cast<uint16_t>(n % 1100)); break;
    case 3: Commit(a); break;
    case 4: WakeUp(); break;
    case 5:
      if (Info(a, &info) && info.size <= 1024) Read(info.address, info.size);
      break;
    case 6:
      if (Info(a, &info) && info.size <= MaxWriteBytes && Write(info.address, info.size)) Commit(a);
      break;
  }
}

}  // namespace

// ---- What the link layer asks of the operation ----

constexpr LinkUpCalls FuzzUpCalls{
    .AbortRequested = [] { return AbortDue(); },
    .EndOperation = [](int) { throw Ended{}; },
};

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  InstallLinkUpCalls(&FuzzUpCalls);
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) Fault("no pty");
  SetPortPath(0, ptsname(master));
  if (!OpenPort('1')) Fault("cannot open the pty");
  struct stat device {};
  if (stat(ptsname(master), &device) != 0) Fault("no pty");
  for (int fd = 0; fd < 1024 && PortFdSeen < 0; ++fd) {
    struct stat st {};
    if (fd != master && fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == device.st_rdev) PortFdSeen = fd;
  }
  if (PortFdSeen < 0) Fault("the port's descriptor was not found");
  ExchangeTrace = CountFailedAttempts;
  ::Line = LineCalls{FakePoll, FakeRead, FakeWrite, FakeFlush, FakeDrain, FakeQueuedOutputBytes, FakeDeliveryLatencyMs,
                     FakeNowNs};
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  Reset(data, size);
  try {
    RunInput(data[0], data[1], data[2]);
  } catch (const Ended&) {}
  return 0;
}
