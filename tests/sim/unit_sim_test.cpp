// The simulated unit, driven over a real pty with hand-made frames.
#include "sim/unit_sim.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>

#include "tests/sim/test_line.h"
#include "tests/support/elapsed.h"
#include "tests/support/golden_frames.h"

namespace {

using simtest::Bytes;
using simtest::TestLine;
using unitsim::Fault;
using Clock = std::chrono::steady_clock;

// Section 3 of the built-in table holds 0x001200..0x0012FF.
constexpr size_t At1234InSection3 = 0x34;
// A write frame adds 23 bytes to its data, 22 ahead and 1 behind, as the 25-byte frame for 00 CD
// shows: 1024 - 23 = 1001.
constexpr size_t MaxWriteData = 1001;  // the largest write request is 1024 bytes

// The unit holds the pty's master side and the test opens the slave side as the tool would. Each
// test calls Start() itself, because the options differ and some tests need no unit.
class SimUnit : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(unitsim::OpenPty(&pty_)); }
  void TearDown() override {
    // The unit goes first because it works on the master descriptor, which ClosePty() is about to
    // close.
    unit_.reset();
    line_.Close();
    unitsim::ClosePty(&pty_);
  }

  // The options are, in order, answer pacing, the delay before an answer in milliseconds, and
  // request pacing. An ASSERT that fails in here leaves only Start(), not the test that called it.
  void Start(unitsim::UnitOptions options = {false, 0}) {
    unit_ = std::make_unique<unitsim::Unit>(pty_.master, options);
    unit_->Start();
    ASSERT_TRUE(line_.Open(pty_.slavePath));
  }

  // Comes back as soon as answerLength bytes are in, so surplus bytes stay on the line for the
  // next read. Tests that care about them read until quiet instead.
  Bytes Exchange(const Bytes& request, size_t answerLength) {
    line_.Write(request);
    return line_.Read(answerLength, 2000);
  }

  // Sends a request that must stay unanswered.
  Bytes Unanswered(const Bytes& request) {
    line_.Write(request);
    return line_.ReadUntilQuiet(300);
  }

  // With nothing recorded this gives an empty Request, so a test fails on its comparison instead
  // of calling back() on an empty list.
  unitsim::Request LastRequest() {
    auto requests = unit_->Requests();
    return requests.empty() ? unitsim::Request{} : requests.back();
  }

  unitsim::Pty pty_;
  std::unique_ptr<unitsim::Unit> unit_;
  TestLine line_;
};

// ---- Correct exchanges ----

TEST_F(SimUnit, TestFramesMatchTheHandMadeOnes) {
  // The other tests mix built and hand-made frames, so the two must agree byte for byte. No unit
  // is needed for this.
  EXPECT_EQ(simtest::SectionInfoFrame(1), GoldenSectionInfo1);
  EXPECT_EQ(simtest::CommitFrame(1), GoldenCommit1);
  EXPECT_EQ(simtest::ReadFrame(0x001234, 16), GoldenRead16);
  EXPECT_EQ(simtest::WriteFrame(0x001234, {0x00, 0xCD}), GoldenWrite00CD);
}

TEST_F(SimUnit, AnswersEachRequestWithAWellFormedFrame) {
  struct Case {
    const char* text;
    Bytes request;
    size_t answerLength;
  };
  const Case cases[] = {
      {"section info 1", GoldenSectionInfo1, 30},
      {"read 0x001234 16 bytes", GoldenRead16, 30},
      {"write 0x001234 2 bytes", GoldenWrite00CD, 14},
      {"commit 1", GoldenCommit1, 14},
  };
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Bytes answer = Exchange(c.request, c.answerLength);
    EXPECT_EQ(answer.size(), c.answerLength);
    // Exchange() stops at the expected length, so surplus bytes would only show up here.
    EXPECT_TRUE(line_.ReadUntilQuiet(50).empty()) << "nothing after the answer";
    EXPECT_TRUE(simtest::WellFormed(answer));
    unitsim::Request got = LastRequest();
    EXPECT_EQ(got.text, c.text);
    EXPECT_TRUE(got.valid);
    EXPECT_EQ(got.bytes, c.request);
  }
}

