// Presses from one thread, as a panel sends them, against operations that end
// on their own (reads and writes of section 1, the early end of section 0)
// and TAT waits that only a press ends, with the press path's promises
// counted. The unit must be behind COM1; the hammer installs its own panel.
#pragma once

struct HammerCounts {
  long presses = 0;
  long started = 0;         // PressOutcome::Started
  long remembered = 0;      // PressOutcome::Remembered
  long aborted = 0;         // PressOutcome::Aborted
  long operations = 0;      // operations a worker began
  long overlapping = 0;     // an operation began while another had not ended
  long withoutRequest = 0;  // an operation began with no request bit
  long idleWithAbort = 0;   // the tool was idle with OP_ABORT set
  long lostPresses = 0;     // an abort press when every operation had ended
  bool idleAtEnd = false;   // flags clear and no operation open after the last press
};

// Presses for about durationMs; random but repeatable through seed.
HammerCounts HammerPresses(int durationMs, unsigned seed);
