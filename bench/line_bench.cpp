// orvel-bench-line: whole operations over a real pseudo-terminal against the
// simulated unit, paced at 38400 baud, timed from the press (PressButton)
// until the core is idle again (OperationFlags == 0).
//
// The line time column is what the bytes of the exchange cost on a real
// 38400-baud line, 10 bit times a byte, both directions. The simulated unit
// paces only its own answers (a pty delivers the tool's requests at once),
// so "paced" is the part of the line time the measurement actually contains.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "link/serial_channel.h"
#include "ops/section_operations.h"
#include "sim/unit_sim.h"
#include "tests/support/recording_panel.h"
#include "tests/support/unit_on_pty.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace rp = recording_panel;

constexpr double ByteMs = 10.0 * 1000.0 / BaudRate;  // one byte on the line
constexpr auto OperationLimit = std::chrono::seconds(30);

// ---- Bench options ----

struct Options {
  int reps = 5;        // runs of each read / write / ignition row
  int abortReps = 10;  // runs of the abort row, pressed at staggered moments
  bool quick = false;  // one short read and one abort: proves the driver works
};

// ---- One row of the table ----

struct Row {
  std::string name;
  int toUnit = 0;    // bytes the tool sends
  int fromUnit = 0;  // bytes the unit sends
  std::vector<double> ms;
  std::string note;
};

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

