// pty_unit: a simulated unit serving a fresh pseudo-terminal, the way the
// demo, the bench and the tests put a unit behind a port of the tool.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "sim/unit_sim.h"

namespace unitsim {

// Opens a pty and starts a unit with `sections` on its master side; the tool
// opens pty.slavePath. `unit` stays null when no pty could be had.
struct PtyUnit {
  explicit PtyUnit(UnitOptions options, std::map<uint8_t, Section> sections = DefaultSections());
  ~PtyUnit();  // stops the unit, then closes the pty
  PtyUnit(const PtyUnit&) = delete;
  PtyUnit& operator=(const PtyUnit&) = delete;

  Pty pty;
  std::unique_ptr<Unit> unit;
};

}  // namespace unitsim
