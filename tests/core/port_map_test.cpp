// The COM1..COM4 map from the environment value and the file's text.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <ostream>
#include <string>

#include "link/port_map.h"

namespace {

// One-letter names keep the four sources of a table row on one line.
constexpr PortSource B = PortSource::BuiltIn;
constexpr PortSource F = PortSource::File;
constexpr PortSource E = PortSource::Environment;

// One input and its expected map. Rows with ok false leave paths and sources empty, as the test
// then compares with the built-in map instead; rows with ok true leave fault empty and expect no
// fault text at all.
struct MapCase {
  const char* name;
  const char* environment;  // nullptr: unset
  const char* file;         // nullptr: no file
  bool ok;
  // Expected entries; nullptr keeps the built-in path.
  const char* paths[PortMapEntries];
  PortSource sources[PortMapEntries];
  const char* fault;  // part of the fault line
  // Has a default so that only the rows about latency need to state it.
  int latencies[PortMapEntries] = {NoStatedLatency, NoStatedLatency, NoStatedLatency, NoStatedLatency};
  friend void PrintTo(const MapCase& c, std::ostream* os) { *os << c.name; }
};

constexpr int N = NoStatedLatency;

class MapCases : public ::testing::TestWithParam<MapCase> {};

// Runs LoadPortMap on one row and compares all four entries in path, source and latency. A refused
// table must give back the complete built-in map: with "/dev/a;/dev/b;/dev/c" even COM1, valid by
// itself, is not taken over.
TEST_P(MapCases, AnswerTheTableOrAFaultNamingTheSource) {
  const MapCase& c = GetParam();
  const PortMap builtIn = BuiltInPortMap();
  // Starts out zeroed, so a load that reported a fault without filling the map would fail the
  // comparisons.
  PortMap map{};
  std::string fault;
  const std::string file = c.file ? c.file : "";
  // A null file pointer says that there is no file, which differs from a file with empty text; the
  // string has to live through the call.
  EXPECT_EQ(LoadPortMap(c.environment, c.file ? &file : nullptr, &map, &fault), c.ok);
  for (int i = 0; i < PortMapEntries; ++i) {
    SCOPED_TRACE("COM" + std::to_string(i + 1));
    const char* want = c.ok && c.paths[i] ? c.paths[i] : builtIn.paths[i];
    EXPECT_STREQ(map.paths[i], want);
    EXPECT_EQ(map.sources[i], c.ok ? c.sources[i] : B);
    EXPECT_EQ(map.latencyMs[i], c.ok ? c.latencies[i] : builtIn.latencyMs[i]);
  }
  if (c.ok) {
    EXPECT_EQ(fault, "");
  } else {
    EXPECT_NE(fault.find(c.fault), std::string::npos) << fault;
    // The fault goes out as one line, so text quoted from the table must not bring in a line
    // break.
    EXPECT_EQ(fault.find('\n'), std::string::npos) << "one line";
  }
}

// These strings are at namespace scope because MapCase keeps bare pointers, and the characters
// must still exist when the tests run.
const std::string BuiltInCom1 = BuiltInPortMap().paths[0];
// Gives COM2 the built-in path of COM1 and leaves COM1 empty. The row that uses it expects
// success: paths must differ among the entries the table states, not from a built-in one.
const std::string OnTheBuiltInCom1 = ";" + BuiltInCom1 + ";;";
// The slash and PortPathCapacity times x make two characters more than the longest path that fits:
// 257 against 255, as the capacity of 256 includes the closing NUL.
const std::string TooLongThird = ";;/" + std::string(PortPathCapacity, 'x') + ";";

// The sources don't mix: with ";/dev/e2;;" in the environment, the file's four entries are ignored
// and COM1 stays built-in. A latency is split off at the last @ if a digit follows:
// "/dev/x@8ms@9ms" is the path "/dev/x@8ms" with 9 ms, while "usb-Acme@Lab-if00" stays whole.
// "@24ms" alone keeps the built-in path but counts as set by the environment. Control characters
// are reported before a malformed latency, so the fault doesn't quote them. "@0016ms" is refused
// for its four digits, though its value would fit.
INSTANTIATE_TEST_SUITE_P(
    Table, MapCases,
    ::testing::Values(
        MapCase{"NothingSet", nullptr, nullptr, true, {}, {B, B, B, B}, ""},
        MapCase{"EnvironmentAllFour",
                "/dev/ttyACM0;/dev/ttyACM1;/dev/ttyUSB3;/dev/pts/7",
                nullptr,
                true,
                {"/dev/ttyACM0", "/dev/ttyACM1", "/dev/ttyUSB3", "/dev/pts/7"},
                {E, E, E, E},
                ""},
        MapCase{"EmptyFieldsKeepTheBuiltIn",
                ";/dev/serial/by-id/usb-FTDI-if00-port0;;",
                nullptr,
                true,
                {nullptr, "/dev/serial/by-id/usb-FTDI-if00-port0", nullptr, nullptr},
                {B, E, B, B},
                ""},
        MapCase{"BlanksAroundFieldsIgnored",
                " /dev/a ; ;/dev/c;\t",
                nullptr,
                true,
                {"/dev/a", nullptr, "/dev/c", nullptr},
                {E, B, E, B},
                ""},
        MapCase{"EmptyValueCountsAsUnset",
                "",
                "/dev/f1;;;\n",
                true,
                {"/dev/f1", nullptr, nullptr, nullptr},
                {F, B, B, B},
                ""},
        MapCase{"EnvironmentBeatsTheFile",
                ";/dev/e2;;",
                "/dev/f1;/dev/f2;/dev/f3;/dev/f4",
                true,
                {nullptr, "/dev/e2", nullptr, nullptr},
                {B, E, B, B},
                ""},
        MapCase{"FileWithComments",
                nullptr,
                "# COM entries for bench 3\n\n  /dev/ttyUSB0;/dev/ttyUSB1;; # the adapters\n# end\n",
                true,
                {"/dev/ttyUSB0", "/dev/ttyUSB1", nullptr, nullptr},
                {F, F, B, B},
                ""},
        MapCase{"FileOfCommentsOnly", nullptr, "# nothing set here\n\n", true, {}, {B, B, B, B}, ""},
        MapCase{"ThreeFields", "/dev/a;/dev/b;/dev/c", nullptr, false, {}, {}, "ORVEL_SERIAL_PORTS: 3 fields"},
        MapCase{"FiveFields", "/dev/a;;;;/dev/e", nullptr, false, {}, {}, "ORVEL_SERIAL_PORTS: 5 fields"},
        MapCase{"OneField", "/dev/ttyUSB0", nullptr, false, {}, {}, "ORVEL_SERIAL_PORTS: 1 field,"},
        MapCase{"RelativePath",
                ";ttyUSB0;;",
                nullptr,
                false,
                {},
                {},
                "ORVEL_SERIAL_PORTS: COM2 is not an absolute path: ttyUSB0"},
        MapCase{"TooLong",
                TooLongThird.c_str(),
                nullptr,
                false,
                {},
                {},
                "ORVEL_SERIAL_PORTS: COM3 is longer than 255 bytes"},
        MapCase{"ControlCharacter",
                "/dev/a\x1b[2J;;;",
                nullptr,
                false,
                {},
                {},
                "ORVEL_SERIAL_PORTS: COM1 holds a control character"},
        MapCase{"FileRelativePath",
                nullptr,
                "/dev/a;/dev/b;/dev/c;dev/d\n",
                false,
                {},
                {},
                "/etc/orvel-service/serial-ports: COM4 is not an absolute path"},
        MapCase{"FileTwoTableLines",
                nullptr,
                "/dev/a;;;\n/dev/b;;;\n",
                false,
                {},
                {},
                "/etc/orvel-service/serial-ports: more than one table line"},
        MapCase{"FileNotFourFields",
                nullptr,
                "/dev/a;/dev/b # two\n",
                false,
                {},
                {},
                "/etc/orvel-service/serial-ports: 2 fields"},
        MapCase{"FileNamesOnePathTwice",
                nullptr,
                "/dev/a;/dev/b;/dev/a;\n",
                false,
                {},
                {},
                "/etc/orvel-service/serial-ports: COM1 and COM3 both name /dev/a"},
        MapCase{"EnvironmentNamesOnePathTwice",
                ";/dev/x;;/dev/x",
                nullptr,
                false,
                {},
                {},
                "ORVEL_SERIAL_PORTS: COM2 and COM4 both name /dev/x"},
        MapCase{"LatencyAfterAPath",
                "/dev/ttyACM0@8ms;/dev/ttyUSB0@0ms; /dev/pts/3 @40ms ;/dev/ttyS0",
                nullptr,
                true,
                {"/dev/ttyACM0", "/dev/ttyUSB0", "/dev/pts/3", "/dev/ttyS0"},
                {E, E, E, E},
                "",
                {8, 0, 40, N}},
        MapCase{"LatencyAloneKeepsTheBuiltInPath", ";@24ms;;", nullptr, true, {}, {B, E, B, B}, "", {N, 24, N, N}},
        MapCase{"AnAtWithoutADigitBelongsToThePath",
                "/dev/serial/by-id/usb-Acme@Lab-if00;/dev/x@8ms@9ms;;",
                nullptr,
                true,
                {"/dev/serial/by-id/usb-Acme@Lab-if00", "/dev/x@8ms", nullptr, nullptr},
                {E, E, B, B},
                "",
                {N, 9, N, N}},
        MapCase{"LatencyInTheFile",
                nullptr,
                "# the ACM unit on the bench\n/dev/ttyACM0@12ms;;;\n",
                true,
                {"/dev/ttyACM0", nullptr, nullptr, nullptr},
                {F, B, B, B},
                "",
                {12, N, N, N}},
        MapCase{"LatencyWithoutItsUnit",
                ";/dev/ttyACM0@16;;",
                nullptr,
                false,
                {},
                {},
                "ORVEL_SERIAL_PORTS: COM2 latency @16: write it as @Nms, N from 0 to 255"},
        MapCase{"LatencyInAnotherUnit", "/dev/ttyACM0@2s;;;", nullptr, false, {}, {}, "COM1 latency @2s: write it"},
        MapCase{"LatencyAboveTheLongestTimer",
                nullptr,
                ";;;/dev/ttyACM0@256ms",
                false,
                {},
                {},
                "/etc/orvel-service/serial-ports: COM4 latency @256ms is above 255 ms"},
        MapCase{"ControlCharacterInTheLatency",
                nullptr,
                "\n;;@10000\x1b[2J;\n",
                false,
                {},
                {},
                "/etc/orvel-service/serial-ports: COM3 holds a control character"},
        MapCase{"LatencyOfFourDigits", "/dev/a@0016ms;;;", nullptr, false, {}, {}, "COM1 latency @0016ms: write it"},
        MapCase{"OnePathTwiceWithTwoLatencies",
                "/dev/x@8ms;/dev/x@16ms;;",
                nullptr,
                false,
                {},
                {},
                "COM1 and COM2 both name /dev/x"},
        MapCase{"AnEntryOnABuiltInPath",
                OnTheBuiltInCom1.c_str(),
                nullptr,
                true,
                {nullptr, BuiltInCom1.c_str(), nullptr, nullptr},
                {B, E, B, B},
                ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PortMap, ANulInTheFileIsRefusedRatherThanEndingIt) {
  // The length is given because the constructor from a plain literal would stop at the NUL. Ten
  // characters, the NUL and ten more make 21.
  const std::string file("/dev/a;;;\n\0/dev/b;;;\n", 21);
  PortMap map{};
  std::string fault;
  EXPECT_FALSE(LoadPortMap(nullptr, &file, &map, &fault));
  EXPECT_EQ(fault, "/etc/orvel-service/serial-ports: holds a NUL byte");
  // The first line is a valid table, yet /dev/a is not taken: the whole file is refused, not just
  // the part after the NUL.
  EXPECT_STREQ(map.paths[0], BuiltInPortMap().paths[0]);
}

// ---- The file ----

std::string TempPath(const std::string& name) {
  // The pid separates test programs that run at once in the same directory.
  return testing::TempDir() + "/port_map_" + std::to_string(getpid()) + "_" + name;
}

// The results of one ReadPortMapFile call. ok and exists are apart because a missing file is no
// error: it gives ok true and exists false, which leaves the built-in table in force.
struct FileRead {
  bool ok = false;
  bool exists = false;
  std::string text, fault;
};

FileRead Read(const std::string& path) {
  FileRead r;
  r.ok = ReadPortMapFile(path.c_str(), &r.text, &r.exists, &r.fault);
  return r;
}

TEST(PortMapFile, IsARegularFileOfBoundedSize) {
  const std::string plain = TempPath("plain");
  std::ofstream(plain) << "/dev/a;;;\n";
  const FileRead good = Read(plain);
  EXPECT_TRUE(good.ok && good.exists) << good.fault;
  EXPECT_EQ(good.text, "/dev/a;;;\n");

  const FileRead missing = Read(TempPath("missing"));
  EXPECT_TRUE(missing.ok);
  EXPECT_FALSE(missing.exists);

  const std::string large = TempPath("large");
  // One byte above the limit. The content is a single long comment, so its size is the one thing
  // that can get it refused.
  std::ofstream(large) << std::string(PortMapFileLimit + 1, '#');
  const FileRead tooLarge = Read(large);
  EXPECT_FALSE(tooLarge.ok);
  EXPECT_EQ(tooLarge.fault, "larger than 65536 bytes");
  // A refused file hands over no text, not even the part that would fit.
  EXPECT_EQ(tooLarge.text, "");

  // Linux lets a directory be opened for reading, so an open that succeeds proves nothing; the
  // file type has to be checked.
  const FileRead directory = Read(testing::TempDir());
  EXPECT_FALSE(directory.ok);
  EXPECT_EQ(directory.fault, "not a regular file");
  for (const std::string& path : {plain, large}) unlink(path.c_str());
}

// An ordinary open of a FIFO for reading blocks until a writer comes. A FIFO at the file's place
// must not hold up the program's start, so the read has to come back by itself.
TEST(PortMapFile, AFifoInItsPlaceIsRefusedWithoutWaitingForAWriter) {
  const std::string fifo = TempPath("fifo");
  // A FIFO left by an earlier run with the same pid would make mkfifo fail with EEXIST.
  unlink(fifo.c_str());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // launch::async puts the read on its own thread. A deferred one would first run inside get() on
  // this thread, where a blocked open could not be helped on.
  auto read = std::async(std::launch::async, [&] { return Read(fifo); });
  if (read.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Without this, get() below would wait forever on a blocked read. O_NONBLOCK makes the open
    // return at once even if no reader is there, and closing the writer gives the reader its end
    // of file.
    const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);  // lets a blocked open go on
    ADD_FAILURE() << "the read waits for a writer";
    if (writer >= 0) close(writer);
  }
  const FileRead r = read.get();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.fault, "not a regular file");
  unlink(fifo.c_str());
}

TEST(PortMap, LongestPathThatFitsIsKept) {
  // The slash and PortPathCapacity - 2 characters come to one less than the capacity, which leaves
  // room for the closing NUL: 255 of 256.
  const std::string path = "/" + std::string(PortPathCapacity - 2, 'p');
  PortMap map{};
  std::string fault;
  ASSERT_TRUE(LoadPortMap((path + ";;;").c_str(), nullptr, &map, &fault)) << fault;
  EXPECT_EQ(std::string(map.paths[0]), path);
}

TEST(PortMap, DescribesAStatedLatencyAfterItsEntry) {
  PortMap map{};
  std::string fault;
  ASSERT_TRUE(LoadPortMap(";/dev/ttyACM0@8ms;;", nullptr, &map, &fault)) << fault;
  const std::string text = DescribePortMap(map);
  EXPECT_NE(text.find("  COM2  /dev/ttyACM0  (environment)  latency 8 ms\n"), std::string::npos) << text;
  // Searches on from just behind the first "latency". Finding none proves that the three entries
  // without a stated latency don't print a default.
  EXPECT_EQ(text.find("latency", text.find("latency") + 1), std::string::npos) << "the others state none";
}

TEST(PortMap, DescribesEachEntryWithItsSource) {
  PortMap map{};
  std::string fault;
  const std::string file = ";/dev/ttyUSB7;;";
  // No environment value is given, so the file's table applies: COM2 must show the file as its
  // source, and the entries left empty the built-in path.
  ASSERT_TRUE(LoadPortMap(nullptr, &file, &map, &fault));
  const std::string text = DescribePortMap(map);
  EXPECT_NE(text.find("  COM2  /dev/ttyUSB7"), std::string::npos) << text;
  EXPECT_NE(text.find("(file)"), std::string::npos) << text;
  EXPECT_NE(text.find("  COM1  " + std::string(BuiltInPortMap().paths[0])), std::string::npos) << text;
  EXPECT_NE(text.find("(built-in)"), std::string::npos) << text;
}

}  // namespace

