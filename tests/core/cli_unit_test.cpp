// The tool's operations against the orvel-unit-sim program, started for real:
// what an engineer on the bench sees with each of its fault options.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "link/serial_channel.h"
#include "link/service_protocol.h"
#include "ops/section_operations.h"
#include "tests/support/elapsed.h"
#include "tests/support/recording_panel.h"
#include "tests/support/sim_process.h"

namespace {

namespace rp = recording_panel;
using Calls = std::vector<std::string>;

// ASSERT_TRUE in a helper leaves just the helper. After a timeout the test is marked as failed,
// but the calling test continues with its next line.
void PressAndWait(uint32_t request) {
  PressButton(request);
  ASSERT_TRUE(rp::WaitIdle(30000));
}

TEST(UnitProgram, ServesTheToolsReadWriteAndReadBack) {
  simtest::SimProcess unit({});
  // The simulator prints the path of its pseudo-terminal as its first output line; empty means it
  // did not start properly.
  const std::string path = unit.FirstLine();
  ASSERT_FALSE(path.empty());
  SetPortPath(0, path.c_str());
  rp::Install();
  rp::SetSectionText("2");
  PressAndWait(OP_READ);
  ASSERT_TRUE(rp::Errors().empty());
  std::string edited = rp::Field("SetDataText");
  // 64 bytes at three characters each, plus one more for each of the four full lines: 192 + 4 =
  // 196.
  ASSERT_EQ(edited.size(), 3u * 64 + 4);
  // Each byte takes three characters, so byte 1 starts at 3. Byte 0 is left alone because a write
  // uses its place for the checksum.
  edited.replace(3, 2, "5A");  // byte 1
  rp::SetDataText(edited);
  PressAndWait(OP_WRITE);
  ASSERT_TRUE(rp::Errors().empty());
  // Emptied so that the comparison below can succeed only if the second read filled the field
  // again.
  rp::SetDataText("");
  PressAndWait(OP_READ);
  EXPECT_EQ(rp::Field("SetDataText"), edited);
}

struct FaultOption {
  const char* name;
  std::vector<std::string> args;
  uint32_t request;
  const char* message;  // nullptr: the operation completes
  // GoogleTest finds this by argument lookup and prints the name instead of the object's raw
  // bytes.
  friend void PrintTo(const FaultOption& f, std::ostream* os) { *os << f.name; }
};

class FaultOptions : public ::testing::TestWithParam<FaultOption> {};

TEST_P(FaultOptions, ShowTheFailureTheyPromise) {
  const FaultOption& f = GetParam();
  simtest::SimProcess unit(f.args);
  const std::string path = unit.FirstLine();
  ASSERT_FALSE(path.empty());
  SetPortPath(0, path.c_str());
  rp::Install();
  rp::SetSectionText("2");
  // 128 digits make the 64 bytes section 2 holds, so a write is not refused for its size.
  rp::SetDataText(std::string(2 * 64, '0'));  // 64 zero bytes, for a write
  PressAndWait(f.request);
  // Compares the whole list, so a second message or an unexpected one fails as well.
  EXPECT_EQ(rp::Errors(), f.message ? Calls{f.message} : Calls{});
}

// BadByte1 presses write and still expects the section message, because a write asks for the
// section's information first. With every second answer dropped the read must nevertheless
// complete. The wake-up noise contains 4F but not FF, the wake-up byte itself.
INSTANTIATE_TEST_SUITE_P(
    Table, FaultOptions,
    ::testing::Values(FaultOption{"Silent", {"--silent"}, OP_READ, "Error reading section params"},
                      FaultOption{"BadChecksum", {"--bad-checksum"}, OP_READ, "Error reading section params"},
                      FaultOption{"BadByte1", {"--bad-byte1"}, OP_WRITE, "Error reading section params"},
                      FaultOption{"BadLength", {"--bad-length"}, OP_READ, "Error reading section params"},
                      FaultOption{"Short", {"--short", "1"}, OP_READ, "Error reading section params"},
                      FaultOption{"EverySecondAnswerDropped", {"--drop-every", "2"}, OP_READ, nullptr},
                      FaultOption{"SizeZero", {"--size-zero", "2"}, OP_READ, "Error reading section params"},
                      FaultOption{"Oversize", {"--oversize", "2"}, OP_READ, "Section too large to read"},
                      FaultOption{"OversizeWrite", {"--oversize", "2"}, OP_WRITE, "Section too large to write"},
                      FaultOption{"HangUp", {"--hang-up-after", "5"}, OP_READ, "Error reading from port"},
                      FaultOption{"WakeNoise", {"--wake-noise", "4F00FE", "--ignition-after", "300"}, OP_TAT, nullptr},
                      FaultOption{"Delayed", {"--delay", "50"}, OP_WRITE, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// On its pseudo-terminal the program takes a request only once it would
// have crossed a 38400-baud line, as a unit on a real one does: a 279-byte
// write request of section 3 (72.7 ms on the wire) is answered no sooner.
TEST(UnitProgram, TakesARequestOnlyAfterItsWireTime) {
  simtest::SimProcess unit({});
  const std::string path = unit.FirstLine();
  ASSERT_FALSE(path.empty());
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  termios raw{};
  ASSERT_EQ(tcgetattr(fd, &raw), 0);
  cfmakeraw(&raw);
  ASSERT_EQ(tcsetattr(fd, TCSANOW, &raw), 0);
  uint8_t data[256] = {};
  uint8_t frame[WriteRequestSize];
  const int n = BuildWriteRequest(frame, data, 0x001200, sizeof data);
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(write(fd, frame, static_cast<size_t>(n)), n);
  pollfd answer{fd, POLLIN, 0};
  ASSERT_EQ(poll(&answer, 1, 5000), 1) << "no answer";
  const long wireMs = n * 10L * 1000 / 38400;
  EXPECT_GE(MsSince(sent), wireMs);
  close(fd);
}

}  // namespace
