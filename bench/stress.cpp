// orvel-stress: the tool's core against hostile and failing units over real
// pseudo-terminals, printing what each case shows, as Markdown tables:
// hostile section sizes and answer streams, a line unplugged at each phase,
// an abort sweep across a paced read and write, a soak of 1000 operations
// (descriptors, resident memory and the journal's files before and after),
// the journal's cost per write and a press hammer. The journal goes into a
// temporary state directory.
// A run takes a few minutes; --quick does one case of each table.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "link/serial_channel.h"
#include "link/service_protocol.h"
#include "ops/hex_text.h"
#include "ops/journal.h"
#include "ops/section_operations.h"
#include "tests/support/press_hammer.h"
#include "tests/support/pty_line.h"
#include "tests/support/recording_panel.h"
#include "tests/support/unit_on_pty.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;
using unitsim::Fault;
namespace rp = recording_panel;

// Set by main while it walks the arguments, before a table that depends on it starts; the tables
// only read it.
bool Quick = false;

// Whole milliseconds, cut rather than rounded: 1.9 ms gives 1. PreciseMs keeps the fraction where
// that would hide the result.
long MsBetween(Clock::time_point a, Clock::time_point b) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count());
}

// Ends the whole run with status 1, not just the current table. std::exit does not unwind the
// stack, so units and far ends that are locals of the callers are not destroyed.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "orvel-stress: %s\n", what.c_str());
  std::exit(1);
}

// ---- One operation ----

struct Outcome {
  std::string shown;  // the error box's text, or "Ready"
  long ms = 0;        // press to idle
};

// The moment the core is idle again, seen by polling without sleeping.
Clock::time_point AwaitIdle() {
  const Clock::time_point limit = Clock::now() + std::chrono::seconds(60);
  // Both must be zero: either one alone still set counts as busy, and the next case must not begin
  // on top of an operation that is ending.
  while (OperationFlags.load() != 0 || OperationRunning.load() != 0) {
    if (Clock::now() > limit) Die("an operation did not end within 60 s");
    // Yielding instead of sleeping keeps a sleep's wake-up delay out of the measured time, at the
    // price of a busy processor.
    std::this_thread::yield();
  }
  return Clock::now();
}

