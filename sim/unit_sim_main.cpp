// orvel-unit-sim: the simulated control unit as a program of its own, on a
// pseudo-terminal or, for bench work, on a real serial port.
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <sys/stat.h>

#include "sim/unit_sim.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* ProgramName = "orvel-unit-sim";
// Largest value of a 16-bit number. The help text repeats it as a literal, so the two have to be
// changed together.
constexpr int OversizeAnnounced = 65535;

const char UsageText[] =
    "Usage: orvel-unit-sim [OPTION]...\n"
    "Plays a vehicle control unit on a serial line for the EEPROM service tool.\n"
    "Prints the device path a client should open on standard output and a trace\n"
    "of every request and answer on standard error.\n"
    "\n"
    "Line:\n"
    "  --link PATH            also make a symlink PATH to the pseudo-terminal\n"
    "  --device PATH          serve on a real serial device (38400 8N1 raw) instead\n"
    "  --no-pace              answer at once instead of at 38400 baud (on a\n"
    "                         pseudo-terminal a request is otherwise taken only\n"
    "                         once it would have crossed the line)\n"
    "  --delay MS             wait MS milliseconds before every answer\n"
    "Sections:\n"
    "  --sections FILE        load the section table from FILE instead of the\n"
    "                         built-in one; lines 'section NUMBER ADDRESS-HEX'\n"
    "                         followed by the section's bytes in hex, '#' comments\n"
    "  --save                 write the table back to FILE on exit (FILE may be new)\n"
    "Faults (may be combined, at most one that shapes the answer frame):\n"
    "  --silent               never answer\n"
    "  --drop-every N         leave every Nth answer out\n"
    "  --bad-start            answers start with 55 instead of AA\n"
    "  --bad-checksum         answers carry a wrong checksum\n"
    "  --bad-byte1            byte 1 of answers is not 03\n"
    "  --bad-length           the length field of answers is wrong\n"
    "  --short N              answers lack their last N bytes\n"
    "  --long N               N extra bytes follow each answer\n"
    "  --split N              150 ms pause after the first N bytes of each answer\n"
    "  --hang-up-after N      send N bytes of the first answer, then hang up\n"
    "  --repeat-answer N      send each answer N more times right after it\n"
    "  --repeat-late MS       send each answer once more MS milliseconds after it\n"
    "  --size-zero SECTION    announce size 0 for SECTION (repeatable)\n"
    "  --oversize SECTION     announce size 65535 for SECTION (repeatable)\n"
    "  --wake-noise HEX       send these bytes before the wake-up byte FF\n"
    "  --silent-from TEXT     the unit dies as a request whose trace starts with\n"
    "                         TEXT (e.g. 'write') comes in: it and all after it\n"
    "                         are logged, none is answered\n"
    "Ignition (the unit then sends FF, waits for 4F and answers 4F and 13 bytes):\n"
    "  --ignition-after MS    switch the ignition on MS milliseconds after start\n"
    "  Enter or 'i' on the terminal, or SIGUSR1, switches it on at any time;\n"
    "  'q', SIGINT or SIGTERM end the program.\n"
    "  --help                 show this text\n"
    "  --version              show the version\n";

struct CliOptions {
  std::string link, device, sectionsFile;
  bool save = false;
  unitsim::UnitOptions unit;
  std::optional<unitsim::FaultStep> answerFault;
  std::string answerFaultOption;  // which option set it, for the error text
  int dropEvery = 0;
  std::vector<std::pair<int, int>> reportedSizes;  // section, announced size
  std::vector<uint8_t> wakeNoise;
  int ignitionAfterMs = -1;
  std::string silentFrom;  // trace text of the request the unit dies at
};

// ---- Options ----

bool Fail(const std::string& message) {
  // The result is false in every case, so that a parser can print and fail in one statement with
  // 'return Fail(...)'.
  std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", ProgramName, message.c_str(), ProgramName);
  return false;
}

