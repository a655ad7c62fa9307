/*
 * Converts section bytes to spaced upper-case hex and back, with no state between calls.
 */
#include "ops/hex_text.h"

std::string FormatHexDump(const uint8_t* bytes, int n) {
  static const char Digits[] = "0123456789ABCDEF";
  std::string text;
  if (n <= 0) return text;
  // The exact length: three characters a byte, and one more for each full row because "\r\n"
  // replaces its space. For 17 bytes that is 51 + 1 = 52.
  text.reserve(static_cast<size_t>(3 * n + n / 16));
  for (int i = 0; i < n; ++i) {
    text += Digits[bytes[i] >> 4];
    text += Digits[bytes[i] & 0x0F];
    if (i % 16 == 15) {
      text += "\r\n";
    } else {
      text += ' ';
    }
  }
  return text;
}

int ParseHexText(std::string_view text, uint8_t* buffer, int capacity) {
  long digits = 0;
  for (const char c : text) {
    // Without the cast, a signed char of 0x80 or above would be negative and pass for a blank
    // below, instead of being refused.
    const auto code = static_cast<unsigned char>(c);
    int value;
    if (code <= 0x20) continue;
    if (code >= '0' && code <= '9') {
      value = code - '0';
    } else if (code >= 'A' && code <= 'F') {
      value = code - 'A' + 10;
    } else {
      return -1;
    }
    const long index = digits / 2;
    if (index < capacity) {
      uint8_t& byte = buffer[index];
      // An even digit sets the high half and an odd one the low half, keeping the other: "1A"
      // stores 0x1_ and then 0x1A.
      byte = (digits % 2 == 0) ? static_cast<uint8_t>((byte & 0x0F) | value << 4)
                               : static_cast<uint8_t>((byte & 0xF0) | value);
    }
    ++digits;
  }
  if (digits % 2 != 0) return -1;
  return static_cast<int>(digits / 2);
}
