// The limits and the order of things on the line that no answer shows: the
// read calls of one receive, the open's purge, the purge after each failed attempt's wait,
// the journal on disk before a write request goes out, the largest write a
// request carries, and the exclusive mode of a claimed port.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "link/serial_channel.h"
#include "link/service_protocol.h"
#include "ops/hex_text.h"
#include "ops/journal.h"
#include "ops/section_operations.h"
#include "tests/support/elapsed.h"
#include "tests/support/pty_line.h"
#include "tests/support/recording_panel.h"
#include "tests/support/unit_on_pty.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
namespace rp = recording_panel;

// ---- The read calls of one receive ----

// A clock that jumps to the end of each wait instead of waiting: the time a
// receive takes on it counts its read calls, whatever the machine's load.
int64_t FakeNs = 0;
int64_t FakeNow() { return FakeNs; }
int PollTimesOut(pollfd* fds, nfds_t count, const timespec* timeout) {
  for (nfds_t i = 0; i < count; ++i) fds[i].revents = 0;
  if (timeout) FakeNs += timeout->tv_sec * 1'000'000'000LL + timeout->tv_nsec;
  return 0;
}

TEST(Receive, OnASilentLineMakesThreeReadCallsOfAHundredMs) {
  rp::Install();
  ClearFlags(OP_ALL);
  PtyLine line;
  ASSERT_TRUE(OpenPort('1'));
  const LineCalls real = Line;
  FakeNs = real.NowNs();
  Line.Poll = PollTimesOut;
  Line.NowNs = FakeNow;
  uint8_t answer[14];
  const int64_t start = FakeNs;
  const int received = PortReadExact(answer, 14);
  const int64_t tookMs = (FakeNs - start) / 1'000'000;
  Line = real;
  EXPECT_EQ(received, 0);
  EXPECT_EQ(tookMs, 300) << "three read calls, each ending 100 ms after it began";
}

// ---- The open's purge ----

// Bytes that came in before the open (a wake-up byte, the end of an answer
// to another program) are none of this operation's.
TEST(OpenedPort, TakesNothingThatCameBeforeItsOpen) {
  rp::Install();
  ClearFlags(OP_ALL);
  PtyLine line;
  line.Send({WakeUpByte, 0xAA, 0x03});
  pollfd waiting{line.pty.slaveKeeper, POLLIN, 0};
  ASSERT_EQ(poll(&waiting, 1, 5000), 1) << "the bytes are in the tty";
  ASSERT_TRUE(OpenPort('1'));
  uint8_t byte = 0;
  EXPECT_EQ(PortReadExact(&byte, 1), 0) << "byte " << static_cast<int>(byte) << " from before the open";
  ClosePort();
}

// ---- The purge after each failed attempt's wait ----

struct LineEvent {
  std::string what;
  int64_t atMs;  // on the clock that jumps
};
std::vector<LineEvent> Events;  // the test's own thread makes every call
LineCalls RealLine;
int RecordFlush(int fd, int queue) {
  Events.push_back({queue == TCIOFLUSH  ? "flush both"
                    : queue == TCIFLUSH ? "flush input"
                                        : "flush output",
                    FakeNs / 1'000'000});
  return RealLine.Flush(fd, queue);
}
ssize_t RecordWrite(int fd, const void* bytes, size_t count) {
  Events.push_back({"request", FakeNs / 1'000'000});
  return RealLine.Write(fd, bytes, count);
}

struct FailedExchangeCase {
  const char* name;
  bool (*exchange)();
  size_t attempts;
  int waitMs;  // after each failed attempt
  friend void PrintTo(const FailedExchangeCase& c, std::ostream* os) { *os << c.name; }
};

class FailedExchange : public ::testing::TestWithParam<FailedExchangeCase> {};

// Whatever came in or was still queued during a failed attempt and its wait
// is dropped before the next attempt, or before the caller goes on.
TEST_P(FailedExchange, PurgesBothQueuesOnceEachWaitIsOver) {
  const FailedExchangeCase& c = GetParam();
  rp::Install();
  ClearFlags(OP_ALL);
  UnitOnPty site;
  ASSERT_TRUE(site.unit);
  site.unit->SetFault(unitsim::Fault::Silent);
  ASSERT_TRUE(OpenPort('1'));
  SetFlags(OP_BUSY | OP_READ);
  OperationRunning = 1;
  Events.clear();
  RealLine = Line;
  FakeNs = RealLine.NowNs();
  Line.Flush = RecordFlush;
  Line.Write = RecordWrite;
  Line.Poll = PollTimesOut;
  Line.NowNs = FakeNow;
  const bool done = c.exchange();
  Line = RealLine;
  ClosePort();
  ClearFlags(OP_ALL);
  OperationRunning = 0;
  EXPECT_FALSE(done);
  std::vector<size_t> requests;
  for (size_t i = 0; i < Events.size(); ++i) {
    if (Events[i].what == "request") requests.push_back(i);
  }
  ASSERT_EQ(requests.size(), c.attempts);
  for (size_t k = 0; k < requests.size(); ++k) {
    const size_t end = k + 1 < requests.size() ? requests[k + 1] : Events.size();
    const auto purge = std::find_if(
        Events.begin() + static_cast<long>(requests[k]), Events.begin() + static_cast<long>(end),
        [&](const LineEvent& e) { return e.what == "flush both" && e.atMs - Events[requests[k]].atMs >= c.waitMs; });
    EXPECT_NE(purge, Events.begin() + static_cast<long>(end)) << "after attempt " << k + 1;
  }
}

