#include "panel/panel_widget.h"

#include <QComboBox>
#include <QFrame>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QScopedValueRollback>
#include <QShortcut>
#include <QStyleHints>
#include <utility>

#include "link/port_map.h"
#include "ops/section_operations.h"
#include "panel/accessible_fields.h"
#include "panel/indicators.h"

namespace {

// ---- Panel template (IDD_PANEL) ----

// Panel size in dialog units; larger than the client area, which clips it.
constexpr int PanelWidthDlu = 368;
constexpr int PanelHeightDlu = 267;

enum class Kind {
  Button,       // push button, tab stop
  SectionEdit,  // digits only, centred, upper case, border, at most 3 characters
  SizeText,     // centred both ways, sunken client edge
  PortList,     // drop-down list, unsorted, vertical scroll bar
  DataEdit,     // multi-line, upper case, border, vertical scroll bar, wraps at the edge
  Line,         // one unit high, thin sunken edge
  StatusText,   // left-aligned, vertically centred
  SunkenText,   // centred both ways, thin sunken edge
};

struct ControlTemplate {
  int id;
  const char* name;
  Kind kind;
  const char* text;  // after start-up
  int x, y, w, h;    // dialog units
};

// In creation order, which is also the stacking order.
// The template reads as a table of dialog units.
// clang-format off
constexpr ControlTemplate PanelTemplate[] = {
    //  id   name              kind              text             x    y    w    h
    {1009, "IDC_PORT_STATE", Kind::SunkenText, "CLOSED",       228, 212, 34, 10},
    {-1, "IDC_STATIC", Kind::Line, "",                         0, 210, 295, 1},
    {1019, "IDC_CLOCK", Kind::SunkenText, "",                  196, 212, 30, 10},
    {1018, "IDC_STATUS", Kind::StatusText, "Ready",            2, 213, 180, 10},
    {1037, "IDC_PORT_LIST", Kind::PortList, "",                230, 4, 41, 105},  // 105: list open
    {1010, "IDC_TAT", Kind::Button, "TAT Mode",                171, 4, 53, 13},
    {1011, "IDC_WRITE", Kind::Button, "Write Section",         4, 4, 54, 13},
    {1012, "IDC_READ", Kind::Button, "Read Section",           59, 4, 53, 13},
    {1039, "IDC_DATA", Kind::DataEdit, "",                     4, 21, 267, 185},
    {1057, "IDC_SECTION", Kind::SectionEdit, "1",              118, 5, 19, 12},
    {1058, "IDC_SIZE", Kind::SizeText, "",                     142, 5, 24, 12},
};
// clang-format on

constexpr int SectionMaxChars = 3;

// The lamps sit right of the port-state field, in panel pixels.
constexpr QPoint ReceiveLampAt{401, 345};
constexpr QPoint SendLampAt{401, 354};

// ---- Accessibility ----
// What a screen reader announces for each control (a button's caption is its
// name already), by the control's name (the lamps by the names they get when made).

struct AccessibleText {
  const char* control;
  const char* name;  // nullptr: the control's own text
  const char* description;
};

constexpr AccessibleText AccessibleTexts[] = {
    {"IDC_WRITE", nullptr, "Writes the data field to the chosen section of the unit; no key does"},
    {"IDC_READ", nullptr, "Reads the chosen section of the unit into the data field"},
    {"IDC_SECTION", "Section number", "The section to read or write, 1 to 255"},
    {"IDC_SIZE", "Section size", "Bytes in the section, shown after a read"},
    {"IDC_TAT", nullptr, "Waits for the unit's wake-up at ignition; Abort while an operation runs"},
    {"IDC_PORT_LIST", "Serial port", "The port the unit is on"},
    {"IDC_DATA", "Section data (hex)",
     "The section's bytes as pairs of hexadecimal digits; Ctrl+O opens a section file, Ctrl+S saves one, "
     "Ctrl+L opens the line log, Shift+F10 or the Menu key opens the field's menu"},
    {"IDC_STATUS", nullptr, "Status"},
    {"IDC_CLOCK", "Elapsed time", "Minutes and seconds of the running operation"},
    {"IDC_PORT_STATE", "Port state", "CLOSED, or the line speed while the port is open"},
    {"ReceiveLamp", "Receive activity", "Lights when a block has been received"},
    {"SendLamp", "Send activity", "Lights when a block has been sent"},
};

// ---- Fonts ----
// The faces the panel was drawn for rarely exist on Linux; each is followed by a
// metric-compatible stand-in that fontconfig can always offer, sized (with full
// hinting, so advances are whole pixels) to give the same character cells.

// A fixed-pitch face with Liberation Mono and DejaVu Sans Mono as stand-ins.
QFont MonospaceFont(const char* face, int pixelSize) {
  QFont font;
  font.setFamilies({QString::fromLatin1(face), QStringLiteral("Liberation Mono"), QStringLiteral("DejaVu Sans Mono")});
  font.setStyleHint(QFont::TypeWriter);
  font.setFixedPitch(true);
  font.setPixelSize(pixelSize);
  font.setHintingPreference(QFont::PreferFullHinting);
  return font;
}

// Status font, "Terminal" 8 x 6 cell: Liberation Mono at 7 px is 8 high, widened to 6.
QFont MakeStatusFont() {
  QFont font = MonospaceFont("Terminal", 7);
  font.setStretch(143);
  font.setWeight(QFont::Normal);
  return font;
}

// Data font, "Courier" thin, 14 x 8 cell: Liberation Mono at 13 px, 8 wide and 15 high,
// so that a 47-character dump line fits the data field.
QFont MakeDataFont() {
  QFont font = MonospaceFont("Courier", 13);
  font.setWeight(QFont::Thin);
  return font;
}

// Panel font, "MS Sans Serif" 8 pt.
QFont MakePanelFont() {
  QFont font;
  font.setFamilies({QStringLiteral("MS Sans Serif"), QStringLiteral("Liberation Sans"), QStringLiteral("DejaVu Sans")});
  font.setStyleHint(QFont::SansSerif);
  font.setPixelSize(11);
  return font;
}

// ---- Controls ----

QString UpperText(const QString& text) { return text.toUpper(); }

// Multi-line data field: what is typed or pasted arrives in upper case.
class DataEdit : public QPlainTextEdit {
 public:
  using QPlainTextEdit::QPlainTextEdit;

