// Elapsed time for the tests' lower bounds.
#pragma once

#include <chrono>

// Whole milliseconds of the steady clock since start.
inline long MsSince(std::chrono::steady_clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}
