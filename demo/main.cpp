// orvel-service-demo: the service tool against simulated control units.
#include <QApplication>
#include <QComboBox>
#include <QTimer>

#include <cstdio>
#include <string>

#include "demo/demo_units.h"
#include "panel/main_window.h"

namespace {

int SelectedPort() {
  for (QWidget* top : QApplication::topLevelWidgets()) {
    if (auto* list = top->findChild<QComboBox*>(QStringLiteral("IDC_PORT_LIST"))) return list->currentIndex();
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("orvel_service"));
  std::string error;
  if (!StartDemoUnits(&error)) {
    std::fprintf(stderr, "orvel-service-demo: %s\n", error.c_str());
    return 1;
  }
  std::printf("orvel-service demo: a simulated control unit answers on COM1..COM4 with\n%s"
              "TAT Mode: the simulated ignition comes on %.1f s after the wait begins.\n",
              DescribeDemoSections().c_str(), DemoIgnitionDelayMs / 1000.0);
  std::fflush(stdout);
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [] { WatchForTatWait(SelectedPort()); });
  watch.start(100);
  RunMainWindow();
}
