// orvel-service: the EEPROM service tool.
#include <QApplication>

#include "link/port_map.h"
#include "ops/journal.h"
#include "panel/main_window.h"
#include "panel/start_up.h"

int main(int argc, char** argv) {
  ResolvePortMap("orvel-service");
  const int code = SettleStartUp(argc, argv, {"orvel-service", ToolSummary(), DescribePortMap(CurrentPortMap())});
  if (code >= 0) return code;
  // The operator's write goes ahead even when the journal cannot be written.
  SetJournalProgram("orvel-service");
  SetJournalMode(JournalMode::BestEffort);
  QApplication app(argc, argv);
  RunMainWindow();
}
