// Operations through the real panel against the simulated unit on a pty behind COM1.
#include <QAbstractButton>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "link/serial_channel.h"
#include "ops/panel_view.h"
#include "ops/section_operations.h"
#include "panel_fixture.h"
#include "sim/unit_sim.h"
#include "tests/support/unit_on_pty.h"

namespace {

class Operations : public PanelTest {
 protected:
  void SetUp() override {
    PanelTest::SetUp();
    site = std::make_unique<UnitOnPty>();
    ASSERT_TRUE(site->unit);
    ASSERT_STREQ(PortPath(0), site->pty.slavePath.c_str());
    unit = site->unit.get();
    tat = Control<QPushButton>("IDC_TAT");
    read = Control<QPushButton>("IDC_READ");
    write = Control<QPushButton>("IDC_WRITE");
    section = Control<QLineEdit>("IDC_SECTION");
    size = Control<QLabel>("IDC_SIZE");
    data = Control<QPlainTextEdit>("IDC_DATA");
    status = Control<QLabel>("IDC_STATUS");
    portState = Control<QLabel>("IDC_PORT_STATE");
  }
  void TearDown() override {
    // Never leave a worker behind that could reach the next window.
    if (FlagSet(OP_BUSY)) {
      SetFlags(OP_ABORT);
      SpinUntil([] { return !FlagSet(OP_BUSY); });
    }
    site.reset();
    PanelTest::TearDown();
  }

  bool Idle() const { return !FlagSet(OP_BUSY) && tat->text() == "TAT Mode"; }

  void ExpectIdleLook() const {
    EXPECT_EQ(tat->text(), "TAT Mode");
    EXPECT_TRUE(read->isEnabled());
    EXPECT_TRUE(write->isEnabled());
    EXPECT_EQ(status->text(), "Ready");
    EXPECT_EQ(portState->text(), "CLOSED");
  }

  void ExpectBusyLook() const {
    EXPECT_EQ(tat->text(), "Abort");
    EXPECT_FALSE(read->isEnabled());
    EXPECT_FALSE(write->isEnabled());
  }

  static QMessageBox* OpenBox() {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) return box;
    return nullptr;
  }

  std::unique_ptr<UnitOnPty> site;
  unitsim::Unit* unit = nullptr;  // site's
  QPushButton *tat = nullptr, *read = nullptr, *write = nullptr;
  QLineEdit* section = nullptr;
  QLabel *size = nullptr, *status = nullptr, *portState = nullptr;
  QPlainTextEdit* data = nullptr;
};

// The dump as the operator sees it: 16 pairs to a row.
QString Dump(const std::vector<uint8_t>& bytes) {
  QStringList rows;
  QStringList pairs;
  for (size_t i = 0; i < bytes.size(); ++i) {
    pairs << QString::asprintf("%02X", bytes[i]);
    if (pairs.size() == 16) {
      rows << pairs.join(' ');
      pairs.clear();
    }
  }
  QString text = rows.join('\n');
  if (!rows.isEmpty()) text += '\n';
  if (!pairs.isEmpty()) text += pairs.join(' ') + ' ';
  return text;
}

TEST_F(Operations, ReadShowsTheSectionAndReturnsToIdle) {
  const auto sections = unit->Sections();
  section->setText("02");
  data->setPlainText("old text");
  QTest::mouseClick(read, Qt::LeftButton);
  ExpectBusyLook();  // the press itself turns the panel busy
  ASSERT_TRUE(SpinUntil([this] { return Idle(); }));
  ExpectIdleLook();
  EXPECT_EQ(data->toPlainText(), Dump(sections.at(2).bytes));
  EXPECT_EQ(size->text(), QString::number(sections.at(2).bytes.size()));
  EXPECT_EQ(section->text(), "2");
  EXPECT_EQ(OpenBox(), nullptr);
  auto* lampTimer = panel->findChild<QTimer*>(QStringLiteral("LampTimer"));
  ASSERT_NE(lampTimer, nullptr);
  EXPECT_TRUE(SpinUntil([lampTimer] { return !lampTimer->isActive(); })) << "the idle window sleeps";
}