 protected:
  void keyPressEvent(QKeyEvent* event) override {
    const QString upper = UpperText(event->text());
    if (upper == event->text()) {
      QPlainTextEdit::keyPressEvent(event);
      return;
    }
    QKeyEvent shifted(event->type(), event->key(), event->modifiers(), upper, event->isAutoRepeat(),
                      static_cast<ushort>(event->count()));
    QPlainTextEdit::keyPressEvent(&shifted);
    event->setAccepted(shifted.isAccepted());
  }

  void insertFromMimeData(const QMimeData* source) override {
    if (!source->hasText()) return;
    insertPlainText(UpperText(source->text()));
  }

  // Text composed through an input method (compose key, IBus, fcitx) arrives
  // as a commit string, not as key presses.
  void inputMethodEvent(QInputMethodEvent* event) override {
    const QString upper = UpperText(event->commitString());
    if (upper == event->commitString()) {
      QPlainTextEdit::inputMethodEvent(event);
      return;
    }
    QInputMethodEvent shifted(event->preeditString(), event->attributes());
    shifted.setCommitString(upper, event->replacementStart(), event->replacementLength());
    QPlainTextEdit::inputMethodEvent(&shifted);
    event->setAccepted(shifted.isAccepted());
  }
};

// One control of the template, as a child of `panel`.
QWidget* CreateControl(QWidget* panel, const ControlTemplate& t) {
  QWidget* control = nullptr;
  switch (t.kind) {
    case Kind::Button: {
      auto* button = new QPushButton(panel);
      SetAccessibleRole(button, QAccessible::Button);  // before its text: the press's keys are told
      button->setText(QString::fromLatin1(t.text));
      button->setAutoDefault(false);
      control = button;
      break;
    }
    case Kind::SectionEdit: {
      auto* edit = new QLineEdit(panel);
      edit->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), edit));
      edit->setAlignment(Qt::AlignCenter);
      control = edit;
      break;
    }
    case Kind::PortList: {
      auto* list = new QComboBox(panel);
      list->setEditable(false);
      list->setInsertPolicy(QComboBox::NoInsert);
      control = list;
      break;
    }
    case Kind::DataEdit: {
      auto* edit = new DataEdit(panel);
      edit->setLineWrapMode(QPlainTextEdit::WidgetWidth);
      edit->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
      edit->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
      edit->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
      edit->setTabChangesFocus(true);  // a Tab moves on; the parse rules skip tabs anyway
      control = edit;
      break;
    }
    case Kind::Line: {
      auto* line = new QFrame(panel);
      SetAccessibleRole(line, QAccessible::Separator);  // not announced as a frame
      line->setFrameStyle(QFrame::Panel | QFrame::Sunken);
      line->setLineWidth(1);
      control = line;
      break;
    }
    case Kind::SizeText:
    case Kind::StatusText:
    case Kind::SunkenText: {
      auto* label = new QLabel(panel);
      // The size and the status-row fields: their text is a value under a fixed
      // name. The role comes before any text, which makes Qt build the interface.
      if (t.kind != Kind::StatusText) SetAccessibleRole(label, QAccessible::StaticText);
      label->setTextFormat(Qt::PlainText);
      label->setText(QString::fromLatin1(t.text));
      if (t.kind == Kind::StatusText) {
        label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
      } else {
        label->setAlignment(Qt::AlignCenter);
        label->setFrameStyle(QFrame::Panel | QFrame::Sunken);
        label->setLineWidth(t.kind == Kind::SizeText ? 2 : 1);  // client edge vs thin edge
      }
      control = label;
      break;
    }
  }
  control->setObjectName(QString::fromLatin1(t.name));
  control->setProperty("controlId", t.id);
  control->setGeometry(DluToPxX(t.x), DluToPxY(t.y), DluToPxX(t.w), DluToPxY(t.h));
  return control;
}

}  // namespace

