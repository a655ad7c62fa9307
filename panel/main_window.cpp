#include "panel/main_window.h"

#include <QApplication>
#include <QComboBox>
#include <QFrame>
#include <QIcon>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QScreen>
#include <QShortcut>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <cstdio>
#include <string>
#include <type_traits>
#include <unistd.h>

#include "ops/panel_view.h"
#include "ops/section_operations.h"
#include "panel/indicators.h"

namespace {

// ---- Panel template (IDD_PANEL) ----

// Panel size in dialog units; larger than the client area, which clips it.
constexpr int PanelWidthDlu = 368;
constexpr int PanelHeightDlu = 267;

enum class Kind {
  Button,      // push button, tab stop
  SectionEdit, // digits only, centred, upper case, border, at most 3 characters
  SizeText,    // centred both ways, sunken client edge
  PortList,    // drop-down list, unsorted, vertical scroll bar
  DataEdit,    // multi-line, upper case, border, vertical scroll bar, wraps at the edge
  Line,        // one unit high, thin sunken edge
  StatusText,  // left-aligned, vertically centred
  SunkenText,  // centred both ways, thin sunken edge
};

struct ControlTemplate {
  int id;
  const char* name;
  Kind kind;
  const char* text;  // after start-up
  int x, y, w, h;    // dialog units
};

// In creation order, which is also the stacking order.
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

constexpr const char* PortEntries[] = {"COM1", "COM2", "COM3", "COM4"};
constexpr int SectionMaxChars = 3;

// The lamps sit right of the port-state field, in panel pixels.
constexpr QPoint ReceiveLampAt{401, 345};
constexpr QPoint SendLampAt{401, 354};

// ---- Fonts ----
// The faces the panel was drawn for rarely exist on Linux; each is followed by a
// metric-compatible stand-in that fontconfig can always offer, sized (with full
// hinting, so advances are whole pixels) to give the same character cells.

// A fixed-pitch face with Liberation Mono and DejaVu Sans Mono as stand-ins.
QFont MonospaceFont(const char* face, int pixelSize) {
  QFont font;
  font.setFamilies({QString::fromLatin1(face), QStringLiteral("Liberation Mono"),
                    QStringLiteral("DejaVu Sans Mono")});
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
  font.setFamilies({QStringLiteral("MS Sans Serif"), QStringLiteral("Liberation Sans"),
                    QStringLiteral("DejaVu Sans")});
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
    QKeyEvent shifted(event->type(), event->key(), event->modifiers(), upper,
                      event->isAutoRepeat(), static_cast<ushort>(event->count()));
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

class PanelWidget : public QWidget {
 public:
  explicit PanelWidget(QWidget* parent);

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

  void StartTimers() {
    clockTimer_.start(ClockPeriodMs);
    lampTimer_.start(LampPeriodMs);  // stops at its first tick while idle and dark
  }

 protected:
  // Keys are not routed through dialog navigation: Tab never moves the focus.
  // The data field still takes a Tab as text (QPlainTextEdit answers false first).
  bool focusNextPrevChild(bool) override { return true; }

 private:
  QWidget* CreateControl(const ControlTemplate& t);
  void AddShortcuts();
  void Press(uint32_t requestBit);
  // The control the template names `name`, checked to be a T.
  template <typename T>
  T* Control(const char* name) const {
    T* control = findChild<T*>(QString::fromLatin1(name), Qt::FindDirectChildrenOnly);
    if (!control) qFatal("panel template has no %s of the expected kind", name);
    return control;
  }
  // Children of the panel, named, so that tests can find them.
  QTimer clockTimer_{this};
  QTimer lampTimer_{this};
};

QWidget* PanelWidget::CreateControl(const ControlTemplate& t) {
  QWidget* control = nullptr;
  switch (t.kind) {
    case Kind::Button: {
      auto* button = new QPushButton(QString::fromLatin1(t.text), this);
      button->setAutoDefault(false);
      control = button;
      break;
    }
    case Kind::SectionEdit: {
      auto* edit = new QLineEdit(this);
      edit->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), edit));
      edit->setAlignment(Qt::AlignCenter);
      control = edit;
      break;
    }
    case Kind::PortList: {
      auto* list = new QComboBox(this);
      list->setEditable(false);
      list->setInsertPolicy(QComboBox::NoInsert);
      control = list;
      break;
    }
    case Kind::DataEdit: {
      auto* edit = new DataEdit(this);
      edit->setLineWrapMode(QPlainTextEdit::WidgetWidth);
      edit->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
      edit->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
      edit->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
      edit->setTabChangesFocus(false);
      control = edit;
      break;
    }
    case Kind::Line: {
      auto* line = new QFrame(this);
      line->setFrameStyle(QFrame::Panel | QFrame::Sunken);
      line->setLineWidth(1);
      control = line;
      break;
    }
    case Kind::SizeText:
    case Kind::StatusText:
    case Kind::SunkenText: {
      auto* label = new QLabel(QString::fromLatin1(t.text), this);
      label->setTextFormat(Qt::PlainText);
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

// Keys click the buttons themselves, so they change nothing visible and a
// disabled button takes no press from its key either.
void PanelWidget::AddShortcuts() {
  const std::pair<QKeySequence, QPushButton*> keys[] = {
      {QKeySequence(Qt::CTRL | Qt::Key_R), read},
      {QKeySequence(Qt::CTRL | Qt::Key_W), write},
      {QKeySequence(Qt::CTRL | Qt::Key_T), tat},
  };
  for (const auto& [sequence, button] : keys) {
    connect(new QShortcut(sequence, this), &QShortcut::activated, button, &QPushButton::click);
  }
  // Esc is Abort only while the TAT button is captioned so. The idle caption
  // comes back on this thread before the worker clears its busy bit, so Esc
  // can never start a TAT wait of its own.
  connect(new QShortcut(QKeySequence(Qt::Key_Escape), this), &QShortcut::activated, this, [this] {
    if (tat->text() == QLatin1String("Abort")) tat->click();
  });
}

PanelWidget::PanelWidget(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("IDD_PANEL"));
  setFont(MakePanelFont());
  setGeometry(0, 0, DluToPxX(PanelWidthDlu), DluToPxY(PanelHeightDlu));

  for (const ControlTemplate& t : PanelTemplate) CreateControl(t);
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
  for (const char* entry : PortEntries) portList->addItem(QString::fromLatin1(entry));
  portList->setCurrentIndex(0);
  data->setFont(MakeDataFont());      // each control its own instance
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

  connect(tat, &QPushButton::clicked, this, [this] { Press(OP_TAT); });
  connect(write, &QPushButton::clicked, this, [this] { Press(OP_WRITE); });
  connect(read, &QPushButton::clicked, this, [this] { Press(OP_READ); });
  AddShortcuts();

  clockTimer_.setObjectName(QStringLiteral("ClockTimer"));
  lampTimer_.setObjectName(QStringLiteral("LampTimer"));
  connect(&clockTimer_, &QTimer::timeout, this, [] { ClockTick(); });
  connect(&lampTimer_, &QTimer::timeout, this, [this] {
    if (!LampTick()) lampTimer_.stop();
  });
}

// Every operation starts from a press, so the lamp timer, asleep while the
// tool is idle, starts here, before the worker can raise a flag; LampTick
// stops it again once the operation has ended and both lamps are dark.
void PanelWidget::Press(uint32_t requestBit) {
  if (!lampTimer_.isActive()) lampTimer_.start(LampPeriodMs);
  PressButton(requestBit);
}

// ---- Main window ----

class MainWindow : public QWidget {
 public:
  MainWindow();
  ~MainWindow() override;
  PanelWidget* panel = nullptr;
};

// Read by workers in OnGui, set and cleared on the GUI thread.
std::atomic<MainWindow*> TheWindow{nullptr};  // the one main window, while it exists
std::atomic<bool> Closing{false};             // set once the event loop has ended

// The installed theme icon (the same picture at 16 and 32 pixels, more sizes
// besides), else the built-in one, e.g. when run from the build tree.
QIcon AppIcon() {
  QIcon icon;
  icon.addFile(QStringLiteral(":/orvel/app_icon_32.xpm"), QSize(32, 32));
  icon.addFile(QStringLiteral(":/orvel/app_icon_16.xpm"), QSize(16, 16));
  return QIcon::fromTheme(QStringLiteral("orvel-service"), icon);
}

// ---- PanelView ----

// Runs f on the GUI thread: directly when already there (StartOrAbort calls
// from button handlers), otherwise queued with the calling worker waiting for
// it. A queued call whose target dies before it runs still releases the worker.
template <typename F>
void OnGui(F&& f) {
  if (Closing.load()) return;
  MainWindow* window = TheWindow.load();
  QWidget* target = window ? window->panel : nullptr;
  if (!target) return;
  if (QThread::currentThread() == target->thread()) {
    f();
  } else {
    QMetaObject::invokeMethod(target, std::forward<F>(f), Qt::BlockingQueuedConnection);
  }
}

// The main window's panel; only on the GUI thread, inside OnGui.
PanelWidget* WindowPanel() { return TheWindow.load()->panel; }
QString Text(const char* text) { return QString::fromLatin1(text ? text : ""); }

// Sets the text of the panel's control `Field` (a label, button or edit).
template <auto Field>
void ViewSetText(const char* text) {
  const QString t = Text(text);
  OnGui([t] {
    auto* control = WindowPanel()->*Field;
    if constexpr (std::is_same_v<decltype(control), QPlainTextEdit*>) {
      control->setPlainText(t);
    } else {
      control->setText(t);
    }
  });
}

// On the GUI thread: Read and Write enabled or not, and repainted.
void EnableButtons(PanelWidget* panel, bool on) {
  panel->read->setEnabled(on);
  panel->write->setEnabled(on);
  panel->read->update();
  panel->write->update();
}

void ViewEnableSectionButtons(bool on) {
  OnGui([on] { EnableButtons(WindowPanel(), on); });
}

int ViewGetSelectedPort() {
  int index = -1;
  OnGui([&index] { index = WindowPanel()->portList->currentIndex(); });
  return index;
}

std::string ViewGetSectionText() {
  std::string text;
  OnGui([&text] { text = WindowPanel()->section->text().toLatin1().toStdString(); });
  return text;
}

// Whole text with CR LF line ends, as the multi-line field holds it.
std::string ViewGetDataText() {
  std::string text;
  OnGui([&text] {
    QString plain = WindowPanel()->data->toPlainText();
    plain.replace(QLatin1Char('\n'), QLatin1String("\r\n"));
    text = plain.toLatin1().toStdString();
  });
  return text;
}

// The box runs on the GUI thread (widgets live only there) while the worker
// waits; its own event loop keeps the timers running. The detail is system
// text (paths, user names, error texts), shown as plain text under the fixed one.
void ViewShowErrorDetail(const char* text, const char* detail) {
  const QString t = Text(text);
  const QString d = QString::fromLocal8Bit(detail ? detail : "");
  OnGui([t, d] {
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Error"), t, QMessageBox::Ok, TheWindow.load());
    box.setWindowModality(Qt::ApplicationModal);
    if (!d.isEmpty()) {
      box.setInformativeText(d);
      if (auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))) {
        label->setTextFormat(Qt::PlainText);
      }
    }
    box.exec();
  });
}

