// The elapsed-time clock and the receive / send lamps, driven tick by tick.
#include <QAbstractEventDispatcher>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyleHints>
#include <QTimer>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "link/serial_channel.h"
#include "ops/panel_view.h"
#include "ops/section_operations.h"
#include "panel/indicators.h"
#include "panel/panel_widget.h"
#include "panel_fixture.h"

namespace {

// ---- Clock ----

class Clock : public PanelTest {
 protected:
  void SetUp() override {
    PanelTest::SetUp();
    clock = Control<QLabel>("IDC_CLOCK");
    OperationRunning = 0;
    ClockTick();  // an idle tick: counters at 0
  }
  void TearDown() override {
    OperationRunning = 0;
    PanelTest::TearDown();
  }
  std::string Tick() {
    ClockTick();
    return clock->text().toStdString();
  }
  QLabel* clock = nullptr;
};

std::string Clocked(int minutes, int seconds) {
  char text[16];
  std::snprintf(text, sizeof text, "%.2d:%.2d", minutes, seconds);
  return text;
}

TEST_F(Clock, CountsSecondsAndMinutesFromZero) {
  OperationRunning = 1;
  for (int tick = 0; tick < 60; ++tick) ASSERT_EQ(Tick(), Clocked(0, tick)) << "tick " << tick + 1;
  EXPECT_EQ(Tick(), "01:00");  // the 61st tick
  EXPECT_EQ(Tick(), "01:01");
}

TEST_F(Clock, IdleTicksKeepTheTextAndResetTheCount) {
  OperationRunning = 1;
  Tick();
  Tick();
  EXPECT_EQ(Tick(), "00:02");
  OperationRunning = 0;
  EXPECT_EQ(Tick(), "00:02");  // the field keeps its last text
  EXPECT_EQ(ClockSeconds, 0);
  EXPECT_EQ(ClockMinutes, 0);
  OperationRunning = 1;
  EXPECT_EQ(Tick(), "00:00");
}

TEST_F(Clock, AnOperationStartedWithinOneTickContinuesTheCount) {
  OperationRunning = 1;
  for (int i = 0; i < 5; ++i) Tick();  // shown 00:04, counted 5
  OperationRunning = 0;                // ends ...
  OperationRunning = 1;                // ... and the next starts before a tick
  EXPECT_EQ(Tick(), "00:05");
}

TEST_F(Clock, MinutesWrapAfter255) {
  OperationRunning = 1;
  ClockMinutes = 255;
  ClockSeconds = 59;
  EXPECT_EQ(Tick(), "255:59");
  EXPECT_EQ(Tick(), "00:00");
}

// ---- Lamps ----

class Lamps : public PanelTest {
 protected:
  void SetUp() override {
    PanelTest::SetUp();
    RxActivity = 0;
    TxActivity = 0;
  }
  void TearDown() override {
    RxActivity = 0;
    TxActivity = 0;
    PanelTest::TearDown();
  }
  QImage Grab() const { return panel->grab().toImage().convertToFormat(QImage::Format_RGB32); }
};

constexpr QRgb Black = 0x000000, Green = 0x00FF00, Red = 0xFF0000;
constexpr QRgb Grey = 0x808080, White = 0xFFFFFF, LightGrey = 0xC0C0C0;

// Every pixel of the 7 x 7 cell whose top-left corner is at `at`, against the strip's drawing.
void ExpectCell(const QImage& image, QPoint at, QRgb inner, const char* what) {
  for (int y = 0; y < 7; ++y) {
    for (int x = 0; x < 7; ++x) {
      QRgb want = inner;
      if ((x == 6 && y == 0) || (x == 0 && y == 6))
        want = LightGrey;
      else if (x == 0 || y == 0)
        want = Grey;
      else if (x == 6 || y == 6)
        want = White;
      const QRgb got = image.pixel(at.x() + x, at.y() + y) & 0xFFFFFF;
      ASSERT_EQ(got, want) << what << " at (" << x << "," << y << ")";
    }
  }
}

constexpr QPoint ReceiveAt{401, 345};
constexpr QPoint SendAt{401, 354};

TEST_F(Lamps, StripIsThreeSunkenCells) {
  const QImage strip = LampStrip().toImage().convertToFormat(QImage::Format_RGB32);
  ASSERT_EQ(strip.size(), QSize(21, 7));
  ExpectCell(strip, {0, 0}, Black, "off");
  ExpectCell(strip, {7, 0}, Green, "receive");
  ExpectCell(strip, {14, 0}, Red, "send");
}

// The flags a tick finds raised, and the inner colours the lamps show then.
struct FlashCase {
  uint8_t rx, tx;
  QRgb receive, send;
  const char* what;
};
constexpr FlashCase Flashes[] = {
    {0, 0, Black, Black, "idle"},
    {1, 0, Green, Black, "receive"},
    {0, 1, Black, Red, "send"},
    {1, 1, Green, Red, "both"},
};

TEST_F(Lamps, LightForOneTickAfterActivity) {
  for (const FlashCase& c : Flashes) {
    SCOPED_TRACE(c.what);
    RxActivity = c.rx;
    TxActivity = c.tx;
    LampTick();
    EXPECT_EQ(RxActivity, 0);  // the tick takes the flags
    EXPECT_EQ(TxActivity, 0);
    QImage image = Grab();
    ExpectCell(image, ReceiveAt, c.receive, "receive lamp");
    ExpectCell(image, SendAt, c.send, "send lamp");
    LampTick();  // nothing new: dark again
    image = Grab();
    ExpectCell(image, ReceiveAt, Black, "receive lamp, next tick");
    ExpectCell(image, SendAt, Black, "send lamp, next tick");
  }
}

// ---- The lamp timer ----

bool NoWorker(void (*)()) { return true; }

// A press with no worker behind it: the panel turns busy as for a real
// operation, and the test plays the worker's part on the GUI thread, where
// nothing else runs between two of its steps. Each tick is recorded after
// LampTick has run: what the two lamps show.
class LampTimer : public Lamps {
 protected:
  void SetUp() override {
    Lamps::SetUp();
    coreSpawn = SpawnWorker;
    SpawnWorker = NoWorker;
    timer = panel->findChild<QTimer*>(QStringLiteral("LampTimer"));
    ASSERT_NE(timer, nullptr);
    receive = static_cast<Lamp*>(panel->findChild<QWidget*>(QStringLiteral("ReceiveLamp")));
    send = static_cast<Lamp*>(panel->findChild<QWidget*>(QStringLiteral("SendLamp")));
    ASSERT_TRUE(receive && send);
    QObject::connect(timer, &QTimer::timeout, timer, [this] {
      ticks.push_back({receive->Cell(), send->Cell()});
      if (grabTicks) grabs.push_back(Grab());
    });
  }
  void TearDown() override {
    ClearFlags(OP_ALL);
    SpawnWorker = coreSpawn;
    Lamps::TearDown();
  }