TEST_F(Operations, WriteSendsTheDataFieldBack) {
  std::vector<uint8_t> bytes(16);
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<uint8_t>(0xF0 - i);
  section->setText("1");
  data->setPlainText(Dump(bytes));
  QTest::mouseClick(write, Qt::LeftButton);
  ExpectBusyLook();
  ASSERT_TRUE(SpinUntil([this] { return Idle(); }));
  ExpectIdleLook();
  EXPECT_EQ(OpenBox(), nullptr);
  // Byte 0 travels as the request's checksum slot; the rest arrive as typed.
  const auto written = unit->Sections().at(1).bytes;
  ASSERT_EQ(written.size(), 16u);
  EXPECT_EQ(std::vector<uint8_t>(written.begin() + 1, written.end()),
            std::vector<uint8_t>(bytes.begin() + 1, bytes.end()));
}

TEST_F(Operations, FailuresShowAnErrorBoxAndThenTheIdleLook) {
  struct Case {
    const char* section;
    const char* text;  // data field
    std::vector<unitsim::FaultStep> faults;
    const char* message;
  };
  const QString good = Dump(std::vector<uint8_t>(16, 0x11));
  const Case cases[] = {
      {"1", "00 11", {}, "Incorrect data size for selected section"},
      {"1", "0G", {}, "Wrong data"},
      {"0", "", {}, "Wrong section ID. Must be 1..255"},
      {"1", nullptr, {{unitsim::Fault::None, 0}, {unitsim::Fault::Silent, 0}}, "Error writing memory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    unit->QueueFaults(c.faults);
    section->setText(c.section);
    data->setPlainText(c.text ? QString::fromLatin1(c.text) : good);
    // The box runs its own event loop; it is inspected and closed from a timer inside it.
    struct {
      QString title, text;
      QMessageBox::Icon icon = QMessageBox::NoIcon;
      QMessageBox::StandardButtons buttons;
      QWidget* parent = nullptr;
      Qt::WindowModality modality = Qt::NonModal;
      bool busyLook = false;
      bool timersRan = false;
      bool closed = false;
    } seen;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &poll, [&] {
      QMessageBox* box = OpenBox();
      if (!box) return;
      if (seen.title.isEmpty()) {
        seen.title = box->windowTitle();
        seen.text = box->text();
        seen.icon = box->icon();
        seen.buttons = box->standardButtons();
        seen.parent = box->parentWidget();
        seen.modality = box->windowModality();
        seen.busyLook = tat->text() == "Abort" && !read->isEnabled();  // the worker waits
        RxActivity = 1;  // the lamp timer must take it while the box is open
        return;
      }
      if (RxActivity != 0) return;
      seen.timersRan = true;
      seen.closed = true;
      poll.stop();
      box->button(QMessageBox::Ok)->click();
    });
    poll.start(10);
    QTest::mouseClick(write, Qt::LeftButton);
    ASSERT_TRUE(SpinUntil([&] { return seen.closed && Idle(); }));
    EXPECT_EQ(seen.title, "Error");
    EXPECT_EQ(seen.text, c.message);
    EXPECT_EQ(seen.icon, QMessageBox::Critical);
    EXPECT_EQ(seen.buttons, QMessageBox::Ok);
    EXPECT_EQ(seen.parent, window);
    EXPECT_EQ(seen.modality, Qt::ApplicationModal);
    EXPECT_TRUE(seen.busyLook);
    EXPECT_TRUE(seen.timersRan);
    ExpectIdleLook();
    EXPECT_EQ(OpenBox(), nullptr);
  }
}