// Takes a decimal number that fills the whole text and lies within min and max, both included. On
// failure the message is printed and *value keeps what it had.
bool ParseCount(const char* option, const char* text, int min, int max, int* value) {
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so a stale value would make a
  // good number look wrong.
  errno = 0;
  long parsed = std::strtol(text, &end, 10);
  // 'end == text' catches text without a number, such as 'abc' or an empty one; '*end' catches a
  // tail, as in '50ms'. The range is checked on the long, before the cast to int could cut
  // anything off.
  if (errno || end == text || *end || parsed < min || parsed > max)
    return Fail(std::string("--") + option + " needs a number from " + std::to_string(min) + " to " +
                std::to_string(max) + ", got '" + text + "'");
  *value = static_cast<int>(parsed);
  return true;
}

// Separators are dropped before the digits are paired, so '4F00FE' and '4F 00:FE' give the same
// three bytes, and '1 2' gives the single byte 12. The bytes are appended, so a repeated
// --wake-noise extends the earlier one. Wrong text appends nothing.
bool ParseHexBytes(const char* text, std::vector<uint8_t>* bytes) {
  std::string digits;
  for (const char* p = text; *p; ++p) {
    // isxdigit is undefined for negative values other than EOF, which a plain char above 7F can
    // be; hence the cast.
    if (std::isxdigit(static_cast<unsigned char>(*p)))
      digits += *p;
    else if (*p != ' ' && *p != ',' && *p != ':')
      return Fail(std::string("--wake-noise needs hex bytes such as '01 02 FE', got '") + text + "'");
  }
  // Text made of separators alone ends up here too, as it leaves no digits.
  if (digits.empty() || digits.size() % 2)
    return Fail(std::string("--wake-noise needs whole hex bytes, got '") + text + "'");
  for (size_t i = 0; i < digits.size(); i += 2)
    bytes->push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return true;
}

// The first fault stays and the second is refused, even when the same option is given twice. The
// name is stored without its dashes, because the error text adds them.
bool SetAnswerFault(CliOptions* cli, const char* option, unitsim::Fault fault, int arg) {
  if (cli->answerFault)
    return Fail("--" + cli->answerFaultOption + " and --" + option + " both shape the answer; choose one");
  cli->answerFault = unitsim::FaultStep{fault, arg};
  cli->answerFaultOption = option;
  return true;
}

enum OptionId {
  OptLink = 1000,
  OptDevice,
  OptNoPace,
  OptDelay,
  OptSections,
  OptSave,
  OptSilent,
  OptDropEvery,
  OptBadStart,
  OptBadChecksum,
  OptBadByte1,
  OptBadLength,
  OptShort,
  OptLong,
  OptSplit,
  OptHangUpAfter,
  OptRepeatAnswer,
  OptRepeatLate,
  OptSizeZero,
  OptOversize,
  OptWakeNoise,
  OptSilentFrom,
  OptIgnitionAfter,
  OptHelp,
  OptVersion
};

const option LongOptions[] = {
    {"link", required_argument, nullptr, OptLink},
    {"device", required_argument, nullptr, OptDevice},
    {"no-pace", no_argument, nullptr, OptNoPace},
    {"delay", required_argument, nullptr, OptDelay},
    {"sections", required_argument, nullptr, OptSections},
    {"save", no_argument, nullptr, OptSave},
    {"silent", no_argument, nullptr, OptSilent},
    {"drop-every", required_argument, nullptr, OptDropEvery},
    {"bad-start", no_argument, nullptr, OptBadStart},
    {"bad-checksum", no_argument, nullptr, OptBadChecksum},
    {"bad-byte1", no_argument, nullptr, OptBadByte1},
    {"bad-length", no_argument, nullptr, OptBadLength},
    {"short", required_argument, nullptr, OptShort},
    {"long", required_argument, nullptr, OptLong},
    {"split", required_argument, nullptr, OptSplit},
    {"hang-up-after", required_argument, nullptr, OptHangUpAfter},
    {"repeat-answer", required_argument, nullptr, OptRepeatAnswer},
    {"repeat-late", required_argument, nullptr, OptRepeatLate},
    {"size-zero", required_argument, nullptr, OptSizeZero},
    {"oversize", required_argument, nullptr, OptOversize},
    {"wake-noise", required_argument, nullptr, OptWakeNoise},
    {"silent-from", required_argument, nullptr, OptSilentFrom},
    {"ignition-after", required_argument, nullptr, OptIgnitionAfter},
    {"help", no_argument, nullptr, OptHelp},
    {"version", no_argument, nullptr, OptVersion},
    {nullptr, 0, nullptr, 0},
};