  void Press() { QTest::mouseClick(Control<QPushButton>("IDC_READ"), Qt::LeftButton); }
  // The worker's last steps: the idle look is back, then the flags clear.
  static void EndTheOperation() {
    Panel().ShowEnd(ResultFields{});
    ClearFlags(OP_ALL);
  }
  bool Asleep() const { return !timer->isActive(); }

  using Shown = std::pair<LampCell, LampCell>;  // receive, send
  bool (*coreSpawn)(void (*)()) = nullptr;
  QTimer* timer = nullptr;
  Lamp *receive = nullptr, *send = nullptr;
  std::vector<Shown> ticks;
  bool grabTicks = false;
  std::vector<QImage> grabs;
};

TEST_F(LampTimer, SleepsWhileTheToolIsIdleAndBothLampsAreDark) {
  ASSERT_TRUE(SpinUntil([this] { return Asleep(); })) << "stops at its first idle tick";
  ticks.clear();
  QTest::qWait(200);
  EXPECT_TRUE(Asleep());
  EXPECT_TRUE(ticks.empty());
  EXPECT_EQ(receive->Cell(), LampCell::Off);
  EXPECT_EQ(send->Cell(), LampCell::Off);
  auto* clockTimer = panel->findChild<QTimer*>(QStringLiteral("ClockTimer"));
  ASSERT_NE(clockTimer, nullptr);
  EXPECT_EQ(clockTimer->interval(), ClockPeriodMs);
  EXPECT_TRUE(SpinUntil([clockTimer] { return !clockTimer->isActive(); })) << "the clock sleeps too";
}

TEST_F(LampTimer, APressStartsItAndItStopsOnceTheOperationHasEndedAndTheLampsAreDark) {
  ASSERT_TRUE(SpinUntil([this] { return Asleep(); }));
  Press();
  EXPECT_FALSE(Asleep()) << "running before the worker could raise a flag";
  EXPECT_EQ(timer->interval(), LampPeriodMs);
  ASSERT_TRUE(SpinUntil([this] { return ticks.size() >= 5; }));
  EXPECT_FALSE(Asleep()) << "keeps ticking while the operation runs, dark or not";
  EndTheOperation();
  ASSERT_TRUE(SpinUntil([this] { return Asleep(); }));
  EXPECT_EQ(ticks.back(), Shown(LampCell::Off, LampCell::Off));
}

TEST_F(LampTimer, TakesTheFlagsWhileAnOperationRuns) {
  Press();
  RxActivity = 1;
  EXPECT_TRUE(SpinUntil([] { return RxActivity == 0; }));
  TxActivity = 1;
  EXPECT_TRUE(SpinUntil([] { return TxActivity == 0; }));
}

TEST_F(LampTimer, AFlashRaisedJustBeforeTheEndIsShownForOneTick) {
  grabTicks = true;
  for (const FlashCase& c : Flashes) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(SpinUntil([this] { return Asleep(); }));
    Press();
    ASSERT_TRUE(SpinUntil([this] { return ticks.size() >= 2; }));
    ticks.clear();
    grabs.clear();
    // The last receive or send, then at once the end: no tick in between.
    RxActivity = c.rx;
    TxActivity = c.tx;
    EndTheOperation();
    ASSERT_TRUE(SpinUntil([this] { return Asleep(); }));
    // The flash for one tick, then dark; with no flash the first tick stops.
    const Shown dark(LampCell::Off, LampCell::Off);
    const Shown lit(c.rx ? LampCell::Receive : LampCell::Off, c.tx ? LampCell::Send : LampCell::Off);
    const std::vector<Shown> expected = lit == dark ? std::vector<Shown>{dark} : std::vector<Shown>{lit, dark};
    EXPECT_EQ(ticks, expected);
    ASSERT_EQ(grabs.size(), expected.size());
    ExpectCell(grabs[0], ReceiveAt, c.receive, "receive lamp, the flash");
    ExpectCell(grabs[0], SendAt, c.send, "send lamp, the flash");
    ExpectCell(grabs.back(), ReceiveAt, Black, "receive lamp, after it");
    ExpectCell(grabs.back(), SendAt, Black, "send lamp, after it");
    ticks.clear();
    grabs.clear();
  }
}

