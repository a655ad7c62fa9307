/*
 * Creates one simulated unit per port and plays the operator turning the ignition. StartDemoUnits
 * has to succeed before WatchForTatWait runs, as the latter dereferences Units. Each poll compares
 * the operation flags with WaitSeen, WaitStarted and IgnitionDone, which carry the progress of one
 * wait from call to call.
 */
#include "demo/demo_units.h"

#include <chrono>
#include <cstdio>
#include <memory>

#include "link/serial_channel.h"
#include "ops/section_operations.h"
#include "sim/pty_unit.h"
#include "sim/unit_sim.h"

namespace {

using Clock = std::chrono::steady_clock;

std::unique_ptr<unitsim::PtyUnit> Units[PortCount];
bool WaitSeen = false;          // a TAT wait is under way and has been noticed
Clock::time_point WaitStarted;  // when it was noticed
bool IgnitionDone = false;      // the ignition has come for this wait

// An abort ends the wait here even while OP_BUSY is still set.
bool TatWaitRunning() {
  const uint32_t flags = OperationFlags.load();
  return (flags & OP_BUSY) && (flags & OP_TAT) && !(flags & OP_ABORT);
}

}  // namespace

bool StartDemoUnits(std::string* error) {
  for (int i = 0; i < PortCount; ++i) {
    Units[i] = std::make_unique<unitsim::PtyUnit>(unitsim::UnitOptions{true, 0});
    if (!Units[i]->unit) {
      *error = "cannot open a pseudo-terminal";
      return false;
    }
    SetPortPath(i, Units[i]->pty.slavePath.c_str());
  }
  return true;
}

std::string DescribeDemoSections() {
  std::string text;
  char line[128];
  for (const auto& [number, section] : unitsim::DefaultSections()) {
    std::snprintf(line, sizeof line, "  section %3u  address 0x%08X  %4zu bytes\n", static_cast<unsigned>(number),
                  static_cast<unsigned>(section.address), section.bytes.size());
    text += line;
  }
  return text;
}

void WatchForTatWait(int selectedPort) {
  if (!TatWaitRunning()) {
    // Rearms for the next wait, which gets its own delay and ignition.
    WaitSeen = false;
    IgnitionDone = false;
    return;
  }
  if (!WaitSeen) {
    WaitSeen = true;
    WaitStarted = Clock::now();
    return;
  }
  const bool due = Clock::now() - WaitStarted >= std::chrono::milliseconds(DemoIgnitionDelayMs);
  // IgnitionDone is set only with a valid port, so with none selected the ignition stays due and
  // comes at a later poll.
  if (due && !IgnitionDone && selectedPort >= 0 && selectedPort < PortCount) {
    IgnitionDone = true;
    Units[selectedPort]->unit->IgnitionOn();
  }
}
