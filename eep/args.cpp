/*
 * Turns argv into an Invocation and supplies the help text and option list that go with it. One
 * table, Options, drives the getopt_long arrays, the error messages and OptionNames, so an option
 * is added by adding a row. Parsing has two stages: Run scans the words and applies each option as
 * it comes, then Check judges options and operands against the command's row. The second stage
 * must wait for the whole scan, because an option may stand before its command. Each failure stops
 * the parse with one message in *error.
 */
#include "eep/args.h"

#include <getopt.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "eep/command_table.h"
#include "eep/progress.h"
#include "link/port_map.h"
#include "ops/section_operations.h"

namespace {

// ---- Words ----

bool Digits(std::string_view text) {
  // The limit of three characters keeps the value at 999 or less, so the conversion in
  // ParseSectionNumber cannot overflow. Leading zeros count towards it: "007" passes, "0007" does
  // not.
  return !text.empty() && text.size() <= 3 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Matches in either case, but raises only the user's letters, so PortName has to answer in
// capitals. *index counts from 0 and is left alone when no name matches.
bool ParsePort(std::string_view text, int* index) {
  for (int i = 0; i < PortMapEntries; ++i) {
    const std::string_view name = PortName(i);
    // toupper is undefined for a negative char, hence the cast for bytes above 127.
    const auto same = [](char a, char b) { return std::toupper(static_cast<unsigned char>(a)) == b; };
    // With both ends given, std::equal also compares lengths, so "COM" or "COM11" does not pass
    // for COM1.
    if (std::equal(text.begin(), text.end(), name.begin(), name.end(), same)) {
      *index = i;
      return true;
    }
  }
  return false;
}

// "a, b, c"
std::string Joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& w : words) text += (text.empty() ? "" : ", ") + w;
  return text;
}

// A second --format or --binary must say the same.
std::string TakeFormat(Invocation& inv, FileFormat format, const std::string& spelling) {
  // "--binary --format binary" is accepted, while "--binary --format hex" is refused, with the
  // later option named in the message.
  if (inv.formatGiven && inv.format != format) return spelling + " contradicts the format given before it";
  inv.format = format;
  inv.formatGiven = true;
  return {};
}

// ---- Options ----

// What an option does to the invocation; answers an error message, empty when taken.
using Apply = std::string (*)(Invocation& inv, const std::string& value);

constexpr bool Global = true;      // every command takes it
constexpr bool ByCommand = false;  // the commands whose row in the command table names it

struct OptionSpec {
  const char* name;  // long name without "--"
  char shortName;    // 0: none
  bool takesValue;
  bool global;  // Global or ByCommand
  Apply apply;
};

