// panel_widget: the panel IDD_PANEL, built from its template.
//
// Owns the panel's template (the controls, their kinds and dialog-unit
// rectangles), the dialog-unit conversion, the fonts, the data field and the
// panel widget with its clock and lamp timers. The panel only shows and
// forwards: a button press becomes PressButton(its request bit), Ctrl+R and
// Ctrl+T click Read and TAT, Ctrl+W and Ctrl+Q close the window. A press of
// the TAT button begun while it reads "Abort", and Esc, only abort. Tab and
// Shift+Tab move through the tab stops in the template's order, and every
// control has an accessible name. The carets of the text fields stop
// blinking (and stay shown) after CaretSleepMs without input, as GTK's do, so
// that an idle window never wakes; any input in a field starts them again.
#pragma once

#include <QTimer>
#include <QWidget>
#include <cstdint>

#include "panel/accessible_fields.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class Lamp;

// Without input for this long, the carets stop blinking and stay shown.
constexpr int CaretSleepMs = 10000;

// Dialog units of the panel font (base units 6 x 13) to pixels, rounding half away from zero.
constexpr int DluToPxX(int dlu) { return (dlu * 6 + (dlu >= 0 ? 2 : -2)) / 4; }
constexpr int DluToPxY(int dlu) { return (dlu * 13 + (dlu >= 0 ? 4 : -4)) / 8; }

// The panel and its controls, each named as in the template so that tests can find them.
class PanelWidget : public QWidget {
 public:
  explicit PanelWidget(QWidget* parent);
  ~PanelWidget() override;

  QPushButton* write = nullptr;
  QPushButton* read = nullptr;
  QPushButton* tat = nullptr;
  QLineEdit* section = nullptr;
  QLabel* size = nullptr;
  QComboBox* portList = nullptr;
  QPlainTextEdit* data = nullptr;
  QLabel* status = nullptr;
  QLabel* clock = nullptr;
  QLabel* portState = nullptr;
  Lamp* receiveLamp = nullptr;
  Lamp* sendLamp = nullptr;

  // Starts the clock and the lamp timer, as the tool does once its window exists.
  void StartTimers();

  // A request as its button presses it: the timers started, then PressButton
  // (also for the requests of the window's menus, which have no button).
  void Press(uint32_t requestBit);

 protected:
  bool event(QEvent* event) override;
  bool focusNextPrevChild(bool next) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void AddShortcuts();
  bool ShowsAbort() const;  // the TAT button is captioned "Abort"
  void WatchCarets();
  void WakeCarets();
  // The control the template names `name`, checked to be a T.
  template <typename T>
  T* Control(const char* name) const {
    T* control = findChild<T*>(QString::fromLatin1(name), Qt::FindDirectChildrenOnly);
    if (!control) qFatal("panel template has no %s of the expected kind", name);
    return control;
  }
  // Before the timers: their construction already sends this widget events.
  bool tatPressedOnAbort_ = false;  // what the TAT button showed when its press began
  bool tabbing_ = false;            // a Tab or Shift+Tab is being handled here
  // Children of the panel, named, so that tests can find them.
  QTimer clockTimer_{this};
  QTimer lampTimer_{this};
  QTimer caretSleepTimer_{this};  // runs while a text field has the focus and its caret blinks
};