double PreciseMs(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// Presses one button on a freshly installed panel and waits for idle. The fields are filled before
// the clock starts, so only the operation itself is timed. When several errors were shown, only
// the first is kept.
Outcome Run(uint32_t request, const std::string& section, const std::string& data = "") {
  rp::Install();
  rp::SetSectionText(section);
  rp::SetDataText(data);
  const Clock::time_point start = Clock::now();
  PressButton(request);
  Outcome o;
  o.ms = MsBetween(start, AwaitIdle());
  const auto errors = rp::Errors();
  o.shown = errors.empty() ? "Ready" : errors.front();
  return o;
}

// Test data as the hex text the data field takes. Byte i is i * 7 modulo 256: 0, 7, 14 and so on,
// with byte 37 wrapping to 3 (259 - 256). As 7 is odd, no value repeats within 256 bytes, so
// shifted data would show. n must not be negative.
std::string Dump(int n) {
  Bytes b(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) b[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 7);
  return FormatHexDump(b.data(), n);
}

// ---- Hostile section sizes ----

void SizeTable() {
  std::printf(
      "\n### Section sizes announced by the unit\n\n"
      "| size | Read Section shows | ms | Write Section shows | ms |\n|---|---|---|---|---|\n");
  std::vector<int> sizes = {0, 1, 1001, 1002, 1024, 1025, 4082, 4083, 65535};
  if (Quick) sizes = {65535};
  for (const int size : sizes) {
    // The section holds 16 bytes whatever size it announces, so each size in the list disagrees
    // with what is really there. The same unit then serves both the read and the write.
    UnitOnPty site({{1, MakeSection(0x1000, Bytes(16, 0x5A), size)}});
    const Outcome read = Run(OP_READ, "1");
    // The written data matches the announced size up to 1100 bytes and is capped there: 1025 gives
    // 1025 bytes, 65535 gives 1100, and 0 gives an empty dump.
    const Outcome write = Run(OP_WRITE, "1", Dump(std::min(size, 1100)));
    std::printf("| %d | %s | %ld | %s | %ld |\n", size, read.shown.c_str(), read.ms, write.shown.c_str(), write.ms);
  }
}

// ---- Hostile answer streams ----

// A far end that is no unit: it answers every request with random bytes,
// or talks without end whatever is asked.
struct HostileFarEnd {
  enum Mode { Garbage, Endless };
  explicit HostileFarEnd(Mode m) : mode(m), thread([this] { Serve(); }) {}
  // Stops and joins the thread in the destructor body, before the members go, because Serve uses
  // line until it returns. Serve sees the flag only at the top of its loop, so the join may last
  // one more round.
  ~HostileFarEnd() {
    stop = true;
    thread.join();
  }
  void Serve() {
    // The fixed seed makes each far end send the same byte sequence in every run, so that results
    // can be compared.
    std::mt19937 random(1);
    Bytes noise(64);
    while (!stop) {
      for (auto& b : noise) b = static_cast<uint8_t>(random());
      const bool asked = !line.Received(mode == Endless ? 1 : 20).empty();
      // Garbage sends one burst of 64 bytes for each receive that brought something. Endless sends
      // regardless, yet still receives each round, which takes what the tool sent off the line.
      if (asked || mode == Endless) line.Send(noise);
      // 64 * 260 is 16,640 us per burst, about what 64 bytes of ten bits each take at 38400 baud.
      // The stream thus never ends but comes at roughly line speed.
      if (mode == Endless) std::this_thread::sleep_for(std::chrono::microseconds(64 * 260));
    }
  }
  PtyLine line;
  Mode mode;
  std::atomic<bool> stop{false};
  // Must stay the last member: members are initialised in the order of their declaration, and
  // Serve starts at once and uses line, mode and stop.
  std::thread thread;
};

struct StreamCase {
  const char* name;
  std::function<void(unitsim::Unit&)> arrange;  // null: a hostile far end instead
  // Read only when arrange is null; the {} in the other cases is a mere filler.
  HostileFarEnd::Mode mode;
};

void StreamTable() {
  std::printf(
      "\n### Answer streams (Read Section of a 16-byte section)\n\n"
      "| the unit sends | shows | ms |\n|---|---|---|\n");
  // Two ways to arrange a fault: standing sets it on the unit for all answers, once queues a
  // single step, which the first answer (the info answer) uses up. The inner lambdas copy f and
  // arg because they outlive the call that made them.
  const auto standing = [](Fault f, int arg) { return [f, arg](unitsim::Unit& u) { u.SetFault(f, arg); }; };
  const auto once = [](Fault f, int arg) { return [f, arg](unitsim::Unit& u) { u.QueueFaults({{f, arg}}); }; };
  std::vector<StreamCase> cases = {
      {"every answer one byte short", standing(Fault::Short, 1), {}},
      {"every answer cut to one byte", standing(Fault::Short, 29), {}},
      {"5 extra bytes after every answer", standing(Fault::Long, 5), {}},
      {"3000 extra bytes after every answer", standing(Fault::Long, 3000), {}},
      {"the info answer twice", once(Fault::Repeat, 1), {}},
      {"the info answer 20 times", once(Fault::Repeat, 20), {}},
      {"every answer with a bad checksum", standing(Fault::BadChecksum, 0), {}},
      {"every answer split by 150 ms", standing(Fault::Split, 10), {}},
      {"64 random bytes for every request", nullptr, HostileFarEnd::Garbage},
      {"random bytes without end", nullptr, HostileFarEnd::Endless},
  };
  // Leaves only "the info answer twice". The braces copy the element before the assignment
  // replaces the vector it came from.
  if (Quick) cases = {cases[4]};
  for (const StreamCase& c : cases) {
    Outcome o;
    if (c.arrange) {
      UnitOnPty site;
      c.arrange(*site.unit);
      o = Run(OP_READ, "1");
    } else {
      HostileFarEnd far(c.mode);
      o = Run(OP_READ, "1");
    }
    std::printf("| %s | %s | %ld |\n", c.name, o.shown.c_str(), o.ms);
  }
}

// ---- Unplugged ----

struct UnplugCase {
  const char* phase;
  uint32_t request;
  // One step per answer, in the order the unit gives them; an empty step lets its answer pass
  // unharmed.
  std::vector<unitsim::FaultStep> answers;  // the line goes away in the last one
};

void UnplugTable() {
  std::printf("\n### The line unplugged\n\n| when | shows | ms to idle |\n|---|---|---|\n");
  const std::string data = Dump(16);
  // A read gets an info and a data answer, a write an info, a write and a commit answer. So {{},
  // {}, {HangUp, 5}} lets the first two through and cuts the line in the third, the commit answer.
  std::vector<UnplugCase> cases = {
      {"read: before the info answer", OP_READ, {{Fault::HangUp, 0}}},
      {"read: within the info answer", OP_READ, {{Fault::HangUp, 10}}},
      {"read: within the data answer", OP_READ, {{}, {Fault::HangUp, 20}}},
      {"write: within the write answer", OP_WRITE, {{}, {Fault::HangUp, 5}}},
      {"write: after the write answer", OP_WRITE, {{}, {Fault::HangUp, 14}}},
      {"write: within the commit answer", OP_WRITE, {{}, {}, {Fault::HangUp, 5}}},
  };
  if (Quick) cases = {cases[0]};
  for (const UnplugCase& c : cases) {
    UnitOnPty site;
    site.unit->QueueFaults(c.answers);
    const Outcome o = Run(c.request, "1", data);
    std::printf("| %s | %s | %ld |\n", c.phase, o.shown.c_str(), o.ms);
  }
  if (Quick) return;
  // The TAT wait: the far end goes away while the tool waits for 0xFF.
  PtyLine line;
  rp::Install();
  PressButton(OP_TAT);
  // Gives the operation time to reach its wait, so that the line goes away during it and not while
  // the port is being opened.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const Clock::time_point unplugged = Clock::now();
  unitsim::ClosePty(&line.pty);
  const bool endedItself = rp::WaitIdle(3000);
  // A second press of the same button ends the wait. Without it AwaitIdle would stop the whole run
  // after 60 s. The time printed then includes the 3 s spent waiting here.
  if (!endedItself) PressButton(OP_TAT);
  const long ms = MsBetween(unplugged, AwaitIdle());
  const auto errors = rp::Errors();
  const std::string shown = !endedItself     ? "still waiting 3 s later; ended by Abort"
                            : errors.empty() ? "idle, no message"
                                             : errors.front();
  std::printf("| TAT: during the wait for the wake-up byte | %s | %ld |\n", shown.c_str(), ms);
}

// ---- Abort sweep ----

size_t RequestBytes(const unitsim::Unit& unit) {
  size_t n = 0;
  for (const auto& r : unit.Requests()) n += r.bytes.size();
  return n;
}

void SweepOne(unitsim::Unit& unit, uint32_t request, const std::string& data, long atMs) {
  rp::Install();
  rp::SetSectionText(request == OP_READ ? "4" : "3");
  rp::SetDataText(data);
  // Forgets the requests of the sweep's earlier runs, or an old "commit 3" could make this write
  // look completed.
  unit.ClearRequests();
  const Clock::time_point start = Clock::now();
  PressButton(request);
  // Counted from before the press, so the time the press itself takes is part of atMs and does not
  // delay the abort.
  std::this_thread::sleep_until(start + std::chrono::milliseconds(atMs));
  const Clock::time_point pressed = Clock::now();
  // The same button aborts a running operation but starts a TAT wait when idle, so the press's
  // outcome tells whether the operation was still going. If it was not, the time to idle in the
  // row is that of ending the TAT wait.
  const bool running = PressButton(OP_TAT) == PressOutcome::Aborted;
  if (!running) PressButton(OP_TAT);  // that press began a TAT wait: end it too
  const Clock::time_point idle = AwaitIdle();
  const size_t atIdle = RequestBytes(unit);
  // Leaves late bytes time to reach the unit before they are counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const size_t after = RequestBytes(unit) - atIdle;
  // An abort can come too late to stop anything. A read counts as completed once the panel got a
  // size, a write once the last request the unit saw is the commit of section 3.
  const bool completed = request == OP_READ ? !rp::Field("SetSizeText").empty()
                                            : !unit.Requests().empty() && unit.Requests().back().text == "commit 3";
  std::printf("| %s | %ld | %s | %.2f | %zu |\n", request == OP_READ ? "read 1024 B" : "write 256 B", atMs,
              !running    ? "over before the press"
              : completed ? "completed"
                          : "aborted",
              PreciseMs(pressed, idle), after);
}

void AbortSweep() {
  std::printf(
      "\n### Abort sweep, both directions paced at 38400 baud\n\n"
      "| operation | Abort at ms | outcome | Abort to idle ms | bytes sent after idle |\n"
      "|---|---|---|---|---|\n");
  UnitOnPty site(unitsim::DefaultSections(), unitsim::UnitOptions{true, 0, true});
  // What section 3 holds at the start, so every write of the sweep asks for the same 256 bytes.
  const std::string data = FormatHexDump(site.unit->Sections().at(3).bytes.data(), 256);
  for (const uint32_t request : {OP_READ, OP_WRITE}) {
    const long length = Run(request, request == OP_READ ? "4" : "3", data).ms;
    // An undisturbed run gives the length to sweep. With 640 ms the presses fall at 0, 10 and so
    // on to 650, the last one past the expected end. In a quick run the step is 660, beyond that
    // limit, so only the press at 0 is made.
    for (long at = 0; at <= length + 10; at += Quick ? length + 20 : 10) SweepOne(*site.unit, request, data, at);
  }
}

// ---- Soak ----

int OpenDescriptors() {
  int n = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir)) ++n;
    closedir(dir);
  }
  return n - 3;  // ".", ".." and the directory's own descriptor
}

