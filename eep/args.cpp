#include "eep/args.h"

#include <algorithm>
#include <cstring>

namespace {

// ---- Words ----

bool Digits(std::string_view text) {
  return !text.empty() && text.size() <= 3 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool ParsePort(std::string_view text, int* index) {
  if (text.size() != 4) return false;
  const bool com = (text[0] == 'C' || text[0] == 'c') && (text[1] == 'O' || text[1] == 'o') &&
                   (text[2] == 'M' || text[2] == 'm');
  if (!com || text[3] < '1' || text[3] > '4') return false;
  *index = text[3] - '1';
  return true;
}

struct CommandShape {
  const char* name;
  int minOperands;
  int maxOperands;   // -1: any number
  const char* options;  // command options it takes, as " -o --binary "
};

const CommandShape Shapes[] = {
    {"info", 1, -1, ""},
    {"read", 1, 1, " -o --output --binary "},
    {"write", 2, 2, " --verify "},
    {"backup", 1, 1, " --sections "},
    {"restore", 1, 1, " --verify --dry-run "},
    {"verify", 1, 1, ""},
    {"tat", 0, 0, ""},
    {"ports", 0, 0, ""},
};

const CommandShape* FindShape(std::string_view name) {
  for (const CommandShape& shape : Shapes) {
    if (name == shape.name) return &shape;
  }
  return nullptr;
}

bool Takes(const CommandShape* shape, const std::string& option) {
  return shape && std::strstr(shape->options, (" " + option + " ").c_str()) != nullptr;
}

// ---- Parsing ----

struct Parser {
  int argc;
  char** argv;
  Invocation* inv;
  std::string* error;
  std::vector<std::string> commandOptions;  // seen before the command was known
  bool portGiven = false;

  bool Fail(const std::string& message) {
    *error = message;
    return false;
  }

  // The value of an option, from "--name=value" or the next word.
  bool Value(int* i, const std::string& name, const char* inlineValue, std::string* value) {
    if (inlineValue) {
      *value = inlineValue;
      return true;
    }
    if (*i + 1 >= argc) return Fail("option '" + name + "' needs a value");
    *value = argv[++*i];
    return true;
  }

  bool Option(int* i) {
    std::string word = argv[*i];
    const char* inlineValue = nullptr;
    const size_t equals = word.find('=');
    if (word.compare(0, 2, "--") == 0 && equals != std::string::npos) {
      inlineValue = argv[*i] + equals + 1;
      word.resize(equals);
    }
    std::string value;
    if (word == "--help" || word == "-h") return inv->help = true;
    if (word == "--version") return inv->version = true;
    if (word == "--trace") return inv->trace = true;
    if (word == "--quiet" || word == "-q") return inv->quiet = true;
    if (word == "--port") {
      if (!Value(i, word, inlineValue, &value)) return false;
      if (!ParsePort(value, &inv->portIndex)) return Fail("--port takes COM1..COM4, got '" + value + "'");
      portGiven = true;
      return inv->device.empty() || Fail("--port and --device both name the port; choose one");
    }
    if (word == "--device") {
      if (!Value(i, word, inlineValue, &value)) return false;
      if (value.empty() || value.size() >= 256) return Fail("--device needs a path of 1..255 characters");
      inv->device = value;
      return !portGiven || Fail("--port and --device both name the port; choose one");
    }
    commandOptions.push_back(word);
    if (word == "--verify") return inv->verify = true;
    if (word == "--dry-run") return inv->dryRun = true;
    if (word == "--binary") return inv->binary = true;
    if (word == "-o" || word == "--output") return Value(i, word, inlineValue, &inv->output);
    if (word == "--sections") return Value(i, word, inlineValue, &inv->sectionsText);
    return Fail("unknown option '" + word + "'");
  }

  bool Run() {
    for (int i = 1; i < argc; ++i) {
      const std::string word = argv[i];
      if (word == "--") {
        for (++i; i < argc; ++i) inv->operands.push_back(argv[i]);
        break;
      }
      if (word.size() > 1 && word[0] == '-') {
        if (!Option(&i)) return false;
      } else if (inv->command.empty()) {
        inv->command = word;
      } else {
        inv->operands.push_back(word);
      }
    }
    if (inv->help || inv->version) return true;
    return Check();
  }

  bool Check() {
    if (inv->command.empty()) return Fail("no command given");
    const CommandShape* shape = FindShape(inv->command);
    if (!shape) return Fail("unknown command '" + inv->command + "'");
    for (const std::string& option : commandOptions) {
      if (!Takes(shape, option)) return Fail(inv->command + " takes no option '" + option + "'");
    }
    const int n = static_cast<int>(inv->operands.size());
    if (n < shape->minOperands) return Fail(inv->command + ": too few operands");
    if (shape->maxOperands >= 0 && n > shape->maxOperands) return Fail(inv->command + ": too many operands");
    if (inv->command == "backup") return ParseSectionList(inv->sectionsText, &inv->sections, error);
    if (inv->command == "info" || inv->command == "read" || inv->command == "write") {
      const size_t count = inv->command == "info" ? inv->operands.size() : 1;
      for (size_t k = 0; k < count; ++k) {
        int section = 0;
        if (!ParseSectionNumber(inv->operands[k], &section)) {
          return Fail("section " + inv->operands[k] + ": Wrong section ID. Must be 1..255");
        }
        inv->sections.push_back(section);
      }
    }
    return true;
  }
};

}  // namespace

bool ParseSectionNumber(std::string_view text, int* section) {
  if (!Digits(text)) return false;
  int value = 0;
  for (const char c : text) value = value * 10 + (c - '0');
  if (value < 1 || value > 255) return false;
  *section = value;
  return true;
}

bool ParseSectionList(std::string_view text, std::vector<int>* sections, std::string* error) {
  bool wanted[256] = {};
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view part = text.substr(start, end - start);
    const size_t dash = part.find('-');
    int first = 0, last = 0;
    bool ok;
    if (dash == std::string_view::npos) {
      ok = ParseSectionNumber(part, &first);
      last = first;
    } else {
      ok = ParseSectionNumber(part.substr(0, dash), &first) && ParseSectionNumber(part.substr(dash + 1), &last) &&
           first <= last;
    }
    if (!ok) {
      *error = "--sections takes numbers and ranges within 1..255 such as 1-4,9,200-210; '" +
               std::string(part) + "' is not one";
      return false;
    }
    for (int s = first; s <= last; ++s) wanted[s] = true;
    start = end + 1;
  }
  sections->clear();
  for (int s = 1; s <= 255; ++s) {
    if (wanted[s]) sections->push_back(s);
  }
  return true;
}

