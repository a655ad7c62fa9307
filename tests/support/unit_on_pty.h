// The simulated unit on a pseudo-terminal behind COM1.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <vector>

#include "link/serial_channel.h"
#include "sim/pty_unit.h"
#include "sim/unit_sim.h"

struct UnitOnPty : unitsim::PtyUnit {
  explicit UnitOnPty(std::map<uint8_t, unitsim::Section> sections = unitsim::DefaultSections(),
                     unitsim::UnitOptions options = {false, 0})
      : PtyUnit(options, std::move(sections)) {
    if (unit) SetPortPath(0, pty.slavePath.c_str());
  }
  ~UnitOnPty() { ClosePort(); }  // before the unit stops and the pty closes

  // The line goes away as if the adapter were unplugged: the master closes.
  // Its number stays taken (by /dev/null), so the unit and the pty's owner
  // never touch an unrelated descriptor.
  void Unplug() const {
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) return;
    dup2(null, pty.master);
    close(null);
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
