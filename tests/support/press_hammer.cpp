#include "tests/support/press_hammer.h"

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "ops/panel_view.h"
#include "ops/section_operations.h"

namespace {

using Clock = std::chrono::steady_clock;

// Written by the worker (and, for the busy look, the pressing thread).
std::atomic<long> Begun{0};  // operations that took their port choice
std::atomic<long> Ended{0};  // operations whose idle look is back
std::atomic<long> Overlapping{0};
std::atomic<long> WithoutRequest{0};
std::atomic<bool> ValidSection{true};

// A real panel takes a while to apply a call; the end's call takes as long
// here, so that presses land in an operation's ending often.
void PanelDelay() { std::this_thread::sleep_for(std::chrono::microseconds(300)); }

// An operation's last call to the panel: from its start the idle look shows.
void End(const ResultFields&) {
  ++Ended;
  PanelDelay();
}

// The first thing every operation asks the panel.
int Port() {
  if (++Begun - Ended.load() != 1) ++Overlapping;
  if ((OperationFlags.load() & OP_REQUESTS) == 0) ++WithoutRequest;
  return 0;
}

std::string Section() { return ValidSection.load() ? "1" : "0"; }
std::string Data() { return "00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF\r\n"; }

const PanelView Counter = {
    .GetSelectedPort = Port,
    .GetSectionText = Section,
    .GetDataText = Data,
    .ShowEnd = End,
};

void Press(uint32_t bit, HammerCounts* counts) {
  const uint32_t flags = OperationFlags.load();
  if ((flags & OP_BUSY) == 0 && (flags & OP_ABORT) != 0) ++counts->idleWithAbort;
  const long endedBefore = Ended.load();
  const long startsBefore = counts->started + counts->remembered;
  ++counts->presses;
  switch (PressButton(bit)) {
    case PressOutcome::Started: ++counts->started; break;
    case PressOutcome::Remembered: ++counts->remembered; break;
    case PressOutcome::Refused: ++counts->lostPresses; break;  // no window closes here
    case PressOutcome::Aborted:
      ++counts->aborted;
      // Every operation a press asked for had its idle look back: nothing
      // was left for this press to abort.
      if (startsBefore == endedBefore) ++counts->lostPresses;
      break;
  }
}

bool Idle() { return OperationFlags.load() == 0 && Begun.load() == Ended.load(); }

// Waits (at most limit) until an operation's idle look begins to show.
void AwaitAnIdleLook(Clock::duration limit) {
  const long ended = Ended.load();
  const Clock::time_point until = Clock::now() + limit;
  while (Ended.load() == ended && Clock::now() < until) std::this_thread::yield();
}

}  // namespace

HammerCounts HammerPresses(int durationMs, unsigned seed) {
  Begun = 0;
  Ended = 0;
  Overlapping = 0;
  WithoutRequest = 0;
  InstallPanelView(&Counter);
  HammerCounts counts;
  std::mt19937 random(seed);
  const uint32_t buttons[] = {OP_READ, OP_READ, OP_READ, OP_WRITE, OP_WRITE, OP_TAT, OP_TAT};
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(durationMs);
  while (Clock::now() < end) {
    ValidSection = random() % 5 != 0;
    Press(buttons[random() % std::size(buttons)], &counts);
    // Quick presses (aborts), presses aimed at an operation's ending, and
    // pauses long enough for an operation to end on its own.
    switch (random() % 3) {
      case 0: std::this_thread::sleep_for(std::chrono::microseconds(random() % 4000)); break;
      case 1: AwaitAnIdleLook(std::chrono::milliseconds(50)); break;
      case 2: std::this_thread::sleep_for(std::chrono::microseconds(10'000 + random() % 20'000)); break;
    }
  }
  // A TAT wait ends only through a press.
  const Clock::time_point limit = Clock::now() + std::chrono::seconds(20);
  while (!Idle() && Clock::now() < limit) {
    if (OperationFlags.load() & OP_TAT) Press(OP_TAT, &counts);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  counts.idleAtEnd = Idle();
  counts.operations = Begun.load();
  counts.overlapping = Overlapping.load();
  counts.withoutRequest = WithoutRequest.load();
  InstallPanelView(nullptr);
  return counts;
}
