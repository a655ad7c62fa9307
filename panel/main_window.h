// main_window: the entry, the main window, the panel and its PanelView.
//
// The main window is one fixed-size frame whose client area is the panel
// IDD_PANEL: three operation buttons, the section-number and size fields, the
// port list, the data field and the status row with clock and lamps. The panel
// only shows and forwards: a button press becomes PressButton(its request
// bit), Ctrl+R, Ctrl+W and Ctrl+T click Read, Write and TAT, Esc clicks the
// TAT button while it reads "Abort"; the worker side drives the controls
// through PanelView, whose error box may carry secondary lines.
#pragma once

#include <QRect>
#include <QSize>

class QWidget;

// Dialog units of the panel font (base units 6 x 13) to pixels, rounding half away from zero.
constexpr int DluToPxX(int dlu) { return (dlu * 6 + (dlu >= 0 ? 2 : -2)) / 4; }
constexpr int DluToPxY(int dlu) { return (dlu * 13 + (dlu >= 0 ? 4 : -4)) / 8; }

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
// (0), also while an operation runs.
[[noreturn]] void RunMainWindow();

// The tool: QApplication, then RunMainWindow(). A demo may point ports
// elsewhere (SetPortPath) before calling either.
int AppMain(int argc, char** argv);
