// The discovery refresh that progress messages schedule, on the scheduler's test clock.
#include "lib/common/ScheduledDiscovery.h"

#include <gtest/gtest.h>

#include "lib/common/Task.h"
#include "lib/common/TaskTesting.h"

namespace {

using task_testing::rec;

class ScheduledDiscoveryTest : public task_testing::TaskFixture {};

TEST_F(ScheduledDiscoveryTest, TenProgressMessagesWithinFiveSecondsGiveOneRefresh) {
  Task* t = owned_task();
  for (u32 i = 0; i < 10; ++i) {
    // i / 2 spreads the ten messages over seconds 1000 to 1004, two in each, so they all come
    // before the first job is due at 1005.
    sched_testing::FakeClock::now = 1000 + i / 2;
    t->add_progress_message("step %u", i);
    pass_at(1000 + i / 2);
  }
  EXPECT_EQ(rec().discovery_runs, 0);
  pass_at(1005);
  EXPECT_EQ(rec().discovery_runs, 1);
  // Later passes show that the job does not repeat.
  for (u32 s = 1006; s < 1020; ++s) pass_at(s);
  EXPECT_EQ(rec().discovery_runs, 1);
  EXPECT_FALSE(has_job("ScheduledDiscovery"));
}

TEST_F(ScheduledDiscoveryTest, AMessageAfterTheRunButBeforeRemovalSchedulesANewOne) {
  Task* t = owned_task();
  t->add_progress_message("first");
  pass_at(1005);
  ASSERT_EQ(rec().discovery_runs, 1);
  ASSERT_TRUE(has_job("scheduleddiscovery"));  // ran, not yet removed
  t->add_progress_message("second");
  pass_at(1006);
  // The second job was made at 1005 and waits its own five seconds: 1009 is too early, 1010 runs
  // it.
  pass_at(1009);
  EXPECT_EQ(rec().discovery_runs, 1);
  pass_at(1010);
  EXPECT_EQ(rec().discovery_runs, 2);
}

}  // namespace
