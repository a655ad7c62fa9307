// The built programs started for real with a cleaned environment: --help and
// --version without a display, the port table's sources, and no display at all.
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/port_map.h"
#include "tests/support/run_program.h"

namespace {

// No DISPLAY, WAYLAND_DISPLAY or ORVEL_SERIAL_PORTS stands here, and the tests below count on
// that. A setting that one test needs goes through CleanWith, which adds it to a copy.
const std::vector<std::string> Clean = {"PATH=/usr/bin:/bin", "HOME=/tmp"};

std::vector<std::string> CleanWith(const std::string& setting) {
  std::vector<std::string> environment = Clean;
  environment.push_back(setting);
  return environment;
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Counts newline characters, so a last line without its newline is not counted: "a\nb" gives 1 and
// "a\nb\n" gives 2.
int Lines(const std::string& text) {
  int n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

class StartUp : public ::testing::Test {
 protected:
  // The file comes before the built-in table in the order of sources, so its entries would stand
  // where the tests expect built-in ones. A skip in SetUp keeps the test's body from running.
  void SetUp() override {
    if (access(PortMapFile, F_OK) == 0) GTEST_SKIP() << PortMapFile << " exists on this machine";
  }
  // The index counts from 0 and the port's name from 1: index 3 gives "  COM4  " and the fourth
  // path. The source mark is left out, so the text also matches a line that goes on with one.
  static std::string BuiltInLine(int index) {
    return "  COM" + std::to_string(index + 1) + "  " + BuiltInPortMap().paths[index];
  }
};

TEST_F(StartUp, HelpAndVersionNeedNoDisplayAndShowTheTable) {
  struct Case {
    const char* program;
    const char* argument;
    const char* firstLine;
    std::vector<std::string> parts;
  };
  const Case cases[] = {
      {ORVEL_SERVICE_PATH,
       "--help",
       "Usage: orvel-service [--help | --version] [--port COMn] [--section N] [Qt options]",
       {"1. the environment variable ORVEL_SERIAL_PORTS", "2. the file /etc/orvel-service/serial-ports",
        "3. the table built in", "Ctrl+R Read Section", BuiltInLine(0) + "  ", "(built-in)\n", BuiltInLine(3)}},
      {ORVEL_SERVICE_PATH, "--version", "orvel-service " ORVEL_VERSION, {"Ports:\n", BuiltInLine(1)}},
      {ORVEL_DEMO_PATH,
       "--help",
       "Usage: orvel-service-demo [--help | --version] [Qt options]",
       {"simulated", "Esc Abort", "  COM4  a simulated unit on a pseudo-terminal"}},
      {ORVEL_DEMO_PATH,
       "--version",
       "orvel-service-demo " ORVEL_VERSION,
       {"  COM1  a simulated unit on a pseudo-terminal"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " " + c.argument);
    // Qt's own options and unknown ones beside it change nothing.
    const Outcome run = RunProgram(c.program, {"-style", "fusion", c.argument, "--whatever"}, Clean);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.err, "");
    // The first line is compared whole, the parts below only by their presence, in any order.
    // Without a newline in the output, find gives npos and substr takes all of it.
    EXPECT_EQ(run.out.substr(0, run.out.find('\n')), c.firstLine);
    for (const std::string& part : c.parts) EXPECT_TRUE(Has(run.out, part)) << part << "\n" << run.out;
  }
}

// An empty entry leaves its port to the built-in table. The setting splits at its semicolons into
// nothing, the path, nothing and nothing, so COM2 takes the path and COM1 keeps its built-in line.
TEST_F(StartUp, EntriesShowWhereTheyCameFrom) {
  const Outcome run = RunProgram(ORVEL_SERVICE_PATH, {"--help"},
                                 CleanWith("ORVEL_SERIAL_PORTS=;/dev/serial/by-id/usb-FTDI-if00-port0;;"));
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(Has(run.out, "  COM2  /dev/serial/by-id/usb-FTDI-if00-port0  (environment)\n")) << run.out;
  EXPECT_TRUE(Has(run.out, BuiltInLine(0))) << run.out;
}

TEST_F(StartUp, AWrongTableIsShownRefusedAndTheBuiltInOneIsNotUsed) {
  const struct {
    const char* table;
    const char* fault;
  } cases[] = {
      {"/dev/ttyUSB0;ttyUSB1;;", "ORVEL_SERIAL_PORTS: COM2 is not an absolute path: ttyUSB1"},
      {"/dev/ttyUSB0;;/dev/ttyUSB0;", "ORVEL_SERIAL_PORTS: COM1 and COM3 both name /dev/ttyUSB0"},
  };
  for (const auto& c : cases) {
    // A refused table is no failure for these two options: both still exit with 0 and give the
    // reason on standard output.
    for (const char* argument : {"--help", "--version"}) {
      SCOPED_TRACE(std::string(c.table) + " " + argument);
      const Outcome run =
          RunProgram(ORVEL_SERVICE_PATH, {argument}, CleanWith(std::string("ORVEL_SERIAL_PORTS=") + c.table));
      EXPECT_EQ(run.exitCode, 0);
      EXPECT_EQ(run.err, "");
      EXPECT_TRUE(Has(run.out, "Ports:\n  none: the table is refused: " + std::string(c.fault) + "\n")) << run.out;
      // COM4's entry is empty in both tables and would otherwise take its built-in path; once one
      // entry is wrong, no port may.
      for (int i = 0; i < PortMapEntries; ++i) EXPECT_FALSE(Has(run.out, BuiltInLine(i))) << run.out;
    }
    // The demo has a table of its own and takes no other.
    const Outcome demo =
        RunProgram(ORVEL_DEMO_PATH, {"--version"}, CleanWith(std::string("ORVEL_SERIAL_PORTS=") + c.table));
    EXPECT_EQ(demo.exitCode, 0);
    EXPECT_TRUE(Has(demo.out, "  COM1  a simulated unit on a pseudo-terminal")) << demo.out;
    EXPECT_FALSE(Has(demo.out, "refused")) << demo.out;
  }
}

TEST_F(StartUp, WithoutADisplayTheProgramsEndWithOneLineAndCodeOne) {
  for (const char* program : {ORVEL_SERVICE_PATH, ORVEL_DEMO_PATH}) {
    SCOPED_TRACE(program);
    // Neither --help nor --version is given, so the start goes on to the point where a display is
    // needed.
    const Outcome run = RunProgram(program, {"--unknown-option"}, Clean);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(Lines(run.err), 1) << run.err;
    EXPECT_TRUE(Has(run.err, ": no display (set DISPLAY or WAYLAND_DISPLAY")) << run.err;
  }
}

TEST_F(StartUp, QtsPlatformOptionStillChoosesTheDisplay) {
  // Named on the command line instead of in the environment: the window comes
  // up and the tool keeps running until it is ended.
  const Outcome run = RunProgram(ORVEL_SERVICE_PATH, {"-platform", "offscreen"}, Clean, 1500);
  // The test takes -1 as the sign of a program still running when its limit of 1500 was over. A
  // start that failed for want of a display would have ended by itself with 1, as in the test
  // above.
  EXPECT_EQ(run.exitCode, -1) << run.err;
}

}  // namespace
