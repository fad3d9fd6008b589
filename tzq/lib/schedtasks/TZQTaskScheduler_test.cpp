#include "lib/schedtasks/TZQTaskScheduler.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/schedtasks/SchedTesting.h"
#include "lib/schedtasks/TZQScheduledTask.h"

namespace {

using sched_testing::FakeClock;
using sched_testing::intervals;

// What the jobs of one test did, in order: "<name>@<time>" for each run, "~<name>" for each
// deletion, "?<name>" for each completion check.
std::vector<std::string> events;

class Job : public TZQScheduledTask {
 public:
  Job(const char* name, bool wait_first, std::initializer_list<s32> secs, u32 freq = 0)
      : TZQScheduledTask(wait_first), name_(name) {
    set_interval(intervals(secs));
    set_frequency(freq);
  }
  ~Job() override { events.push_back("~" + name_); }
  void execute() override {
    events.push_back(name_ + "@" + std::to_string(FakeClock::now));
    if (on_execute) on_execute(this);
  }
  bool complete() override {
    events.push_back("?" + name_);
    return done;
  }
  const char* obj_name() override { return name_.c_str(); }

  bool done = false;
  void (*on_execute)(Job*) = nullptr;

 private:
  std::string name_;
};

class TZQTaskSchedulerTest : public ::testing::Test {
 protected:
  TZQTaskSchedulerTest() : clock(1000) { events.clear(); }
  ~TZQTaskSchedulerTest() override {
    // Leave the process-wide list empty for the next test.
    for (const std::string& n : names)
      while (TZQTaskScheduler::find_task(n.c_str()) != nullptr)
        TZQTaskScheduler::remove_tasks(n.c_str());
    events.clear();
  }
  // Runs one pass and keeps only the runs and deletions.
  std::vector<std::string> pass() {
    events.clear();
    EXPECT_TRUE(TZQTaskScheduler::schedule_tasks());
    std::vector<std::string> out;
    for (const std::string& e : events)
      if (e[0] != '?') out.push_back(e);
    return out;
  }
  void add(Job* j, bool front = false) {
    names.push_back(j->obj_name());
    ASSERT_TRUE(TZQTaskScheduler::add_task(j, front));
  }

