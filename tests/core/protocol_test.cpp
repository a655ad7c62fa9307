/*
 * Checks the service protocol from single frames up to whole exchanges and the wake-up. The frame
 * tests call the builders and the check on plain buffers. The exchange tests open a port on a pty
 * with a simulated unit at the far end, then compare both the data returned and the frames the
 * unit received; a fault has to be set in the unit before the request it is to spoil. Elapsed time
 * and the number of frames tell a retry from a single attempt. The open port, the receive buffer,
 * the operation flags and the line listener are shared by the whole process, so the fixtures set
 * them up anew for each test.
 */
#include <gtest/gtest.h>

#include <ostream>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "link/serial_channel.h"
#include "link/service_protocol.h"
#include "ops/line_events.h"
#include "ops/section_operations.h"
#include "tests/support/elapsed.h"
#include "tests/support/golden_frames.h"
#include "tests/support/pty_line.h"
#include "tests/support/recording_panel.h"
#include "tests/support/unit_on_pty.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// A valid 14-byte answer, as the unit sends to a write or a commit.
Bytes ShortAnswer() {
  // The length field 00 09 counts the nine bytes 1 to 9 behind it. Four bytes of header, nine of
  // body and one checksum make 14; the last 0 just reserves the checksum's place.
  Bytes a = {0xAA, 0x03, 0x00, 0x09, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0};
  a[13] = FrameChecksum(a.data(), 14);
  return a;
}

TEST(Frames, RequestsAreBuiltByteForByte) {
  uint8_t frame[WriteRequestSize];
  // The builder returns the frame's length, which serves as the end of the range. It has filled
  // the buffer by the time the vector copies from it.
  EXPECT_EQ(Bytes(frame, frame + BuildSectionInfoRequest(frame, 1)), GoldenSectionInfo1);
  EXPECT_EQ(Bytes(frame, frame + BuildCommitRequest(frame, 1)), GoldenCommit1);
  EXPECT_EQ(Bytes(frame, frame + BuildReadRequest(frame, 0x00001234, 16)), GoldenRead16);
  const uint8_t data[] = {0x00, 0xCD};
  EXPECT_EQ(Bytes(frame, frame + BuildWriteRequest(frame, data, 0x00001234, 2)), GoldenWrite00CD);

  // The address goes out as its low 24 bits, high byte first, with the top byte sent as zero:
  // 0xA1123456 becomes 00 12 34 56 at offsets 16 to 19. A section's address may carry such a top
  // byte, as the info answer of section 1 does.
  BuildReadRequest(frame, 0xA1123456, 16);
  EXPECT_EQ(Bytes(frame + 16, frame + 20), (Bytes{0x00, 0x12, 0x34, 0x56}));
  BuildWriteRequest(frame, data, 0xA1123456, 2);
  EXPECT_EQ(Bytes(frame + 16, frame + 20), (Bytes{0x00, 0x12, 0x34, 0x56}));
}

TEST(Frames, WriteRequestWithZeroFirstByteMeetsTheCommonCheck) {
  uint8_t data[MaxWriteBytes];
  for (int i = 0; i < MaxWriteBytes; ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
  data[0] = 0;
  uint8_t frame[WriteRequestSize];
  // The shortest, an even, a middling and the longest payload. The frame adds 23 bytes around the
  // data, so n = 2 gives 25 bytes with the last at index 24.
  for (int n : {1, 2, 100, MaxWriteBytes}) {
    const int length = BuildWriteRequest(frame, data, 0x00ABCDEF, static_cast<uint16_t>(n));
    EXPECT_EQ(length, 23 + n);
    EXPECT_EQ(frame[length - 1], 0x00);
    EXPECT_TRUE(CheckFrame(frame, length)) << n;
  }
}

TEST(Frames, ChecksumOfTinyFramesIsZero) {
  const uint8_t two[] = {0xAA, 0x55};
  EXPECT_EQ(FrameChecksum(two, 2), 0);
  EXPECT_EQ(FrameChecksum(two, 0), 0);
}

// One byte of a valid answer to overwrite. With fixChecksum the frame sums up correctly again, so
// the check has to notice the field itself.
struct CheckCase {
  const char* name;
  int offset;
  uint8_t value;
  bool fixChecksum;  // repair the checksum so only the named field is wrong
  friend void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }
};

class AnswerCheck : public ::testing::TestWithParam<CheckCase> {};

