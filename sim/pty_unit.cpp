/*
 * Ties a simulated unit's life to its pty, opened before the unit starts.
 */
#include "sim/pty_unit.h"

namespace unitsim {

PtyUnit::PtyUnit(UnitOptions options, std::map<uint8_t, Section> sections) {
  if (!OpenPty(&pty)) return;
  unit = std::make_unique<Unit>(pty.master, options);
  unit->SetSections(std::move(sections));
  unit->Start();
}

PtyUnit::~PtyUnit() {
  // Null when OpenPty failed.
  if (unit) unit->Stop();
  ClosePty(&pty);
}

}  // namespace unitsim