// The second figure of statm is the resident pages; with 4096-byte pages, 500 of them are 2000
// KiB. Gives 0 where the file cannot be read.
long ResidentKiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// The journal's files: how many, their bytes together.
struct JournalFiles {
  int files = 0;
  long bytes = 0;
};

JournalFiles CountJournalFiles() {
  JournalFiles f;
  std::error_code error;
  // With the error code, a directory that cannot be opened counts as no files instead of throwing.
  for (const auto& entry : std::filesystem::directory_iterator(JournalDirectory(), error)) {
    ++f.files;
    f.bytes += static_cast<long>(entry.file_size(error));
  }
  return f;
}

// The soak journals its writes into small files, so that it rotates many
// times: what it leaves must stay within the files kept.
constexpr size_t SoakJournalFileLimit = 16 * 1024;
constexpr int SoakJournalKept = 3;

void Soak() {
  const int count = Quick ? 20 : 1000;
  // Set before the first write, so that all of the soak's records fall under the small limits.
  SetJournalLimits(SoakJournalFileLimit, SoakJournalKept);
  UnitOnPty site;
  const std::string data = Dump(16);
  Run(OP_READ, "1");  // first-use allocations before the baseline
  // Taken with the unit already up, as the later count is, so the unit's own descriptors are in
  // both and a difference comes from the operations.
  const int fdsBefore = OpenDescriptors();
  const long rssBefore = ResidentKiB();
  int failures = 0;
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < count; ++i) {
    // Repeats in threes: read section 1, read section 3, write section 1. Of 1000 operations 333
    // are writes (i = 2, 5, up to 998), and these are what fills the journal.
    const Outcome o = i % 3 == 2 ? Run(OP_WRITE, "1", data) : Run(OP_READ, i % 3 ? "3" : "1");
    if (o.shown != "Ready") ++failures;
  }
  // Taken before the journal is read back, so that reading it is not part of the soak's time.
  const long ms = MsBetween(start, Clock::now());
  std::vector<JournalRecord> records;
  std::vector<std::string> warnings;
  std::string error;
  ReadJournal(&records, &warnings, &error);
  const JournalFiles journal = CountJournalFiles();
  // Each kept file may pass its limit by 1024 bytes: 3 * (16,384 + 1,024) = 52,224 bytes.
  const long bound = SoakJournalKept * static_cast<long>(SoakJournalFileLimit + 1024);
  std::printf(
      "\n### Soak\n\n| operations | failed | s | descriptors before / after | RSS KiB before / after | "
      "journal: last id / kept records / files / bytes (bound) |\n"
      "|---|---|---|---|---|---|\n| %d | %d | %.1f | %d / %d | %ld / %ld | %ld / %zu / %d / %ld (%ld) |\n",
      count, failures, ms / 1000.0, fdsBefore, OpenDescriptors(), rssBefore, ResidentKiB(),
      records.empty() ? 0L : records.back().id, records.size(), journal.files, journal.bytes, bound);
  // Checked after the table is printed, so the figures are there to look at when the run ends
  // here.
  if (journal.files > SoakJournalKept || journal.bytes > bound || !warnings.empty()) {
    Die("the journal grew past its bound or holds lines that are not records");
  }
  // JournalCost runs next and must measure with the usual limits, not the soak's small ones.
  SetJournalLimits(JournalFileLimit, JournalKeptFiles);
}