void ViewShowError(const char* text) { ViewShowErrorDetail(text, nullptr); }

void ViewResetPanel() {
  OnGui([] {
    PanelWidget* panel = WindowPanel();
    EnableButtons(panel, true);
    panel->status->setText(QStringLiteral("Ready"));
    panel->portState->setText(QStringLiteral("CLOSED"));
  });
}

// One queued call for the whole end of an operation: the worker waits for the
// GUI once, and the window repaints once.
void ViewShowEnd(const ResultFields& result) {
  const bool data = result.dataText, size = result.sizeText, section = result.sectionText;
  const QString d = Text(result.dataText), z = Text(result.sizeText), n = Text(result.sectionText);
  OnGui([=] {
    PanelWidget* panel = WindowPanel();
    if (data) panel->data->setPlainText(d);
    if (size) panel->size->setText(z);
    if (section) panel->section->setText(n);
    panel->status->setText(QStringLiteral("Ready"));
    panel->portState->setText(QStringLiteral("CLOSED"));
    panel->tat->setText(QStringLiteral("TAT Mode"));
    EnableButtons(panel, true);
  });
}

const PanelView QtPanelView = {
    .SetStatus = ViewSetText<&PanelWidget::status>,
    .SetPortState = ViewSetText<&PanelWidget::portState>,
    .SetTatCaption = ViewSetText<&PanelWidget::tat>,
    .EnableSectionButtons = ViewEnableSectionButtons,
    .GetSelectedPort = ViewGetSelectedPort,
    .GetSectionText = ViewGetSectionText,
    .SetSectionText = ViewSetText<&PanelWidget::section>,
    .SetSizeText = ViewSetText<&PanelWidget::size>,
    .GetDataText = ViewGetDataText,
    .SetDataText = ViewSetText<&PanelWidget::data>,
    .ShowError = ViewShowError,
    .ShowErrorDetail = ViewShowErrorDetail,
    .ResetPanel = ViewResetPanel,
    .ShowEnd = ViewShowEnd,
};

