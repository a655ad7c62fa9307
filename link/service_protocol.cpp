#include "link/service_protocol.h"

#include <cstring>

#include "link/serial_channel.h"

// ---- Module state ----

uint8_t ReceiveBuffer[ReceiveBufferSize];  // every framed answer lands here
void (*ExchangeTrace)(TraceEvent, const uint8_t*, int, int) = nullptr;

namespace {

uint8_t SmallRequest[32];                  // section info, memory read, commit
uint8_t WriteRequest[WriteRequestSize];    // memory write: header + up to 1001 data bytes

constexpr int ShortAnswerLength = 14;      // answers to write and commit
constexpr int SectionInfoAnswerLength = 30;

// ---- Frames ----

void PutBig16(uint8_t* at, uint16_t value) {
  at[0] = static_cast<uint8_t>(value >> 8);
  at[1] = static_cast<uint8_t>(value);
}

void PutBig24(uint8_t* at, uint32_t value) {
  at[0] = static_cast<uint8_t>(value >> 16);
  at[1] = static_cast<uint8_t>(value >> 8);
  at[2] = static_cast<uint8_t>(value);
}

// Common head of every request: AA 03, L, L, 00 0A 00 27 27 06 02, service byte.
void PutHeader(uint8_t* frame, int n, uint8_t service) {
  static const uint8_t Fixed[] = {0x00, 0x0A, 0x00, 0x27, 0x27, 0x06, 0x02};
  const auto bodyLength = static_cast<uint16_t>(n - 5);
  frame[0] = 0xAA;
  frame[1] = 0x03;
  PutBig16(frame + 2, bodyLength);
  PutBig16(frame + 4, bodyLength);
  std::memcpy(frame + 6, Fixed, sizeof Fixed);
  frame[13] = service;
}

void PutChecksum(uint8_t* frame, int n) { frame[n - 1] = FrameChecksum(frame, n); }

// ---- Trace ----

void Trace(TraceEvent event, const uint8_t* bytes, int count, int expected = 0) {
  if (ExchangeTrace) ExchangeTrace(event, bytes, count, expected);
}

void TraceAnswer(int received, int expected, bool ok) {
  if (!ExchangeTrace) return;
  const TraceEvent event =
      received != expected ? TraceEvent::TimedOut : ok ? TraceEvent::Answer : TraceEvent::BadAnswer;
  Trace(event, ReceiveBuffer, received, expected);
}

// ---- Exchanges ----

// Sends the request and takes an answer of `expected` bytes that passes the check.
//
// Only bytes that arrive after the request went out may make its answer. A
// unit repeats an answer after line noise or a resend, and a repeat left in
// the input would pass the check as the answer to the next request when both
// have the same length (a write's and a commit's answer always do; a 30-byte
// section info and the read of a 16-byte section too): a commit the unit never
// made would show "Ready", the info frame would show as the section's data.
// So the input is dropped before every request. A repeat may still be on its
// way at that moment, so the line must also have been quiet for LineQuietMs
// (about 20 character times at 38400 baud, room for a scheduler's or a USB
// adapter's delivery gap); what arrives meanwhile is dropped too, for at most
// QuietLimitMs (longer than the longest answer the tool takes from a unit,
// 1038 bytes), after which the request goes out anyway and the answer check
// sorts out what follows.
//
// Nothing else in an answer can tell a stale frame from a fresh one: the
// bytes the tool does not use have no settled meaning, and checking them could
// refuse a correct unit. A repeat that starts later than the quiet time after
// the previous answer still passes for the next answer of the same length;
// no check of ours can see that (docs/reliability.md).
bool Attempt(const uint8_t* request, int n, int expected) {
  PurgeUntilQuiet(LineQuietMs, QuietLimitMs);
  // Before the send: an abort that ends the send leaves no Request event, and
  // a tool must still know that the unit may have taken part of the request.
  Trace(TraceEvent::Sending, request, n);
  PortWrite(request, n);
  Trace(TraceEvent::Request, request, n);
  const int received = PortReadExact(ReceiveBuffer, expected);
  const bool ok = received == expected && CheckFrame(ReceiveBuffer, expected);
  TraceAnswer(received, expected, ok);
  return ok;
}

bool RetriedExchange(const uint8_t* request, int n, int expected) {
  for (int attempt = 0; attempt < RetryCount; ++attempt) {
    if (Attempt(request, n, expected)) return true;
    SpinWait(RetryWaitMs);
    PurgePort();
  }
  return false;
}

bool SingleShotExchange(const uint8_t* request, int n) {
  if (Attempt(request, n, ShortAnswerLength)) return true;
  SpinWait(SingleShotWaitMs);
  PurgePort();
  return false;
}

// Receives single bytes until `wanted` arrives; a timed-out receive leaves 0 and is skipped.
void AwaitByte(uint8_t wanted) {
  uint8_t byte = 0;
  do {
    if (PortReadExact(&byte, 1) == 1) Trace(TraceEvent::WakeUpReceived, &byte, 1);
  } while (byte != wanted);
}

}  // namespace

