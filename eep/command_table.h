// command_table: every orvel-eep command in one row: its name, its operands,
// the options it takes besides the global ones, the function that runs it,
// how it uses the port, and its lines in --help. The parse (args), the
// dispatch (eep), the usage text and the bash completion's word lists
// (written from it at build time by orvel-eep-completion) all follow from
// it: a new command is one row and its function.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "eep/args.h"

// How a command uses the port.
enum class CommandPort {
  Run,    // one open for the whole command, at its first operation
  Table,  // only the port table in use, outside any run (ports)
  None,   // no port, and no port table needed (journal)
};

struct CommandSpec {
  const char* name;
  // As --help names them, separated by spaces: SECTION (a number 1..255),
  // FILE, DIR, RANGE (like 1-4,9), ID (a journal record); "[X]" may be left
  // out, "X..." stands for one or more.
  const char* operands;
  const char* options;  // its own options, "--long" names separated by spaces
  int (*run)(const Invocation& inv);
  CommandPort port;
  bool jsonReport;    // --json gathers one document of its sections (report)
  const char* usage;  // its lines under "Commands:" in --help
};

// Every command, in the order of --help.
std::span<const CommandSpec> Commands();

// The command named name; nullptr for none.
const CommandSpec* FindCommand(std::string_view name);

// How many operands the command takes at least, and at most (-1: any number).
int MinOperands(const CommandSpec& command);
int MaxOperands(const CommandSpec& command);

// The kind of operand number index (from 0): "SECTION", "FILE", ...; "" past the last.
std::string OperandKind(const CommandSpec& command, int index);

// Whether the command takes the option named longName (without "--") besides the global ones.
bool TakesOption(const CommandSpec& command, std::string_view longName);
