#include "ops/line_events.h"

#include <atomic>
#include <chrono>
#include <cstdio>

#include "link/serial_channel.h"
#include "link/service_protocol.h"

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<LineListener> Listener{nullptr};
std::atomic<int64_t> StartNs{0};  // the steady clock when the listener came
LineEvent Current;                // worker only: the exchange under way
bool Suspected = false;           // worker only: a suspect answer is being asked again

int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}
int64_t Now() { return (SteadyNs() - StartNs.load()) / 1000; }

// Which part of the answer check failed, in the order the check makes it.
const char* BadAnswerPart(const uint8_t* a, int n) {
  if (n < 4 || a[0] != 0xAA) return "bad start byte";
  if (a[1] != 0x03) return "bad byte 1";
  if (a[2] * 256 + a[3] != n - 5) return "bad length field";
  return "bad checksum";
}

const char* WakeUpPart(const uint8_t* bytes, int count) {
  if (count == 1 && bytes[0] == WakeUpByte) return "wake-up byte";
  if (count == 1 && bytes[0] == WakeUpAnswer) return "wake-up echo";
  if (count == 1) return "byte dropped while waiting";
  return "wake-up trailer";
}

LineOutcome OutcomeOf(TraceEvent event) {
  switch (event) {
    case TraceEvent::Sending: return LineOutcome::Sending;
    case TraceEvent::Request: return LineOutcome::Sent;
    case TraceEvent::Answer: return LineOutcome::Answer;
    case TraceEvent::BadAnswer: return LineOutcome::BadAnswer;
    case TraceEvent::TimedOut: return LineOutcome::TimedOut;
    case TraceEvent::Suspect: return LineOutcome::Suspect;
    case TraceEvent::Repeat: return LineOutcome::RepeatDropped;
    case TraceEvent::WakeUpSent: return LineOutcome::WakeUpSent;
    case TraceEvent::WakeUpReceived: return LineOutcome::WakeUpReceived;
  }
  return LineOutcome::Answer;
}

void Tell(LineEvent event) {
  const LineListener listener = Listener.load();
  if (!listener) return;
  event.microseconds = Now();
  listener(event);
}

void Hook(TraceEvent raw, const uint8_t* bytes, int count, int expected) {
  if (!Listener.load()) return;  // nobody listens: nothing is made
  LineEvent event = Current;
  event.outcome = OutcomeOf(raw);
  event.expected = expected;
  event.bytes.assign(bytes, bytes + (count > 0 ? count : 0));
  if (raw == TraceEvent::WakeUpSent || raw == TraceEvent::WakeUpReceived) event.exchange = LineExchange::WakeUp;
  if (raw == TraceEvent::BadAnswer) event.what = BadAnswerPart(bytes, count);
  if (raw == TraceEvent::WakeUpReceived) event.what = WakeUpPart(bytes, count);
  if (raw == TraceEvent::TimedOut) event.received = count;
  // The answer that ends a suspect's asking again confirms it; anything else
  // but the request itself ends the asking.
  if (raw == TraceEvent::Answer && Suspected) event.what = "confirmed";
  if (raw != TraceEvent::Sending && raw != TraceEvent::Request) Suspected = raw == TraceEvent::Suspect;
  Tell(std::move(event));
}

// In from the start, so that a listener may come while an operation runs
// (the window's log) without the link's plain pointer changing under it.
[[maybe_unused]] const bool HookInstalled = (ExchangeTrace = Hook, true);

}  // namespace

void ListenToLine(LineListener listener) {
  StartNs = SteadyNs();
  Listener = listener;
  if (listener && ExchangeTrace != Hook) ExchangeTrace = Hook;  // a test's own hook put back, while idle
}

void BeginExchange(LineExchange exchange, int section, uint32_t address, int count) {
  Current = LineEvent{};
  Suspected = false;
  Current.exchange = exchange;
  Current.section = section;
  Current.address = address;
  Current.count = count;
}

void TellPortOpened(int index) {
  if (!Listener.load()) return;
  LineEvent event;
  event.exchange = LineExchange::Port;
  event.outcome = LineOutcome::Opened;
  const char* path = PortPath(index);
  const char* name = PortName(index);
  event.what =
      std::string(name ? name : "") + " " + (path ? path : "") + ", 38400 baud, 8 data bits, no parity, 1 stop bit";
  Tell(std::move(event));
}

void TellPortClosing() {
  if (!Listener.load() || !PortIsOpen()) return;
  LineEvent event;
  event.exchange = LineExchange::Port;
  event.outcome = LineOutcome::Closed;
  Tell(std::move(event));
}

void TellQuietInputDropped(int count) {
  if (!Listener.load()) return;
  LineEvent event = Current;
  event.outcome = LineOutcome::QuietDropped;
  event.dropped = count;
  Tell(std::move(event));
}

std::string ExchangeText(const LineEvent& e) {
  char text[64];
  switch (e.exchange) {
    case LineExchange::SectionInfo: std::snprintf(text, sizeof text, "section info %d", e.section); break;
    case LineExchange::MemoryRead:
      std::snprintf(text, sizeof text, "read 0x%06X %d", e.address & 0xFFFFFF, e.count);
      break;
    case LineExchange::MemoryWrite:
      std::snprintf(text, sizeof text, "write 0x%06X %d", e.address & 0xFFFFFF, e.count);
      break;
    case LineExchange::Commit: std::snprintf(text, sizeof text, "commit %d", e.section); break;
    case LineExchange::WakeUp: return "wake-up";
    case LineExchange::Port: return "port";
  }
  return text;
}

std::string OutcomeText(const LineEvent& e) {
  switch (e.outcome) {
    case LineOutcome::Sending: return "sending";
    case LineOutcome::Sent: return "sent";
    case LineOutcome::Answer: return e.what == "confirmed" ? "answer ok: the suspect answer confirmed" : "answer ok";
    case LineOutcome::BadAnswer: return e.what;
    case LineOutcome::TimedOut:
      return "time-out after " + std::to_string(RetryCount) + " read calls, " + std::to_string(e.received) + " of " +
             std::to_string(e.expected) + " bytes";
    case LineOutcome::Suspect:
      return "suspect answer: the bytes of an earlier answer to another request; asked again after a quiet time";
    case LineOutcome::RepeatDropped: return "repeat dropped: a stale copy of an earlier answer, not taken";
    case LineOutcome::QuietDropped:
      return "quiet-time input dropped, " + std::to_string(e.dropped) + (e.dropped == 1 ? " byte" : " bytes");
    case LineOutcome::WakeUpSent: return "wake-up answer";
    case LineOutcome::WakeUpReceived:
      if (e.what == "wake-up trailer") {
        return "wake-up trailer, " + std::to_string(e.bytes.size()) + " of " + std::to_string(WakeUpTrailer) + " bytes";
      }
      return e.what;
    case LineOutcome::Opened: return "opened " + e.what;
    case LineOutcome::Closed: return "closed";
  }
  return "?";
}

std::string DescribeLineEvent(const LineEvent& e) {
  switch (e.outcome) {
    case LineOutcome::Sending: return "-> sending " + ExchangeText(e);
    case LineOutcome::Sent: return "-> " + ExchangeText(e);
    case LineOutcome::WakeUpSent: return "-> wake-up answer";
    case LineOutcome::Opened:
    case LineOutcome::Closed: return "port " + OutcomeText(e);
    default: return "<- " + OutcomeText(e);
  }
}
