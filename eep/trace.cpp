#include "eep/trace.h"

#include <chrono>
#include <cstdio>

#include "eep/progress.h"
#include "link/serial_channel.h"

namespace {

using Clock = std::chrono::steady_clock;

bool Print = false;       // --trace
Clock::time_point Start;  // timestamps count from the hook's installation

std::string Hex(const uint8_t* bytes, int count) {
  std::string text;
  char pair[4];
  for (int i = 0; i < count; ++i) {
    std::snprintf(pair, sizeof pair, i ? " %02X" : "%02X", bytes[i]);
    text += pair;
  }
  return text;
}

std::string RequestMeaning(const uint8_t* f, int n) {
  char text[64];
  if (n == 16 && f[13] == 0x03) {
    std::snprintf(text, sizeof text, "section info %d", f[14]);
  } else if (n == 17 && f[13] == 0x05) {
    std::snprintf(text, sizeof text, "commit %d", f[15]);
  } else if (n >= 23 && f[13] == 0x01) {
    const unsigned address = static_cast<unsigned>(f[17] << 16 | f[18] << 8 | f[19]);
    const int count = f[20] << 8 | f[21];
    std::snprintf(text, sizeof text, "%s 0x%06X %d", f[15] == 0x02 ? "write" : "read", address, count);
  } else {
    std::snprintf(text, sizeof text, "request of %d bytes", n);
  }
  return text;
}

// Which part of the answer check failed, in the order the check makes it.
std::string BadAnswerMeaning(const uint8_t* a, int n) {
  if (a[0] != 0xAA) return "bad start byte";
  if (a[1] != 0x03) return "bad byte 1";
  if (a[2] * 256 + a[3] != n - 5) return "bad length field";
  return "bad checksum";
}

void Hook(TraceEvent event, const uint8_t* bytes, int count, int expected) {
  if (event == TraceEvent::Sending) return;  // the Request event shows it once it is out
  if (event == TraceEvent::Request) progress::Request(bytes, count);
  if (!Print) return;
  const long ms =
      static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - Start).count());
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "[%7ld ms] ", ms);
  std::string line = stamp + DescribeTraceEvent(event, bytes, count, expected);
  if (count > 0) line += ": " + Hex(bytes, count);
  progress::Line(line);
}

}  // namespace

std::string DescribeTraceEvent(TraceEvent event, const uint8_t* bytes, int count, int expected) {
  switch (event) {
    case TraceEvent::Sending: return "-> sending " + RequestMeaning(bytes, count);
    case TraceEvent::Request: return "-> " + RequestMeaning(bytes, count);
    case TraceEvent::Answer: return "<- answer ok";
    case TraceEvent::BadAnswer: return "<- " + BadAnswerMeaning(bytes, count);
    case TraceEvent::Suspect:
      return "<- the bytes of an earlier answer to another request; asked again after a quiet time";
    case TraceEvent::Repeat: return "<- a stale copy of an earlier answer, not taken";
    case TraceEvent::TimedOut:
      return "<- time-out after " + std::to_string(RetryCount) + " read calls, " + std::to_string(count) + " of " +
             std::to_string(expected) + " bytes";
    case TraceEvent::WakeUpSent: return "-> wake-up answer";
    case TraceEvent::WakeUpReceived:
      if (count == 1 && bytes[0] == WakeUpByte) return "<- wake-up byte";
      if (count == 1 && bytes[0] == WakeUpAnswer) return "<- wake-up echo";
      if (count == 1) return "<- byte dropped while waiting";
      return "<- wake-up trailer, " + std::to_string(count) + " of " + std::to_string(WakeUpTrailer) + " bytes";
  }
  return "?";
}

void InstallTrace(bool print) {
  Print = print;
  Start = Clock::now();
  ExchangeTrace = Hook;
}

void RemoveTrace() { ExchangeTrace = nullptr; }
