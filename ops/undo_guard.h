// undo_guard: which journaled write an undo takes back, and whether it may.
//
// Shared by orvel-eep undo and the window's undo, so that both write only
// when the section still holds exactly what the record wrote (bytes 1..n-1;
// byte 0's slot carries the write's checksum) at the record's address and
// size. No state.
#pragma once

#include <string>
#include <vector>

#include "ops/journal.h"

// The newest write through device (of section, when section > 0) that no
// committed undo has taken back; an undo itself is not picked (undo it by
// its id). nullptr when there is none.
const JournalRecord* LatestToUndo(const std::vector<JournalRecord>& records, const std::string& device,
                                  int section = 0);

// Bytes 1..n-1 agree (byte 0's slot carries the write's checksum).
bool SameFromByteOne(const std::string& a, const std::string& b);

enum class UndoVerdict {
  Write,         // the section holds what the record wrote: write back what it replaced
  Unknown,       // the record does not hold the bytes its write replaced
  Moved,         // the section's address or size is not the record's
  AlreadyThere,  // the section holds the replaced bytes already: nothing to undo
  Changed,       // the section was changed since the record's write
};

// The guard, given the section as read now.
UndoVerdict JudgeUndo(const JournalRecord& record, uint32_t address, size_t size, const std::string& unitBytes);

// The offsets (1..n-1) where a and b differ; both of one size.
std::vector<size_t> DifferingOffsets(const std::string& a, const std::string& b);
