// Section files in the forms other tools speak: each form read back as it
// was written, at the section's own address, and every way a file can be
// wrong refused with the line and column where it shows.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "ops/section_files.h"

namespace {

// Consecutive bytes differ by 37, which is odd, so 256 of them in a row are all different (0x0B,
// 0x30, 0x55, ...). A row dropped, swapped or repeated by a writer or reader therefore changes the
// comparison, which a constant fill would hide.
std::string Pattern(size_t n) {
  std::string bytes(n, '\0');
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(i * 37 + 11);
  return bytes;
}

// Where a section lies and how long it is. PrintTo is found by gtest through the argument's type,
// so a failing case is reported by name instead of as a dump of the struct's bytes.
struct Placement {
  const char* name;
  uint32_t address;
  size_t size;
  friend void PrintTo(const Placement& p, std::ostream* os) { *os << p.name; }
};

class SectionFilesRoundTrip : public ::testing::TestWithParam<Placement> {};

// Each placement is written and read back in all four formats. The assertions inside the loop are
// fatal, so the first format that cannot hold or parse the section ends the test for that
// placement.
TEST_P(SectionFilesRoundTrip, GivesBackTheBytesAndTheirAddress) {
  const std::string bytes = Pattern(GetParam().size);
  for (const FileFormat format : {FileFormat::Hex, FileFormat::Binary, FileFormat::Ihex, FileFormat::Srec}) {
    ASSERT_TRUE(RecordsCanHold(format, GetParam().address, bytes.size()));
    const std::string file = FormatSectionFile(format, bytes, GetParam().address, 7);
    SectionImage image;
    ParseProblem problem;
    ASSERT_TRUE(ParseSectionFile(format, file, &image, &problem)) << FormatName(format) << ": " << problem.what;
    EXPECT_EQ(image.bytes, bytes) << FormatName(format);
    const bool records = format == FileFormat::Ihex || format == FileFormat::Srec;
    // Hex text and raw bytes carry no address. The record formats carry it in their data records,
    // so an empty section comes back without one even there, and the address is compared only when
    // there were bytes.
    EXPECT_EQ(image.hasAddress, records && !bytes.empty()) << FormatName(format);
    if (records && !bytes.empty()) {
      EXPECT_EQ(image.address, GetParam().address) << FormatName(format);
    }
  }
}

// The placements sit on the edges of the address fields. 0xFFF8 + 40 = 0x10020 crosses the 16-bit
// limit after 8 bytes, 0xFFFFF0 + 64 = 0x1000030 crosses the 24-bit limit after 16, and 0xFFFFFC00
// + 1024 is exactly 2^32: the last byte is at 0xFFFFFFFF, but the end itself no longer fits in a
// uint32_t. The 37 bytes of PartLine make two full rows of hex text and one of 5.
INSTANTIATE_TEST_SUITE_P(Table, SectionFilesRoundTrip,
                         ::testing::Values(Placement{"Low", 0x1000, 16}, Placement{"PartLine", 0x1100, 37},
                                           Placement{"AcrossA64KiBSegment", 0xFFF8, 40},
                                           Placement{"AcrossSixteenMiB", 0xFFFFF0, 64},
                                           Placement{"TopByteSet", 0xA1001400, 1024},
                                           Placement{"EndsAt4GiB", 0xFFFFFC00, 1024}, Placement{"Empty", 0x2000, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// 0xFFFFFC01 + 1024 is 0x100000001, one byte more than the EndsAt4GiB placement that is accepted.
// A sum kept in 32 bits would wrap to 1 and look harmless. Hex text has no address field, so the
// limit does not apply to it.
TEST(SectionFiles, RecordsThatWouldRunPast4GiBAreNotMade) {
  EXPECT_FALSE(RecordsCanHold(FileFormat::Ihex, 0xFFFFFC01, 1024));
  EXPECT_FALSE(RecordsCanHold(FileFormat::Srec, 0xFFFFFFFF, 2));
  EXPECT_TRUE(RecordsCanHold(FileFormat::Hex, 0xFFFFFFFF, 2));
}

TEST(SectionFiles, WriteTheRecordsToolsExpect) {
  // The length is given because the first byte is zero: without it the string would be built as a
  // C string and come out empty.
  const std::string bytes("\x00\x01\x02\x03", 4);
  // An Intel HEX checksum makes the record's bytes add up to zero: 04+10+00+00+00+01+02+03 = 1A,
  // and 100-1A = E6. With the address 0xA1001400 the upper half, A100, goes into a type 04 record
  // first and the data record keeps only 1400.
  EXPECT_EQ(FormatSectionFile(FileFormat::Ihex, bytes, 0x1000, 1), ":0410000000010203E6\n:00000001FF\n");
  EXPECT_EQ(FormatSectionFile(FileFormat::Ihex, bytes, 0xA1001400, 1),
            ":02000004A10059\n:0414000000010203E2\n:00000001FF\n");
  // The S-record checksum is the ones' complement of the sum of count, address and data:
  // 07+10+00+00+01+02+03 = 1D gives E2. The count 07 covers two address bytes, four data bytes and
  // the checksum. S5 states the number of data records, here one.
  EXPECT_EQ(FormatSectionFile(FileFormat::Srec, bytes, 0x1000, 1),
            "S00C000073656374696F6E2031AD\nS107100000010203E2\nS5030001FB\nS9030000FC\n");
  // The header line takes 28 characters and its newline, so the data record begins at offset 29.
  // An address that needs 32 bits turns S1 into S3, with four address bytes and a count of 09; its
  // 22 characters are compared without the newline.
  EXPECT_EQ(FormatSectionFile(FileFormat::Srec, bytes, 0xA1001400, 1).substr(29, 22), "S309A1001400000102033B");
  EXPECT_EQ(FormatSectionFile(FileFormat::Hex, std::string(17, '\x5A'), 0, 1),
            "5A 5A 5A 5A 5A 5A 5A 5A 5A 5A 5A 5A 5A 5A 5A 5A\n5A\n");
}

struct Refusal {
  const char* name;
  FileFormat format;
  std::string text;
  // Both count from 1. A tab takes one column, so in "\t22 x3" the x is at column 5. Text that
  // ends too early is reported one past its last character, and a missing end record at column 1
  // of the line after the last newline.
  int line, column;
  const char* what;  // part of the reason
  friend void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }
};

class SectionFilesRefuse : public ::testing::TestWithParam<Refusal> {};

TEST_P(SectionFilesRefuse, SayWhereAndWhy) {
  SectionImage image;
  ParseProblem problem;
  ASSERT_FALSE(ParseSectionFile(GetParam().format, GetParam().text, &image, &problem));
  EXPECT_EQ(problem.line, GetParam().line) << problem.what;
  EXPECT_EQ(problem.column, GetParam().column) << problem.what;
  EXPECT_NE(problem.what.find(GetParam().what), std::string::npos) << problem.what;
}

const std::string IhexEnd = ":00000001FF\n";
const std::string SrecEnd = "S9030000FC\n";

// The records with a wrong type, address or count still carry correct checksums, so only the fault
// named can cause the refusal; keep that when adding a case. IhexGap: two bytes at 0x1000 end
// before 0x1002, and the next record starts at 0x1003. IhexOverlap starts at 0x1001 instead,
// inside the first record. IhexPastSegment puts two bytes at 0xFFFF, where one fits.
// SrecCountTooSmall has count 1, but two address bytes and a checksum need 3.
INSTANTIATE_TEST_SUITE_P(
    Table, SectionFilesRefuse,
    ::testing::Values(
        Refusal{"HexNotADigit", FileFormat::Hex, "00 11\n\t22 x3\n", 2, 5, "'x' is not a hex digit"},
        Refusal{"HexOddDigits", FileFormat::Hex, "00 11 2\n\n", 1, 7, "odd number of hex digits"},
        Refusal{"HexUtf8IsOneColumn", FileFormat::Hex, "00 \xE2\x82\xAC", 1, 4, "byte 0xE2"},
        Refusal{"HexLoneContinuationByte", FileFormat::Hex, "00 \x83", 1, 4, "byte 0x83"},
        Refusal{"IhexChecksum", FileFormat::Ihex, ":0410000000010203E7\n" + IhexEnd, 1, 18, "checksum E7"},
        Refusal{"IhexCutShort", FileFormat::Ihex, ":04100000000102\n" + IhexEnd, 1, 16, "cut short"},
        Refusal{"IhexTrailingText", FileFormat::Ihex, ":0410000000010203E6FF\n" + IhexEnd, 1, 20, "after the"},
        Refusal{"IhexNotADigit", FileFormat::Ihex, ":04100000000102G3E6\n" + IhexEnd, 1, 16, "'G'"},
        Refusal{"IhexNoMark", FileFormat::Ihex, "0410000000010203E6\n" + IhexEnd, 1, 1, "starts with ':'"},
        Refusal{"IhexNoEnd", FileFormat::Ihex, ":0410000000010203E6\n", 2, 1, "no end-of-file record"},
        Refusal{"IhexAfterEnd", FileFormat::Ihex, IhexEnd + ":0410000000010203E6\n", 2, 1, "after the end"},
        Refusal{"IhexUnknownType", FileFormat::Ihex, ":00000006FA\n" + IhexEnd, 1, 8, "unknown record type 06"},
        Refusal{"IhexGap", FileFormat::Ihex, ":02100000AABB89\n:02100300BBCC64\n" + IhexEnd, 2, 1,
                "a gap before 0x00001003"},
        Refusal{"IhexOverlap", FileFormat::Ihex, ":02100000AABB89\n:02100100BBCC66\n" + IhexEnd, 2, 1, "overlapping"},
        Refusal{"IhexPastSegment", FileFormat::Ihex, ":02FFFF000102FD\n" + IhexEnd, 1, 4, "64 KiB segment"},
        Refusal{"SrecChecksum", FileFormat::Srec, "S107100000010203E3\n" + SrecEnd, 1, 17, "checksum E3"},
        Refusal{"SrecUnknownType", FileFormat::Srec, "S4030000FC\n" + SrecEnd, 1, 2, "unknown record type '4'"},
        Refusal{"SrecCountTooSmall", FileFormat::Srec, "S1011000EE\n" + SrecEnd, 1, 3, "no room"},
        Refusal{"SrecCountWrong", FileFormat::Srec, "S107100000010203E2\nS5030002FA\n" + SrecEnd, 2, 1,
                "says 2 data records, the file holds 1"},
        Refusal{"SrecNoEnd", FileFormat::Srec, "S107100000010203E2\n", 2, 1, "may be cut short"},
        Refusal{"SrecGap", FileFormat::Srec, "S1051000AABB85\nS1051003CCDD3E\n" + SrecEnd, 2, 1, "a gap"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SectionFiles, TakeLowerCaseCrLfAndSrecCatsEndingOnItsCountRecord) {
  SectionImage image;
  ParseProblem problem;
  ASSERT_TRUE(ParseSectionFile(FileFormat::Ihex, ":0410000000010203e6\r\n:00000001ff\r\n", &image, &problem))
      << problem.what;
  EXPECT_EQ(image.bytes, std::string("\x00\x01\x02\x03", 4));
  // No S9 follows here: a matching S5 count is enough to show that the file is whole. The
  // SrecNoEnd case, which has neither record, is refused.
  ASSERT_TRUE(
      ParseSectionFile(FileFormat::Srec, "S00600004844521B\ns107100000010203e2\nS5030001FB\n", &image, &problem))
      << problem.what;
  EXPECT_EQ(image.address, 0x1000u);
  ASSERT_TRUE(ParseSectionFile(FileFormat::Hex, "0a 1B\r\nff", &image, &problem)) << problem.what;
  // The same image has already held four bytes from the earlier parses, so this also shows that a
  // parse replaces the old contents instead of adding to them.
  EXPECT_EQ(image.bytes, "\x0A\x1B\xFF");
}

// ---- A file read without a named format ----

struct Recognition {
  // More than a label: a name containing "Bad" marks text that is chosen by its file name but does
  // not parse, and the test then skips the parsing step.
  const char* name;
  const char* file;
  std::string text;
  bool taken;
  // Not compared when the file is refused; those rows hold Hex only to fill the place.
  FileFormat format;         // when taken: the format chosen
  const char* says;          // part of the choice's "how" when taken, else of the refusal
  int line = 0, column = 0;  // where a refusal points (0: at the whole file)
  friend void PrintTo(const Recognition& r, std::ostream* os) { *os << r.name; }
};

class SectionFilesRecognise : public ::testing::TestWithParam<Recognition> {};

// The choice and the parser are checked against each other: a well-formed text must also parse in
// the format chosen for it. For a refusal, the reason and its position are compared instead.
TEST_P(SectionFilesRecognise, ByContentCheckedAgainstTheName) {
  const Recognition& c = GetParam();
  FormatChoice choice;
  ParseProblem why;
  const bool taken = ChooseSectionFormat(c.file, c.text, &choice, &why);
  ASSERT_EQ(taken, c.taken) << why.what;
  if (taken) {
    EXPECT_EQ(choice.format, c.format) << FormatName(choice.format);
    EXPECT_NE(choice.how.find(c.says), std::string::npos) << choice.how;
    SectionImage image;
    ParseProblem problem;
    // What was recognised parses in its format when it is well formed.
    if (std::string(c.name).find("Bad") == std::string::npos) {
      EXPECT_TRUE(ParseSectionFile(choice.format, c.text, &image, &problem)) << problem.what;
    }
  } else {
    EXPECT_NE(why.what.find(c.says), std::string::npos) << why.what;
    EXPECT_EQ(why.line, c.line);
    EXPECT_EQ(why.column, c.column);
  }
}

// Built from IhexEnd, which must stay above it: objects at namespace scope are initialised in
// their order within the file.
const std::string Ihex4 = ":0410000000010203E6\n" + IhexEnd;
const std::string Srec4 = "S107100000010203E2\n" + SrecEnd;

INSTANTIATE_TEST_SUITE_P(
    Table, SectionFilesRecognise,
    ::testing::Values(
        Recognition{"IhexByItsColon", "x.ihx", Ihex4, true, FileFormat::Ihex, "Intel HEX: it begins with ':'"},
        Recognition{"IhexWithoutEnding", "x", "\r\n" + Ihex4, true, FileFormat::Ihex, "begins with ':'"},
        Recognition{"SrecByItsS", "x.s19", Srec4, true, FileFormat::Srec, "S-records: it begins with 'S'"},
        Recognition{"SrecLowerCase", "-", "s107100000010203e2\n" + SrecEnd, true, FileFormat::Srec, "'S'"},
        Recognition{"HexText", "x.txt", "00 1a\n\tFF\n", true, FileFormat::Hex, "nothing but hex digits"},
        Recognition{"HexTextNamed", "x.HEX", "00 11", true, FileFormat::Hex, "hex text"},
        Recognition{"NoTextFormat", "x.dat", "00 11\n zz\n", false, FileFormat::Hex,
                    "'z' is neither a hex digit nor white space: the file is not hex text", 2, 2},
        Recognition{"RawBytesWithoutName", "x", std::string("\x02\x00\x3A", 3), false, FileFormat::Hex,
                    "raw bytes are written only when named: --binary or --format binary", 1, 1},
        Recognition{"BadTextNamedHex", "x.hex", "00 11 zz", true, FileFormat::Hex, "as its name says (.hex)"},
        Recognition{"BadTextNamedIhex", "x.ihx", "garbage", true, FileFormat::Ihex, "as its name says (.ihx)"},
        Recognition{"IhexNamedHex", "x.hex", Ihex4, false, FileFormat::Hex,
                    "it holds Intel HEX (it begins with ':'), but its name says hex text (.hex)"},
        Recognition{"HexTextNamedSrec", "dir.v2/x.srec", "00 11", false, FileFormat::Hex,
                    "--format hex or --format srec"},
        Recognition{"SrecNamedIhex", "x.ihex", Srec4, false, FileFormat::Hex, "its name says Intel HEX"},
        Recognition{"BinaryNamedBin", "x.bin", std::string("\x00\xFF\x10", 3), false, FileFormat::Hex,
                    "its name says raw bytes (.bin), which are written only when named"},
        Recognition{"HexLookingBin", "x.bin", "00 11", false, FileFormat::Hex, "--binary"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SectionFiles, RawBytesAreNeverGuessed) {
  // Starts as a value that the detection below must overwrite, so the later check for Hex cannot
  // pass on the initial value.
  FileFormat format = FileFormat::Binary;
  // The last byte, 0x3A, is a ':', but a colon marks Intel HEX only at the beginning of the
  // content.
  EXPECT_FALSE(DetectSectionFormat(std::string("\x02\x00\x3A", 3), &format));
  EXPECT_FALSE(DetectSectionFormat(std::string(16, '\0'), &format));
  // An 'S' at the beginning is not enough to make S-records.
  EXPECT_FALSE(DetectSectionFormat("S-not-a-record", &format));
  EXPECT_TRUE(DetectSectionFormat(" \n", &format));  // blank: hex text of no bytes
  EXPECT_EQ(format, FileFormat::Hex);
  EXPECT_FALSE(FormatOfFileName("dir.bin/file", &format));  // a directory's dot names nothing
  EXPECT_FALSE(FormatOfFileName(".hex", &format));          // a hidden file, no ending
}

}  // namespace
