#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ostream>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "link/serial_channel.h"
#include "link/service_protocol.h"
#include "ops/line_events.h"
#include "ops/section_operations.h"
#include "tests/support/elapsed.h"
#include "tests/support/holder_process.h"
#include "tests/support/pty_line.h"
#include "tests/support/recording_panel.h"
#include "tests/support/unit_on_pty.h"

namespace {

using Clock = std::chrono::steady_clock;

// Flags and activity counters are process-wide, so they are cleared before each test; a flag left
// by the test before would make a port call throw, or a counter would start above 0.
class SerialChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    recording_panel::Install();
    ClearFlags(OP_ALL);
    RxActivity = 0;
    TxActivity = 0;
    // A fatal failure in SetUp makes gtest skip the test body, so no body runs on a pty that could
    // not be made.
    ASSERT_GE(line.pty.master, 0);
  }
  // gtest builds a new fixture object for each test, so each one gets its own pty and no bytes or
  // settings carry over.
  PtyLine line;
};

TEST_F(SerialChannel, OpensWithTheFixedSettingsAndRestoresTheOldOnesOnClose) {
  // Terminal settings belong to the device, not to the descriptor, so this second descriptor sees
  // what OpenPort sets and what ClosePort puts back. The open must still succeed with it there: an
  // unlocked descriptor in the same process does not count as a holder.
  const int probe = open(line.pty.slavePath.c_str(), O_RDWR | O_NOCTTY);
  termios before{};
  tcgetattr(probe, &before);
  // Speed and modes are picked to differ from those of the open port. With equal values a close
  // that restored nothing would still pass.
  cfsetspeed(&before, B9600);
  before.c_lflag |= ECHO | ICANON;
  tcsetattr(probe, TCSANOW, &before);

  ASSERT_TRUE(OpenPort('1'));
  EXPECT_TRUE(PortIsOpen());
  EXPECT_EQ(recording_panel::Field("SetPortState"), "38400");
  termios open{};
  tcgetattr(probe, &open);
  EXPECT_EQ(cfgetospeed(&open), B38400);
  EXPECT_EQ(cfgetispeed(&open), B38400);
  // The mask takes in size, parity, stop bits and hardware flow control, so equality with CS8
  // alone means eight data bits, no parity, one stop bit and no RTS/CTS.
  EXPECT_EQ(open.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS), static_cast<tcflag_t>(CS8));
  EXPECT_EQ(open.c_lflag & (ECHO | ICANON | ISIG), 0u);
  EXPECT_EQ(open.c_iflag & (IXON | IXOFF | ICRNL | ISTRIP), 0u);

  ClosePort();
  EXPECT_FALSE(PortIsOpen());
  EXPECT_EQ(recording_panel::Field("SetPortState"), "CLOSED");
  termios after{};
  tcgetattr(probe, &after);
  EXPECT_EQ(cfgetospeed(&after), B9600);
  EXPECT_NE(after.c_lflag & ICANON, 0u);
  close(probe);
}

