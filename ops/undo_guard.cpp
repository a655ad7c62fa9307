#include "ops/undo_guard.h"

#include <algorithm>
#include <set>

const JournalRecord* LatestToUndo(const std::vector<JournalRecord>& records, const std::string& device, int section) {
  std::set<long> undone;
  for (const JournalRecord& r : records) {
    if (r.undoes > 0 && r.outcome == "committed") undone.insert(r.undoes);
  }
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    if (it->device == device && it->undoes == 0 && !undone.count(it->id) && (section <= 0 || it->section == section)) {
      return &*it;
    }
  }
  return nullptr;
}

bool SameFromByteOne(const std::string& a, const std::string& b) {
  return a.size() == b.size() && a.compare(std::min<size_t>(1, a.size()), std::string::npos, b,
                                           std::min<size_t>(1, b.size()), std::string::npos) == 0;
}

UndoVerdict JudgeUndo(const JournalRecord& record, uint32_t address, size_t size, const std::string& unitBytes) {
  if (!record.replacedKnown) return UndoVerdict::Unknown;
  if (address != record.address || size != record.bytes.size()) return UndoVerdict::Moved;
  // The write never got there, or wrote what was there already.
  if (SameFromByteOne(unitBytes, record.replaced)) return UndoVerdict::AlreadyThere;
  if (!SameFromByteOne(unitBytes, record.bytes)) return UndoVerdict::Changed;
  return UndoVerdict::Write;
}

std::vector<size_t> DifferingOffsets(const std::string& a, const std::string& b) {
  std::vector<size_t> offsets;
  for (size_t i = 1; i < std::min(a.size(), b.size()); ++i) {
    if (a[i] != b[i]) offsets.push_back(i);
  }
  return offsets;
}
