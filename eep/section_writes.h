// section_writes: what the commands that write a section (write, restore,
// undo) share: the journal's leave to write, the read before the write, the
// write step itself, the read-back and its comparison, and the words for a
// write that did not complete.
#pragma once

#include <cstdint>
#include <string>

#include "eep/commands.h"
#include "eep/operation.h"
#include "ops/section_operations.h"
#include "ops/undo_guard.h"  // SameFromByteOne
#include "ops/write_stage.h"

// "section N"
std::string SectionLabel(int section);

// Before a command writes anything: true when the journal can take its
// records or is off (--no-journal, ORVEL_JOURNAL=off); otherwise says why
// and that nothing is written.
bool JournalAllowsWriting(const std::string& context);

// Reads the section just before it is written, so that the write's record
// holds the bytes it replaces (the panel's read frames); nothing when the
// journal is off. False, with the read's message, when it could not be read
// (*failure, when given: why).
bool ReadBeforeWriting(int section, const std::string& context, OperationFailure* failure = nullptr);

// The section as the panel's hex text, with "\n" line ends and a final one
// (also after an incomplete last line).
std::string SectionFileText(const std::string& bytes);

// Says so when byte 0 of data to be written is not 0 (a warning, not a failure).
void WarnAboutByteZero(int section, uint8_t byte0, const std::string& source);

// What the write of the last operation left in its section, when it did not
// complete ("written, not committed", ...); interrupted: it ended on Ctrl-C.
std::string UnfinishedWriteText(bool interrupted);

// The exit code for a failed operation: a data text the unit cannot take is a bad file.
int ExitFor(const OperationResult& result);

// Compares bytes 1..n-1 of what should be there with what the unit holds
// and prints each differing offset on stdout; byte 0 is reported apart (its
// slot carries the write's checksum). True when bytes 1..n-1 agree.
bool CompareWithUnit(int section, const std::string& expected, const std::string& unit, const char* expectedName);

// Reads the section and compares it with expected as CompareWithUnit does:
// ExitDone, ExitDiffers, or ExitFailed when the read failed (*read, when
// given: the read's result). Says nothing else.
int ReadAndCompare(int section, const std::string& expected, const std::string& context, const char* expectedName,
                   OperationResult* read = nullptr);

// The read-back after a write the unit confirmed (write, undo): ExitDone
// when bytes 1..n-1 match `expected`. Otherwise it says so, under context
// (empty: the section's own), with ExitFailed or ExitDiffers, and no line
// that says written and committed may follow: the unit's answers say so,
// its bytes do not.
int ReadBackAfterWrite(int section, const std::string& expected, const std::string& context, const char* expectedName);

// ---- The write step of write, restore and undo ----

struct WriteStep {
  int section = 0;
  std::string bytes;
  std::string context;             // messages read "CONTEXT: ..."; empty: "section N: ..."
  bool readBefore = true;          // the read before the write, for its record (false: the caller has just read it)
  long undoes = 0;                 // the journal record this write takes back (undo), 0: none
  bool verify = true;              // read back and compare with bytes
  const char* bytesName = "file";  // how the lines of differing offsets name bytes: "file", "backup", "record"
  bool sayReadBack = true;         // a failed or differing read-back is said (ReadBackAfterWrite)
};

struct WriteStepResult {
  bool read = true;                                       // the read before succeeded, or was not asked for
  OperationFailure readFailure = OperationFailure::None;  // why it failed
  OperationResult write;                                  // done: the unit confirmed the write and the commit
  WriteStage stage = WriteStage::None;                    // where the write got to
  std::string state;                                      // UnfinishedWriteText of the write
  SectionInfo info{};                                     // the section as the write found it
  int readBack = ExitDone;                                // ExitDone, ExitDiffers or ExitFailed
  OperationFailure readBackFailure = OperationFailure::None;
};

// The read before (when asked), the write and commit (the core journals
// both ends), then with verify the read-back. Stops at the first step that
// fails; the write's record holds what the read before found.
WriteStepResult WriteSectionStep(const WriteStep& step);