TEST_F(SimUnit, SectionInfoCarriesAddressAndSize) {
  Start();
  Bytes answer = Exchange(GoldenSectionInfo1, 30);
  ASSERT_EQ(answer.size(), 30u);
  // In a section info answer the address takes bytes 18 to 21 and the size bytes 26 and 27.
  EXPECT_EQ(simtest::Be32(answer, 18), 0x00001000u);
  EXPECT_EQ(simtest::Be16(answer, 26), 16);

  // Only the low 24 bits go back to the unit; it must still know the section.
  answer = Exchange(simtest::SectionInfoFrame(4), 30);
  ASSERT_EQ(answer.size(), 30u);
  // The address comes back with all 32 bits, A1 at the top, while the read below asks for 0x001400
  // and must reach the same section.
  EXPECT_EQ(simtest::Be32(answer, 18), 0xA1001400u);
  EXPECT_EQ(simtest::Be16(answer, 26), 1024);
  Bytes data = Exchange(simtest::ReadFrame(0x001400, 1024), 1038);
  ASSERT_EQ(data.size(), 1038u);
  EXPECT_TRUE(simtest::WellFormed(data));
  // Nothing has been written, so a fresh copy of the built-in table still equals what the unit
  // holds.
  Bytes expected = unitsim::DefaultSections()[4].bytes;
  // Cuts off the 13 bytes ahead of the data and the checksum behind it: 1038 - 14 = 1024.
  EXPECT_EQ(Bytes(data.begin() + 13, data.end() - 1), expected);
}

TEST_F(SimUnit, AnnouncesTheReportedSizeInsteadOfTheRealOne) {
  Start();
  // Section 1 really has 16 bytes. 0 is in the list because it must be announced as a size and not
  // be taken for "no override".
  for (int reported : {0, 65535, 4000}) {
    auto sections = unitsim::DefaultSections();
    sections[1].reportedSize = reported;
    // The table is replaced while the unit runs, between two exchanges.
    unit_->SetSections(sections);
    Bytes answer = Exchange(GoldenSectionInfo1, 30);
    ASSERT_EQ(answer.size(), 30u);
    EXPECT_TRUE(simtest::WellFormed(answer));
    EXPECT_EQ(simtest::Be16(answer, 26), reported);
  }
}

TEST_F(SimUnit, WriteIsVisibleInLaterReads) {
  Start();
  Bytes before = Exchange(GoldenRead16, 30);
  ASSERT_EQ(before.size(), 30u);
  // If this byte were 0 already, finding 0 after the write would prove nothing.
  ASSERT_NE(before[13], 0x00);
  ASSERT_EQ(Exchange(GoldenWrite00CD, 14).size(), 14u);

  Bytes after = Exchange(GoldenRead16, 30);
  ASSERT_EQ(after.size(), 30u);
  // Byte 0's slot carried the checksum 5D; the unit keeps the 0 the tool meant.
  EXPECT_EQ(after[13], 0x00);
  EXPECT_EQ(after[14], 0xCD);
  // The rest of the block must be unchanged. The checksum is left out since it follows the data.
  EXPECT_EQ(Bytes(after.begin() + 15, after.end() - 1), Bytes(before.begin() + 15, before.end() - 1));

  // Looks at the unit's own table as well, so that a read answer made up from the request alone
  // wouldn't pass. 0x1234 - 0x1200 gives the index 0x34.
  const Bytes stored = unit_->Sections()[3].bytes;
  EXPECT_EQ(stored[At1234InSection3], 0x00);
  EXPECT_EQ(stored[At1234InSection3 + 1], 0xCD);
}

TEST_F(SimUnit, WholeSectionWriteRoundTrips) {
  Start();
  Bytes data(64);
  // Starts at 1 because byte 0 of a write must be 0. For i up to 63 the values run from C1 to FF
  // without a repeat, so a shifted or swapped byte shows.
  for (size_t i = 1; i < data.size(); ++i) data[i] = uint8_t(0xC0 ^ i);
  ASSERT_EQ(Exchange(simtest::WriteFrame(0x001100, data), 14).size(), 14u);
  ASSERT_EQ(Exchange(simtest::CommitFrame(2), 14).size(), 14u);
  // Section 2 is 64 bytes long, so its read answer has 64 + 14 = 78.
  Bytes answer = Exchange(simtest::ReadFrame(0x001100, 64), 78);
  ASSERT_EQ(answer.size(), 78u);
  EXPECT_EQ(Bytes(answer.begin() + 13, answer.end() - 1), data);
}