// One line an option where it fits.
// clang-format off
const OptionSpec Options[] = {
    {"help", 'h', false, Global, [](Invocation& v, const std::string&) { v.help = true; return std::string(); }},
    {"version", 0, false, Global, [](Invocation& v, const std::string&) { v.version = true; return std::string(); }},
    {"trace", 0, false, Global, [](Invocation& v, const std::string&) { v.trace = true; return std::string(); }},
    {"quiet", 'q', false, Global, [](Invocation& v, const std::string&) { v.quiet = true; return std::string(); }},
    {"port", 0, true, Global,
     [](Invocation& v, const std::string& s) {
       v.portGiven = true;
       // A repeated --port overwrites the index, so the last one counts.
       return ParsePort(s, &v.portIndex) ? std::string() : "--port takes COM1..COM4, got '" + s + "'";
     }},
    {"device", 0, true, Global,
     [](Invocation& v, const std::string& s) {
       v.device = s;
       // Refusing an empty path matters beyond this line: an empty device means that --device was
       // not given, and Run's check against --port relies on that.
       return s.empty() || s.size() >= 256 ? std::string("--device needs a path of 1..255 characters")
                                           : std::string();
     }},
    {"verify", 0, false, ByCommand,
     [](Invocation& v, const std::string&) { v.verify = true; return std::string(); }},
    {"no-verify", 0, false, ByCommand,
     [](Invocation& v, const std::string&) { v.verify = false; return std::string(); }},
    {"dry-run", 0, false, ByCommand, [](Invocation& v, const std::string&) { v.dryRun = true; return std::string(); }},
    {"binary", 0, false, ByCommand,
     [](Invocation& v, const std::string&) { return TakeFormat(v, FileFormat::Binary, "--binary"); }},
    {"format", 0, true, ByCommand,
     [](Invocation& v, const std::string& s) {
       FileFormat format;
       // format has no value until ParseFormatName succeeds, so it must not be read before this
       // test.
       if (!ParseFormatName(s, &format)) return "--format takes hex, binary, ihex or srec, got '" + s + "'";
       return TakeFormat(v, format, "--format " + s);
     }},
    {"output", 'o', true, ByCommand, [](Invocation& v, const std::string& s) { v.output = s; return std::string(); }},
    {"json", 0, false, ByCommand,
     [](Invocation& v, const std::string&) { v.json = true; return std::string(); }},
    {"sections", 0, true, ByCommand,
     [](Invocation& v, const std::string& s) {
       // Only the text is kept here. Check parses it later, once the command is known, because
       // scan puts its own operand in the same field.
       v.sectionsText = s;
       v.sectionsGiven = true;
       return std::string();
     }},
    {"like", 0, true, ByCommand, [](Invocation& v, const std::string& s) { v.like = s; return std::string(); }},
    {"no-journal", 0, false, ByCommand,
     [](Invocation& v, const std::string&) { v.noJournal = true; return std::string(); }},
};
// clang-format on

constexpr int OptionCount = static_cast<int>(sizeof Options / sizeof Options[0]);
// Starting at 256 keeps these ids clear of every short letter and of the values 1, ':' and '?'
// that getopt returns itself. --version, at index 1, becomes 257.
constexpr int LongIdBase = 256;  // getopt's value of Options[i] without a short name: LongIdBase + i

// The way back from getopt's value to the table: 257 gives index 1 and 'q' gives index 3. An id
// that belongs to no row gives -1.
int OptionIndexOf(int id) {
  if (id >= LongIdBase && id < LongIdBase + OptionCount) return id - LongIdBase;
  for (int i = 0; i < OptionCount; ++i) {
    // The first test keeps id 0 from matching the rows without a short name; optopt is 0 after an
    // unknown long option.
    if (Options[i].shortName && Options[i].shortName == id) return i;
  }
  return -1;
}

bool TakenBy(const OptionSpec& option, const CommandSpec& command) {
  return option.global || TakesOption(command, option.name);
}

// The long options that WORD ("--no") abbreviates, in the table's order;
// getopt_long refuses a word that abbreviates more than one.
std::vector<std::string> Abbreviated(const std::string& word) {
  std::vector<std::string> names;
  // A bare "--" would be a prefix of every name, so at least one letter must follow it.
  if (word.size() < 3 || word.compare(0, 2, "--") != 0) return names;
  const std::string prefix = word.substr(2);
  for (const OptionSpec& o : Options) {
    // Comparing only the prefix's length makes "--ver" yield --version and --verify.
    if (std::strncmp(o.name, prefix.c_str(), prefix.size()) == 0) names.push_back(std::string("--") + o.name);
  }
  return names;
}

// The option as the user wrote it, for messages.
std::string Spelling(int index, bool asLong) {
  return asLong ? std::string("--") + Options[index].name : std::string("-") + Options[index].shortName;
}

// ---- Parsing ----

struct Parser {
  int argc;
  char** argv;
  Invocation* inv;
  std::string* error;
  std::vector<std::string> commandOptions;  // the command options seen, as written
  // Runs parallel to commandOptions: entry k of both describes the same option, so they must grow
  // together.
  std::vector<int> commandOptionIndex;

  // Answers false so that a caller can store the message and leave in one return statement.
  bool Fail(const std::string& message) {
    *error = message;
    return false;
  }

