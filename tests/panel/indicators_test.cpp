// The elapsed-time clock and the receive / send lamps, driven tick by tick.
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <cstdio>
#include <string>

#include "link/serial_channel.h"
#include "ops/section_operations.h"
#include "panel/indicators.h"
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
  OperationRunning = 0;                 // ends ...
  OperationRunning = 1;                 // ... and the next starts before a tick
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
      if ((x == 6 && y == 0) || (x == 0 && y == 6)) want = LightGrey;
      else if (x == 0 || y == 0) want = Grey;
      else if (x == 6 || y == 6) want = White;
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

TEST_F(Lamps, LightForOneTickAfterActivity) {
  struct Case {
    uint8_t rx, tx;
    QRgb receive, send;
    const char* what;
  };
  const Case cases[] = {
      {0, 0, Black, Black, "idle"},
      {1, 0, Green, Black, "receive"},
      {0, 1, Black, Red, "send"},
      {1, 1, Green, Red, "both"},
  };
  for (const Case& c : cases) {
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

TEST_F(Lamps, TheLampTimerTakesTheFlags) {
  RxActivity = 1;
  EXPECT_TRUE(SpinUntil([] { return RxActivity == 0; }));
  TxActivity = 1;
  EXPECT_TRUE(SpinUntil([] { return TxActivity == 0; }));
}

}  // namespace