bool ParseArguments(int argc, char** argv, Invocation* inv, std::string* error) {
  Parser parser{argc, argv, inv, error, {}};
  return parser.Run();
}

const char* UsageText() {
  return "Usage: orvel-eep [--port COM1..COM4 | --device PATH] [--trace] [--quiet] COMMAND ...\n"
         "Backs up, restores and verifies the EEPROM sections of the control unit.\n"
         "\n"
         "Commands:\n"
         "  info SECTION...                 address and size of each section\n"
         "  read SECTION [-o FILE] [--binary]\n"
         "                                  the section as hex text (or raw bytes)\n"
         "  write SECTION FILE [--verify]   write the hex text in FILE and commit it;\n"
         "                                  --verify reads the section back\n"
         "  backup DIR [--sections LIST]    every section that answers into DIR, with\n"
         "                                  DIR/manifest.json; LIST like 1-4,9,200-210\n"
         "                                  (default 1-255)\n"
         "  restore DIR [--verify] [--dry-run]\n"
         "                                  write back what backup saved\n"
         "  verify DIR                      compare the unit with a backup, change nothing\n"
         "  tat                             wait for the ignition wake-up and answer it\n"
         "  ports                           COM1..COM4: device, present, accessible, holder\n"
         "\n"
         "Options:\n"
         "  --port COMn      the port to use (default COM1)\n"
         "  --device PATH    use this serial device instead of the port table\n"
         "  --trace          print every request and answer with a timestamp\n"
         "  --quiet          no progress output\n"
         "  --help, --version\n"
         "\n"
         "A section that does not answer costs about 7 s (three attempts).\n"
         "Byte 0 of a section is never written as given: its slot carries the\n"
         "request's checksum. Verification compares bytes 1..n-1.\n"
         "\n"
         "Exit status: 0 done, 1 an operation failed, 2 bad usage or a bad file,\n"
         "3 verify found a difference.\n";
}
