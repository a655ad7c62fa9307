#include "eep/command_table.h"

#include <sstream>
#include <vector>

#include "eep/commands.h"

namespace {

// One row a command; its usage lines as --help prints them.
// clang-format off
const CommandSpec Table[] = {
    {"info", "SECTION...", "--json", CommandInfo, CommandPort::Run, false,
     "  info SECTION... [--json]        address and size of each section\n"},
    {"read", "SECTION", "--output --binary --format", CommandRead, CommandPort::Run, false,
     "  read SECTION [-o FILE] [--format FMT | --binary]\n"
     "                                  the section as hex text (or FMT);\n"
     "                                  -o/--output FILE writes it to FILE\n"},
    {"write", "SECTION FILE", "--verify --no-verify --dry-run --binary --format --json --no-journal", CommandWrite,
     CommandPort::Run, true,
     "  write SECTION FILE [--format FMT | --binary] [--no-verify] [--no-journal]\n"
     "        [--dry-run]               write FILE and commit it, then read it back\n"
     "                                  and compare; FILE's format as its contents\n"
     "                                  show (or FMT); --dry-run: the request and\n"
     "                                  the bytes that would change, nothing written\n"},
    {"backup", "DIR", "--format --json --sections --like", CommandBackup, CommandPort::Run, true,
     "  backup DIR [--sections LIST | --like OLD] [--format FMT]\n"
     "                                  every section that answers into DIR, with\n"
     "                                  DIR/manifest.json; LIST like 1-4,9,200-210\n"
     "                                  (default 1-255, each asked once first);\n"
     "                                  --like: the sections the backup in OLD saved\n"},
    {"restore", "DIR", "--verify --no-verify --dry-run --json --no-journal", CommandRestore, CommandPort::Run, true,
     "  restore DIR [--no-verify] [--dry-run] [--no-journal]\n"
     "                                  write back what backup saved, read back;\n"
     "                                  --dry-run: each section same or would write\n"},
    {"verify", "DIR", "--json", CommandVerify, CommandPort::Run, true,
     "  verify DIR                      compare the unit with a backup, change nothing\n"},
    {"scan", "[RANGE]", "--json", CommandScan, CommandPort::Run, true,
     "  scan [RANGE]                    ask each section once (no retries) and list\n"
     "                                  those that answer, with a --sections list;\n"
     "                                  RANGE like 1-4,9 (default 1-255)\n"},
    {"tat", "", "", CommandTat, CommandPort::Run, false,
     "  tat                             wait for the ignition wake-up and answer it\n"},
    {"ports", "", "--json", CommandPorts, CommandPort::Table, false,
     "  ports [--json]                  COM1..COM4: device, present, accessible, holder;\n"
     "                                  the serial devices udev knows (by-id path,\n"
     "                                  vendor:product, driver, serial number)\n"},
    {"journal", "", "--json", CommandJournal, CommandPort::None, false,
     "  journal [--json]                every write recorded, newest first\n"},
    {"undo", "[ID]", "--no-verify --no-journal", CommandUndo, CommandPort::Run, false,
     "  undo [ID] [--no-verify] [--no-journal]\n"
     "                                  write back what record ID (default: the latest\n"
     "                                  write through the port) replaced, only if the\n"
     "                                  section still holds what that write wrote\n"},
};
// clang-format on

std::vector<std::string> Words(const char* text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

bool Optional(const std::string& word) { return word.front() == '['; }
bool Repeated(const std::string& word) { return word.size() > 3 && word.ends_with("..."); }

}  // namespace

std::span<const CommandSpec> Commands() { return Table; }

const CommandSpec* FindCommand(std::string_view name) {
  for (const CommandSpec& command : Table) {
    if (name == command.name) return &command;
  }
  return nullptr;
}

int MinOperands(const CommandSpec& command) {
  int n = 0;
  for (const std::string& word : Words(command.operands)) n += Optional(word) ? 0 : 1;
  return n;
}

int MaxOperands(const CommandSpec& command) {
  const std::vector<std::string> words = Words(command.operands);
  if (!words.empty() && Repeated(words.back())) return -1;
  return static_cast<int>(words.size());
}

std::string OperandKind(const CommandSpec& command, int index) {
  const std::vector<std::string> words = Words(command.operands);
  if (words.empty() || index < 0) return {};
  if (index >= static_cast<int>(words.size())) {
    if (!Repeated(words.back())) return {};
    index = static_cast<int>(words.size()) - 1;
  }
  std::string kind = words[index];
  if (Optional(kind)) kind = kind.substr(1, kind.size() - 2);
  if (Repeated(kind)) kind.resize(kind.size() - 3);
  return kind;
}

bool TakesOption(const CommandSpec& command, std::string_view longName) {
  for (const std::string& word : Words(command.options)) {
    if (word.size() > 2 && std::string_view(word).substr(2) == longName) return true;
  }
  return false;
}
