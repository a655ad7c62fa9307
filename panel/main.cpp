// orvel-service: the EEPROM service tool.
#include <QApplication>
#include <cstdio>
#include <string>

#include "link/port_map.h"
#include "ops/journal.h"
#include "panel/main_window.h"
#include "panel/start_choice.h"
#include "panel/start_up.h"

int main(int argc, char** argv) {
  std::string fault;
  ResolvePortMap(&fault);  // a refused table: --help and --version say so, the window offers no port
  StartArguments arguments;
  std::string error;
  if (!TakeStartArguments(argc, argv, &arguments, &error)) {
    std::fprintf(stderr, "orvel-service: %s\n", error.c_str());
    return 2;
  }
  const int code =
      SettleStartUp(argc, argv, {"orvel-service", ToolSummary(), DescribeCurrentPortMap(), StartChoiceOptions});
  if (code >= 0) return code;
  if (!fault.empty()) std::fprintf(stderr, "orvel-service: %s; no port is offered\n", fault.c_str());
  SetStartArguments(arguments);
  // The operator's write goes ahead even when the journal cannot be written.
  SetJournalProgram("orvel-service");
  SetJournalMode(JournalMode::BestEffort);
  QApplication app(argc, argv);
  RunMainWindow();
}
