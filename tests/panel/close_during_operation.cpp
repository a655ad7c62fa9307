// The tool's window with the simulated unit behind COM1: presses a button, then
// closes the window after a delay while the operation runs, as its close button
// does or with Ctrl+W or Ctrl+Q. The process must end by itself, with exit code
// 0. Exit code 5: the operation was already over.
//   close_during_operation <tat|read> <delay ms> [button|ctrl+w|ctrl+q]
#include <QApplication>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ops/section_operations.h"
#include "panel/main_window.h"
#include "tests/support/unit_on_pty.h"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s <tat|read> <delay ms> [button|ctrl+w|ctrl+q]\n", argv[0]);
    return 2;
  }
  const bool read = std::strcmp(argv[1], "read") == 0;
  const int delayMs = std::atoi(argv[2]);
  const char* how = argc == 4 ? argv[3] : "button";
  const Qt::Key closeKey = std::strcmp(how, "ctrl+w") == 0   ? Qt::Key_W
                           : std::strcmp(how, "ctrl+q") == 0 ? Qt::Key_Q
                                                             : Qt::Key_unknown;
  setenv("QT_QPA_PLATFORM", "offscreen", 0);

  // Paced at 38400 baud, so that the 1024-byte section takes a while to arrive.
  static UnitOnPty site(unitsim::DefaultSections(), unitsim::UnitOptions{true, 0});
  if (!site.unit) return 3;

  QApplication app(argc, argv);
  QTimer::singleShot(0, [read, delayMs, closeKey] {
    QWidget* window = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->objectName() == "orvel_service") window = w;
    if (!window) std::_Exit(4);
    if (read) window->findChild<QWidget*>("IDC_SECTION")->setProperty("text", "4");
    window->findChild<QPushButton*>(read ? "IDC_READ" : "IDC_TAT")->click();
    QTimer::singleShot(delayMs, window, [window, closeKey] {
      if (!FlagSet(OP_BUSY)) std::_Exit(5);  // the case would not test what it claims
      if (closeKey == Qt::Key_unknown) {
        window->close();
      } else {
        QWidget* focus = QApplication::focusWidget();
        QTest::keyClick(focus ? focus : window, closeKey, Qt::ControlModifier);
      }
    });
  });
  RunMainWindow();
}
