// The process-wide list of periodic jobs, run once per turn of the daemon's main loop. There
// is no timer thread: a job's granularity is the loop turn.
//
// The scheduler deletes a job once its `complete` is true, or when it is removed by name; it
// never deletes a job otherwise. Jobs added at the end while a pass runs (by a job's
// `execute`) are visited in that pass, jobs added at the front in the next one; a job may
// remove jobs by name from its `execute` or destructor, itself included, but must not start a
// pass of its own. Only the main loop's thread uses the scheduler.
#pragma once

#include "lib/platform/HXCTypes.h"

class TZQScheduledTask;
class VList;
class VElem;

class TZQTaskScheduler {
 public:
  TZQTaskScheduler() = delete;

  // Puts `job` at the front or the end of the list; false (nothing added) for null.
  static bool add_task(TZQScheduledTask* job, bool at_front);
  // The first job whose name equals `name` without regard to case, or null.
  static TZQScheduledTask* find_task(const char* name);
  // Deletes the first job of that name (without regard to case) and takes it off the list;
  // later jobs of the same name stay.
  static void remove_tasks(const char* name);
  // One pass from the front: a complete job is deleted, any other runs when ready. False
  // when the pass met an element without a job, else true.
  static bool schedule_tasks();
  // The fewest seconds until a job that is not complete is due, over the jobs with a wait
  // left (at least 1); -1 when no job waits. What a loop turn may sleep at most.
  static s32 seconds_until_next_due();

 private:
  // Deletes the element's job and the element, keeping a running pass on its course.
  static void delete_element(VElem* e);

  static VList task_list;
  // The element a running pass is at, and where it goes on when that element was removed.
  static VElem* pass_current;
  static VElem* pass_next;
  static bool pass_current_removed;
};