// Keys click the buttons themselves, so they change nothing visible and a
// disabled button takes no press from its key either. No chord writes to the
// unit: Ctrl+W and Ctrl+Q close the window, as they do everywhere on the
// desktop, exactly as its close button does.
void PanelWidget::AddShortcuts() {
  const std::pair<QKeySequence, QPushButton*> keys[] = {
      {QKeySequence(Qt::CTRL | Qt::Key_R), read},
      {QKeySequence(Qt::CTRL | Qt::Key_T), tat},
  };
  for (const auto& [sequence, button] : keys) {
    connect(new QShortcut(sequence, this), &QShortcut::activated, button, &QPushButton::click);
    SetAccessibleKeys(button, sequence.toString(QKeySequence::PortableText));
  }
  for (const QKeySequence& sequence : {QKeySequence(Qt::CTRL | Qt::Key_W), QKeySequence(Qt::CTRL | Qt::Key_Q)}) {
    connect(new QShortcut(sequence, this), &QShortcut::activated, this, [this] { window()->close(); });
  }
  // Esc is Abort only while the TAT button is captioned so, and never starts
  // anything: once the operation has ended, the abort does nothing.
  connect(new QShortcut(QKeySequence(Qt::Key_Escape), this), &QShortcut::activated, this, [this] {
    if (ShowsAbort()) AbortOperation();
  });
}

// A disabled control passes its keys up to the panel, so a Tab pressed while
// the focus sits on one arrives here.
bool PanelWidget::event(QEvent* event) {
  const bool tab = event->type() == QEvent::KeyPress && (static_cast<QKeyEvent*>(event)->key() == Qt::Key_Tab ||
                                                         static_cast<QKeyEvent*>(event)->key() == Qt::Key_Backtab);
  if (!tab) return QWidget::event(event);
  const QScopedValueRollback<bool> tabbing(tabbing_, true);
  return QWidget::event(event);
}