TEST_F(Operations, AbortDuringTheIgnitionWaitReturnsToIdleWithoutABox) {
  QTest::mouseClick(tat, Qt::LeftButton);
  ExpectBusyLook();
  ASSERT_TRUE(SpinUntil([this] { return status->text() == "Waiting for ignition ..."; }));
  EXPECT_EQ(portState->text(), "38400");
  QTest::qWait(150);  // well into the wait: a few read calls have passed
  QElapsedTimer sincePress;
  sincePress.start();
  QTest::mouseClick(tat, Qt::LeftButton);  // captioned "Abort"
  ASSERT_TRUE(SpinUntil([this] { return Idle(); }));
  std::printf("idle %lld ms after the abort press\n", static_cast<long long>(sincePress.elapsed()));
  // About 100 ms: a bound far above it, still far below a wake-up that never comes.
  EXPECT_LT(sincePress.elapsed(), 2000) << "ended without waiting for the wake-up";
  ExpectIdleLook();
  EXPECT_EQ(OpenBox(), nullptr);
}

// Keys go through the buttons: what a click would do, nothing a click could not.
TEST_F(Operations, ShortcutsPressTheButtonsThatTakePresses) {
  ASSERT_TRUE(QTest::qWaitForWindowActive(window));
  const auto key = [this](Qt::Key k, Qt::KeyboardModifiers m = Qt::ControlModifier) {
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : window, k, m);
  };

  key(Qt::Key_Escape, Qt::NoModifier);  // idle: nothing to abort, and no TAT wait starts
  QTest::qWait(50);
  EXPECT_EQ(OperationFlags.load(), 0u);
  ExpectIdleLook();

  data->setFocus();  // the keys work from the data field too
  section->setText("2");
  key(Qt::Key_R);
  ExpectBusyLook();
  ASSERT_TRUE(SpinUntil([this] { return Idle(); }));
  EXPECT_EQ(data->toPlainText(), Dump(unit->Sections().at(2).bytes));

  key(Qt::Key_T);
  ASSERT_TRUE(SpinUntil([this] { return status->text() == "Waiting for ignition ..."; }));
  key(Qt::Key_R);  // Read is disabled: its key does nothing either
  QTest::qWait(150);
  EXPECT_EQ(OperationFlags.load(), OP_BUSY | OP_TAT) << "neither a request nor an abort";
  EXPECT_EQ(status->text(), "Waiting for ignition ...");
  key(Qt::Key_Escape, Qt::NoModifier);
  ASSERT_TRUE(SpinUntil([this] { return Idle(); }));
  ExpectIdleLook();
  EXPECT_EQ(OpenBox(), nullptr);
}

// Counts the close requests a window receives, from its close button or elsewhere.
class CloseWatch : public QObject {
 public:
  int closes = 0;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Close) ++closes;
    return false;
  }
};

// No chord writes: with a section just read into the data field, Ctrl+W and
// Ctrl+Q close the window as its close button does, and nothing goes to the unit.
TEST_F(Operations, CtrlWAndCtrlQCloseTheWindowAndSendNothing) {
  CloseWatch watch;
  window->installEventFilter(&watch);
  for (const Qt::Key closeKey : {Qt::Key_W, Qt::Key_Q}) {
    SCOPED_TRACE(closeKey == Qt::Key_W ? "Ctrl+W" : "Ctrl+Q");
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    section->setText("2");
    QTest::mouseClick(read, Qt::LeftButton);
    ASSERT_TRUE(SpinUntil([this] { return Idle(); }));
    const auto before = unit->Sections().at(2).bytes;
    const size_t framesBefore = site->Frames().size();
    const int closesBefore = watch.closes;
    data->setFocus();
    QTest::keyClick(data, closeKey, Qt::ControlModifier);
    QTest::qWait(200);
    EXPECT_EQ(watch.closes, closesBefore + 1);
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(OperationFlags.load(), 0u) << "no operation started";
    EXPECT_EQ(site->Frames().size(), framesBefore) << "nothing sent to the unit";
    EXPECT_EQ(unit->Sections().at(2).bytes, before);
    EXPECT_EQ(data->toPlainText(), Dump(before)) << "the key typed nothing";
  }
}

