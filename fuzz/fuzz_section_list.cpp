// Fuzzes ParseSectionList (--sections) with arbitrary text. A refusal says
// why in one line; an accepted list is ascending, each section once, within
// 1..255, and reads back the same when written out as plain numbers.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "eep/args.h"

namespace {

[[noreturn]] void Fault(const char* what) {
  std::fprintf(stderr, "fuzz_section_list: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<int> sections{42};  // nothing of it may survive
  std::string error;
  if (!ParseSectionList(text, &sections, &error)) {
    if (error.empty()) Fault("a refusal without a message");
    if (error.find('\n') != std::string::npos && text.find('\n') == std::string::npos) {
      Fault("the message is more than one line");
    }
    return 0;
  }
  if (sections.empty()) Fault("an accepted list without a section");
  for (size_t i = 0; i < sections.size(); ++i) {
    if (sections[i] < 1 || sections[i] > 255) Fault("a section outside 1..255");
    if (i && sections[i] <= sections[i - 1]) Fault("not ascending, or a section twice");
  }
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || c == ',' || c == '-')) Fault("accepted a character a list cannot hold");
  }
  std::string plain;
  for (const int s : sections) plain += (plain.empty() ? "" : ",") + std::to_string(s);
  std::vector<int> back;
  if (!ParseSectionList(plain, &back, &error) || back != sections) Fault("the list written out reads back as another");
  return 0;
}
