// orvel-bench-panel: the tool's own window (on the offscreen platform unless
// another is chosen) against the simulated unit on a pty behind COM1, paced
// in both directions. Measures the wake-ups of the whole process in each
// state, the click on "Read Section" until the port is closed and until the
// idle look is back, and the Abort click in the TAT wait. Run on its own or
// by orvel-bench-line, which puts these rows into its table.
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QEventLoop>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_options.h"
#include "bench/bench_table.h"
#include "bench/crowd.h"
#include "bench/wakeups.h"
#include "link/serial_channel.h"
#include "link/service_protocol.h"
#include "ops/panel_view.h"
#include "ops/section_operations.h"
#include "panel/main_window.h"
#include "panel/panel_widget.h"
#include "sim/unit_sim.h"
#include "tests/support/unit_on_pty.h"

namespace {

using Clock = std::chrono::steady_clock;
using unitsim::Fault;

constexpr int ReadBytes16 = 16 + 23 + 30 + 14 + 16;  // both directions of a 16-byte read
constexpr const char* DuringOperation = "101 (lamp + clock timer)";

constexpr const char* Usage =
    "Usage: orvel-bench-panel [--reps N] [--abort-reps N] [--quick] [--in-table]\n"
    "                         [--extra-processes N]\n"
    "Times the tool's window against the simulated unit and counts the wake-ups\n"
    "of its process in each state. --quick: one short run of each row;\n"
    "--in-table: the rows only, for orvel-bench-line's table;\n"
    "--extra-processes N: only the click on Read, with N paused processes beside\n"
    "the tool (its look for other holders of the port reads them all).\n";

std::vector<pid_t> UnitThreads;  // the simulated unit's: not the tool's

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "orvel-bench-panel: %s\n", what.c_str());
  std::exit(1);
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// ---- Driving the event loop ----

// Runs the GUI's event loop for ms; the loop sleeps unless the tool wakes it.
void RunFor(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
  loop.exec();
}

// Runs the GUI's event loop until `watch`, on a helper thread of its own, returns.
void RunWhile(const std::function<void()>& watch) {
  QEventLoop loop;
  std::thread helper([&] {
    watch();
    QMetaObject::invokeMethod(
        &loop, [&loop] { loop.quit(); }, Qt::QueuedConnection);
  });
  loop.exec();
  helper.join();
}

// Runs the event loop until done() holds, looking every 2 ms.
void RunUntil(const std::function<bool()>& done, const char* what) {
  const Clock::time_point limit = Clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (Clock::now() > limit) Die(std::string("never: ") + what);
    RunFor(2);
  }
}

// On a helper thread: until the tool is idle again.
Clock::time_point AwaitIdle() {
  const Clock::time_point limit = Clock::now() + std::chrono::seconds(30);
  while (OperationFlags.load() != 0) {
    if (Clock::now() > limit) Die("still busy after 30 s");
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return Clock::now();
}

// What the tool's threads (every thread but the unit's and the calling
// helper's) used over a window: context switches per second, and processor
// time as a percentage of one core.
struct Rates {
  double wakeups = 0, cpuPercent = 0;
};

// On a helper thread: the tool's rates over the next windowMs.
Rates ToolRates(int windowMs) {
  std::vector<pid_t> others = UnitThreads;
  others.push_back(gettid());
  const ProcessUse before = ProcessUseNow(others);
  const Clock::time_point start = Clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(windowMs));
  const ProcessUse after = ProcessUseNow(others);
  const double ms = Ms(Clock::now() - start);
  const TaskUse used = UseBetween(before, after);
  return {static_cast<double>(used.switches) * 1000.0 / ms, static_cast<double>(used.cpuNs) / 1e4 / ms};
}

double ToolRate(int windowMs) { return ToolRates(windowMs).wakeups; }

// ---- The window ----

struct Window {
  QWidget* window = nullptr;
  QPushButton *read = nullptr, *tat = nullptr;
  QLineEdit* section = nullptr;
  QLabel *size = nullptr, *status = nullptr;
  QWidget *portList = nullptr, *data = nullptr;

  template <typename T>
  T* Find(const char* name) {
    T* control = window->findChild<T*>(QString::fromLatin1(name));
    if (!control) Die(std::string("the window has no ") + name);
    return control;
  }

  explicit Window(QWidget* w) : window(w) {
    read = Find<QPushButton>("IDC_READ");
    tat = Find<QPushButton>("IDC_TAT");
    section = Find<QLineEdit>("IDC_SECTION");
    size = Find<QLabel>("IDC_SIZE");
    status = Find<QLabel>("IDC_STATUS");
    portList = Find<QWidget>("IDC_PORT_LIST");
    data = Find<QPlainTextEdit>("IDC_DATA");
  }

  void Click(QPushButton* button) const { QTest::mouseClick(button, Qt::LeftButton); }

  void EnterTatWait() const {
    Click(tat);
    RunUntil([this] { return status->text() == "Waiting for ignition ..."; }, "the TAT wait");
  }

