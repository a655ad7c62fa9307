// demo_units: simulated control units behind COM1..COM4 for the demo.
//
// Each port of the table is pointed at a pseudo-terminal whose master side is
// served by a simulated unit, so every byte crosses a real tty as it would
// with hardware. The simulated ignition comes on a while after a TAT wait
// begins on the port the operator chose.
#pragma once

#include <string>

// Opens the four ptys, starts the units and repoints COM1..COM4. False (with a
// reason) when a pty cannot be had.
bool StartDemoUnits(std::string* error);

// One line per simulated section, for the start-up banner.
std::string DescribeDemoSections();

// Looks at the operation flags; call it every ~100 ms on the GUI thread.
// `selectedPort` is the port list's current index.
void WatchForTatWait(int selectedPort);

// Delay from the start of a TAT wait to the simulated ignition.
constexpr int DemoIgnitionDelayMs = 2500;