// ---- One device under two names ----

TEST(PortMap, OneDeviceUnderTwoNamesIsRefusedAsADuplicate) {
  // /dev/null and /dev/zero stand in for ports: they are present on a Linux machine and are two
  // different devices, so no adapter is needed.
  const std::string link = TempPath("null_link"), second = TempPath("null_link2"), other = TempPath("zero_link");
  // symlink doesn't replace an existing name, so links from an earlier run are removed first.
  for (const std::string& path : {link, second, other}) unlink(path.c_str());
  ASSERT_EQ(symlink("/dev/null", link.c_str()), 0);
  ASSERT_EQ(symlink("/dev/null", second.c_str()), 0);
  ASSERT_EQ(symlink("/dev/zero", other.c_str()), 0);
  struct Case {
    const char* name;
    std::string table;
    bool ok;
    std::string fault;
  };
  // Paths that differ as text are compared by the device they lead to. The last row shows the
  // limit: a path that doesn't exist has no device to compare, so an adapter that is not plugged
  // in doesn't get the table refused.
  const Case cases[] = {
      {"a link and its device", "/dev/null;" + link + ";;", false,
       "COM1 and COM2 are one device: /dev/null and " + link},
      {"two links to one device", ";;" + link + ";" + second, false,
       "COM3 and COM4 are one device: " + link + " and " + second},
      {"links to two devices", link + ";" + other + ";;", true, ""},
      {"a missing path beside a device", "/dev/null;/dev/orvel-no-such-port;;", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PortMap map{};
    std::string fault;
    EXPECT_EQ(LoadPortMap(c.table.c_str(), nullptr, &map, &fault), c.ok) << fault;
    if (!c.ok) {
      // rfind with position 0 matches at the start or not at all, so this checks a prefix and
      // leaves the rest of the line open.
      EXPECT_EQ(fault.rfind("ORVEL_SERIAL_PORTS: " + c.fault, 0), 0u) << fault;
      EXPECT_EQ(fault.find('\n'), std::string::npos) << "one line";
    }
  }
  for (const std::string& path : {link, second, other}) unlink(path.c_str());
}

// ---- A refused table offers no port ----

class RefusedTable : public ::testing::Test {
 protected:
  // ResolvePortMap changes the map of the whole process. The variable has to go first, or the map
  // would be resolved from the test's value again and stay in place for later tests.
  void TearDown() override {
    unsetenv(PortMapVariable);
    std::string fault;
    ResolvePortMap(&fault);  // back to the machine's own table
  }
};

// Here the result differs from LoadPortMap, which gives back the built-in map with its fault:
// after a refused table the current map is empty in all four entries, so no port is opened that
// the operator didn't choose.
TEST_F(RefusedTable, LeavesNoEntryAndNeverTheBuiltInTable) {
  setenv(PortMapVariable, ";/dev/null;;/dev/null", 1);
  std::string fault;
  EXPECT_FALSE(ResolvePortMap(&fault));
  EXPECT_EQ(fault, "ORVEL_SERIAL_PORTS: COM2 and COM4 both name /dev/null");
  EXPECT_EQ(PortMapFault(), fault);
  for (int i = 0; i < PortMapEntries; ++i) EXPECT_STREQ(CurrentPortMap().paths[i], "") << "COM" << i + 1;
  EXPECT_EQ(DescribeCurrentPortMap(), "  none: the table is refused: " + fault + "\n");

  // The program may still name a device itself (orvel-eep --device).
  ASSERT_TRUE(SetPortMapEntry(0, "/dev/null", PortSource::CommandLine));
  EXPECT_STREQ(CurrentPortMap().paths[0], "/dev/null");
  EXPECT_EQ(CurrentPortMap().sources[0], PortSource::CommandLine);
  EXPECT_STREQ(CurrentPortMap().paths[1], "");

  // The same variable with a valid value: resolving again must drop both the stored fault and the
  // emptied entries.
  setenv(PortMapVariable, ";/dev/null;;", 1);
  EXPECT_TRUE(ResolvePortMap(&fault)) << "a fixed table is taken again";
  EXPECT_EQ(PortMapFault(), "");
  EXPECT_STREQ(CurrentPortMap().paths[1], "/dev/null");
}
