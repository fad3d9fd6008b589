/*
 * Holds the process-wide job list and walks it once per pass, deleting finished jobs and running
 * those that are ready. The walk publishes its position in static members, because a job may
 * remove itself or others by name while it runs; the deletion then redirects the walk past the
 * freed elements. There is one set of these members, so passes cannot nest.
 */
#include "lib/schedtasks/TZQTaskScheduler.h"

#include <strings.h>

#include "lib/primitives/VList.h"
#include "lib/schedtasks/TZQScheduledTask.h"

VList TZQTaskScheduler::task_list;
VElem* TZQTaskScheduler::pass_current = nullptr;
VElem* TZQTaskScheduler::pass_next = nullptr;
bool TZQTaskScheduler::pass_current_removed = false;

namespace {

TZQScheduledTask* job_of(const VElem* e) {
  return e->vtype() == VTYPE_PTR ? static_cast<TZQScheduledTask*>(e->getptr()) : nullptr;
}

bool has_name(TZQScheduledTask* job, const char* name) {
  const char* n = job->obj_name();
  return n != nullptr && strcasecmp(n, name) == 0;
}

}  // namespace

bool TZQTaskScheduler::add_task(TZQScheduledTask* job, bool at_front) {
  if (job == nullptr) return false;
  // Borrowed: the list never deletes a job; the scheduler does.
  if (at_front)
    task_list.insert(static_cast<void*>(job), 1);
  else
    task_list.append(static_cast<void*>(job), 1);
  return true;
}

TZQScheduledTask* TZQTaskScheduler::find_task(const char* name) {
  if (name == nullptr) return nullptr;
  for (const VElem* e = task_list.head(); e != nullptr; e = e->next()) {
    TZQScheduledTask* job = job_of(e);
    if (job != nullptr && has_name(job, name)) return job;
  }
  return nullptr;
}

void TZQTaskScheduler::remove_tasks(const char* name) {
  if (name == nullptr) return;
  for (VElem* e = task_list.head(); e != nullptr; e = e->next()) {
    TZQScheduledTask* job = job_of(e);
    if (job != nullptr && has_name(job, name)) {
      delete_element(e);
      return;
    }
  }
}

void TZQTaskScheduler::delete_element(VElem* e) {
  // A job removed while a pass runs may be the one the pass stands at, or the one it goes on
  // to after that one was removed.
  if (e == pass_current) {
    pass_next = e->next();
    pass_current_removed = true;
    // Cleared because a later element could be allocated at the freed address and be taken for the
    // current one.
    pass_current = nullptr;
  } else if (pass_current_removed && e == pass_next) {
    // If a job removes itself and then its successor, the resume point moves on once more.
    pass_next = e->next();
  }
  TZQScheduledTask* job = job_of(e);
  // Off the list before the job's destructor runs, which may itself remove jobs.
  delete e;
  delete job;
}

bool TZQTaskScheduler::schedule_tasks() {
  VElem* e = task_list.head();
  while (e != nullptr) {
    TZQScheduledTask* job = job_of(e);
    if (job == nullptr) {
      pass_current = nullptr;
      return false;
    }
    pass_current = e;
    pass_current_removed = false;
    // Asked before `is_ready`, so a finished job is deleted without a last run.
    if (job->complete()) {
      delete_element(e);
      e = pass_next;
      continue;
    }
    if (job->is_ready()) job->execute();
    // The successor is read only after `execute`, so a job appended meanwhile is reached; a
    // removed `e` is already freed and must not be read.
    e = pass_current_removed ? pass_next : e->next();
  }
  pass_current = nullptr;
  return true;
}

s32 TZQTaskScheduler::seconds_until_next_due() {
  s32 fewest = -1;
  for (VElem* e = task_list.head(); e != nullptr; e = e->next()) {
    TZQScheduledTask* job = job_of(e);
    if (job == nullptr || job->complete()) continue;
    const s32 left = job->seconds_until_due();
    // Leaves out 0 (due already, or an interval of 0) and -1 (no intervals), so neither shortens
    // the sleep.
    if (left >= 1 && (fewest < 0 || left < fewest)) fewest = left;
  }
  return fewest;
}
