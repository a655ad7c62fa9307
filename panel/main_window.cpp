#include "panel/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QIcon>
#include <QLabel>
#include <QMessageBox>
#include <QScreen>
#include <QTimer>
#include <QtGui/qguiapplication_platform.h>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#if QT_CONFIG(xcb)
#include <xcb/xcb.h>
#endif

#include "link/port_map.h"
#include "ops/section_operations.h"
#include "panel/data_field_menu.h"
#include "panel/data_marks.h"
#include "panel/indicators.h"
#include "panel/panel_widget.h"
#include "panel/qt_panel_view.h"
#include "panel/start_choice.h"

namespace {

constexpr int CloseLookMs = 10;  // how often a close waiting for the operation's end looks again

class MainWindow : public QWidget {
 public:
  MainWindow();
  ~MainWindow() override;
  PanelWidget* panel = nullptr;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  QTimer closeWait_{this};  // runs while a close waits for the operation to end
};

// The installed theme icon (the same picture at 16 and 32 pixels, more sizes
// besides), else the built-in one, e.g. when run from the build tree.
QIcon AppIcon() {
  QIcon icon;
  icon.addFile(QStringLiteral(":/orvel/app_icon_32.xpm"), QSize(32, 32));
  icon.addFile(QStringLiteral(":/orvel/app_icon_16.xpm"), QSize(16, 16));
  return QIcon::fromTheme(QStringLiteral("orvel-service"), icon);
}

MainWindow::MainWindow()
    : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                           Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint |
                           Qt::MSWindowsFixedSizeDialogHint) {
  SetAccessibleRole(this, QAccessible::Window);  // a frame, not a filler, to assistive technologies
  setObjectName(QStringLiteral("orvel_service"));
  setWindowTitle(QStringLiteral("SW-ID : VANTERIS"));
  setWindowIcon(AppIcon());
  setFixedSize(MainWindowClientSize);
  setAutoFillBackground(true);  // the window's palette button face
  panel = new PanelWidget(this);
  connect(&closeWait_, &QTimer::timeout, this, [this] {
    if (AbortForClose()) return;
    closeWait_.stop();
    close();
  });
}

// A close (the close button, Ctrl+W, Ctrl+Q, the window manager) while an
// operation runs aborts it and closes the window once it has ended, so that a
// write is never left half done with its outcome unrecorded; the abort ends
// it within a frame's wire time plus the current wait. A second close during
// that wait closes at once.
void MainWindow::closeEvent(QCloseEvent* event) {
  if (closeWait_.isActive() || !AbortForClose()) {
    closeWait_.stop();
    event->accept();
    return;
  }
  event->ignore();
  EndQtPanelBoxes();
  panel->status->setText(QStringLiteral("Closing once the operation has ended..."));
  closeWait_.start(CloseLookMs);
}

MainWindow::~MainWindow() {
  AttachQtPanelView(nullptr);
  AttachIndicators(nullptr, nullptr, nullptr);
}

// On X11 Qt always allows resizing in the Motif hints it gives the window
// manager, which some managers take as leave to offer a maximise button and a
// resizing border. The window's own hints say what it is: moved, minimised
// and closed, nothing else. Called once the native window exists, before it is mapped.
void HintFixedFrame(QWidget* window) {
#if QT_CONFIG(xcb)
  if (QGuiApplication::platformName() != QLatin1String("xcb")) return;  // offscreen also answers as X11
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
  if (!connection) return;
  enum : uint32_t { HintFunctions = 1, HintDecorations = 2 };
  enum : uint32_t { FunctionMove = 4, FunctionMinimize = 8, FunctionClose = 32 };
  enum : uint32_t { DecorBorder = 2, DecorTitle = 8, DecorMenu = 16, DecorMinimize = 32 };
  // flags, functions, decorations, input mode, status
  const uint32_t hints[5] = {HintFunctions | HintDecorations, FunctionMove | FunctionMinimize | FunctionClose,
                             DecorBorder | DecorTitle | DecorMenu | DecorMinimize, 0, 0};
  static const char name[] = "_MOTIF_WM_HINTS";
  xcb_intern_atom_reply_t* atom =
      xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, sizeof name - 1, name), nullptr);
  if (!atom) return;
  xcb_change_property(connection, XCB_PROP_MODE_REPLACE, static_cast<xcb_window_t>(window->winId()), atom->atom,
                      atom->atom, 32, 5, hints);
  std::free(atom);
  xcb_flush(connection);
#else
  (void)window;
#endif
}

// The refused port table, in an "Error" box over the window; application
// modal, without an event loop of its own, so that start-up goes on.
void ShowPortMapFault(QWidget* window) {
  auto* box = new QMessageBox(QMessageBox::Critical, QStringLiteral("Error"),
                              QString::fromLocal8Bit(PortMapFault().c_str()), QMessageBox::Ok, window);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::ApplicationModal);
  box->setInformativeText(
      QStringLiteral("No port is offered until the port table is fixed and the tool is started again."));
  box->show();
}

}  // namespace

// Outside the namespace: the resources live in a static library and need an explicit hook.
static void InitPanelResources() { Q_INIT_RESOURCE(panel); }

QWidget* CreateMainWindow() {
  InitPanelResources();
  // The program's name for the desktop (WM_CLASS, the desktop entry, the
  // Wayland app id) and for assistive technologies.
  QApplication::setApplicationName(QStringLiteral("orvel-service"));
  QGuiApplication::setDesktopFileName(QStringLiteral("orvel-service"));
  auto* window = new MainWindow;
  PanelWidget* panel = window->panel;
  AttachIndicators(panel->clock, panel->receiveLamp, panel->sendLamp);
  AttachQtPanelView(panel);
  InstallDataFieldMenu(panel);
  InstallDataMarks(panel);
  ResetQtPanel();
  panel->StartTimers();
  return window;
}

void ShowMainWindow(QWidget* window) {
  const QSize desktop = QGuiApplication::primaryScreen()->geometry().size();
  window->move(MainWindowFrame(desktop).topLeft());  // a window's pos() is its frame's
  if (dynamic_cast<MainWindow*>(window)) HintFixedFrame(window);
  window->show();
  window->repaint();
  if (auto* main = dynamic_cast<MainWindow*>(window)) main->panel->portList->setFocus(Qt::OtherFocusReason);
  if (!PortMapFault().empty()) ShowPortMapFault(window);
}

void RunMainWindow() {
  QWidget* window = CreateMainWindow();
  if (auto* main = dynamic_cast<MainWindow*>(window)) RestorePanelChoice(main->panel);
  QApplication::setWindowIcon(window->windowIcon());
  ShowMainWindow(window);
  const int code = QApplication::exec();
  // A worker still runs only after a second close; it may be waiting for a
  // queued PanelView call that will never be served. Its calls become no-ops
  // from here on, and the process ends at once without destroying anything it
  // might still touch.
  CloseQtPanelView();
  std::fflush(nullptr);
  _exit(code);
}
