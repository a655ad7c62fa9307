// orvel-service: the EEPROM service tool.
#include <QApplication>

#include "link/port_map.h"
#include "panel/main_window.h"
#include "panel/start_up.h"

int main(int argc, char** argv) {
  ResolvePortMap("orvel-service");
  const int code = SettleStartUp(argc, argv, {"orvel-service", ToolSummary(), DescribePortMap(CurrentPortMap())});
  if (code >= 0) return code;
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("orvel_service"));
  QGuiApplication::setDesktopFileName(QStringLiteral("orvel-service"));  // Wayland app id, desktop entry
  RunMainWindow();
}