// ---- The clock timer ----

// Every timer registered for the window or any object in it, as "name interval".
std::vector<std::string> RegisteredTimers(QWidget* window) {
  std::vector<std::string> found;
  QList<QObject*> objects = window->findChildren<QObject*>();
  objects.prepend(window);
  for (QObject* object : objects) {
    for (const auto& timer : QAbstractEventDispatcher::instance()->registeredTimers(object)) {
      const QString name = object->objectName().isEmpty() ? QString::fromLatin1(object->metaObject()->className())
                                                          : object->objectName();
      found.push_back(name.toStdString() + " " + std::to_string(timer.interval));
    }
  }
  return found;
}

// The clock ticks only while an operation runs (and once after it, to reset
// its count); the idle window, focus on the port list, has no timer at all.
class ClockTimer : public LampTimer {
 protected:
  void SetUp() override {
    LampTimer::SetUp();
    clockTimer = panel->findChild<QTimer*>(QStringLiteral("ClockTimer"));
    ASSERT_NE(clockTimer, nullptr);
    clock = Control<QLabel>("IDC_CLOCK");
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
  }
  void TearDown() override {
    OperationRunning = 0;
    LampTimer::TearDown();
  }
  void StartTheOperation() {
    Press();
    OperationRunning = 1;  // the worker's first step
  }
  static void EndTheOperationAndItsRun() {
    OperationRunning = 0;
    EndTheOperation();
  }
  bool ClockAsleep() const { return !clockTimer->isActive(); }
  QTimer* clockTimer = nullptr;
  QLabel* clock = nullptr;
};