TEST_F(SerialChannel, PortHeldByAnotherProgramFailsAndShowsClosed) {
  const int holder = open(line.pty.slavePath.c_str(), O_RDWR | O_NOCTTY);
  // A flock belongs to the open file description, so a lock taken here conflicts with a second
  // open in the same process just as one from another program would.
  ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
  ASSERT_EQ(ioctl(holder, TIOCEXCL), 0);
  EXPECT_FALSE(OpenPort('1'));
  EXPECT_EQ(LastOpenFailure().cause, OpenCause::Held);
  EXPECT_EQ(LastOpenFailure().holder.how, HoldKind::Lock);
  // Preset to the opposite of the expected value, so an ioctl that stored nothing would fail the
  // check below.
  int exclusive = 0;
  ASSERT_EQ(ioctl(holder, TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 1) << "the holder's exclusive mode is left alone";
  EXPECT_FALSE(PortIsOpen());
  EXPECT_EQ(recording_panel::Field("SetPortState"), "CLOSED");
  ClosePort();  // the operation's early end closes once more
  // One entry comes from the failed open and one from ClosePort, which reports the state even when
  // no port is open.
  EXPECT_EQ(recording_panel::CallsNamed("SetPortState"), (std::vector<std::string>{"CLOSED", "CLOSED"}));
  // Exclusive mode is a property of the terminal and outlives the descriptor that set it while the
  // pty's slave keeper holds the device open. Closing the holder alone would leave the port busy
  // for the open below.
  ioctl(holder, TIOCNXCL);
  close(holder);
  EXPECT_TRUE(OpenPort('1'));
  EXPECT_EQ(LastOpenFailure().cause, OpenCause::None);
}

TEST_F(SerialChannel, ExclusiveModeOfAnotherOpenerIsBusyAlsoForRootAndStaysTheirs) {
  const int holder = open(line.pty.slavePath.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_EQ(ioctl(holder, TIOCEXCL), 0);  // no lock: root would pass the flag
  EXPECT_FALSE(OpenPort('1'));
  EXPECT_EQ(LastOpenFailure().cause, OpenCause::Held);
  // In the test above the holder had both the lock and the flag, and the lock was reported. With
  // the flag alone the reason must be the flag.
  EXPECT_EQ(LastOpenFailure().holder.how, HoldKind::Exclusive);
  int exclusive = 0;
  ASSERT_EQ(ioctl(holder, TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 1);
  EXPECT_TRUE(line.Received().empty());
  ioctl(holder, TIOCNXCL);
  close(holder);
}

// The look for such a holder runs beside the operation: the open takes the
// port at once, and its verdict names the holder.
TEST_F(SerialChannel, AProcessWithThePortOpenWithoutALockMakesItBusyUntilItLetsGo) {
  {
    HolderProcess terminal(line.pty.slavePath, HolderProcess::Hold::Open);
    ASSERT_TRUE(terminal.Ready());
    ASSERT_TRUE(OpenPort('1'));
    for (const bool beforeWrite : {false, true}) {
      SCOPED_TRACE(beforeWrite ? "before a write" : "before anything is shown");
      EXPECT_FALSE(AwaitPortVerdict(beforeWrite));
      const OpenFailure& failure = LastOpenFailure();
      EXPECT_EQ(failure.cause, OpenCause::Held);
      EXPECT_EQ(failure.holder.pid, terminal.Pid());
      EXPECT_EQ(failure.holder.how, HoldKind::Open);
      EXPECT_EQ(std::string(failure.path), line.pty.slavePath);
      EXPECT_EQ(failure.portIndex, 0);
      EXPECT_EQ(failure.source, PortSource::Program);
      if (!beforeWrite) {
        ASSERT_TRUE(OpenPort('1')) << "again, for a look of its own";
      }
    }
    ClosePort();
    int exclusive = 1;
    ASSERT_EQ(ioctl(line.pty.slaveKeeper, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0) << "no exclusive mode left behind";
    EXPECT_EQ(recording_panel::Field("SetPortState"), "CLOSED");
  }
  EXPECT_TRUE(OpenPort('1'));
  EXPECT_TRUE(AwaitPortVerdict(true));
  EXPECT_EQ(LastOpenFailure().cause, OpenCause::None);
  EXPECT_TRUE(line.Received().empty());
  ClosePort();
}

// One that opens the port after the open is a later opener: it is looked
// for before a write, not before what was read is shown.
TEST_F(SerialChannel, ALaterOpenerIsLookedForBeforeAWrite) {
  ASSERT_TRUE(OpenPort('1'));
  ASSERT_TRUE(AwaitPortVerdict(true));
  {
    HolderProcess latecomer(line.pty.slavePath, HolderProcess::Hold::Open);
    ASSERT_TRUE(latecomer.Ready());
    EXPECT_TRUE(AwaitPortVerdict(false));
    EXPECT_FALSE(AwaitPortVerdict(true));
    EXPECT_EQ(LastOpenFailure().holder.pid, latecomer.Pid());
    EXPECT_FALSE(AwaitPortVerdict(true)) << "as long as it holds the port";
  }
  EXPECT_TRUE(AwaitPortVerdict(true)) << "it has let go";
  ClosePort();
}

TEST_F(SerialChannel, AnAbortDuringTheOpensLookIntoProcEndsTheOperationAndTheLookWithNothingSent) {
  // Pressed as the worker asks which port to open: its look for holders runs from the open on.
  recording_panel::OnCall("GetSelectedPort:", [] { EXPECT_TRUE(AbortOperation()); });
  EXPECT_EQ(PressButton(OP_READ), PressOutcome::Started);
  ASSERT_TRUE(recording_panel::WaitIdle(5000));
  EXPECT_EQ(LastOperationCode(), 1);
  EXPECT_TRUE(recording_panel::Errors().empty());
  EXPECT_EQ(recording_panel::Field("SetPortState"), "CLOSED");
  EXPECT_FALSE(PortIsOpen());
  EXPECT_EQ(OpenerLookDoneFd(), -1) << "the look ended with the operation";
  EXPECT_TRUE(line.Received().empty());
  int exclusive = 1;
  ASSERT_EQ(ioctl(line.pty.slaveKeeper, TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 0);
}

TEST_F(SerialChannel, ADeviceThatIsNoTerminalIsNotASerialPort) {
  // /dev/null exists and opens without trouble, so the failure can only come from the check that
  // the device is a terminal.
  ASSERT_TRUE(SetPortPath(0, "/dev/null"));
  EXPECT_FALSE(OpenPort('1'));
  EXPECT_EQ(LastOpenFailure().cause, OpenCause::NotSerial);
  EXPECT_EQ(LastOpenFailure().portIndex, 0);
  EXPECT_FALSE(PortIsOpen());
  EXPECT_EQ(recording_panel::Field("SetPortState"), "CLOSED");
}

TEST_F(SerialChannel, PortsResolveThroughTheTable) {
  EXPECT_STREQ(PortName(2), "COM3");
  PtyLine third;
  ASSERT_TRUE(SetPortPath(2, third.pty.slavePath.c_str()));
  EXPECT_EQ(std::string(PortPath(2)), third.pty.slavePath);
  ASSERT_TRUE(OpenPort('3'));
  const uint8_t byte = 0x5A;
  PortWrite(&byte, 1);
  EXPECT_EQ(third.Received(), std::vector<uint8_t>{0x5A});
  EXPECT_EQ(TxActivity.load(), 1);

  EXPECT_FALSE(SetPortPath(4, "/dev/null"));
  EXPECT_TRUE(SetPortPath(3, "/nonexistent/tty"));
  EXPECT_FALSE(OpenPort('4'));
  EXPECT_FALSE(OpenPort('5'));
}

struct ReceiveCase {
  const char* name;
  std::vector<int> pieces;  // bytes the far end sends ...
  int pauseMs;              // ... with this pause before each piece after the first
  bool complete;
  // Only a lower bound: a loaded machine can make a receive longer but never shorter than the
  // waits it contains.
  long atLeastMs;
  friend void PrintTo(const ReceiveCase& c, std::ostream* os) { *os << c.name; }
};

class ReceiveCases : public SerialChannel, public ::testing::WithParamInterface<ReceiveCase> {};

TEST_P(ReceiveCases, TakesExactlyThirtyBytesWithinThreeReadCalls) {
  const ReceiveCase& c = GetParam();
  ASSERT_TRUE(OpenPort('1'));
  const auto start = Clock::now();  // before the far end's first byte
  std::thread far([&] {
    // Byte values count up from 1 across the pieces, so position i must hold i + 1 and a lost or
    // swapped byte shows. In TenThenTwenty the first piece is 1 to 10 and the second 11 to 30.
    uint8_t next = 1;
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(c.pauseMs));
      std::vector<uint8_t> piece;
      for (int k = 0; k < c.pieces[i]; ++k) piece.push_back(next++);
      line.Send(piece);
    }
  });
  uint8_t buffer[40];
  // The fill tells bytes the receive cleared from bytes it never touched. With 20 of 30 sent,
  // positions 0 to 19 hold 1 to 20, positions 20 to 29 hold 0, and position 30 is still 0xEE.
  std::memset(buffer, 0xEE, sizeof buffer);
  const int received = PortReadExact(buffer, 30);
  const long elapsed = MsSince(start);
  far.join();

  int sent = 0;
  for (int p : c.pieces) sent += p;
  const int kept = sent < 30 ? sent : 30;
  EXPECT_EQ(received == 30, c.complete);
  EXPECT_EQ(received, kept);
  // The receive counter moves only for a complete answer: 20 bytes out of 30 leave it at 0.
  EXPECT_EQ(RxActivity.load(), c.complete ? 1 : 0);
  EXPECT_GE(elapsed, c.atLeastMs);
  for (int i = 0; i < 30; ++i) EXPECT_EQ(buffer[i], i < kept ? i + 1 : 0) << i;
  EXPECT_EQ(buffer[30], 0xEE) << "nothing past the count";
}

// The 300 ms of the incomplete cases are three read calls of 100 ms each. The pause of 150 ms puts
// the second piece inside the second call, so that receive still completes.
INSTANTIATE_TEST_SUITE_P(Table, ReceiveCases,
                         ::testing::Values(ReceiveCase{"AllAtOnce", {30}, 0, true, 0},
                                           ReceiveCase{"TenThenTwenty", {10, 20}, 150, true, 150},
                                           ReceiveCase{"TwentyThenNothing", {20}, 0, false, 300},
                                           ReceiveCase{"Silent", {}, 0, false, 300},
                                           ReceiveCase{"MoreThanAsked", {40}, 0, true, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// A read call that sleeps for the wire time of missing bytes still counts
// the bytes that came in faster than that before its 100 ms were up.
TEST_F(SerialChannel, ABurstInTheLastReadCallCounts) {
  ASSERT_TRUE(OpenPort('1'));
  std::thread far([&] {
    // 220 ms lies in the third read call, which runs from 200 to 300 ms, and the burst follows at
    // 250 ms. At 38400 baud and ten bits a byte the 990 missing bytes would need about 258 ms,
    // more than the call has left, yet 10 + 500 = 510 bytes must be counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(220));
    line.Send(std::vector<uint8_t>(10, 0x11));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    line.Send(std::vector<uint8_t>(500, 0x22));
  });
  static uint8_t buffer[1000];
  const int received = PortReadExact(buffer, 1000);
  far.join();
  EXPECT_EQ(received, 510);
  EXPECT_EQ(buffer[509], 0x22);
  EXPECT_EQ(buffer[510], 0);
}

TEST_F(SerialChannel, AbortBitEndsTheOperationBeforeAnythingIsSent) {
  ASSERT_TRUE(OpenPort('1'));
  SetFlags(OP_BUSY | OP_READ | OP_ABORT);
  // No worker was started, so the running mark is set by hand; it is there to show that the ending
  // operation sets it back to 0.
  OperationRunning = 1;
  const uint8_t request[3] = {1, 2, 3};
  EXPECT_THROW(PortWrite(request, 3), OperationEnded);
  EXPECT_TRUE(line.Received().empty());
  EXPECT_EQ(TxActivity.load(), 0);
  EXPECT_FALSE(PortIsOpen());
  EXPECT_EQ(OperationFlags.load(), 0u);
  EXPECT_EQ(OperationRunning.load(), 0);
  EXPECT_TRUE(recording_panel::Errors().empty());
}

TEST_F(SerialChannel, AbortBitEndsAReceiveBeforeItsReadCall) {
  ASSERT_TRUE(OpenPort('1'));
  SetFlags(OP_BUSY | OP_ABORT);
  uint8_t buffer[4];
  // All four bytes are on their way, so the receive could be satisfied. It must throw all the
  // same, because the abort is looked at before the read.
  line.Send({1, 2, 3, 4});
  EXPECT_THROW(PortReadExact(buffer, 4), OperationEnded);
  EXPECT_EQ(RxActivity.load(), 0);
}

TEST_F(SerialChannel, FailedWriteEndsTheOperationWithItsMessage) {
  ASSERT_TRUE(OpenPort('1'));
  SetFlags(OP_BUSY | OP_READ);
  unitsim::ClosePty(&line.pty);  // the line goes away
  const uint8_t byte = 0;
  // A failed write ends the operation as an abort does, with a throw, cleared flags and a closed
  // port, but it also leaves a message on the panel and a failure code.
  EXPECT_THROW(PortWrite(&byte, 1), OperationEnded);
  EXPECT_EQ(recording_panel::Errors(), std::vector<std::string>{"Error writing to port"});
  EXPECT_EQ(LastOperationFailure(), OperationFailure::PortWriteFailed);
  EXPECT_EQ(OperationFlags.load(), 0u);
  EXPECT_FALSE(PortIsOpen());
}

// The far end hangs up (an adapter unplugged): the master closes, the slave
// keeper stays, as with a device node that outlives its line.
void HangUpMaster(unitsim::Pty& pty) {
  close(pty.master);
  // The system may hand the closed number out again, so the field must stop naming it.
  pty.master = -1;
}

// The delays are placed against the three read calls of 100 ms: 0 ms is before or at the start, 50
// ms falls in the first call and 250 ms in the third.
struct DeadLineCase {
  const char* name;
  int bytesFirst;     // arrive before the hang-up
  int hangUpAfterMs;  // after the receive began
  friend void PrintTo(const DeadLineCase& c, std::ostream* os) { *os << c.name; }
};

class DeadLineCases : public SerialChannel, public ::testing::WithParamInterface<DeadLineCase> {};

TEST_P(DeadLineCases, ReceiveEndsTheOperationWithItsMessage) {
  const DeadLineCase& c = GetParam();
  ASSERT_TRUE(OpenPort('1'));
  SetFlags(OP_BUSY | OP_READ);
  OperationRunning = 1;
  line.Send(std::vector<uint8_t>(static_cast<size_t>(c.bytesFirst), 0x77));
  std::thread unplug([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(c.hangUpAfterMs));
    HangUpMaster(line.pty);
  });
  uint8_t buffer[31];
  std::memset(buffer, 0xEE, sizeof buffer);
  // A silent line makes the receive return a short count, but a dead one must throw. With 10 bytes
  // first, positions 10 to 29 were cleared before the throw and stay 0.
  EXPECT_THROW(PortReadExact(buffer, 30), OperationEnded);
  // EXPECT_THROW catches the exception, so this join is reached. Destroying a thread that is still
  // joinable would terminate the whole test program.
  unplug.join();
  EXPECT_EQ(recording_panel::Errors(), std::vector<std::string>{"Error reading from port"});
  EXPECT_EQ(RxActivity.load(), 0);
  EXPECT_EQ(buffer[29], 0) << "what did not arrive stays 0";
  EXPECT_EQ(buffer[30], 0xEE) << "nothing past the count";
  EXPECT_FALSE(PortIsOpen());
  EXPECT_EQ(OperationFlags.load(), 0u);
  EXPECT_EQ(OperationRunning.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, DeadLineCases,
                         ::testing::Values(DeadLineCase{"BeforeTheReceive", 0, 0},
                                           DeadLineCase{"InTheFirstReadCall", 10, 50},
                                           DeadLineCase{"InTheLastReadCall", 10, 250}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SerialChannel, PurgeDropsPendingInput) {
  ASSERT_TRUE(OpenPort('1'));
  line.Send({9, 9, 9});
  // Gives the bytes time to cross the pty. Purged too early, they would arrive afterwards and the
  // receive below would find them.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  PurgePort();
  uint8_t byte;
  EXPECT_EQ(PortReadExact(&byte, 1), 0);
}

// Longer than the tool's own quiet time, so that a far end descheduled for a
// few milliseconds on a loaded machine (sanitizers, parallel tests) still
// counts as talking.
constexpr int TestQuietMs = 40;

struct QuietCase {
  const char* name;
  int talkMs;  // the far end sends a byte every millisecond for this long
  bool quiet;  // the line fell quiet within the limit
  long atLeastMs;
  friend void PrintTo(const QuietCase& c, std::ostream* os) { *os << c.name; }
};

// The bytes the quiet waits told of dropping, as the line log hears them.
std::atomic<int> QuietDroppedTold{0};

class QuietCases : public SerialChannel, public ::testing::WithParamInterface<QuietCase> {
 protected:
  void SetUp() override {
    SerialChannel::SetUp();
    QuietDroppedTold = 0;
    ListenToLine([](const LineEvent& e) {
      if (e.outcome == LineOutcome::QuietDropped) QuietDroppedTold += e.dropped;
    });
  }
  void TearDown() override {
    ListenToLine(nullptr);
    SerialChannel::TearDown();
  }
};

TEST_P(QuietCases, PurgeUntilQuietDropsWhatKeepsArrivingUntilTheLineRests) {
  const QuietCase& c = GetParam();
  ASSERT_TRUE(OpenPort('1'));
  line.Send({1, 2, 3});                                        // pending before the purge
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // through the pty
  std::atomic<bool> stop{false};
  int sent = 3;
  const auto start = Clock::now();
  std::thread far([&] {
    while (!stop && MsSince(start) < c.talkMs) {
      line.Send({0x55});
      ++sent;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  EXPECT_EQ(PurgeUntilQuiet(TestQuietMs, QuietLimitMs), c.quiet);
  const long elapsed = MsSince(start);
  stop = true;
  far.join();
  EXPECT_GE(elapsed, c.atLeastMs);
  if (c.quiet) {
    uint8_t byte;
    EXPECT_EQ(PortReadExact(&byte, 1), 0) << "nothing left over";
    EXPECT_EQ(QuietDroppedTold, sent) << "every byte dropped is told";
  } else {
    // The last bytes may be flushed unseen at the limit.
    EXPECT_GE(QuietDroppedTold, 3);
    EXPECT_LE(QuietDroppedTold, sent);
  }
}

// A quiet line still costs the full quiet time. A far end talking for 50 ms delays the end past
// that, and one that never stops makes the purge give up at the limit and return false.
INSTANTIATE_TEST_SUITE_P(Table, QuietCases,
                         ::testing::Values(QuietCase{"QuietLine", 0, true, TestQuietMs},
                                           QuietCase{"TalksForFiftyMs", 50, true, 50},
                                           QuietCase{"NeverStops", 10 * QuietLimitMs, false, QuietLimitMs}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SerialChannel, TheQuietTimeRunsFromTheLastByteThatCameIn) {
  ASSERT_TRUE(OpenPort('1'));
  line.Send({0x42});
  uint8_t byte = 0;
  ASSERT_EQ(PortReadExact(&byte, 1), 1);
  const auto lastByte = Clock::now();
  // Right after an answer a repeat may be on its way: the rest of the quiet time is waited.
  EXPECT_TRUE(PurgeUntilQuiet(TestQuietMs, QuietLimitMs));
  EXPECT_GE(MsSince(lastByte), TestQuietMs);
  // After a silence as long as the quiet time, a byte already waiting still
  // restarts it: what is there is looked at, not only the clock.
  std::this_thread::sleep_for(std::chrono::milliseconds(TestQuietMs));
  line.Send({0x43});
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // through the pty
  // By now the last read lies more than 60 ms back, longer than the 40 ms quiet time, so a purge
  // that went by the clock alone would return at once and leave 0x43 behind. Finding that byte
  // must start a new 40 ms.
  const auto start = Clock::now();
  EXPECT_TRUE(PurgeUntilQuiet(TestQuietMs, QuietLimitMs));
  EXPECT_GE(MsSince(start), TestQuietMs);
  EXPECT_EQ(PortReadExact(&byte, 1), 0) << "nothing left over";
}

TEST_F(SerialChannel, AnAbortEndsTheWaitForAQuietLine) {
  ASSERT_TRUE(OpenPort('1'));
  SetFlags(OP_BUSY | OP_READ | OP_ABORT);
  line.Send({1, 2, 3});
  // A false return is kept for the limit running out; an abort throws, even with input pending.
  EXPECT_THROW(PurgeUntilQuiet(LineQuietMs, QuietLimitMs), OperationEnded);
  EXPECT_FALSE(PortIsOpen());
}

TEST(SpinWait, NeverReturnsEarlyAlsoAcrossTheCounterWrap) {
  // The second start lies just below the 32-bit wrap: adding 2000 to it gives 1499, so a wait that
  // compared the counter with its end tick would see the end as passed and return at once.
  for (uint32_t startTick : {1000u, 0xFFFFFFFFu - 500u}) {
    SetTickCount(startTick);
    const auto start = Clock::now();
    SpinWait(2000);
    EXPECT_GE(MsSince(start), 2000) << startTick;
  }
  EXPECT_LT(TickCount(), 0x10000u) << "the counter wrapped during the second wait";
}

// ---- A send is done when its bytes are on the line ----

// Plays the driver's output queue in place of TIOCOUTQ, which a pty leaves at 0.
struct QueueSeam {
  explicit QueueSeam(int (*seam)(int)) { Line.QueuedOutputBytes = seam; }
  // Restoring in the destructor also covers a test that leaves early through a failed ASSERT.
  ~QueueSeam() { Line.QueuedOutputBytes = saved; }
  // The default initializer runs before the constructor body, so this takes the function in force
  // before the body replaces it.
  int (*saved)(int) = Line.QueuedOutputBytes;
};

// A slow UART: the queue empties over 400 ms from the first look at it.
struct SlowUartRecord {
  // The hook is a plain function pointer and can carry no state, so its record sits in a global
  // that the test resets before use.
  Clock::time_point firstLook;
  int looks = 0;
  bool writtenBeforeDrain = false;
  bool lampLitDuringDrain = false;
  const unitsim::Unit* unit = nullptr;
} Slow;

int SlowUart(int) {
  // The first look waits for the unit to have the request. If the drain began before the write,
  // the wait would time out and the record would stay false. This waiting counts towards the 400
  // ms.
  if (Slow.looks++ == 0) {
    Slow.firstLook = Clock::now();
    Slow.writtenBeforeDrain = Slow.unit->WaitForRequests(1, 1000);
  }
  if (TxActivity.load() != 0) Slow.lampLitDuringDrain = true;
  const long ms = MsSince(Slow.firstLook);
  // Falls in a straight line from 1024: at 200 ms it gives 1024 - 512 = 512, at 399 ms still 3, so
  // 0 is reported from 400 ms on and not before.
  return ms >= 400 ? 0 : static_cast<int>(1024 - ms * 1024 / 400);
}

// The queue never shrinks, so a drain can end only by its deadline.
int StalledUart(int) { return 512; }

TEST(Send, TheAnswerIsReadOnlyOnceTheRequestIsOnTheLine) {
  recording_panel::Install();
  ClearFlags(OP_ALL);
  TxActivity = 0;
  // The unit answers 550 ms after the request reached it: long after three
  // read calls begun at the write would have given up, soon after the drain.
  std::vector<uint8_t> data(MaxWriteBytes, 0x3C);
  data[0] = 0;
  UnitOnPty site({{1, MakeSection(0x1000, data)}}, {false, 550});
  ASSERT_TRUE(site.unit);
  ASSERT_TRUE(OpenPort('1'));
  Slow = SlowUartRecord{};
  // Must be set before the hook goes in, since the hook's first call goes through this pointer.
  Slow.unit = site.unit.get();
  QueueSeam seam(SlowUart);
  const auto start = Clock::now();
  // Counted from the write, the queue empties at 400 ms and the answer comes at about 550 ms.
  // Three read calls begun at the write would end at 300 ms; begun after the drain they last until
  // about 700 ms and catch it.
  EXPECT_TRUE(WriteMemory(data.data(), 0x1000, MaxWriteBytes));
  EXPECT_GE(MsSince(start), 400);
  EXPECT_TRUE(Slow.writtenBeforeDrain) << "the drain follows the write";
  EXPECT_GT(Slow.looks, 1) << "the drain waited for the queue";
  EXPECT_FALSE(Slow.lampLitDuringDrain);
  EXPECT_EQ(TxActivity.load(), 1);
}

struct StallCase {
  const char* name;
  bool abort;  // the operator presses Abort during the drain: it waits for the frame
  std::vector<std::string> errors;
  friend void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }
};

class StalledDrain : public SerialChannel, public ::testing::WithParamInterface<StallCase> {};

TEST_P(StalledDrain, EndsTheOperationWithoutLightingTheSendLamp) {
  const StallCase& c = GetParam();
  QueueSeam seam(StalledUart);
  ASSERT_TRUE(OpenPort('1'));
  SetFlags(OP_BUSY | OP_READ);
  OperationRunning = 1;
  std::thread press;
  if (c.abort) {
    press = std::thread([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      PressButton(OP_TAT);  // the TAT button is captioned "Abort" while busy
    });
  }
  const uint8_t request[16] = {};
  const auto start = Clock::now();
  EXPECT_THROW(PortWrite(request, 16), OperationEnded);
  const long elapsed = MsSince(start);
  // Without an abort the thread was never started, and joining such a thread throws.
  if (press.joinable()) press.join();
  EXPECT_EQ(recording_panel::Errors(), c.errors);
  // Sixteen bytes take about 4.2 ms at 38400 baud, so the deadline is about 12.5 + 250 = 262 ms.
  // The abort at 50 ms must not shorten it.
  EXPECT_GE(elapsed, 250) << "three times the wire time and 250 ms, abort or not";
  EXPECT_EQ(TxActivity.load(), 0);
  EXPECT_FALSE(PortIsOpen());
  EXPECT_EQ(OperationFlags.load(), 0u);
  EXPECT_EQ(OperationRunning.load(), 0);
}

// Both cases expect the same message: when the frame does not get out by the deadline, the failed
// send is reported even though an abort is pending.
INSTANTIATE_TEST_SUITE_P(
    Table, StalledDrain,
    ::testing::Values(StallCase{"FailsAsAFailedSend", false, {"Error writing to port"}},
                      StallCase{"AbortWaitsForTheFrameUntilTheDeadline", true, {"Error writing to port"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- An abort never cuts a frame ----

// Records every tcflush the channel makes.
std::vector<int> Flushes;
// Keeps the function in force before the test, so that the recorder can pass each flush on and the
// port behaves as usual.
int (*RealFlush)(int, int) = nullptr;
int RecordingFlush(int fd, int queue) {
  Flushes.push_back(queue);
  return RealFlush(fd, queue);
}

// A UART that takes 200 ms from the first look at its queue to send the frame.
Clock::time_point FirstLook;
bool Looked = false;
int TwoHundredMsUart(int) {
  // The time is taken on the first look only, so the 200 ms run from the start of the drain. The
  // test clears the mark beforehand because it is global.
  if (!Looked) FirstLook = Clock::now();
  Looked = true;
  return MsSince(FirstLook) >= 200 ? 0 : 16;
}

TEST_F(SerialChannel, AnAbortDuringASendLetsTheFrameGoOutWholeAndEndsTheOperationRightAfter) {
  ASSERT_TRUE(OpenPort('1'));
  SetFlags(OP_BUSY | OP_READ);
  OperationRunning = 1;
  Looked = false;
  Flushes.clear();
  // Saved before the replacement; the other way round the recorder would end up calling itself.
  RealFlush = Line.Flush;
  Line.Flush = RecordingFlush;
  QueueSeam seam(TwoHundredMsUart);
  std::thread press([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    PressButton(OP_TAT);
  });
  uint8_t request[16];
  for (int i = 0; i < 16; ++i) request[i] = static_cast<uint8_t>(0xA0 + i);
  const auto start = Clock::now();
  // The press at 50 ms falls inside the 200 ms drain. The write still returns true and the abort
  // bit stays set, which is what makes the receive below throw.
  EXPECT_TRUE(PortWrite(request, 16)) << "the send completes";
  EXPECT_GE(MsSince(start), 200) << "until the frame is out";
  press.join();
  // Looked at before the receive, whose end closes the port, so that only flushes made during the
  // send are judged.
  EXPECT_TRUE(Flushes.empty()) << "no output dropped";
  EXPECT_EQ(TxActivity.load(), 1);
  uint8_t answer[14];
  EXPECT_THROW(PortReadExact(answer, 14), OperationEnded) << "the next wait ends it";
  Line.Flush = RealFlush;
  EXPECT_EQ(line.Received(), std::vector<uint8_t>(request, request + 16));
  EXPECT_TRUE(recording_panel::Errors().empty());
  EXPECT_FALSE(PortIsOpen());
  EXPECT_EQ(OperationFlags.load(), 0u);
}

// ---- Every timed wait watches the port ----

struct WaitCase {
  const char* name;
  std::function<void()> wait;
  bool farEndTalks;  // the far end keeps sending during the wait
  friend void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }
};

class HangUpInAWait : public SerialChannel, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(HangUpInAWait, EndsTheOperationAtOnceAsADeadLine) {
  const WaitCase& c = GetParam();
  ASSERT_TRUE(OpenPort('1'));
  SetFlags(OP_BUSY | OP_READ);
  OperationRunning = 1;
  std::atomic<bool> hungUp{false};
  // Not atomic: the far thread writes it and this thread reads it only after the join, which puts
  // the two in order.
  Clock::time_point hangUpAt;
  std::thread far([&] {
    const auto start = Clock::now();
    while (MsSince(start) < 200) {
      // A byte about every 2 ms keeps the 40 ms quiet time from running out, so the quiet wait is
      // still going on when the hang-up comes at 200 ms.
      if (c.farEndTalks) line.Send({0x55});
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    hangUpAt = Clock::now();
    HangUpMaster(line.pty);
    hungUp = true;
  });
  if (c.farEndTalks) std::this_thread::sleep_for(std::chrono::milliseconds(20));  // talking when it begins
  EXPECT_THROW(c.wait(), OperationEnded);
  // Taken before the join, so the time the far thread needs to finish does not count against the
  // 500 ms.
  const auto ended = Clock::now();
  far.join();
  EXPECT_TRUE(hungUp.load());
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(ended - hangUpAt).count(), 500)
      << "ended well before the wait would have";
  EXPECT_EQ(recording_panel::Errors(), std::vector<std::string>{"Error reading from port"});
  EXPECT_FALSE(PortIsOpen());
  EXPECT_EQ(OperationFlags.load(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, HangUpInAWait,
                         ::testing::Values(WaitCase{"RetryWait", [] { SpinWait(RetryWaitMs); }, false},
                                           WaitCase{"LastWait", [] { SpinWaitUnlessAborted(RetryWaitMs); }, false},
                                           WaitCase{"QuietWait", [] { PurgeUntilQuiet(TestQuietMs, 2 * RetryWaitMs); },
                                                    true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SerialChannel, AnAbortCutsTheLastWaitShortWithoutEndingTheOperation) {
  ASSERT_TRUE(OpenPort('1'));
  SetFlags(OP_BUSY | OP_READ);
  OperationRunning = 1;
  auto start = Clock::now();
  EXPECT_TRUE(SpinWaitUnlessAborted(300)) << "no abort: the full wait";
  EXPECT_GE(MsSince(start), 300);
  std::thread press([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    PressButton(OP_TAT);
  });
  start = Clock::now();
  // False tells the caller that the wait was cut short. Nothing is thrown and the abort bit stays
  // set, so the next SpinWait is the one that ends the operation.
  EXPECT_FALSE(SpinWaitUnlessAborted(RetryWaitMs));
  EXPECT_LT(MsSince(start), RetryWaitMs / 2) << "cut short";
  press.join();
  EXPECT_TRUE(PortIsOpen()) << "the operation goes on to report its failure";
  EXPECT_NE(OperationFlags.load() & OP_ABORT, 0u);
  EXPECT_THROW(SpinWait(RetryWaitMs), OperationEnded) << "any other wait ends it";
  EXPECT_TRUE(recording_panel::Errors().empty());
}

// ---- The quiet time covers the line's delivery latency ----

int (*RealLatency)(int) = nullptr;
int AdapterLatency = 0;
int PlayedLatency(int) { return AdapterLatency; }

constexpr int SystemsOwn = -2;  // the driver's figure as the system reports it (a pty: 0)

struct LatencyCase {
  const char* name;
  int reportedMs;  // what the driver reports; -1: it tells none
  int statedMs;    // what the port table states ("@Nms"); NoStatedLatency: nothing
  int expectedMs;  // the latency the port then counts
  bool heldByte;   // a byte comes in halfway through the latency added to the quiet time
  friend void PrintTo(const LatencyCase& c, std::ostream* os) { *os << c.name; }
};

class QuietTimeOnAnAdapter : public SerialChannel, public ::testing::WithParamInterface<LatencyCase> {
 protected:
  void SetUp() override {
    SerialChannel::SetUp();
    RealLatency = Line.DeliveryLatencyMs;
    AdapterLatency = GetParam().reportedMs;
    if (GetParam().reportedMs != SystemsOwn) Line.DeliveryLatencyMs = PlayedLatency;
    ASSERT_TRUE(SetPortMapEntry(0, line.pty.slavePath.c_str(), PortSource::Program, GetParam().statedMs));
  }
  void TearDown() override { Line.DeliveryLatencyMs = RealLatency; }
};

TEST_P(QuietTimeOnAnAdapter, WaitsTheLatencyOnTopOfTheQuietTime) {
  const int latency = GetParam().expectedMs;
  ASSERT_TRUE(OpenPort('1'));
  EXPECT_EQ(PortLatencyMs(), latency);
  line.Send({0x42});
  uint8_t byte = 0;
  ASSERT_EQ(PortReadExact(&byte, 1), 1);
  const auto lastByte = Clock::now();
  // A byte held back by the adapter for less than its latency is still dropped.
  const auto heldDue = lastByte + std::chrono::milliseconds(TestQuietMs + latency / 2);
  auto heldSent = Clock::time_point::max();
  std::thread far([&] {
    if (!GetParam().heldByte) return;
    std::this_thread::sleep_until(heldDue);
    line.Send({0x43});
    heldSent = Clock::now();
  });
  EXPECT_TRUE(PurgeUntilQuiet(TestQuietMs, QuietLimitMs));
  far.join();
  EXPECT_GE(MsSince(lastByte), TestQuietMs + latency);
  // Sent before the purge could have ended, the byte must be dropped; a loaded
  // machine may send it only later, and then it is simply the next byte.
  const bool withinTheQuiet = heldSent < lastByte + std::chrono::milliseconds(TestQuietMs + latency);
  if (!GetParam().heldByte || withinTheQuiet) {
    EXPECT_EQ(PortReadExact(&byte, 1), 0) << "nothing left over";
  }
}

INSTANTIATE_TEST_SUITE_P(Table, QuietTimeOnAnAdapter,
                         ::testing::Values(LatencyCase{"FtdiDefault", 16, NoStatedLatency, 16, false},
                                           LatencyCase{"SlowTimer", 100, NoStatedLatency, 100, true},
                                           LatencyCase{"NoneReportedCountsTheSafeDefault", -1, NoStatedLatency,
                                                       UnreportedLatencyMs, false},
                                           LatencyCase{"StatedBeatsTheDriver", 100, 5, 5, false},
                                           LatencyCase{"StatedZeroOnAQuickAdapter", 16, 0, 0, false},
                                           LatencyCase{"StatedWhereNoneIsReported", -1, 100, 100, true},
                                           LatencyCase{"StatedOnAPty", SystemsOwn, 100, 100, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SerialChannel, APtyDeliversWithoutLatency) {
  ASSERT_TRUE(OpenPort('1'));
  EXPECT_EQ(PortLatencyMs(), 0);
  ClosePort();
  // A closed port reports 0 as well.
  EXPECT_EQ(PortLatencyMs(), 0);
}

// The far end still talks (a late repeat) as the port closes, and the port's
// earlier settings are cooked ones that echo. They come back only once the
// line is quiet, so nothing goes back to the far end. A played latency makes
// that quiet long enough that a loaded machine cannot fake it between two of
// the far end's bytes.
TEST_F(SerialChannel, TheEarlierSettingsComeBackOnlyOnceTheLineIsQuiet) {
  const int probe = open(line.pty.slavePath.c_str(), O_RDWR | O_NOCTTY);
  termios cooked{};
  tcgetattr(probe, &cooked);
  cooked.c_lflag |= ECHO | ICANON;
  tcsetattr(probe, TCSANOW, &cooked);
  RealLatency = Line.DeliveryLatencyMs;
  AdapterLatency = 150;
  Line.DeliveryLatencyMs = PlayedLatency;
  ASSERT_TRUE(OpenPort('1'));

  std::atomic<bool> talking{false};
  std::thread far([&] {
    for (int i = 0; i < 40; ++i) {
      line.Send({0x41});
      talking = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // The close must find the far end talking: on a loaded machine its thread
  // may start only after a fixed pause.
  while (!talking) std::this_thread::yield();
  const auto closing = Clock::now();
  ClosePort();
  const long closeMs = MsSince(closing);
  far.join();
  Line.DeliveryLatencyMs = RealLatency;

  EXPECT_TRUE(line.Received(50).empty()) << "the far end's bytes were echoed back to it";
  termios after{};
  tcgetattr(probe, &after);
  EXPECT_NE(after.c_lflag & ECHO, 0u) << "the earlier settings are back";
  EXPECT_GE(closeMs, 150) << "the close waited for the line to rest";
  close(probe);
}

}  // namespace