  FakeClock clock;
  std::vector<std::string> names;
};

TEST_F(TZQTaskSchedulerTest, RunsAnIntervalListWithAFrequencyAtTheExpectedTimes) {
  FakeClock::now = 0;
  Job* j = new Job("ping", true, {5, 10}, 2);
  add(j);
  std::vector<std::string> runs;
  for (u32 t = 1; t <= 60; ++t) {
    FakeClock::now = t;
    for (const std::string& e : pass()) runs.push_back(e);
  }
  EXPECT_EQ(runs, (std::vector<std::string>{"ping@5", "ping@10", "ping@11", "ping@20", "ping@30",
                                             "ping@40", "ping@50", "ping@60"}));
  j->done = true;
  EXPECT_EQ(pass(), (std::vector<std::string>{"~ping"}));
  EXPECT_EQ(TZQTaskScheduler::find_task("ping"), nullptr);
}

TEST_F(TZQTaskSchedulerTest, ACompleteJobIsDeletedWithoutBeingRun) {
  Job* j = new Job("done", false, {1});
  j->done = true;
  add(j);
  events.clear();
  EXPECT_TRUE(TZQTaskScheduler::schedule_tasks());
  // Asked, deleted, never run (it would have been due).
  EXPECT_EQ(events, (std::vector<std::string>{"?done", "~done"}));
}

TEST_F(TZQTaskSchedulerTest, JobsRunInListOrderFrontInsertsFirst) {
  add(new Job("b", false, {30}));
  add(new Job("c", false, {30}));
  add(new Job("a", false, {30}), true);
  EXPECT_EQ(pass(), (std::vector<std::string>{"a@1000", "b@1000", "c@1000"}));
  EXPECT_EQ(pass(), std::vector<std::string>{});  // not due again yet
}

TEST_F(TZQTaskSchedulerTest, FindsAndRemovesByNameWithoutRegardToCase) {
  Job* first = new Job("HB_TO_STANDBY", false, {30});
  Job* second = new Job("hb_to_standby", false, {30});
  add(first);
  add(second);
  EXPECT_EQ(TZQTaskScheduler::find_task("hb_to_standby"), first);
  EXPECT_EQ(TZQTaskScheduler::find_task("other"), nullptr);
  EXPECT_EQ(TZQTaskScheduler::find_task(nullptr), nullptr);
  events.clear();
  TZQTaskScheduler::remove_tasks("Hb_To_Standby");
  EXPECT_EQ(events, std::vector<std::string>{"~HB_TO_STANDBY"});  // only the first
  EXPECT_EQ(TZQTaskScheduler::find_task("HB_TO_STANDBY"), second);
  TZQTaskScheduler::remove_tasks("nothing");
  EXPECT_EQ(TZQTaskScheduler::find_task("hb_to_standby"), second);
}

TEST_F(TZQTaskSchedulerTest, AJobWithoutANameIsNeverFound) {
  class Anonymous : public TZQScheduledTask {
   public:
    Anonymous() : TZQScheduledTask(false) {}
    void execute() override { events.push_back("anon"); }
    bool complete() override { return ran; }
    bool ran = false;
  };
  Anonymous* a = new Anonymous();
  ASSERT_TRUE(TZQTaskScheduler::add_task(a, false));
  EXPECT_EQ(TZQTaskScheduler::find_task(""), nullptr);
  a->ran = true;
  EXPECT_TRUE(TZQTaskScheduler::schedule_tasks());  // deleted as complete
  EXPECT_FALSE(TZQTaskScheduler::add_task(nullptr, false));
  EXPECT_TRUE(TZQTaskScheduler::schedule_tasks());
}

// Jobs added while a pass runs: at the end in the same pass, at the front in the next.
void add_two(Job* self) {
  self->on_execute = nullptr;
  TZQTaskScheduler::add_task(new Job("tail", false, {30}), false);
  TZQTaskScheduler::add_task(new Job("front", false, {30}), true);
}

TEST_F(TZQTaskSchedulerTest, JobsAddedDuringAPassAtTheEndRunInIt) {
  names = {"tail", "front"};
  Job* j = new Job("adder", false, {30});
  j->on_execute = &add_two;
  add(j);
  EXPECT_EQ(pass(), (std::vector<std::string>{"adder@1000", "tail@1000"}));
  EXPECT_EQ(pass(), (std::vector<std::string>{"front@1000"}));
}

// A job that removes itself and the job after it while it runs.
void remove_self_and_next(Job* self) {
  std::string me = self->obj_name();
  TZQTaskScheduler::remove_tasks(me.c_str());
  TZQTaskScheduler::remove_tasks("victim");
}

TEST_F(TZQTaskSchedulerTest, AJobMayRemoveItselfAndOthersWhileItRuns) {
  add(new Job("before", false, {30}));
  Job* r = new Job("remover", false, {30});
  r->on_execute = &remove_self_and_next;
  add(r);
  add(new Job("victim", false, {30}));
  add(new Job("after", false, {30}));
  EXPECT_EQ(pass(), (std::vector<std::string>{"before@1000", "remover@1000", "~remover",
                                               "~victim", "after@1000"}));
  EXPECT_EQ(TZQTaskScheduler::find_task("remover"), nullptr);
  EXPECT_EQ(TZQTaskScheduler::find_task("victim"), nullptr);
  ASSERT_NE(TZQTaskScheduler::find_task("after"), nullptr);
}

}  // namespace

namespace {

// How long an idle loop turn may sleep: until the soonest job that still has to wait, never
// shortened by a job that runs at every pass or one that is finished.
TEST_F(TZQTaskSchedulerTest, TheNextDueTimeIsTheSoonestWaitingJob) {
  FakeClock::now = 100;
  EXPECT_EQ(TZQTaskScheduler::seconds_until_next_due(), -1);
  Job* slow = new Job("slow", true, {20});
  Job* fast = new Job("fast", true, {2});
  Job* every = new Job("every", true, {0});
  add(slow);
  add(fast);
  add(every);
  EXPECT_EQ(TZQTaskScheduler::seconds_until_next_due(), 2);
  FakeClock::now = 101;
  EXPECT_EQ(TZQTaskScheduler::seconds_until_next_due(), 1);
  FakeClock::now = 102;
  pass();  // fast runs: its next run is two seconds on
  EXPECT_EQ(TZQTaskScheduler::seconds_until_next_due(), 2);
  fast->done = true;
  EXPECT_EQ(TZQTaskScheduler::seconds_until_next_due(), 18);
  // The frequency's current interval counts, not the first of the list.
  Job* stepped = new Job("stepped", false, {1, 7}, 1);
  add(stepped);
  pass();  // stepped runs at once, then switches to 7
  pass();
  EXPECT_EQ(stepped->seconds_until_due(), 7);
}

}  // namespace