// ---- The journal's cost ----

double MeanWriteMs(int writes, const std::string& data) {
  double total = 0;
  for (int i = 0; i < writes; ++i) {
    const Clock::time_point start = Clock::now();
    if (Run(OP_WRITE, "1", data).shown != "Ready") Die("a write failed while its cost was measured");
    total += PreciseMs(start, Clock::now());
  }
  return total / writes;
}

// A write of a 16-byte and of a 1001-byte section with the journal and
// without it, on an unpaced unit (so that the line hides little), and the
// two fsync'd appends alone, with the bytes one write adds to the journal.
void JournalCost() {
  const int writes = Quick ? 5 : 100;
  std::printf(
      "\n### The journal's cost per write\n\n"
      "| section bytes | ms per write, journal on / off | appends alone, ms | journal bytes per write |\n"
      "|---|---|---|---|\n");
  for (const int size : {16, 1001}) {
    UnitOnPty site({{1, MakeSection(0x1000, Bytes(static_cast<size_t>(size), 0x5A))}});
    const std::string data = Dump(size);
    Run(OP_READ, "1");  // what the writes replace is known
    const JournalFiles before = CountJournalFiles();
    const double on = MeanWriteMs(writes, data);
    // Taken before the journal is switched off and before the bare appends below, so the
    // difference holds only the records of the writes timed in `on`.
    const JournalFiles after = CountJournalFiles();
    SetJournalMode(JournalMode::Off);
    const double off = MeanWriteMs(writes, data);
    // Must come before the bare appends, which are to be timed with the journal on.
    SetJournalMode(JournalMode::BestEffort);
    JournalWrite write{"COM1",
                       "/dev/pts/0",
                       1,
                       0x1000,
                       std::string(static_cast<size_t>(size), 'x'),
                       true,
                       std::string(static_cast<size_t>(size), 'y')};
    std::string why;
    const Clock::time_point start = Clock::now();
    // Each round is one write's pair of records: JournalBegin's result goes straight to
    // JournalEnd, which marks that write committed. No line or unit takes part.
    for (int i = 0; i < writes; ++i)
      JournalEnd(JournalBegin(write, &why), JournalOutcome::Committed, WriteStage::Committed, {}, &why);
    const double appends = PreciseMs(start, Clock::now()) / writes;
    std::printf("| %d | %.2f / %.2f | %.3f | %ld |\n", size, on, off, appends, (after.bytes - before.bytes) / writes);
  }
}

