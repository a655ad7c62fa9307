#include "link/service_protocol.h"

#include <cstring>

#include "link/serial_channel.h"

// ---- Module state ----

uint8_t ReceiveBuffer[ReceiveBufferSize];  // every framed answer lands here
void (*ExchangeTrace)(TraceEvent, const uint8_t*, int, int) = nullptr;

namespace {

uint8_t SmallRequest[32];                // section info, memory read, commit
uint8_t WriteRequest[WriteRequestSize];  // memory write: header + up to 1001 data bytes

constexpr int ShortAnswerLength = 14;  // answers to write and commit
constexpr int SectionInfoAnswerLength = 30;

// The answers that carried data (section info, memory read) in this line
// session, for telling a stale one: each as the request it answered and a
// hash of its bytes. Equal bytes give equal hashes, so no stale frame slips
// through; a collision only costs a confirmation. The oldest go first once
// TakenAnswerLimit are kept (more than a backup of all 255 sections takes).
constexpr int DataRequestMax = 23;  // a memory read; a section info is 16
struct TakenAnswer {
  uint8_t request[DataRequestMax];
  int requestLength;
  int length;
  uint64_t hash;
};
TakenAnswer Taken[TakenAnswerLimit];
int TakenCount = 0;  // entries in use
int TakenNext = 0;   // where the next goes
uint32_t TakenSession = 0;
uint8_t SuspectAnswer[ReceiveBufferSize];  // a suspect answer while its request is asked again

static_assert(ConfirmQuietMs > RetryCount * ReadCallTimeoutMs, "longer than a whole receive window");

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
  const TraceEvent event = received != expected ? TraceEvent::TimedOut
                           : ok                 ? TraceEvent::Answer
                                                : TraceEvent::BadAnswer;
  Trace(event, ReceiveBuffer, received, expected);
}

// ---- Stale answers ----

// FNV-1a, 64 bits.
uint64_t HashBytes(const uint8_t* bytes, int n) {
  uint64_t hash = 14695981039346656037ull;
  for (int i = 0; i < n; ++i) hash = (hash ^ bytes[i]) * 1099511628211ull;
  return hash;
}

bool SameRequest(const TakenAnswer& taken, const uint8_t* request, int n) {
  return taken.requestLength == n && std::memcmp(taken.request, request, static_cast<size_t>(n)) == 0;
}

// The entries kept belong to this line session; those of an earlier one go.
void KeepToThisSession() {
  if (TakenSession == PortSession()) return;
  TakenSession = PortSession();
  TakenCount = TakenNext = 0;
}

// True when the answer in ReceiveBuffer is, byte for byte, a data answer
// taken in this line session for another request. A unit repeats answers
// late (after noise, from its output queue), and such a copy of an earlier
// answer may arrive in the window of a later request of the same answer
// length: a section-info answer and the read of a 16-byte section are both
// 30 bytes, two reads of one size always match in length. Taking it would
// save the info frame as a section's data, or one section's bytes as
// another's. But sections may hold the same bytes (two blank ones of one
// size answer their reads alike), so such an answer is only suspect. The
// same request asked again may of course get the same answer.
bool IsSuspect(const uint8_t* request, int n, int expected) {
  KeepToThisSession();
  const uint64_t hash = HashBytes(ReceiveBuffer, expected);
  for (int i = 0; i < TakenCount; ++i) {
    const TakenAnswer& t = Taken[i];
    if (t.length == expected && t.hash == hash && !SameRequest(t, request, n)) return true;
  }
  return false;
}

void RememberAnswer(const uint8_t* request, int n, int expected) {
  KeepToThisSession();
  if (n > DataRequestMax) return;
  const uint64_t hash = HashBytes(ReceiveBuffer, expected);
  for (int i = 0; i < TakenCount; ++i) {
    if (Taken[i].length == expected && Taken[i].hash == hash && SameRequest(Taken[i], request, n)) return;
  }
  TakenAnswer& t = Taken[TakenNext];
  std::memcpy(t.request, request, static_cast<size_t>(n));
  t.requestLength = n;
  t.length = expected;
  t.hash = hash;
  TakenNext = (TakenNext + 1) % TakenAnswerLimit;
  if (TakenCount < TakenAnswerLimit) ++TakenCount;
}

// A suspect answer is taken only if the unit says it again on a line that
// has fallen silent: nothing may arrive for ConfirmQuietMs (a real answer
// that came late, behind the copy, would), then the same request goes out
// once more and its answer must be the same bytes. A stale copy is not sent
// twice on cue; a section that holds those bytes answers them again.
bool ConfirmSuspect(const uint8_t* request, int n, int expected) {
  std::memcpy(SuspectAnswer, ReceiveBuffer, static_cast<size_t>(expected));
  Trace(TraceEvent::Suspect, ReceiveBuffer, expected, expected);
  if (!LineStaysQuiet(ConfirmQuietMs)) return false;
  Trace(TraceEvent::Sending, request, n);
  PortWrite(request, n);
  Trace(TraceEvent::Request, request, n);
  const int received = PortReadExact(ReceiveBuffer, expected);
  return received == expected && std::memcmp(ReceiveBuffer, SuspectAnswer, static_cast<size_t>(expected)) == 0;
}