TEST_P(AnswerCheck, RejectsEachWrongField) {
  const CheckCase& c = GetParam();
  Bytes a = ShortAnswer();
  // The untouched answer must pass first; otherwise a check that refuses everything would satisfy
  // the table.
  ASSERT_TRUE(CheckFrame(a.data(), 14));
  a[static_cast<size_t>(c.offset)] = c.value;
  if (c.fixChecksum) a[13] = FrameChecksum(a.data(), 14);
  EXPECT_FALSE(CheckFrame(a.data(), 14));
}

// The length rows claim 0x0109 = 265 and 0x000A = 10 body bytes where nine are present. The last
// row changes a body byte without repairing the sum, so the checksum alone can reveal it.
INSTANTIATE_TEST_SUITE_P(Table, AnswerCheck,
                         ::testing::Values(CheckCase{"StartByte", 0, 0xAB, true}, CheckCase{"ByteOne", 1, 0x04, true},
                                           CheckCase{"LengthHigh", 2, 0x01, true},
                                           CheckCase{"LengthLow", 3, 0x0A, true},
                                           CheckCase{"Checksum", 13, 0x00, false},
                                           CheckCase{"BodyWithoutChecksum", 7, 0x77, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Exchanges against the simulated unit ----

class Exchanges : public ::testing::Test {
 protected:
  // The panel and flags come first because they outlive a test: a flag left set by an earlier one
  // could disturb the exchanges. The unit has to be there before the port is opened on its pty.
  void SetUp() override {
    recording_panel::Install();
    ClearFlags(OP_ALL);
    ASSERT_TRUE(site.unit);
    ASSERT_TRUE(OpenPort('1'));
  }
  // A member, so the unit exists before SetUp and outlives TearDown. Section 3 has eight bytes of
  // content but states size 0 in its info; section 1 has an address with a non-zero top byte.
  UnitOnPty site{{{1, MakeSection(0xA1001234, Bytes(16, 0x11))},
                  {2, MakeSection(0x00002000, Bytes(64, 0x22))},
                  {3, MakeSection(0x00003000, Bytes(8, 0x33), 0)},
                  {4, MakeSection(0x00004000, Bytes(16, 0x44))},
                  {5, MakeSection(0x00005000, Bytes(16, 0xFF))},  // 5 and 6: blank, of one size
                  {6, MakeSection(0x00006000, Bytes(16, 0xFF))}}};
};

// The info returns the full address 0xA1001234, and that value goes into the read and the write.
// The golden frames were built for 0x00001234, so they match only if the top byte is dropped on
// the way out.
TEST_F(Exchanges, TheUnitReceivesTheGoldenFrames) {
  SectionInfo info{};
  ASSERT_TRUE(RequestSectionInfo(1, &info));
  EXPECT_EQ(info.address, 0xA1001234u);
  EXPECT_EQ(info.size, 16);
  uint8_t data[16];
  ASSERT_TRUE(ReadMemory(data, info.address, 16));
  EXPECT_EQ(Bytes(data, data + 16), Bytes(16, 0x11));
  const uint8_t two[] = {0x00, 0xCD};
  EXPECT_TRUE(WriteMemory(two, info.address, 2));
  EXPECT_TRUE(CommitSection(1));
  EXPECT_EQ(site.Frames(), (std::vector<Bytes>{GoldenSectionInfo1, GoldenRead16, GoldenWrite00CD, GoldenCommit1}));
}

TEST_F(Exchanges, WrittenBytesComeBackInALaterRead) {
  uint8_t data[64];
  // The values run from 0xC0 to 0xFF without a repeat, so a shifted or swapped byte would show.
  // The first is then set to 0 to send a payload with a leading zero through the whole path.
  for (int i = 0; i < 64; ++i) data[i] = static_cast<uint8_t>(0xC0 ^ i);
  data[0] = 0;
  ASSERT_TRUE(WriteMemory(data, 0x2000, 64));
  ASSERT_TRUE(CommitSection(2));
  uint8_t back[64];
  ASSERT_TRUE(ReadMemory(back, 0x2000, 64));
  EXPECT_EQ(Bytes(back, back + 64), Bytes(data, data + 64));
}

// A size of 0 comes in a valid answer, so it is not a line fault and asking again would not help:
// the call fails after one request but still fills in the info.
TEST_F(Exchanges, SizeZeroFillsTheInfoButFailsWithoutRetry) {
  SectionInfo info{};
  EXPECT_FALSE(RequestSectionInfo(3, &info));
  EXPECT_EQ(info.address, 0x3000u);
  EXPECT_EQ(info.size, 0);
  EXPECT_EQ(site.unit->Requests().size(), 1u);
}

TEST_F(Exchanges, OversizeReadIsRefusedWithoutSending) {
  // One byte is enough, as both calls must refuse the length before they touch the buffer.
  uint8_t big[1];
  EXPECT_FALSE(ReadMemory(big, 0x2000, MaxReadBytes + 1));
  EXPECT_FALSE(WriteMemory(big, 0x2000, MaxWriteBytes + 1));
  // A request sent by mistake would need a moment to reach the unit; checking at once could miss
  // it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(site.unit->Requests().empty());
}

struct FaultCase {
  const char* name;
  unitsim::Fault fault;
  int arg;
  friend void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }
};

class RetriedAfterOneBadAnswer : public Exchanges, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(RetriedAfterOneBadAnswer, WaitsTwoSecondsThenSucceeds) {
  // A queued fault spoils one answer and is then used up, so the second attempt succeeds.
  // SetFault, used further below, stays in force for each answer.
  site.unit->QueueFaults({{GetParam().fault, GetParam().arg}});
  SectionInfo info{};
  const auto start = Clock::now();
  EXPECT_TRUE(RequestSectionInfo(2, &info));
  // A lower bound only: a busy machine can lengthen the wait but not shorten it.
  EXPECT_GE(MsSince(start), RetryWaitMs);
  EXPECT_EQ(info.size, 64);
  EXPECT_EQ(site.Frames().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Table, RetriedAfterOneBadAnswer,
                         ::testing::Values(FaultCase{"Silent", unitsim::Fault::Silent, 0},
                                           FaultCase{"WrongStart", unitsim::Fault::BadStart, 0},
                                           FaultCase{"WrongByteOne", unitsim::Fault::BadByte1, 0},
                                           FaultCase{"WrongLength", unitsim::Fault::BadLength, 0},
                                           FaultCase{"WrongChecksum", unitsim::Fault::BadChecksum, 0},
                                           FaultCase{"ShortByOne", unitsim::Fault::Short, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Exchanges, RetriedExchangeGivesUpAfterThreeAttempts) {
  site.unit->SetFault(unitsim::Fault::BadChecksum);
  uint8_t data[64];
  const auto start = Clock::now();
  EXPECT_FALSE(ReadMemory(data, 0x2000, 64));
  // The wait belongs to each attempt, the last one included, so three failures take at least three
  // times RetryWaitMs.
  EXPECT_GE(MsSince(start), 3 * RetryWaitMs);
  EXPECT_EQ(site.Frames().size(), 3u);
}

// Writes and commits are not repeated after a failure. Two calls, one without an answer and one
// with a bad answer, leave two frames in all, and each call waits SingleShotWaitMs before it gives
// up.
TEST_F(Exchanges, SingleShotExchangesFailOnceAfterOneSecond) {
  site.unit->SetFault(unitsim::Fault::Silent);
  const uint8_t data[64] = {};
  auto start = Clock::now();
  EXPECT_FALSE(WriteMemory(data, 0x2000, 64));
  EXPECT_GE(MsSince(start), SingleShotWaitMs);
  site.unit->SetFault(unitsim::Fault::BadLength);
  start = Clock::now();
  EXPECT_FALSE(CommitSection(2));
  EXPECT_GE(MsSince(start), SingleShotWaitMs);
  EXPECT_EQ(site.Frames().size(), 2u);
}

TEST_F(Exchanges, TrailingBytesAfterAnAnswerCostTheNextExchangeNothing) {
  // Five bytes follow a complete answer. Left in the line, they would stand in front of the next
  // answer and spoil its check.
  site.unit->QueueFaults({{unitsim::Fault::Long, 5}});
  SectionInfo info{};
  EXPECT_TRUE(RequestSectionInfo(2, &info));  // the frame itself is whole
  EXPECT_EQ(info.size, 64);
  uint8_t data[64];
  EXPECT_TRUE(ReadMemory(data, 0x2000, 64));  // dropped before the request went out
  EXPECT_EQ(Bytes(data, data + 64), Bytes(64, 0x22));
  EXPECT_EQ(site.Frames().size(), 2u) << "no second attempt";
}

// ---- Late repeats ----

// A repeat later than the quiet time arrives after the next request; when it
// has that request's answer length, it is refused as identical to the data
// answer just received, and the retry gets the real answer.
TEST_F(Exchanges, ALateRepeatOfTheReadAnswerIsNotTakenForTheNextSectionInfo) {
  site.unit->QueueFaults({{unitsim::Fault::LateRepeat, 20}});  // 30 bytes, as an info answer
  uint8_t data[16];
  ASSERT_TRUE(ReadMemory(data, 0xA1001234, 16));
  SectionInfo info{};
  const auto start = Clock::now();
  EXPECT_TRUE(RequestSectionInfo(2, &info));
  EXPECT_EQ(info.address, 0x2000u);
  EXPECT_EQ(info.size, 64);
  EXPECT_GE(MsSince(start), RetryWaitMs) << "the repeat cost an attempt";
  // One read and two info requests: the first info attempt met the repeat, the second got the real
  // answer.
  EXPECT_EQ(site.Frames().size(), 3u);
}

// What the line log and --trace hear of the exchanges, as --trace words it.
std::vector<std::string> Heard;

class HeardExchanges : public Exchanges {
 protected:
  // The listener is attached after the base class has opened the port and Heard is empty, so a
  // test sees its own exchanges alone. Heard is a global because the lambda captures nothing.
  void SetUp() override {
    Exchanges::SetUp();
    Heard.clear();
    ListenToLine([](const LineEvent& e) {
      if (e.outcome != LineOutcome::Sending) Heard.push_back(DescribeLineEvent(e));
    });
  }
  void TearDown() override { ListenToLine(nullptr); }
};

// A copy of an earlier data answer (not the last) just ahead of the real
// one: it has the answer's length and passes every check, but is suspect as
// the bytes of another request's answer; the real answer arriving behind it
// in the quiet time shows it stale, and the retry takes the real one.
TEST_F(HeardExchanges, AStaleCopyOfAnEarlierAnswerIsNotTakenAsData) {
  SectionInfo info{};
  ASSERT_TRUE(RequestSectionInfo(1, &info));
  // ReceiveBuffer holds the latest answer, so the 30 bytes must be copied before the next request
  // overwrites them.
  Bytes infoOne(ReceiveBuffer, ReceiveBuffer + 30);
  // Another info request in between makes the copied answer an earlier one, not the last. It also
  // gives the address for the read below.
  ASSERT_TRUE(RequestSectionInfo(4, &info));
  site.unit->QueueFaults({{unitsim::Fault::Lead, 0, infoOne}});
  uint8_t data[16];
  const auto start = Clock::now();
  BeginExchange(LineExchange::MemoryRead, 4, info.address, 16);  // as the operations name it
  EXPECT_TRUE(ReadMemory(data, info.address, 16));
  EXPECT_EQ(Bytes(data, data + 16), Bytes(16, 0x44)) << "the section's own bytes";
  EXPECT_GE(MsSince(start), RetryWaitMs) << "the copy cost an attempt";
  EXPECT_EQ(site.Frames().size(), 4u) << "the read asked again once, after the retry wait";
  // Needed before the subtraction below: going back five from the end of a shorter list would be
  // undefined.
  ASSERT_GE(Heard.size(), 5u);
  const std::vector<std::string> read(Heard.end() - 5, Heard.end());
  EXPECT_EQ(read, (std::vector<std::string>{
                      "-> read 0x004000 16",
                      "<- suspect answer: the bytes of an earlier answer to another request; asked again after a quiet "
                      "time",
                      "<- repeat dropped: a stale copy of an earlier answer, not taken",
                      "-> read 0x004000 16",
                      "<- answer ok",
                  }));
}

// Two blank sections of one size answer their reads with the same bytes: the
// second is asked again after the quiet time, answers alike, and is taken.
TEST_F(HeardExchanges, TwoBlankSectionsOfOneSizeAreBothTaken) {
  uint8_t data[16];
  ASSERT_TRUE(ReadMemory(data, 0x5000, 16));
  // Started after the first read, so the time measured is that of the second one with its
  // confirmation.
  const auto start = Clock::now();
  BeginExchange(LineExchange::MemoryRead, 6, 0x6000, 16);
  EXPECT_TRUE(ReadMemory(data, 0x6000, 16));
  EXPECT_GE(MsSince(start), ConfirmQuietMs);
  EXPECT_EQ(Bytes(data, data + 16), Bytes(16, 0xFF));
  const auto frames = site.Frames();
  ASSERT_EQ(frames.size(), 3u) << "one read, then the other twice";
  // The confirming request is the same frame once more, so an equal answer to it speaks for the
  // unit's real content.
  EXPECT_EQ(frames[1], frames[2]);
  ASSERT_GE(Heard.size(), 4u);
  const std::vector<std::string> second(Heard.end() - 4, Heard.end());
  EXPECT_EQ(second, (std::vector<std::string>{
                        "-> read 0x006000 16",
                        "<- suspect answer: the bytes of an earlier answer to another request; asked again after a "
                        "quiet time",
                        "-> read 0x006000 16",
                        "<- answer ok: the suspect answer confirmed",
                    }));
}

// An answer equal to an earlier one is suspect only if it belonged to a different request. Here
// each call is repeated unchanged, so four calls must take four frames without a confirmation.
TEST_F(Exchanges, TheSameRequestAskedAgainMayGetTheSameAnswer) {
  SectionInfo info{};
  EXPECT_TRUE(RequestSectionInfo(1, &info));
  EXPECT_TRUE(RequestSectionInfo(1, &info));
  uint8_t data[16];
  EXPECT_TRUE(ReadMemory(data, 0xA1001234, 16));
  EXPECT_TRUE(ReadMemory(data, 0xA1001234, 16));
  EXPECT_EQ(site.Frames().size(), 4u) << "no attempt refused";
}

int SixtyMs(int) { return 60; }  // a latency timer set well above the FTDI default

// On a USB adapter the quiet time grows by its latency timer: a repeat that
// comes within it is dropped before the request, costing no attempt.
TEST_F(Exchanges, OnAUsbAdapterTheQuietTimeCoversItsLatencyTimer) {
  // The latency hook is replaced just for the reopening and put back at once; the longer quiet
  // time still applies to the exchanges below, so the port takes the value when it is opened. That
  // is why it has to be closed and opened again.
  const auto realLatency = Line.DeliveryLatencyMs;
  Line.DeliveryLatencyMs = SixtyMs;
  ClosePort();
  ASSERT_TRUE(OpenPort('1'));
  Line.DeliveryLatencyMs = realLatency;
  // The repeat comes 10 ms after the answer, well within a quiet time that includes the 60 ms.
  site.unit->QueueFaults({{unitsim::Fault::LateRepeat, 10}});
  SectionInfo info{};
  ASSERT_TRUE(RequestSectionInfo(1, &info));
  uint8_t data[16];
  EXPECT_TRUE(ReadMemory(data, info.address, 16));
  EXPECT_EQ(Bytes(data, data + 16), Bytes(16, 0x11));
  EXPECT_EQ(site.Frames().size(), 2u) << "the repeat was dropped before the read went out";
}

// ---- Wake-up, played by the test ----

TEST(WakeUp, DropsOtherBytesAndAnswersOnlyAfterTheWakeUpByte) {
  recording_panel::Install();
  ClearFlags(OP_ALL);
  PtyLine line;
  ASSERT_TRUE(OpenPort('1'));
  // The far end needs its own thread because AwaitIgnition blocks the test's thread until the
  // wake-up is complete.
  std::thread unit([&] {
    line.Send({0x00, 0x4F, 0x12});                                // noise, an early "O" included
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // a timed-out receive or more
    EXPECT_TRUE(line.Received(50).empty()) << "no answer before the wake-up byte";
    line.Send({WakeUpByte});
    // Exactly one answer byte is expected: the noise before the wake-up byte must not have added
    // another.
    EXPECT_EQ(line.Received(500), Bytes{WakeUpAnswer});
    line.Send({0xFF, 0x01});  // more noise before the echo
    line.Send({WakeUpAnswer});
    line.Send(Bytes(13, 0x5A));
  });
  AwaitIgnition();
  // Joined before the line is looked at again, so all 13 bytes have been sent, and before the
  // PtyLine the thread refers to goes out of scope.
  unit.join();
  uint8_t rest;
  EXPECT_EQ(PortReadExact(&rest, 1), 0) << "the 13 trailing bytes were taken";
}

}  // namespace