// ---- Presses ----

void Hammer() {
  UnitOnPty site;
  const HammerCounts c = HammerPresses(Quick ? 500 : 10000, 1);
  std::printf(
      "\n### Press hammer\n\n"
      "| presses | started | remembered while ending | aborts | operations | two at once | "
      "without request | idle with abort | lost presses | idle at end |\n"
      "|---|---|---|---|---|---|---|---|---|---|\n"
      "| %ld | %ld | %ld | %ld | %ld | %ld | %ld | %ld | %ld | %s |\n",
      c.presses, c.started, c.remembered, c.aborted, c.operations, c.overlapping, c.withoutRequest, c.idleWithAbort,
      c.lostPresses, c.idleAtEnd ? "yes" : "NO");
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--quick") {
      Quick = true;
    } else if (arg == "--journal-cost") {
      // Runs as soon as it is met, so --quick shortens this table only when it stands before
      // --journal-cost.
      JournalCost();
      return 0;
    } else {
      std::fprintf(stderr,
                   "Usage: orvel-stress [--quick | --journal-cost]\n"
                   "Runs the core against hostile and failing simulated units and prints\n"
                   "what each case shows. --quick: one case of each table.\n"
                   "--journal-cost: only the table of the journal's cost per write.\n");
      // Asking for help is a success; an unknown argument gives 2, which sets it apart from the 1
      // of Die.
      return arg == "--help" ? 0 : 2;
    }
  }
  // The tables run strictly one after another: the core's operation state, the panel and the
  // journal's settings are shared by the whole process.
  SizeTable();
  StreamTable();
  UnplugTable();
  AbortSweep();
  Soak();
  JournalCost();
  Hammer();
  return 0;
}
