// journal, undo: the record of every write, and a write taken back.
#include <cstdio>
#include <vector>

#include "eep/commands.h"
#include "eep/section_writes.h"
#include "eep/operation.h"
#include "eep/progress.h"
#include "ops/journal.h"
#include "ops/undo_guard.h"
#include "ops/section_operations.h"

namespace {

// The records oldest first, each warning said; false when the journal cannot be read.
bool LoadRecords(std::vector<JournalRecord>* records) {
  std::vector<std::string> warnings;
  std::string error;
  const bool read = ReadJournal(records, &warnings, &error);
  // Said before the result is looked at, so warnings show even when the read fails.
  for (const std::string& w : warnings) progress::Message("journal: warning: " + w);
  if (!read) progress::Message("journal: " + error);
  return read;
}

// "commit failed (Error reading from port): written, not committed"; older
// records name the step of an abort alone: "aborted at the commit".
std::string OutcomeLine(const JournalRecord& r) {
  std::string line = r.outcome;
  if (!r.message.empty()) line += " (" + r.message + ")";
  if (r.stage == "write" || r.stage == "commit") return line + " at the " + r.stage;
  if (!r.stage.empty()) line += ": " + r.stage;
  return line;
}

void PrintRecord(const JournalRecord& r) {
  // A device named by its path (--device) has that path as its port.
  const std::string where = r.port == r.device ? r.device : r.port + " " + r.device;
  std::string notes;
  if (r.undoes > 0) notes += "; undoes " + std::to_string(r.undoes);
  if (!r.replacedKnown) notes += "; replaced bytes unknown";
  progress::Printf("%5ld  %s  %-13s  %s  section %3d  0x%08X  %4zu bytes  %s%s\n", r.id, r.time.c_str(),
                   r.program.c_str(), where.c_str(), r.section, r.address, r.bytes.size(), OutcomeLine(r).c_str(),
                   notes.c_str());
}

bool ParseId(const std::string& text, long* id) {
  if (text.empty() || text.size() > 15) return false;
  long value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  *id = value;
  // 0 is refused as an id: in a record, undoes of 0 means that it undoes nothing.
  return value > 0;
}

}  // namespace

int CommandJournal(const Invocation& inv) {
  std::vector<JournalRecord> records;
  if (!LoadRecords(&records)) return ExitFailed;
  if (inv.json) {
    progress::Print("[");
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
      // The comma goes before each record but the first, which keeps the array valid JSON; with no
      // records the output is "[]".
      progress::Print(std::string(it == records.rbegin() ? "" : ",") + "\n" + JournalRecordJson(*it));
    }
    progress::Print(records.empty() ? "]\n" : "\n]\n");
  } else {
    for (auto it = records.rbegin(); it != records.rend(); ++it) PrintRecord(*it);
    if (records.empty() && !inv.quiet) progress::Message("journal: no records in " + JournalDirectory());
  }
  return ExitDone;
}

int CommandUndo(const Invocation& inv) {
  std::vector<JournalRecord> records;
  if (!LoadRecords(&records)) return ExitFailed;
  const std::string device = OperationPortPath();
  const JournalRecord* record = nullptr;
  if (inv.operands.empty()) {
    record = LatestToUndo(records, device);
    if (!record) {
      progress::Message("undo: the journal holds no write through " + device + " left to undo");
      return ExitBadInput;
    }
  } else {
    long id = 0;
    if (!ParseId(inv.operands[0], &id)) {
      progress::Message("undo: '" + inv.operands[0] + "' is not a record id");
      return ExitBadInput;
    }
    for (const JournalRecord& r : records) {
      if (r.id == id) record = &r;
    }
    if (!record) {
      progress::Message("undo: the journal holds no record " + inv.operands[0]);
      return ExitBadInput;
    }
  }
  const std::string context = "undo " + std::to_string(record->id);
  const int section = record->section;
  if (!record->replacedKnown) {
    progress::Message(context + ": the record does not hold the bytes its write replaced; nothing written");
    return ExitBadInput;
  }
  if (record->device != device) {
    progress::Message(context + ": the record was written through " + record->device + "; this undo uses " + device);
  }
  if (!JournalAllowsWriting(context)) return ExitFailed;
  const OperationResult r = RunCoreOperation(OP_READ, section, {}, context);
  if (!r.done) return ExitFailed;
  const SectionInfo now = LastSectionInfo();
  const UndoVerdict verdict = JudgeUndo(*record, now.address, now.size, LastSectionBytes());
  if (verdict == UndoVerdict::Moved) {
    char text[200];
    std::snprintf(
        text, sizeof text, "%s: %s now has address 0x%08X and %u bytes, the record 0x%08X and %zu; nothing written",
        context.c_str(), SectionLabel(section).c_str(), now.address, now.size, record->address, record->bytes.size());
    progress::Message(text);
    return ExitDiffers;
  }
  if (verdict == UndoVerdict::AlreadyThere) {
    if (!inv.quiet)
      progress::Message(context + ": " + SectionLabel(section) +
                        " holds the bytes the record replaced; nothing to undo");
    return ExitDone;
  }
  if (verdict == UndoVerdict::Changed) {
    CompareWithUnit(section, record->bytes, LastSectionBytes(), "record");
    progress::Message(context + ": " + SectionLabel(section) +
                      " was changed since the record's write (offsets above); nothing written");
    return ExitDiffers;
  }
  if (!record->replaced.empty()) {
    WarnAboutByteZero(section, static_cast<uint8_t>(record->replaced[0]), "record " + std::to_string(record->id));
  }
  // Its read just now is the read before the write.
  WriteStep step;
  step.section = section;
  step.bytes = record->replaced;
  step.context = context;
  step.readBefore = false;
  step.undoes = record->id;
  step.verify = inv.verify;
  step.bytesName = "record";
  const WriteStepResult w = WriteSectionStep(step);
  if (!w.write.done) return ExitFor(w.write);
  const int readBack = w.readBack;
  if (readBack != ExitDone || inv.quiet) return readBack;
  progress::Message(context + ": " + SectionLabel(section) + ": the " + std::to_string(record->replaced.size()) +
                    " bytes it replaced written back and committed");
  if (inv.verify) {
    progress::Message(context + ": verified, bytes 1.." + std::to_string(record->replaced.size() - 1) + " match");
  }
  return ExitDone;
}
