// write_stage: how far a write got on the line, and the one set of words for
// it that orvel-eep's messages, the journal's outcome lines and the trace use,
// so that an undo or a person reading any of them can tell what the unit may
// hold.
#pragma once

#include <cstdint>
#include <string>

enum class WriteStage : uint8_t {
  None,        // no write request began: the section is as it was
  WriteSent,   // the write request began, no valid answer was taken: not committed
  Written,     // the write was answered, no commit began: written, not committed
  CommitSent,  // the commit began, no valid answer was taken: the unit may have committed
  Committed,   // the commit was answered
};

// The stage in words: "not written", "write sent, answer not awaited, not
// committed", "written, not committed", "commit sent, answer not awaited",
// "written and committed". interrupted: the operation ended on an abort, not
// on "no valid answer".
std::string WriteStageText(WriteStage stage, bool interrupted);

// What the stage leaves the unit holding, for a person: "the unit may hold
// part of the new data" (WriteSent), "the unit may have committed it; verify"
// (CommitSent); "" for the others.
const char* WriteStageConsequence(WriteStage stage);
