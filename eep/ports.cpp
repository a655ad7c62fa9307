// ports: COM1..COM4 as this machine has them now: device path and where the
// entry came from, present, accessible, and who holds it, with the reasons
// the panel's "Port is busy" box would give under each line. A present
// device is opened for a moment without changing its settings or sending
// anything, to see a holder that /proc does not show.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "eep/commands.h"
#include "eep/progress.h"
#include "link/port_access.h"
#include "link/port_map.h"
#include "link/serial_channel.h"
#include "ops/busy_reason.h"

namespace {

struct PortState {
  std::string summary;     // "present  accessible  free"
  OpenFailure why;         // cause None when there is nothing to explain
};

// What the device itself says of a holder, as the errno an open would meet
// (0: none): EBUSY for another opener's exclusive mode, EWOULDBLOCK for a
// lock; also when /proc hides the holding process from this user.
int DeviceHold(const char* path) {
  // O_NONBLOCK: no wait for a carrier; nothing is configured or sent.
  const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno;
  int exclusive = 0;
  int error = 0;
  if (ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive) {
    error = EBUSY;
  } else if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    error = errno;
  } else {
    flock(fd, LOCK_UN);
  }
  close(fd);
  return error;
}

PortState Examine(int index) {
  const char* path = PortPath(index);
  PortState state;
  struct stat node{};
  if (stat(path, &node) != 0) {
    state.summary = "missing";
    state.why = ExplainOpenFailure(path, errno);
  } else if (!S_ISCHR(node.st_mode)) {
    state.summary = "present  not a character device";
  } else if (access(path, R_OK | W_OK) != 0) {
    state.summary = "present  not accessible";
    state.why = ExplainOpenFailure(path, errno);
  } else {
    PortHolder holder;
    const bool seen = FindPortHolder(path, &holder);
    const int hold = DeviceHold(path);
    if (seen) {
      if (hold == EBUSY) holder.how = HoldKind::Exclusive;  // /proc shows it open; the tty says how
      state.summary = "present  accessible  held by " + std::to_string(holder.pid) + " (" + holder.name + ")";
      state.why = HeldOpenFailure(path, holder);
    } else if (hold != 0) {
      state.why = ExplainOpenFailure(path, hold);
      state.summary = state.why.cause == OpenCause::Held ? "present  accessible  held" : "present  accessible";
    } else {
      state.summary = "present  accessible  free";
    }
  }
  state.why.portIndex = index;
  state.why.source = CurrentPortMap().sources[index];
  return state;
}

}  // namespace

int CommandPorts(const Invocation&) {
  for (int index = 0; index < PortCount; ++index) {
    const PortState state = Examine(index);
    progress::Printf("%s  %s  (%s)  %s\n", PortName(static_cast<char>('1' + index)), PortPath(index),
                 PortSourceName(CurrentPortMap().sources[index]), state.summary.c_str());
    // The panel's reasons, without their first line (the path, shown above).
    const std::string reason = BusyReason(state.why);
    const size_t first = reason.find('\n');
    if (first == std::string::npos) continue;
    for (size_t start = first + 1; start < reason.size();) {
      size_t end = reason.find('\n', start);
      if (end == std::string::npos) end = reason.size();
      progress::Printf("      %s\n", reason.substr(start, end - start).c_str());
      start = end + 1;
    }
  }
  return ExitDone;
}
