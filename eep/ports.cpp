// ports: COM1..COM4 as this machine has them now: device path and where the
// entry came from, present, accessible, and who holds it, with the reasons
// the panel's "Port is busy" box would give under each line. A present
// device is opened for a moment without changing its settings or sending
// anything, to see a holder that /proc does not show. Below them, the serial
// devices udev knows (serial_devices.h); --json gives both to scripts.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "eep/commands.h"
#include "eep/json.h"
#include "eep/progress.h"
#include "eep/serial_devices.h"
#include "link/port_access.h"
#include "link/port_map.h"
#include "link/serial_channel.h"
#include "ops/busy_reason.h"

namespace {

struct PortState {
  std::string summary;     // "present  accessible  free"
  OpenFailure why;         // cause None when there is nothing to explain
  bool present = false;
  bool characterDevice = false;
  bool accessible = false;
  bool held = false;
  PortHolder holder;       // pid 0: none seen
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
    state.present = true;
    state.summary = "present  not a character device";
  } else if (access(path, R_OK | W_OK) != 0) {
    state.present = state.characterDevice = true;
    state.summary = "present  not accessible";
    state.why = ExplainOpenFailure(path, errno);
  } else {
    state.present = state.characterDevice = state.accessible = true;
    PortHolder holder;
    const bool seen = FindPortHolder(path, &holder);
    const int hold = DeviceHold(path);
    if (seen) {
      if (hold == EBUSY) holder.how = HoldKind::Exclusive;  // /proc shows it open; the tty says how
      state.summary = "present  accessible  held by " + std::to_string(holder.pid) + " (" + holder.name + ")";
      state.why = HeldOpenFailure(path, holder);
      state.held = true;
      state.holder = holder;
    } else if (hold != 0) {
      state.why = ExplainOpenFailure(path, hold);
      state.held = state.why.cause == OpenCause::Held;
      state.holder = state.why.holder;
      state.summary = state.held ? "present  accessible  held" : "present  accessible";
    } else {
      state.summary = "present  accessible  free";
    }
  }
  state.why.portIndex = index;
  state.why.source = CurrentPortMap().sources[index];
  return state;
}

// The panel's reasons, without their first line (the path, shown apart).
std::vector<std::string> ReasonLines(const OpenFailure& why) {
  std::vector<std::string> lines;
  const std::string reason = BusyReason(why);
  const size_t first = reason.find('\n');
  if (first == std::string::npos) return lines;
  for (size_t start = first + 1; start < reason.size();) {
    size_t end = reason.find('\n', start);
    if (end == std::string::npos) end = reason.size();
    lines.push_back(reason.substr(start, end - start));
    start = end + 1;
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
    ports.push_back({{"name", PortName(static_cast<char>('1' + index))},
                     {"path", PortPath(index)},
                     {"device", device.empty() ? std::string(PortPath(index)) : device},
                     {"source", PortSourceName(CurrentPortMap().sources[index])},
                     {"present", state.present},
                     {"character_device", state.characterDevice},
                     {"accessible", state.accessible},
                     {"held", state.held},
                     {"holder", holder},
                     {"reasons", ReasonLines(state.why)}});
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
    progress::Printf("%s  %s  (%s)  %s\n", PortName(static_cast<char>('1' + index)), path.c_str(),
                 PortSourceName(CurrentPortMap().sources[index]), state.summary.c_str());
    for (const std::string& line : ReasonLines(state.why)) progress::Printf("      %s\n", line.c_str());
  }
  progress::Printf("\n%s", DescribeSerialDevices(devices).c_str());
  return ExitDone;
}
