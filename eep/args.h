// args: the command line of orvel-eep.
//   orvel-eep [--port COM1..COM4 | --device PATH] [--trace] [--quiet] COMMAND ...
// Global options may stand before or after the command; each command takes
// its own options and operands. Parsed with getopt_long: short options
// cluster (-qh), values attach (-oFILE, --output=FILE), "--" ends options.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ops/section_files.h"

struct Invocation {
  std::string command;  // "info", "read", ... ; empty with --help / --version
  bool help = false;
  bool version = false;
  int portIndex = 0;       // COM1
  bool portGiven = false;  // --port
  std::string device;      // --device PATH; empty: the port table's entry
  bool trace = false;
  bool quiet = false;
  bool verify = true;                   // write, restore: read back after writing; --no-verify: not
  bool dryRun = false;                  // write, restore: show what would change, write nothing
  FileFormat format = FileFormat::Hex;  // read, write, backup: --format, --binary
  bool formatGiven = false;             // write: without it, the file's contents tell
  bool noJournal = false;               // write, restore, undo: write without a journal record
  bool json = false;                    // info, ports, journal, verify, scan, backup, restore, write: JSON on stdout
  std::string output;                   // read -o FILE; empty: standard output
  std::string sectionsText = "1-255";   // backup --sections; scan's RANGE
  bool sectionsGiven = false;           // --sections
  std::string like;                     // backup --like DIR: the sections DIR's backup holds
  std::vector<int> sections;            // info, read, write: the operands; backup: the list
  std::vector<std::string> operands;    // what follows the command that is not an option
};

// Fills *inv from argv; false with a message for bad usage.
bool ParseArguments(int argc, char** argv, Invocation* inv, std::string* error);

// A section number as the panel takes it, but strictly: 1..255 in decimal digits only.
bool ParseSectionNumber(std::string_view text, int* section);

// "1-4,9,200-210": ascending, each section once; false with a message.
bool ParseSectionList(std::string_view text, std::vector<int>* sections, std::string* error);

// An ascending list as ParseSectionList takes it, runs as ranges: "1-4,9".
std::string FormatSectionList(const std::vector<int>& sections);

// An option as the bash completion offers it.
struct OptionName {
  const char* name;  // long name without "--"
  char shortName;    // 0: none
  bool takesValue;
  bool global;  // every command takes it; else the commands whose row names it (command_table)
};
// Every option, in the order of the parse's table.
std::vector<OptionName> OptionNames();

// The text of --help.
const char* UsageText();
