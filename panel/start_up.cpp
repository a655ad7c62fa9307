/*
 * Decides, before there is a window, whether the program ends at once with an exit code or goes
 * on, and holds the help texts. The caller puts the texts into a ProgramText and passes it to
 * SettleStartUp, which looks for an informational option first and for a display second.
 */
#include "panel/start_up.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "link/port_map.h"

#ifndef ORVEL_VERSION
#define ORVEL_VERSION "unknown"
#endif

const char* const KeysSummary =
    "Keys: Ctrl+R Read Section, Ctrl+T TAT Mode, Esc Abort (while an operation runs),\n"
    "      Ctrl+O open a section file, Ctrl+S save the data field as one, Ctrl+L the line log,\n"
    "      Shift+F10 or the Menu key the data field's menu,\n"
    "      Ctrl+W or Ctrl+Q close the window. No key writes to the unit.\n";

// The first piece is made a std::string because + cannot join two bare literals.
std::string ToolSummary() {
  return std::string(
             "The EEPROM service tool for a vehicle control unit on a serial line.\n"
             "\n"
             "COM1..COM4 are resolved once at start; the first of these that is set wins:\n"
             "  1. the environment variable ") +
         PortMapVariable + "\n  2. the file " + PortMapFile +
         " (one line; '#' starts a comment)\n"
         "  3. the table built in with the CMake cache variable SERIAL_PORTS\n"
         "Both take four absolute device paths separated by ';'; an empty field keeps\n"
         "that entry's built-in path, e.g.\n  " +
         PortMapVariable +
         "='/dev/serial/by-id/usb-FTDI_FT232R-if00-port0;;;'\n"
         "A path may end in @Nms (0..255), the line's delivery latency, e.g.\n"
         "/dev/ttyACM0@4ms; without it the driver's figure counts, or 16 ms for a\n"
         "line that reports none (a CDC ACM device).\n"
         "A table that is malformed or names one device twice is refused, never\n"
         "replaced by the built-in one: the window then says why in an Error box and\n"
         "offers no port until it is fixed. The tool never writes either.\n\n"
         "The window opens on the port and section of --port and --section, or else on\n"
         "the last ones chosen, kept in $XDG_CONFIG_HOME/orvel-service/panel (under\n"
         "~/.config when unset); a port whose device is gone falls back to COM1.\n\n" +
         KeysSummary;
}

namespace {

// A variable that is set but empty counts as unset, so DISPLAY="" does not pass for a display.
bool Set(const char* variable) {
  const char* value = std::getenv(variable);
  return value && *value;
}

bool HasArgument(int argc, char** argv, const char* wanted) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], wanted) == 0) return true;
  }
  return false;
}

}  // namespace

int SettleStartUp(int argc, char** argv, const ProgramText& text) {
  // This loop comes before the display check so that both options also answer on a machine without
  // a display. If both are given, the first in argv wins.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) {
      // There is no space between the second %s and "[Qt options]": the options text brings its
      // own trailing one, and an empty text leaves the line evenly spaced.
      std::printf("Usage: %s [--help | --version] %s[Qt options]\n\n%s\nPorts:\n%s", text.name, text.options,
                  text.summary.c_str(), text.ports.c_str());
      std::fflush(stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("%s %s\n\nPorts:\n%s", text.name, ORVEL_VERSION, text.ports.c_str());
      std::fflush(stdout);
      return 0;
    }
  }
  // An explicit platform may be one that needs no display server, such as offscreen, so naming any
  // platform skips the refusal below.
  const bool platformArgument = HasArgument(argc, argv, "-platform") || HasArgument(argc, argv, "--platform");
  if (!Set("DISPLAY") && !Set("WAYLAND_DISPLAY") && !Set("QT_QPA_PLATFORM") && !platformArgument) {
    std::fprintf(stderr, "%s: no display (set DISPLAY or WAYLAND_DISPLAY, or QT_QPA_PLATFORM=offscreen)\n", text.name);
    return 1;
  }
  // 0 and 1 are exit codes here, so going on needs a value outside them.
  return -1;
}
