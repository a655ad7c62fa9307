// main_window: the tool's main window around the panel.
//
// The main window is one fixed-size frame whose client area is the panel
// IDD_PANEL (panel_widget.h); the worker side drives the panel through the Qt
// PanelView (qt_panel_view.h).
#pragma once

#include <QRect>
#include <QSize>

class QWidget;

constexpr QSize MainWindowOuterSize{420, 387};
constexpr QSize MainWindowClientSize{414, 363};  // less a 3-px dialog frame and an 18-px caption

// Frame rectangle of the main window, centred on a desktop of the given size.
constexpr QRect MainWindowFrame(QSize desktop) {
  return QRect(desktop.width() / 2 - 210, desktop.height() / 2 - 193,  // 420 / 2, 387 / 2
               MainWindowOuterSize.width(), MainWindowOuterSize.height());
}

// Builds the main window and its panel (a QApplication must exist), installs the
// PanelView and starts the clock and lamp timers. The window is not shown yet.
// Deleting it detaches the PanelView and the indicators again.
QWidget* CreateMainWindow();

// Shows the window as the tool does at start-up: positioned, shown, painted,
// with the keyboard focus on the port list.
void ShowMainWindow(QWidget* window);

// Creates and shows the main window on the existing QApplication and runs the
// event loop; when the window is closed the process ends with the loop's code
// (0). A close while an operation runs aborts it and closes once it has ended;
// a second close during that wait closes at once, the operation still running.
[[noreturn]] void RunMainWindow();
