#include <gtest/gtest.h>

#include <ostream>

#include <cstring>
#include <string>
#include <vector>

#include "ops/hex_text.h"

namespace {

// Each byte equals its index modulo 256, so a dump shows at a glance which position it came from;
// 1024 bytes run through 00 to FF four times.
std::vector<uint8_t> Counting(int n) {
  std::vector<uint8_t> bytes(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
  return bytes;
}

TEST(FormatHexDump, SeventeenBytesMakeOneFullLineAndAnOpenOne) {
  const auto bytes = Counting(17);
  EXPECT_EQ(FormatHexDump(bytes.data(), 17), "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F\r\n10 ");
}

TEST(FormatHexDump, LengthAndLineEndsFollowTheByteCount) {
  const auto bytes = Counting(1024);
  for (int n : {0, 1, 15, 16, 32, 668, 1024}) {
    const std::string text = FormatHexDump(bytes.data(), n);
    // A byte takes two digits and a space, but after each sixteenth the space gives way to CR LF,
    // one character more. For 668 bytes that is 2004 + 41 = 2045.
    EXPECT_EQ(text.size(), static_cast<size_t>(3 * n + n / 16)) << n;
    if (n > 0 && n % 16 == 0) {
      EXPECT_EQ(text.substr(text.size() - 2), "\r\n") << n;
    } else if (n > 0) {
      EXPECT_EQ(text.back(), ' ') << n;
    }
  }
  // Both digits are letters here, which pins upper case for the high and the low half.
  EXPECT_EQ(FormatHexDump(bytes.data() + 0xAB, 1), "AB ");
}

// A result of -1 stands for refused text. The bytes are compared only for a positive result, so
// the other cases leave them empty.
struct ParseCase {
  const char* name;
  std::string text;
  int result;
  std::vector<uint8_t> bytes;
  friend void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }
};

class ParseHexTextCases : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseHexTextCases, GivesBytesOrMinusOne) {
  const ParseCase& c = GetParam();
  uint8_t buffer[8];
  std::memset(buffer, 0, sizeof buffer);
  EXPECT_EQ(ParseHexText(c.text, buffer, sizeof buffer), c.result);
  if (c.result > 0) {
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + c.result), c.bytes);
  }
}

// The text with the NUL is given a length of 5, since a plain literal would end at the NUL. It is
// also split in two, because '\0' directly followed by '34' would be read as one octal escape.
INSTANTIATE_TEST_SUITE_P(Table, ParseHexTextCases,
                         ::testing::Values(ParseCase{"SpacedAndBrokenLines", "0A 1B\r\nFF", 3, {0x0A, 0x1B, 0xFF}},
                                           ParseCase{"DigitsOfOneByteAcrossALineBreak", "A\r\nB", 1, {0xAB}},
                                           ParseCase{"DeleteCharacterRefused", "12\x7f", -1, {}},
                                           ParseCase{"ControlCharactersOnly", "\t\x01\x1f 12", 1, {0x12}},
                                           ParseCase{"EmbeddedNulIsWhiteSpace",
                                                     std::string("12\0"
                                                                 "34",
                                                                 5),
                                                     2,
                                                     {0x12, 0x34}},
                                           ParseCase{"OddDigitCount", "123", -1, {}},
                                           ParseCase{"LowerCaseRefused", "0a", -1, {}},
                                           ParseCase{"LetterPastF", "0G", -1, {}},
                                           ParseCase{"HighBitCharacterRefused", "12 \xE9", -1, {}},
                                           ParseCase{"Empty", "", 0, {}}),
                         [](const auto& info) { return std::string(info.param.name); });

// The parser writes as it goes: '3' turns 77 into 37, and then 'G' ends it with -1. A caller must
// not count on an unchanged buffer after a failure.
TEST(ParseHexText, HalfOfAByteKeepsItsContentUntilItsDigitArrives) {
  uint8_t buffer[2] = {0x5C, 0x77};
  EXPECT_EQ(ParseHexText("12 3G", buffer, 2), -1);
  EXPECT_EQ(buffer[0], 0x12);
  EXPECT_EQ(buffer[1], 0x37);  // the high half was replaced, the low half kept
}

