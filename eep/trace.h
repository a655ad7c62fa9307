// trace: --trace prints every request and answer on the line as hex with a
// millisecond timestamp and its meaning ("section info 5", "read 0x001234
// 16", "answer ok", "bad checksum", "time-out after 3 read calls"). The
// lines are the typed line events the window's line log shows too
// (ops/line_events.h), so they show the exchanges exactly as the core
// performs them. The events also tell the progress line about retries. How
// far a write got is the operation's own (LastWriteStage).
#pragma once

// Installs the hook (printing only when print); call while no operation runs.
void InstallTrace(bool print);
void RemoveTrace();
