// line_events: what happens on the line, as typed events, for orvel-eep
// --trace and the window's line log alike.
//
// The operations name each exchange before they make it (its kind, section,
// address and count), the link's trace hook tells how it went, and the port
// is told opened (with its settings) and closed; each becomes one LineEvent
// for the one listener, on the thread of the exchange. While nobody listens
// nothing is made: the link's hook returns after one atomic load.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum class LineExchange : uint8_t { SectionInfo, MemoryRead, MemoryWrite, Commit, WakeUp, Port };

enum class LineOutcome : uint8_t {
  Sending,         // a request about to go on the line
  Sent,            // the request sent in full
  Answer,          // an answer that passed the check (what: "confirmed" when it confirms a suspect one)
  BadAnswer,       // an answer of the expected length that failed the check (what: which part)
  TimedOut,        // fewer bytes than expected after the read calls
  Suspect,         // an answer equal to one taken for another request: asked again after a quiet time
  RepeatDropped,   // such an answer not confirmed (input in the quiet time, or a second answer that differs)
  QuietDropped,    // input that came while the line was awaited quiet before a request, dropped (dropped: how much)
  WakeUpSent,      // the tool's byte of the wake-up
  WakeUpReceived,  // bytes the unit sent during the wake-up (what: which)
  Opened,          // the port opened (what: its device and settings)
  Closed,          // the port closed
};

struct LineEvent {
  int64_t microseconds = 0;  // since the listener was installed
  LineExchange exchange = LineExchange::Port;
  LineOutcome outcome = LineOutcome::Opened;
  int section = 0;             // of an exchange that names one; 0 otherwise
  uint32_t address = 0;        // of a memory read or write
  int count = 0;               // bytes the request names (read, write)
  int received = 0;            // bytes that came before a time-out
  int expected = 0;            // the full answer's length, where one is awaited
  int dropped = 0;             // bytes dropped in the quiet wait (QuietDropped)
  std::string what;            // the detail of a bad answer, a wake-up byte or a port
  std::vector<uint8_t> bytes;  // the bytes concerned, as they went or came
};

// Called on the thread of the exchange (the worker) for each event.
using LineListener = void (*)(const LineEvent& event);

// Installs the listener (nullptr: none), also while an operation runs; its
// time stamps count from here.
void ListenToLine(LineListener listener);

// ---- Told by the operations ----

// The exchange the next requests belong to.
void BeginExchange(LineExchange exchange, int section, uint32_t address = 0, int count = 0);

// The port at index opened / about to close (nothing while nobody listens).
void TellPortOpened(int index);
void TellPortClosing();

// Told by the link (its QuietInputDropped up-call): count bytes dropped in
// the quiet wait before the current exchange's next request.
void TellQuietInputDropped(int count);

// ---- Words ----

// "section info 5", "read 0x001234 16", "write 0x001234 16", "commit 5", "wake-up", "port".
std::string ExchangeText(const LineEvent& event);

// The outcome as --trace words it: "answer ok", "bad checksum", "time-out after 3 read calls, 4 of 21 bytes",
// "quiet-time input dropped, 7 bytes", ...
std::string OutcomeText(const LineEvent& event);

// One line as --trace prints it after its time stamp: "-> read 0x001234 16" or "<- answer ok".
std::string DescribeLineEvent(const LineEvent& event);