TEST(ParseHexText, DigitsPastTheBufferAreCountedNotStored) {
  uint8_t memory[6];
  std::memset(memory, 0xEE, sizeof memory);
  uint8_t* buffer = memory + 1;  // 4 usable bytes with a guard byte on each side
  // The result is the number of bytes in the text, 6, not the 4 stored, so a caller can tell that
  // the text was too long.
  EXPECT_EQ(ParseHexText("01 02 03 04 05 06", buffer, 4), 6);
  EXPECT_EQ(memory[0], 0xEE);
  EXPECT_EQ(memory[5], 0xEE);
  EXPECT_EQ(buffer[3], 0x04);
}

TEST(ParseHexText, ReadsBackEveryDump) {
  const auto bytes = Counting(256);
  uint8_t back[256];
  // 1 and 17 end in an open line with a trailing space, 16 and 256 in a line break; the parser has
  // to skip both endings.
  for (int n : {1, 16, 17, 256}) {
    EXPECT_EQ(ParseHexText(FormatHexDump(bytes.data(), n), back, sizeof back), n);
    EXPECT_EQ(std::memcmp(back, bytes.data(), static_cast<size_t>(n)), 0) << n;
  }
}

}  // namespace

struct FaultCase {
  const char* name;
  std::string text;
  bool lowerCase;
  HexTextFault fault;
  friend void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }
};

class ScanHexTextFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(ScanHexTextFaults, NameTheLineColumnAndByteOfTheFault) {
  const FaultCase& c = GetParam();
  uint8_t buffer[8] = {};
  HexTextFault fault;
  EXPECT_EQ(ScanHexText(c.text, c.lowerCase, buffer, sizeof buffer, &fault), -1);
  EXPECT_EQ(fault.line, c.fault.line);
  EXPECT_EQ(fault.column, c.fault.column);
  EXPECT_EQ(fault.offset, c.fault.offset);
  EXPECT_EQ(fault.oddCount, c.fault.oddCount);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ScanHexTextFaults,
    ::testing::Values(FaultCase{"BadLetterOnTheSecondLine", "00 11\r\n22 3X", false, {2, 5, 11, false}},
                      FaultCase{"LowerCaseWhereTheFieldWouldRefuseIt", "0a", false, {1, 2, 1, false}},
                      FaultCase{"OddCountPointsAtTheLastDigit", "12\n3 \n", true, {2, 1, 3, true}},
                      FaultCase{"AUtf8CharacterIsOneColumn", "\xC3\xA9 1", false, {1, 1, 0, false}},
                      FaultCase{"ColumnsAfterAUtf8Character", "\t\xC3\xA9", true, {1, 2, 1, false}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ScanHexText, LowerCaseIsTakenAsTheFieldUpperCasesIt) {
  uint8_t buffer[2] = {};
  EXPECT_EQ(ScanHexText("ab Cd", true, buffer, 2, nullptr), 2);
  EXPECT_EQ(buffer[0], 0xAB);
  EXPECT_EQ(buffer[1], 0xCD);
}

TEST(FindByteDigits, EachBytesDigitsWhereverTheyStandUpToTheFault) {
  struct Case {
    std::string text;
    std::vector<std::pair<size_t, size_t>> digits;
  };
  const Case cases[] = {
      {"00 1a\r\nF", {{0, 1}, {3, 4}}},  // a last digit without its pair is no byte
      {"A\nB C D", {{0, 2}, {4, 6}}},    // a byte's digits across a line break
      {"12 3X 45", {{0, 1}}},            // nothing from the fault on
      {"", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<size_t, size_t>> found;
    for (const ByteDigits& d : FindByteDigits(c.text)) found.emplace_back(d.first, d.second);
    EXPECT_EQ(found, c.digits) << c.text;
  }
}
