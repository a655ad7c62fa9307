// The tool's window with the simulated unit behind COM1: presses a button, then
// closes the window while the operation runs, as its close button does or with
// Ctrl+W or Ctrl+Q, or as a window manager does (wm: WM_DELETE_WINDOW through
// the X server; QT_QPA_PLATFORM=xcb). The process must end by itself, with
// exit code 0.
//   close_during_operation <tat|read|write> <when> [button|ctrl+w|ctrl+q|wm] [twice]
// when: a delay in ms after the press; rN: once the unit has N requests; box:
// once the worker's error box is open (the unit hangs up in the write's answer).
// write writes section 3 (journaled where XDG_STATE_HOME says).
// twice: the journal's lock is held from the moment the close comes, so the
// aborted write's outcome waits for it, and the window is closed a second
// time 100 ms after the first; the loop must then end at once, the operation
// still running (exit code 0; 6: it had ended).
// Exit code 5: the operation was already over at the close.
#include <fcntl.h>
#include <sys/file.h>

#include <xcb/xcb.h>

#include <QApplication>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "ops/hex_text.h"
#include "ops/journal.h"
#include "ops/section_operations.h"
#include "panel/main_window.h"
#include "tests/support/unit_on_pty.h"

namespace {

struct Plan {
  const char* operation = "tat";
  int delayMs = 0;                     // after the press, when requests and box are not used
  size_t requests = 0;                 // close once the unit has this many; 0: by delay
  bool box = false;                    // close once an error box is open
  Qt::Key closeKey = Qt::Key_unknown;  // Key_unknown: the close button
  bool windowManager = false;          // instead: WM_DELETE_WINDOW
  bool twice = false;
};

Plan ParsePlan(int argc, char** argv) {
  Plan plan;
  plan.operation = argv[1];
  const std::string when = argv[2];
  if (when == "box") {
    plan.box = true;
  } else if (when[0] == 'r') {
    plan.requests = std::strtoul(when.c_str() + 1, nullptr, 10);
  } else {
    plan.delayMs = std::atoi(when.c_str());
  }
  const char* how = argc >= 4 ? argv[3] : "button";
  plan.closeKey = std::strcmp(how, "ctrl+w") == 0   ? Qt::Key_W
                  : std::strcmp(how, "ctrl+q") == 0 ? Qt::Key_Q
                                                    : Qt::Key_unknown;
  plan.windowManager = std::strcmp(how, "wm") == 0;
  plan.twice = argc >= 5 && std::strcmp(argv[4], "twice") == 0;
  return plan;
}

QWidget* MainWindowShown() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->objectName() == "orvel_service") return w;
  return nullptr;
}

xcb_atom_t Atom(xcb_connection_t* connection, const char* name) {
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
      connection, xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
  if (!reply) std::_Exit(9);
  const xcb_atom_t atom = reply->atom;
  std::free(reply);
  return atom;
}

// What a window manager sends when its close button or menu entry is used.
void SendDeleteWindow(QWidget* window) {
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
  if (!connection) std::_Exit(9);  // not on X11
  xcb_client_message_event_t message{};
  message.response_type = XCB_CLIENT_MESSAGE;
  message.format = 32;
  message.window = static_cast<xcb_window_t>(window->winId());
  message.type = Atom(connection, "WM_PROTOCOLS");
  message.data.data32[0] = Atom(connection, "WM_DELETE_WINDOW");
  message.data.data32[1] = XCB_CURRENT_TIME;
  xcb_send_event(connection, 0, message.window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&message));
  xcb_flush(connection);
}

void CloseOnce(QWidget* window, const Plan& plan) {
  const Qt::Key closeKey = plan.closeKey;
  if (plan.windowManager) {
    SendDeleteWindow(window);
    return;
  }
  if (closeKey == Qt::Key_unknown) {
    window->close();
    return;
  }
  QWidget* focus = QApplication::focusWidget();
  QTest::keyClick(focus ? focus : window, closeKey, Qt::ControlModifier);
}

// Holds the journal directory's lock as another program would, until the process ends.
void HoldJournalLock() {
  const int fd = open(JournalDirectory().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || flock(fd, LOCK_EX) != 0) std::_Exit(7);
}

void Close(QWidget* window, const Plan& plan) {
  if (!FlagSet(OP_BUSY)) std::_Exit(5);  // the case would not test what it claims
  if (plan.twice) {
    HoldJournalLock();
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, [] { std::_Exit(FlagSet(OP_BUSY) ? 0 : 6); });
    QTimer::singleShot(100, window, [window, plan] { CloseOnce(window, plan); });
  }
  CloseOnce(window, plan);
}

void PrepareOperation(QWidget* window, const Plan& plan) {
  const bool write = std::strcmp(plan.operation, "write") == 0;
  if (std::strcmp(plan.operation, "read") == 0) window->findChild<QWidget*>("IDC_SECTION")->setProperty("text", "4");
  if (write) {
    window->findChild<QWidget*>("IDC_SECTION")->setProperty("text", "3");
    uint8_t bytes[256];
    for (int i = 0; i < 256; ++i) bytes[i] = static_cast<uint8_t>(0x5A ^ i);
    window->findChild<QPlainTextEdit*>("IDC_DATA")->setPlainText(QString::fromStdString(FormatHexDump(bytes, 256)));
  }
}

const char* ButtonOf(const char* operation) {
  if (std::strcmp(operation, "read") == 0) return "IDC_READ";
  if (std::strcmp(operation, "write") == 0) return "IDC_WRITE";
  return "IDC_TAT";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 5) {
    std::fprintf(stderr, "usage: %s <tat|read|write> <ms|rN|box> [button|ctrl+w|ctrl+q] [twice]\n", argv[0]);
    return 2;
  }
  static const Plan plan = ParsePlan(argc, argv);
  setenv("QT_QPA_PLATFORM", "offscreen", 0);

  // Paced at 38400 baud, so that the 1024-byte section takes a while to
  // arrive; twice: every answer 150 ms late (within the receive window), so that the lock is held before
  // the write's outcome is due.
  static UnitOnPty site(unitsim::DefaultSections(), unitsim::UnitOptions{true, plan.twice ? 150 : 0});
  if (!site.unit) return 3;
  if (plan.box) site.unit->QueueFaults({{}, {unitsim::Fault::HangUp, 5}});

  QApplication app(argc, argv);
  QTimer::singleShot(0, [] {
    QWidget* window = MainWindowShown();
    if (!window) std::_Exit(4);
    PrepareOperation(window, plan);
    window->findChild<QPushButton*>(ButtonOf(plan.operation))->click();
    if (plan.requests > 0) {
      std::thread([window] {
        if (!site.unit->WaitForRequests(plan.requests, 20000)) std::_Exit(8);
        QMetaObject::invokeMethod(
            window, [window] { Close(window, plan); }, Qt::QueuedConnection);
      }).detach();
    } else if (plan.box) {
      auto* look = new QTimer(window);
      QObject::connect(look, &QTimer::timeout, window, [window, look] {
        if (!QApplication::activeModalWidget()) return;
        look->stop();
        Close(window, plan);
      });
      look->start(10);
    } else {
      QTimer::singleShot(plan.delayMs, window, [window] { Close(window, plan); });
    }
  });
  RunMainWindow();
}