// A button that turns disabled under the focus (Read or Write, clicked to
// start an operation) keeps it rather than handing it to the data field,
// whose caret would then blink; Tab itself moves on from there.
bool PanelWidget::focusNextPrevChild(bool next) {
  const QWidget* focus = focusWidget();
  if (focus && !focus->isEnabled() && !tabbing_) return true;
  return QWidget::focusNextPrevChild(next);
}

// ---- Carets ----

// The desktop's cursor flash time, taken before any panel put its carets to
// sleep (which sets the application's to 0); 0 when the desktop blinks none.
int DesktopFlashMs() {
  static const int flashMs = QGuiApplication::styleHints()->cursorFlashTime();
  return flashMs;
}

// The text fields' controls follow the application's cursor flash time at
// once: 0 stops their blink timers and leaves the carets shown.
void PanelWidget::WatchCarets() {
  DesktopFlashMs();
  caretSleepTimer_.setObjectName(QStringLiteral("CaretSleepTimer"));
  caretSleepTimer_.setSingleShot(true);
  caretSleepTimer_.setInterval(CaretSleepMs);
  connect(&caretSleepTimer_, &QTimer::timeout, this, [] { QGuiApplication::styleHints()->setCursorFlashTime(0); });
  // The data field takes its mouse input on its viewport.
  for (QWidget* field : {static_cast<QWidget*>(section), static_cast<QWidget*>(data), data->viewport()}) {
    field->installEventFilter(this);
  }
}

void PanelWidget::WakeCarets() {
  if (DesktopFlashMs() <= 0) return;
  QStyleHints* hints = QGuiApplication::styleHints();
  if (hints->cursorFlashTime() != DesktopFlashMs()) hints->setCursorFlashTime(DesktopFlashMs());
  caretSleepTimer_.start();
}

// Input in a text field (or the focus arriving there) wakes the carets; the
// focus leaving one ends the count, since no caret shows elsewhere.
bool PanelWidget::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::FocusIn:
    case QEvent::KeyPress:
    case QEvent::ShortcutOverride:
    case QEvent::InputMethod:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::Wheel: WakeCarets(); break;
    case QEvent::FocusOut: caretSleepTimer_.stop(); break;
    default: break;
  }
  return QWidget::eventFilter(watched, event);
}

PanelWidget::~PanelWidget() {
  for (QWidget* field : {static_cast<QWidget*>(section), static_cast<QWidget*>(data), data->viewport()}) {
    field->removeEventFilter(this);
  }
  // Asleep, the flash time is the application's; a later window starts awake.
  if (DesktopFlashMs() > 0) QGuiApplication::styleHints()->setCursorFlashTime(DesktopFlashMs());
}

bool PanelWidget::ShowsAbort() const { return tat->text() == QLatin1String("Abort"); }