// One option into cli; false (with the error printed) when it is wrong.
bool ApplyOption(int id, const char* arg, CliOptions* cli) {
  using unitsim::Fault;
  int n = 0;
  switch (id) {
    case OptLink: cli->link = arg; return true;
    case OptDevice: cli->device = arg; return true;
    case OptNoPace: cli->unit.paced = false; return true;
    case OptDelay: return ParseCount("delay", arg, 0, 600000, &cli->unit.answerDelayMs);
    case OptSections: cli->sectionsFile = arg; return true;
    case OptSave: cli->save = true; return true;
    case OptSilent: return SetAnswerFault(cli, "silent", Fault::Silent, 0);
    case OptDropEvery: return ParseCount("drop-every", arg, 1, 1000000, &cli->dropEvery);
    case OptBadStart: return SetAnswerFault(cli, "bad-start", Fault::BadStart, 0);
    case OptBadChecksum: return SetAnswerFault(cli, "bad-checksum", Fault::BadChecksum, 0);
    case OptBadByte1: return SetAnswerFault(cli, "bad-byte1", Fault::BadByte1, 0);
    case OptBadLength: return SetAnswerFault(cli, "bad-length", Fault::BadLength, 0);
    case OptShort: return ParseCount("short", arg, 1, 65535, &n) && SetAnswerFault(cli, "short", Fault::Short, n);
    case OptLong: return ParseCount("long", arg, 1, 65535, &n) && SetAnswerFault(cli, "long", Fault::Long, n);
    case OptSplit: return ParseCount("split", arg, 0, 65535, &n) && SetAnswerFault(cli, "split", Fault::Split, n);
    case OptHangUpAfter:
      return ParseCount("hang-up-after", arg, 0, 65535, &n) && SetAnswerFault(cli, "hang-up-after", Fault::HangUp, n);
    case OptRepeatAnswer:
      return ParseCount("repeat-answer", arg, 1, 100, &n) && SetAnswerFault(cli, "repeat-answer", Fault::Repeat, n);
    case OptRepeatLate:
      return ParseCount("repeat-late", arg, 0, 60000, &n) && SetAnswerFault(cli, "repeat-late", Fault::LateRepeat, n);
    case OptSizeZero:
      if (!ParseCount("size-zero", arg, 1, 255, &n)) return false;
      cli->reportedSizes.push_back({n, 0});
      return true;
    case OptOversize:
      if (!ParseCount("oversize", arg, 1, 255, &n)) return false;
      cli->reportedSizes.push_back({n, OversizeAnnounced});
      return true;
    case OptWakeNoise: return ParseHexBytes(arg, &cli->wakeNoise);
    case OptSilentFrom:
      if (*arg == '\0') return Fail("--silent-from needs the text of a request, such as 'write'");
      cli->silentFrom = arg;
      return true;
    case OptIgnitionAfter: return ParseCount("ignition-after", arg, 0, 86400000, &cli->ignitionAfterMs);
    default: return Fail("unknown option");  // getopt has printed which
  }
}