  // The word getopt just refused, as the user wrote it.
  std::string Refused() const {
    const char* last = argv[std::min(optind, argc) - 1];
    if (optopt == 0 || (std::strncmp(last, "--", 2) == 0)) {
      std::string word = last;
      // Drops an attached value, so "--colour=red" is reported as "--colour"; without a '=' the
      // whole word stays.
      return word.substr(0, word.find('='));
    }
    return std::string("-") + static_cast<char>(optopt);
  }

  bool Taken(int id, int longIndex) {
    // longIndex is set only for an option written in its long form. A short one is looked up by
    // its id, which came from the same table and so is always found.
    const int i = longIndex >= 0 ? longIndex : OptionIndexOf(id);
    const std::string value = optarg ? optarg : "";
    const std::string message = Options[i].apply(*inv, value);
    if (!message.empty()) return Fail(message);
    // Only the options tied to commands are remembered, since a global one has nothing to be
    // checked against later.
    if (!Options[i].global) {
      commandOptions.push_back(Spelling(i, longIndex >= 0));
      commandOptionIndex.push_back(i);
    }
    return true;
  }

  // Scans all of argv before anything is judged by command. An option's effect lands in *inv at
  // once, so after a failure *inv may be partly filled and should not be used.
  bool Run() {
    std::vector<option> longOptions;
    // The leading '-' hands over each plain word as id 1, in its place, and the ':' makes a
    // missing value come back as ':' instead of '?'. With the present table the string ends up as
    // "-:hqo:".
    std::string shortOptions = "-:";  // words in order; errors are ours to say
    for (int i = 0; i < OptionCount; ++i) {
      const OptionSpec& o = Options[i];
      // Both spellings of an option share one id, so "-q" and "--quiet" lead to the same row.
      const int id = o.shortName ? o.shortName : LongIdBase + i;
      longOptions.push_back({o.name, o.takesValue ? required_argument : no_argument, nullptr, id});
      if (o.shortName) shortOptions += std::string(1, o.shortName) + (o.takesValue ? ":" : "");
    }
    // getopt_long finds the end of the array by this all-zero entry.
    longOptions.push_back({nullptr, 0, nullptr, 0});

    std::vector<std::string> words;
    optind = 0;  // a fresh scan: the program may run more than once in a process
    opterr = 0;
    for (;;) {
      // Reset for each word, because getopt_long leaves it untouched for a short option; a stale
      // index would apply the previous long option again.
      int longIndex = -1;
      const int id = getopt_long(argc, argv, shortOptions.c_str(), longOptions.data(), &longIndex);
      if (id == -1) break;
      if (id == 1) {
        words.push_back(optarg);
      } else if (id == ':') {
        return Fail("option '" + Refused() + "' needs a value");
      } else if (id == '?') {
        const int known = OptionIndexOf(optopt);  // known: "--name=value" for a flag
        if (known >= 0) return Fail("option '--" + std::string(Options[known].name) + "' takes no value");
        // getopt gives the same '?' for an unknown and an ambiguous word, so the candidates are
        // counted here to tell them apart.
        const std::vector<std::string> candidates = Abbreviated(Refused());
        if (candidates.size() > 1) return Fail("ambiguous option '" + Refused() + "': " + Joined(candidates));
        return Fail("unknown option '" + Refused() + "'");
      } else if (!Taken(id, longIndex)) {
        return false;
      }
    }
    for (int i = optind; i < argc; ++i) words.push_back(argv[i]);  // after "--"
    if (!words.empty()) {
      // The first plain word is the command wherever it stands among the options; the rest become
      // operands in the order typed.
      inv->command = words.front();
      inv->operands.assign(words.begin() + 1, words.end());
    }
    if (inv->portGiven && !inv->device.empty()) return Fail("--port and --device both name the port; choose one");
    // Help and version need no valid command, so Check is skipped; bad options and the port
    // conflict above are still refused.
    if (inv->help || inv->version) return true;
    return Check();
  }

