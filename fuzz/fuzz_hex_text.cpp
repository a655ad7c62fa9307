// Fuzzes ParseHexText with arbitrary text into a buffer of arbitrary
// capacity. The parser must never store past the capacity, must agree with
// a plain model of the rules (result and every stored byte, also after a
// bad character), and a dump of what it parsed must parse back to itself.
//
// Input: two bytes of capacity (little-endian, taken modulo 1025, so 0..1024
// with the section buffer's own size included), then the text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "ops/hex_text.h"
#include "ops/section_operations.h"

namespace {

constexpr size_t Guard = 32;
constexpr uint8_t GuardByte = 0xA5;
constexpr uint8_t PriorByte = 0x3C;  // what the buffer held before, so kept nibbles show

[[noreturn]] void Fault(const char* what) {
  std::fprintf(stderr, "fuzz_hex_text: %s\n", what);
  std::abort();
}

// The parse rules, written out directly: skip codes <= 0x20, '0'-'9' and
// 'A'-'F' are digits, anything else ends with -1 at once; digit k fills the
// high (k even) or low (k odd) half of byte k/2 while that byte is inside
// the capacity; an odd digit count is -1.
int ModelParse(std::string_view text, std::vector<uint8_t>* bytes) {
  size_t digits = 0;
  for (const char c : text) {
    const auto code = static_cast<unsigned char>(c);
    if (code <= 0x20) continue;
    int value = -1;
    if (code >= '0' && code <= '9') value = code - '0';
    if (code >= 'A' && code <= 'F') value = code - 'A' + 10;
    if (value < 0) return -1;
    const size_t index = digits / 2;
    if (index < bytes->size()) {
      uint8_t& byte = (*bytes)[index];
      byte = digits % 2 == 0 ? static_cast<uint8_t>((byte & 0x0F) | value << 4)
                             : static_cast<uint8_t>((byte & 0xF0) | value);
    }
    ++digits;
  }
  return digits % 2 ? -1 : static_cast<int>(digits / 2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int capacity = (data[0] | data[1] << 8) % (SectionBufferSize + 1);
  const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);

  // Capacity plus guard bytes, on the heap so that AddressSanitizer also
  // sees a store that jumps over the guard.
  std::vector<uint8_t> buffer(static_cast<size_t>(capacity) + Guard, GuardByte);
  std::memset(buffer.data(), PriorByte, static_cast<size_t>(capacity));
  const int result = ParseHexText(text, buffer.data(), capacity);

  for (size_t i = static_cast<size_t>(capacity); i < buffer.size(); ++i)
    if (buffer[i] != GuardByte) Fault("stored past the capacity");

  std::vector<uint8_t> model(static_cast<size_t>(capacity), PriorByte);
  const int expected = ModelParse(text, &model);
  if (result != expected) Fault("result differs from the model");
  if (capacity > 0 && std::memcmp(buffer.data(), model.data(), model.size()) != 0)
    Fault("stored bytes differ from the model");

  // Round trip: the dump of the stored bytes parses back to the same bytes.
  if (result > 0 && result <= capacity) {
    const std::string dump = FormatHexDump(buffer.data(), result);
    if (dump.size() != static_cast<size_t>(3 * result + result / 16)) Fault("dump length");
    std::vector<uint8_t> again(static_cast<size_t>(result) + Guard, GuardByte);
    if (ParseHexText(dump, again.data(), result) != result) Fault("dump does not parse back");
    if (std::memcmp(again.data(), buffer.data(), static_cast<size_t>(result)) != 0)
      Fault("dump parses back to other bytes");
    for (size_t i = static_cast<size_t>(result); i < again.size(); ++i)
      if (again[i] != GuardByte) Fault("round trip stored past the capacity");
  }
  return 0;
}
