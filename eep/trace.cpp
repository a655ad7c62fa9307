/*
 * Registers a listener for line events that tells the progress line of sent requests and, when
 * printing is on, writes events as timestamped lines with their bytes in hex.
 */
#include "eep/trace.h"

#include <cstdio>

#include "eep/progress.h"
#include "ops/line_events.h"

namespace {

bool Print = false;  // --trace

std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string text;
  // Holds a space, two digits and the terminating zero.
  char pair[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(pair, sizeof pair, i ? " %02X" : "%02X", bytes[i]);
    text += pair;
  }
  return text;
}

void Listen(const LineEvent& event) {
  if (event.outcome == LineOutcome::Sending) return;  // the Sent event shows it once it is out
  if (event.outcome == LineOutcome::Sent) progress::Request(event.bytes.data(), static_cast<int>(event.bytes.size()));
  // Stands after the progress call so that sent requests are counted there even with printing off.
  if (!Print || event.exchange == LineExchange::Port) return;
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "[%7lld ms] ", static_cast<long long>(event.microseconds / 1000));
  std::string line = stamp + DescribeLineEvent(event);
  if (!event.bytes.empty()) line += ": " + Hex(event.bytes);
  progress::Line(line);
}

}  // namespace

void InstallTrace(bool print) {
  Print = print;
  ListenToLine(Listen);
}

void RemoveTrace() { ListenToLine(nullptr); }