  void Abort() const {
    Click(tat);  // captioned "Abort"
    RunWhile([] { AwaitIdle(); });
  }
};

// ---- Rows ----

// Wake-ups and processor time of the idle window.
// floor and goal: the clock sleeps while idle; a caret blinks at the desktop's cursor flash time.
std::vector<Row> IdleRows(const char* when, int reps, int windowMs, const char* floor = "0",
                          const char* goal = "0 /s") {
  Row wakeups{std::string("process wake-ups, idle window ") + when, "/s", {}, floor, goal, "whole process"};
  Row cpu{std::string("process CPU, idle window ") + when, "% core", {}, "0", "<= 0.05 %", ""};
  for (int i = 0; i < reps; ++i) {
    RunWhile([&] {
      const Rates rates = ToolRates(windowMs);
      wakeups.values.push_back(rates.wakeups);
      cpu.values.push_back(rates.cpuPercent);
    });
  }
  return {wakeups, cpu};
}

Row TatWaitRow(const Window& panel, int reps, int windowMs) {
  Row row{"process wake-ups in the TAT wait", "/s", {}, DuringOperation, "", "whole process"};
  for (int i = 0; i < reps; ++i) {
    panel.EnterTatWait();
    RunWhile([&row, windowMs] { row.values.push_back(ToolRate(windowMs)); });
    panel.Abort();
  }
  return row;
}

Row RetryWaitRow(const Window& panel, unitsim::Unit& unit, int reps, int windowMs) {
  Row row{"process wake-ups in a 2000 ms retry wait", "/s", {}, DuringOperation, "", "whole process"};
  panel.section->setText("1");
  for (int i = 0; i < reps; ++i) {
    unit.ClearRequests();
    unit.SetFault(Fault::Silent);
    panel.Click(panel.read);
    RunWhile([&row, &unit, windowMs] {
      unit.WaitForRequests(1, 30000);
      std::this_thread::sleep_for(std::chrono::milliseconds(RetryCount * ReadCallTimeoutMs + 100));
      row.values.push_back(ToolRate(windowMs));
    });
    panel.Abort();
    unit.SetFault(Fault::None);
  }
  return row;
}

// While the 1024-byte answer streams in (about 270 ms).
Row ReadRow(const Window& panel, unitsim::Unit& unit, int reps) {
  Row row{"process wake-ups in a paced 1024-byte read", "/s", {}, DuringOperation, "",
          "whole process, 200 ms of the answer"};
  panel.section->setText("4");
  for (int i = 0; i < reps; ++i) {
    unit.ClearRequests();
    panel.Click(panel.read);
    RunWhile([&row, &unit] {
      unit.WaitForRequests(2, 30000);
      row.values.push_back(ToolRate(200));
      AwaitIdle();
    });
    if (panel.size->text() != "1024") Die("the 1024-byte read did not show its size");
  }
  return row;
}

// On a helper thread: the last close of the pty the tool had open, and idle.
void WatchCloseAndIdle(int watch, Clock::time_point* closed, Clock::time_point* idle) {
  while (OperationFlags.load() != 0) {
    pollfd p{watch, POLLIN, 0};
    const timespec slice{0, 50'000};
    if (ppoll(&p, 1, &slice, nullptr) > 0) {
      char events[4096];
      if (read(watch, events, sizeof events) > 0) *closed = Clock::now();
    }
  }
  *idle = Clock::now();
}

// The click on "Read Section" for section 1 (16 bytes) until its data is
// shown (the data field's text changes), until the port is closed (the tty's
// close, seen through inotify) and until idle; `crowd` names the extra
// processes beside the tool, if any.
std::vector<Row> ClickRows(const Window& panel, const std::string& ttyPath, int reps, const std::string& crowd = {}) {
  const double wire = ReadBytes16 * ByteMs();
  char shownGoal[32], closedGoal[32];
  std::snprintf(shownGoal, sizeof shownGoal, "<= %.1f (wire + 6)", wire + 6);
  std::snprintf(closedGoal, sizeof closedGoal, "<= %.1f (wire + 12)", wire + 12);
  Row shownRow{"click Read (16 B) to data shown" + crowd, "ms", {}, WireFloor(ReadBytes16), shownGoal, ""};
  Row closeRow{"click Read (16 B) to port closed" + crowd, "ms",       {},
               WireFloor(ReadBytes16) + " + the core",     closedGoal, ""};
  Row idleRow{"click Read (16 B) to idle look" + crowd, "ms", {}, WireFloor(ReadBytes16), "", ""};
  panel.section->setText("1");
  auto* data = static_cast<QPlainTextEdit*>(panel.data);
  for (int i = 0; i < reps; ++i) {
    data->clear();
    Clock::time_point shown{};
    const QMetaObject::Connection watchData =
        QObject::connect(data, &QPlainTextEdit::textChanged, [&shown] { shown = Clock::now(); });
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch < 0 || inotify_add_watch(watch, ttyPath.c_str(), IN_CLOSE_WRITE) < 0) Die("no inotify");
    Clock::time_point closed{}, done{};
    const Clock::time_point start = Clock::now();
    panel.Click(panel.read);
    RunWhile([&] { WatchCloseAndIdle(watch, &closed, &done); });
    close(watch);
    QObject::disconnect(watchData);
    if (closed == Clock::time_point{} || shown == Clock::time_point{} || panel.size->text() != "16") {
      Die("the 16-byte read did not complete");
    }
    shownRow.values.push_back(Ms(shown - start));
    closeRow.values.push_back(Ms(closed - start));
    idleRow.values.push_back(Ms(done - start));
  }
  for (Row* row : {&shownRow, &closeRow, &idleRow}) row->note = TimesWire(*row, ReadBytes16);
  return {shownRow, closeRow, idleRow};
}

