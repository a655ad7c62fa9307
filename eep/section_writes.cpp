/*
 * Carries out the steps around writing one section: the journal check, the read before, the write,
 * the read-back and the comparison. WriteSectionStep chains all of these but the journal check,
 * which stands apart for the caller to make first. The operations leave their details behind in
 * LastWriteStage, LastSectionInfo and LastSectionBytes, so these are fetched before another
 * operation runs. Findings go to progress as text and, from the comparison, to the report as JSON.
 */
#include "eep/section_writes.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "eep/progress.h"
#include "eep/report.h"
#include "ops/journal.h"
#include "ops/section_files.h"

std::string SectionLabel(int section) { return "section " + std::to_string(section); }

// ---- The journal ----

bool JournalAllowsWriting(const std::string& context) {
  if (CurrentJournalMode() == JournalMode::Off) return true;
  std::string why;
  if (JournalWritable(&why, Interrupted)) return true;  // Ctrl-C ends a wait for another program's lock
  // JournalWritable returns false for an interrupted wait as well as for a real failure, so this
  // keeps Ctrl-C from being reported as an unwritable journal.
  if (Interrupted()) {
    progress::Message(context + ": not written");
    return false;
  }
  progress::Message(context + ": " + FailureMessage(OperationFailure::JournalUnwritable) + ": " + why);
  progress::Message(context + ": nothing written; --no-journal writes without a record");
  return false;
}

bool ReadBeforeWriting(int section, const std::string& context, OperationFailure* failure) {
  if (CurrentJournalMode() == JournalMode::Off) return true;
  const OperationResult r = RunCoreOperation(OP_READ, section, {}, context);
  // Set on success too, so the caller's variable always matches this read once one was made; with
  // the journal off it stays untouched.
  if (failure) *failure = r.failure;
  if (r.done) return true;
  if (!r.aborted) progress::Message(context + ": not read before the write, so nothing written");
  return false;
}

// ---- The bytes ----

std::string SectionFileText(const std::string& bytes) { return FormatSectionFile(FileFormat::Hex, bytes, 0, 0); }

void WarnAboutByteZero(int section, uint8_t byte0, const std::string& source) {
  if (byte0 == 0) return;
  char text[200];
  // A long source is cut to fit the 200 bytes, which costs the end of the sentence but never
  // overruns the buffer.
  std::snprintf(text, sizeof text,
                "%s: warning: byte 0 is %02X in %s; its slot carries the request's checksum, "
                "so it is not written as given",
                SectionLabel(section).c_str(), byte0, source.c_str());
  progress::Message(text);
}

std::string UnfinishedWriteText(bool interrupted) {
  const WriteStage stage = LastWriteStage();
  const std::string consequence = WriteStageConsequence(stage);
  // A stage without a consequence gives the stage text alone, with no dangling colon.
  return WriteStageText(stage, interrupted) + (consequence.empty() ? "" : ": " + consequence);
}

int ExitFor(const OperationResult& result) {
  if (result.failure == OperationFailure::WrongData || result.failure == OperationFailure::WrongDataSize) {
    return ExitBadInput;
  }
  return ExitFailed;
}

// ---- Comparing with the unit ----

namespace {

// --json: the offsets (1..n-1) where the unit differs, and whether byte 0 does.
void ReportDifferences(int section, const std::string& expected, const std::string& unit) {
  // Both strings must have the same size, since unit is indexed by expected's length. Expected 00
  // 11 22 against unit 5A 11 23 gives differing_offsets [2] and byte0_differs true.
  nlohmann::ordered_json offsets = nlohmann::ordered_json::array();
  for (size_t i = 1; i < expected.size(); ++i) {
    if (expected[i] != unit[i]) offsets.push_back(i);
  }
  nlohmann::ordered_json& entry = report::Section(section);
  entry["differing_offsets"] = std::move(offsets);
  entry["byte0_differs"] = !expected.empty() && expected[0] != unit[0];
}

}  // namespace

