// The job that fails a task still unfinished once its time-out has passed. Named
// "TaskTimeout:" and the task id; it borrows its task, which removes the job when deleted.
// The scheduler deletes the job at its first pass after the task finished.
#pragma once

#include <string>

#include "lib/schedtasks/TZQScheduledTask.h"

class Task;

class TaskTimeout : public TZQScheduledTask {
 public:
  // Waits first: the first run comes one interval after construction.
  TaskTimeout(Task* task, const char* name);
  ~TaskTimeout() override = default;

  // Fails the task; when that did fail it, "Task timed out" and the progress message.
  void execute() override;
  // The task is finished.
  bool complete() override;
  const char* obj_name() override { return _obj_name.c_str(); }

 private:
  Task* task;
  std::string _obj_name;
};
