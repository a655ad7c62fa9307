// hex_text: the hexadecimal text form of section data, as the data field
// shows it and an operator or a file gives it back.
//
// Owns the dump (upper-case pairs, 16 to a line) and the one parse of hex
// text (which accepts what the dump makes and anything else of digits and
// blanks) for the data field, orvel-eep and section files alike, with the
// line and column of a fault. No state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Hexadecimal dump: pairs separated by spaces, "\r\n" after every 16th byte.
std::string FormatHexDump(const uint8_t* bytes, int n);

// Where a hex text goes wrong. Line and column count from 1, columns in
// characters (a UTF-8 sequence is one); offset is the byte's index in the
// text. An odd digit count points at the last digit.
struct HexTextFault {
  int line = 0;
  int column = 0;
  size_t offset = 0;
  bool oddCount = false;  // otherwise: the character there is no hex digit
};

// Parses hex digits, skipping characters <= 0x20, into buffer (digits past
// capacity are counted, not stored; a byte's halves are stored as their
// digits arrive). lowerCase: 'a'-'f' count as digits, as the upper-casing
// field turns them. Number of bytes, or -1 with *fault set (when not null).
int ScanHexText(std::string_view text, bool lowerCase, uint8_t* buffer, int capacity, HexTextFault* fault);

// Where each byte's two digits stand in a hex text (offsets into text), in
// order, up to the first fault: as many as the bytes that parse before it.
struct ByteDigits {
  size_t first;
  size_t second;
};
std::vector<ByteDigits> FindByteDigits(std::string_view text);

// A character as an operator would recognise it in a message: 'X', or byte 0xE9.
std::string ShownCharacter(char c);

// What is wrong at a fault of text: "'X' is not a hex digit", or the odd count.
std::string HexTextFaultText(std::string_view text, const HexTextFault& fault);

// ScanHexText as the data field's text is parsed: upper case only, no fault.
int ParseHexText(std::string_view text, uint8_t* buffer, int capacity);
