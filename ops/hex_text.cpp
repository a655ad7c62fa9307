#include "ops/hex_text.h"

#include <cstdio>

namespace {

int DigitValue(unsigned char code, bool lowerCase) {
  if (code >= '0' && code <= '9') return code - '0';
  if (code >= 'A' && code <= 'F') return code - 'A' + 10;
  if (lowerCase && code >= 'a' && code <= 'f') return code - 'a' + 10;
  return -1;
}

// Line and column of each character as the scan walks the text.
struct Place {
  int line = 1;
  int column = 0;
  int following = 0;  // continuation bytes the last UTF-8 lead byte announced

  void Take(unsigned char code) {
    if ((code & 0xC0) == 0x80 && following > 0) {
      --following;  // part of the character already counted
    } else {
      ++column;
      following = code >= 0xF0 ? 3 : code >= 0xE0 ? 2 : code >= 0xC0 ? 1 : 0;
    }
  }

  void NextLine() {
    ++line;
    column = 0;
  }
};

}  // namespace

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

int ScanHexText(std::string_view text, bool lowerCase, uint8_t* buffer, int capacity, HexTextFault* fault) {
  long digits = 0;
  Place place;
  HexTextFault last;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto code = static_cast<unsigned char>(text[i]);
    place.Take(code);
    if (code == '\n') place.NextLine();
    if (code <= 0x20) continue;
    const int value = DigitValue(code, lowerCase);
    if (value < 0) {
      if (fault) *fault = {place.line, place.column, i, false};
      return -1;
    }
    const long index = digits / 2;
    if (index < capacity) {
      uint8_t& byte = buffer[index];
      byte = (digits % 2 == 0) ? static_cast<uint8_t>((byte & 0x0F) | value << 4)
                               : static_cast<uint8_t>((byte & 0xF0) | value);
    }
    ++digits;
    last = {place.line, place.column, i, true};
  }
  if (digits % 2 != 0) {
    if (fault) *fault = last;
    return -1;
  }
  return static_cast<int>(digits / 2);
}

std::vector<ByteDigits> FindByteDigits(std::string_view text) {
  std::vector<ByteDigits> bytes;
  bytes.reserve(text.size() / 3 + 1);
  bool high = true;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto code = static_cast<unsigned char>(text[i]);
    if (code <= 0x20) continue;
    if (DigitValue(code, true) < 0) break;
    if (high) {
      bytes.push_back({i, i});
    } else {
      bytes.back().second = i;
    }
    high = !high;
  }
  if (!high) bytes.pop_back();  // a last digit without its pair is no byte
  return bytes;
}

std::string ShownCharacter(char c) {
  char text[32];
  const auto u = static_cast<unsigned char>(c);
  if (u > 0x20 && u < 0x7F) {
    std::snprintf(text, sizeof text, "'%c'", c);
  } else {
    std::snprintf(text, sizeof text, "byte 0x%02X", u);
  }
  return text;
}

std::string HexTextFaultText(std::string_view text, const HexTextFault& fault) {
  if (fault.oddCount) return "an odd number of hex digits: this last one has no pair";
  return ShownCharacter(fault.offset < text.size() ? text[fault.offset] : ' ') + " is not a hex digit";
}

int ParseHexText(std::string_view text, uint8_t* buffer, int capacity) {
  return ScanHexText(text, false, buffer, capacity, nullptr);
}
