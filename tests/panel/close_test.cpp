// Closing the main window while an operation runs, by its close button or by
// Ctrl+W or Ctrl+Q: the operation is aborted, the process ends promptly with
// code 0, and a write's journal record holds its real outcome; a second close
// closes at once.
#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "ops/journal.h"

namespace {

struct Case {
  const char* operation;
  const char* when;
  const char* how;
  const char* times = "once";
};

std::string Name(const Case& c) { return std::string(c.operation) + " " + c.when + " " + c.how + " " + c.times; }

// Runs the window in its own process, journaling into state; its exit code.
// onX: on an X server of its own (Qt's xcb platform), as the program runs on a desktop.
int RunClose(const Case& c, const std::string& state, bool onX = false) {
  QProcess tool;
  tool.setProcessChannelMode(QProcess::ForwardedChannels);
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QStringLiteral("XDG_STATE_HOME"), QString::fromStdString(state));
  environment.remove(QStringLiteral("ORVEL_JOURNAL"));
  if (onX) environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
  tool.setProcessEnvironment(environment);
  const QStringList arguments = {c.operation, c.when, c.how, c.times};
  if (onX) {
    tool.start(QStringLiteral(WITH_XVFB), QStringList{QStringLiteral(CLOSE_DURING_OPERATION)} + arguments);
  } else {
    tool.start(QStringLiteral(CLOSE_DURING_OPERATION), arguments);
  }
  EXPECT_TRUE(tool.waitForStarted());
  const bool ended = tool.waitForFinished(20000);
  if (!ended) tool.kill();
  EXPECT_TRUE(ended) << "still running after the window was closed";
  EXPECT_EQ(tool.exitStatus(), QProcess::NormalExit);
  return ended ? tool.exitCode() : -1;
}

// A fresh journal directory for one case.
std::string FreshState(const std::string& label) {
  static int count = 0;
  const std::string state = std::string(std::getenv("XDG_STATE_HOME")) + "/close-" + label + std::to_string(++count);
  std::filesystem::create_directories(state);
  return state;
}

std::vector<JournalRecord> RecordsIn(const std::string& state) {
  const std::string saved = std::getenv("XDG_STATE_HOME");
  setenv("XDG_STATE_HOME", state.c_str(), 1);
  std::vector<JournalRecord> records;
  std::vector<std::string> warnings;
  std::string error;
  EXPECT_TRUE(ReadJournal(&records, &warnings, &error)) << error;
  EXPECT_TRUE(warnings.empty());
  setenv("XDG_STATE_HOME", saved.c_str(), 1);
  return records;
}

TEST(CloseDuringOperation, EndsTheProcessWithCodeZero) {
  // The ignition wait sits in read calls; the paced read of a 1024-byte section
  // is closed before and while its answer arrives.
  const Case cases[] = {{"tat", "200", "button"},  {"read", "0", "button"},  {"read", "40", "button"},
                        {"read", "150", "button"}, {"tat", "200", "ctrl+w"}, {"read", "40", "ctrl+w"},
                        {"tat", "200", "ctrl+q"},  {"read", "40", "ctrl+q"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(Name(c));
    EXPECT_EQ(RunClose(c, FreshState("op")), 0);
  }
}

// Wherever the close lands in a write, the window waits for the abort to end
// it, so the journal holds what happened, never "outcome unknown".
TEST(CloseDuringOperation, AWriteClosedLeavesItsRealOutcomeInTheJournal) {
  // r2: the write request is at the unit; r3: the commit is.
  const Case cases[] = {{"write", "0", "button"},  {"write", "r2", "button"}, {"write", "r2", "ctrl+w"},
                        {"write", "r3", "ctrl+q"}, {"write", "r2", "ctrl+q"}, {"write", "r3", "button"}};
  const std::set<std::string> unfinished = {"write sent, answer not awaited, not committed", "written, not committed",
                                            "commit sent, answer not awaited"};
  for (const Case& c : cases) {
    SCOPED_TRACE(Name(c));
    const std::string state = FreshState("write");
    const int code = RunClose(c, state);
    if (code == 5) continue;  // the write was over before the close: nothing to show here
    EXPECT_EQ(code, 0);
    const auto records = RecordsIn(state);
    // Closed before the write request, a write leaves no record (nothing went on the line).
    if (c.when[0] == 'r') {
      ASSERT_EQ(records.size(), 1u) << "the record is on disk before the write request";
    }
    ASSERT_LE(records.size(), 1u);
    for (const JournalRecord& r : records) {
      EXPECT_NE(r.outcome, "outcome unknown");
      if (r.outcome == "committed") continue;
      EXPECT_EQ(r.outcome, "aborted");
      EXPECT_EQ(unfinished.count(r.stage), 1u) << r.stage;
    }
  }
}

// On an X server, closed as a window manager closes it (WM_DELETE_WINDOW), at
// the write and at the commit. (The keys want an active window, which only a
// window manager gives; they are tried above.)
TEST(CloseDuringOperation, OnXTheWindowManagersCloseWaitsForTheWriteToo) {
  const Case cases[] = {{"write", "r2", "wm"}, {"write", "r3", "wm"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(Name(c));
    const std::string state = FreshState("x");
    const int code = RunClose(c, state, true);
    if (code == 77) GTEST_SKIP() << "Xvfb is not installed";
    if (code == 5) continue;
    ASSERT_EQ(code, 0) << "9: not on X11";
    const auto records = RecordsIn(state);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(records[0].outcome, "outcome unknown");
  }
  // And a second close from the window manager closes at once.
  EXPECT_EQ(RunClose({"write", "r2", "wm", "twice"}, FreshState("x"), true), 0);
}

// A worker's error box open at the close is closed with it: the close still
// waits for the operation's end, and does not wait for the operator.
TEST(CloseDuringOperation, AnErrorBoxOpenAtTheCloseDoesNotHoldItUp) {
  const std::string state = FreshState("box");
  ASSERT_EQ(RunClose({"write", "box", "button"}, state), 0);
  const auto records = RecordsIn(state);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].outcome, "write failed");
  EXPECT_EQ(records[0].message, "Error reading from port");
}

// The outcome of the aborted write waits for another program's lock on the
// journal; a second close does not wait for it.
TEST(CloseDuringOperation, ASecondCloseClosesAtOnce) {
  for (const char* how : {"button", "ctrl+w", "ctrl+q"}) {
    const Case c{"write", "r2", how, "twice"};
    SCOPED_TRACE(Name(c));
    EXPECT_EQ(RunClose(c, FreshState("twice")), 0) << "6: the loop ended only once the operation had";
  }
}

}  // namespace
