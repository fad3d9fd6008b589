#include "lib/schedtasks/TZQScheduledTask.h"

#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/primitives/LogTesting.h"
#include "lib/primitives/VList.h"
#include "lib/schedtasks/SchedTesting.h"

namespace {

using sched_testing::FakeClock;
using sched_testing::intervals;

class Job : public TZQScheduledTask {
 public:
  explicit Job(bool wait_first) : TZQScheduledTask(wait_first) {}
  void execute() override {}
  bool complete() override { return false; }
};

// The times in [from, to] at which a check each second finds the job due.
std::vector<u32> due_times(TZQScheduledTask& job, u32 from, u32 to) {
  std::vector<u32> out;
  for (u64 t = from; t <= to; ++t) {
    FakeClock::now = static_cast<u32>(t);
    if (job.is_ready()) out.push_back(FakeClock::now);
  }
  return out;
}

TEST(TZQScheduledTask, EachIntervalIsUsedForItsFrequencyThenTheLastRepeats) {
  FakeClock clock(0);
  Job job(true);
  ASSERT_TRUE(job.set_interval(intervals({5, 10})));
  job.set_frequency(2);
  EXPECT_EQ(due_times(job, 1, 60), (std::vector<u32>{5, 10, 11, 20, 30, 40, 50, 60}));
  EXPECT_EQ(job.get_frequency(), 2u);
  EXPECT_EQ(job.get_current_frequency(), 2u);
}

TEST(TZQScheduledTask, FrequencyZeroKeepsTheFirstIntervalForEver) {
  FakeClock clock(1000);
  Job job(false);
  job.set_interval(intervals({30, 5}));
  job.set_frequency(0);
  EXPECT_EQ(due_times(job, 1000, 1095), (std::vector<u32>{1000, 1030, 1060, 1090}));
  EXPECT_EQ(job.get_current_frequency(), 0u);
}

TEST(TZQScheduledTask, SeveralIntervalsEachWithOneRun) {
  FakeClock clock(100);
  Job job(false);
  job.set_interval(intervals({2, 3, 7}));
  job.set_frequency(1);
  // 100: the 2 s interval's one run; 101: the switch to 3 s (a run without a time check);
  // 103: 3 s after the last timed run; 104: the switch to 7 s; then every 7 s from 103.
  EXPECT_EQ(due_times(job, 100, 130), (std::vector<u32>{100, 101, 103, 104, 110, 117, 124}));
}

TEST(TZQScheduledTask, NoIntervalsNeverDue) {
  FakeClock clock(50);
  Job job(false);
  EXPECT_FALSE(job.is_ready());
  EXPECT_FALSE(job.set_interval(nullptr));
  EXPECT_FALSE(job.is_ready());
  // A new list replaces the old one (freed by the job, which the leak checker sees).
  EXPECT_TRUE(job.set_interval(intervals({1})));
  EXPECT_TRUE(job.set_interval(intervals({4})));
  EXPECT_TRUE(job.is_ready());
  FakeClock::now = 53;
  EXPECT_FALSE(job.is_ready());
  FakeClock::now = 54;
  EXPECT_TRUE(job.is_ready());
}

TEST(TZQScheduledTask, TimesAreComparedAcrossTheClockWrap) {
  FakeClock clock(0xFFFFFFFBu);  // 5 s before the 32-bit clock wraps
  Job job(true);
  job.set_interval(intervals({10}));
  EXPECT_EQ(due_times(job, 0xFFFFFFFCu, 0xFFFFFFFFu), std::vector<u32>{});
  EXPECT_EQ(due_times(job, 0, 16), (std::vector<u32>{5, 15}));
}

// After a run at 100 of a 4-s job, a deferral to `at` moves the next run there only when it
// falls strictly between the runs at 104 and 108; the job never runs sooner, nor later than
// its second run would have come.
TEST(TZQScheduledTask, ADeferredRunComesInItsSecondOnlyWithinTheIntervalAfterTheNext) {
  struct Case {
    u32 at;
    std::vector<u32> due;
  };
  const std::vector<Case> cases{
      {99, {104, 108, 112}},  {100, {104, 108, 112}}, {103, {104, 108, 112}}, {104, {104, 108, 112}},
      {105, {105, 109, 113}}, {107, {107, 111}},      {108, {104, 108, 112}}, {140, {104, 108, 112}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at);
    for (u32 frequency : {0u, 3u}) {
      SCOPED_TRACE(frequency);
      FakeClock clock(100);
      Job job(false);
      job.set_interval(intervals({4}));
      job.set_frequency(frequency);
      ASSERT_TRUE(job.is_ready());
      job.defer_to(c.at);
      EXPECT_EQ(due_times(job, 101, 113), c.due);
    }
  }
  // Across the clock's wrap the same.
  FakeClock clock(0xFFFFFFFAu);
  Job job(true);
  job.set_interval(intervals({4}));
  FakeClock::now = 0xFFFFFFFEu;
  ASSERT_TRUE(job.is_ready());
  job.defer_to(3);
  EXPECT_EQ(due_times(job, 0xFFFFFFFFu, 0xFFFFFFFFu), std::vector<u32>{});
  EXPECT_EQ(due_times(job, 0, 8), (std::vector<u32>{3, 7}));
}

TEST(TZQScheduledTask, DebugLinesTellTheFrequencyAndEachRun) {
  log_testing::LoggerScope logger;
  log_testing::RecordingQueue queue;
  Log log;
  FILE* sink = tmpfile();
  ASSERT_EQ(log.open("sched", sink, 0x12, nullptr), 0);
  log.enable_debug("ping");
  _unified_log_function__ = &log;
  {
    FakeClock clock(0);
    Job job(true);
    job.set_interval(intervals({5, 10}));
    job.set_frequency(1);
    due_times(job, 1, 25);
  }
  _unified_log_function__ = nullptr;
  fclose(sink);
  std::vector<std::string> lines;
  for (const auto& r : log_testing::RecordingQueue::records()) lines.push_back(r.text);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Frequency Value set to 1",
                       "Ping request to be sent. Current Frquency =1, current interval =5 ",
                       "Ping request to be sent. Current Frquency =0, current interval =10 ",
                       "Ping request to be sent. Current Frquency =1, current interval =10 ",
                       "Ping request to be sent. Current frquency =1, current interval =10 ",
                   }));
}

}  // namespace
