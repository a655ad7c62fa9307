// Extra processes for the benches: paused forks, each holding a few
// descriptors like a small daemon, that /proc shows as any other process.
#pragma once

#include <sys/types.h>

constexpr int DescriptorsPerProcess = 8;  // 0..2 and five more

// The extra processes, forked by a spawner of their own: were they the
// bench's children, every page the bench writes to would first be copied
// away from 10,000 sharers, a cost a real tool never meets. Ended and reaped
// with the Crowd (or when the bench dies). Exits the bench if they cannot
// all be started.
struct Crowd {
  pid_t spawner = -1;

  explicit Crowd(int count);
  ~Crowd();
  Crowd(const Crowd&) = delete;
  Crowd& operator=(const Crowd&) = delete;
};
