// info, read, write, tat: one section (or the wake-up) at a time.
#include <cstdio>
#include <nlohmann/json.hpp>

#include "eep/commands.h"
#include "eep/files.h"
#include "eep/progress.h"
#include "ops/hex_text.h"
#include "ops/journal.h"
#include "ops/section_operations.h"

namespace {

std::string SectionLabel(int section) { return "section " + std::to_string(section); }

std::string Hex32(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

}  // namespace

// ---- Shared ----

void WarnAboutByteZero(int section, uint8_t byte0, const std::string& source) {
  if (byte0 == 0) return;
  char text[200];
  std::snprintf(text, sizeof text,
                "%s: warning: byte 0 is %02X in %s; its slot carries the request's checksum, "
                "so it is not written as given",
                SectionLabel(section).c_str(), byte0, source.c_str());
  progress::Message(text);
}

std::string SectionFileText(const std::string& bytes) {
  const std::string dump =
      FormatHexDump(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int>(bytes.size()));
  std::string text;
  text.reserve(dump.size() + 1);
  for (const char c : dump) {
    if (c != '\r') text += c;
  }
  // An incomplete last line ends with a space in the dump; on disk, with the line break.
  if (!text.empty() && text.back() == ' ') text.pop_back();
  if (text.empty() || text.back() != '\n') text += '\n';
  return text;
}

int ExitFor(const OperationResult& result) {
  if (result.failure == OperationFailure::WrongData || result.failure == OperationFailure::WrongDataSize) {
    return ExitBadInput;
  }
  return ExitFailed;
}

bool CompareWithUnit(int section, const std::string& expected, const std::string& unit, const char* expectedName) {
  FILE* out = progress::Out();
  if (expected.size() != unit.size()) {
    std::fprintf(out, "section %d: %s holds %zu bytes, the unit %zu\n", section, expectedName, expected.size(),
                 unit.size());
    return false;
  }
  constexpr int MaxListed = 32;
  int differing = 0;
  for (size_t i = 1; i < expected.size(); ++i) {
    if (expected[i] == unit[i]) continue;
    if (++differing <= MaxListed) {
      std::fprintf(out, "section %d: offset 0x%04zX: %s %02X, unit %02X\n", section, i, expectedName,
                   static_cast<uint8_t>(expected[i]), static_cast<uint8_t>(unit[i]));
    }
  }
  if (differing > MaxListed) {
    std::fprintf(out, "section %d: %d more offsets differ\n", section, differing - MaxListed);
  }
  if (!expected.empty() && expected[0] != unit[0]) {
    std::fprintf(out, "section %d: byte 0: %s %02X, unit %02X (not compared: its slot carries the checksum)\n",
                 section, expectedName, static_cast<uint8_t>(expected[0]), static_cast<uint8_t>(unit[0]));
  }
  std::fflush(out);
  return differing == 0;
}

// ---- Commands ----

int CommandInfo(const Invocation& inv) {
  int code = ExitDone;
  nlohmann::ordered_json sections = nlohmann::ordered_json::array();  // --json: one document at the end
  for (const int section : inv.sections) {
    const OperationResult r = RunCoreOperation(OP_INFO, section);
    if (r.aborted) return ExitFailed;
    if (!r.done) {
      code = ExitFailed;
      sections.push_back({{"section", section}, {"error", r.message}});
      continue;
    }
    const SectionInfo info = LastSectionInfo();
    if (inv.json) {
      sections.push_back({{"section", section}, {"address", Hex32(info.address)}, {"size", info.size}});
      continue;
    }
    std::fprintf(progress::Out(), "section %3d  address 0x%08X  %5u bytes\n", section, info.address, info.size);
    std::fflush(progress::Out());
  }
  if (inv.json) {
    const std::string text = nlohmann::ordered_json{{"sections", sections}}.dump(2) + "\n";
    std::fwrite(text.data(), 1, text.size(), progress::Out());
    std::fflush(progress::Out());
  }
  return code;
}

int CommandRead(const Invocation& inv) {
  const int section = inv.sections.front();
  const OperationResult r = RunCoreOperation(OP_READ, section);
  if (!r.done) return ExitFailed;
  const std::string bytes = LastSectionBytes();
  const std::string data = inv.binary ? bytes : SectionFileText(bytes);
  if (inv.output.empty() || inv.output == "-") {
    std::fwrite(data.data(), 1, data.size(), progress::Out());
    std::fflush(progress::Out());
    return ExitDone;
  }
  std::string error;
  if (!files::WritePath(inv.output, data, &error)) {
    progress::Message(SectionLabel(section) + ": " + error);
    return ExitFailed;
  }
  return ExitDone;
}

int CommandWrite(const Invocation& inv) {
  const int section = inv.sections.front();
  const std::string& file = inv.operands[1];
  std::string text, error;
  if (!files::ReadPath(file, files::MaxFileBytes, &text, &error)) {
    progress::Message(SectionLabel(section) + ": " + error);
    return ExitBadInput;
  }
  // The panel's parser, before anything goes on the line.
  uint8_t parsed[SectionBufferSize];
  const int n = ParseHexText(text, parsed, SectionBufferSize);
  if (n < 0) {
    progress::Message(SectionLabel(section) + ": " + FailureMessage(OperationFailure::WrongData) + " (" + file + ")");
    return ExitBadInput;
  }
  if (n > 0) WarnAboutByteZero(section, parsed[0], file);
  if (!JournalAllowsWriting(SectionLabel(section)) || !ReadBeforeWriting(section, SectionLabel(section))) {
    return ExitFailed;
  }
  if (CurrentJournalMode() != JournalMode::Off && LastSectionInfo().size != n) {
    // The read before the write found the size: refused as the write would, one exchange sooner.
    progress::Message(SectionLabel(section) + ": " + FailureMessage(OperationFailure::WrongDataSize));
    return ExitBadInput;
  }
  const OperationResult w = RunCoreOperation(OP_WRITE, section, text);
  if (!w.done) return ExitFor(w);
  if (!inv.quiet) progress::Message(SectionLabel(section) + ": " + std::to_string(n) + " bytes written and committed");
  if (!inv.verify) return ExitDone;
  const OperationResult r = RunCoreOperation(OP_READ, section);
  if (!r.done) return ExitFailed;
  const std::string expected(reinterpret_cast<const char*>(parsed), static_cast<size_t>(n));
  if (!CompareWithUnit(section, expected, LastSectionBytes(), "file")) return ExitDiffers;
  if (!inv.quiet) progress::Message(SectionLabel(section) + ": verified, bytes 1.." + std::to_string(n - 1) + " match");
  return ExitDone;
}

int CommandTat(const Invocation& inv) {
  SetStatusEcho(!inv.quiet);
  const OperationResult r = RunCoreOperation(OP_TAT, 1, {}, "tat");
  SetStatusEcho(false);
  if (!r.done) return ExitFailed;
  if (!inv.quiet) progress::Message("tat: wake-up answered");
  return ExitDone;
}