// 0: go on; -1: done without error (--help shown); otherwise the exit code.
int ParseOptions(int argc, char** argv, CliOptions* cli) {
  opterr = 0;  // our own message below
  for (;;) {
    int index = 0;
    // The 'h' adds -h as a short form. getopt_long also takes unambiguous beginnings of long
    // names, so '--dev' means --device, and a new option can make such a short form ambiguous.
    int id = getopt_long(argc, argv, "h", LongOptions, &index);
    if (id == -1) break;
    // Help and version act as soon as they are met: options after them are not looked at, while a
    // mistake before them has already ended the run with 2.
    if (id == OptHelp || id == 'h') {
      std::fputs(UsageText, stdout);
      return -1;
    }
    if (id == OptVersion) {
      std::printf("%s %s\n", ProgramName, ORVEL_VERSION);
      return -1;
    }
    if (id == '?') {
      std::string word = argv[optind - 1];
      Fail(optopt ? "option '" + word + "' needs a value" : "unknown option '" + word + "'");
      return 2;
    }
    // ApplyOption has printed the reason. Code 2 stands for a wrong command line; main uses 1 for
    // failures while setting up or saving.
    if (!ApplyOption(id, optarg, cli)) return 2;
  }
  // By default glibc moves words that are not options to the end, so once the loop is done optind
  // points at the first of them, wherever it stood.
  if (optind < argc) {
    Fail(std::string("unexpected argument '") + argv[optind] + "'");
    return 2;
  }
  // Rules between two options are checked after the loop, so that '--save --sections t' works as
  // well as the other order.
  if (cli->save && cli->sectionsFile.empty()) {
    Fail("--save needs --sections FILE");
    return 2;
  }
  if (!cli->device.empty() && !cli->link.empty()) {
    Fail("--link is for the pseudo-terminal; a --device already has a path");
    return 2;
  }
  return 0;
}

// ---- Sections ----

bool FileExists(const std::string& path) {
  // stat follows symlinks, so a link to a missing target counts as absent. Any other failure of
  // stat gives false as well.
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

// Builds the table the unit starts with: built-in or from the file, then the announced sizes on
// top. False means the reason has been printed and *sections may be half prepared.
bool PrepareSections(const CliOptions& cli, std::map<uint8_t, unitsim::Section>* sections) {
  *sections = unitsim::DefaultSections();
  // With --save a file that does not exist yet starts from the built-in table.
  if (!cli.sectionsFile.empty() && !(cli.save && !FileExists(cli.sectionsFile))) {
    std::string error;
    if (!unitsim::LoadSections(cli.sectionsFile, sections, &error)) {
      std::fprintf(stderr, "%s: %s: %s\n", ProgramName, cli.sectionsFile.c_str(), error.c_str());
      return false;
    }
  }
  // Runs after loading, so that the sizes apply to whichever table was chosen. When a section is
  // named twice the later option wins: '--size-zero 2 --oversize 2' announces 65535.
  for (auto [number, size] : cli.reportedSizes) {
    auto it = sections->find(static_cast<uint8_t>(number));
    if (it == sections->end()) {
      std::fprintf(stderr, "%s: there is no section %d to announce a size for\n", ProgramName, number);
      return false;
    }
    // Only the announced size changes; the section's bytes stay as they are. Since 0 is a real
    // announcement, a negative value is what means 'none', as PrintSections tests.
    it->second.reportedSize = size;
  }
  return true;
}

// Goes to standard error, because standard output is reserved for the one line with the device
// path. The map yields the sections in rising order of number.
void PrintSections(const std::map<uint8_t, unitsim::Section>& sections) {
  for (const auto& [number, section] : sections) {
    std::fprintf(stderr, "section %u at 0x%08X, %zu bytes", static_cast<unsigned>(number),
                 static_cast<unsigned>(section.address), section.bytes.size());
    if (section.reportedSize >= 0) std::fprintf(stderr, " (announced as %d)", section.reportedSize);
    std::fputc('\n', stderr);
  }
}

// ---- Terminal and signals ----

struct Terminal {
  // True only after the settings were changed, which also means that saved holds the ones to put
  // back.
  bool raw = false;
  termios saved{};
};

// Key presses without Enter and without echo, so that 'i' acts at once.
void EnterKeyMode(Terminal* term) {
  // With standard input from a pipe or a file raw stays false, main then leaves keys off, and the
  // program is controlled by signals and the timer.
  if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &term->saved) != 0) return;
  termios keys = term->saved;
  // ISIG is left alone, so Ctrl-C still produces SIGINT, which then arrives through the signal
  // descriptor.
  keys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  // One byte is enough for read to return and there is no timer, so the read that follows a POLLIN
  // returns at once with one key.
  keys.c_cc[VMIN] = 1;
  keys.c_cc[VTIME] = 0;
  term->raw = tcsetattr(STDIN_FILENO, TCSANOW, &keys) == 0;
}

