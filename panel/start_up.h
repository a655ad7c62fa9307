// start_up: what a panel program settles before it makes its window.
//
// --help prints the usage and --version the version, each with the port
// table and where each entry came from, and the program ends with 0, with or
// without a display. Without any display (no DISPLAY, WAYLAND_DISPLAY or
// QT_QPA_PLATFORM, no -platform argument) it ends with 1 and one line on
// stderr, where Qt would abort. Every other argument is left to Qt.
#pragma once

#include <string>

struct ProgramText {
  const char* name;          // "orvel-service"
  std::string summary;       // the usage's paragraphs after its first line, each line ending in '\n'
  std::string ports;         // the port table's lines
  const char* options = "";  // the program's own options in the usage line, each followed by a space
};

// -1: go on and make the window; otherwise the exit code to end with now.
int SettleStartUp(int argc, char** argv, const ProgramText& text);

// The tool's paragraphs on resolving COM1..COM4 and on the keys, for ProgramText::summary.
std::string ToolSummary();

// The keyboard paragraph alone (the demo has no port settings of its own).
extern const char* const KeysSummary;