// ---- Requests that get no answer ----

TEST_F(SimUnit, BadFramesGetNoAnswerButAreRecorded) {
  // Recomputes the last byte so that bytes 1 onwards sum to 0 again. Raising byte 1 from 03 to 04,
  // for instance, lowers the last byte by one. Without this the checksum would be wrong too, and
  // the check meant by the case might go untested.
  auto resealed = [](Bytes f) {
    uint8_t sum = 0;
    for (size_t i = 1; i + 1 < f.size(); ++i) sum = uint8_t(sum + f[i]);
    f.back() = uint8_t(-sum);
    return f;
  };
  Bytes badByte1 = GoldenSectionInfo1, badCopy = GoldenSectionInfo1, badChecksum = GoldenSectionInfo1,
        shortened = GoldenSectionInfo1;
  badByte1[1] = 0x04;
  // Byte 5 is the low byte of the length's second copy, 0B in a good section info request, so the
  // two copies now disagree.
  badCopy[5] = 0x0C;
  // Left unsealed on purpose, as the checksum is the fault here.
  badChecksum.back() ^= 0x01;
  shortened.pop_back();  // never completes
  struct Case {
    const char* name;
    Bytes frame;
  };
  const Case cases[] = {{"byte 1", resealed(badByte1)},
                        {"length copy", resealed(badCopy)},
                        {"checksum", badChecksum},
                        {"incomplete", shortened}};
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // For the incomplete frame this wait matters: the unit must give up on the missing byte while
    // the line is quiet, or the next good frame would be taken as its end.
    EXPECT_TRUE(Unanswered(c.frame).empty());
    unitsim::Request got = LastRequest();
    EXPECT_FALSE(got.valid);
    EXPECT_EQ(got.text.rfind("bad frame", 0), 0u) << got.text;
    // The unit is back in step for the next good frame.
    EXPECT_TRUE(simtest::WellFormed(Exchange(GoldenSectionInfo1, 30)));
  }
}

TEST_F(SimUnit, ResyncsOnTheNextStartByte) {
  // The length field claims 65535, which would make a frame of 65540 bytes. The unit must not wait
  // for them and swallow the good request.
  const Bytes hugeLength = {0xAA, 0x03, 0xFF, 0xFF, 0x01, 0x02};
  const Bytes noise = {0x01, 0x4F, 0x00, 0x55};
  Start();
  for (const Bytes& junk : {hugeLength, noise}) {
    // Junk and request go out in a single write, so the unit can't depend on a pause between them
    // to get back in step.
    Bytes request = junk;
    request.insert(request.end(), GoldenSectionInfo1.begin(), GoldenSectionInfo1.end());
    Bytes answer = Exchange(request, 30);
    EXPECT_TRUE(simtest::WellFormed(answer));
    EXPECT_EQ(LastRequest().text, "section info 1");
  }
}

TEST_F(SimUnit, UnknownSectionsAndAddressesStaySilent) {
  struct Case {
    Bytes request;
    const char* text;
  };
  const Case cases[] = {
      {simtest::SectionInfoFrame(9), "section info 9 (no such section)"},
      {simtest::CommitFrame(200), "commit 200 (no such section)"},
      {simtest::ReadFrame(0x00ABCD, 16), "read 0x00ABCD 16 bytes (no such section)"},
      {simtest::WriteFrame(0x00ABCD, {0x00, 0x11}), "write 0x00ABCD 2 bytes (no such section)"},
  };
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_TRUE(Unanswered(c.request).empty());
    EXPECT_EQ(LastRequest().text, c.text);
    // valid speaks of the frame only: a correct frame for a section that doesn't exist is valid,
    // yet gets no answer.
    EXPECT_TRUE(LastRequest().valid);
  }
}

// ---- Faults ----

struct FaultCase {
  const char* name;
  Fault fault;
  int arg;
  // Checks what arrived against the correct answer.
  void (*check)(const Bytes& got, const Bytes& good);
};

