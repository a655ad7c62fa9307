// orvel-eep-completion TEMPLATE: the bash completion of orvel-eep, written
// at build time from the command table and the option table. Prints
// TEMPLATE with its line "@ORVEL_EEP_TABLE@" replaced by the word lists.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "eep/args.h"
#include "eep/command_table.h"

namespace {

std::string Quoted(const std::string& words) { return "\"" + words + "\""; }

std::string Joined(const std::string& a, const std::string& b) { return a.empty() ? b : b.empty() ? a : a + " " + b; }

// "--name" and "-x" for an option.
std::string Spellings(const OptionName& o) {
  std::string text = std::string("--") + o.name;
  if (o.shortName) text = std::string("-") + o.shortName + " " + text;
  return text;
}

std::string TableText() {
  std::string commands, global, valued;
  for (const CommandSpec& c : Commands()) commands = Joined(commands, c.name);
  for (const OptionName& o : OptionNames()) {
    if (o.global) global = Joined(global, Spellings(o));
    if (o.takesValue) valued = Joined(valued, Spellings(o));
  }
  std::ostringstream out;
  out << "# ---- From orvel-eep's command and option tables (written at build time) ----\n"
      << "_orvel_eep_commands=" << Quoted(commands) << "\n"
      << "_orvel_eep_global=" << Quoted(global) << "\n"
      << "_orvel_eep_valued_options=" << Quoted(" " + valued + " ") << "\n\n"
      << "# The options COMMAND takes besides the global ones.\n"
      << "_orvel_eep_options_of() {\n  case $1 in\n";
  for (const CommandSpec& c : Commands()) {
    std::string own;
    for (const OptionName& o : OptionNames()) {
      if (!o.global && TakesOption(c, o.name)) own = Joined(own, Spellings(o));
    }
    out << "    " << c.name << ") echo " << Quoted(own) << " ;;\n";
  }
  out << "  esac\n}\n\n"
      << "# COMMAND's operands as --help names them: SECTION, FILE, DIR, RANGE, ID; [X] optional, X... repeated.\n"
      << "_orvel_eep_operands_of() {\n  case $1 in\n";
  for (const CommandSpec& c : Commands()) out << "    " << c.name << ") echo " << Quoted(c.operands) << " ;;\n";
  out << "  esac\n}\n# ----";
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: orvel-eep-completion TEMPLATE\n");
    return 2;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    std::fprintf(stderr, "orvel-eep-completion: cannot read %s\n", argv[1]);
    return 1;
  }
  bool replaced = false;
  for (std::string line; std::getline(in, line);) {
    if (line == "@ORVEL_EEP_TABLE@") {
      std::cout << TableText() << "\n";
      replaced = true;
    } else {
      std::cout << line << "\n";
    }
  }
  if (!replaced) {
    std::fprintf(stderr, "orvel-eep-completion: %s has no line @ORVEL_EEP_TABLE@\n", argv[1]);
    return 1;
  }
  std::cout.flush();
  return std::cout ? 0 : 1;
}
