// The tool's operations against the orvel-unit-sim program, started for real:
// what an engineer on the bench sees with each of its fault options.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "link/serial_channel.h"
#include "ops/section_operations.h"
#include "tests/core/recording_panel.h"

namespace {

namespace rp = recording_panel;
using Calls = std::vector<std::string>;

// The simulator program; its first line of output is the device to open.
class UnitProgram {
 public:
  explicit UnitProgram(std::vector<std::string> args) {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      std::vector<char*> argv{const_cast<char*>(ORVEL_UNIT_SIM_PATH)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    char c;
    pollfd p{out[0], POLLIN, 0};
    while (poll(&p, 1, 5000) > 0 && read(out[0], &c, 1) == 1 && c != '\n') path += c;
    close(out[0]);
  }
  ~UnitProgram() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  std::string path;

 private:
  pid_t pid_ = -1;
};

void Press(uint32_t request) {
  SetFlags(request);
  StartOrAbort();
  ASSERT_TRUE(rp::WaitIdle(30000));
}

TEST(UnitProgram, ServesTheToolsReadWriteAndReadBack) {
  UnitProgram unit({});
  ASSERT_FALSE(unit.path.empty());
  SetPortPath(0, unit.path.c_str());
  rp::Install();
  rp::SetSectionText("2");
  Press(OP_READ);
  ASSERT_TRUE(rp::Errors().empty());
  std::string edited = rp::Field("SetDataText");
  ASSERT_EQ(edited.size(), 3u * 64 + 4);
  edited.replace(3, 2, "5A");  // byte 1
  rp::SetDataText(edited);
  Press(OP_WRITE);
  ASSERT_TRUE(rp::Errors().empty());
  rp::SetDataText("");
  Press(OP_READ);
  EXPECT_EQ(rp::Field("SetDataText"), edited);
}

struct FaultOption {
  const char* name;
  std::vector<std::string> args;
  uint32_t request;
  const char* message;  // nullptr: the operation completes
  friend void PrintTo(const FaultOption& f, std::ostream* os) { *os << f.name; }
};

class FaultOptions : public ::testing::TestWithParam<FaultOption> {};

TEST_P(FaultOptions, ShowTheFailureTheyPromise) {
  const FaultOption& f = GetParam();
  UnitProgram unit(f.args);
  ASSERT_FALSE(unit.path.empty());
  SetPortPath(0, unit.path.c_str());
  rp::Install();
  rp::SetSectionText("2");
  rp::SetDataText(std::string(2 * 64, '0'));  // 64 zero bytes, for a write
  Press(f.request);
  EXPECT_EQ(rp::Errors(), f.message ? Calls{f.message} : Calls{});
}

INSTANTIATE_TEST_SUITE_P(
    Table, FaultOptions,
    ::testing::Values(
        FaultOption{"Silent", {"--silent"}, OP_READ, "Error reading section params"},
        FaultOption{"BadChecksum", {"--bad-checksum"}, OP_READ, "Error reading section params"},
        FaultOption{"BadByte1", {"--bad-byte1"}, OP_WRITE, "Error reading section params"},
        FaultOption{"BadLength", {"--bad-length"}, OP_READ, "Error reading section params"},
        FaultOption{"Short", {"--short", "1"}, OP_READ, "Error reading section params"},
        FaultOption{"EverySecondAnswerDropped", {"--drop-every", "2"}, OP_READ, nullptr},
        FaultOption{"SizeZero", {"--size-zero", "2"}, OP_READ, "Error reading section params"},
        FaultOption{"Oversize", {"--oversize", "2"}, OP_READ, "Section too large to read"},
        FaultOption{"OversizeWrite", {"--oversize", "2"}, OP_WRITE, "Section too large to write"},
        FaultOption{"HangUp", {"--hang-up-after", "5"}, OP_READ, "Error writing to port"},
        FaultOption{"WakeNoise", {"--wake-noise", "4F00FE", "--ignition-after", "300"}, OP_TAT,
                    nullptr},
        FaultOption{"Delayed", {"--delay", "50"}, OP_WRITE, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
