#include "ops/busy_reason.h"

#include <cstdio>
#include <cstring>

#include "link/port_map.h"

namespace {

// "rw-rw----" for the nine permission bits.
std::string ModeText(unsigned mode) {
  // Bit i counts from the owner's read bit down, and i % 3 picks its letter, so 0640 gives
  // "rw-r-----". Bits above 0777 are not shown.
  std::string text = "---------";
  for (int i = 0; i < 9; ++i) {
    if (mode & (0400u >> i)) text[static_cast<size_t>(i)] = "rwx"[i % 3];
  }
  return text;
}

std::string Permission(const OpenFailure& f) {
  std::string text =
      "Permission denied: owner " + std::string(f.owner) + ", group " + f.group + ", mode " + ModeText(f.mode) + ".\n";
  // Both group bits must be set for joining the group to help: 0660 & 060 is 060 and takes this
  // branch, while 0640 & 060 is 040 and gets the udev rule instead.
  if ((f.mode & 060u) == 060u) {  // the group may read and write
    const std::string group = f.group;
    text += "Fix: join the group " + group + " (sudo adduser $USER " + group +
            ") or let udev grant access with TAG+=\"uaccess\", then log in again.";
  } else {
    text +=
        "Fix: a udev rule with GROUP=\"dialout\", MODE=\"0660\" and that group joined "
        "(sudo adduser $USER dialout), or TAG+=\"uaccess\"; then log in again.";
  }
  return text;
}

std::string NotPresent(const OpenFailure& f) {
  std::string text = "Not present: " + std::string(std::strerror(f.error)) + ".";
  const char* name = PortName(f.portIndex);
  if (!name) return text;
  const std::string com = name;
  switch (f.source) {
    case PortSource::BuiltIn:
      return text + "\n" + com + " is the built-in entry; point it elsewhere with " + PortMapVariable + " or " +
             PortMapFile + ".";
    case PortSource::Environment:
      return text + "\n" + com + " is set by the environment variable " + PortMapVariable + ".";
    case PortSource::File: return text + "\n" + com + " is set in " + PortMapFile + ".";
    case PortSource::Program: return text + "\n" + com + " is set by the program.";
    case PortSource::CommandLine: return text + "\nIt is the port named on the command line.";
  }
  return text;
}

std::string Held(const PortHolder& h) {
  // Without a pid the holder cannot be named. Exclusive use has its own sentence; the other kinds
  // share the wording for a lock.
  if (h.pid <= 0) {
    switch (h.how) {
      case HoldKind::Exclusive: return "In exclusive use by another program (not shown in /proc to this user).";
      case HoldKind::Open:
      case HoldKind::Lock:
      case HoldKind::None: break;
    }
    return "Locked by another program (not shown in /proc to this user).";
  }
  char who[64];
  if (h.name[0]) {
    std::snprintf(who, sizeof who, "process %d (%s)", h.pid, h.name);
  } else {
    std::snprintf(who, sizeof who, "process %d", h.pid);
  }
  switch (h.how) {
    case HoldKind::Exclusive: return "Held by " + std::string(who) + ", which has it in exclusive mode.";
    case HoldKind::Open:
      return "Open in " + std::string(who) + " without a lock; it would take bytes meant for this tool.";
    case HoldKind::Lock:
    case HoldKind::None: break;
  }
  return "Held by " + std::string(who) + ", which has locked it.";
}

}  // namespace

// A const at namespace scope has internal linkage in C++ by default; the extern declarations in
// the included header are what make these texts visible to other files.
const char* const StaleExclusiveText =
    "In exclusive mode, but no program has it open or locked: the flag was left behind by a program "
    "that ended.\n"
    "Fix: an operation run as root takes the port and clears the flag when it closes it; on a "
    "pseudo-terminal, closing its other end clears it too.";

const char* const NotSerialText = "Not a serial port: it is not a terminal device.";

const char* const KernelConsoleText =
    "The kernel console: the kernel writes its messages to it, and the unit would receive them.";

std::string BusyReason(const OpenFailure& f) {
  // A by-id link is named with the device it leads to.
  const std::string device = LinkedDevice(f.path);
  const std::string path = device.empty() ? std::string(f.path) : std::string(f.path) + " (" + device + ")";
  switch (f.cause) {
    case OpenCause::None:
    // Empty text means there is nothing to explain, so not even the path is given.
    case OpenCause::Stopped: return {};
    case OpenCause::Permission: return path + "\n" + Permission(f);
    case OpenCause::NotPresent: return path + "\n" + NotPresent(f);
    case OpenCause::NotSerial: return path + "\n" + NotSerialText;
    case OpenCause::Held: return path + "\n" + Held(f.holder);
    case OpenCause::Other: break;
  }
  // Causes without a wording of their own end here with the system's text for the kept errno.
  return path + "\n" + std::strerror(f.error) + ".";
}
