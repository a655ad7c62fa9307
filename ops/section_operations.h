// section_operations: the operations an operator asks for.
//
// Owns OperationFlags (request, busy and abort bits), OperationRunning, the
// worker thread that runs one TAT, read or write operation at a time, the
// section number and SectionBuffer, the hexadecimal text form of section
// data, and the fixed error messages. The panel is reached through PanelView.
// Also defines what the link layer asks of the running operation (abort test,
// end, port state, error box), declared in link/serial_channel.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "link/service_protocol.h"

constexpr uint32_t OP_BUSY = 0x01;
constexpr uint32_t OP_ABORT = 0x08;
constexpr uint32_t OP_TAT = 0x10;
constexpr uint32_t OP_READ = 0x20;
constexpr uint32_t OP_WRITE = 0x40;
constexpr uint32_t OP_INFO = 0x80;  // section information only (the command-line tool; no panel button)
constexpr uint32_t OP_ALL = OP_BUSY | OP_ABORT | OP_TAT | OP_READ | OP_WRITE | OP_INFO;

constexpr int SectionBufferSize = 1024;
constexpr int SectionTextLimit = 4;  // characters of the section field that are read

extern std::atomic<uint32_t> OperationFlags;  // changed only by fetch_or / fetch_and
extern std::atomic<uint8_t> OperationRunning; // 1 while a worker runs
extern int SectionNumber;                     // last number converted; starts at 1
extern SectionInfo CurrentSection;            // of the running operation
extern uint8_t SectionBuffer[SectionBufferSize];

// Thrown by EndOperation and caught only at the worker's top (tests that call
// the link layer directly may catch it too).
struct OperationEnded {
  int code;
};

// Sets one bit / clears bits of OperationFlags atomically.
void SetFlags(uint32_t bits);
void ClearFlags(uint32_t bits);
bool FlagSet(uint32_t bit);

// Called by the panel right after it set one request bit: aborts a running
// operation, or turns the panel busy and starts the worker.
void StartOrAbort();

// A press of a request button (OP_TAT, OP_READ, OP_WRITE; OP_INFO from the command-line
// tool): sets the bit, then StartOrAbort().
void PressButton(uint32_t requestBit);

// Body of the worker thread; answers 0 on success, 1 when the operation ended early.
int OperationWorker();

// Sets OP_ABORT only while an operation runs, in one step (an abort from
// outside the panel, which must never start an operation); false when idle.
bool AbortOperation();

// What the last worker thread started by StartOrAbort answered; -1 before the first.
int LastOperationCode();

// Ends the running operation: port closed, idle look back, flags cleared; does not return.
[[noreturn]] void EndOperation(int code);

// Hexadecimal dump: pairs separated by spaces, "\r\n" after every 16th byte.
std::string FormatHexDump(const uint8_t* bytes, int n);

// Parses hex digits, skipping characters <= 0x20, into buffer (digits past
// capacity are counted, not stored). Number of bytes, or -1 for a bad
// character or an odd digit count.
int ParseHexText(std::string_view text, uint8_t* buffer, int capacity);

// Starts body on a new detached thread; false if no thread could be made.
// Replaceable so that a test can refuse the thread.
extern bool (*SpawnWorker)(void (*body)());
