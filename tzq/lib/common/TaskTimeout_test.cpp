// The time-out job of a task, one scheduler pass at a time on the test clock.
#include "lib/common/TaskTimeout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/common/Subtask.h"
#include "lib/common/Task.h"
#include "lib/common/TaskTesting.h"

namespace {

using task_testing::rec;

class TaskTimeoutTest : public task_testing::TaskFixture {};

TEST_F(TaskTimeoutTest, FailsATaskStillRunningAtItsTimeout) {
  Task* t = owned_task("Start", 30);
  t->set_state(TASK_IN_PROGRESS);
  t->add_subtask("ServiceGroup", "c1:a", "c1:a", "online", "HXC");
  const std::string job = timeout_job(t);
  EXPECT_EQ(job, "TaskTimeout:" + std::string(t->get_task_id()));
  ASSERT_TRUE(has_job(job));
  // The fixture's clock starts at 1000, so a 30 second time-out falls due at 1030 and 1029 is the
  // last second before it.
  pass_at(1029);
  EXPECT_EQ(t->get_state(), TASK_IN_PROGRESS);
  pass_at(1030);
  EXPECT_EQ(t->get_state(), TASK_FAILED);
  EXPECT_STREQ(t->get_error_message(), "Task timed out");
  ASSERT_FALSE(t->get_progress_msgs().empty());
  EXPECT_EQ(t->get_progress_msgs().back(), "Tessarine shop Start aborted because the operation timed out.");
  EXPECT_EQ(log_.count(40505), 1u);
  EXPECT_EQ(rec().task_ends, std::vector<std::string>{"shop"});
  // The trailing 1 is the subtask's state number, read at the moment its group is told of the end.
  EXPECT_EQ(rec().object_ends, std::vector<std::string>{"ServiceGroup c1:a 1"});
  EXPECT_TRUE(has_job(job));  // removed on the following pass
  pass_at(1031);
  EXPECT_FALSE(has_job(job));
}

TEST_F(TaskTimeoutTest, ATimeoutOfZeroMakesNoJob) {
  Task* t = owned_task("Stop", 0);
  EXPECT_FALSE(has_job(timeout_job(t)));
  // A negative time-out counts as none, just like zero.
  Task* u = owned_task("Stop", -5);
  EXPECT_FALSE(has_job(timeout_job(u)));
  pass_at(100000);
  EXPECT_EQ(t->get_state(), TASK_PRECHECKS_IN_PROGRESS);
}

TEST_F(TaskTimeoutTest, ATaskFinishedInTimeLosesItsJobAtTheNextPass) {
  Task* done = owned_task("Start", 60);
  Task* aborted = owned_task("Stop", 60);
  // Only this task is started; the other is aborted while still in its prechecks.
  done->set_state(TASK_IN_PROGRESS);
  pass_at(1010);
  ASSERT_TRUE(done->complete());
  ASSERT_TRUE(aborted->abort());
  // Finishing a task leaves its job in place; the next scheduler pass removes it.
  EXPECT_TRUE(has_job(timeout_job(done)));
  pass_at(1011);
  EXPECT_FALSE(has_job(timeout_job(done)));
  EXPECT_FALSE(has_job(timeout_job(aborted)));
  // Both time-outs would have fallen due at 1000 + 60 = 1060, so these passes show that neither
  // finished task is failed late.
  pass_at(1060);
  pass_at(1061);
  EXPECT_EQ(done->get_state(), TASK_COMPLETE);
  EXPECT_EQ(done->get_error_message(), nullptr);
  EXPECT_EQ(aborted->get_state(), TASK_ABORTED);
  EXPECT_EQ(aborted->get_error_message(), nullptr);
  EXPECT_EQ(log_.count(40505), 0u);
}

TEST_F(TaskTimeoutTest, DeletingTheTaskRemovesItsJobAtOnce) {
  Task* t = owned_task("Start", 30);
  // The name is read from the task, so it has to be taken before the task is deleted.
  const std::string job = timeout_job(t);
  ASSERT_TRUE(has_job(job));
  // The job holds a plain pointer to its task, so it must go together with the task and not wait
  // for the next pass.
  drop(t);
  EXPECT_FALSE(has_job(job));
  pass_at(1030);  // nothing left to run against the deleted task
}

}  // namespace