  // Runs after the scan, when command, operands and options are all known, and fills inv->sections
  // for the commands that name sections.
  bool Check() {
    if (inv->command.empty()) return Fail("no command given");
    const CommandSpec* command = FindCommand(inv->command);
    if (!command) return Fail("unknown command '" + inv->command + "'");
    for (size_t k = 0; k < commandOptions.size(); ++k) {
      if (!TakenBy(Options[commandOptionIndex[k]], *command)) {
        return Fail(inv->command + " takes no option '" + commandOptions[k] + "'");
      }
    }
    const int n = static_cast<int>(inv->operands.size());
    if (n < MinOperands(*command)) return Fail(inv->command + ": too few operands");
    // A negative maximum means that the number of operands has no upper limit.
    if (MaxOperands(*command) >= 0 && n > MaxOperands(*command)) return Fail(inv->command + ": too many operands");
    if (inv->command == "backup" && inv->sectionsGiven && !inv->like.empty()) {
      return Fail("--sections and --like both name the sections; choose one");
    }
    // Without --sections the text is still the default "1-255", so the list holds every section.
    // Under --like, TakeSectionsOfBackup replaces this list with the one from the directory.
    if (inv->command == "backup") return ParseSectionList(inv->sectionsText, &inv->sections, error);
    if (inv->command == "scan") {
      if (n == 1) inv->sectionsText = inv->operands[0];
      if (ParseSectionList(inv->sectionsText, &inv->sections, error)) return true;
      // Overwrites the first ten characters, so ParseSectionList's message must go on beginning
      // with "--sections".
      error->replace(0, std::strlen("--sections"), "scan's RANGE");  // the same words as --sections
      return false;
    }
    for (int k = 0; k < n; ++k) {
      if (OperandKind(*command, k) != "SECTION") continue;
      int section = 0;
      if (!ParseSectionNumber(inv->operands[k], &section)) {
        return Fail("section " + inv->operands[k] + ": " + FailureMessage(OperationFailure::WrongSection));
      }
      // Unlike a parsed list, these keep the order typed and any duplicates.
      inv->sections.push_back(section);
    }
    return true;
  }
};

}  // namespace
// Accepts "7" and "007" as 7, and refuses "0", "256", "+7" and the empty string. *section is
// written only on success.
bool ParseSectionNumber(std::string_view text, int* section) {
  if (!Digits(text)) return false;
  int value = 0;
  for (const char c : text) value = value * 10 + (c - '0');
  if (value < 1 || value > 255) return false;
  *section = value;
  return true;
}

// Marks each number in a table and reads the table out at the end, which sorts the list and
// removes duplicates: "9,1-3,2" gives 1, 2, 3, 9. On failure *sections keeps its old contents.
bool ParseSectionList(std::string_view text, std::vector<int>* sections, std::string* error) {
  bool wanted[256] = {};
  size_t start = 0;
  // The <= lets an empty last part be looked at, so "1," and an empty text are refused instead of
  // passing unnoticed.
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
      // The split is at the first dash, so "1-2-3" fails on "2-3" and "-5" on its empty start;
      // "4-1" fails because it runs backwards.
      ok = ParseSectionNumber(part.substr(0, dash), &first) && ParseSectionNumber(part.substr(dash + 1), &last) &&
           first <= last;
    }
    if (!ok) {
      *error = "--sections takes numbers and ranges within 1..255 such as 1-4,9,200-210; '" + std::string(part) +
               "' is not one";
      return false;
    }
    // Both ends were checked to lie within 1..255, which keeps the index inside the table.
    for (int s = first; s <= last; ++s) wanted[s] = true;
    start = end + 1;
  }
  sections->clear();
  for (int s = 1; s <= 255; ++s) {
    if (wanted[s]) sections->push_back(s);
  }
  return true;
}

