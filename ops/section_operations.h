// section_operations: the operations an operator asks for.
//
// Owns OperationFlags (request, busy and abort bits), OperationRunning, the
// worker thread that runs one TAT, read or write operation at a time, the
// section number and SectionBuffer, and the kinds of failure with their fixed
// messages; section data in its text form is ops/hex_text's. The panel is
// reached through PanelView. Every write is journaled (ops/journal) before
// its request goes on the line, with the bytes it replaces when this process
// knows them: those of the last read of that section on that port, or of a
// committed write of it since.
// Also installs, as the program starts, what the link layer asks of the
// running operation (LinkUpCalls: abort test, end, port state, the line's
// failures).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "link/service_protocol.h"
#include "ops/journal.h"
#include "ops/write_stage.h"

constexpr uint32_t OP_BUSY = 0x01;
constexpr uint32_t OP_ABORT = 0x08;
constexpr uint32_t OP_TAT = 0x10;
constexpr uint32_t OP_READ = 0x20;
constexpr uint32_t OP_WRITE = 0x40;
constexpr uint32_t OP_INFO = 0x80;   // section information only (the command-line tool; no panel button)
constexpr uint32_t OP_UNDO = 0x100;  // the window's undo of a journaled write (SetUndoRecord; its menu, no button)
constexpr uint32_t OP_REQUESTS = OP_TAT | OP_READ | OP_WRITE | OP_INFO | OP_UNDO;  // the bits a press sets
constexpr uint32_t OP_ALL = OP_BUSY | OP_ABORT | OP_REQUESTS;

constexpr int SectionBufferSize = 1024;
constexpr int SectionTextLimit = 4;  // characters of the section field that are read

extern std::atomic<uint32_t> OperationFlags;   // changed only by atomic read-modify-write
extern std::atomic<uint8_t> OperationRunning;  // 1 while a worker runs
extern int SectionNumber;                      // last number converted; starts at 1
extern SectionInfo CurrentSection;             // of the running operation
extern uint8_t SectionBuffer[SectionBufferSize];

// Thrown by EndOperation and caught only at the worker's top (tests that call
// the link layer directly may catch it too).
struct OperationEnded {
  int code;
};

// ---- Failures ----
// Every way an operation fails, each shown with its one fixed message in an
// "Error" box. A caller that must tell failures apart branches on the kind,
// never on the text.
enum class OperationFailure {
  None,               // completed, or ended on an abort
  CannotStart,        // "Cannot start operation": no worker could be made
  PortBusy,           // "Port is busy" (busy_reason's lines under it)
  WrongSection,       // "Wrong section ID. Must be 1..255"
  NoSectionInfo,      // "Error reading section params": no answer, or a size of 0
  TooLargeToRead,     // "Section too large to read"
  ReadFailed,         // "Error reading memory"
  TooLargeToWrite,    // "Section too large to write"
  WrongData,          // "Wrong data": a bad character or an odd digit count
  WrongDataSize,      // "Incorrect data size for selected section"
  WriteFailed,        // "Error writing memory"
  CommitFailed,       // "Error updating EEPROM"
  PortWriteFailed,    // "Error writing to port": a send failed or did not get out
  PortReadFailed,     // "Error reading from port": the line hung up or was unplugged
  JournalUnwritable,  // "The journal cannot be written" (its reason under it), before the
                      // write request, when the program requires the journal
  UndoRefused,        // "Cannot undo the write": the section is not as the record's write
                      // left it (the reason and the differing offsets under it)
  SectionChanged,     // "Section params changed": an info answer that differs from the first
                      // one of the run for that section (both under it); nothing more is sent
};

// The fixed message of a kind; "" for None.
const char* FailureMessage(OperationFailure kind);

// While set, an OP_INFO operation asks its section once, without the retry
// wait (orvel-eep scan's discovery); read and write keep the full policy.
void SetInfoProbe(bool once);

// Sets one bit / clears bits of OperationFlags atomically.
void SetFlags(uint32_t bits);
void ClearFlags(uint32_t bits);
bool FlagSet(uint32_t bit);

