// A bare pseudo-terminal behind COM1 with no unit on it: the test itself
// plays the far end by writing to and reading from the master.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "link/serial_channel.h"
#include "sim/unit_sim.h"

struct PtyLine {
  unitsim::Pty pty;

  PtyLine() {
    if (unitsim::OpenPty(&pty)) SetPortPath(0, pty.slavePath.c_str());
  }
  ~PtyLine() {
    ClosePort();
    unitsim::ClosePty(&pty);
  }

  void Send(const std::vector<uint8_t>& bytes) const {
    if (!bytes.empty()) (void)!write(pty.master, bytes.data(), bytes.size());
  }

  // Everything the tool sent within `ms` of quiet.
  std::vector<uint8_t> Received(int ms = 100) const {
    std::vector<uint8_t> got;
    uint8_t chunk[256];
    pollfd p{pty.master, POLLIN, 0};
    while (poll(&p, 1, ms) > 0) {
      const ssize_t n = read(pty.master, chunk, sizeof chunk);
      if (n <= 0) break;
      got.insert(got.end(), chunk, chunk + n);
    }
    return got;
  }
};