void ExpectGood(const Bytes& got, const Bytes& good) { EXPECT_EQ(got, good); }
void ExpectNothing(const Bytes& got, const Bytes&) { EXPECT_TRUE(got.empty()); }
// The checksum covers bytes 1 onwards, so a wrong start byte leaves it right.
void ExpectBadStart(const Bytes& got, const Bytes& good) {
  ASSERT_EQ(got.size(), good.size());
  EXPECT_NE(got[0], 0xAA);
  EXPECT_TRUE(simtest::LengthRight(got) && simtest::ChecksumRight(got));
}
// Byte 1 is covered by the checksum, which therefore has to be recomputed by the unit for this
// fault to stand alone.
void ExpectBadByte1(const Bytes& got, const Bytes& good) {
  ASSERT_EQ(got.size(), good.size());
  EXPECT_EQ(got[0], 0xAA);
  EXPECT_NE(got[1], 0x03);
  EXPECT_TRUE(simtest::LengthRight(got) && simtest::ChecksumRight(got));
}
// The number of bytes is right and only the field that announces it is wrong; start, byte 1 and
// checksum must still pass.
void ExpectBadLength(const Bytes& got, const Bytes& good) {
  ASSERT_EQ(got.size(), good.size());
  EXPECT_FALSE(simtest::LengthRight(got));
  EXPECT_TRUE(simtest::StartAndByte1Right(got) && simtest::ChecksumRight(got));
}
// The counterpart of the checks above: here everything but the sum must be right.
void ExpectBadChecksum(const Bytes& got, const Bytes& good) {
  ASSERT_EQ(got.size(), good.size());
  EXPECT_FALSE(simtest::ChecksumRight(got));
  EXPECT_TRUE(simtest::StartAndByte1Right(got) && simtest::LengthRight(got));
}
// good is known to be a whole 30-byte answer at this point, so taking 5 from its end is within
// range and leaves 25.
void ExpectFiveShort(const Bytes& got, const Bytes& good) { EXPECT_EQ(got, Bytes(good.begin(), good.end() - 5)); }
// Asks only for three bytes after the answer and leaves their values open.
void ExpectThreeLong(const Bytes& got, const Bytes& good) {
  ASSERT_EQ(got.size(), good.size() + 3);
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 30), good);
}

void ExpectTwice(const Bytes& got, const Bytes& good) {
  Bytes twice = good;
  twice.insert(twice.end(), good.begin(), good.end());
  EXPECT_EQ(got, twice);
}

void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

// Takes the running unit from SimUnit and adds only the parameter.
class SimFaults : public SimUnit, public testing::WithParamInterface<FaultCase> {};

TEST_P(SimFaults, StandingFaultShapesEveryAnswer) {
  Start();
  // Must come before SetFault(), while answers are still correct.
  Bytes good = Exchange(GoldenSectionInfo1, 30);
  ASSERT_TRUE(simtest::WellFormed(good));
  unit_->SetFault(GetParam().fault, GetParam().arg);
  // A second round shows that the fault stays in force, unlike a queued step, which is used up.
  for (int round = 0; round < 2; ++round) {
    line_.Write(GoldenSectionInfo1);
    // The 300 ms must stay longer than the pause inside a split answer, or the Split case would
    // see only the first 10 bytes.
    GetParam().check(line_.ReadUntilQuiet(300), good);
  }
}

