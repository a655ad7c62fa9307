// --dry-run of write and restore: what a write would change in a section,
// against a read of it, and the requests it would send; nothing is written.
#include <cstdio>
#include <string>

#include "eep/commands.h"
#include "eep/section_writes.h"
#include "eep/progress.h"
#include "eep/report.h"
#include "link/service_protocol.h"

namespace {

// A frame as hex, 16 bytes to an indented line (--json: one string in the section's entry).
void PrintFrame(int section, const char* what, const uint8_t* frame, int n) {
  if (report::On()) {
    std::string hex;
    for (int i = 0; i < n; ++i) {
      char byte[4];
      std::snprintf(byte, sizeof byte, "%s%02X", i ? " " : "", frame[i]);
      hex += byte;
    }
    report::Section(section)[std::string(what) + "_request"] = hex;
  }
  progress::Printf("section %3d: the %s request it would send, %d bytes:\n", section, what, n);
  std::string line;
  for (int i = 0; i < n; ++i) {
    char byte[4];
    std::snprintf(byte, sizeof byte, "%02X", frame[i]);
    line += (i % 16 == 0 ? "  " : " ") + std::string(byte);
    if (i % 16 == 15 || i + 1 == n) {
      progress::Print(line + "\n");
      line.clear();
    }
  }
}

// The write and commit requests of the core's write: data byte 0 kept at 0,
// its slot then carrying the checksum.
void PrintRequests(int section, const std::string& bytes, uint32_t address) {
  static uint8_t frame[WriteRequestSize];
  static uint8_t data[MaxWriteBytes];
  if (bytes.empty() || bytes.size() > MaxWriteBytes) return;
  bytes.copy(reinterpret_cast<char*>(data), bytes.size());
  data[0] = 0;
  PrintFrame(section, "write", frame, BuildWriteRequest(frame, data, address, static_cast<uint16_t>(bytes.size())));
  PrintFrame(section, "commit", frame, BuildCommitRequest(frame, static_cast<uint8_t>(section)));
}

}  // namespace

bool ShowDryRun(int section, const std::string& bytes, const std::string& source, const char* sourceName,
                bool requests) {
  const std::string unit = LastSectionBytes();
  const SectionInfo info = LastSectionInfo();
  const bool same = SameFromByteOne(bytes, unit);
  if (report::On()) {
    report::Place(section, info.address, unit.size());
    report::Section(section)["state"] = same ? "same" : "would write";
    if (same) CompareWithUnit(section, bytes, unit, sourceName);  // its offsets: none, and byte 0
  }
  if (same) {
    progress::Printf("section %3d: same: the unit holds bytes 1..%zu of %s\n", section,
                     bytes.empty() ? size_t{0} : bytes.size() - 1, source.c_str());
  } else {
    progress::Printf("section %3d: would write %4zu bytes at 0x%08X from %s\n", section, bytes.size(), info.address,
                     source.c_str());
    CompareWithUnit(section, bytes, unit, sourceName);
  }
  if (requests) PrintRequests(section, bytes, info.address);
  return same;
}
