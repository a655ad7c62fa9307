// trace: --trace prints every request and answer on the line as hex with a
// millisecond timestamp and its meaning ("section info 5", "read 0x001234
// 16", "answer ok", "bad checksum", "time-out after 3 read calls"). The
// lines come from the link layer's trace hook, so they show the exchanges
// exactly as the core performs them. The hook also tells the progress line
// about retries. How far a write got is the operation's own (LastWriteStage).
#pragma once

#include <cstdint>
#include <string>

#include "link/service_protocol.h"

// Installs the hook (printing only when print); call while no operation runs.
void InstallTrace(bool print);
void RemoveTrace();

// The meaning of one event, e.g. "-> read 0x001234 16" or "<- bad checksum".
std::string DescribeTraceEvent(TraceEvent event, const uint8_t* bytes, int count, int expected);
