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
  ResolvePortMap("orvel-service");
  StartArguments arguments;
  std::string error;
  if (!TakeStartArguments(argc, argv, &arguments, &error)) {
    std::fprintf(stderr, "orvel-service: %s\n", error.c_str());
    return 2;
  }
  const int code = SettleStartUp(
      argc, argv, {"orvel-service", ToolSummary(), DescribePortMap(CurrentPortMap()), StartChoiceOptions});
  if (code >= 0) return code;
  SetStartArguments(arguments);
  // The operator's write goes ahead even when the journal cannot be written.
  SetJournalProgram("orvel-service");
  SetJournalMode(JournalMode::BestEffort);
  QApplication app(argc, argv);
  RunMainWindow();
}
