// ports: COM1..COM4 as this machine has them now: device path and where the
// entry came from, present, accessible, and who holds it, with the reasons
// the panel's "Port is busy" box would give under each line. A present
// device is judged by the very steps of an operation's open (ClaimPort's
// probe: open, a terminal, lock, exclusive mode, holders in /proc, its own
// settings set again unchanged), so that a port listed free is one an
// operation can use; nothing is configured or sent.
#include <sys/stat.h>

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
  std::string notes;       // further lines ('\n' between them): a stale flag, the kernel console
};

void AddNote(PortState* state, const char* text) {
  if (!state->notes.empty()) state->notes += '\n';
  state->notes += text;
}

// The summary for what the probe found.
std::string Judged(bool claimed, const PortClaim& claim, const OpenFailure& why) {
  if (claimed) return claim.staleFlag ? "present  accessible  free (a stale exclusive flag)" : "present  accessible  free";
  switch (why.cause) {
    case OpenCause::Held:
      return why.holder.pid > 0 ? "present  accessible  held by " + std::to_string(why.holder.pid) + " (" +
                                      why.holder.name + ")"
                                : "present  accessible  held";
    case OpenCause::Permission: return "present  not accessible";
    case OpenCause::NotSerial: return "present  not a serial port";
    case OpenCause::NotPresent:  // a tty node with nothing behind it (EIO from its settings)
    case OpenCause::Other:
    case OpenCause::Stopped:
    case OpenCause::None: break;
  }
  return "present  not usable";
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
  } else {
    PortClaim claim;
    const bool claimed = ClaimPort(path, ClaimMode::Probe, ReapplyOwnSettings, nullptr, &claim, &state.why);
    state.summary = Judged(claimed, claim, state.why);
    if (claim.staleFlag) AddNote(&state, StaleExclusiveText);
    ReleaseClaim(&claim);
    if (IsKernelConsole(node.st_rdev)) {
      state.summary += "  kernel console";
      AddNote(&state, KernelConsoleText);
    }
  }
  state.why.portIndex = index;
  state.why.source = CurrentPortMap().sources[index];
  return state;
}

// Lines of text, each indented under its port.
void PrintIndented(FILE* out, const std::string& lines) {
  for (size_t start = 0; start < lines.size();) {
    size_t end = lines.find('\n', start);
    if (end == std::string::npos) end = lines.size();
    std::fprintf(out, "      %s\n", lines.substr(start, end - start).c_str());
    start = end + 1;
  }
}

}  // namespace

int CommandPorts(const Invocation&) {
  FILE* out = progress::Out();
  for (int index = 0; index < PortCount; ++index) {
    const PortState state = Examine(index);
    std::fprintf(out, "%s  %s  (%s)  %s\n", PortName(static_cast<char>('1' + index)), PortPath(index),
                 PortSourceName(CurrentPortMap().sources[index]), state.summary.c_str());
    // The panel's reasons, without their first line (the path, shown above).
    const std::string reason = BusyReason(state.why);
    const size_t first = reason.find('\n');
    if (first != std::string::npos) PrintIndented(out, reason.substr(first + 1));
    PrintIndented(out, state.notes);
  }
  std::fflush(out);
  return ExitDone;
}
