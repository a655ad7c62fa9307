// Presses Read Section on the real panel (offscreen) with COM1 at argv[1] and
// prints the "Error" box: its text, a line "--", its informative text. For
// checks that must run as another user than the test.
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <cstdio>
#include <cstdlib>

#include "link/serial_channel.h"
#include "ops/section_operations.h"
#include "panel/main_window.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  SetPortPath(0, argv[1]);
  QWidget* window = CreateMainWindow();
  ShowMainWindow(window);
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    for (QWidget* top : QApplication::topLevelWidgets()) {
      auto* box = qobject_cast<QMessageBox*>(top);
      if (!box || !box->isVisible()) continue;
      std::printf("%s\n--\n%s\n", qPrintable(box->text()), qPrintable(box->informativeText()));
      std::fflush(stdout);
      box->button(QMessageBox::Ok)->click();
      return;
    }
    if (!FlagSet(OP_BUSY)) QApplication::quit();
  });
  window->findChild<QPushButton*>(QStringLiteral("IDC_READ"))->click();
  poll.start(10);
  const int code = QApplication::exec();
  delete window;
  return code;
}