// The floor of every abort through the window: one PanelView call from a
// thread, carried out on the idle GUI thread while the caller waits.
Row RoundTripRow(int reps) {
  Row row{"one GUI round trip (a PanelView call)", "ms", {}, "", "", "the floor of an abort click"};
  for (int i = 0; i < reps; ++i) {
    RunFor(5);
    RunWhile([&row] {
      const Clock::time_point start = Clock::now();
      Panel().GetSelectedPort();
      row.values.push_back(Ms(Clock::now() - start));
    });
  }
  return row;
}

// Abort clicks at spread-out moments of the TAT wait's first 290 ms.
Row AbortClickRow(const Window& panel, int reps) {
  Row row{"click Abort in the TAT wait to idle look", "ms", {}, "1 GUI round trip", "p99 <= 10 ms", ""};
  for (int i = 0; i < reps; ++i) {
    panel.EnterTatWait();
    RunFor(static_cast<int>(((i * 7) % reps + 0.5) / reps * 290));
    Clock::time_point done{};
    const Clock::time_point start = Clock::now();
    panel.Click(panel.tat);
    RunWhile([&done] { done = AwaitIdle(); });
    if (panel.status->text() != "Ready") Die("the abort did not bring back the idle look");
    row.values.push_back(Ms(done - start));
  }
  return row;
}

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  const BenchOptions options = ParseBenchOptions(argc, argv, "--in-table", Usage);
  // Forked before any thread of this process starts.
  std::unique_ptr<Crowd> crowd;
  if (options.extraProcesses > 0) crowd = std::make_unique<Crowd>(options.extraProcesses);
  QApplication app(argc, argv);
  const int window = options.quick ? 300 : 2000;

  const std::vector<pid_t> before = Tasks();
  UnitOnPty site(unitsim::DefaultSections(), unitsim::UnitOptions{true, 0, true});
  if (!site.unit) Die("cannot open a pseudo-terminal");
  UnitThreads = NewTasks(before, Tasks());

  QWidget* main = CreateMainWindow();
  ShowMainWindow(main);
  const Window panel(main);
  RunFor(options.quick ? 100 : 1000);  // settled after start-up

  if (crowd) {
    const std::string extra = ", +" + std::to_string(options.extraProcesses) + " processes";
    PrintHeading(("panel (orvel-bench-panel): the click on Read" + extra).c_str());
    for (const Row& row : ClickRows(panel, site.pty.slavePath, options.reps, extra)) PrintRow(row);
    delete main;
    return 0;
  }
  PrintHeading("panel (orvel-bench-panel): the tool's window, offscreen");
  for (const Row& row : IdleRows("after start-up", options.reps, window)) PrintRow(row);
  for (const Row& row : ClickRows(panel, site.pty.slavePath, options.reps)) PrintRow(row);
  RunFor(100);
  panel.portList->setFocus();
  for (const Row& row : IdleRows("after a read", options.reps, window)) PrintRow(row);
  // A caret blinks at the desktop's cursor flash time, and sleeps after CaretSleepMs without input.
  panel.data->setFocus();
  RunFor(100);
  for (const Row& row : IdleRows("caret in data field, within 10 s", 1, window, "2 (caret blink)", "")) PrintRow(row);
  RunFor(CaretSleepMs * 11 / 10);  // a coarse timer may fire 5 % late
  for (const Row& row : IdleRows("caret in data field, after 10 s", options.reps, window)) PrintRow(row);
  panel.section->setFocus();
  RunFor(CaretSleepMs * 11 / 10);
  for (const Row& row : IdleRows("caret in section field, after 10 s", options.reps, window)) PrintRow(row);
  panel.portList->setFocus();
  RunFor(100);
  PrintRow(TatWaitRow(panel, options.reps, window / 2));
  PrintRow(RetryWaitRow(panel, *site.unit, options.reps, window / 2));
  PrintRow(ReadRow(panel, *site.unit, options.reps));
  PrintRow(RoundTripRow(options.abortReps));
  PrintRow(AbortClickRow(panel, options.abortReps));
  if (!options.flag) {
    std::printf(
        "\nWake-ups: voluntary and nonvoluntary context switches of every thread of the\n"
        "process but the simulated unit's (/proc/self/task/*/status).\n");
  }
  delete main;
  return 0;
}
