/*
 * Fails an overdue task from the scheduler; once the task is finished, complete() lets the job go.
 */
#include "lib/common/TaskTimeout.h"

#include "lib/common/Task.h"

TaskTimeout::TaskTimeout(Task* watched, const char* name)
    : TZQScheduledTask(true), task(watched), _obj_name(name != nullptr ? name : "") {}

void TaskTimeout::execute() {
  // A task that fail() leaves alone keeps its own error and messages.
  if (!task->fail()) return;
  task->set_error_message("Task timed out");
  // Passing null to %s is undefined.
  auto str = [](const char* s) { return s != nullptr ? s : ""; };
  task->add_progress_message("%s %s %s aborted because the operation timed out.",
                             str(task->get_obj_type_str()), str(task->get_object_name()),
                             str(task->get_type()));
}

bool TaskTimeout::complete() { return task->is_finished(); }
