// The simulated control unit on a pseudo-terminal behind COM1.
#pragma once

#include <memory>
#include <vector>

#include "link/serial_channel.h"
#include "sim/unit_sim.h"

struct UnitOnPty {
  unitsim::Pty pty;
  std::unique_ptr<unitsim::Unit> unit;

  explicit UnitOnPty(std::map<uint8_t, unitsim::Section> sections = unitsim::DefaultSections()) {
    // When no pseudo-terminal can be opened, unit stays null; Frames() dereferences it without a
    // check, so a test has to check unit first.
    if (!unitsim::OpenPty(&pty)) return;
    SetPortPath(0, pty.slavePath.c_str());
    unit = std::make_unique<unitsim::Unit>(pty.master, unitsim::UnitOptions{false, 0});
    unit->SetSections(std::move(sections));
    unit->Start();
  }
  ~UnitOnPty() {
    // The port is closed first, then the unit is stopped, and the pseudo-terminal goes last
    // because the unit was built on its master end.
    ClosePort();
    if (unit) unit->Stop();
    unitsim::ClosePty(&pty);
  }

  std::vector<std::vector<uint8_t>> Frames() const {
    std::vector<std::vector<uint8_t>> frames;
    for (const auto& r : unit->Requests()) frames.push_back(r.bytes);
    return frames;
  }
};

inline unitsim::Section MakeSection(uint32_t address, std::vector<uint8_t> bytes, int reported = -1) {
  unitsim::Section s;
  s.address = address;
  s.bytes = std::move(bytes);
  s.reportedSize = reported;
  return s;
}
