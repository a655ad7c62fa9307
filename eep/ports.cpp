// ports: COM1..COM4 as this machine has them now: device path and where the
// entry came from, present, accessible, and who holds it, with the reasons
// the panel's "Port is busy" box would give under each line. A present
// device is judged by the very steps of an operation's open (ClaimPort's
// probe: open, a terminal, lock, exclusive mode, holders in /proc, its own
// settings set again unchanged), so that a port listed free is one an
// operation can use; nothing is configured or sent. Below them, the serial
// devices udev knows (serial_devices.h); --json gives both to scripts.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "eep/commands.h"
#include "ops/json.h"
#include "eep/progress.h"
#include "eep/serial_devices.h"
#include "link/port_access.h"
#include "link/port_map.h"
#include "link/serial_channel.h"
#include "ops/busy_reason.h"

namespace {

struct PortState {
  std::string summary;  // "present  accessible  free"
  OpenFailure why;      // cause None when there is nothing to explain
  bool present = false;
  bool characterDevice = false;
  bool accessible = false;
  bool held = false;
  PortHolder holder;               // pid 0: none seen
  std::vector<std::string> notes;  // a stale exclusive flag, the kernel console
};

// The summary for what the probe found.
std::string Judged(bool claimed, const PortClaim& claim, const OpenFailure& why) {
  if (claimed)
    return claim.staleFlag ? "present  accessible  free (a stale exclusive flag)" : "present  accessible  free";
  switch (why.cause) {
    case OpenCause::Held:
      return why.holder.pid > 0
                 ? "present  accessible  held by " + std::to_string(why.holder.pid) + " (" + why.holder.name + ")"
                 : "present  accessible  held";
    case OpenCause::Permission: return "present  not accessible";
    case OpenCause::NotSerial: return "present  not a serial port";
    // A node with nothing behind it (a ttyS without a UART: EIO): the open's
    // verdict, not "present" above a reason that says not present.
    case OpenCause::NotPresent: return "not present";
    case OpenCause::Other:
    case OpenCause::Stopped:
    case OpenCause::None: break;
  }
  return "present  not usable";
}

PortState Examine(int index) {
  const char* path = PortPath(index);
  PortState state;
  struct stat node {};
  if (stat(path, &node) != 0) {
    state.summary = "missing";
    state.why = ExplainOpenFailure(path, errno);
  } else if (!S_ISCHR(node.st_mode)) {
    state.present = true;
    state.summary = "present  not a character device";
  } else {
    state.present = state.characterDevice = true;
    PortClaim claim;
    const bool claimed = ClaimPort(path, ClaimMode::Probe, ReapplyOwnSettings, nullptr, &claim, &state.why);
    state.summary = Judged(claimed, claim, state.why);
    state.present = state.why.cause != OpenCause::NotPresent;
    state.accessible = state.why.cause != OpenCause::Permission;
    state.held = state.why.cause == OpenCause::Held;
    if (state.held) state.holder = state.why.holder;
    if (claim.staleFlag) state.notes.push_back(StaleExclusiveText);
    ReleaseClaim(&claim);
    if (IsKernelConsole(node.st_rdev)) {
      state.summary += "  kernel console";
      state.notes.push_back(KernelConsoleText);
    }
  }
  state.why.portIndex = index;
  state.why.source = CurrentPortMap().sources[index];
  return state;
}

// Text of one or more lines, split at '\n'.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The panel's reasons, without their first line (the path, shown apart).
std::vector<std::string> ReasonLines(const OpenFailure& why) {
  std::vector<std::string> lines;
  const std::string reason = BusyReason(why);
  const size_t first = reason.find('\n');
  return first == std::string::npos ? lines : Lines(reason.substr(first + 1));
}

std::vector<std::string> NoteLines(const PortState& state) {
  std::vector<std::string> lines;
  for (const std::string& note : state.notes) {
    for (const std::string& line : Lines(note)) lines.push_back(line);
  }
  return lines;
}

const char* HoldName(HoldKind how) {
  switch (how) {
    case HoldKind::Lock: return "lock";
    case HoldKind::Exclusive: return "exclusive";
    case HoldKind::Open: return "open";
    case HoldKind::None: break;
  }
  return "unknown";
}

std::string PortsJson(const std::vector<SerialDevice>& devices) {
  nlohmann::ordered_json ports = nlohmann::ordered_json::array();
  for (int index = 0; index < PortCount; ++index) {
    const PortState state = Examine(index);
    const std::string device = LinkedDevice(PortPath(index));
    nlohmann::ordered_json holder = nullptr;
    if (state.held) {
      holder = {{"pid", state.holder.pid}, {"name", state.holder.name}, {"how", HoldName(state.holder.how)}};
      if (state.holder.pid <= 0) holder["pid"] = nullptr;
    }
    ports.push_back({{"name", PortName(index)},
                     {"path", PortPath(index)},
                     {"device", device.empty() ? std::string(PortPath(index)) : device},
                     {"source", PortSourceName(CurrentPortMap().sources[index])},
                     {"present", state.present},
                     {"character_device", state.characterDevice},
                     {"accessible", state.accessible},
                     {"held", state.held},
                     {"holder", holder},
                     {"reasons", ReasonLines(state.why)},
                     {"notes", NoteLines(state)}});
  }
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const SerialDevice& d : devices) {
    const size_t colon = d.vendorProduct.find(':');
    list.push_back({{"device", d.node},
                    {"by_id", d.byId.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(d.byId)},
                    {"vendor_id", colon == std::string::npos ? "" : d.vendorProduct.substr(0, colon)},
                    {"product_id", colon == std::string::npos ? "" : d.vendorProduct.substr(colon + 1)},
                    {"driver", d.driver},
                    {"serial", d.serial}});
  }
  const nlohmann::ordered_json top = {{"ports", ports}, {"devices", list}};
  return top.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace

int CommandPorts(const Invocation& inv) {
  const std::vector<SerialDevice> devices = ListSerialDevices();
  if (inv.json) {
    const std::string text = PortsJson(devices);
    progress::Print(text);
    return ExitDone;
  }
  for (int index = 0; index < PortCount; ++index) {
    const PortState state = Examine(index);
    const std::string device = LinkedDevice(PortPath(index));
    const std::string path = device.empty() ? std::string(PortPath(index)) : PortPath(index) + (" -> " + device);
    progress::Printf("%s  %s  (%s)  %s\n", PortName(index), path.c_str(),
                     PortSourceName(CurrentPortMap().sources[index]), state.summary.c_str());
    for (const std::string& line : ReasonLines(state.why)) progress::Printf("      %s\n", line.c_str());
    for (const std::string& line : NoteLines(state)) progress::Printf("      %s\n", line.c_str());
  }
  progress::Printf("\n%s", DescribeSerialDevices(devices).c_str());
  return ExitDone;
}