// The number depends on the fault: bytes cut for Short, bytes added for Long, bytes sent before
// the pause for Split and extra copies for Repeat. Silent and Ignore look the same on the line;
// what happens to the request is tested further down.
const FaultCase FaultCases[] = {
    {"None", Fault::None, 0, ExpectGood},
    {"Silent", Fault::Silent, 0, ExpectNothing},
    {"BadStart", Fault::BadStart, 0, ExpectBadStart},
    {"BadByte1", Fault::BadByte1, 0, ExpectBadByte1},
    {"BadLength", Fault::BadLength, 0, ExpectBadLength},
    {"BadChecksum", Fault::BadChecksum, 0, ExpectBadChecksum},
    {"Short", Fault::Short, 5, ExpectFiveShort},
    {"Long", Fault::Long, 3, ExpectThreeLong},
    {"Split", Fault::Split, 10, ExpectGood},
    {"Repeat", Fault::Repeat, 1, ExpectTwice},
    {"Ignore", Fault::Ignore, 0, ExpectNothing},
};
INSTANTIATE_TEST_SUITE_P(Sim, SimFaults, testing::ValuesIn(FaultCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimUnit, SplitAnswerPausesAfterItsFirstPart) {
  Start();
  unit_->SetFault(Fault::Split, 10);
  line_.Write(GoldenSectionInfo1);
  // Stops at the tenth byte, where the pause begins, so the clock below times the pause and not
  // the whole answer.
  Bytes first = line_.Read(10, 2000);
  ASSERT_EQ(first.size(), 10u);
  auto afterFirst = Clock::now();
  Bytes rest = line_.Read(20, 2000);
  EXPECT_EQ(rest.size(), 20u);
  EXPECT_GE(MsSince(afterFirst), 140);
}

// A unit whose output queue sends a copy late keeps answering meanwhile: a
// request sent before the copy is due gets its answer first, and the copy
// comes between answers, never inside one. A loaded test thread that asks
// only after the copy was due may see either order.
TEST_F(SimUnit, AnAsideRepeatComesBetweenLaterAnswers) {
  constexpr int LateMs = 200;
  Start();
  const Bytes two = Exchange(simtest::SectionInfoFrame(2), 30);
  unit_->QueueFaults({{Fault::LateRepeatAside, LateMs}});
  // Started before the request goes out, so the copy can't be due earlier than LateMs after this
  // point.
  const Clock::time_point asked = Clock::now();
  const Bytes first = Exchange(simtest::SectionInfoFrame(1), 30);
  ASSERT_TRUE(simtest::WellFormed(first));
  const bool beforeTheCopy = MsSince(asked) < LateMs;  // the copy is due no sooner
  line_.Write(simtest::SectionInfoFrame(2));
  // Two frames are on their way, section 2's answer and the late copy of section 1's: 2 x 30 = 60
  // bytes.
  const Bytes both = line_.Read(60, 2000);
  ASSERT_EQ(both.size(), 60u);
  const Bytes head(both.begin(), both.begin() + 30), tail(both.begin() + 30, both.end());
  if (beforeTheCopy) {
    EXPECT_EQ(head, two) << "section 2's own answer first";
    EXPECT_EQ(tail, first);
  } else {
    // Either order will do, but each half must be one whole frame; a copy sent inside an answer
    // fails both comparisons.
    EXPECT_TRUE((head == two && tail == first) || (head == first && tail == two));
  }
  EXPECT_GE(MsSince(asked), LateMs) << "the copy waits";
  EXPECT_TRUE(line_.ReadUntilQuiet(300).empty()) << "one copy";
}

TEST_F(SimUnit, LeadSendsItsBytesJustAheadOfTheAnswer) {
  Start();
  const Bytes two = Exchange(simtest::SectionInfoFrame(2), 30);
  unit_->QueueFaults({{Fault::Lead, 0, two}});
  // Only one request is sent; the 60 bytes are the queued frame and the real answer.
  const Bytes both = Exchange(simtest::SectionInfoFrame(1), 60);
  ASSERT_EQ(both.size(), 60u);
  EXPECT_EQ(Bytes(both.begin(), both.begin() + 30), two);
  EXPECT_TRUE(simtest::WellFormed(Bytes(both.begin() + 30, both.end())));
  // The second half must be section 1's own answer, not the queued frame again.
  EXPECT_NE(Bytes(both.begin() + 30, both.end()), two);
}

TEST_F(SimUnit, OtherSectionAnswersAnInfoRequestWithAnotherSectionsFrame) {
  Start();
  const Bytes two = Exchange(simtest::SectionInfoFrame(2), 30);
  // The number names the section whose answer is sent instead.
  unit_->QueueFaults({{Fault::OtherSection, 2}});
  EXPECT_EQ(Exchange(simtest::SectionInfoFrame(1), 30), two);
  // The step is used up by the first answer, so the second one is right again.
  EXPECT_NE(Exchange(simtest::SectionInfoFrame(1), 30), two) << "once";
}

TEST_F(SimUnit, HangUpSendsItsBytesAndThenTheLineIsGone) {
  Start();
  unit_->SetFault(Fault::HangUp, 7);
  line_.Write(GoldenSectionInfo1);
  // The bytes sent before the hang-up must still reach the reader.
  EXPECT_EQ(line_.Read(7, 2000).size(), 7u);
  EXPECT_TRUE(line_.SeesHangUp(2000));
}

TEST_F(SimUnit, QueuedStepsOverrideTheStandingFaultOncePerAnswer) {
  Start();
  unit_->SetFault(Fault::BadChecksum);
  // One step is taken for each request below. None is a step of its own: it gives a correct answer
  // although the standing fault is BadChecksum.
  unit_->QueueFaults({{Fault::None, 0}, {Fault::Silent, 0}, {Fault::Short, 4}});
  EXPECT_TRUE(simtest::WellFormed(Exchange(GoldenSectionInfo1, 30)));
  EXPECT_TRUE(Unanswered(GoldenSectionInfo1).empty());
  // Serves here as a read until quiet: there is an answer, cut by 4 to 26 bytes.
  EXPECT_EQ(Unanswered(GoldenSectionInfo1).size(), 26u);
  // The queue is empty now, so the standing fault applies again.
  Bytes standing = Exchange(GoldenSectionInfo1, 30);
  EXPECT_EQ(standing.size(), 30u);
  EXPECT_FALSE(simtest::ChecksumRight(standing));
}

TEST_F(SimUnit, IgnoredRequestsAreRecordedButNeitherCarriedOutNorAnswered) {
  Start();
  const Bytes before = unit_->Sections()[3].bytes;
  // Two steps, because an ignored request uses one up even though it gets no answer.
  unit_->QueueFaults({{Fault::Ignore, 0}, {Fault::Ignore, 0}});
  EXPECT_TRUE(Unanswered(GoldenWrite00CD).empty());
  EXPECT_EQ(LastRequest().text, "write 0x001234 2 bytes (ignored)");
  EXPECT_TRUE(Unanswered(GoldenCommit1).empty());
  EXPECT_EQ(LastRequest().text, "commit 1 (ignored)");
  // The ignored write must leave the section as it was; with a merely silent unit that wouldn't be
  // settled by the missing answer.
  EXPECT_EQ(unit_->Sections()[3].bytes, before);
  EXPECT_EQ(Exchange(GoldenCommit1, 14).size(), 14u) << "the steps are used up";
}

TEST_F(SimUnit, TrailSendsItsBytesRightAfterTheAnswer) {
  Start();
  const Bytes good = Exchange(GoldenSectionInfo1, 30);
  const Bytes commitAnswer = Exchange(GoldenCommit1, 14);
  ASSERT_TRUE(simtest::WellFormed(commitAnswer));
  // What follows the answer is a complete, correct frame of another kind and then one stray byte,
  // so the expected total is 30 + 14 + 1 = 45.
  Bytes extra = commitAnswer;
  extra.push_back(0x42);
  unit_->QueueFaults({{Fault::Trail, 0, extra}});
  line_.Write(GoldenSectionInfo1);
  Bytes want = good;
  want.insert(want.end(), extra.begin(), extra.end());
  EXPECT_EQ(line_.ReadUntilQuiet(300), want);
}

TEST_F(SimUnit, DropsEveryNthAnswer) {
  Start();
  unit_->DropEveryNth(3);
  std::vector<size_t> sizes;
  for (int i = 0; i < 6; ++i) {
    line_.Write(GoldenSectionInfo1);
    sizes.push_back(line_.ReadUntilQuiet(300).size());
  }
  // The count starts again after each drop, so the third and sixth of the six answers are lost.
  EXPECT_EQ(sizes, (std::vector<size_t>{30, 30, 0, 30, 30, 0}));
  // A dropped answer doesn't mean a lost request: all six are recorded.
  EXPECT_EQ(unit_->Requests().size(), 6u);
}

// ---- Timing ----

TEST_F(SimUnit, PacedAnswersTakeTheirBitTimes) {
  Start({true, 0});
  auto start = Clock::now();
  Bytes answer = Exchange(simtest::ReadFrame(0x001400, 1024), 1038);
  EXPECT_EQ(answer.size(), 1038u);
  // 1038 bytes of 10 bits at 38400 baud: 270 ms.
  EXPECT_GE(MsSince(start), 265);
}

TEST_F(SimUnit, PacedRequestsAreAnsweredOnlyOnceTheyWouldBeOffTheLine) {
  // Only request pacing is on. The pty delivers the request at once, so the unit itself has to
  // hold its answer back.
  Start({false, 0, true});
  Bytes data(MaxWriteData, 0x5A);
  // The slot of byte 0 carries the checksum, so the value there must be 0.
  data[0] = 0;
  // Section 4 starts at this address and has 1024 bytes, so 1001 fit.
  const Bytes request = simtest::WriteFrame(0x001400, data);
  ASSERT_EQ(request.size(), 1024u);
  auto start = Clock::now();
  EXPECT_EQ(Exchange(request, 14).size(), 14u);
  // 1024 bytes of 10 bits at 38400 baud: 266.7 ms before the first answer byte.
  EXPECT_GE(MsSince(start), 266);
}

TEST_F(SimUnit, AnswerDelayComesBeforeTheAnswer) {
  Start({false, 300});
  auto start = Clock::now();
  EXPECT_EQ(Exchange(GoldenSectionInfo1, 30).size(), 30u);
  // With pacing off, the configured delay is the only wait that is set, and the bound is exactly
  // that.
  EXPECT_GE(MsSince(start), 300);
}

// ---- Wake-up ----

TEST_F(SimUnit, IgnitionWakeUpSequence) {
  Start();
  EXPECT_TRUE(Unanswered({0x4F}).empty()) << "no 0x4F answer before the ignition is on";
  // The noise contains 4F, the very byte the tool answers with, so that the unit's own noise can't
  // pass for the tool's answer.
  unit_->SetWakeNoise({0x01, 0x4F});
  unit_->IgnitionOn();
  EXPECT_EQ(line_.Read(3, 2000), (Bytes{0x01, 0x4F, 0xFF}));
  EXPECT_TRUE(line_.ReadUntilQuiet(200).empty()) << "the unit waits for the tool's 0x4F";
  line_.Write({0x4F});
  // The reply is 14 bytes and starts with 4F instead of AA, so the frame checks don't apply to it.
  Bytes reply = line_.Read(14, 2000);
  ASSERT_EQ(reply.size(), 14u);
  EXPECT_TRUE(line_.ReadUntilQuiet(50).empty());
  EXPECT_EQ(reply[0], 0x4F);
  unitsim::Request got = LastRequest();
  EXPECT_EQ(got.bytes, Bytes{0x4F});
  EXPECT_EQ(got.text, "wake-up answer 4F");
  // Framed service goes on afterwards.
  EXPECT_TRUE(simtest::WellFormed(Exchange(GoldenSectionInfo1, 30)));
}

// ---- Line and threads ----

TEST_F(SimUnit, KeepsServingWhileTheToolReopensItsPort) {
  Start();
  ASSERT_EQ(Exchange(GoldenSectionInfo1, 30).size(), 30u);
  line_.Close();
  // Leaves the unit some time with the other end closed, so that it has to live through that state
  // and not just a quick reopen.
  usleep(100 * 1000);
  ASSERT_TRUE(line_.Open(pty_.slavePath));
  EXPECT_TRUE(simtest::WellFormed(Exchange(GoldenCommit1, 14)));
}

TEST_F(SimUnit, TraceNamesEachRequestAndAnswerWithTheirBytes) {
  std::mutex mutex;
  std::vector<std::string> lines;
  Start();
  // The callback may run on another thread than the test's, hence the lock around lines.
  unit_->SetTrace([&](const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex);
    lines.push_back(line);
  });
  ASSERT_EQ(Exchange(GoldenRead16, 30).size(), 30u);
  ASSERT_TRUE(unit_->WaitForRequests(1, 1000));
  // Ends the callbacks before lines is read without the lock, and before lines and mutex go out of
  // scope; TearDown(), which destroys the unit, runs only after that.
  unit_->Stop();
  // One line for the request and one for the answer, and nothing else.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("<- read 0x001234 16 bytes: AA 03 00 12 00 12", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("-> answer 30 bytes: AA 03 00 19", 0), 0u) << lines[1];
}

