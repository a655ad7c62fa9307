// A USB adapter's delivery played on a real pty through the LineCalls seam:
// received bytes are handed over only at the adapter's latency tick, every
// LatencyMs of the monotonic clock, all that came since in one burst, as an
// FTDI chip at its default latency timer does; the port reports that latency
// on open. A pty hands every byte over at once, so it cannot show this.
// Install while no operation runs; Remove restores the system's calls.
#pragma once

#include <poll.h>
#include <termios.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <deque>

#include "link/serial_channel.h"

namespace burst_line {

constexpr int LatencyMs = 16;
constexpr int64_t TickNs = LatencyMs * 1'000'000LL;

struct State {
  LineCalls real{};
  int port = -1;                 // learnt when the port asks for its latency on open
  std::deque<uint8_t> held;      // arrived, not yet handed over
  std::deque<int64_t> releases;  // when each held byte is handed over
};
inline State& Shared() {
  static State state;
  return state;
}

// Takes what the pty has into the adapter's buffer, each byte due at the next tick.
inline void Pull() {
  State& s = Shared();
  uint8_t chunk[512];
  for (;;) {
    const ssize_t n = s.real.Read(s.port, chunk, sizeof chunk);
    if (n <= 0) return;
    const int64_t release = (s.real.NowNs() / TickNs + 1) * TickNs;
    for (ssize_t i = 0; i < n; ++i) {
      s.held.push_back(chunk[i]);
      s.releases.push_back(release);
    }
  }
}

inline size_t Releasable() {
  const State& s = Shared();
  const int64_t now = s.real.NowNs();
  size_t n = 0;
  while (n < s.releases.size() && s.releases[n] <= now) ++n;
  return n;
}

inline int Poll(pollfd* fds, nfds_t count, const timespec* timeout) {
  State& s = Shared();
  pollfd* port = nullptr;
  for (nfds_t i = 0; i < count; ++i) {
    if (fds[i].fd == s.port && (fds[i].events & POLLIN)) port = &fds[i];
  }
  if (!port) return s.real.Poll(fds, count, timeout);
  const int64_t deadline = s.real.NowNs() + (timeout ? timeout->tv_sec * 1'000'000'000LL + timeout->tv_nsec : 0);
  for (;;) {
    Pull();
    const bool ready = Releasable() > 0;
    int64_t until = ready ? s.real.NowNs() : deadline;
    if (!s.releases.empty()) until = std::min(until, s.releases.front());
    const int64_t left = std::max<int64_t>(0, until - s.real.NowNs());
    const timespec wait{static_cast<time_t>(left / 1'000'000'000), static_cast<long>(left % 1'000'000'000)};
    int answered = s.real.Poll(fds, count, &wait);
    if (answered < 0) return answered;
    // New bytes on the pty wait in the adapter; other events pass as they are.
    if (port->revents & POLLIN) {
      port->revents &= static_cast<short>(~POLLIN);
      if (port->revents == 0) --answered;
    }
    Pull();
    if (Releasable() > 0) {
      if (port->revents == 0) ++answered;
      port->revents |= POLLIN;
    }
    if (answered > 0 || s.real.NowNs() >= deadline) return answered;
  }
}

inline ssize_t Read(int fd, void* into, size_t count) {
  State& s = Shared();
  if (fd != s.port) return s.real.Read(fd, into, count);
  Pull();
  const size_t n = std::min(count, Releasable());
  if (n == 0) {
    errno = EAGAIN;
    return -1;
  }
  auto* to = static_cast<uint8_t*>(into);
  for (size_t i = 0; i < n; ++i) {
    to[i] = s.held.front();
    s.held.pop_front();
    s.releases.pop_front();
  }
  return static_cast<ssize_t>(n);
}

inline int Flush(int fd, int queue) {
  State& s = Shared();
  if (fd == s.port && queue != TCOFLUSH) {
    Pull();
    s.held.clear();
    s.releases.clear();
  }
  return s.real.Flush(fd, queue);
}

inline int Latency(int fd) {
  Shared().port = fd;
  return LatencyMs;
}

inline void Install() {
  State& s = Shared();
  s = State{};
  s.real = Line;
  Line.Poll = Poll;
  Line.Read = Read;
  Line.Flush = Flush;
  Line.DeliveryLatencyMs = Latency;
}

inline void Remove() { Line = Shared().real; }

}  // namespace burst_line
