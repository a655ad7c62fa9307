// indicators: the elapsed-time clock and the receive / send lamps.
//
// Owns the clock counters, the lamp strip (three 7x7 cells: off, receive,
// send) and the two lamp widgets of the status bar. Both ticks run on the GUI
// thread from the panel's timers: the clock reads OperationRunning, the lamps
// read the busy bit and read-and-clear RxActivity / TxActivity, which the
// worker side sets.
#pragma once

#include <QWidget>
#include <cstdint>

class QLabel;

extern uint8_t ClockMinutes;  // minutes of the running operation; wraps 255 -> 0
extern uint8_t ClockSeconds;  // 0..59

constexpr int ClockPeriodMs = 1000;
constexpr int LampPeriodMs = 10;
constexpr int LampCellSize = 7;  // each cell of the strip is 7x7, the inner square 5x5

enum class LampCell { Off = 0, Receive = 1, Send = 2 };  // index of the cell in the strip

// One lamp: shows one cell of the lamp strip; repaints only when the cell changes.
class Lamp : public QWidget {
 public:
  explicit Lamp(QWidget* parent);
  void SetCell(LampCell cell);
  LampCell Cell() const { return cell_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  LampCell cell_ = LampCell::Off;
};

// The lamp strip, loaded once from the resources and kept for the program's lifetime.
const QPixmap& LampStrip();

// Tells the ticks where to show their results; nullptr detaches (the ticks still count).
void AttachIndicators(QLabel* clock, Lamp* receive, Lamp* send);

// Clock timer: resets the counters while idle; otherwise shows "MM:SS" and counts one second.
// True while the timer is still needed: an operation runs or the busy bit is
// set; false after the tick that reset the counters of an idle tool, so that
// an idle window sleeps until the next press starts the timer again.
bool ClockTick();

// A press that starts an operation: the clock shows 00:00 at once and counts
// on from there, whatever the last operation left; its timer is restarted
// with it, so the next tick is a second away.
void StartClockAtZero();

// Lamp timer: each lamp shows its lit cell if its activity flag was raised since
// the last tick (clearing the flag), the off cell otherwise. True while the
// timer is still needed: an operation is busy or a lamp is lit; false once
// the tool is idle and both lamps show the off cell, so that an idle window
// sleeps until the next press starts the timer again.
bool LampTick();
