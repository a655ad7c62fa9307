// service_protocol: the control unit's framed request/response protocol.
//
// Owns the frame layout (AA 03, big-endian body length, body, checksum), the
// answer check, the request buffers, ReceiveBuffer, the four exchanges on an
// EEPROM section with their retry policies, and the ignition wake-up of the
// TAT operation. Exchanges answer true or false and show nothing; an abort or a
// failed send ends the operation inside serial_channel and never returns here,
// except an abort in the wait after an exchange's last failed attempt: the
// exchange has failed, and it answers false at once so that the failure is
// still reported.
#pragma once

#include <cstdint>

struct SectionInfo {
  uint32_t address;  // section start address; only bits 23..0 reach the unit
  uint16_t size;     // bytes; 0 is not a valid section
};

constexpr int ReceiveBufferSize = 4096;
constexpr int WriteRequestSize = 1024;
constexpr int MaxReadBytes = ReceiveBufferSize - 14;  // 4082
constexpr int MaxWriteBytes = WriteRequestSize - 23;  // 1001

constexpr int RetryWaitMs = 2000;       // after each failed attempt of a retried exchange
constexpr int SingleShotWaitMs = 1000;  // after a failed single-shot exchange
constexpr int LineQuietMs = 5;          // quiet the line must keep before a request goes out, beyond its latency
constexpr int CommitQuietMs = 50;       // the same before a commit: a late write answer must not pass for its answer
constexpr int QuietLimitMs = 300;       // longest wait for that quiet; then the request goes anyway
// Silence the line must keep, beyond its latency, before the request of a
// suspect answer is asked again: longer than a whole receive window (3 read
// calls of 100 ms), so that a late real answer shows up in it.
constexpr int ConfirmQuietMs = 350;
constexpr int TakenAnswerLimit = 2048;  // data answers of a line session kept for telling a stale one

constexpr uint8_t WakeUpByte = 0xFF;    // sent by the unit at ignition
constexpr uint8_t WakeUpAnswer = 0x4F;  // "O", sent by the tool and echoed by the unit
constexpr int WakeUpTrailer = 13;       // bytes after the unit's echo, ignored

extern uint8_t ReceiveBuffer[ReceiveBufferSize];

// Sum of bytes 1..N-2, negated modulo 256; 0 for N <= 2.
uint8_t FrameChecksum(const uint8_t* frame, int n);

// True when an N-byte answer starts AA 03, its length field is N-5 and its checksum holds.
bool CheckFrame(const uint8_t* frame, int n);

// Request builders; each answers the frame length N. Exposed for tests and tools.
int BuildSectionInfoRequest(uint8_t* frame, uint8_t section);
int BuildReadRequest(uint8_t* frame, uint32_t address, uint16_t n);
int BuildWriteRequest(uint8_t* frame, const uint8_t* source, uint32_t address, uint16_t n);  // n <= MaxWriteBytes
int BuildCommitRequest(uint8_t* frame, uint8_t section);

// Retried exchange. Fills info from a valid answer; true only if its size is not 0.
bool RequestSectionInfo(uint8_t section, SectionInfo* info);

// The same exchange asked once, with no wait after a failed attempt: for a
// discovery that asks many sections of which most do not exist. A section
// missed on a noisy line is simply not found; nothing is written on its word.
bool ProbeSectionInfo(uint8_t section, SectionInfo* info);

// Retried exchange; copies the n data bytes to destination on success. False for n > MaxReadBytes.
bool ReadMemory(uint8_t* destination, uint32_t address, uint16_t n);

// Single-shot exchange; source[0] is replaced by the checksum on the line. False for n > MaxWriteBytes.
bool WriteMemory(const uint8_t* source, uint32_t address, uint16_t n);

// Single-shot exchange: commits the section to EEPROM.
bool CommitSection(uint8_t section);

// Forgets the data answers taken so far, which a later answer to another
// request may not repeat unconfirmed; a new line session (OpenPort) forgets
// them too.
void ForgetTakenAnswers();

// Waits for 0xFF, answers 0x4F, waits for the unit's 0x4F, takes 13 more bytes.
// Returns only when done; an abort ends the operation instead.
void AwaitIgnition();

// ---- Trace hook ----

// What the exchange code reports to the trace hook.
enum class TraceEvent : uint8_t {
  Sending,  // a framed request about to go on the line (an abort may still stop it before it begins; a failed send may
            // cut it)
  Request,  // a framed request, sent in full
  Answer,   // an answer of the expected length that passed the check
  BadAnswer,       // an answer of the expected length that failed the check
  TimedOut,        // fewer bytes than expected after RetryCount read calls
  Suspect,         // a data answer equal, byte for byte, to one taken in this line session for another
                   // request: its request is asked again after a quiet time (a Sending and a Request follow)
  Repeat,          // a suspect answer not confirmed (something came in the quiet time, or the second
                   // answer differs): the attempt has failed
  WakeUpSent,      // the tool's byte of the wake-up
  WakeUpReceived,  // bytes the unit sent during the wake-up
};

// Null unless a tool traces the line; called on the worker thread with the
// bytes concerned (count of them; expected: the full answer length, else 0).
// Set it only while no operation runs.
extern void (*ExchangeTrace)(TraceEvent event, const uint8_t* bytes, int count, int expected);
