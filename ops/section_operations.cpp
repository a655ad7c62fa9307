#include "ops/section_operations.h"

#include <cassert>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "link/serial_channel.h"
#include "ops/busy_reason.h"
#include "ops/hex_text.h"
#include "ops/panel_view.h"

// ---- Module state ----

std::atomic<uint32_t> OperationFlags{0};
std::atomic<uint8_t> OperationRunning{0};
int SectionNumber = 1;
SectionInfo CurrentSection{};
uint8_t SectionBuffer[SectionBufferSize];

namespace {

// Worker only: the fields an operation found, held until its end shows them
// together with the idle look; an empty one keeps what the panel shows.
struct HeldResult {
  std::optional<std::string> data, size, section;
};
HeldResult Result;
bool PortStateWithEnd = false;  // worker only: ClosePort leaves "CLOSED" to the end's one call

bool SpawnDetachedThread(void (*body)()) {
  try {
    std::thread(body).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

std::atomic<int> LastWorkerCode{-1};  // read by a tool after the worker is done

// ---- Failures and the end of an operation ----

// Set by an ending worker when a press arrived during its ending; that worker
// then runs the press's operation next. Per thread: once the flags are clear
// a new worker may start and end before the old one has looked at its own.
thread_local bool PressWhileEnding = false;

// The operation can no longer see an abort: from here on a press starts a new
// one (header, "The press path"). OP_BUSY stays until the idle look is back.
void BeginEnding() { ClearFlags(OP_ABORT | OP_REQUESTS); }

// With the idle look back: idle in one step, unless a press came during the
// ending; then the flags keep OP_BUSY and that press's bits, and true.
bool PressArrivedWhileEnding() {
  uint32_t flags = OperationFlags.load();
  while ((flags & OP_REQUESTS) == 0) {
    if (OperationFlags.compare_exchange_weak(flags, 0)) return false;
  }
  return true;
}

void ShowBusyLook() {
  Panel().SetTatCaption("Abort");
  Panel().EnableSectionButtons(false);
}

// detail: the box's secondary lines, if any.
[[noreturn]] void Fail(const char* message, const std::string& detail = {}) {
  if (detail.empty()) {
    Panel().ShowError(message);
  } else {
    Panel().ShowErrorDetail(message, detail.c_str());
  }
  EndOperation(1);
}

// The end of every operation, completed or not. The port is closed first,
// at once; then one panel call shows the held result and the idle look, so
// that the worker waits for the GUI once, not once per field. The operator
// sees what the single calls showed, in the same order, in one repaint.
// The ending begins before that call, so that a press from the moment the
// idle look can show is a new operation; OP_BUSY is cleared only once the
// idle look is back, so that such a press cannot start an operation whose
// look this worker would undo (header, "The press path").
void CloseAndShowEnd() {
  PortStateWithEnd = true;
  ClosePort();
  PortStateWithEnd = false;
  OperationRunning = 0;
  BeginEnding();
  const auto text = [](const std::optional<std::string>& field) { return field ? field->c_str() : nullptr; };
  Panel().ShowEnd(ResultFields{text(Result.data), text(Result.size), text(Result.section)});
  Result = HeldResult{};
  PressWhileEnding = PressArrivedWhileEnding();
}

// One operation, then the one a press during its ending asked for, and so on.
void WorkerThreadBody() {
  for (;;) {
    LastWorkerCode = OperationWorker();
    if (!PressWhileEnding) return;
    ClearAbortSignal();
    ShowBusyLook();
  }
}

// ---- Steps ----

// Decimal conversion with leading white space and a sign; false when no digit is found.
bool ConvertDecimal(std::string_view text, int* value) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
  int number = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') number = number * 10 + (text[i++] - '0');
  *value = negative ? -number : number;
  return true;
}

void TakeSectionNumber() {
  const std::string text = Panel().GetSectionText();
  ConvertDecimal(std::string_view(text).substr(0, SectionTextLimit), &SectionNumber);
  const auto asUnsigned = static_cast<uint16_t>(SectionNumber);
  if (asUnsigned == 0 || asUnsigned > 255) Fail("Wrong section ID. Must be 1..255");
}

void OpenChosenPort() {
  const int index = Panel().GetSelectedPort();
  if (index < 0 || index >= PortCount) Fail(PortBusyMessage);
  if (!OpenPort(static_cast<char>('1' + index))) Fail(PortBusyMessage, BusyReason(LastOpenFailure()));
}

void TakeSectionInfo() {
  if (!RequestSectionInfo(static_cast<uint8_t>(SectionNumber), &CurrentSection)) {
    Fail("Error reading section params");
  }
}

// The size, then the number as converted (a field holding 007 now shows 7),
// held for the end of the operation; an abort that ends a later step still
// shows them.
void HoldSectionFields() {
  Result.size = std::to_string(CurrentSection.size);
  Result.section = std::to_string(SectionNumber);
}

// Section information alone, into CurrentSection.
void InfoSection() {
  Panel().SetStatus("Reading EEP section...");
  TakeSectionInfo();
  HoldSectionFields();
}

void ReadSection() {
  Panel().SetStatus("Reading EEP section...");
  TakeSectionInfo();
  if (CurrentSection.size > SectionBufferSize) Fail("Section too large to read");
  if (!ReadMemory(SectionBuffer, CurrentSection.address, CurrentSection.size)) {
    Fail("Error reading memory");
  }
  Result.data = FormatHexDump(SectionBuffer, CurrentSection.size);
  HoldSectionFields();
}

void WriteSection() {
  Panel().SetStatus("Writing EEP section ...");
  TakeSectionInfo();
  if (CurrentSection.size > MaxWriteBytes) Fail("Section too large to write");
  const int parsed = ParseHexText(Panel().GetDataText(), SectionBuffer, SectionBufferSize);
  if (parsed < 0) Fail("Wrong data");
  if (parsed != CurrentSection.size) Fail("Incorrect data size for selected section");
  SectionBuffer[0] = 0;  // its slot carries the request's checksum
  if (!WriteMemory(SectionBuffer, CurrentSection.address, CurrentSection.size)) {
    Fail("Error writing memory");
  }
  if (!CommitSection(static_cast<uint8_t>(SectionNumber))) Fail("Error updating EEPROM");
}

void RunOperation() {
  OperationRunning = 1;
  Result = HeldResult{};
  OpenChosenPort();
  if (FlagSet(OP_TAT)) {
    Panel().SetStatus("Waiting for ignition ...");
    AwaitIgnition();
  }
  TakeSectionNumber();
  if (FlagSet(OP_INFO)) InfoSection();
  if (FlagSet(OP_READ)) ReadSection();
  if (FlagSet(OP_WRITE)) WriteSection();
  CloseAndShowEnd();
}

}  // namespace

bool (*SpawnWorker)(void (*body)()) = SpawnDetachedThread;

// ---- Flags ----

void SetFlags(uint32_t bits) { OperationFlags.fetch_or(bits); }
void ClearFlags(uint32_t bits) { OperationFlags.fetch_and(~bits); }
bool FlagSet(uint32_t bit) { return (OperationFlags.load() & bit) != 0; }

// ---- Operations ----

namespace {

// The press as one step on the flags; see the header.
PressOutcome StartOrAbort(uint32_t requestBit) {
  uint32_t flags = OperationFlags.load();
  for (;;) {
    if ((flags & OP_BUSY) == 0) {
      if (OperationFlags.compare_exchange_weak(flags, OP_BUSY | requestBit)) break;
    } else if ((flags & OP_REQUESTS) == 0) {
      if (OperationFlags.compare_exchange_weak(flags, flags | requestBit)) return PressOutcome::Remembered;
    } else if (OperationFlags.compare_exchange_weak(flags, flags | requestBit | OP_ABORT)) {
      SignalAbort();
      return PressOutcome::Aborted;
    }
  }
  ClearAbortSignal();
  ShowBusyLook();
  if (!SpawnWorker(WorkerThreadBody)) {
    Panel().SetTatCaption("TAT Mode");
    Panel().ResetPanel();
    ClearFlags(OP_ALL);
    Panel().ShowError("Cannot start operation");
  }
  return PressOutcome::Started;
}

}  // namespace

PressOutcome PressButton(uint32_t requestBit) {
  assert((requestBit & OP_REQUESTS) == requestBit && requestBit != 0);
  return StartOrAbort(requestBit);
}

int OperationWorker() {
  try {
    RunOperation();
    return 0;
  } catch (const OperationEnded& ended) {
    return ended.code;
  }
}

bool AbortOperation() {
  uint32_t flags = OperationFlags.load();
  while ((flags & OP_BUSY) && (flags & OP_REQUESTS)) {
    if (OperationFlags.compare_exchange_weak(flags, flags | OP_ABORT)) {
      SignalAbort();
      return true;
    }
  }
  return false;
}

int LastOperationCode() { return LastWorkerCode.load(); }

void EndOperation(int code) {
  CloseAndShowEnd();
  throw OperationEnded{code};
}

// ---- For the link layer ----

bool AbortRequested() { return FlagSet(OP_ABORT); }
void EndOperationFromLink(int code) { EndOperation(code); }
void ShowPortState(const char* text) {
  if (!PortStateWithEnd) Panel().SetPortState(text);
}
void ShowLinkError(const char* text) { Panel().ShowError(text); }