// ---- Exchanges ----

// What an answer carries, and how long the line must be quiet before its request.
struct AnswerKind {
  bool data;    // fields the tool takes (section info, memory read)
  int quietMs;  // beyond the port's own delivery latency
};
constexpr AnswerKind DataAnswer{true, LineQuietMs};
constexpr AnswerKind WriteAnswer{false, LineQuietMs};
constexpr AnswerKind CommitAnswer{false, CommitQuietMs};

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
// (about 20 character times at 38400 baud, room for a scheduler's delivery
// gap) plus the port's own delivery latency (a USB adapter's latency timer);
// what arrives meanwhile is dropped too, for at most QuietLimitMs (longer
// than the longest answer the tool takes from a unit, 1038 bytes), after
// which the request goes out anyway and the answer check sorts out what
// follows.
//
// A repeat that starts later than that still arrives after the request.
// Where the answer carries data, a frame identical to a data answer taken
// earlier in the line session for another request is suspect and is taken
// only once confirmed (ConfirmSuspect); otherwise the attempt has failed.
// A write's and a commit's answers carry nothing and a correct unit
// may send the same bytes for both, so the commit waits for a longer quiet,
// CommitQuietMs: a write answer repeated later than that still passes for
// the commit's (docs/reliability.md). Nothing else in an answer can tell a
// stale frame from a fresh one: the bytes the tool does not use have no
// settled meaning, and checking them could refuse a correct unit.
bool Attempt(const uint8_t* request, int n, int expected, AnswerKind kind) {
  PurgeUntilQuiet(kind.quietMs, QuietLimitMs);
  // Before the send: an abort that ends the send leaves no Request event, and
  // a tool must still know that the unit may have taken part of the request.
  Trace(TraceEvent::Sending, request, n);
  PortWrite(request, n);
  Trace(TraceEvent::Request, request, n);
  const int received = PortReadExact(ReceiveBuffer, expected);
  const bool ok = received == expected && CheckFrame(ReceiveBuffer, expected);
  if (ok && kind.data && IsSuspect(request, n, expected) && !ConfirmSuspect(request, n, expected)) {
    Trace(TraceEvent::Repeat, SuspectAnswer, expected, expected);
    return false;
  }
  TraceAnswer(received, expected, ok);
  if (ok && kind.data) RememberAnswer(request, n, expected);
  return ok;
}

// After a failed attempt while attempts remain, an abort ends the operation
// as in any wait. After the last one the exchange has failed, and an abort
// only cuts the wait short, so that the failure is still reported.
bool RetriedExchange(const uint8_t* request, int n, int expected) {
  for (int attempt = 1; attempt <= RetryCount; ++attempt) {
    if (Attempt(request, n, expected, DataAnswer)) return true;
    if (attempt < RetryCount) {
      SpinWait(RetryWaitMs);
    } else if (!SpinWaitUnlessAborted(RetryWaitMs)) {
      return false;
    }
    PurgePort();
  }
  return false;
}

bool SingleShotExchange(const uint8_t* request, int n, AnswerKind kind) {
  if (Attempt(request, n, ShortAnswerLength, kind)) return true;
  if (SpinWaitUnlessAborted(SingleShotWaitMs)) PurgePort();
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

namespace {

bool SectionInfoExchange(uint8_t section, SectionInfo* info, bool once) {
  const int n = BuildSectionInfoRequest(SmallRequest, section);
  if (once) {
    if (!Attempt(SmallRequest, n, SectionInfoAnswerLength, DataAnswer)) return PurgePort(), false;
  } else if (!RetriedExchange(SmallRequest, n, SectionInfoAnswerLength)) {
    return false;
  }
  const uint8_t* a = ReceiveBuffer;
  info->address = static_cast<uint32_t>(a[18]) << 24 | static_cast<uint32_t>(a[19]) << 16 |
                  static_cast<uint32_t>(a[20]) << 8 | a[21];
  info->size = static_cast<uint16_t>(a[26] << 8 | a[27]);
  return info->size != 0;
}

}  // namespace

bool RequestSectionInfo(uint8_t section, SectionInfo* info) { return SectionInfoExchange(section, info, false); }

bool ProbeSectionInfo(uint8_t section, SectionInfo* info) { return SectionInfoExchange(section, info, true); }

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
  return SingleShotExchange(WriteRequest, n, WriteAnswer);
}

bool CommitSection(uint8_t section) {
  const int n = BuildCommitRequest(SmallRequest, section);
  return SingleShotExchange(SmallRequest, n, CommitAnswer);
}

void ForgetTakenAnswers() { TakenCount = TakenNext = 0; }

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
