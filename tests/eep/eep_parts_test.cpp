// The parts of orvel-eep that need no line: the hash, the strict JSON
// reader, the manifest, the section list and the file names.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "eep/args.h"
#include "eep/commands.h"
#include "eep/section_writes.h"
#include "ops/files.h"
#include "ops/json.h"
#include "ops/manifest.h"
#include "eep/serial_devices.h"
#include "ops/sha256.h"
#include "eep/trace.h"
#include "link/service_protocol.h"
#include "ops/hex_text.h"
#include "ops/section_operations.h"

namespace {

// The length goes in explicitly, so an empty text or one with zero bytes hashes as it is; the cast
// only changes the byte type the hash function takes.
std::string Sha(const std::string& text) {
  return Sha256Hex(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// Each text leaves the padding in a different place: "" is padding alone, "abc" shares one block
// with its padding, 56 bytes push the length into a second block.
TEST(EepSha256, MatchesTheStandardVectorsAcrossBlockEdges) {
  EXPECT_EQ(Sha(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // 56 bytes: the length no longer fits the first padding block.
  EXPECT_EQ(Sha("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // 1,000,000 bytes are exactly 15,625 blocks of 64, so the padding gets a block of its own, and
  // the length of 8,000,000 bits takes three bytes of the length field.
  EXPECT_EQ(Sha(std::string(1000000, 'a')), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// ---- JSON ----

struct JsonCase {
  // Becomes the last part of the test's name through the generator at the end of the table, so it
  // must be unique there and hold only letters, digits and underscores.
  const char* name;
  std::string text;
  bool accepted;
  // gtest finds this by argument lookup when it prints a parameter. Without it a failure would
  // show the raw bytes of the struct instead of the case's name.
  friend void PrintTo(const JsonCase& c, std::ostream* os) { *os << c.name; }
};

// Used for a list one element past the limit: json::MaxItems copies of "1," and a closing "1" make
// MaxItems + 1 elements. Zero times gives an empty string.
std::string Repeated(const std::string& text, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += text;
  return out;
}

class EepJson : public ::testing::TestWithParam<JsonCase> {};

// Runs one row of the table. A refusal passes whatever its reason, as long as the message gives a
// byte position, so each refused text needs to be wrong in just the one way its name says.
TEST_P(EepJson, TakesOnlyWhatAManifestCanHold) {
  json::Value v;
  std::string error;
  // The 3 is the deepest nesting allowed, objects and arrays counted together. "Plain" uses all of
  // it (object, array, object) and is accepted; "TooDeep" has an object around three arrays, which
  // makes 4, and is refused.
  EXPECT_EQ(json::Parse(GetParam().text, 3, &v, &error), GetParam().accepted) << error;
  if (!GetParam().accepted) {
    EXPECT_NE(error.find("at byte"), std::string::npos) << error;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, EepJson,
    ::testing::Values(
        JsonCase{"Plain", R"({"a": [1, {"b": "x\n\u00e9"}], "c": true})", true},
        JsonCase{"Utf8", "{\"a\": \"\xC3\xA9\"}", true}, JsonCase{"TooDeep", R"({"a": [[[1]]]})", false},
        JsonCase{"TrailingComma", R"({"a": 1,})", false}, JsonCase{"TrailingText", R"({"a": 1} x)", false},
        JsonCase{"DuplicateKey", R"({"a": 1, "a": 2})", false}, JsonCase{"Negative", R"({"a": -1})", false},
        JsonCase{"Fraction", R"({"a": 1.5})", false}, JsonCase{"LeadingZero", R"({"a": 01})", false},
        JsonCase{"HugeNumber", R"({"a": 123456789012345678901})", false}, JsonCase{"Null", R"({"a": null})", false},
        JsonCase{"ControlInString", "{\"a\": \"x\ty\"}", false}, JsonCase{"BadEscape", R"({"a": "\q"})", false},
        JsonCase{"NulEscape", R"({"a": "\u0000"})", false}, JsonCase{"Surrogate", R"({"a": "\ud800"})", false},
        JsonCase{"OverlongUtf8", "{\"a\": \"\xC0\xAF\"}", false}, JsonCase{"Unterminated", R"({"a": "x)", false},
        JsonCase{"LongString", "{\"a\": \"" + std::string(json::MaxStringBytes + 10, 'x') + "\"}", false},
        JsonCase{"Empty", "", false}, JsonCase{"TopLevelNumber", "7", true},
        JsonCase{"ExponentNumber", R"({"a": 1e3})", false},
        JsonCase{"BeyondTwoTo53", R"({"a": 9007199254740993})", false},
        JsonCase{"DuplicateKeyDeeper", R"({"a": [{"b": 1, "c": 2, "b": 3}]})", false},
        JsonCase{"NulInKey", R"({"\u0000": 1})", false},
        JsonCase{"RawUtf8Surrogate", "{\"a\": \"\xED\xA0\x80\"}", false},
        JsonCase{"TooManyElements", "{\"a\": [" + Repeated("1,", json::MaxItems) + "1]}", false},
        JsonCase{"LongKey", "{\"" + std::string(json::MaxStringBytes + 1, 'k') + "\": 1}", false},
        JsonCase{"DeepArrays", std::string(100000, '[') + std::string(100000, ']'), false},
        JsonCase{"TooLong", std::string(json::MaxTextBytes + 1, ' ') + "{}", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The quote, the backslash, the line break and the 0x01 byte may not stand bare in a JSON string,
// so reading the text back unchanged shows that each was escaped.
TEST(EepJsonQuote, WritesUtf8ThatReadsBack) {
  const std::string text = "a\"b\\c\nd\x01 ger\xC3\xA4t \xE2\x82\xAC";
  const std::string quoted = json::Quote(text);
  EXPECT_NE(quoted.find("ger\xC3\xA4t \xE2\x82\xAC"), std::string::npos) << "UTF-8 as it is: " << quoted;
  json::Value v;
  std::string error;
  // Depth 1 is enough, as the only container is the object around the quoted string.
  ASSERT_TRUE(json::Parse("{\"k\": " + quoted + "}", 1, &v, &error)) << error;
  EXPECT_EQ(v.Member("k")->text, text);
}

// 0xE9 announces a three-byte sequence but "y" follows, and 0xC3 announces two bytes but the text
// ends. Each broken byte turns into one U+FFFD (EF BF BD), and the "y" survives because only the
// bad byte is consumed.
TEST(EepJsonQuote, ABrokenUtf8ByteBecomesTheReplacementCharacter) {
  const std::string quoted = json::Quote("x\xE9y\xC3");
  json::Value v;
  std::string error;
  ASSERT_TRUE(json::Parse("{\"k\": " + quoted + "}", 1, &v, &error)) << error;
  EXPECT_EQ(v.Member("k")->text, "x\xEF\xBF\xBDy\xEF\xBF\xBD");
}

// ---- Manifest ----

Manifest SampleManifest() {
  // The tamper table below looks for literal pieces of this manifest's JSON, such as "\"size\":
  // 16" or "\"section\": 9,", so a value changed here has to be changed there too. One section is
  // saved and one went unanswered, which gives both shapes an entry can have.
  Manifest m;
  m.version = "1.2.3";
  m.port = "COM2";
  m.device = "/dev/ttyS1";
  m.requested = "1-4,9";
  m.started = "2024-05-01T12:00:00Z";
  m.complete = true;
  ManifestSection saved;
  saved.number = 1;
  // The top bit is set, so an address that passed through a signed 32-bit integer on its way out
  // or back would come out wrong.
  saved.address = 0xA1001400;
  saved.size = 16;
  // The right form for a hash, 64 lowercase hex digits, but not that of any file here: parsing a
  // manifest looks at the form alone.
  saved.sha256 = std::string(64, 'a');
  saved.file = "section-001.hex";
  saved.time = "2024-05-01T12:00:01Z";
  // It has no address, size, hash or file. Its judged field keeps the default, which is written as
  // "full retries"; two of the tamper cases rely on finding that text.
  ManifestSection silent;
  silent.number = 9;
  silent.status = ManifestSection::Status::Unanswered;
  silent.message = "Error reading section params";
  silent.time = "2024-05-01T12:00:08Z";
  // Section numbers must ascend: the OutOfOrder case turns the 9 into a second 1 and expects a
  // refusal.
  m.sections = {saved, silent};
  return m;
}

TEST(EepManifest, ReadsBackWhatItWrites) {
  const Manifest m = SampleManifest();
  Manifest back;
  std::string error;
  ASSERT_TRUE(ParseManifest(ManifestJson(m), &back, &error)) << error;
  // Comparing the two JSON texts compares the written fields in one go; the checks after it look
  // at parsed values directly, so that they do not rest on the writer alone.
  EXPECT_EQ(ManifestJson(back), ManifestJson(m));
  EXPECT_EQ(back.sections[0].address, 0xA1001400u);
  EXPECT_EQ(back.sections[1].status, ManifestSection::Status::Unanswered);
}

// A backup made before the probe pass has no "judged": its unanswered
// sections had the full retry policy, and it still reads.
TEST(EepManifest, SaysHowAnUnansweredSectionWasJudgedAndReadsOldOnesAsFullRetries) {
  Manifest m = SampleManifest();
  m.sections[1].judged = ManifestSection::Judged::OneProbe;
  std::string text = ManifestJson(m);
  // The leading comma belongs to the piece, so that cutting it out below leaves valid JSON and the
  // parser sees a missing key, not a syntax error.
  const std::string judged = ", \"judged\": \"one probe\"";
  ASSERT_NE(text.find(judged), std::string::npos) << text;
  Manifest back;
  std::string error;
  ASSERT_TRUE(ParseManifest(text, &back, &error)) << error;
  EXPECT_EQ(back.sections[1].judged, ManifestSection::Judged::OneProbe);

  text.erase(text.find(judged), judged.size());
  // The same object is parsed into again. It still holds OneProbe from the first parse, so the
  // next check also shows that an absent key does not leave the earlier value standing.
  ASSERT_TRUE(ParseManifest(text, &back, &error)) << error;
  EXPECT_EQ(back.sections[1].judged, ManifestSection::Judged::FullRetries);
  // Writing the old manifest out again states the default in words; the key is left out only in
  // what was read.
  EXPECT_NE(ManifestJson(back).find("\"judged\": \"full retries\""), std::string::npos);
}

struct TamperCase {
  const char* name;
  std::string from, to;  // the first `from` in the manifest text becomes `to`
  friend void PrintTo(const TamperCase& c, std::ostream* os) { *os << c.name; }
};

class EepManifestTampered : public ::testing::TestWithParam<TamperCase> {};

// Makes one edit to a manifest that is otherwise accepted, so the refusal can only come from that
// edit. What the parser left in the output object is not looked at.
TEST_P(EepManifestTampered, IsRefusedWithAMessage) {
  std::string text = ManifestJson(SampleManifest());
  const size_t at = text.find(GetParam().from);
  // Stops a case whose text is no longer in the sample; replace() at npos would throw instead of
  // saying so.
  ASSERT_NE(at, std::string::npos);
  text.replace(at, GetParam().from.size(), GetParam().to);
  Manifest m;
  std::string error;
  EXPECT_FALSE(ParseManifest(text, &m, &error));
  EXPECT_FALSE(error.empty());
  // A key or file name taken from the manifest may be quoted in the message, so control characters
  // in it must not come through raw to a terminal. The cast matters: with a signed char, UTF-8
  // bytes would be negative and count as below 0x20.
  for (const char c : error) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20) << "one line of text: " << error;
}

// Only the first match is replaced, so "\"format\": \"hex\"" hits the saved section, where a
// judged key has no place. MissingFile removes its comma along with the key and so stays valid
// JSON. In the two control character cases the doubled backslash leaves a JSON escape in the text:
// the JSON reader takes it, and the decoded character is what the message must not repeat raw.
INSTANTIATE_TEST_SUITE_P(Table, EepManifestTampered,
                         ::testing::Values(TamperCase{"SectionZero", "\"section\": 1,", "\"section\": 0,"},
                                           TamperCase{"Section256", "\"section\": 9,", "\"section\": 256,"},
                                           TamperCase{"OutOfOrder", "\"section\": 9,", "\"section\": 1,"},
                                           TamperCase{"FileUp", "section-001.hex", "../section-001.hex"},
                                           TamperCase{"FileInSubdir", "section-001.hex", "sub/section-001.hex"},
                                           TamperCase{"FileHidden", "section-001.hex", ".hidden"},
                                           TamperCase{"FileIsManifest", "section-001.hex", "manifest.json"},
                                           TamperCase{"SizeTooLarge", "\"size\": 16", "\"size\": 1025"},
                                           TamperCase{"SizeZero", "\"size\": 16", "\"size\": 0"},
                                           TamperCase{"ShortHash", std::string(64, 'a'), std::string(63, 'a')},
                                           TamperCase{"UpperHash", std::string(64, 'a'), std::string(64, 'A')},
                                           TamperCase{"BadAddress", "0xA1001400", "A1001400"},
                                           TamperCase{"UnknownStatus", "\"unanswered\"", "\"skipped\""},
                                           TamperCase{"UnknownJudged", "\"full retries\"", "\"twice\""},
                                           TamperCase{"JudgedAsNumber", "\"full retries\"", "2"},
                                           TamperCase{"JudgedOnASavedSection", "\"format\": \"hex\"",
                                                      "\"format\": \"hex\", \"judged\": \"one probe\""},
                                           TamperCase{"UnknownKey", "\"complete\":", "\"extra\": 1, \"complete\":"},
                                           TamperCase{"UnknownKeyWithALineBreak",
                                                      "\"complete\":", "\"ex\\ntra\\u001b[2J\": 1, \"complete\":"},
                                           TamperCase{"FileWithAControlCharacter", "section-001.hex",
                                                      "section\\t001.hex"},
                                           TamperCase{"MissingFile", "\"file\": \"section-001.hex\", ", ""},
                                           TamperCase{"OtherFormat", "orvel-eep backup 1", "orvel-eep backup 2"},
                                           TamperCase{"CompleteAsText", "\"complete\": true", "\"complete\": \"yes\""}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Section lists and names ----

struct ListCase {
  const char* text;
  // An empty list can stand for a refusal because no accepted text yields one: "" itself is
  // refused.
  std::vector<int> sections;  // empty: refused
  friend void PrintTo(const ListCase& c, std::ostream* os) { *os << c.text; }
};

class EepSectionList : public ::testing::TestWithParam<ListCase> {};

// Parses, compares, then writes the result and parses that again. "9,1,3-4,4" gives 1, 3, 4, 9,
// sorted and with the double 4 dropped; written as "1,3-4,9", it reads back as the same four
// numbers.
TEST_P(EepSectionList, TakesNumbersAndRangesWithinOneTo255) {
  std::vector<int> got;
  std::string error;
  const bool ok = ParseSectionList(GetParam().text, &got, &error);
  EXPECT_EQ(ok, !GetParam().sections.empty()) << error;
  if (ok) {
    EXPECT_EQ(got, GetParam().sections);
    std::vector<int> back;
    EXPECT_TRUE(ParseSectionList(FormatSectionList(got), &back, &error)) << FormatSectionList(got);
    EXPECT_EQ(back, got) << "written as runs, read back the same";
  }
}

// Two neighbours already count as a run, so 3 and 4 become "3-4" and not "3,4", while a number
// without a neighbour stands alone. The input is in ascending order, as ParseSectionList delivers
// it.
TEST(EepSectionListText, WritesRunsAsRanges) {
  EXPECT_EQ(FormatSectionList({1, 2, 3, 4, 9, 200, 201, 202}), "1-4,9,200-202");
  EXPECT_EQ(FormatSectionList({1, 3, 4, 6}), "1,3-4,6");
  EXPECT_EQ(FormatSectionList({255}), "255");
}

// No name generator here: texts such as "1,,2" are not valid test names, so gtest numbers the
// cases. "+3" and "0x10" are forms that strtol can take as numbers, but a section list allows
// digits only.
INSTANTIATE_TEST_SUITE_P(Table, EepSectionList,
                         ::testing::Values(ListCase{"1-4,9,200-202", {1, 2, 3, 4, 9, 200, 201, 202}},
                                           ListCase{"9,1,3-4,4", {1, 3, 4, 9}}, ListCase{"255", {255}},
                                           ListCase{"0-3", {}}, ListCase{"1-256", {}}, ListCase{"4-1", {}},
                                           ListCase{"1,,2", {}}, ListCase{"", {}}, ListCase{"1-", {}},
                                           ListCase{"+3", {}}, ListCase{"1-2-3", {}}, ListCase{"0x10", {}}));

// ---- The command line ----

struct ArgsCase {
  const char* name;
  std::vector<std::string> words;  // after the program name
  const char* error;               // nullptr: accepted
  friend void PrintTo(const ArgsCase& c, std::ostream* os) { *os << c.name; }
};

// The parse, as one line to compare: command, operands and the options that differ from the default.
std::string Parsed(const Invocation& v) {
  // The expected strings below depend on the order of these lines, not on the order of the words
  // typed: "-qh" gives " help quiet", with a leading space because the command is empty. An option
  // without a line here, such as --dry-run, does not show, so a case for it needs a line first.
  std::string text = v.command;
  for (const std::string& o : v.operands) text += " [" + o + "]";
  if (v.help) text += " help";
  if (v.version) text += " version";
  if (v.quiet) text += " quiet";
  if (v.trace) text += " trace";
  if (!v.verify) text += " no-verify";
  if (v.format != FileFormat::Hex) text += std::string(" format=") + FormatName(v.format);
  // The index counts from 0 and the port names from 1, so com3 is index 2 and prints as "port3".
  // Index 0 is the default and prints nothing, even when COM1 was named.
  if (v.portIndex != 0) text += " port" + std::to_string(v.portIndex + 1);
  if (!v.device.empty()) text += " device=" + v.device;
  if (!v.output.empty()) text += " output=" + v.output;
  // Has to match the default section list of Invocation; if that changes, each expected string
  // gains a " sections=" part.
  if (v.sectionsText != "1-255") text += " sections=" + v.sectionsText;
  return text;
}

struct ArgsAccepted {
  std::vector<std::string> words;
  const char* parsed;
};

// The words are taken by value because argv points into them and a getopt-style parser wants
// writable strings. The program name goes in first, as inserting it later could move the strings
// and leave the pointers dangling. The count passed on includes the program name but not the
// closing null pointer.
Invocation ParseWords(std::vector<std::string> words, bool* ok, std::string* error) {
  words.insert(words.begin(), "orvel-eep");
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  Invocation inv;
  *ok = ParseArguments(static_cast<int>(words.size()), argv.data(), &inv, error);
  return inv;
}

TEST(EepArguments, AcceptsWhatGetoptLongAccepts) {
  // A unique prefix stands for the whole option (--sect), a value may be attached or be the next
  // word, and options may come before the command or between operands. The later of --verify and
  // --no-verify wins, while naming the same format twice is accepted. --trace takes no value, so
  // the "2" after it becomes an operand. After "--" even "-f" is an operand.
  const ArgsAccepted cases[] = {
      {{"--", "info", "1"}, "info [1]"},
      {{"-qh"}, " help quiet"},
      {{"read", "3", "-oFILE"}, "read [3] output=FILE"},
      {{"read", "3", "-o", "F"}, "read [3] output=F"},
      {{"read", "3", "--output=F", "--binary"}, "read [3] format=binary output=F"},
      {{"write", "3", "F", "--binary", "--format=binary"}, "write [3] [F] format=binary"},
      {{"backup", "D", "--format", "srec"}, "backup [D] format=srec"},
      {{"write", "1", "F", "--verify", "--no-verify"}, "write [1] [F] no-verify"},
      {{"restore", "D", "--no-verify", "--verify"}, "restore [D]"},
      {{"-q", "read", "--output", "F", "3"}, "read [3] quiet output=F"},
      {{"info", "1", "--trace", "2", "--port=com3"}, "info [1] [2] trace port3"},
      {{"--device", "/dev/x", "write", "1", "--", "-f"}, "write [1] [-f] device=/dev/x"},
      {{"write", "1", "-", "--verify"}, "write [1] [-]"},
      {{"--sect=1-3", "backup", "D"}, "backup [D] sections=1-3"},
      {{"restore", "D", "--no-v"}, "restore [D] no-verify"},  // one candidate: no ambiguity
      {{"--dev", "/x", "tat"}, "tat device=/x"},
  };
  for (const ArgsAccepted& c : cases) {
    bool ok = false;
    std::string error;
    const Invocation inv = ParseWords(c.words, &ok, &error);
    EXPECT_TRUE(ok) << c.parsed << ": " << error;
    EXPECT_EQ(Parsed(inv), c.parsed);
  }
}

// getopt keeps its scan position in globals such as optind, so a parser built that way would miss
// words on a second call without a reset. Three equal results show that nothing is carried over
// from run to run.
TEST(EepArguments, AnOptionRunsMoreThanOnceInAProcess) {
  for (int run = 0; run < 3; ++run) {
    bool ok = false;
    std::string error;
    EXPECT_EQ(Parsed(ParseWords({"-q", "info", "1"}, &ok, &error)), "info [1] quiet") << run;
  }
}

class EepArgumentErrors : public ::testing::TestWithParam<ArgsCase> {};

// The whole message is compared, so rewording one in the parser means changing the table with it.
TEST_P(EepArgumentErrors, SayWhatIsWrong) {
  bool ok = true;
  std::string error;
  ParseWords(GetParam().words, &ok, &error);
  EXPECT_FALSE(ok);
  EXPECT_EQ(error, GetParam().error);
}

// Which complaint comes first matters in several cases. "--ver=1" is called ambiguous before its
// value is considered, and the candidates are listed in full. "-qx" accepts the q and names only
// the x. "-oF" is a known option, so info is named as the command that does not take it. In
// OperandsAfterDashDash "--verify" is an operand of read and fails as a section number, not as an
// option. The port conflict is tried in both orders because either option can be the one that
// finds the other already set.
INSTANTIATE_TEST_SUITE_P(
    Table, EepArgumentErrors,
    ::testing::Values(
        ArgsCase{"UnknownLong", {"--frobnicate", "info", "1"}, "unknown option '--frobnicate'"},
        ArgsCase{"UnknownShort", {"-qx", "info", "1"}, "unknown option '-x'"},
        ArgsCase{"Ambiguous", {"restore", "D", "--no"}, "ambiguous option '--no': --no-verify, --no-journal"},
        ArgsCase{"AmbiguousWithValue", {"--ver=1", "info", "1"}, "ambiguous option '--ver': --version, --verify"},
        ArgsCase{"AmbiguousBeforeTheCommand", {"--d", "/x", "tat"}, "ambiguous option '--d': --device, --dry-run"},
        ArgsCase{"MissingValueLong", {"info", "1", "--port"}, "option '--port' needs a value"},
        ArgsCase{"MissingValueShort", {"read", "1", "-o"}, "option '-o' needs a value"},
        ArgsCase{"FlagWithValue", {"--quiet=yes", "info", "1"}, "option '--quiet' takes no value"},
        ArgsCase{"ShortOfAnotherCommand", {"info", "1", "-oF"}, "info takes no option '-o'"},
        ArgsCase{"LongOfAnotherCommand", {"info", "1", "--output=F"}, "info takes no option '--output'"},
        ArgsCase{"PortThenDevice",
                 {"--port", "COM2", "--device", "/x", "tat"},
                 "--port and --device both name the port; choose one"},
        ArgsCase{"DeviceThenPort",
                 {"--device", "/x", "--port", "COM2", "tat"},
                 "--port and --device both name the port; choose one"},
        ArgsCase{"UnknownFormat", {"read", "1", "--format=elf"}, "--format takes hex, binary, ihex or srec, got 'elf'"},
        ArgsCase{"FormatsDisagree",
                 {"write", "1", "F", "--binary", "--format", "srec"},
                 "--format srec contradicts the format given before it"},
        ArgsCase{"FormatOfVerify", {"verify", "D", "--format", "srec"}, "verify takes no option '--format'"},
        ArgsCase{"NoVerifyOfRead", {"read", "1", "--no-verify"}, "read takes no option '--no-verify'"},
        ArgsCase{
            "OperandsAfterDashDash", {"--", "read", "--verify"}, "section --verify: Wrong section ID. Must be 1..255"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Serial devices ----

TEST(EepSerialDevices, NameTheAdapterAndItsStablePath) {
  // The fields are set by position: node, stable path, USB id, driver, serial number. The first
  // device has only a node and a driver, which happens to be called "serial"; its empty fields
  // leave no gaps and no second line in the text.
  const std::vector<SerialDevice> devices = {
      {"/dev/ttyS0", "", "", "serial", ""},
      {"/dev/ttyUSB0", "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", "0403:6001", "ftdi_sio",
       "A50285BI"}};
  EXPECT_EQ(DescribeSerialDevices(devices),
            "Serial devices on this system:\n"
            "  /dev/ttyS0  serial\n"
            "  /dev/ttyUSB0  0403:6001  ftdi_sio  serial A50285BI\n"
            "      /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0\n"
            "A /dev/serial/by-id path stays with its adapter: put it into ORVEL_SERIAL_PORTS or\n"
            "/etc/orvel-service/serial-ports.\n");
  // With no device the advice about stable paths is dropped as well, as there is no adapter to
  // apply it to.
  EXPECT_EQ(DescribeSerialDevices({}), "Serial devices on this system: none found\n");
}

// Asks the machine the test runs on, so the result differs from host to host; with no serial
// device the loop has nothing to check and the test passes.
TEST(EepSerialDevices, ThisSystemsListHoldsNoConsoleOrPseudoTerminal) {
  for (const SerialDevice& d : ListSerialDevices()) {
    EXPECT_EQ(d.node.rfind("/dev/", 0), 0u) << d.node;
    EXPECT_TRUE(d.node.find("/dev/tty") == 0 || d.node.find("/dev/rfcomm") == 0) << d.node;
    // These share the "/dev/tty" prefix allowed above or are special nodes, so they are excluded
    // by their exact names; a prefix test would throw out ttyS0 and ttyUSB0 too.
    for (const char* virtualNode : {"/dev/tty", "/dev/console", "/dev/ptmx", "/dev/tty0", "/dev/tty1"}) {
      EXPECT_NE(d.node, virtualNode);
    }
    EXPECT_EQ(d.node.find("/dev/pts/"), std::string::npos) << d.node;
  }
}

TEST(EepFiles, PlainNamesStayInsideTheDirectory) {
  for (const char* ok : {"section-001.hex", "a", "A_b.c-d"}) EXPECT_TRUE(files::IsPlainName(ok)) << ok;
  // A slash could lead out of the directory and a leading dot covers "..", as well as hidden
  // files. The space, the backslash and the non-ASCII letter are refused because they lie outside
  // the letters, digits, dot, underscore and hyphen seen in the accepted names.
  for (const char* bad : {"", ".", "..", "../x", "a/b", "/etc/passwd", ".hidden", "a b", "a\\b", "\xC3\xA9"}) {
    EXPECT_FALSE(files::IsPlainName(bad)) << bad;
  }
  // Made of allowed characters only, so the length of 101 is the sole reason left to refuse it.
  EXPECT_FALSE(files::IsPlainName(std::string(101, 'a')));
}

TEST(EepFiles, ASectionFileIsThePanelsTextAndParsesBack) {
  std::string bytes;
  // The largest value is 19 * 13 = 247, so nothing wraps and the 20 bytes all differ. The first is
  // 0, which would show up code that treats the data as a C string.
  for (int i = 0; i < 20; ++i) bytes += static_cast<char>(i * 13);
  const std::string text = SectionFileText(bytes);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  // A full row is 16 pairs, 15 spaces between them and a line break: 32 + 15 + 1 = 48 characters.
  // The other 4 of the 20 bytes make the short second row.
  EXPECT_EQ(text.substr(0, 48), "00 0D 1A 27 34 41 4E 5B 68 75 82 8F 9C A9 B6 C3\n");
  EXPECT_EQ(text.substr(48), "D0 DD EA F7\n") << "no space before the last line break";
  uint8_t parsed[SectionBufferSize];
  // Must stop the test on a wrong count: the buffer is not initialized, and the comparison after
  // it reads 20 bytes of it.
  ASSERT_EQ(ParseHexText(text, parsed, SectionBufferSize), 20);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(parsed), 20), bytes);
}

}  // namespace
