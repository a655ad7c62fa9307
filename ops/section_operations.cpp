#include "ops/section_operations.h"

#include <cassert>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "link/serial_channel.h"
#include "ops/busy_reason.h"
#include "ops/hex_text.h"
#include "ops/journal.h"
#include "ops/line_events.h"
#include "ops/panel_view.h"
#include "ops/undo_guard.h"

// ---- Module state ----
// All of it, by who may touch it. The worker is the one thread that runs an
// operation; the tool is the program above (the window's thread, orvel-eep's
// main thread), which sets its fields only while no worker runs.

// Declared in the header:
std::atomic<uint32_t> OperationFlags{0};   // any thread, by atomic read-modify-write only (the press path)
std::atomic<uint8_t> OperationRunning{0};  // the worker sets it; any thread reads it
int SectionNumber = 1;                     // the worker converts it; others read it while no worker runs
SectionInfo CurrentSection{};              // worker only: of the running operation
uint8_t SectionBuffer[SectionBufferSize];  // worker only: the section's bytes

namespace {

// The fields an operation found, held until its end shows them together with
// the idle look; an empty one keeps what the panel shows (the status: "Ready").
struct HeldResult {
  std::optional<std::string> data, size, section, address, status;
};

// The section as this process last saw it: the bytes of the last read, or
// of a committed write since. A read of another section or port replaces it
// (the data field then came from that read); a write that did not commit
// leaves the unit's bytes unknown. It lives as long as the process (for the
// panel: since the window opened).
struct SeenSection {
  bool valid = false;
  int port = -1;
  std::string device;
  int section = 0;
  SectionInfo info{};
  std::string bytes;
};

// The write between its record and its outcome, and the step it is in: the
// stage before the step's request began and the one from then on.
struct WriteInFlight {
  bool active = false;
  long id = -1;  // its record; -1 when it has none
  WriteStage before = WriteStage::None, sent = WriteStage::WriteSent;
  uint32_t sendsAtStep = 0;  // SendsBegun() when the step began
};

// A section's first info answer in a run (header, "A run").
struct Pin {
  bool set = false;
  SectionInfo info{};
};

// Worker only:
HeldResult Result;
OperationFailure EndingFailure = OperationFailure::None;  // of the running operation
int OpenPortIndex = -1;                                   // the port of the running operation
int RunPortIndex = -1;                                    // the port the run holds open
bool EndedByLink = false;  // an abort, a dead line or another program on the port ends this operation
SeenSection LastSeen;
WriteInFlight InFlight;
Pin Pins[256];  // by section number; of the run
// Set by an ending worker when a press arrived during its ending; that worker
// then runs the press's operation next. Per thread: once the flags are clear
// a new worker may start and end before the old one has looked at its own.
thread_local bool PressWhileEnding = false;

// Set by the tool while no worker runs; read by the worker:
std::atomic<bool> PortRun{false};    // a run of operations on one open port (header, "A run")
std::atomic<bool> InfoProbe{false};  // OP_INFO asks once
JournalRecord UndoRecord;            // SetUndoRecord

// Set by the worker (Closing: by AbortForClose); read by any thread:
std::atomic<int> LastWorkerCode{-1};                                // of the operation that ended last
std::atomic<OperationFailure> LastFailure{OperationFailure::None};  // of the operation that ended last
std::atomic<long> LastRecordId{-1};               // the journal record of the last operation's write; -1: none
std::atomic<WriteStage> Stage{WriteStage::None};  // of the last operation's write
std::atomic<bool> Closing{false};                 // AbortForClose: presses start nothing

// Guarded by SeenLock: LastSeen as the window may read it from its own thread.
std::mutex SeenLock;
SectionAsSeen SeenCopy;

bool SpawnDetachedThread(void (*body)()) {
  try {
    std::thread(body).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace

// Replaced by tests while no worker runs.
bool (*SpawnWorker)(void (*body)()) = SpawnDetachedThread;

namespace {

// ---- What a write replaces, and its journal record ----

void PublishSeen(bool written) {
  SectionAsSeen copy;
  if (LastSeen.valid) {
    copy = {true,
            LastSeen.port,
            LastSeen.device,
            LastSeen.section,
            LastSeen.info.address,
            LastSeen.bytes,
            written,
            static_cast<int64_t>(std::time(nullptr))};
  }
  std::lock_guard<std::mutex> guard(SeenLock);
  SeenCopy = std::move(copy);
}

void BeginWriteStep(WriteStage before, WriteStage sent) {
  InFlight.before = before;
  InFlight.sent = sent;
  InFlight.sendsAtStep = SendsBegun();
  Stage = before;
}

// The link counts every send that began: from then on the unit may hold part of the request.
WriteStage StageReached() { return SendsBegun() != InFlight.sendsAtStep ? InFlight.sent : InFlight.before; }

std::string PortDevice(int index) {
  const char* path = PortPath(index);
  return path ? path : "";
}

void RememberSection(const uint8_t* bytes, bool written) {
  LastSeen = {true,          OpenPortIndex,  PortDevice(OpenPortIndex),
              SectionNumber, CurrentSection, std::string(reinterpret_cast<const char*>(bytes), CurrentSection.size)};
  PublishSeen(written);
}

bool SeenAsItIsNow() {
  return LastSeen.valid && LastSeen.port == OpenPortIndex && LastSeen.device == PortDevice(OpenPortIndex) &&
         LastSeen.section == SectionNumber && LastSeen.info.address == CurrentSection.address &&
         LastSeen.info.size == CurrentSection.size;
}

// The outcome of the write in flight, if one is; once. A record left
// without its outcome is said on stderr and in the status line.
void EndWriteRecord(JournalOutcome outcome, const std::string& message) {
  if (!InFlight.active) return;
  InFlight.active = false;
  Stage = outcome == JournalOutcome::Committed ? WriteStage::Committed : StageReached();
  if (outcome == JournalOutcome::Committed) {
    RememberSection(SectionBuffer, true);
  } else {
    LastSeen.valid = false;
    PublishSeen(false);
  }
  std::string why;
  if (InFlight.id >= 0 && !JournalEnd(InFlight.id, outcome, Stage, message, &why)) {
    WarnJournalLacksOutcome(InFlight.id, why);
    Result.status = "The journal lacks the outcome of record " + std::to_string(InFlight.id);
  }
}

// The step of the write in flight failed with message.
void EndWriteRecordFailed(const char* message) {
  EndWriteRecord(InFlight.before == WriteStage::None ? JournalOutcome::WriteFailed : JournalOutcome::CommitFailed,
                 message);
}

// ---- Failures and the end of an operation ----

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

[[noreturn]] void Fail(OperationFailure kind, const std::string& detail = {});
void ForgetPins();

// ---- Other programs on the port ----
// The open's look for other openers runs beside the first exchanges, which
// change nothing in the unit; its verdict is awaited before the first write
// request, before anything found is shown, and before a failure that another
// program on the line could have caused is reported.

// A failure of the unit's answers, which another opener taking or garbling
// bytes can cause.
bool AnswerFailure(OperationFailure kind) {
  switch (kind) {
    case OperationFailure::NoSectionInfo:
    case OperationFailure::TooLargeToRead:
    case OperationFailure::ReadFailed:
    case OperationFailure::TooLargeToWrite:
    case OperationFailure::WrongDataSize:
    case OperationFailure::WriteFailed:
    case OperationFailure::CommitFailed:
    case OperationFailure::SectionChanged: return true;
    default: return false;
  }
}

// What the operation found is neither shown nor kept once another program
// is seen on the port, and the port is given up even in a run, so that the
// next operation opens and looks again.
void ForgetWhatWasFound() {
  Result = HeldResult{};
  LastSeen.valid = false;
  ForgetPins();
  EndedByLink = true;
}

// Ends the operation "Port is busy" unless the port is ours alone as far as
// can be seen: the open's look, and before a write a later opener too.
void RequirePortAlone(bool beforeWrite) {
  if (AwaitPortVerdict(beforeWrite)) return;
  ForgetWhatWasFound();
  Fail(OperationFailure::PortBusy, BusyReason(LastOpenFailure()));
}

// detail: the box's secondary lines, if any. A failure of the answers names
// another program on the port instead, if one is found.
[[noreturn]] void Fail(OperationFailure kind, const std::string& detail) {
  if (AnswerFailure(kind)) RequirePortAlone(true);
  EndingFailure = kind;
  const char* message = FailureMessage(kind);
  if (detail.empty()) {
    Panel().ShowError(message);
  } else {
    Panel().ShowErrorDetail(message, detail.c_str());
  }
  EndOperation(1);
}

// A read's data, once the port is known to be ours alone, is shown before
// the port is closed, which first waits for the line to fall quiet; the rest
// of the result comes with the idle look.
void ShowDataAtOnce() {
  if (!Result.data) return;
  Panel().SetDataText(Result.data->c_str());
  Result.data.reset();
}

// The end of every operation, completed or not. The port is closed first,
// at once; then one panel call shows the held result and the idle look, so
// that the worker waits for the GUI once, not once per field. The operator
// sees what the single calls showed, in the same order, in one repaint.
// The ending begins before that call, so that a press from the moment the
// idle look can show is a new operation; OP_BUSY is cleared only once the
// idle look is back, so that such a press cannot start an operation whose
// look this worker would undo (header, "The press path").
void CloseAndShowEnd(int code) {
  // In a run the port stays open and locked for the next operation, unless
  // an abort or the line itself ended this one. "CLOSED" comes with the end's one call.
  if (!PortRun || EndedByLink) {
    TellPortClosing();
    ClosePort(false);
  }
  EndedByLink = false;
  OperationRunning = 0;
  LastWorkerCode = code;
  LastFailure = EndingFailure;
  EndingFailure = OperationFailure::None;
  BeginEnding();
  const auto text = [](const std::optional<std::string>& field) { return field ? field->c_str() : nullptr; };
  Panel().ShowEnd(ResultFields{text(Result.data), text(Result.size), text(Result.section), text(Result.address),
                               text(Result.status)});
  Result = HeldResult{};
  PressWhileEnding = PressArrivedWhileEnding();
}

// One operation, then the one a press during its ending asked for, and so on.
void WorkerThreadBody() {
  for (;;) {
    OperationWorker();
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
  if (asUnsigned == 0 || asUnsigned > 255) Fail(OperationFailure::WrongSection);
}

void OpenChosenPort() {
  const int index = Panel().GetSelectedPort();
  // A refused port table offers no port; the box says why again.
  if (index < 0 || index >= PortCount || !PortPath(index)) Fail(OperationFailure::PortBusy, PortMapFault());
  OpenPortIndex = index;
  if (PortRun && PortIsOpen() && RunPortIndex == index) return;  // the run's port, held since its first operation
  RunPortIndex = index;
  if (!OpenPort(static_cast<char>('1' + index))) Fail(OperationFailure::PortBusy, BusyReason(LastOpenFailure()));
  TellPortOpened(index);
}

// ---- Pinned sections (header, "A run") ----

void ForgetPins() {
  for (Pin& pin : Pins) pin = Pin{};
}

std::string DescribeInfo(const char* which, SectionInfo info) {
  char text[80];
  std::snprintf(text, sizeof text, "%s: address 0x%08X, size %u", which, static_cast<unsigned>(info.address),
                static_cast<unsigned>(info.size));
  return text;
}

// CurrentSection was just answered: it pins the section, or must agree with its pin.
void PinOrCheckSection() {
  Pin& pin = Pins[SectionNumber];
  if (!pin.set) {
    pin = Pin{true, CurrentSection};
    return;
  }
  if (pin.info.address == CurrentSection.address && pin.info.size == CurrentSection.size) return;
  const SectionInfo later = CurrentSection;
  CurrentSection = pin.info;  // the run goes by its first answer
  Fail(OperationFailure::SectionChanged,
       DescribeInfo("first answer", pin.info) + "\n" + DescribeInfo("later answer", later));
}

// The section's info for a read or a write: the run's pin when the
// command-line tool holds one, else the unit's answer, checked against it.
void TakeSectionInfo() {
  const Pin& pin = Pins[SectionNumber];
  if (PortRun && pin.set) {
    CurrentSection = pin.info;
    return;
  }
  BeginExchange(LineExchange::SectionInfo, SectionNumber);
  if (!RequestSectionInfo(static_cast<uint8_t>(SectionNumber), &CurrentSection)) {
    Fail(OperationFailure::NoSectionInfo);
  }
  PinOrCheckSection();
}

// The size, then the number as converted (a field holding 007 now shows 7),
// held for the end of the operation; an abort that ends a later step still
// shows them.
void HoldSectionFields() {
  Result.size = std::to_string(CurrentSection.size);
  Result.section = std::to_string(SectionNumber);
  char address[32];
  std::snprintf(address, sizeof address, "Address 0x%08X", static_cast<unsigned>(CurrentSection.address));
  Result.address = address;
}

// Section information alone, into CurrentSection.
void InfoSection() {
  Panel().SetStatus("Reading EEP section...");
  const auto section = static_cast<uint8_t>(SectionNumber);
  BeginExchange(LineExchange::SectionInfo, section);
  const bool answered =
      InfoProbe ? ProbeSectionInfo(section, &CurrentSection) : RequestSectionInfo(section, &CurrentSection);
  if (!answered) Fail(OperationFailure::NoSectionInfo);
  PinOrCheckSection();
  HoldSectionFields();
}

void ReadSection() {
  Panel().SetStatus("Reading EEP section...");
  TakeSectionInfo();
  if (CurrentSection.size > SectionBufferSize) Fail(OperationFailure::TooLargeToRead);
  BeginExchange(LineExchange::MemoryRead, SectionNumber, CurrentSection.address, CurrentSection.size);
  if (!ReadMemory(SectionBuffer, CurrentSection.address, CurrentSection.size)) {
    Fail(OperationFailure::ReadFailed);
  }
  RememberSection(SectionBuffer, false);
  Result.data = FormatHexDump(SectionBuffer, CurrentSection.size);
  HoldSectionFields();
}

// The record before the write request goes on the line. A journal that
// cannot be written refuses the write in mode Required; otherwise the write
// goes ahead unrecorded, and the program says so once.
void BeginWriteRecord() {
  InFlight = {};
  InFlight.active = true;
  JournalWrite write;
  write.device = PortDevice(OpenPortIndex);
  // A device named by its path is recorded by that path, not as a COM it never was.
  const bool named = CurrentPortMap().sources[OpenPortIndex] == PortSource::CommandLine;
  write.port = named ? write.device : PortName(OpenPortIndex);
  write.section = SectionNumber;
  write.address = CurrentSection.address;
  write.bytes.assign(reinterpret_cast<const char*>(SectionBuffer), CurrentSection.size);
  write.replacedKnown = SeenAsItIsNow();
  if (write.replacedKnown) write.replaced = LastSeen.bytes;
  std::string why;
  InFlight.id = JournalBegin(write, &why, [] { return FlagSet(OP_ABORT); });
  LastRecordId = InFlight.id;
  if (InFlight.id >= 0) return;
  if (CurrentJournalMode() == JournalMode::Required || FlagSet(OP_ABORT)) {
    InFlight.active = false;
    if (FlagSet(OP_ABORT)) EndOperation(1);  // nothing went on the line
    Fail(OperationFailure::JournalUnwritable, why);
  }
  WarnJournalOffOnce(why);
}

// SectionBuffer to the unit and committed, journaled first; undoes: the
// record it takes back (0: none), told to the journal with nothing between
// that could fail and leave it for another write.
void WriteBuffer(long undoes = 0) {
  SectionBuffer[0] = 0;  // its slot carries the request's checksum
  RequirePortAlone(true);
  if (undoes > 0) SetNextWriteUndoes(undoes);
  BeginWriteRecord();
  BeginWriteStep(WriteStage::None, WriteStage::WriteSent);
  BeginExchange(LineExchange::MemoryWrite, SectionNumber, CurrentSection.address, CurrentSection.size);
  if (!WriteMemory(SectionBuffer, CurrentSection.address, CurrentSection.size)) {
    EndWriteRecordFailed(FailureMessage(OperationFailure::WriteFailed));
    Fail(OperationFailure::WriteFailed);
  }
  BeginWriteStep(WriteStage::Written, WriteStage::CommitSent);
  BeginExchange(LineExchange::Commit, SectionNumber);
  if (!CommitSection(static_cast<uint8_t>(SectionNumber))) {
    EndWriteRecordFailed(FailureMessage(OperationFailure::CommitFailed));
    Fail(OperationFailure::CommitFailed);
  }
  EndWriteRecord(JournalOutcome::Committed, {});
}

void WriteSection() {
  Panel().SetStatus("Writing EEP section ...");
  TakeSectionInfo();
  if (CurrentSection.size > MaxWriteBytes) Fail(OperationFailure::TooLargeToWrite);
  const std::string text = Panel().GetDataText();
  HexTextFault fault;
  const int parsed = ScanHexText(text, false, SectionBuffer, SectionBufferSize, &fault);
  if (parsed < 0) {
    // The box keeps its one text; where and what go under it, and the cursor to the place.
    Panel().ShowDataFault(fault.line, fault.column);
    Fail(OperationFailure::WrongData, "Line " + std::to_string(fault.line) + ", column " +
                                          std::to_string(fault.column) + ": " + HexTextFaultText(text, fault));
  }
  if (parsed != CurrentSection.size) Fail(OperationFailure::WrongDataSize);
  WriteBuffer();
}

// ---- Undo ----

std::string UndoRefusal(UndoVerdict verdict, const std::string& unit) {
  const std::string record = "record " + std::to_string(UndoRecord.id);
  const std::string section = "section " + std::to_string(UndoRecord.section);
  char text[200];
  switch (verdict) {
    case UndoVerdict::Unknown: return record + " does not hold the bytes its write replaced; nothing written";
    case UndoVerdict::Moved:
      std::snprintf(text, sizeof text, "%s now has address 0x%08X and %u bytes, %s 0x%08X and %zu; nothing written",
                    section.c_str(), static_cast<unsigned>(CurrentSection.address),
                    static_cast<unsigned>(CurrentSection.size), record.c_str(),
                    static_cast<unsigned>(UndoRecord.address), UndoRecord.bytes.size());
      return text;
    case UndoVerdict::AlreadyThere: return section + " holds the bytes " + record + " replaced; nothing to undo";
    case UndoVerdict::Changed: {
      std::string lines = section + " was changed since the write of " + record + "; nothing written";
      for (const size_t offset : DifferingOffsets(UndoRecord.bytes, unit)) {
        std::snprintf(text, sizeof text, "\noffset 0x%04zX: record %02X, unit %02X", offset,
                      static_cast<uint8_t>(UndoRecord.bytes[offset]), static_cast<uint8_t>(unit[offset]));
        lines += text;
      }
      return lines;
    }
    case UndoVerdict::Write: break;
  }
  return {};
}

// Reads the section, and writes back what the record replaced only when the
// section still holds what the record wrote (undo_guard); journaled as its undo.
void UndoSection() {
  SectionNumber = UndoRecord.section;
  ReadSection();
  const std::string unit(reinterpret_cast<const char*>(SectionBuffer), CurrentSection.size);
  const UndoVerdict verdict = JudgeUndo(UndoRecord, CurrentSection.address, CurrentSection.size, unit);
  if (verdict != UndoVerdict::Write) Fail(OperationFailure::UndoRefused, UndoRefusal(verdict, unit));
  Panel().SetStatus("Writing EEP section ...");
  if (CurrentSection.size > MaxWriteBytes) Fail(OperationFailure::TooLargeToWrite);
  std::copy(UndoRecord.replaced.begin(), UndoRecord.replaced.end(), reinterpret_cast<char*>(SectionBuffer));
  WriteBuffer(UndoRecord.id);
  Result.data = FormatHexDump(SectionBuffer, CurrentSection.size);
}

void RunOperation() {
  OperationRunning = 1;
  Result = HeldResult{};
  LastRecordId = -1;
  Stage = WriteStage::None;
  if (!PortRun) ForgetPins();  // the panel's operation is a run of its own
  OpenChosenPort();
  if (FlagSet(OP_TAT)) {
    Panel().SetStatus("Waiting for ignition ...");
    RequirePortAlone(true);  // the wait ends in an answer to the unit
    BeginExchange(LineExchange::WakeUp, 0);
    AwaitIgnition();
  }
  TakeSectionNumber();
  if (FlagSet(OP_INFO)) InfoSection();
  if (FlagSet(OP_READ)) ReadSection();
  if (FlagSet(OP_WRITE)) WriteSection();
  if (FlagSet(OP_UNDO)) UndoSection();
  RequirePortAlone(false);
  ShowDataAtOnce();
  CloseAndShowEnd(0);
}

}  // namespace

void SetInfoProbe(bool once) { InfoProbe = once; }

// ---- Failures ----

const char* FailureMessage(OperationFailure kind) {
  switch (kind) {
    case OperationFailure::None: return "";
    case OperationFailure::CannotStart: return "Cannot start operation";
    case OperationFailure::PortBusy: return "Port is busy";
    case OperationFailure::WrongSection: return "Wrong section ID. Must be 1..255";
    case OperationFailure::NoSectionInfo: return "Error reading section params";
    case OperationFailure::TooLargeToRead: return "Section too large to read";
    case OperationFailure::ReadFailed: return "Error reading memory";
    case OperationFailure::TooLargeToWrite: return "Section too large to write";
    case OperationFailure::WrongData: return "Wrong data";
    case OperationFailure::WrongDataSize: return "Incorrect data size for selected section";
    case OperationFailure::WriteFailed: return "Error writing memory";
    case OperationFailure::CommitFailed: return "Error updating EEPROM";
    case OperationFailure::PortWriteFailed: return "Error writing to port";
    case OperationFailure::PortReadFailed: return "Error reading from port";
    case OperationFailure::JournalUnwritable: return "The journal cannot be written";
    case OperationFailure::UndoRefused: return "Cannot undo the write";
    case OperationFailure::SectionChanged: return "Section params changed";
  }
  return "";
}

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
      if (Closing) return PressOutcome::Refused;
      if (OperationFlags.compare_exchange_weak(flags, OP_BUSY | requestBit)) break;
    } else if ((flags & OP_REQUESTS) == 0) {
      if (Closing) return PressOutcome::Refused;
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
    Panel().ShowError(FailureMessage(OperationFailure::CannotStart));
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

bool AbortOperation(uint32_t requestBit) {
  assert((requestBit & OP_REQUESTS) == requestBit);
  uint32_t flags = OperationFlags.load();
  while ((flags & OP_BUSY) && (flags & OP_REQUESTS)) {
    if (OperationFlags.compare_exchange_weak(flags, flags | OP_ABORT | requestBit)) {
      SignalAbort();
      return true;
    }
  }
  return false;
}

bool AbortForClose() {
  Closing = true;
  AbortOperation();
  const bool busy = FlagSet(OP_BUSY);
  if (!busy) Closing = false;  // the window closes now, on the thread that presses
  return busy;
}

int LastOperationCode() { return LastWorkerCode.load(); }

void SetUndoRecord(const JournalRecord& record) { UndoRecord = record; }

SectionAsSeen LastSeenSection() {
  std::lock_guard<std::mutex> guard(SeenLock);
  return SeenCopy;
}

long LastWriteRecordId() { return LastRecordId.load(); }
WriteStage LastWriteStage() { return Stage.load(); }

OperationFailure LastOperationFailure() { return LastFailure.load(); }

void EndOperation(int code) {
  // A write still in flight here ended without a message: an abort.
  EndWriteRecord(JournalOutcome::Aborted, {});
  CloseAndShowEnd(code);
  throw OperationEnded{code};
}

// ---- A run ----

void BeginPortRun() {
  ForgetPins();
  PortRun = true;
}

void EndPortRun() {
  PortRun = false;
  ForgetPins();
  TellPortClosing();
  ClosePort();
}
// ---- For the link layer ----
// Installed as the program starts, before any operation can run.

namespace {

void EndOperationFromLink(int code) {
  EndedByLink = true;
  EndOperation(code);
}

void ShowLineFailure(LineFailure failure) {
  if (failure == LineFailure::PortHeld) {
    ForgetWhatWasFound();
    EndingFailure = OperationFailure::PortBusy;
    Panel().ShowErrorDetail(FailureMessage(EndingFailure), BusyReason(LastOpenFailure()).c_str());
    return;
  }
  EndingFailure =
      failure == LineFailure::SendFailed ? OperationFailure::PortWriteFailed : OperationFailure::PortReadFailed;
  // The line failed during a write: its outcome is on disk before the box waits.
  EndWriteRecordFailed(FailureMessage(EndingFailure));
  Panel().ShowError(FailureMessage(EndingFailure));
}

constexpr LinkUpCalls OperationUpCalls{
    .AbortRequested = [] { return FlagSet(OP_ABORT); },
    .EndOperation = EndOperationFromLink,
    .ShowPortState = [](const char* text) { Panel().SetPortState(text); },
    .ShowLineFailure = ShowLineFailure,
    .QuietInputDropped = TellQuietInputDropped,
};
[[maybe_unused]] const bool UpCallsInstalled = (InstallLinkUpCalls(&OperationUpCalls), true);

}  // namespace