const uint8_t WriteData[16] = {};
uint8_t ReadInto[16];
SectionInfo InfoInto;
INSTANTIATE_TEST_SUITE_P(
    Table, FailedExchange,
    ::testing::Values(FailedExchangeCase{"Write", [] { return WriteMemory(WriteData, 0x1000, 16); }, 1, 1000},
                      FailedExchangeCase{"Commit", [] { return CommitSection(1); }, 1, 1000},
                      FailedExchangeCase{"SectionInfo", [] { return RequestSectionInfo(1, &InfoInto); }, 3, 2000},
                      FailedExchangeCase{"Read", [] { return ReadMemory(ReadInto, 0x1000, 16); }, 3, 2000}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- A write, whole: its record on disk first, and the largest one a request carries ----

std::mutex OrderLock;
std::vector<std::string> Order;  // the worker's syncs and requests
ssize_t (*RealWrite)(int, const void*, size_t) = nullptr;
int RecordSync(int fd) {
  {
    std::lock_guard<std::mutex> lock(OrderLock);
    Order.push_back("sync");
  }
  return fdatasync(fd);
}
ssize_t RecordRequest(int fd, const void* bytes, size_t count) {
  const auto* b = static_cast<const uint8_t*>(bytes);
  const bool writeRequest = count > 23 && b[0] == 0xAA && b[13] == 0x01 && b[15] == 0x02;
  {
    std::lock_guard<std::mutex> lock(OrderLock);
    Order.push_back(writeRequest ? "write request" : "other bytes");
  }
  return RealWrite(fd, bytes, count);
}

class WholeWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    rp::Install();
    ClearFlags(OP_ALL);
    ASSERT_TRUE(site.unit);
    Order.clear();
    RealWrite = Line.Write;
    Line.Write = RecordRequest;
    JournalSync = RecordSync;
  }
  void TearDown() override {
    Line.Write = RealWrite;
    JournalSync = fdatasync;
  }
  // Writes `size` bytes of a pattern into section 5 of that size and waits for the idle look.
  Bytes Write(int size) {
    site.unit->SetSections({{5, MakeSection(0x5000, Bytes(static_cast<size_t>(size), 0x11))}});
    Bytes data(static_cast<size_t>(size));
    for (int i = 1; i < size; ++i) data[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 7);
    rp::SetSectionText("5");
    rp::SetDataText(FormatHexDump(data.data(), size));
    PressButton(OP_WRITE);
    EXPECT_TRUE(rp::WaitIdle(20000));
    return data;
  }
  UnitOnPty site;
};

TEST_F(WholeWrite, ItsRecordIsOnDiskBeforeTheRequestAndItsOutcomeAfter) {
  Write(16);
  ASSERT_TRUE(rp::Errors().empty()) << rp::Errors().front();
  std::lock_guard<std::mutex> lock(OrderLock);
  const auto request = std::find(Order.begin(), Order.end(), "write request");
  ASSERT_NE(request, Order.end());
  EXPECT_NE(std::find(Order.begin(), request, "sync"), request) << "the record synced before the request";
  EXPECT_EQ(Order.back(), "sync") << "the outcome synced after the commit";
}

// The request buffer holds 1024 bytes: 23 of frame and 1001 of data.
TEST_F(WholeWrite, OfAThousandAndOneBytesGoesOutWhole) {
  const Bytes data = Write(1001);
  EXPECT_TRUE(rp::Errors().empty()) << rp::Errors().front();
  const auto frames = site.Frames();
  ASSERT_EQ(frames.size(), 3u) << "info, write, commit";
  EXPECT_EQ(frames[1].size(), 1024u);
  EXPECT_EQ(site.unit->Sections().at(5).bytes, data);
}

TEST_F(WholeWrite, OfAThousandAndTwoBytesIsRefusedBeforeAnyWriteRequest) {
  Write(1002);
  EXPECT_EQ(rp::Errors(), std::vector<std::string>{"Section too large to write"});
  EXPECT_EQ(site.Frames().size(), 1u) << "the section information only";
}

// ---- The claimed port's exclusive mode ----

// Another program's open of the port the tool holds fails, also where it
// takes no lock; only root (CAP_SYS_ADMIN) passes exclusive mode, so a root
// test opens as nobody.
TEST(ClaimedPort, RefusesASecondOpenOfAnotherUser) {
  rp::Install();
  ClearFlags(OP_ALL);
  PtyLine line;
  const std::string path = line.pty.slavePath;
  ASSERT_TRUE(OpenPort('1'));
  ASSERT_EQ(chmod(path.c_str(), 0666), 0);
  int status = -1;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    _exit(fd >= 0 ? 1 : errno == EBUSY ? 0 : 2);
  }
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ClosePort();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the open passed; 2: it failed otherwise than busy; 3: no such user";
}

}  // namespace
