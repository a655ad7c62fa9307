#include "panel/indicators.h"

#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <cstdio>

#include "link/serial_channel.h"
#include "ops/section_operations.h"
#include "panel/accessible_fields.h"

uint8_t ClockMinutes = 0;
uint8_t ClockSeconds = 0;

namespace {

QLabel* ClockField = nullptr;  // IDC_CLOCK of the panel, while attached
Lamp* ReceiveLamp = nullptr;   // at (401, 345) of the panel
Lamp* SendLamp = nullptr;      // at (401, 354) of the panel

}  // namespace

// ---- Lamps ----

const QPixmap& LampStrip() {
  static const QPixmap strip(QStringLiteral(":/orvel/lamps.xpm"));
  return strip;
}

Lamp::Lamp(QWidget* parent) : QWidget(parent) {
  setFixedSize(LampCellSize, LampCellSize);
  // The cell covers every pixel of the widget: nothing underneath needs painting.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setFocusPolicy(Qt::NoFocus);
}

void Lamp::SetCell(LampCell cell) {
  if (cell == cell_) return;  // the 10 ms tick must cost nothing while nothing changes
  cell_ = cell;
  update();
}

void Lamp::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.drawPixmap(0, 0, LampStrip(), static_cast<int>(cell_) * LampCellSize, 0, LampCellSize, LampCellSize);
}

void AttachIndicators(QLabel* clock, Lamp* receive, Lamp* send) {
  ClockField = clock;
  ReceiveLamp = receive;
  SendLamp = send;
}

// ---- Ticks ----

bool ClockTick() {
  // The count restarts only after a tick that saw no operation, so an operation
  // started within one tick of the previous end goes on counting. Every later
  // idle tick would do the same again, so the timer may stop once the tool is
  // idle: it is still needed while a press holds the busy bit (an operation
  // starting, or one asked for during the previous one's ending).
  if (OperationRunning.load() == 0) {
    ClockMinutes = 0;
    ClockSeconds = 0;
    return FlagSet(OP_BUSY);
  }
  char text[16];
  std::snprintf(text, sizeof text, "%.2d:%.2d", ClockMinutes, ClockSeconds);
  if (ClockField) ShowFieldText(ClockField, QString::fromLatin1(text));
  if (++ClockSeconds == 60) {
    ClockSeconds = 0;
    ++ClockMinutes;
  }
  return true;
}

void StartClockAtZero() {
  ClockMinutes = 0;
  ClockSeconds = 1;  // the next tick, a second from now, shows 00:01
  if (ClockField) ShowFieldText(ClockField, QStringLiteral("00:00"));
}

bool LampTick() {
  // Busy is read before the flags: the worker raises a flag before it ends
  // the operation, so a tick that finds the tool idle still takes, and shows,
  // the last flash; the tick after it darkens the lamp and may stop.
  const bool busy = FlagSet(OP_BUSY);
  // exchange() reads and clears in one step, so a flag raised between the two is not lost.
  const bool received = RxActivity.exchange(0) != 0;
  const bool sent = TxActivity.exchange(0) != 0;
  if (ReceiveLamp) ReceiveLamp->SetCell(received ? LampCell::Receive : LampCell::Off);
  if (SendLamp) SendLamp->SetCell(sent ? LampCell::Send : LampCell::Off);
  return busy || received || sent;
}