MainWindow::MainWindow()
    : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                           Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint) {
  setObjectName(QStringLiteral("orvel_service"));
  setWindowTitle(QStringLiteral("SW-ID : VANTERIS"));
  setWindowIcon(AppIcon());
  setFixedSize(MainWindowClientSize);
  setAutoFillBackground(true);  // the window's palette button face
  panel = new PanelWidget(this);
}

MainWindow::~MainWindow() {
  InstallPanelView(nullptr);
  AttachIndicators(nullptr, nullptr, nullptr);
  TheWindow = nullptr;
}

}  // namespace

// Outside the namespace: the resources live in a static library and need an explicit hook.
static void InitPanelResources() { Q_INIT_RESOURCE(panel); }

QWidget* CreateMainWindow() {
  InitPanelResources();
  auto* window = new MainWindow;
  TheWindow = window;
  Closing.store(false);
  PanelWidget* panel = window->panel;
  AttachIndicators(panel->clock, panel->receiveLamp, panel->sendLamp);
  InstallPanelView(&QtPanelView);
  ViewResetPanel();
  panel->StartTimers();
  return window;
}

void ShowMainWindow(QWidget* window) {
  const QSize desktop = QGuiApplication::primaryScreen()->geometry().size();
  window->move(MainWindowFrame(desktop).topLeft());  // a window's pos() is its frame's
  window->show();
  window->repaint();
  MainWindow* main = TheWindow.load();
  if (main == window) main->panel->portList->setFocus(Qt::OtherFocusReason);
}

void RunMainWindow() {
  QWidget* window = CreateMainWindow();
  QApplication::setWindowIcon(window->windowIcon());
  ShowMainWindow(window);
  const int code = QApplication::exec();
  // A worker may still run, possibly waiting for a queued PanelView call that
  // will never be served. Its calls become no-ops from here on, and the
  // process ends at once without destroying anything it might still touch.
  Closing.store(true);
  std::fflush(nullptr);
  _exit(code);
}

int AppMain(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("orvel_service"));
  QGuiApplication::setDesktopFileName(QStringLiteral("orvel-service"));  // Wayland app id, desktop entry
  RunMainWindow();
}
