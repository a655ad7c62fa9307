// Fuzzes the section file parsers with arbitrary text: byte 0 picks the
// format, the rest is the file. A refusal names a place inside the file and
// says why; the hex text is taken exactly when the panel's own parser takes
// it upper-cased, with the same bytes; whatever is taken is written back to a
// file that reads back to the same bytes at the same address.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ops/section_files.h"
#include "ops/hex_text.h"

namespace {

[[noreturn]] void Fault(const char* what) {
  std::fprintf(stderr, "fuzz_section_file: %s\n", what);
  std::abort();
}

std::string Upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

int Lines(const std::string& text) {
  int n = 1;
  for (const char c : text) n += c == '\n';
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const FileFormat formats[] = {FileFormat::Hex, FileFormat::Binary, FileFormat::Ihex, FileFormat::Srec};
  const FileFormat format = formats[data[0] % 4];
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);

  SectionImage image;
  ParseProblem problem;
  const bool taken = ParseSectionFile(format, text, &image, &problem);
  if (format == FileFormat::Hex) {
    std::vector<uint8_t> panel(text.size() / 2 + 1);
    const int n = ParseHexText(Upper(text), panel.data(), static_cast<int>(panel.size()));
    if ((n >= 0) != taken) Fault("the hex text is judged unlike the panel's field");
    if (taken && std::string(panel.begin(), panel.begin() + n) != image.bytes) Fault("other bytes than the panel's");
  }
  if (!taken) {
    if (problem.what.empty() || problem.what.find('\n') != std::string::npos) Fault("a refusal without one line");
    if (problem.line < 1 || problem.line > Lines(text) || problem.column < 1) Fault("a place outside the file");
    return 0;
  }
  if (format == FileFormat::Binary && image.bytes != text) Fault("binary is not the bytes as they are");
  if (!RecordsCanHold(format, image.address, image.bytes.size())) Fault("records taken past 4 GiB");
  const std::string again = FormatSectionFile(format, image.bytes, image.address, 1);
  SectionImage back;
  if (!ParseSectionFile(format, again, &back, &problem)) Fault("what was written is refused");
  if (back.bytes != image.bytes || back.hasAddress != image.hasAddress || back.address != image.address) {
    Fault("what was written reads back otherwise");
  }
  return 0;
}