// Does nothing when the terminal was not changed, and clearing raw makes a second call harmless to
// settings changed in the meantime.
void LeaveKeyMode(Terminal* term) {
  if (term->raw) tcsetattr(STDIN_FILENO, TCSANOW, &term->saved);
  term->raw = false;
}

// Signals arrive through a descriptor, so that the main loop handles them
// between its other work and no handler runs in the middle of a trace line.
int BlockSignalsToFd() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) sigaddset(&set, sig);
  // The signals have to be blocked for the descriptor to receive them; unblocked, their default
  // action would end the program without saving or removing the link. Threads inherit this mask,
  // which is why main calls this before Unit::Start.
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return -1;
  // The descriptor blocks on read, so HandleSignal reads it only after poll has reported POLLIN.
  return signalfd(-1, &set, SFD_CLOEXEC);
}

// ---- Main loop ----

struct Session {
  // Not owned. It is set in main once the unit exists and has to be set before RunUntilEnd,
  // because Ignition uses it without a check.
  unitsim::Unit* unit = nullptr;
  Clock::time_point start;
  int signals = -1;
  // Whether standard input is polled. HandleKey clears it at end of input.
  bool keys = false;
  // Empty when no timer was asked for or when it has already fired.
  std::optional<Clock::time_point> ignitionAt;
};

// Serves both the main loop and the unit's trace. The line goes out in one fprintf call, during
// which stdio holds the stream's lock, so lines from different threads do not mix. After one and a
// half seconds the prefix reads '[    1.500]'.
void Say(const Session& session, const std::string& line) {
  double seconds = std::chrono::duration<double>(Clock::now() - session.start).count();
  std::fprintf(stderr, "[%9.3f] %s\n", seconds, line.c_str());
}

void Ignition(Session& session, const char* why) {
  Say(session, std::string("ignition on (") + why + ")");
  session.unit->IgnitionOn();
}

// Gives poll its timeout in milliseconds; -1 waits without limit.
int PollTimeout(const Session& session) {
  if (!session.ignitionAt) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*session.ignitionAt - Clock::now()).count();
  // The cast above rounds down, so 1 is added to wake after the moment rather than just before it:
  // 4.7 ms left becomes 4 and then 5. The longest time the option allows, 86400000 ms, still fits
  // an int.
  return left > 0 ? static_cast<int>(left) + 1 : 0;
}

// false when the program should end.
bool HandleSignal(Session& session) {
  signalfd_siginfo info;
  // An interrupted or incomplete read is no reason to end; the loop goes on and polls again.
  if (read(session.signals, &info, sizeof info) != sizeof info) return true;
  if (info.ssi_signo == SIGUSR1) {
    Ignition(session, "SIGUSR1");
    return true;
  }
  // Reached for SIGINT, SIGTERM and also SIGHUP, the other three signals in the set. Ending
  // through the loop lets main save the table and remove the link.
  Say(session, std::string("ending on ") + strsignal(static_cast<int>(info.ssi_signo)));
  return false;
}