// Runs `act` on the GUI thread inside the ending of an operation: the worker has
// dropped its request, still holds the busy bit, and waits for the GUI to show
// the end, so the TAT button still reads "Abort".
class InsideTheEnding : public QObject {
 public:
  explicit InsideTheEnding(std::function<void()> act) : act_(std::move(act)) {}
  bool acted = false;
  QString captionThen;

 protected:
  bool eventFilter(QObject* target, QEvent* event) override {
    const uint32_t flags = OperationFlags.load();
    const bool ending = (flags & OP_BUSY) && !(flags & OP_REQUESTS);
    if (!acted && event->type() == QEvent::MetaCall && ending) {
      acted = true;
      captionThen = static_cast<QWidget*>(target)->findChild<QPushButton*>("IDC_TAT")->text();
      act_();
    }
    return false;
  }

 private:
  std::function<void()> act_;
};

// What the operator meant is what the TAT button showed when the press began.
struct IntentCase {
  const char* name;
  bool pressInsideTheEnding;  // else while the read still runs
  std::function<void(QPushButton* tat)> press;
  std::function<void(QPushButton* tat)> release;  // after the end; nothing when the press was whole
};

TEST_F(Operations, APressBegunOnAbortOnlyAborts) {
  const auto mousePress = [](QPushButton* b) { QTest::mousePress(b, Qt::LeftButton); };
  const auto mouseRelease = [](QPushButton* b) { QTest::mouseRelease(b, Qt::LeftButton); };
  const auto spacePress = [](QPushButton* b) { QTest::keyPress(b, Qt::Key_Space); };
  const auto spaceRelease = [](QPushButton* b) { QTest::keyRelease(b, Qt::Key_Space); };
  const auto click = [](QPushButton* b) { QTest::mouseClick(b, Qt::LeftButton); };
  const auto esc = [this](QPushButton*) { QTest::keyClick(window, Qt::Key_Escape); };
  const auto ctrlT = [this](QPushButton*) { QTest::keyClick(window, Qt::Key_T, Qt::ControlModifier); };
  const IntentCase cases[] = {
      {"mouse held over the end", false, mousePress, mouseRelease},
      {"Space held over the end", false, spacePress, spaceRelease},
      {"mouse pressed inside the ending, released after", true, mousePress, mouseRelease},
      {"click inside the ending", true, click, nullptr},
      {"Esc inside the ending", true, esc, nullptr},
      {"Ctrl+T inside the ending", true, ctrlT, nullptr},
  };
  ASSERT_TRUE(QTest::qWaitForWindowActive(window));
  for (const IntentCase& c : cases) {
    SCOPED_TRACE(c.name);
    tat->setFocus();
    section->setText("2");
    data->clear();
    InsideTheEnding hook([&] { c.press(tat); });
    if (c.pressInsideTheEnding) panel->installEventFilter(&hook);
    QTest::mouseClick(read, Qt::LeftButton);
    if (!c.pressInsideTheEnding) {
      ASSERT_EQ(tat->text(), "Abort");
      c.press(tat);
    }
    const QString dump = Dump(unit->Sections().at(2).bytes);
    // The data comes just before the end; the idle caption with it.
    ASSERT_TRUE(SpinUntil([&] { return data->toPlainText() == dump && tat->text() == "TAT Mode"; }))
        << "the read's end is shown";
    panel->removeEventFilter(&hook);
    if (c.pressInsideTheEnding) {
      ASSERT_TRUE(hook.acted) << "the ending was never seen";
      EXPECT_EQ(hook.captionThen, "Abort");
    }
    if (c.release) c.release(tat);
    QTest::qWait(150);
    EXPECT_EQ(OperationFlags.load(), 0u) << "no TAT wait started";
    ExpectIdleLook();
    EXPECT_EQ(OpenBox(), nullptr);
    if (FlagSet(OP_BUSY)) {  // a wait that should not have started: end it for the next case
      AbortOperation();
      ASSERT_TRUE(SpinUntil([this] { return Idle(); }));
    }
  }

  // A click begun on "TAT Mode" starts a wait, and one begun on "Abort" ends it.
  QTest::mousePress(tat, Qt::LeftButton);
  QTest::mouseRelease(tat, Qt::LeftButton);
  ASSERT_TRUE(SpinUntil([this] { return status->text() == "Waiting for ignition ..."; }));
  QTest::mousePress(tat, Qt::LeftButton);
  QTest::mouseRelease(tat, Qt::LeftButton);
  ASSERT_TRUE(SpinUntil([this] { return Idle(); }));
  ExpectIdleLook();
}

