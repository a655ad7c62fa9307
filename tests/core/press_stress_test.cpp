// Many presses against operations that end on their own: the press path
// loses no press and leaves none over. TSan runs it with the core tests.
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/support/press_hammer.h"
#include "tests/support/unit_on_pty.h"

namespace {

TEST(PressStress, EveryPressAbortsARunningOperationOrStartsOneAndNoneIsLeftOver) {
  UnitOnPty site;  // section 1: 16 bytes
  ASSERT_TRUE(site.unit);
  const HammerCounts c = HammerPresses(3000, 7);
  std::printf("%ld presses: %ld started, %ld remembered while ending, %ld aborts; %ld operations\n", c.presses,
              c.started, c.remembered, c.aborted, c.operations);
  EXPECT_TRUE(c.idleAtEnd);
  EXPECT_EQ(c.overlapping, 0) << "two workers at once";
  EXPECT_EQ(c.withoutRequest, 0) << "a worker with no request";
  EXPECT_EQ(c.idleWithAbort, 0) << "an idle tool with OP_ABORT set";
  EXPECT_EQ(c.lostPresses, 0) << "an abort press with nothing left to abort";
  EXPECT_EQ(c.operations, c.started + c.remembered) << "a start press without its operation";
  EXPECT_GT(c.remembered, 0) << "no press landed in an ending";
  EXPECT_GT(c.aborted, 0);
}

}  // namespace