PanelWidget::PanelWidget(QWidget* parent) : QWidget(parent) {
  SetAccessibleRole(this, QAccessible::Pane);  // the frame's client area, not a filler
  setObjectName(QStringLiteral("IDD_PANEL"));
  setFont(MakePanelFont());
  setGeometry(0, 0, DluToPxX(PanelWidthDlu), DluToPxY(PanelHeightDlu));

  for (const ControlTemplate& t : PanelTemplate) CreateControl(this, t);
  portState = Control<QLabel>("IDC_PORT_STATE");
  clock = Control<QLabel>("IDC_CLOCK");
  status = Control<QLabel>("IDC_STATUS");
  portList = Control<QComboBox>("IDC_PORT_LIST");
  tat = Control<QPushButton>("IDC_TAT");
  write = Control<QPushButton>("IDC_WRITE");
  read = Control<QPushButton>("IDC_READ");
  data = Control<QPlainTextEdit>("IDC_DATA");
  section = Control<QLineEdit>("IDC_SECTION");
  size = Control<QLabel>("IDC_SIZE");

  const QFont statusFont = MakeStatusFont();
  clock->setFont(statusFont);
  portState->setFont(statusFont);
  // A refused port table offers no port: the list stays empty until it is fixed.
  if (PortMapFault().empty()) {
    for (int i = 0; i < PortMapEntries; ++i) portList->addItem(QString::fromLatin1(PortName(i)));
    portList->setCurrentIndex(0);
  }
  data->setFont(MakeDataFont());  // each control its own instance
  portList->setFont(MakeDataFont());
  // The closed drop-down is as high as its font needs; 105 units is the open list.
  portList->resize(portList->width(), portList->sizeHint().height());
  section->setMaxLength(SectionMaxChars);
  section->setText(QStringLiteral("1"));

  receiveLamp = new Lamp(this);
  receiveLamp->setObjectName(QStringLiteral("ReceiveLamp"));
  receiveLamp->move(ReceiveLampAt);
  sendLamp = new Lamp(this);
  sendLamp->setObjectName(QStringLiteral("SendLamp"));
  sendLamp->move(SendLampAt);
  // Roles first: naming a control makes Qt build its accessible interface.
  for (Lamp* lamp : {receiveLamp, sendLamp}) SetAccessibleRole(lamp, QAccessible::Graphic);
  for (const AccessibleText& a : AccessibleTexts) {
    auto* control = findChild<QWidget*>(QString::fromLatin1(a.control), Qt::FindDirectChildrenOnly);
    if (!control) qFatal("panel has no %s to name", a.control);
    if (a.name) control->setAccessibleName(QString::fromLatin1(a.name));
    control->setAccessibleDescription(QString::fromLatin1(a.description));
  }

  // The operator means what the TAT button showed when the press began; a
  // button fires on release, by which time an operation may have ended or
  // begun. A press begun on "Abort" only aborts, and does nothing once the
  // operation has ended; one begun on "TAT Mode" only starts a wait.
  connect(tat, &QPushButton::pressed, this, [this] { tatPressedOnAbort_ = ShowsAbort(); });
  connect(tat, &QPushButton::clicked, this, [this] {
    if (tatPressedOnAbort_) {
      AbortOperation(OP_TAT);
    } else if (!ShowsAbort()) {
      Press(OP_TAT);
    }
  });
  connect(write, &QPushButton::clicked, this, [this] { Press(OP_WRITE); });
  connect(read, &QPushButton::clicked, this, [this] { Press(OP_READ); });
  AddShortcuts();

  clockTimer_.setObjectName(QStringLiteral("ClockTimer"));
  lampTimer_.setObjectName(QStringLiteral("LampTimer"));
  connect(&clockTimer_, &QTimer::timeout, this, [this] {
    if (!ClockTick()) clockTimer_.stop();
  });
  connect(&lampTimer_, &QTimer::timeout, this, [this] {
    if (!LampTick()) lampTimer_.stop();
  });
  WatchCarets();
}

// Every operation starts from a press, so the timers, asleep while the tool
// is idle, start here, the lamp timer before the worker can raise a flag;
// LampTick stops it again once the operation has ended and both lamps are
// dark, ClockTick once a tick has found the tool idle. A press that starts an
// operation shows 00:00 at once: the clock would otherwise show the last
// operation's time for up to a second, or go on counting from it.
void PanelWidget::Press(uint32_t requestBit) {
  if (!lampTimer_.isActive()) lampTimer_.start(LampPeriodMs);
  if (!clockTimer_.isActive()) clockTimer_.start(ClockPeriodMs);
  if (PressButton(requestBit) != PressOutcome::Aborted && FlagSet(OP_BUSY)) {
    StartClockAtZero();
    clockTimer_.start(ClockPeriodMs);
  }
}

void PanelWidget::StartTimers() {
  // Each stops at its first tick while idle (and, for the lamps, dark).
  clockTimer_.start(ClockPeriodMs);
  lampTimer_.start(LampPeriodMs);
}