// Plays the operator on the GUI thread as the worker opens the port: at the
// open's purge (the first flush, before the worker looks at the request
// bits) a click on the TAT button, captioned "Abort". Each flush also notes
// what the status line showed then.
QLabel* StatusLabel = nullptr;
QPushButton* TatButton = nullptr;
std::mutex SeenLock;
std::vector<QString> StatusAtFlush;
uint32_t FlagsAfterClick = 0;
int (*RealFlush)(int, int) = nullptr;
int ClickAbortAtTheOpen(int fd, int queue) {
  QString text;
  const auto look = [&text] {
    if (StatusAtFlush.empty()) {
      QTest::mouseClick(TatButton, Qt::LeftButton);
      FlagsAfterClick = OperationFlags.load();
    }
    text = StatusLabel->text();
  };
  std::lock_guard<std::mutex> lock(SeenLock);
  if (QThread::currentThread() == StatusLabel->thread()) {
    look();
  } else {
    QMetaObject::invokeMethod(StatusLabel, look, Qt::BlockingQueuedConnection);
  }
  StatusAtFlush.push_back(text);
  return RealFlush(fd, queue);
}

// The TAT button pressed on "Abort" before the worker has looked at the
// request bits also asks for the wake-up, as a press on a busy panel sets
// its bit: the read becomes a wake-up wait that ends at its first receive.
TEST_F(Operations, AbortAsThePortOpensTurnsTheReadIntoAnEndedWakeUp) {
  StatusLabel = status;
  TatButton = tat;
  StatusAtFlush.clear();
  RealFlush = Line.Flush;
  Line.Flush = ClickAbortAtTheOpen;
  QTest::mouseClick(read, Qt::LeftButton);
  const bool idle = SpinUntil([this] { return Idle(); });
  Line.Flush = RealFlush;
  ASSERT_TRUE(idle);
  std::lock_guard<std::mutex> lock(SeenLock);
  ASSERT_FALSE(StatusAtFlush.empty()) << "the port was opened";
  EXPECT_EQ(FlagsAfterClick, OP_BUSY | OP_READ | OP_ABORT | OP_TAT);
  EXPECT_NE(std::find(StatusAtFlush.begin(), StatusAtFlush.end(), QStringLiteral("Waiting for ignition ...")),
            StatusAtFlush.end())
      << "the port closed from the wake-up's wait";
  EXPECT_TRUE(unit->Requests().empty()) << "nothing sent";
  ExpectIdleLook();
  EXPECT_EQ(OpenBox(), nullptr);
}

TEST_F(Operations, WorkerCallsRunOnTheGuiThreadAndWait) {
  std::string seen;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    Panel().SetSectionText("42");
    seen = Panel().GetSectionText();  // the set was applied before this call
    Panel().SetDataText("01 02\r\n");
    seen += "|" + Panel().GetDataText();
    done = true;
  });
  ASSERT_TRUE(SpinUntil([&done] { return done.load(); }));
  worker.join();
  EXPECT_EQ(seen, "42|01 02\r\n");
  EXPECT_EQ(section->text(), "42");
}

}  // namespace
