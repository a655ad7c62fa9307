#include "panel/main_window.h"

#include <QApplication>
#include <QComboBox>
#include <QIcon>
#include <QScreen>
#include <QtGui/qguiapplication_platform.h>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#if QT_CONFIG(xcb)
#include <xcb/xcb.h>
#endif

#include "panel/data_field_menu.h"
#include "panel/indicators.h"
#include "panel/panel_widget.h"
#include "panel/qt_panel_view.h"
#include "panel/start_choice.h"

namespace {

class MainWindow : public QWidget {
 public:
  MainWindow();
  ~MainWindow() override;
  PanelWidget* panel = nullptr;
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
}

void RunMainWindow() {
  QWidget* window = CreateMainWindow();
  if (auto* main = dynamic_cast<MainWindow*>(window)) RestorePanelChoice(main->panel);
  QApplication::setWindowIcon(window->windowIcon());
  ShowMainWindow(window);
  const int code = QApplication::exec();
  // A worker may still run, possibly waiting for a queued PanelView call that
  // will never be served. Its calls become no-ops from here on, and the
  // process ends at once without destroying anything it might still touch.
  CloseQtPanelView();
  std::fflush(nullptr);
  _exit(code);
}
