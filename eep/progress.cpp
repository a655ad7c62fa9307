/*
 * Keeps a progress bar on the last line of stderr while messages, trace lines and results go out
 * around it. Begin picks the mode for a run, Current, Request and Done move its counters, Tick
 * redraws, and End removes the bar and returns to Mode::None. The calls that print or change the
 * state hold Lock for their whole length, since the worker's thread prints too. The helpers in the
 * unnamed namespace expect Lock to be held; the mutex is not recursive, so one that took it again
 * would hang. Output passes through Emit, which remembers write failures for StreamFailure.
 */
#include "eep/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "link/serial_channel.h"
#include "link/service_protocol.h"

namespace progress {
namespace {

using Clock = std::chrono::steady_clock;

// ---- State (the lock guards all of it; the worker's messages and trace come from its thread) ----

std::mutex Lock;
FILE* OutStream = stdout;
FILE* ErrStream = stderr;
bool Quiet = false;
bool ResultLines = true;    // false while a --json document is gathered
Mode RunMode = Mode::None;  // of the run in progress
bool BarShown = false;      // the bar is on the last line of stderr now
std::string Verb;
int Total = 0;
int DoneCount = 0;
long Bytes = 0;
int Section = 0;  // 0: none on the line
int Attempt = 0;  // of the current exchange
std::vector<uint8_t> LastRequest;
Clock::time_point RunStart;
Clock::time_point SectionStart;
int OutErrno = 0;  // the first failed write to OutStream, 0: none
int ErrErrno = 0;  // the same for ErrStream

// A terminal that cannot erase a line (TERM=dumb, or none named) gets the
// plain lines: the bar redraws with ESC[K.
bool TerminalErases() {
  const char* term = std::getenv("TERM");
  return term && *term && std::strcmp(term, "dumb") != 0;
}

// A stream without a descriptor, such as a memory stream, has a negative fileno and gets plain
// lines. Quiet is looked at only here, so a change during a run takes effect at the next Begin.
Mode ModeFor(FILE* err) {
  if (Quiet) return Mode::None;
  const int fd = fileno(err);
  return fd >= 0 && isatty(fd) && TerminalErases() ? Mode::Bar : Mode::Lines;
}

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

std::string ByteText(long n) {
  char text[32];
  // 10239 still reads "10239 B"; 10240 becomes "10.0 KiB".
  if (n < 10 * 1024) {
    std::snprintf(text, sizeof text, "%ld B", n);
  } else {
    std::snprintf(text, sizeof text, "%.1f KiB", n / 1024.0);
  }
  return text;
}

int TerminalWidth() {
  winsize size{};
  // A failed ioctl or a width of 20 columns or less falls back to 80, so the width that DrawBar
  // reduces by one can never reach zero.
  if (ioctl(fileno(ErrStream), TIOCGWINSZ, &size) == 0 && size.ws_col > 20) return size.ws_col;
  return 80;
}

// Writes and flushes; a failure's errno is kept, the first of each stream.
void Emit(FILE* stream, const std::string& text) {
  // errno is cleared first so that a stale value is not taken for the cause; a failure that sets
  // none is kept as EIO. Empty text passes the fwrite test with 0 == 0, which makes Emit(stream,
  // {}) a plain flush.
  errno = 0;
  const bool ok = std::fwrite(text.data(), 1, text.size(), stream) == text.size() && std::fflush(stream) == 0;
  if (ok) return;
  int& kept = stream == OutStream ? OutErrno : ErrErrno;
  if (kept == 0) kept = errno ? errno : EIO;
}

void ClearBar() {
  if (!BarShown) return;
  Emit(ErrStream, "\r\033[K");
  BarShown = false;
}

void DrawBar() {
  if (RunMode != Mode::Bar) return;
  constexpr int Cells = 10;
  // Multiplied before dividing, as integer division would otherwise give 0 until the end: 7 of 24
  // sections fill 7 * 10 / 24 = 2 cells. A total of 0 leaves the bar empty.
  const int filled = Total ? DoneCount * Cells / Total : 0;
  const long elapsed = static_cast<long>(Seconds(RunStart));
  char head[160];
  std::snprintf(head, sizeof head, "%s %d/%d [%.*s%.*s] %s %02ld:%02ld", Verb.c_str(), DoneCount, Total, filled,
                "##########", Cells - filled, "..........", ByteText(Bytes).c_str(), elapsed / 60, elapsed % 60);
  std::string line = head;
  if (Section) {
    line += " section " + std::to_string(Section);
    if (Attempt > 1) {
      line += " try " + std::to_string(Attempt) + "/" + std::to_string(RetryCount) + " (silent ~" +
              std::to_string(SilentSectionSeconds()) + " s)";
    }
  }
  // One column stays free so that the line does not wrap: "\r" returns only to the start of the
  // last row, and the rows above would stay on the screen at each redraw.
  const size_t width = static_cast<size_t>(TerminalWidth() - 1);
  if (line.size() > width) line.resize(width);
  Emit(ErrStream, "\r\033[K" + line);
  BarShown = true;
}

// Outside Mode::Bar both bar calls do nothing and only the line is written.
void PrintAbove(const std::string& line) {
  ClearBar();
  Emit(ErrStream, line + "\n");
  DrawBar();
}

}  // namespace

// Adding 500 before the division rounds to the nearest second: 7400 ms gives 7, 7500 ms gives 8.
// DrawBar calls this with Lock held, so it must not take the lock.
int SilentSectionSeconds() { return (RetryCount * (RetryCount * ReadCallTimeoutMs + RetryWaitMs) + 500) / 1000; }

void SetStreams(FILE* out, FILE* err) {
  std::lock_guard<std::mutex> hold(Lock);
  OutStream = out;
  ErrStream = err;
  // Failures belong to the old streams and are forgotten with them.
  OutErrno = ErrErrno = 0;
}

void SetQuiet(bool quiet) {
  std::lock_guard<std::mutex> hold(Lock);
  Quiet = quiet;
}

FILE* Out() { return OutStream; }

void SetResultLines(bool on) {
  std::lock_guard<std::mutex> hold(Lock);
  ResultLines = on;
}

void Print(const std::string& text) {
  std::lock_guard<std::mutex> hold(Lock);
  if (ResultLines) Emit(OutStream, text);
}

void Printf(const char* format, ...) {
  va_list args, again;
  va_start(args, format);
  // The first vsnprintf only measures and uses up args, so the second pass needs its own copy.
  // Lock is left to Print, which takes it itself.
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);
  Print(text);
}

