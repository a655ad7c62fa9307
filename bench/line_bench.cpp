// orvel-bench-line: whole operations over a real pseudo-terminal against the
// simulated unit, paced at 38400 baud in both directions (the unit answers a
// request only once it would have crossed the line), timed from the press
// (PressButton) until the core is idle again (OperationFlags == 0). Then the
// aborts in each wait of the worker and the worker's wake-ups, and, when the
// panel is built, the rows of orvel-bench-panel in the same table.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_options.h"
#include "bench/bench_table.h"
#include "bench/wakeups.h"
#include "link/serial_channel.h"
#include "link/service_protocol.h"
#include "ops/hex_text.h"
#include "ops/section_operations.h"
#include "sim/unit_sim.h"
#include "tests/support/recording_panel.h"
#include "tests/support/unit_on_pty.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using unitsim::Fault;
namespace rp = recording_panel;

constexpr auto OperationLimit = std::chrono::seconds(30);
constexpr int WriteSectionMax = 5;  // the bench's own 1001-byte section
constexpr const char* AbortFloor = "~0.1 (a thread wake-up)";

// ---- Helpers ----

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "orvel-bench-line: %s\n", what.c_str());
  std::exit(1);
}

Clock::time_point WaitIdle(const std::string& row) {
  const Clock::time_point limit = Clock::now() + OperationLimit;
  while (OperationFlags.load() != 0) {
    if (Clock::now() > limit) Die(row + ": still busy after 30 s");
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return Clock::now();
}

void WaitStatus(const std::string& wanted) {
  const Clock::time_point limit = Clock::now() + OperationLimit;
  while (rp::Field("SetStatus") != wanted) {
    if (Clock::now() > limit) Die("status \"" + wanted + "\" never shown");
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

void WaitRequests(unitsim::Unit& unit, size_t n) {
  if (!unit.WaitForRequests(n, 30000)) Die("the unit never saw request " + std::to_string(n));
}

void ExpectNoErrors(const std::string& row) {
  const std::vector<std::string> errors = rp::Errors();
  if (!errors.empty()) Die(row + ": the operation showed \"" + errors.front() + "\"");
}

// A fresh panel record for the next run, with the section and data text it takes in.
void FreshPanel(const std::string& section, const std::string& data = "") {
  rp::Install();
  rp::SetSectionText(section);
  rp::SetDataText(data);
}

std::vector<uint8_t> SectionBytes(const unitsim::Unit& unit, int number) {
  const auto sections = unit.Sections();
  const auto it = sections.find(static_cast<uint8_t>(number));
  return it == sections.end() ? std::vector<uint8_t>{} : it->second.bytes;
}

std::string DumpOf(const unitsim::Unit& unit, int section) {
  const std::vector<uint8_t> bytes = SectionBytes(unit, section);
  return FormatHexDump(bytes.data(), static_cast<int>(bytes.size()));
}

// The built-in sections and one of the largest size a write request carries.
std::map<uint8_t, unitsim::Section> BenchSections() {
  auto sections = unitsim::DefaultSections();
  std::vector<uint8_t> bytes(MaxWriteBytes);
  for (size_t i = 1; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  sections[WriteSectionMax] = MakeSection(0x00002000, bytes);
  return sections;
}

// ---- The worker's thread id ----

std::atomic<pid_t> WorkerTid{0};
bool (*CoreSpawn)(void (*)()) = nullptr;  // the core's own
void (*WorkerBody)() = nullptr;

void NotedBody() {
  WorkerTid = gettid();
  WorkerBody();
}

// Starts the worker as the core does, noting its thread id first.
bool SpawnNoted(void (*body)()) {
  WorkerTid = 0;
  WorkerBody = body;
  return CoreSpawn(NotedBody);
}

pid_t RunningWorker() {
  while (WorkerTid.load() == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
  return WorkerTid.load();
}

// ---- Operations ----

Row ReadRow(const unitsim::Unit& unit, int section, int reps) {
  const int size = static_cast<int>(SectionBytes(unit, section).size());
  const int bytes = 16 + 23 + 30 + 14 + size;
  Row row{"read section " + std::to_string(section) + " (" + std::to_string(size) + " B), press to idle",
          "ms",
          {},
          WireFloor(bytes),
          "",
          ""};
  const std::string dump = DumpOf(unit, section);
  for (int i = 0; i < reps; ++i) {
    FreshPanel(std::to_string(section));
    const Clock::time_point start = Clock::now();
    PressButton(OP_READ);
    const Clock::time_point end = WaitIdle(row.name);
    ExpectNoErrors(row.name);
    if (rp::Field("SetDataText") != dump || rp::Field("SetSizeText") != std::to_string(size))
      Die(row.name + ": wrong data or size shown");
    row.values.push_back(Ms(end - start));
  }
  row.note = TimesWire(row, bytes);
  return row;
}

// Writes back what the unit holds; the unit must end up unchanged.
Row WriteRow(const unitsim::Unit& unit, int section, int reps) {
  const std::vector<uint8_t> before = SectionBytes(unit, section);
  const int size = static_cast<int>(before.size());
  const int bytes = 16 + 23 + size + 17 + 30 + 14 + 14;
  Row row{"write section " + std::to_string(section) + " (" + std::to_string(size) + " B), press to idle",
          "ms",
          {},
          WireFloor(bytes),
          "",
          ""};
  const std::string text = DumpOf(unit, section);
  for (int i = 0; i < reps; ++i) {
    FreshPanel(std::to_string(section), text);
    const Clock::time_point start = Clock::now();
    PressButton(OP_WRITE);
    const Clock::time_point end = WaitIdle(row.name);
    ExpectNoErrors(row.name);
    row.values.push_back(Ms(end - start));
  }
  if (SectionBytes(unit, section) != before) Die(row.name + ": writing back the unit's bytes changed them");
  row.note = TimesWire(row, bytes);
  return row;
}

// From the unit's ignition until idle: 0xFF, the tool's 0x4F, the unit's 0x4F and 13 bytes.
Row IgnitionRow(unitsim::Unit& unit, int reps) {
  const int bytes = 1 + 1 + 1 + WakeUpTrailer;
  Row row{"TAT: ignition to idle",         "ms", {},
          WireFloor(bytes) + " + 20 poll", "",   "the unit looks for the ignition every 20 ms"};
  for (int i = 0; i < reps; ++i) {
    FreshPanel("1");
    PressButton(OP_TAT);
    WaitStatus("Waiting for ignition ...");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const Clock::time_point start = Clock::now();
    unit.IgnitionOn();
    const Clock::time_point end = WaitIdle(row.name);
    ExpectNoErrors(row.name);
    row.values.push_back(Ms(end - start));
  }
  return row;
}

// ---- Aborts in each wait ----

// One wait of the worker: how to get the worker into it, and when it starts
// and how long it lasts, so that aborts can land at spread-out moments of it.
struct WaitCase {
  const char* name;
  // Presses for run i and blocks until the wait is under way; answers when it began.
  std::function<Clock::time_point(unitsim::Unit&, int i)> enter;
  int spanMs;    // the part of the wait the aborts are spread over
  int settleMs;  // after the abort, until the unit has sent all it was sending
};

Clock::time_point EnterTatWait(unitsim::Unit&, int) {
  FreshPanel("1");
  PressButton(OP_TAT);
  WaitStatus("Waiting for ignition ...");
  return Clock::now();
}

// The 1024-byte answer streams in over about 270 ms of read calls.
Clock::time_point EnterReadCall(unitsim::Unit& unit, int) {
  FreshPanel("4");
  PressButton(OP_READ);
  WaitRequests(unit, 2);
  return Clock::now() + std::chrono::milliseconds(10);
}

// Every attempt is unanswered; run i aborts in the wait after attempt 1, 2 or 3
// (the last, after which the exchange would fail with a box).
Clock::time_point EnterRetryWait(unitsim::Unit& unit, int i) {
  unit.SetFault(Fault::Silent);
  FreshPanel("1");
  PressButton(OP_READ);
  WaitRequests(unit, static_cast<size_t>(1 + i % RetryCount));
  return Clock::now() + std::chrono::milliseconds(RetryCount * ReadCallTimeoutMs + 50);
}

// The memory write is unanswered: three read calls, then the single-shot wait.
Clock::time_point EnterSingleShotWait(unitsim::Unit& unit, int) {
  unit.QueueFaults({{Fault::None, 0}, {Fault::Silent, 0}});
  FreshPanel("1", DumpOf(unit, 1));
  PressButton(OP_WRITE);
  WaitRequests(unit, 2);
  return Clock::now() + std::chrono::milliseconds(RetryCount * ReadCallTimeoutMs + 50);
}

const WaitCase WaitCases[] = {
    {"abort in the TAT wait, press to idle", EnterTatWait, 290, 0},
    {"abort in a read call (answer arriving)", EnterReadCall, 250, 300},
    {"abort in a 2000 ms retry wait", EnterRetryWait, RetryWaitMs - 100, 0},
    {"abort in the 1000 ms single-shot wait", EnterSingleShotWait, SingleShotWaitMs - 100, 0},
};

// Moment i of n, spread over [0, 1); neighbouring runs land far apart.
double Spread(int i, int n) { return ((i * 7) % n + 0.5) / n; }

Row AbortRow(unitsim::Unit& unit, const WaitCase& wait, int reps) {
  Row row{wait.name, "ms", {}, AbortFloor, "p99 <= 10 ms", ""};
  int boxes = 0;
  for (int i = 0; i < reps; ++i) {
    unit.ClearRequests();
    const Clock::time_point begun = wait.enter(unit, i);
    std::this_thread::sleep_until(begun +
                                  std::chrono::microseconds(static_cast<long>(Spread(i, reps) * wait.spanMs * 1000)));
    const Clock::time_point start = Clock::now();
    PressButton(OP_TAT);  // the button captioned "Abort"
    const Clock::time_point end = WaitIdle(row.name);
    unit.SetFault(Fault::None);
    std::this_thread::sleep_for(std::chrono::milliseconds(wait.settleMs));
    if (!rp::Errors().empty()) ++boxes;
    if (rp::Field("SetStatus") != "Ready") Die(row.name + ": panel not back to Ready");
    row.values.push_back(Ms(end - start));
  }
  row.note = std::to_string(boxes) + " failure boxes (want 0)";
  return row;
}

// ---- The worker's wake-ups ----

// Context switches of the worker per second over windowMs, some time into a wait.
double WorkerRate(int windowMs) {
  const pid_t worker = RunningWorker();
  const long before = ContextSwitches(worker);
  const Clock::time_point start = Clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(windowMs));
  const long after = ContextSwitches(worker);
  const double seconds = Ms(Clock::now() - start) / 1000.0;
  if (before < 0 || after < 0) Die("the worker ended during its wake-up count");
  return static_cast<double>(after - before) / seconds;
}

void AbortAndWait(const std::string& row) {
  PressButton(OP_TAT);
  WaitIdle(row);
}

Row TatWaitWakeRow(int reps, int windowMs) {
  Row row{"worker wake-ups in the TAT wait", "/s", {}, "0", "", ""};
  for (int i = 0; i < reps; ++i) {
    FreshPanel("1");
    PressButton(OP_TAT);
    WaitStatus("Waiting for ignition ...");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    row.values.push_back(WorkerRate(windowMs));
    AbortAndWait(row.name);
  }
  return row;
}

Row RetryWaitWakeRow(unitsim::Unit& unit, int reps, int windowMs) {
  Row row{"worker wake-ups in a 2000 ms retry wait", "/s", {}, "0", "<= 5 /s", ""};
  for (int i = 0; i < reps; ++i) {
    unit.ClearRequests();
    unit.SetFault(Fault::Silent);
    FreshPanel("1");
    PressButton(OP_READ);
    WaitRequests(unit, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(RetryCount * ReadCallTimeoutMs + 100));
    row.values.push_back(WorkerRate(windowMs));
    AbortAndWait(row.name);
    unit.SetFault(Fault::None);
  }
  return row;
}

// Counted on the worker itself, from the status "Reading EEP section..." to
// the dump: the section info exchange and the 1024-byte memory read.
Row ReadWakeRow(const unitsim::Unit& unit, int reps) {
  Row row{"worker wake-ups in a paced 1024-byte read",
          "/read",
          {},
          "a few per read call",
          "<= 50 /read",
          "section info and memory read"};
  const std::string dump = DumpOf(unit, 4);
  for (int i = 0; i < reps; ++i) {
    FreshPanel("4");
    std::atomic<long> first{-1}, last{-1};
    rp::OnCall("SetStatus:Reading EEP section...", [&first] { first = ContextSwitches(gettid()); });
    rp::OnCall("SetDataText:" + dump, [&last] { last = ContextSwitches(gettid()); });
    PressButton(OP_READ);
    WaitIdle(row.name);
    ExpectNoErrors(row.name);
    if (first < 0 || last < 0) Die(row.name + ": the read did not show its dump");
    row.values.push_back(static_cast<double>(last - first));
  }
  return row;
}

// ---- The panel's rows ----

// orvel-bench-panel is a program of its own: Qt stays out of this one, and
// its wake-up counts see only the panel's process.
void RunPanelBench(const BenchOptions& options) {
#ifdef ORVEL_PANEL_BENCH
  const std::string path = ORVEL_PANEL_BENCH;
#else
  const std::string path;
#endif
  if (path.empty() || access(path.c_str(), X_OK) != 0) {
    std::printf("\n(orvel-bench-panel not built: no panel rows)\n");
    return;
  }
  std::vector<std::string> args = {
      path, "--in-table", "--reps", std::to_string(options.reps), "--abort-reps", std::to_string(options.abortReps)};
  if (options.quick) args.push_back("--quick");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::fflush(stdout);
  pid_t child = -1;
  if (posix_spawn(&child, path.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    Die("cannot start " + path);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {}
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Die("orvel-bench-panel failed");
}

// ---- Table ----

void PrintNotes() {
  std::printf(
      "\nTimes run from the press until the tool is idle again and include opening and\n"
      "closing the port and starting the worker thread. Wire: the bytes of both\n"
      "directions at 38400 baud, 10 bits a byte; the simulated unit answers a request\n"
      "only once it would have crossed the line. Wake-ups: voluntary and nonvoluntary\n"
      "context switches (/proc/self/task/*/status); the simulated unit's thread is not\n"
      "counted. Aborts land at spread-out moments of their wait.\n");
}

constexpr const char* Usage =
    "Usage: orvel-bench-line [--reps N] [--abort-reps N] [--quick] [--no-panel]\n"
    "Times read, write and TAT operations, aborts in each wait and wake-ups\n"
    "over a pty against the simulated unit at 38400 baud, then the panel's\n"
    "rows (orvel-bench-panel). --quick: one run of each row.\n";

void CoreRows(unitsim::Unit& unit, const BenchOptions& options) {
  const int reps = options.reps;
  const int window = options.quick ? 200 : 1000;
  PrintHeading("core (orvel-bench-line): the operations, the recording panel in place of the window");
  PrintRow(ReadRow(unit, 1, reps));
  if (!options.quick) {
    PrintRow(ReadRow(unit, 3, reps));
    PrintRow(ReadRow(unit, 4, reps));
    PrintRow(WriteRow(unit, 1, reps));
    PrintRow(WriteRow(unit, 3, reps));
  }
  PrintRow(WriteRow(unit, WriteSectionMax, reps));
  PrintRow(IgnitionRow(unit, reps));
  for (const WaitCase& wait : WaitCases) PrintRow(AbortRow(unit, wait, options.abortReps));
  PrintRow(TatWaitWakeRow(reps, window));
  PrintRow(RetryWaitWakeRow(unit, reps, window));
  PrintRow(ReadWakeRow(unit, reps));
}

}  // namespace

int main(int argc, char** argv) {
  const BenchOptions options = ParseBenchOptions(argc, argv, "--no-panel", Usage);

  UnitOnPty site(BenchSections(), unitsim::UnitOptions{true, 0, true});
  if (!site.unit) Die("cannot open a pseudo-terminal");
  rp::Install();
  CoreSpawn = SpawnWorker;
  SpawnWorker = SpawnNoted;

  CoreRows(*site.unit, options);
  if (!options.flag) RunPanelBench(options);
  PrintNotes();
  return 0;
}