TEST_F(ClockTimer, RunsOnlyWhileAnOperationRunsAndTheIdleWindowHasNoTimer) {
  ASSERT_TRUE(SpinUntil([this] { return ClockAsleep() && Asleep(); })) << "both sleep after start-up";
  Control<QWidget>("IDC_PORT_LIST")->setFocus();
  QTest::qWait(50);
  EXPECT_EQ(RegisteredTimers(window), std::vector<std::string>{}) << "the idle window never wakes";

  StartTheOperation();
  EXPECT_FALSE(ClockAsleep()) << "the press starts the clock";
  ASSERT_TRUE(SpinUntil([this] { return clock->text() == "00:01"; }));
  EXPECT_EQ(ClockSeconds, 2);
  EndTheOperationAndItsRun();
  ASSERT_TRUE(SpinUntil([this] { return ClockAsleep(); })) << "one idle tick, then it sleeps";
  EXPECT_EQ(clock->text(), "00:01") << "the field keeps its last text";
  EXPECT_EQ(ClockSeconds, 0);
  EXPECT_EQ(ClockMinutes, 0);
  ASSERT_TRUE(SpinUntil([this] { return Asleep(); }));
  EXPECT_EQ(RegisteredTimers(window), std::vector<std::string>{});

  // The next operation counts from zero again.
  StartTheOperation();
  ASSERT_TRUE(SpinUntil([this] { return clock->text() == "00:00"; }));
  // Ended and started again before the next tick: the count goes on.
  EndTheOperationAndItsRun();
  StartTheOperation();
  ASSERT_TRUE(SpinUntil([this] { return clock->text() != "00:00"; }));
  EXPECT_EQ(clock->text(), "00:01");
  EndTheOperationAndItsRun();
  EXPECT_TRUE(SpinUntil([this] { return ClockAsleep(); }));
}

// ---- The carets ----

// The data field's caret blinks while the operator works there, and after
// CaretSleepMs without input stops, still shown: the window then has no timer
// at all with the focus in the field. A key starts the blink again.
using Caret = PanelTest;

TEST_F(Caret, TheDataFieldsCaretSleepsShownAfterAPauseAndAKeyWakesIt) {
  const int desktopFlashMs = QGuiApplication::styleHints()->cursorFlashTime();
  if (desktopFlashMs <= 0) GTEST_SKIP() << "this desktop blinks no caret";
  ASSERT_TRUE(QTest::qWaitForWindowActive(window));
  auto* data = Control<QPlainTextEdit>("IDC_DATA");
  data->setPlainText(QStringLiteral("00 11 22"));
  Control<QWidget>("IDC_PORT_LIST")->setFocus();
  ASSERT_TRUE(SpinUntil([this] { return RegisteredTimers(window).empty(); }));
  const QImage withoutCaret = data->viewport()->grab().toImage();

  const auto blinking = [this] { return RegisteredTimers(window).size() >= 2; };  // the blink and the sleep timer
  QElapsedTimer since;
  since.start();
  data->setFocus();
  ASSERT_TRUE(SpinUntil(blinking)) << "the focus starts the blink";
  ASSERT_TRUE(SpinUntil([this] { return RegisteredTimers(window).empty(); }, 3 * CaretSleepMs))
      << "the caret never sleeps";
  EXPECT_GE(since.elapsed(), CaretSleepMs * 9 / 10) << "a coarse timer may fire a little early, no more";
  ASSERT_TRUE(data->hasFocus());

  // Over more than a whole blink period the field looks the same, caret shown.
  std::vector<QImage> asleep;
  for (int i = 0; i < 3; ++i) {
    asleep.push_back(data->viewport()->grab().toImage());
    QTest::qWait(desktopFlashMs / 2 + 50);
  }
  EXPECT_EQ(asleep[1], asleep[0]);
  EXPECT_EQ(asleep[2], asleep[0]);
  EXPECT_NE(asleep[0], withoutCaret) << "the sleeping caret stays shown";
  EXPECT_EQ(RegisteredTimers(window), std::vector<std::string>{}) << "nothing wakes the sleeping window";

  QTest::keyClick(data, Qt::Key_End);
  EXPECT_TRUE(SpinUntil(blinking)) << "a key starts the blink again";
  EXPECT_EQ(QGuiApplication::styleHints()->cursorFlashTime(), desktopFlashMs);
  EXPECT_EQ(data->toPlainText(), QStringLiteral("00 11 22"));
}

}  // namespace