// ---- The press path ----
//
// A press of a request button is one compare-and-swap on OperationFlags that
// sets its request bit together with what the press means, so that no press
// is lost and none is left over:
// - idle (no OP_BUSY): the bit and OP_BUSY; the panel turns busy and a worker
//   starts. A start never inherits an abort.
// - running (OP_BUSY and a request bit): the bit and OP_ABORT. The abort is
//   set only while OP_BUSY is, so an idle tool never holds it.
// - ending (OP_BUSY, no request bit): the bit alone. When a worker has done
//   its last step it drops the request and abort bits, keeps OP_BUSY and
//   only then shows the end ("TAT Mode" back on the button, the idle look);
//   from there on a press means a new operation, not an abort of one that
//   can no longer see it. Once the idle look is back, the worker clears the
//   flags in one step unless a press arrived; then it turns the panel busy
//   again and runs that operation itself. OP_BUSY stays set throughout, so a
//   press during the ending never starts a second worker, and the busy look
//   it gets comes after the idle look, never undone by it.

enum class PressOutcome {
  Started,     // the tool was idle: a worker runs the operation
  Remembered,  // an operation was ending: its worker runs this one next
  Aborted,     // an operation was running: it is asked to abort
  Refused,     // the window is closing (AbortForClose): nothing starts
};

// A press of a request button (OP_TAT, OP_READ, OP_WRITE; OP_INFO from the
// command-line tool) by the panel, the bench, a tool or a test; see above.
// CannotStart is shown when no worker can start.
PressOutcome PressButton(uint32_t requestBit);

// The journaled write an OP_UNDO takes back; set while no operation runs.
void SetUndoRecord(const JournalRecord& record);

// Body of the worker thread; answers 0 on success, 1 when the operation ended early.
int OperationWorker();

// Sets OP_ABORT only while an operation runs and can still see it, in one
// step (an abort from outside the panel, which must never start an
// operation); false when idle or ending. requestBit: the pressed button's
// request, set with it as a press on a busy panel sets it (the TAT button's
// OP_TAT: a worker yet to look at it then ends in the wake-up's first receive).
bool AbortOperation(uint32_t requestBit = 0);

// The window's close: while it answers true, a press starts nothing (one
// during a running operation still aborts it), and the running operation, or
// one that a press during an ending set going, is asked to abort. True while
// an operation is still busy: the window asks again until false, then closes
// at once (on the thread that presses), with the write's real outcome in the
// journal.
bool AbortForClose();

// What the operation that ended last answered (0 completed, 1 ended early),
// set before its idle look shows; -1 before the first.
int LastOperationCode();

// How far the write of the running or last operation got on the line (None
// for an operation without one); final once that operation has ended.
WriteStage LastWriteStage();

// What the operation that ended last failed with, set before its idle look
// shows; None when it completed or ended on an abort, and before the first.
OperationFailure LastOperationFailure();

// The journal record the last operation's write made (as the worker left
// it, like LastOperationCode); -1 when it made none.
long LastWriteRecordId();

// Ends the running operation: port closed, idle look back, flags cleared (or
// kept for a press that came during the ending); does not return.
[[noreturn]] void EndOperation(int code);

// ---- A run ----
//
// The command-line tool runs the sections of a backup, restore or verify as
// one run on one open port: the first operation opens it (one open, one look
// into /proc), every later one finds it open, and between them it stays
// locked and exclusive, so that no other program can slip in. An operation
// that fails keeps it for the next; an abort or a dead line closes it, and
// the next operation opens it again. The panel begins none: its port is open
// per operation, and each of its operations is a run of its own.
//
// Within a run, the first section-info answer taken for a section pins its
// address and size: every later info answer for it must agree, or the
// operation fails with SectionChanged before anything more goes on the line,
// so that a write goes only where the bytes it replaces were read. In the
// command-line tool's run a read or a write of a pinned section shares the
// pin instead of asking again (the read before a write, the write and its
// read-back take one info answer between them); an information operation
// (OP_INFO) always asks the unit, as it is also the check that the unit is
// still there. The panel's operations ask first, as ever.

// Begins a run; called while no operation runs.
void BeginPortRun();

// Ends the run and closes its port; called while no operation runs.
void EndPortRun();

// ---- The section as last seen ----

// The section as this process last saw it on the line: the bytes of its last
// read, or of a committed write of it since (what a write's journal record
// takes as the bytes it replaces).
struct SectionAsSeen {
  bool valid = false;  // false before the first read, and after a write that did not commit
  int port = -1;       // index of COM1..COM4
  std::string device;  // the device path behind the port then
  int section = 0;
  uint32_t address = 0;
  std::string bytes;
  bool written = false;  // the bytes of a committed write rather than of a read
  int64_t when = 0;      // seconds since the epoch
};

// A copy of the section as last seen; safe from any thread.
SectionAsSeen LastSeenSection();

// Starts body on a new detached thread; false if no thread could be made.
// Replaceable so that a test can refuse the thread.
extern bool (*SpawnWorker)(void (*body)());