TEST_F(SimUnit, WaitForRequestsCountsArrivals) {
  Start();
  EXPECT_FALSE(unit_->WaitForRequests(1, 50));
  // The two requests go out back to back and may reach the unit together; they must still count as
  // two.
  line_.Write(GoldenSectionInfo1);
  line_.Write(GoldenCommit1);
  EXPECT_TRUE(unit_->WaitForRequests(2, 2000));
  unit_->ClearRequests();
  EXPECT_TRUE(unit_->Requests().empty());
}

// ---- Section table ----

TEST(SimSections, BuiltInTableHasDistinctSectionsOfDifferentSizes) {
  auto sections = unitsim::DefaultSections();
  std::vector<size_t> sizes;
  std::vector<uint32_t> addresses;
  for (const auto& [number, section] : sections) {
    sizes.push_back(section.bytes.size());
    // Requests carry only the low 24 bits of an address, so sections that differ just in the top
    // byte couldn't be told apart.
    for (uint32_t other : addresses) EXPECT_NE(other & 0xFFFFFF, section.address & 0xFFFFFF);
    addresses.push_back(section.address);
    // A write can't carry any other first byte. at() throws for an empty section, which fails the
    // test cleanly.
    EXPECT_EQ(section.bytes.at(0), 0) << "section " << int(number);
  }
  // The table is walked in order of section number, so these are the sizes of sections 1 to 4.
  EXPECT_EQ(sizes, (std::vector<size_t>{16, 64, 256, 1024}));
}