std::string FormatSectionList(const std::vector<int>& sections) {
  std::string text;
  // The loop takes one run per round and moves i past it at the bottom. For 1,2,3,4,9 the first
  // round stops at the 4 and writes "1-4", the second writes "9". An empty list gives an empty
  // text.
  for (size_t i = 0; i < sections.size();) {
    size_t last = i;
    while (last + 1 < sections.size() && sections[last + 1] == sections[last] + 1) ++last;
    if (!text.empty()) text += ",";
    text += std::to_string(sections[i]);
    if (last > i) text += "-" + std::to_string(sections[last]);
    i = last + 1;
  }
  return text;
}

// Sets only what the command line mentions and appends to inv->sections, so *inv should arrive
// freshly constructed, with its defaults in place.
bool ParseArguments(int argc, char** argv, Invocation* inv, std::string* error) {
  Parser parser{argc, argv, inv, error, {}, {}};
  return parser.Run();
}

namespace {

std::string CommandUsage() {
  std::string text;
  // The usage texts are joined with nothing between them, so each row has to bring its own line
  // ends.
  for (const CommandSpec& command : Commands()) text += command.usage;
  return text;
}

}  // namespace

std::vector<OptionName> OptionNames() {
  std::vector<OptionName> names;
  // The names point at the table's string literals, so they stay valid after the vector is gone.
  for (const OptionSpec& o : Options) names.push_back({o.name, o.shortName, o.takesValue, o.global});
  return names;
}

const char* UsageText() {
  // Made once: a silent section's cost comes from the retry policy, as on the progress line.
  static const std::string text =
      std::string(
          "Usage: orvel-eep [--port COM1..COM4 | --device PATH] [--trace] [-q] COMMAND ...\n"
          "Backs up, restores and verifies the EEPROM sections of the control unit.\n"
          "\n"
          "Commands:\n") +
      CommandUsage() +
      std::string(
          "\n"
          "Options:\n"
          "  --port COMn      the port to use (default COM1)\n"
          "  --device PATH    use this serial device instead of the port table;\n"
          "                   PATH@Nms also states its delivery latency, N ms\n"
          "  --trace          print every request and answer with a timestamp\n"
          "  -q, --quiet      no progress output\n"
          "  -h, --help       this text\n"
          "  --version        the version\n"
          "  --               what follows is the command and its operands\n"
          "  --json           (verify, scan, backup, restore, write, info, ports,\n"
          "                   journal) one JSON object on stdout instead of lines\n"
          "\n"
          "FMT: hex (the panel's text), binary (raw bytes), ihex (Intel HEX) or srec\n"
          "(Motorola S-record), the records at the section's address. read and backup\n"
          "write hex unless told; write recognises a file by its contents (':' Intel\n"
          "HEX, 'S' and a digit S-record, hex digits and white space hex text), and its\n"
          "name's ending must agree; raw bytes only with --binary or --format binary.\n"
          "--verify is the default of write, restore and undo; --no-verify skips it.\n"
          "\n"
          "A section that does not answer costs about ") +
      std::to_string(progress::SilentSectionSeconds()) +
      " s (three attempts) in a\n"
      "backup; scan asks it once.\n"
      "Byte 0 of a section is never written as given: its slot carries the\n"
      "request's checksum. Verification compares bytes 1..n-1.\n"
      "\n"
      "Every write (write, restore, undo) first reads the section and records\n"
      "it in the journal, $XDG_STATE_HOME/orvel-service (else\n"
      "~/.local/state/orvel-service), with the bytes it replaced and its outcome;\n"
      "a write the journal cannot take is refused unless --no-journal is given.\n"
      "ORVEL_JOURNAL=off turns the journal off. It is the one file the tool\n"
      "writes besides the files named on its command line.\n"
      "\n"
      "Exit status: 0 done, 1 an operation failed, the unit stopped answering\n"
      "or output could not be written, 2 bad usage, a bad file or a refused\n"
      "port table, 3 verify found a difference, or undo found the section\n"
      "changed since.\n";
  // The pointer belongs to the static string, which is not changed once built, so callers may keep
  // it but must not free it.
  return text.c_str();
}