bool CompareWithUnit(int section, const std::string& expected, const std::string& unit, const char* expectedName) {
  if (report::On() && expected.size() == unit.size()) ReportDifferences(section, expected, unit);
  // Must return before the loop below, which indexes both strings by expected's size.
  if (expected.size() != unit.size()) {
    if (report::On()) {
      report::Section(section)["error"] = std::string(expectedName) + " holds " + std::to_string(expected.size()) +
                                          " bytes, the unit " + std::to_string(unit.size());
    }
    progress::Printf("section %d: %s holds %zu bytes, the unit %zu\n", section, expectedName, expected.size(),
                     unit.size());
    return false;
  }
  constexpr int MaxListed = 32;
  int differing = 0;
  for (size_t i = 1; i < expected.size(); ++i) {
    if (expected[i] == unit[i]) continue;
    // Counting goes on past the limit so that the remainder can be told: 40 differing offsets
    // print 32 lines and then "8 more offsets differ". The JSON list is not cut.
    if (++differing <= MaxListed) {
      progress::Printf("section %d: offset 0x%04zX: %s %02X, unit %02X\n", section, i, expectedName,
                       static_cast<uint8_t>(expected[i]), static_cast<uint8_t>(unit[i]));
    }
  }
  if (differing > MaxListed) {
    progress::Printf("section %d: %d more offsets differ\n", section, differing - MaxListed);
  }
  if (!expected.empty() && expected[0] != unit[0]) {
    progress::Printf("section %d: byte 0: %s %02X, unit %02X (not compared: its slot carries the checksum)\n", section,
                     expectedName, static_cast<uint8_t>(expected[0]), static_cast<uint8_t>(unit[0]));
  }
  // Byte 0 never enters the count, so a section differing only there agrees, as do two empty ones.
  return differing == 0;
}

int ReadAndCompare(int section, const std::string& expected, const std::string& context, const char* expectedName,
                   OperationResult* read) {
  const OperationResult r = RunCoreOperation(OP_READ, section, {}, context);
  // Handed over before the failure check, so the caller can tell an aborted read from a failed
  // one.
  if (read) *read = r;
  if (!r.done) return ExitFailed;
  return CompareWithUnit(section, expected, LastSectionBytes(), expectedName) ? ExitDone : ExitDiffers;
}

int ReadBackAfterWrite(int section, const std::string& expected, const std::string& context, const char* expectedName) {
  OperationResult r;
  const int compared = ReadAndCompare(section, expected, context, expectedName, &r);
  // With context "undo" and section 5 this reads "undo: section 5"; without a context, just
  // "section 5".
  const std::string label = (context.empty() ? "" : context + ": ") + SectionLabel(section);
  const std::string confirmed = "; the unit answered the write and the commit, ";
  if (!r.done) {
    const char* what = r.aborted ? ": the read-back was interrupted" : ": the read-back failed";
    progress::Message(label + what + confirmed + "but its bytes are not verified");
    return ExitFailed;
  }
  if (compared == ExitDone) return ExitDone;
  progress::Message(label + ": the read-back differs" + confirmed + "but it holds other bytes");
  return ExitDiffers;
}

// ---- The write step ----

WriteStepResult WriteSectionStep(const WriteStep& step) {
  WriteStepResult result;
  // Only the read before uses this label; the write and the read-back get the bare context,
  // because ReadBackAfterWrite adds the section itself.
  const std::string label = step.context.empty() ? SectionLabel(step.section) : step.context;
  if (step.readBefore && !ReadBeforeWriting(step.section, label, &result.readFailure)) {
    result.read = false;
    return result;
  }
  if (step.undoes > 0) SetNextWriteUndoes(step.undoes);
  result.write = RunCoreOperation(OP_WRITE, step.section, SectionFileText(step.bytes), step.context);
  // Cleared whatever the write's result, so the record number cannot carry over to a later write.
  if (step.undoes > 0) SetNextWriteUndoes(0);
  // Taken before the read-back, which is an operation of its own.
  result.stage = LastWriteStage();
  result.state = UnfinishedWriteText(result.write.aborted);
  result.info = LastSectionInfo();
  // readBack keeps its default ExitDone here, so it means a match only when write.done and verify
  // are both true.
  if (!result.write.done || !step.verify) return result;
  if (step.sayReadBack) {
    result.readBack = ReadBackAfterWrite(step.section, step.bytes, step.context, step.bytesName);
    return result;
  }
  // The quiet path: differing offsets are still printed, but the verdict is left to the caller,
  // who also gets the read's failure in readBackFailure.
  OperationResult read;
  result.readBack = ReadAndCompare(step.section, step.bytes, step.context, step.bytesName, &read);
  result.readBackFailure = read.failure;
  return result;
}