// The process id keeps test programs that run at the same time off each other's files.
std::string TempPath(const char* name) { return testing::TempDir() + "/" + name + "_" + std::to_string(getpid()); }

TEST(SimSections, SaveAndLoadRoundTrip) {
  auto sections = unitsim::DefaultSections();
  // A change far into the largest section, so that neither a cut file nor the built-in data would
  // pass.
  sections[4].bytes[1000] = 0xEE;
  // A section with an address and no data must survive the round trip too.
  sections[7] = unitsim::Section{0x00ABCDEF, {}, -1};
  std::string path = TempPath("sections");
  ASSERT_TRUE(unitsim::SaveSections(path, sections));
  std::map<uint8_t, unitsim::Section> loaded;
  std::string error;
  ASSERT_TRUE(unitsim::LoadSections(path, &loaded, &error)) << error;
  // Compared first, because loaded[number] below would quietly add an entry that is missing.
  ASSERT_EQ(loaded.size(), sections.size());
  for (const auto& [number, section] : sections) {
    EXPECT_EQ(loaded[number].address, section.address);
    EXPECT_EQ(loaded[number].bytes, section.bytes);
  }
  std::remove(path.c_str());
}

TEST(SimSections, LoadAcceptsCommentsAndDataLines) {
  std::string path = TempPath("sections_ok");
  // Numbers after the section number are hex with or without 0x, so 3000 is 0x3000. Data may start
  // on the section's own line and go on in the next, and a section may have none.
  std::ofstream(path) << "# two sections\nsection 5 0x2000 00 11 # inline\n  22 33\n\nsection 6 3000\n";
  std::map<uint8_t, unitsim::Section> loaded;
  std::string error;
  ASSERT_TRUE(unitsim::LoadSections(path, &loaded, &error)) << error;
  EXPECT_EQ(loaded[5].address, 0x2000u);
  EXPECT_EQ(loaded[5].bytes, (Bytes{0x00, 0x11, 0x22, 0x33}));
  EXPECT_EQ(loaded[6].address, 0x3000u);
  EXPECT_TRUE(loaded[6].bytes.empty());
  std::remove(path.c_str());
}