uint8_t FrameChecksum(const uint8_t* frame, int n) {
  uint8_t sum = 0;
  for (int i = 1; i <= n - 2; ++i) sum = static_cast<uint8_t>(sum + frame[i]);
  return static_cast<uint8_t>(-sum);
}

bool CheckFrame(const uint8_t* frame, int n) {
  if (n < 5) return false;
  return frame[0] == 0xAA && frame[1] == 0x03 && frame[2] * 256 + frame[3] == n - 5 &&
         FrameChecksum(frame, n) == frame[n - 1];
}

int BuildSectionInfoRequest(uint8_t* frame, uint8_t section) {
  const int n = 16;
  PutHeader(frame, n, 0x03);
  frame[14] = section;
  PutChecksum(frame, n);
  return n;
}

int BuildReadRequest(uint8_t* frame, uint32_t address, uint16_t count) {
  const int n = 23;
  PutHeader(frame, n, 0x01);
  frame[14] = 0x27;
  frame[15] = 0x01;
  frame[16] = 0x00;  // the address's top byte never reaches the unit
  PutBig24(frame + 17, address);
  PutBig16(frame + 20, count);
  PutChecksum(frame, n);
  return n;
}

int BuildWriteRequest(uint8_t* frame, const uint8_t* source, uint32_t address, uint16_t count) {
  const int n = 23 + count;
  PutHeader(frame, n, 0x01);
  frame[14] = 0x00;
  frame[15] = 0x02;
  frame[16] = 0x00;
  PutBig24(frame + 17, address);
  PutBig16(frame + 20, count);
  std::memcpy(frame + 22, source, count);
  frame[n - 1] = 0x00;
  // The unit expects the checksum in the slot of data byte 0, computed while
  // that slot still holds the data byte; the caller keeps data byte 0 at 0.
  frame[22] = FrameChecksum(frame, n);
  return n;
}

int BuildCommitRequest(uint8_t* frame, uint8_t section) {
  const int n = 17;
  PutHeader(frame, n, 0x05);
  frame[14] = 0x01;
  frame[15] = section;
  PutChecksum(frame, n);
  return n;
}

bool RequestSectionInfo(uint8_t section, SectionInfo* info) {
  const int n = BuildSectionInfoRequest(SmallRequest, section);
  if (!RetriedExchange(SmallRequest, n, SectionInfoAnswerLength)) return false;
  const uint8_t* a = ReceiveBuffer;
  info->address = static_cast<uint32_t>(a[18]) << 24 | static_cast<uint32_t>(a[19]) << 16 |
                  static_cast<uint32_t>(a[20]) << 8 | a[21];
  info->size = static_cast<uint16_t>(a[26] << 8 | a[27]);
  return info->size != 0;
}

bool ReadMemory(uint8_t* destination, uint32_t address, uint16_t count) {
  if (count > MaxReadBytes) return false;
  const int n = BuildReadRequest(SmallRequest, address, count);
  if (!RetriedExchange(SmallRequest, n, ShortAnswerLength + count)) return false;
  std::memcpy(destination, ReceiveBuffer + 13, count);
  return true;
}

bool WriteMemory(const uint8_t* source, uint32_t address, uint16_t count) {
  if (count > MaxWriteBytes) return false;
  const int n = BuildWriteRequest(WriteRequest, source, address, count);
  return SingleShotExchange(WriteRequest, n);
}

bool CommitSection(uint8_t section) {
  const int n = BuildCommitRequest(SmallRequest, section);
  return SingleShotExchange(SmallRequest, n);
}

void AwaitIgnition() {
  AwaitByte(WakeUpByte);
  const uint8_t answer = WakeUpAnswer;
  PortWrite(&answer, 1);
  Trace(TraceEvent::WakeUpSent, &answer, 1);
  AwaitByte(WakeUpAnswer);
  uint8_t trailer[WakeUpTrailer];
  const int received = PortReadExact(trailer, WakeUpTrailer);  // content and completeness not examined
  Trace(TraceEvent::WakeUpReceived, trailer, received);
}