std::string StreamFailure() {
  std::lock_guard<std::mutex> hold(Lock);
  // The empty writes flush what is still buffered, so that a late failure such as a full disk is
  // noted before the two values are read. The values stay set, and a second call reports the same
  // failure.
  Emit(OutStream, {});
  Emit(ErrStream, {});
  std::string failure;
  if (OutErrno) failure = std::string("cannot write standard output: ") + std::strerror(OutErrno);
  if (ErrErrno) {
    failure += (failure.empty() ? "" : "; ") + std::string("cannot write standard error: ") + std::strerror(ErrErrno);
  }
  return failure;
}

void Message(const std::string& text) {
  std::lock_guard<std::mutex> hold(Lock);
  PrintAbove("orvel-eep: " + text);
}

void Line(const std::string& text) {
  std::lock_guard<std::mutex> hold(Lock);
  PrintAbove(text);
}

void Begin(const std::string& verb, int total, bool lines) {
  std::lock_guard<std::mutex> hold(Lock);
  // The mode is settled before DrawBar runs at the end, and the counters are reset in between, so
  // the first bar shows 0 of total.
  RunMode = ModeFor(ErrStream);
  if (RunMode == Mode::Lines && !lines) RunMode = Mode::None;
  Verb = verb;
  Total = total;
  DoneCount = 0;
  Bytes = 0;
  Section = 0;
  RunStart = Clock::now();
  DrawBar();
}

void Current(int section) {
  std::lock_guard<std::mutex> hold(Lock);
  Section = section;
  Attempt = 0;
  // Forgetting the last request makes the first one of this section count as attempt 1, even if
  // its bytes equal those sent before.
  LastRequest.clear();
  SectionStart = Clock::now();
  DrawBar();
}

void Request(const uint8_t* bytes, int count) {
  std::lock_guard<std::mutex> hold(Lock);
  const std::vector<uint8_t> request(bytes, bytes + count);
  // Attempts are told apart by bytes alone: the same request three times in a row gives 1, 2, 3,
  // and a different one starts again at 1.
  Attempt = request == LastRequest ? Attempt + 1 : 1;
  LastRequest = request;
  DrawBar();
}

void Done(int bytes, const std::string& outcome, bool line) {
  std::lock_guard<std::mutex> hold(Lock);
  ++DoneCount;
  Bytes += bytes;
  if (RunMode == Mode::Lines && line) {
    char line[200];
    std::snprintf(line, sizeof line, "orvel-eep: %s: section %d: %s (%d/%d, %s, %.1f s)", Verb.c_str(), Section,
                  outcome.c_str(), DoneCount, Total, ByteText(Bytes).c_str(), Seconds(SectionStart));
    PrintAbove(line);
  }
  // Cleared only after the plain line, which still names the section.
  Section = 0;
  DrawBar();
}

void Tick() {
  std::lock_guard<std::mutex> hold(Lock);
  // Without a bar on the screen nothing is drawn, so a tick after End cannot bring it back.
  if (BarShown) DrawBar();
}

void End(const std::string& summary) {
  std::lock_guard<std::mutex> hold(Lock);
  ClearBar();
  if (RunMode != Mode::None && !summary.empty()) {
    char tail[64];
    std::snprintf(tail, sizeof tail, " in %.1f s", Seconds(RunStart));
    Emit(ErrStream, "orvel-eep: " + summary + tail + "\n");
  }
  Emit(ErrStream, {});
  // From here on PrintAbove no longer redraws a bar under later messages.
  RunMode = Mode::None;
}

}  // namespace progress
