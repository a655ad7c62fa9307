// panel_settings: the port and section the window opens on.
//
// Owns the settings file $XDG_CONFIG_HOME/orvel-service/panel (under
// ~/.config when that is unset or relative): the lines "port=COMn" and
// "section=N" of the last choice, so that the next start comes back to it.
// The file is replaced whole (a new file renamed over it), never half
// written. No other state.
#pragma once

#include <string>
#include <string_view>

struct PanelChoice {
  int port = 0;     // index into COM1..COM4
  int section = 1;  // 1..255
};

// The settings file's path; "" when no home directory is known.
std::string PanelSettingsPath();

// The choice the file holds; false when there is no readable file. A line
// that does not fit (an unknown port, a section outside 1..255) keeps that
// part of *choice as it was.
bool LoadPanelChoice(PanelChoice* choice);

// Replaces the file with choice; false (and *why) when it cannot be written.
bool SavePanelChoice(const PanelChoice& choice, std::string* why);

// 0..3 for "COM1".."COM4" (case as written); -1 for any other text.
int PortIndexOfName(std::string_view name);

// 1..255 for a section number in decimal digits alone; -1 otherwise.
int SectionOfText(std::string_view text);

// Whether the device behind a port index exists now.
bool PortPresent(int index);
