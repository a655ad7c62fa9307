// trace: --trace prints every request and answer on the line as hex with a
// millisecond timestamp and its meaning ("section info 5", "read 0x001234
// 16", "answer ok", "bad checksum", "time-out after 3 read calls"). The
// lines come from the link layer's trace hook, so they show the exchanges
// exactly as the core performs them. The hook also tells the progress line
// about retries, and keeps how far a write got, so that a write that ends
// early can say what state it left the section in.
#pragma once

#include <cstdint>
#include <string>

#include "link/service_protocol.h"

// How far the write of the last operation got on the line.
enum class WriteStage {
  None,        // no write request began: the section is as it was
  WriteSent,   // the write request began, its answer was not taken: not committed
  Written,     // the write was answered, no commit began: written, not committed
  CommitSent,  // the commit began, its answer was not taken: the unit may have committed
  Committed,   // the commit was answered
};

// Before an operation starts (handing the body to the worker orders it before the hook's calls).
void ResetWriteStage();
// After RunCoreOperation has returned.
WriteStage LastWriteStage();

// Installs the hook (printing only when print); call while no operation runs.
void InstallTrace(bool print);
void RemoveTrace();

// The meaning of one event, e.g. "-> read 0x001234 16" or "<- bad checksum".
std::string DescribeTraceEvent(TraceEvent event, const uint8_t* bytes, int count, int expected);
