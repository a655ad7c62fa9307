// hex_text: the hexadecimal text form of section data, as the data field
// shows it and an operator or a file gives it back.
//
// Owns the dump (upper-case pairs, 16 to a line) and its parse (which
// accepts what the dump makes and anything else of digits and blanks). No
// state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Hexadecimal dump: pairs separated by spaces, "\r\n" after every 16th byte.
std::string FormatHexDump(const uint8_t* bytes, int n);

// Parses hex digits, skipping characters <= 0x20, into buffer (digits past
// capacity are counted, not stored). Number of bytes, or -1 for a bad
// character or an odd digit count.
int ParseHexText(std::string_view text, uint8_t* buffer, int capacity);
