// orvel-service-demo: the service tool against simulated control units.
#include <QApplication>
#include <QComboBox>
#include <QTimer>

#include <cstdio>
#include <string>

#include "demo/demo_units.h"
#include "link/port_map.h"
#include "ops/journal.h"
#include "panel/main_window.h"
#include "panel/start_choice.h"
#include "panel/start_up.h"

namespace {

// Searches the open windows afresh at each call, so no pointer to the list outlives its window.
// The answer is -1 while no window holds the list, and also when the list has nothing selected, so
// the caller cannot tell the two apart.
int SelectedPort() {
  for (QWidget* top : QApplication::topLevelWidgets()) {
    if (auto* list = top->findChild<QComboBox*>(QStringLiteral("IDC_PORT_LIST"))) return list->currentIndex();
  }
  return -1;
}

ProgramText DemoText() {
  char ignition[160];
  // Dividing by 1000.0 keeps the fraction, so 2500 ms reads "2.5 s"; an integer 1000 would cut it
  // to 2 and no longer match %.1f.
  std::snprintf(ignition, sizeof ignition, "TAT Mode: the simulated ignition comes on %.1f s after the wait begins.\n",
                DemoIgnitionDelayMs / 1000.0);
  std::string summary = std::string(
                            "The service tool's window against simulated control units: each of COM1..COM4\n"
                            "is a pseudo-terminal made at start and served by its own unit\n(") +
                        PortMapVariable + " and " + PortMapFile + " are not read).\n" + ignition + "\n" + KeysSummary;
  std::string ports;
  for (int i = 1; i <= PortMapEntries; ++i) {
    ports += "  COM" + std::to_string(i) + "  a simulated unit on a pseudo-terminal\n";
  }
  return {"orvel-service-demo", summary, ports};
}

}  // namespace

int main(int argc, char** argv) {
  const int code = SettleStartUp(argc, argv, DemoText());
  // A code of 0 or more ends the program before a pty or window is made; a negative one lets it go
  // on.
  if (code >= 0) return code;
  // Writes to simulated units that vanish with the demo are not worth a record.
  SetJournalMode(JournalMode::Off);
  // Nor is a choice made on them worth bringing to the tool's next start.
  StartArguments keepNothing;
  keepNothing.remember = false;
  SetStartArguments(keepNothing);
  QApplication app(argc, argv);
  std::string error;
  if (!StartDemoUnits(&error)) {
    std::fprintf(stderr, "orvel-service-demo: %s\n", error.c_str());
    return 1;
  }
  std::printf(
      "orvel-service demo: a simulated control unit answers on COM1..COM4 with\n%s"
      "TAT Mode: the simulated ignition comes on %.1f s after the wait begins.\n",
      DescribeDemoSections().c_str(), DemoIgnitionDelayMs / 1000.0);
  // A piped stdout is fully buffered, so without the flush the banner could stay unseen while the
  // window runs.
  std::fflush(stdout);
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [] { WatchForTatWait(SelectedPort()); });
  watch.start(100);
  RunMainWindow();
}
