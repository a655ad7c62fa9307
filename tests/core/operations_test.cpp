#include <gtest/gtest.h>

#include <ostream>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "link/serial_channel.h"
#include "link/service_protocol.h"
#include "ops/hex_text.h"
#include "ops/section_operations.h"
#include "sim/sim_frame.h"
#include "tests/support/elapsed.h"
#include "tests/support/recording_panel.h"
#include "tests/support/unit_on_pty.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Calls = std::vector<std::string>;
using Clock = std::chrono::steady_clock;
namespace rp = recording_panel;

// Byte i is seed + 3 * i, cut to eight bits, so neighbouring bytes differ and a shifted or swapped
// buffer shows up. Pattern(4, 255) wraps round and gives FF 02 05 08.
Bytes Pattern(int n, uint8_t seed) {
  Bytes b(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) b[static_cast<size_t>(i)] = static_cast<uint8_t>(seed + i * 3);
  return b;
}

// Tests lean on what is here and on what is not: numbers 5 and 25 must stay absent. The optional
// third argument makes the unit report a size other than the stored byte count: 0 for section 3,
// 1025 for section 21 and 1002 for section 22. Section 20 holds 1024 bytes, the largest read that
// must work.
std::map<uint8_t, unitsim::Section> TestSections() {
  return {{1, MakeSection(0x000100, Pattern(16, 1))},        {3, MakeSection(0x000300, Pattern(8, 3), 0)},
          {7, MakeSection(0x000700, Pattern(16, 7))},        {9, MakeSection(0x000900, Pattern(40, 9))},
          {20, MakeSection(0x002000, Pattern(1024, 20))},    {21, MakeSection(0x002100, Pattern(8, 21), 1025)},
          {22, MakeSection(0x002200, Pattern(8, 22), 1002)}, {255, MakeSection(0x00FF00, Pattern(4, 255))}};
}

// Atomic because a test's thread or the worker may press a button, and so could start a worker,
// while the test thread goes on.
std::atomic<int> Spawned{0};
bool (*RealSpawn)(void (*)()) = nullptr;
// Counts the attempt before passing it on, so a test can prove that a second press did not start a
// second worker.
bool CountingSpawn(void (*body)()) {
  ++Spawned;
  return RealSpawn(body);
}
// Reports failure without running the body, which stands for a system that cannot create the
// thread.
bool RefusingSpawn(void (*)()) { return false; }

// Shared fixture. The unit is a member, so it exists before SetUp runs and outlives the test body,
// including the hooks that refer to it.
class Operations : public ::testing::Test {
 protected:
  void SetUp() override {
    rp::Install();
    // The flags are global and would otherwise carry a request or busy mark over from the test
    // before.
    ClearFlags(OP_ALL);
    ASSERT_TRUE(site.unit);
    // Taken once, while the hook still holds the real function. Capturing CountingSpawn by mistake
    // would make it call itself without end.
    if (!RealSpawn) RealSpawn = SpawnWorker;
    SpawnWorker = CountingSpawn;
    Spawned = 0;
  }
  // Also undoes a hook the test body replaced itself, such as RefusingSpawn.
  void TearDown() override { SpawnWorker = RealSpawn; }

  // Presses a button the way the panel does and waits for the idle look.
  void PressAndWait(uint32_t request, int timeoutMs = 20000) {
    PressButton(request);
    // A fatal assertion in a helper returns from the helper alone, so after a timeout the test
    // body still runs its remaining checks.
    ASSERT_TRUE(rp::WaitIdle(timeoutMs));
  }

  // Checks the real state first (no flags, no running operation, port closed) and then the last
  // value the panel was given for each control. Both must agree, or the panel would look idle
  // while work goes on.
  void ExpectIdleLook() {
    EXPECT_EQ(OperationFlags.load(), 0u);
    EXPECT_EQ(OperationRunning.load(), 0);
    EXPECT_FALSE(PortIsOpen());
    EXPECT_EQ(rp::Field("SetTatCaption"), "TAT Mode");
    EXPECT_EQ(rp::Field("EnableSectionButtons"), "on");
    EXPECT_EQ(rp::Field("SetStatus"), "Ready");
    EXPECT_EQ(rp::Field("SetPortState"), "CLOSED");
  }

  UnitOnPty site{TestSections()};
};

TEST_F(Operations, ReadShowsTheSectionAndReturnsToIdle) {
  rp::SetSectionText("007");
  PressAndWait(OP_READ);
  const std::string dump = "07 0A 0D 10 13 16 19 1C 1F 22 25 28 2B 2E 31 34\r\n";
  // The data comes as soon as it is known to be the unit's, before the close
  // waits for the line to fall quiet; the rest of the result and the idle look
  // come in one call, in the order the operator has always seen them, once the
  // port is closed.
  EXPECT_EQ(rp::Calls(),
            (Calls{"SetTatCaption:Abort", "EnableSectionButtons:off", "GetSelectedPort:", "SetPortState:38400",
                   "GetSectionText:", "SetStatus:Reading EEP section...", "SetDataText:" + dump,
                   "ShowEnd:", "SetSizeText:16", "SetSectionText:7", "SetStatus:Ready", "SetPortState:CLOSED",
                   "SetTatCaption:TAT Mode", "EnableSectionButtons:on"}));
  EXPECT_EQ(RxActivity.load(), 1);
  EXPECT_EQ(TxActivity.load(), 1);
  ExpectIdleLook();
}

