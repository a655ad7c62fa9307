// Fuzzes ParseManifest with arbitrary text. A refusal says why in one line;
// an accepted manifest is exactly what the writer would write of it: the
// written text reads back to the same manifest, and every saved entry names
// a plain file inside the directory, once.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "ops/files.h"
#include "ops/manifest.h"

namespace {

[[noreturn]] void Fault(const char* what) {
  std::fprintf(stderr, "fuzz_manifest: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  Manifest m;
  std::string error;
  if (!ParseManifest(text, &m, &error)) {
    if (error.empty()) Fault("a refusal without a message");
    if (error.find('\n') != std::string::npos) Fault("the message is more than one line");
    return 0;
  }
  if (!error.empty()) Fault("an accepted manifest with a message");
  std::set<std::string> files;
  int last = 0;
  for (const ManifestSection& s : m.sections) {
    if (s.number <= last || s.number > 255) Fault("sections not ascending within 1..255");
    last = s.number;
    if (s.status != ManifestSection::Status::Saved) continue;
    if (s.size < 1 || s.size > 1024) Fault("a saved size out of range");
    if (!files::IsPlainName(s.file) || !files.insert(s.file).second) Fault("a file outside or named twice");
  }
  const std::string written = ManifestJson(m);
  Manifest back;
  if (!ParseManifest(written, &back, &error)) Fault("the written manifest does not read back");
  if (ManifestJson(back) != written) Fault("the written manifest reads back as another");
  return 0;
}