bool WaitIdle(Clock::time_point* end) {
  const Clock::time_point limit = Clock::now() + OperationLimit;
  while (OperationFlags.load() != 0) {
    if (Clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  *end = Clock::now();
  return true;
}

bool WaitStatus(const std::string& wanted) {
  const Clock::time_point limit = Clock::now() + OperationLimit;
  while (rp::Field("SetStatus") != wanted) {
    if (Clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return true;
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "orvel-bench-line: %s\n", what.c_str());
  std::exit(1);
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

// ---- Rows ----

Row ReadRow(int section, int size, int reps) {
  Row row{"read section " + std::to_string(section) + " (" + std::to_string(size) + " B)",
          16 + 23, 30 + 14 + size, {}, ""};
  const size_t dumpLength = static_cast<size_t>(3 * size + size / 16);
  for (int i = 0; i < reps; ++i) {
    FreshPanel(std::to_string(section));
    const Clock::time_point start = Clock::now();
    PressButton(OP_READ);
    Clock::time_point end;
    if (!WaitIdle(&end)) Die(row.name + ": still busy after 30 s");
    ExpectNoErrors(row.name);
    if (rp::Field("SetDataText").size() != dumpLength || rp::Field("SetSizeText") != std::to_string(size))
      Die(row.name + ": wrong data or size shown");
    row.ms.push_back(Ms(end - start));
  }
  return row;
}

std::vector<uint8_t> SectionBytes(const std::map<uint8_t, unitsim::Section>& sections, int number) {
  const auto it = sections.find(static_cast<uint8_t>(number));
  return it == sections.end() ? std::vector<uint8_t>{} : it->second.bytes;
}

std::vector<uint8_t> SectionBytes(const unitsim::Unit& unit, int number) {
  return SectionBytes(unit.Sections(), number);
}

// Writes back what a read of the section showed; the unit must end up unchanged.
Row WriteRow(unitsim::Unit& unit, int section, int size, int reps) {
  Row row{"write section " + std::to_string(section) + " (" + std::to_string(size) + " B)",
          16 + 23 + size + 17, 30 + 14 + 14, {}, ""};
  ReadRow(section, size, 1);
  const std::string text = rp::Field("SetDataText");
  const auto before = unit.Sections();
  for (int i = 0; i < reps; ++i) {
    FreshPanel(std::to_string(section), text);
    const Clock::time_point start = Clock::now();
    PressButton(OP_WRITE);
    Clock::time_point end;
    if (!WaitIdle(&end)) Die(row.name + ": still busy after 30 s");
    ExpectNoErrors(row.name);
    row.ms.push_back(Ms(end - start));
  }
  if (SectionBytes(unit, section) != SectionBytes(before, section)) Die(row.name + ": writing back the read bytes changed the unit");
  return row;
}

// From the unit's ignition until idle: 0xFF, the tool's 0x4F, the unit's 0x4F and 13 bytes.
Row IgnitionRow(unitsim::Unit& unit, int reps) {
  Row row{"TAT: ignition to idle", 1, 1 + 1 + WakeUpTrailer, {},
          "includes the unit's 20 ms line poll"};
  for (int i = 0; i < reps; ++i) {
    FreshPanel("1");
    PressButton(OP_TAT);
    if (!WaitStatus("Waiting for ignition ...")) Die("TAT never started waiting");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const Clock::time_point start = Clock::now();
    unit.IgnitionOn();
    Clock::time_point end;
    if (!WaitIdle(&end)) Die(row.name + ": still busy after 30 s");
    ExpectNoErrors(row.name);
    row.ms.push_back(Ms(end - start));
  }
  return row;
}

// From the Abort press during the wait for 0xFF until idle. The press lands
// at staggered points of the 100 ms read call, so min..max shows the spread.
Row AbortRow(int reps) {
  Row row{"TAT: abort press to idle", 0, 0, {}, "bound: one read call (100 ms)"};
  for (int i = 0; i < reps; ++i) {
    FreshPanel("1");
    PressButton(OP_TAT);
    if (!WaitStatus("Waiting for ignition ...")) Die("TAT never started waiting");
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + (i * 37) % 100));
    const Clock::time_point start = Clock::now();
    PressButton(OP_TAT);  // the button now reads "Abort"
    Clock::time_point end;
    if (!WaitIdle(&end)) Die(row.name + ": abort not taken within 30 s");
    ExpectNoErrors(row.name);
    if (rp::Field("SetStatus") != "Ready") Die(row.name + ": panel not back to Ready");
    row.ms.push_back(Ms(end - start));
  }
  return row;
}

// ---- Table ----

void PrintTable(const std::vector<Row>& rows) {
  std::printf("\n%-28s %6s %6s %9s %9s %9s %9s %9s %5s\n", "operation", "tx B", "rx B",
              "line ms", "paced ms", "min ms", "median", "max ms", "runs");
  std::printf("%s\n", std::string(100, '-').c_str());
  for (Row row : rows) {
    std::sort(row.ms.begin(), row.ms.end());
    const double median = row.ms[row.ms.size() / 2];
    const int bytes = row.toUnit + row.fromUnit;
    char line[16] = "-", paced[16] = "-";
    if (bytes > 0) {
      std::snprintf(line, sizeof line, "%.1f", bytes * ByteMs);
      std::snprintf(paced, sizeof paced, "%.1f", row.fromUnit * ByteMs);
    }
    std::printf("%-28s %6d %6d %9s %9s %9.1f %9.1f %9.1f %5zu  %s\n", row.name.c_str(),
                row.toUnit, row.fromUnit, line, paced, row.ms.front(), median, row.ms.back(),
                row.ms.size(), row.note.c_str());
  }
  std::printf("\ntx/rx: bytes sent by the tool / by the unit; line ms: both directions at %d baud,\n"
              "10 bits a byte; paced ms: the unit's answers, the only bytes the simulated line\n"
              "paces. Times run from the press until the core is idle and include opening and\n"
              "closing the port and starting the worker thread.\n",
              BaudRate);
}

Options ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--quick") {
      options.quick = true;
    } else if (arg == "--reps" && i + 1 < argc) {
      options.reps = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--abort-reps" && i + 1 < argc) {
      options.abortReps = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr,
                   "Usage: orvel-bench-line [--reps N] [--abort-reps N] [--quick]\n"
                   "Times read, write and TAT operations over a pty against the simulated\n"
                   "unit at 38400 baud. --quick: one 16-byte read and one abort only.\n");
      std::exit(arg == "--help" ? 0 : 2);
    }
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);

  UnitOnPty site(unitsim::DefaultSections(), unitsim::UnitOptions{true, 0});
  if (!site.unit) Die("cannot open a pseudo-terminal");
  unitsim::Unit& unit = *site.unit;
  rp::Install();

  std::vector<Row> rows;
  if (options.quick) {
    rows.push_back(ReadRow(1, 16, 1));
    rows.push_back(AbortRow(1));
  } else {
    rows.push_back(ReadRow(1, 16, options.reps));
    rows.push_back(ReadRow(3, 256, options.reps));
    rows.push_back(ReadRow(4, 1024, options.reps));
    rows.push_back(WriteRow(unit, 1, 16, options.reps));
    rows.push_back(WriteRow(unit, 3, 256, options.reps));
    rows.push_back(IgnitionRow(unit, options.reps));
    rows.push_back(AbortRow(options.abortReps));
  }
  PrintTable(rows);
  return 0;
}
