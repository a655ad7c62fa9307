// info, read, write, tat: one section (or the wake-up) at a time.
#include <cstdio>
#include <nlohmann/json.hpp>

#include "eep/commands.h"
#include "eep/section_writes.h"
#include "ops/files.h"
#include "ops/section_files.h"
#include "eep/progress.h"
#include "eep/report.h"
#include "eep/trace.h"
#include "ops/journal.h"
#include "ops/section_operations.h"

namespace {

// Eight digits at least, padded with zeros: 4352 becomes "0x00001100".
std::string Hex32(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

}  // namespace

// ---- Shared ----

bool ReadSectionFile(int section, const std::string& file, const std::string& contents, FileFormat format,
                     SectionImage* image, const std::string& how) {
  // On failure the message is already printed, so callers only choose the exit status. A nonempty
  // how is added in parentheses at the end of it.
  ParseProblem problem;
  if (ParseSectionFile(format, contents, image, &problem)) return true;
  progress::Message(FileProblemText(section, file, problem, how.empty() ? "" : " (" + how + ")"));
  return false;
}

// Only builds the text; the caller prints it. The parts run from the place in the file through the
// section and the general failure to the exact problem, and after is appended as it is, so it must
// bring its own separator, as "; nothing written" does.
std::string FileProblemText(int section, const std::string& file, const ParseProblem& problem,
                            const std::string& after) {
  return FileLocation(file, problem) + ": " + SectionLabel(section) + ": " +
         FailureMessage(OperationFailure::WrongData) + ": " + problem.what + after;
}

// ---- Commands ----

int CommandInfo(const Invocation& inv) {
  // One failed section sets the exit status for the whole command, but the remaining ones are
  // still asked; only an abort ends the list early.
  int code = ExitDone;
  nlohmann::ordered_json sections = nlohmann::ordered_json::array();  // --json: one document at the end
  for (const int section : inv.sections) {
    const OperationResult r = RunCoreOperation(OP_INFO, section);
    if (r.aborted) return ExitFailed;
    if (!r.done) {
      code = ExitFailed;
      // With --json a failed section keeps its place in the list, with "error" instead of an
      // address and size.
      sections.push_back({{"section", section}, {"error", r.message}});
      continue;
    }
    const SectionInfo info = LastSectionInfo();
    if (inv.json) {
      sections.push_back({{"section", section},
                          {"address", Hex32(info.address)},
                          {"address_number", info.address},
                          {"size", info.size}});
      continue;
    }
    progress::Printf("section %3d  address 0x%08X  %5u bytes\n", section, info.address, info.size);
  }
  if (inv.json) {
    const std::string text = nlohmann::ordered_json{{"sections", sections}}.dump(2) + "\n";
    progress::Print(text);
  }
  return code;
}

int CommandRead(const Invocation& inv) {
  // The list must hold at least one section, as front() on an empty one is undefined; only the
  // first is used.
  const int section = inv.sections.front();
  const OperationResult r = RunCoreOperation(OP_READ, section);
  if (!r.done) return ExitFailed;
  const std::string bytes = LastSectionBytes();
  const SectionInfo info = LastSectionInfo();
  // Checked before any output, so a refusal leaves inv.output untouched.
  if (!RecordsCanHold(inv.format, info.address, bytes.size())) {
    progress::Message(SectionLabel(section) + ": its addresses run past 4 GiB; no " + FormatName(inv.format) +
                      " records can hold them");
    return ExitFailed;
  }
  const std::string data = FormatSectionFile(inv.format, bytes, info.address, section);
  if (inv.output.empty() || inv.output == "-") {
    progress::Print(data);
    return ExitDone;
  }
  std::string error;
  if (!files::WritePath(inv.output, data, &error)) {
    progress::Message(SectionLabel(section) + ": " + error);
    return ExitFailed;
  }
  return ExitDone;
}

// Passes a series of checks before the write: the file's format and contents, the journal and the
// read before writing, then the start address and the size. Each one that fails returns at once,
// with ExitBadInput where the file is at fault and ExitFailed where the journal or an operation
// is.
int CommandWrite(const Invocation& inv) {
  const int section = inv.sections.front();
  const std::string& file = inv.operands[1];
  std::string contents, error;
  if (!files::ReadPath(file, files::MaxFileBytes, &contents, &error)) {
    progress::Message(SectionLabel(section) + ": " + error);
    return ExitBadInput;
  }
  // The whole file is read and checked before anything goes on the line.
  FormatChoice choice{inv.format, {}};
  ParseProblem problem;
  // A format given by the user is taken without looking at the contents, and choice.how then stays
  // empty.
  if (!inv.formatGiven && !ChooseSectionFormat(file, contents, &choice, &problem)) {
    progress::Message(FileProblemText(section, file, problem, "; nothing written"));
    return ExitBadInput;
  }
  // "not written" is entered in advance, so that each early return below leaves a true state in
  // the document; the result of the write replaces it.
  if (report::On()) {
    report::Top()["dry_run"] = inv.dryRun;
    nlohmann::ordered_json& entry = report::Section(section);
    entry["file"] = file;
    entry["format"] = FormatName(choice.format);
    entry["state"] = "not written";
  }
  SectionImage image;
  if (!ReadSectionFile(section, file, contents, choice.format, &image, choice.how)) return ExitBadInput;
  const std::string& bytes = image.bytes;
  const int n = static_cast<int>(bytes.size());
  // An empty image has no byte 0 to look at.
  if (!bytes.empty()) WarnAboutByteZero(section, static_cast<uint8_t>(bytes[0]), file);
  // The dry run reads the section too, but does not ask the journal. For a real write the order
  // matters: when the journal refuses, the || stops there and ReadBeforeWriting is not called.
  if (inv.dryRun) {
    if (!RunCoreOperation(OP_READ, section).done) return ExitFailed;
  } else if (!JournalAllowsWriting(SectionLabel(section)) || !ReadBeforeWriting(section, SectionLabel(section))) {
    return ExitFailed;
  }
  // The read before the write found the section's address and size.
  const bool known = inv.dryRun || CurrentJournalMode() != JournalMode::Off;
  // With the journal off and no dry run, known is false: a file with addresses then costs an
  // OP_INFO here, and the size comparison below is skipped.
  if (image.hasAddress) {
    // The records say where the bytes belong: only there are they written.
    if (!known && !RunCoreOperation(OP_INFO, section).done) return ExitFailed;
    // The start must match exactly: records from 0x00001100 are refused for a section at
    // 0x00001200, not moved there.
    if (LastSectionInfo().address != image.address) {
      char text[200];
      std::snprintf(text, sizeof text, "%s: %s: its records start at 0x%08X, the section at 0x%08X; nothing written",
                    file.c_str(), SectionLabel(section).c_str(), image.address, LastSectionInfo().address);
      progress::Message(text);
      return ExitBadInput;
    }
  }
  // A file of 60 bytes for a section of 64 is refused; nothing is padded or cut.
  if (known && LastSectionInfo().size != n) {
    // Refused as the write would, one exchange sooner.
    progress::Message(file + ": " + SectionLabel(section) + ": " + FailureMessage(OperationFailure::WrongDataSize) +
                      ": the file holds " + std::to_string(n) + " bytes, the section " +
                      std::to_string(LastSectionInfo().size));
    return ExitBadInput;
  }
  if (inv.dryRun) {
    // A dry run never gets to WriteSectionStep, so the limit is tested here, before any
    // differences are shown.
    if (n > MaxWriteBytes) {
      progress::Message(SectionLabel(section) + ": " + FailureMessage(OperationFailure::TooLargeToWrite));
      return ExitFailed;
    }
    ShowDryRun(section, bytes, file, "file", true);
    if (!inv.quiet) progress::Message(SectionLabel(section) + ": dry run: nothing written");
    return ExitDone;
  }
  WriteStep step;  // its read before was made above, the checks between
  step.section = section;
  step.bytes = bytes;
  // ReadBeforeWriting has already run above, so the step need not repeat it.
  step.readBefore = false;
  step.verify = inv.verify;
  const WriteStepResult w = WriteSectionStep(step);
  // Noted before success is tested, so that the document tells how far a failed write came.
  if (report::On()) {
    report::Place(section, w.info.address, w.info.size);
    report::Section(section)["state"] = w.state;
  }
  if (!w.write.done) {
    // A failure at WriteStage::None gets no message here; for later stages the state text says
    // where the write stood.
    if (w.stage != WriteStage::None) progress::Message(SectionLabel(section) + ": " + w.state);
    return ExitFor(w.write);
  }
  const int readBack = w.readBack;
  if (report::On()) {
    // The skipped case is tested first, so that a write without verification is not reported as
    // "matches".
    report::Section(section)["read_back"] = !inv.verify               ? "skipped"
                                            : readBack == ExitDone    ? "matches"
                                            : readBack == ExitDiffers ? "differs"
                                                                      : "failed";
  }
  // A read-back that differs or fails becomes the exit status, and the messages of success below
  // are withheld.
  if (readBack != ExitDone || inv.quiet) return readBack;
  progress::Message(SectionLabel(section) + ": " + std::to_string(n) + " bytes written and committed");
  // The range starts at 1, so byte 0 is not claimed as verified: 64 bytes give "bytes 1..63
  // match".
  if (inv.verify) progress::Message(SectionLabel(section) + ": verified, bytes 1.." + std::to_string(n - 1) + " match");
  return ExitDone;
}

int CommandTat(const Invocation& inv) {
  // The echo is on only while this operation runs and is switched off before its result is looked
  // at, so both returns leave it off.
  SetStatusEcho(!inv.quiet);
  const OperationResult r = RunCoreOperation(OP_TAT, 1, {}, "tat");
  SetStatusEcho(false);
  if (!r.done) return ExitFailed;
  if (!inv.quiet) progress::Message("tat: wake-up answered");
  return ExitDone;
}
