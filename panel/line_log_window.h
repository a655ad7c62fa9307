// line_log_window: the non-modal "Line log" window (Ctrl+L, the data field's
// menu), with every exchange on the line since it opened, as it happens:
// time, exchange, section, address, count and outcome, the raw bytes on
// demand; copied or saved as text.
//
// Fed by the typed line events (ops/line_events.h) that orvel-eep --trace
// prints. It listens only while it is open, so a closed log costs nothing;
// it keeps at most LineLogCapacity events, the oldest going first.
#pragma once

class QWidget;

constexpr int LineLogCapacity = 2000;

// Opens the log beside the main window, or raises it when open.
void ShowLineLog(QWidget* mainWindow);
