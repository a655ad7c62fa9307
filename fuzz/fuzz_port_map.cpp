// Fuzzes LoadPortMap with an arbitrary environment value and file text. Each
// entry must stay a terminated path inside its slot; an accepted one is
// either the built-in entry or an absolute path without control characters;
// a refusal leaves the built-in table and says why in one line.
//
// Input: the environment value, a 0 byte, the file's text (no 0 byte: no
// file; a further 0 byte is part of the file). A leading 0 byte leaves the
// variable unset. No two entries the input set name one path.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "link/port_map.h"

namespace {

[[noreturn]] void Fault(const char* what) {
  std::fprintf(stderr, "fuzz_port_map: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find('\0');
  const std::string environment = input.substr(0, split);
  const std::string file = split == std::string::npos ? std::string() : input.substr(split + 1);
  const bool hasFile = split != std::string::npos;

  const PortMap builtIn = BuiltInPortMap();
  PortMap map;
  std::memset(&map, 0x5A, sizeof map);  // nothing of it may survive
  std::string fault;
  const bool ok = LoadPortMap(split == 0 ? nullptr : environment.c_str(), hasFile ? &file : nullptr, &map, &fault);
  for (int i = 0; i < PortMapEntries; ++i) {
    const size_t length = strnlen(map.paths[i], PortPathCapacity);
    if (length == PortPathCapacity) Fault("an entry is not terminated inside its slot");
    const bool kept = map.sources[i] == PortSource::BuiltIn;
    if (kept && std::strcmp(map.paths[i], builtIn.paths[i]) != 0) Fault("a built-in entry changed");
    if (!ok && !kept) Fault("a refused table left an entry of its own");
    const int latency = map.latencyMs[i];
    if (latency != NoStatedLatency && (latency < 0 || latency > MaxStatedLatencyMs)) Fault("a latency out of range");
    if (!ok && latency != builtIn.latencyMs[i]) Fault("a refused table left a latency of its own");
    if (kept) continue;
    if (map.paths[i][0] != '/') Fault("an accepted entry is not absolute");
    for (size_t k = 0; k < length; ++k) {
      const auto c = static_cast<unsigned char>(map.paths[i][k]);
      if (c < 0x20 || c == 0x7F) Fault("an accepted entry holds a control character");
    }
  }
  for (int i = 0; ok && i < PortMapEntries; ++i) {
    for (int k = i + 1; k < PortMapEntries; ++k) {
      const bool loaded = map.sources[i] != PortSource::BuiltIn && map.sources[k] != PortSource::BuiltIn;
      if (loaded && std::strcmp(map.paths[i], map.paths[k]) == 0) Fault("two entries name one path");
    }
  }
  if (ok != fault.empty()) Fault("a fault without a refusal, or a refusal without a fault");
  if (fault.find('\n') != std::string::npos) Fault("the fault is more than one line");
  return 0;
}
