// Closing the main window while an operation runs, by its close button or by
// Ctrl+W or Ctrl+Q: the process ends promptly with code 0.
#include <gtest/gtest.h>

#include <QProcess>

namespace {

TEST(CloseDuringOperation, EndsTheProcessWithCodeZero) {
  struct Case {
    const char* operation;
    const char* delayMs;
    const char* how;
  };
  // The ignition wait sits in read calls; the paced read of a 1024-byte section
  // is closed before and while its answer arrives.
  const Case cases[] = {{"tat", "200", "button"},  {"read", "0", "button"},  {"read", "40", "button"},
                        {"read", "150", "button"}, {"tat", "200", "ctrl+w"}, {"read", "40", "ctrl+w"},
                        {"tat", "200", "ctrl+q"},  {"read", "40", "ctrl+q"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.operation) + " " + c.delayMs + " " + c.how);
    QProcess tool;
    tool.setProcessChannelMode(QProcess::ForwardedChannels);
    tool.start(QStringLiteral(CLOSE_DURING_OPERATION), {c.operation, c.delayMs, c.how});
    ASSERT_TRUE(tool.waitForStarted());
    const bool ended = tool.waitForFinished(10000);
    if (!ended) tool.kill();
    ASSERT_TRUE(ended) << "still running after the window was closed";
    EXPECT_EQ(tool.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(tool.exitCode(), 0);
  }
}

}  // namespace