TEST(SimSections, LoadNamesTheBadLine) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Section numbers run from 1 to 255, each may appear once, and data needs a section line before
  // it and two digits to a byte: 123 is refused for its odd digit.
  const Case cases[] = {
      {"section 1 1000 00\n00 1G\n", "line 2: "},
      {"# no section yet\n00 11\n", "line 2: "},
      {"section 0 1000\n", "line 1: section number"},
      {"section 256 1000\n", "line 1: section number"},
      {"section 1 zz\n", "line 1: section address"},
      {"section 1 1000\nsection 1 2000\n", "line 2: section 1 appears twice"},
      {"section 1 1000 123\n", "line 1: "},
  };
  std::string path = TempPath("sections_bad");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Opening the file again empties it, so no case sees the text of the one before.
    std::ofstream(path) << c.text;
    // Starts from a filled table, so that entries added or cleared before the error was met would
    // change its size.
    std::map<uint8_t, unitsim::Section> loaded = unitsim::DefaultSections();
    std::string error;
    EXPECT_FALSE(unitsim::LoadSections(path, &loaded, &error));
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    EXPECT_EQ(loaded.size(), 4u) << "a failed load leaves the table alone";
  }
  std::remove(path.c_str());
  std::string error;
  std::map<uint8_t, unitsim::Section> loaded;
  EXPECT_FALSE(unitsim::LoadSections(path, &loaded, &error));
  // The file was just removed. There is no line to name, so the message must name the path.
  EXPECT_NE(error.find(path), std::string::npos);
}

}  // namespace
