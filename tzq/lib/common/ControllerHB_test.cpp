// The controller protocol job: its kind from the name, the skipped first run, and the
// heartbeat interval towards the standby.
#include "lib/common/ControllerHB.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/common/ModelTesting.h"
#include "lib/common/Tessarine.h"
#include "lib/schedtasks/SchedTesting.h"
#include "lib/schedtasks/TZQTaskScheduler.h"

namespace {

// Builds a real job for each row, so the constructor's use of kind_of is covered along with the
// name matching itself.
TEST(ControllerHB, TheNameGivesTheKindAndWhetherTheFirstRunIsSkipped) {
  struct Row {
    const char* name;
    hb_action_type kind;
    bool skip;
  } rows[] = {
      {"HB_TO_STANDBY", HB_TO_STANDBY, false},
      {"HB_FROM_CONTROLLER", HB_FROM_CONTROLLER, false},
      {"QUERY_TO_CONTROLLER_LIST", QUERY_TO_CONTROLLER_LIST, false},
      {"TIER_REACHABILITY_TIMER:shop:t1", TIER_REACHABILITY_TIMER, true},
      {"QUERY_UNREACHABLE_TIERS:B", QUERY_UNREACHABLE_TIERS, true},
      {"CONTROLLER_NOTIFICATION:B:shop", CONTROLLER_NOTIFICATION, false},
      {"QUERY_FROM_STANDBY:B", QUERY_FROM_STANDBY, true},
      // Equality is required for the first three, and is case-sensitive.
      {"HB_TO_STANDBYx", QUERY_FROM_STANDBY, true},
      {"hb_to_standby", QUERY_FROM_STANDBY, true},
      {"anything", QUERY_FROM_STANDBY, true},
      {"", QUERY_FROM_STANDBY, true},
  };
  // For example "HB_TO_STANDBYx" fails the exact comparison and starts with none of the three
  // prefixes, so it ends as QUERY_FROM_STANDBY with the skip set.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ControllerHB job(row.name);
    EXPECT_EQ(job.get_action_type(), row.kind);
    EXPECT_EQ(job.get_skip_first_time(), row.skip);
    EXPECT_STREQ(job.obj_name(), row.name);
    EXPECT_FALSE(job.complete());
  }
}

// With a limit of 1 the interval shrinks, as from 20 to 5 or from 60 to 17, and 2 and 3 both go
// down to 0, while 1 stays 1. Limits of 2 and 3 leave an interval of 20 unchanged.
TEST(ControllerHB, TheStandbyIntervalIsCutWhenTheLimitIsOne) {
  struct Row {
    s32 interval, limit, expected;
  } rows[] = {{20, 1, 5}, {10, 1, 2}, {60, 1, 17}, {2, 1, 0}, {3, 1, 0}, {1, 1, 1}, {20, 3, 20}, {20, 2, 20}};
  for (const Row& row : rows) {
    EXPECT_EQ(Tessarine::hb_to_standby_interval(row.interval, row.limit), row.expected)
        << row.interval << " x " << row.limit;
  }
}

// A job that does nothing but count its real runs.
TEST(ControllerHB, AJobWithASkippedFirstRunActsOneIntervalLater) {
  model_testing::BusinessModelScope scope("", "A");
  sched_testing::FakeClock clock(100);
  // "QUERY_FROM_STANDBY:" without a known cluster acts on nothing and never ends by itself.
  ControllerHB* job = new ControllerHB("QUERY_FROM_STANDBY:Z");
  job->set_target("Z", nullptr, nullptr);
  job->set_interval(sched_testing::intervals({25}));
  job->set_frequency(1);
  TZQTaskScheduler::add_task(job, false);
  // The pass at 100 runs the job at once, but execute only clears the skip flag and returns.
  TZQTaskScheduler::schedule_tasks();
  EXPECT_TRUE(job->get_skip_first_time() == false);
  // 100 plus the interval of 25 makes the job due again. This run reaches the cluster lookup,
  // finds no "Z" and leaves the job scheduled.
  sched_testing::FakeClock::now = 125;
  TZQTaskScheduler::schedule_tasks();
  EXPECT_FALSE(job->complete());
  ASSERT_EQ(TZQTaskScheduler::find_task("QUERY_FROM_STANDBY:Z"), job);
  // The next pass drops a completed job even though the clock has not moved on from 125. The
  // pointer must not be used after that pass, so the last check goes by name.
  job->set_complete(true);
  TZQTaskScheduler::schedule_tasks();
  EXPECT_EQ(TZQTaskScheduler::find_task("QUERY_FROM_STANDBY:Z"), nullptr);
}

// A settings text for the model and the exact debug line expected from it.
struct HbSettings {
  const char* settings;
  const char* line;
};

// An interval setting of 0 gives the same result as the default of 20: with a limit of 1 both are
// cut to 5 seconds. The row with interval 2 and limit 2 keeps its 2.
TEST(ControllerHB, TheHeartbeatJobsTakeTheSettingsOrTheirDefaults) {
  HbSettings rows[] = {
      {"", "Will Send Heartbeat to Controllers every '20' seconds."},
      {"CONTROLLER_HB_RETRY_INTERVAL=20\nCONTROLLER_HB_RETRY_LIMIT=1\n",
       "Will Send Heartbeat to Controllers every '5' seconds."},
      {"CONTROLLER_HB_RETRY_INTERVAL=0\nCONTROLLER_HB_RETRY_LIMIT=1\n",
       "Will Send Heartbeat to Controllers every '5' seconds."},
      {"CONTROLLER_HB_RETRY_INTERVAL=2\nCONTROLLER_HB_RETRY_LIMIT=2\n",
       "Will Send Heartbeat to Controllers every '2' seconds."},
  };
  for (const HbSettings& row : rows) {
    SCOPED_TRACE(row.settings);
    model_testing::LogRecorder log;
    // Debug output has to be on before the jobs are added, because the expected line is written
    // while adding.
    _unified_log_function__->enable_debug("res");
    model_testing::BusinessModelScope scope(row.settings, "A");
    // Added twice on purpose: the count below expects one log line, so the second call must find
    // the job present and stay silent.
    Tessarine::add_hb_to_standby_task();
    Tessarine::add_hb_to_standby_task();
    Tessarine::add_hb_from_controller_task();
    EXPECT_TRUE(log.has_debug(row.line));
    size_t lines = 0;
    // rfind with position 0 can match only at the start of the line, which makes it a prefix test.
    for (const std::string& l : log.debug()) lines += l.rfind("Will Send Heartbeat", 0) == 0 ? 1 : 0;
    EXPECT_EQ(lines, 1u);
    ASSERT_NE(TZQTaskScheduler::find_task("HB_FROM_CONTROLLER"), nullptr);
    // Both jobs are removed before the next row, since a job left under the same name would keep
    // that row's settings from being used.
    TZQTaskScheduler::remove_tasks("HB_TO_STANDBY");
    TZQTaskScheduler::remove_tasks("HB_FROM_CONTROLLER");
    EXPECT_EQ(TZQTaskScheduler::find_task("HB_TO_STANDBY"), nullptr);
  }
}

}  // namespace