// 1024 bytes is the edge: this read must succeed, while section 21, reported as 1025 bytes, is
// refused in the failure table.
TEST_F(Operations, ReadOfAFullBufferSectionShowsEveryByte) {
  rp::SetSectionText("20");
  PressAndWait(OP_READ);
  EXPECT_TRUE(rp::Errors().empty());
  const Bytes want = Pattern(1024, 20);
  EXPECT_EQ(rp::Field("SetDataText"), FormatHexDump(want.data(), 1024));
  EXPECT_EQ(rp::Field("SetSizeText"), "1024");
}

TEST_F(Operations, ThirdPortEntryOpensComThree) {
  UnitOnPty third{TestSections()};
  // Port indexes start at 0, so index 2 is the third entry. Entry 0 gets a path that cannot be
  // opened, so a read that ignored the selection would end with an error instead of passing by
  // chance.
  SetPortPath(2, third.pty.slavePath.c_str());
  SetPortPath(0, "/nonexistent/tty");
  rp::SetSelectedPort(2);
  PressAndWait(OP_READ);
  EXPECT_TRUE(rp::Errors().empty());
  // One request for the section info and one for the memory.
  EXPECT_EQ(third.unit->Requests().size(), 2u);
  EXPECT_TRUE(site.unit->Requests().empty());
}

TEST_F(Operations, WriteSendsTheChecksumInTheSlotOfByteZeroAndCommits) {
  rp::SetSectionText("9");
  Bytes data = Pattern(40, 0x90);
  rp::SetDataText(FormatHexDump(data.data(), 40));  // byte 0 is 0x90: it never reaches the unit
  PressAndWait(OP_WRITE);
  EXPECT_TRUE(rp::Errors().empty());
  // A write is three frames in order: section info, the data, then the commit.
  const auto frames = site.Frames();
  ASSERT_EQ(frames.size(), 3u);
  const Bytes& write = frames[1];
  // The 40 data bytes occupy offsets 22 to 61, with byte 0's slot at 22, and one closing byte sits
  // at 62, which makes 63 in all.
  ASSERT_EQ(write.size(), 23u + 40u);
  // Must come after the panel text was built and before the expected frame is. The operator's 0x90
  // is dropped, and the unit is expected to end up with 0 in that place.
  data[0] = 0;
  uint8_t expected[WriteRequestSize];
  BuildWriteRequest(expected, data.data(), 0x000900, 40);
  EXPECT_EQ(write, Bytes(expected, expected + write.size()));
  EXPECT_EQ(write.back(), 0x00);
  // Compares from data byte 1 at frame offset 23, because offset 22 carries the checksum instead
  // of byte 0.
  EXPECT_TRUE(std::equal(data.begin() + 1, data.end(), write.begin() + 23));
  EXPECT_EQ(frames[2][13], 0x05);
  EXPECT_EQ(frames[2][15], 9);
  EXPECT_EQ(site.unit->Sections().at(9).bytes, data);
  EXPECT_EQ(rp::CallsNamed("SetStatus"), (Calls{"Writing EEP section ...", "Ready"}));
  ExpectIdleLook();
}

// One way for an operation to fail. framesSent pins how far it got and how often it tried: 0 means
// it stopped before talking to the unit, and retries show up as extra frames.
struct FailureCase {
  const char* name;
  uint32_t request;
  const char* section;
  std::function<void(UnitOnPty&)> arrange;
  std::string data;
  const char* message;
  size_t framesSent;
  friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
};

// After the box, the end of the operation: one call, the last, that leaves the fields alone.
void ExpectTheEndAfterTheBox(const std::string& message) {
  // A successful read sets the data, size and section fields between ShowEnd and the Ready status.
  // Here those calls must be missing, so the operator's input survives a failure.
  const Calls idleEnd = {"ShowEnd:", "SetStatus:Ready", "SetPortState:CLOSED", "SetTatCaption:TAT Mode",
                         "EnableSectionButtons:on"};
  const Calls calls = rp::Calls();
  const auto error = std::find(calls.begin(), calls.end(), "ShowError:" + message);
  // Searching from the box onwards ignores an earlier ShowEnd. If the box is missing, the search
  // starts at the end of the list and the check below fails.
  const auto end = std::find(error, calls.end(), "ShowEnd:");
  EXPECT_NE(end, calls.end()) << "idle look after the box";
  EXPECT_EQ(Calls(end, calls.end()), idleEnd) << "one call ends it, the fields left as they were";
}

std::string DumpOf(int n, uint8_t seed) {
  const Bytes b = Pattern(n, seed);
  return FormatHexDump(b.data(), n);
}

// Lets table rows without a special setup still hold something callable, since the test calls
// arrange unconditionally.
void NoArrangement(UnitOnPty&) {}