bool HandleKey(Session& session) {
  char key = 0;
  ssize_t got = read(STDIN_FILENO, &key, 1);
  if (got == 0) {
    // Without this, poll would report the ended input again at once, round after round, and the
    // loop would spin.
    session.keys = false;  // terminal gone; signals still work
    return true;
  }
  if (got < 0) return true;
  if (key == 'q' || key == 'Q') return false;
  // Enter arrives as a line feed when the terminal translates carriage returns and as a carriage
  // return when it does not, so both count.
  if (key == 'i' || key == 'I' || key == '\n' || key == '\r') Ignition(session, "key");
  return true;
}

// Waits for signals, keys and the ignition time in one place, so ignition and ending are handled
// one after the other on this thread. It returns when the program should end and leaves the
// cleaning up to main.
void RunUntilEnd(Session& session) {
  for (;;) {
    pollfd fds[2] = {{session.signals, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    // The count hides the second entry while keys is false, so standard input cannot wake the
    // loop.
    int ready = poll(fds, session.keys ? 2 : 1, PollTimeout(session));
    if (ready < 0 && errno != EINTR) return;
    // Checked before 'ready' is looked at, because the time can be reached on a timeout, on an
    // interrupted poll or while another event is waiting.
    if (session.ignitionAt && Clock::now() >= *session.ignitionAt) {
      // Cleared first, so that the timer fires once and the next PollTimeout waits without limit
      // instead of returning 0.
      session.ignitionAt.reset();
      Ignition(session, "timer");
    }
    if (ready <= 0) continue;
    if ((fds[0].revents & POLLIN) && !HandleSignal(session)) return;
    // A terminal that has gone away may report POLLHUP without POLLIN. HandleKey then reads 0
    // bytes and stops the polling of keys.
    if (session.keys && (fds[1].revents & (POLLIN | POLLHUP)) && !HandleKey(session)) return;
  }
}

// ---- The line ----

struct Line {
  // One of pty and deviceFd is in use, depending on --device; deviceFd below 0 means the
  // pseudo-terminal.
  unitsim::Pty pty;
  int deviceFd = -1;
  std::string link;  // symlink we made, removed at the end

  int Fd() const { return deviceFd >= 0 ? deviceFd : pty.master; }
  // Empty for a real device, whose path main takes from the options.
  std::string Path() const { return deviceFd >= 0 ? "" : pty.slavePath; }
};

// On failure the line may be partly open, for example a pseudo-terminal whose link could not be
// made, so the caller has to call CloseLine in that case too.
bool OpenLine(const CliOptions& cli, Line* line) {
  if (!cli.device.empty()) {
    line->deviceFd = unitsim::OpenSerialDevice(cli.device);
    if (line->deviceFd < 0) {
      std::fprintf(stderr, "%s: cannot open serial device %s: %s\n", ProgramName, cli.device.c_str(),
                   std::strerror(errno));
      return false;
    }
    return true;
  }
  if (!unitsim::OpenPty(&line->pty)) {
    std::fprintf(stderr, "%s: cannot create a pseudo-terminal: %s\n", ProgramName, std::strerror(errno));
    return false;
  }
  if (cli.link.empty()) return true;
  struct stat info;
  // Replaces a symlink left over from an earlier run. lstat looks at the link itself, so one whose
  // target is gone is found as well. An ordinary file or directory at PATH is left in place and
  // makes symlink fail.
  if (lstat(cli.link.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) unlink(cli.link.c_str());
  if (symlink(line->pty.slavePath.c_str(), cli.link.c_str()) != 0) {
    std::fprintf(stderr, "%s: cannot make the link %s: %s\n", ProgramName, cli.link.c_str(), std::strerror(errno));
    return false;
  }
  // Recorded only after symlink succeeded, so CloseLine does not delete something at that path
  // which this run did not make.
  line->link = cli.link;
  return true;
}

// Copes with a line that was opened partly or not at all. The link goes first, so that clients
// stop finding the path before the terminal behind it closes.
void CloseLine(Line* line) {
  if (!line->link.empty()) unlink(line->link.c_str());
  line->link.clear();
  if (line->deviceFd >= 0) close(line->deviceFd);
  line->deviceFd = -1;
  unitsim::ClosePty(&line->pty);
}

void ConfigureUnit(const CliOptions& cli, std::map<uint8_t, unitsim::Section> sections, unitsim::Unit* unit,
                   Session* session) {
  unit->SetSections(std::move(sections));
  if (cli.answerFault) unit->SetFault(cli.answerFault->fault, cli.answerFault->arg);
  // A hang-up ends the line, so it belongs to one answer, not to all.
  if (cli.answerFault && cli.answerFault->fault == unitsim::Fault::HangUp) {
    unit->SetFault(unitsim::Fault::None);
    unit->QueueFaults({*cli.answerFault});
  }
  unit->DropEveryNth(cli.dropEvery);
  unit->SetWakeNoise(cli.wakeNoise);
  // The trace of a request comes before its answer is sent: a unit that dies
  // there leaves no race with whoever watches the log to act on it.
  const std::string dieAt = cli.silentFrom.empty() ? std::string() : "<- " + cli.silentFrom;
  unit->SetTrace([session, unit, dieAt](const std::string& line) {
    Say(*session, line);
    if (!dieAt.empty() && line.compare(0, dieAt.size(), dieAt) == 0) unit->SetFault(unitsim::Fault::Silent);
  });
}

// True also when there was nothing to save, since main turns the result straight into the exit
// code. It writes the unit's table, not the one loaded at the start, so changes made by clients
// are kept.
bool SaveIfAsked(const CliOptions& cli, const unitsim::Unit& unit) {
  if (!cli.save) return true;
  if (unitsim::SaveSections(cli.sectionsFile, unit.Sections())) return true;
  std::fprintf(stderr, "%s: cannot write %s: %s\n", ProgramName, cli.sectionsFile.c_str(), std::strerror(errno));
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  CliOptions cli;
  if (int code = ParseOptions(argc, argv, &cli)) return code < 0 ? 0 : code;
  std::map<uint8_t, unitsim::Section> sections;
  if (!PrepareSections(cli, &sections)) return 1;

  Session session;
  session.start = Clock::now();
  session.signals = BlockSignalsToFd();  // before any thread starts
  if (session.signals < 0) {
    std::fprintf(stderr, "%s: cannot set up signal handling: %s\n", ProgramName, std::strerror(errno));
    return 1;
  }
  Line line;
  if (!OpenLine(cli, &line)) {
    CloseLine(&line);
    return 1;
  }
  std::printf("%s\n", line.deviceFd >= 0 ? cli.device.c_str() : line.Path().c_str());
  std::fflush(stdout);
  if (!line.link.empty()) std::fprintf(stderr, "link %s -> %s\n", line.link.c_str(), line.Path().c_str());
  PrintSections(sections);

  // A pty passes requests at once; a real line already brings them at its pace.
  cli.unit.pacedRequests = cli.unit.paced && line.deviceFd < 0;
  unitsim::Unit unit(line.Fd(), cli.unit);
  session.unit = &unit;
  ConfigureUnit(cli, std::move(sections), &unit, &session);
  if (cli.ignitionAfterMs >= 0) session.ignitionAt = session.start + std::chrono::milliseconds(cli.ignitionAfterMs);

  Terminal term;
  EnterKeyMode(&term);
  session.keys = term.raw;
  if (session.keys) std::fprintf(stderr, "Enter or 'i': ignition on; 'q': quit\n");
  unit.Start();
  RunUntilEnd(session);
  unit.Stop();
  LeaveKeyMode(&term);
  bool saved = SaveIfAsked(cli, unit);
  CloseLine(&line);
  return saved ? 0 : 1;
}
