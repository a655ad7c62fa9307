// start_choice: the port and section the window opens on, and keeping them.
//
// --port COMn and --section N on the command line win; otherwise the last
// choice comes back from the settings file (ops/panel_settings.h), where a
// port whose device is gone falls back to COM1 with a note in the status
// line. From then on every change of the port or the section is saved. The
// demo opens on COM1 and section 1 and keeps nothing: its simulated units are
// not the bench's.
#pragma once

#include <string>

class PanelWidget;

struct StartArguments {
  int port = -1;         // index of --port COMn; -1 when not given
  int section = -1;      // --section N (1..255); -1 when not given
  bool remember = true;  // false: the settings file is neither read nor written (the demo)
};

// The usage's words on the two options, for ProgramText::options.
extern const char* const StartChoiceOptions;

// Takes --port COMn and --section N (also as --port=COMn) from argv; every
// other argument is left alone. False with *error (one line) for a value
// that names no port or section.
bool TakeStartArguments(int argc, char** argv, StartArguments* arguments, std::string* error);

// The arguments RestorePanelChoice uses, set once by the program at start.
void SetStartArguments(const StartArguments& arguments);

// Puts the panel on the chosen port and section and saves each later change.
void RestorePanelChoice(PanelWidget* panel);