class Failures : public Operations, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(Failures, ShowTheirMessageOnceAndReturnToIdle) {
  const FailureCase& c = GetParam();
  c.arrange(site);
  rp::SetSectionText(c.section);
  rp::SetDataText(c.data);
  PressAndWait(c.request);
  // Comparing the whole list, not just its last entry, is what proves the box appeared exactly
  // once.
  EXPECT_EQ(rp::Errors(), Calls{c.message});
  EXPECT_STREQ(FailureMessage(LastOperationFailure()), c.message) << "the kind of the message shown";
  EXPECT_EQ(site.Frames().size(), c.framesSent);
  ExpectTheEndAfterTheBox(c.message);
  ExpectIdleLook();
}

using unitsim::Fault;
INSTANTIATE_TEST_SUITE_P(
    Table, Failures,
    ::testing::Values(
        FailureCase{"PortBusy", OP_READ, "1", [](UnitOnPty&) { SetPortPath(0, "/nonexistent/tty"); }, "",
                    "Port is busy", 0},
        FailureCase{"SectionZero", OP_READ, "0", NoArrangement, "", "Wrong section ID. Must be 1..255", 0},
        FailureCase{"Section256", OP_READ, "256", NoArrangement, "", "Wrong section ID. Must be 1..255", 0},
        FailureCase{"Section256OfAWrite", OP_WRITE, "256", NoArrangement, DumpOf(16, 0),
                    "Wrong section ID. Must be 1..255", 0},
        FailureCase{"SectionInfoFails", OP_READ, "1", [](UnitOnPty& s) { s.unit->SetFault(Fault::Silent); }, "",
                    "Error reading section params", 3},
        FailureCase{"SectionSizeZero", OP_WRITE, "3", NoArrangement, "", "Error reading section params", 1},
        FailureCase{
            "MemoryReadFails", OP_READ, "1",
            [](UnitOnPty& s) {
              s.unit->QueueFaults({{Fault::None, 0}, {Fault::BadChecksum, 0}, {Fault::Short, 3}, {Fault::BadByte1, 0}});
            },
            "", "Error reading memory", 4},
        FailureCase{"TooLargeToRead", OP_READ, "21", NoArrangement, "", "Section too large to read", 1},
        FailureCase{"TooLargeToWrite", OP_WRITE, "22", NoArrangement, DumpOf(1002, 0), "Section too large to write", 1},
        FailureCase{"WrongData", OP_WRITE, "1", NoArrangement, "00 11 2x", "Wrong data", 1},
        FailureCase{"OddDigits", OP_WRITE, "1", NoArrangement, DumpOf(15, 0) + "A", "Wrong data", 1},
        FailureCase{"OneByteShort", OP_WRITE, "1", NoArrangement, DumpOf(15, 0),
                    "Incorrect data size for selected section", 1},
        FailureCase{"FarTooLong", OP_WRITE, "1", NoArrangement, DumpOf(1100, 0),
                    "Incorrect data size for selected section", 1},
        FailureCase{"MemoryWriteFails", OP_WRITE, "1",
                    [](UnitOnPty& s) {
                      s.unit->QueueFaults({{Fault::None, 0}, {Fault::Silent, 0}});
                    },
                    DumpOf(16, 0), "Error writing memory", 2},
        FailureCase{"CommitFails", OP_WRITE, "1",
                    [](UnitOnPty& s) {
                      s.unit->QueueFaults({{Fault::None, 0}, {Fault::None, 0}, {Fault::BadLength, 0}});
                    },
                    DumpOf(16, 0), "Error updating EEPROM", 3}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Answers left over from an earlier request ----

// A unit that repeats an answer, or sends more than one, must never have a
// leftover taken for the answer to the next request.
struct LeftoverCase {
  const char* name;
  uint32_t request;                         // on section 1 (16 bytes)
  bool paced;                               // the unit's answers at 38400 baud
  std::vector<unitsim::FaultStep> answers;  // info, then read or write, then commit
  const char* message;                      // nullptr: the operation succeeds
  bool written;                             // the unit holds the written data afterwards
  friend void PrintTo(const LeftoverCase& c, std::ostream* os) { *os << c.name; }
};

// What the unit holds after a successful write of Pattern(16, 0x60): the same bytes with 0 in the
// first place.
const Bytes WrittenData = [] {
  Bytes b = Pattern(16, 0x60);
  b[0] = 0;  // its slot carries the checksum
  return b;
}();

class LeftoverAnswers : public Operations, public ::testing::WithParamInterface<LeftoverCase> {};

TEST_P(LeftoverAnswers, NeverPassForTheNextAnswer) {
  const LeftoverCase& c = GetParam();
  std::unique_ptr<UnitOnPty> paced;
  // The paced unit replaces the fixture's for this case and is destroyed at the end of the test
  // body.
  if (c.paced) paced = std::make_unique<UnitOnPty>(TestSections(), unitsim::UnitOptions{true, 0});
  UnitOnPty& unit = c.paced ? *paced : site;
  unit.unit->QueueFaults(c.answers);
  // Set for reads as well, so a read has to replace this text with the section's own bytes to
  // pass.
  rp::SetDataText(DumpOf(16, 0x60));
  PressAndWait(c.request);

  EXPECT_EQ(rp::Errors(), c.message ? Calls{c.message} : Calls{});
  EXPECT_STREQ(FailureMessage(LastOperationFailure()), c.message ? c.message : "");
  // The unit's memory is checked apart from the message, because a failed commit leaves the new
  // data written while an ignored write leaves the old bytes.
  const Bytes stored = unit.unit->Sections().at(1).bytes;
  EXPECT_EQ(stored, c.written ? WrittenData : Pattern(16, 1));
  if (c.request == OP_READ) {
    // For 16 bytes the info answer is as long as the read answer. A leftover copy taken for the
    // read would therefore be shown as data, namely the 16 bytes from offset 13, and this rules
    // out exactly that text.
    const Bytes info = unitsim::SectionInfoAnswer(1, 0x000100, 16);
    EXPECT_NE(rp::Field("SetDataText"), FormatHexDump(info.data() + 13, 16)) << "the info frame as data";
    if (!c.message) {
      EXPECT_EQ(rp::Field("SetDataText"), DumpOf(16, 1));
    }
  }
  ExpectIdleLook();
}

const Bytes TwoShortAnswers = [] {
  Bytes b = unitsim::ShortAnswer();
  // A separate copy is needed because a vector must not be given its own range to insert: growing
  // it can invalidate the iterators being read.
  const Bytes one = b;
  b.insert(b.end(), one.begin(), one.end());
  return b;
}();

// Each row places a spare answer where the following request would look for its own. In the first
// row the second write answer must not confirm the commit that the unit ignored. In the third, two
// spare short answers could pass for both write and commit, although nothing was written. Steps
// that are not queued are answered normally.
INSTANTIATE_TEST_SUITE_P(
    Table, LeftoverAnswers,
    ::testing::Values(
        LeftoverCase{"WriteAnsweredTwiceThenCommitIgnored",
                     OP_WRITE,
                     false,
                     {{}, {Fault::Repeat, 1}, {Fault::Ignore}},
                     "Error updating EEPROM",
                     true},
        LeftoverCase{"InfoAnsweredTwice", OP_READ, false, {{Fault::Repeat, 1}}, nullptr, false},
        LeftoverCase{"InfoThenTwoShortAnswersThenWriteAndCommitIgnored",
                     OP_WRITE,
                     false,
                     {{Fault::Trail, 0, TwoShortAnswers}, {Fault::Ignore}, {Fault::Ignore}},
                     "Error writing memory",
                     false},
        LeftoverCase{"TrailingByteAfterTheWriteAnswer", OP_WRITE, false, {{}, {Fault::Long, 1}}, nullptr, true},
        LeftoverCase{"InfoAnsweredTwiceOnAPacedLine", OP_WRITE, true, {{Fault::Repeat, 1}}, nullptr, true},
        // Later than the quiet time before a request: the read's answer has
        // the info answer's length, and the copy comes first.
        LeftoverCase{"InfoRepeatedLate", OP_READ, false, {{Fault::LateRepeat, 20}}, nullptr, false},
        LeftoverCase{"InfoRepeatedLateOnAPacedLine", OP_READ, true, {{Fault::LateRepeat, 20}}, nullptr, false},
        // Later than the quiet time before a request, within the one before a commit.
        LeftoverCase{"WriteAnswerRepeatedLateThenCommitIgnored",
                     OP_WRITE,
                     false,
                     {{}, {Fault::LateRepeat, 15}, {Fault::Ignore}},
                     "Error updating EEPROM",
                     true},
        LeftoverCase{
            "WriteAnswerRepeatedLateOnAPacedLine", OP_WRITE, true, {{}, {Fault::LateRepeat, 15}}, nullptr, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Pinned sections ----

// Requests the unit got whose decoded text starts with `what`.
size_t RequestsOf(const unitsim::Unit& unit, const std::string& what) {
  size_t n = 0;
  for (const auto& r : unit.Requests()) n += r.text.compare(0, what.size(), what) == 0;
  return n;
}

// Within a run, an info answer that contradicts the first one for its section
// stops the operation with both named; a write of the section then goes to
// the pinned address without asking again.
TEST_F(Operations, ARunHoldsASectionToItsFirstInfoAnswer) {
  BeginPortRun();
  rp::SetSectionText("9");
  PressAndWait(OP_INFO);
  ASSERT_TRUE(rp::Errors().empty());
  site.unit->QueueFaults({{Fault::OtherSection, 7}});  // section 7's frame: 0x000700, 16 bytes
  PressAndWait(OP_INFO);
  EXPECT_EQ(rp::Errors(), Calls{"Section params changed"});
  EXPECT_EQ(LastOperationFailure(), OperationFailure::SectionChanged);
  EXPECT_EQ(rp::ErrorDetails(),
            Calls{"first answer: address 0x00000900, size 40\nlater answer: address 0x00000700, size 16"});

  site.unit->ClearRequests();
  const Bytes data = Pattern(40, 0x5C);
  rp::SetDataText(FormatHexDump(data.data(), 40));
  PressAndWait(OP_WRITE);
  EndPortRun();
  EXPECT_EQ(rp::Errors(), Calls{"Section params changed"}) << "no new box";
  EXPECT_EQ(RequestsOf(*site.unit, "section info"), 0u) << "the run's answer is shared";
  EXPECT_EQ(RequestsOf(*site.unit, "write 0x000900 40 bytes"), 1u);
  EXPECT_EQ(site.unit->Sections().at(7).bytes, Pattern(16, 7)) << "section 7 untouched";
}

// The panel's operations are runs of their own: each asks the unit first, and
// a unit whose layout changed between two presses is simply read anew.
TEST_F(Operations, EachPanelOperationAsksTheUnitAfresh) {
  rp::SetSectionText("9");
  PressAndWait(OP_READ);
  auto sections = site.unit->Sections();
  sections[9].address = 0x000A00;
  site.unit->SetSections(sections);
  PressAndWait(OP_READ);
  EXPECT_TRUE(rp::Errors().empty());
  EXPECT_EQ(RequestsOf(*site.unit, "section info 9"), 2u);
  EXPECT_EQ(RequestsOf(*site.unit, "read 0x000A00"), 1u);
}

// No worker exists here, so PressButton itself does everything and there is nothing to wait for.
// The box is the last call, after the idle look, which is the reverse of the order for a failure
// inside an operation.
TEST_F(Operations, AWorkerThatCannotStartLeavesThePanelIdle) {
  SpawnWorker = RefusingSpawn;
  PressButton(OP_READ);
  EXPECT_EQ(rp::Errors(), Calls{"Cannot start operation"});
  const Calls calls = rp::Calls();
  EXPECT_EQ(calls.back(), "ShowError:Cannot start operation");
  EXPECT_EQ(rp::CallsNamed("SetTatCaption").back(), "TAT Mode");
  EXPECT_EQ(OperationFlags.load(), 0u);
}

// Accepted means the read ended without any error, so an accepted number must also exist in
// TestSections.
struct NumberCase {
  const char* text;
  bool accepted;
  friend void PrintTo(const NumberCase& c, std::ostream* os) { *os << c.text; }
};

class SectionNumbers : public Operations, public ::testing::WithParamInterface<NumberCase> {};

TEST_P(SectionNumbers, OnlyOneTo255PassInEveryOperation) {
  rp::SetSectionText(GetParam().text);
  PressAndWait(OP_READ);
  // Only four characters are read: "00255" is section 25, which the unit lacks.
  EXPECT_EQ(rp::Errors().empty(), GetParam().accepted) << GetParam().text;
}

// Leading blanks, a plus sign and trailing letters are tolerated: " +7" and "7x" both read section
// 7. "0255" fits in four characters and gives 255.
INSTANTIATE_TEST_SUITE_P(Table, SectionNumbers,
                         ::testing::Values(NumberCase{"0", false}, NumberCase{"256", false}, NumberCase{"999", false},
                                           NumberCase{"-1", false}, NumberCase{"1", true}, NumberCase{"255", true},
                                           NumberCase{" +7", true}, NumberCase{"7x", true}, NumberCase{"0255", true},
                                           NumberCase{"00255", false}));

TEST_F(Operations, EmptySectionFieldKeepsTheLastNumberEvenARejectedOne) {
  rp::SetSectionText("");
  PressAndWait(OP_READ);
  EXPECT_TRUE(rp::Errors().empty()) << "1 after start-up";
  EXPECT_EQ(rp::Field("SetSectionText"), "1");

  // Starts the recording afresh, so the final check sees the errors of the last read alone. The
  // remembered section number survives this, which is what lets 300 be rejected again.
  rp::Install();
  rp::SetSectionText("300");
  PressAndWait(OP_READ);
  rp::Install();
  rp::SetSectionText("");
  PressAndWait(OP_READ);
  EXPECT_EQ(rp::Errors(), Calls{"Wrong section ID. Must be 1..255"});
}

// ---- TAT and aborts ----

void SwitchIgnitionOnSoon(UnitOnPty& site) {
  std::thread([&site] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    site.unit->IgnitionOn();
  }).detach();
}

TEST_F(Operations, TatAnswersTheWakeUpAndChecksTheSectionNumberAfterIt) {
  // Section 5 does not exist in the unit, yet the TAT ends without an error, since it sends
  // nothing but the wake-up answer. Section 0 gets the same answer out first and is rejected
  // afterwards.
  for (const char* section : {"5", "0"}) {
    rp::Install();
    site.unit->ClearRequests();
    rp::SetSectionText(section);
    rp::OnCall("SetStatus:Waiting for ignition ...", [this] { SwitchIgnitionOnSoon(site); });
    PressAndWait(OP_TAT);
    const auto requests = site.unit->Requests();
    ASSERT_EQ(requests.size(), 1u) << section;
    EXPECT_EQ(requests[0].bytes, Bytes{WakeUpAnswer});
    const bool valid = std::string(section) != "0";
    EXPECT_EQ(rp::Errors(), valid ? Calls{} : Calls{"Wrong section ID. Must be 1..255"});
    EXPECT_EQ(rp::CallsNamed("SetStatus").front(), "Waiting for ignition ...");
    ExpectIdleLook();
  }
}

TEST_F(Operations, AbortDuringTheWakeUpWaitEndsQuietly) {
  Clock::time_point pressed;
  rp::OnCall("SetStatus:Waiting for ignition ...", [&] {
    std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      pressed = Clock::now();
      PressButton(OP_TAT);
    }).detach();
  });
  PressAndWait(OP_TAT);
  std::printf("abort took %ld ms\n", MsSince(pressed));
  // About 100 ms: a bound far above it, still far below a wake-up that never comes.
  EXPECT_LT(MsSince(pressed), 2000) << "ended without waiting for the wake-up";
  EXPECT_TRUE(rp::Errors().empty());
  EXPECT_EQ(Spawned.load(), 1);
  ExpectIdleLook();
}

TEST_F(Operations, AbortBeforeTheTatTestTurnsAReadIntoAnEndedWakeUp) {
  // The press lands when the port is open but before the worker has chosen what to do. The read
  // thus turns into a TAT whose wait ends at once, with nothing sent to the unit.
  rp::OnCall("SetPortState:38400", [] {
    PressButton(OP_TAT);  // the button captioned "Abort" is the TAT button
  });
  PressAndWait(OP_READ);
  EXPECT_EQ(rp::CallsNamed("SetStatus").front(), "Waiting for ignition ...");
  EXPECT_TRUE(rp::Errors().empty());
  EXPECT_TRUE(site.unit->Requests().empty());
  ExpectIdleLook();
}

// The press comes as the read's answer has passed its check, the last
// exchange of the operation; no panel call marks that moment any more.
std::atomic<int> AnswersSeen{0};
// Starts with a value other than the expected Aborted, so a press that never happened fails the
// test.
std::atomic<PressOutcome> PressAtLastAnswer{PressOutcome::Started};
// The trace hook is a plain function pointer and cannot capture, hence the globals above. Only
// answers are counted: the first belongs to the section info, the second to the memory read, and
// the exact comparison gives a single press.
void PressAtTheSecondAnswer(TraceEvent event, const uint8_t*, int, int) {
  if (event == TraceEvent::Answer && ++AnswersSeen == 2) PressAtLastAnswer = PressButton(OP_TAT);
}

TEST_F(Operations, AbortAfterTheLastExchangeLetsTheReadComplete) {
  AnswersSeen = 0;
  ExchangeTrace = PressAtTheSecondAnswer;
  PressAndWait(OP_READ);
  // Must be cleared, or the hook would press the abort button in later tests.
  ExchangeTrace = nullptr;
  // The press counts as an abort although no exchange is left to cut short, so the data is still
  // shown.
  EXPECT_EQ(PressAtLastAnswer.load(), PressOutcome::Aborted);
  EXPECT_EQ(rp::Field("SetSizeText"), "16");
  EXPECT_EQ(rp::Field("SetDataText"), DumpOf(16, 1));
  EXPECT_EQ(rp::CallsNamed("SetStatus").back(), "Ready");
  EXPECT_EQ(Spawned.load(), 1);
  ExpectIdleLook();
}

struct EndingCase {
  const char* name;
  const char* section;
  const char* call;      // a Read press arrives while this call of the end is applied
  PressOutcome outcome;  // what the press is taken for
  size_t operations;     // operations run in all
  friend void PrintTo(const EndingCase& c, std::ostream* os) { *os << c.name; }
};

class EndingRace : public Operations, public ::testing::WithParamInterface<EndingCase> {};

// Once the operation has done its last step, a press is a new operation, run
// by the same worker once the idle look is back: never lost, never a second
// worker, and its busy look comes after the idle look.
TEST_P(EndingRace, APressDuringTheEndingRunsNextOnTheSameWorker) {
  const EndingCase& c = GetParam();
  rp::SetSectionText(c.section);
  PressOutcome outcome = PressOutcome::Started;
  // The second operation makes the same panel call again, so the expected total of two relies on
  // this hook firing just once.
  rp::OnCall(c.call, [&outcome] { outcome = PressButton(OP_READ); });
  PressAndWait(OP_READ);
  // Leaves time for a surplus operation or worker to appear before they are counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(outcome, c.outcome);
  EXPECT_EQ(Spawned.load(), 1);
  // Every operation asks for the selected port once at its start, which makes this call a count of
  // operations.
  EXPECT_EQ(rp::CallsNamed("GetSelectedPort").size(), c.operations);
  const Calls calls = rp::Calls();
  const auto pressed = std::find(calls.begin(), calls.end(), c.call);
  // The base of a reverse iterator points one past the element found, so one step back gives the
  // last busy caption itself.
  const auto lastBusy = std::find(calls.rbegin(), calls.rend(), "SetTatCaption:Abort").base() - 1;
  if (c.operations > 1) {
    EXPECT_GT(lastBusy, pressed) << "the busy look of the next operation comes after the idle look";
  }
  ExpectIdleLook();
}

INSTANTIATE_TEST_SUITE_P(
    Table, EndingRace,
    ::testing::Values(EndingCase{"AsTheEndIsShown", "1", "ShowEnd:", PressOutcome::Remembered, 2},
                      EndingCase{"WithTheCaption", "1", "SetTatCaption:TAT Mode", PressOutcome::Remembered, 2},
                      EndingCase{"Finish", "1", "EnableSectionButtons:on", PressOutcome::Remembered, 2},
                      EndingCase{"EarlyEnd", "0", "EnableSectionButtons:on", PressOutcome::Remembered, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- A dead line and a quiet one ----

struct DeadLineCase {
  const char* name;
  uint32_t request;
  std::vector<unitsim::FaultStep> faults;  // a hang-up among the answers, or none: unplugged in the TAT wait
  size_t framesSent;
  friend void PrintTo(const DeadLineCase& c, std::ostream* os) { *os << c.name; }
};

class DeadLine : public Operations, public ::testing::WithParamInterface<DeadLineCase> {};

TEST_P(DeadLine, EndsWithItsMessageAndTheIdleLook) {
  const DeadLineCase& c = GetParam();
  site.unit->QueueFaults(c.faults);
  rp::SetSectionText("9");
  // Stays empty in the read cases, where the ignition status is not shown.
  std::thread unplug;
  rp::OnCall("SetStatus:Waiting for ignition ...", [&] {
    unplug = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      site.Unplug();
    });
  });
  PressAndWait(c.request);
  // A thread that is still joinable when destroyed terminates the program, so the unplugging
  // thread is joined once the operation has ended.
  if (unplug.joinable()) unplug.join();
  EXPECT_EQ(rp::Errors(), Calls{"Error reading from port"});
  EXPECT_EQ(LastOperationFailure(), OperationFailure::PortReadFailed);
  EXPECT_EQ(site.Frames().size(), c.framesSent);
  ExpectTheEndAfterTheBox("Error reading from port");
  ExpectIdleLook();
}

INSTANTIATE_TEST_SUITE_P(Table, DeadLine,
                         ::testing::Values(DeadLineCase{"MidInfo", OP_READ, {{Fault::HangUp, 10}}, 1},
                                           DeadLineCase{"MidRead", OP_READ, {{Fault::None, 0}, {Fault::HangUp, 20}}, 2},
                                           DeadLineCase{"MidTat", OP_TAT, {}, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Operations, AQuietLineKeepsTheTatWaiting) {
  // Pressed without waiting for idle, since the point is that the operation does not end by
  // itself. The later press ends it, so the fixture is left idle.
  PressButton(OP_TAT);
  std::this_thread::sleep_for(std::chrono::milliseconds(700));  // seven read calls and more
  EXPECT_NE(OperationFlags.load() & OP_BUSY, 0u);
  EXPECT_EQ(rp::Field("SetStatus"), "Waiting for ignition ...");
  EXPECT_EQ(rp::Field("SetPortState"), "38400");
  EXPECT_TRUE(rp::Errors().empty());
  PressButton(OP_TAT);
  ASSERT_TRUE(rp::WaitIdle(5000));
  EXPECT_TRUE(rp::Errors().empty());
  ExpectIdleLook();
}

// ---- Aborts in the waits after a failed attempt ----

struct WaitAbortCase {
  const char* name;
  uint32_t request;
  std::function<void(UnitOnPty&)> arrange;
  std::string data;
  size_t framesBeforePress;  // the press comes pressAfterMs after the unit got this many frames
  int pressAfterMs;
  long wellBeforeMs;    // the wait, not aborted, would still run longer than this
  void (*abort)();      // the operator's press, or an abort from outside the panel
  const char* message;  // the exchange's failure, shown when the abort comes in its last wait
  friend void PrintTo(const WaitAbortCase& c, std::ostream* os) { *os << c.name; }
};

// The table needs functions without parameters or result, so these two wrap the calls and drop
// what they return.
void PressAbort() { PressButton(OP_TAT); }  // the button captioned "Abort"
void AbortFromOutside() { AbortOperation(); }

class AbortInAWait : public Operations, public ::testing::WithParamInterface<WaitAbortCase> {};

// While attempts remain, an abort in a wait ends the operation without a
// word; after the last one the exchange has failed, and the abort only cuts
// the wait short: the failure is shown at once, then the operation ends.
TEST_P(AbortInAWait, EndsAtOnceAndSendsNothingMore) {
  const WaitAbortCase& c = GetParam();
  c.arrange(site);
  rp::SetDataText(c.data);
  PressButton(c.request);
  ASSERT_TRUE(site.unit->WaitForRequests(c.framesBeforePress, 20000));
  std::this_thread::sleep_for(std::chrono::milliseconds(c.pressAfterMs));
  const auto pressed = Clock::now();
  c.abort();
  ASSERT_TRUE(rp::WaitIdle(5000));
  EXPECT_LT(MsSince(pressed), c.wellBeforeMs) << "ended well before the wait would have";
  // Gives a stray retry time to reach the unit before the frames are counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(site.Frames().size(), c.framesBeforePress) << "nothing sent after the abort";
  if (c.message) {
    EXPECT_EQ(rp::Errors(), Calls{c.message});
    ExpectTheEndAfterTheBox(c.message);
    EXPECT_STREQ(FailureMessage(LastOperationFailure()), c.message);
  } else {
    EXPECT_TRUE(rp::Errors().empty());
    EXPECT_EQ(LastOperationFailure(), OperationFailure::None) << "an abort is no failure";
  }
  ExpectIdleLook();
}

// Pressing 800 ms after a frame and ending within another 1000 shows the wait was cut, as it would
// have run past 1800 ms. The single-shot waits are shorter, with 450 and 500. With three attempts,
// frames 1 and 2 end silently while frame 3 shows the failure.
INSTANTIATE_TEST_SUITE_P(
    Table, AbortInAWait,
    ::testing::Values(
        WaitAbortCase{"RetryWait", OP_READ, [](UnitOnPty& s) { s.unit->SetFault(Fault::Silent); }, "", 1, 800, 1000,
                      PressAbort, nullptr},
        WaitAbortCase{"SecondRetryWait", OP_READ, [](UnitOnPty& s) { s.unit->SetFault(Fault::Silent); }, "", 2, 800,
                      1000, PressAbort, nullptr},
        WaitAbortCase{"LastRetryWait", OP_READ, [](UnitOnPty& s) { s.unit->SetFault(Fault::Silent); }, "", 3, 800, 1000,
                      PressAbort, "Error reading section params"},
        WaitAbortCase{
            "LastRetryWaitOfTheRead", OP_READ,
            [](UnitOnPty& s) {
              // One good info answer and three failed reads make 4 frames, so the press falls in
              // the wait after the last attempt.
              s.unit->QueueFaults({{Fault::None, 0}, {Fault::Silent, 0}, {Fault::Silent, 0}, {Fault::BadChecksum, 0}});
            },
            "", 4, 800, 1000, PressAbort, "Error reading memory"},
        WaitAbortCase{"SingleShotWaitOfTheWrite", OP_WRITE,
                      [](UnitOnPty& s) {
                        // A write has one attempt, so its only wait is already the last one and
                        // the abort shows the failure.
                        s.unit->QueueFaults({{Fault::None, 0}, {Fault::Silent, 0}});
                      },
                      DumpOf(16, 0), 2, 450, 500, PressAbort, "Error writing memory"},
        WaitAbortCase{"SingleShotWaitOfTheCommit", OP_WRITE,
                      [](UnitOnPty& s) {
                        // The commit is likewise sent once. It is the third frame, after the info
                        // and the write.
                        s.unit->QueueFaults({{Fault::None, 0}, {Fault::None, 0}, {Fault::Silent, 0}});
                      },
                      DumpOf(16, 0), 3, 450, 500, PressAbort, "Error updating EEPROM"},
        WaitAbortCase{"RetryWaitFromOutside", OP_READ, [](UnitOnPty& s) { s.unit->SetFault(Fault::Silent); }, "", 1,
                      800, 1000, AbortFromOutside, nullptr},
        WaitAbortCase{"LastRetryWaitFromOutside", OP_READ, [](UnitOnPty& s) { s.unit->SetFault(Fault::Silent); }, "", 3,
                      800, 1000, AbortFromOutside, "Error reading section params"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- A line that hangs up while the worker waits ----

struct WaitHangUpCase {
  const char* name;
  uint32_t request;
  std::function<void(UnitOnPty&)> arrange;
  std::string data;
  size_t framesBeforeUnplug;  // the line goes unplugAfterMs after the unit got this many frames
  int unplugAfterMs;
  long wellBeforeMs;  // the wait would still run longer than this
  friend void PrintTo(const WaitHangUpCase& c, std::ostream* os) { *os << c.name; }
};

// Mirrors AbortInAWait with the cable pulled instead of a press. The outcome differs after the
// last attempt too: the port error is shown, not the message of the exchange.
class HangUpInAWait : public Operations, public ::testing::WithParamInterface<WaitHangUpCase> {};

// The wait watches the port: the dead line is named as such at once, not
// taken for the exchange's failure at the wait's end or for a failed send.
TEST_P(HangUpInAWait, EndsAtOnceAsADeadLine) {
  const WaitHangUpCase& c = GetParam();
  c.arrange(site);
  rp::SetDataText(c.data);
  PressButton(c.request);
  ASSERT_TRUE(site.unit->WaitForRequests(c.framesBeforeUnplug, 20000));
  std::this_thread::sleep_for(std::chrono::milliseconds(c.unplugAfterMs));
  const auto unplugged = Clock::now();
  site.Unplug();
  ASSERT_TRUE(rp::WaitIdle(5000));
  EXPECT_LT(MsSince(unplugged), c.wellBeforeMs) << "ended well before the wait would have";
  EXPECT_EQ(rp::Errors(), Calls{"Error reading from port"});
  // No further frame may go out, so the loss is noticed during the wait and not by a failed retry.
  EXPECT_EQ(site.Frames().size(), c.framesBeforeUnplug);
  ExpectTheEndAfterTheBox("Error reading from port");
  ExpectIdleLook();
}

INSTANTIATE_TEST_SUITE_P(
    Table, HangUpInAWait,
    ::testing::Values(WaitHangUpCase{"RetryWait", OP_READ, [](UnitOnPty& s) { s.unit->SetFault(Fault::Silent); }, "", 1,
                                     800, 1000},
                      WaitHangUpCase{"LastRetryWait", OP_READ, [](UnitOnPty& s) { s.unit->SetFault(Fault::Silent); },
                                     "", 3, 800, 1000},
                      WaitHangUpCase{"SingleShotWait", OP_WRITE,
                                     [](UnitOnPty& s) {
                                       // The write goes unanswered, so the line is lost in the
                                       // single wait that follows it.
                                       s.unit->QueueFaults({{Fault::None, 0}, {Fault::Silent, 0}});
                                     },
                                     DumpOf(16, 0), 2, 450, 500}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
