/*
 * Decides when a periodic job is due by comparing a replaceable seconds clock with the time of the
 * last timed run. The readiness check finds the interval in use by its value in the list and, when
 * it answers true, moves the run state on, so asking twice is not the same as asking once. The
 * remaining wait and the deferral work from the same state; the deferral shifts the last run's
 * time instead of storing a due time of its own. Until a list is set, no job is ever due.
 */
#include "lib/schedtasks/TZQScheduledTask.h"

#include "lib/platform/HXCSystem.h"
#include "lib/primitives/Log.h"
#include "lib/primitives/VList.h"

namespace {

u32 monotonic_seconds() { return HXCGetElapsedTime(1); }

TZQClockFunc clock_func = &monotonic_seconds;

// An interval value; false for an element that holds no integer.
bool interval_of(const VElem* e, s32* value) {
  // Each of the three integer widths is accepted; on false `*value` keeps what it held.
  switch (e->vtype()) {
    case VTYPE_S32: *value = e->gets32(); return true;
    case VTYPE_S16: *value = e->gets16(); return true;
    case VTYPE_S8: *value = e->gets8(); return true;
    default: return false;
  }
}

}  // namespace

TZQClockFunc TZQScheduledTask::set_clock(TZQClockFunc clock) {
  TZQClockFunc old = clock_func;
  // Null falls back to the default, so `clock_func` can be called without a check.
  clock_func = clock != nullptr ? clock : &monotonic_seconds;
  return old;
}

u32 TZQScheduledTask::now() { return clock_func(); }

TZQScheduledTask::TZQScheduledTask(bool wait_first) {
  // Otherwise `time_last` stays 0: at a clock reading of 1000, a 30-second job is due at once.
  if (wait_first) time_last = static_cast<s32>(now());
}

TZQScheduledTask::~TZQScheduledTask() { delete interval_vlist; }

const char* TZQScheduledTask::obj_name() { return nullptr; }

bool TZQScheduledTask::set_interval(VList* intervals) {
  if (intervals == nullptr) return false;
  // Handing in the list already held must not free it, since it stays in use.
  if (intervals != interval_vlist) delete interval_vlist;
  interval_vlist = intervals;
  s32 first = 0;
  const VElem* head = intervals->head();
  // An empty list, or a first element that is no integer, gives 0.
  currentinterval = head != nullptr && interval_of(head, &first) ? static_cast<u32>(first) : 0;
  return true;
}

bool TZQScheduledTask::set_frequency(u32 count) {
  frequency = count;
  TZQ_LOG_DBG(DBG_PING, "Frequency Value set to %d", static_cast<int>(count));
  return true;
}

s32 TZQScheduledTask::seconds_until_due() const {
  if (interval_vlist == nullptr) return -1;
  s32 value = static_cast<s32>(currentinterval);
  if (frequency == 0) {
    const VElem* head = interval_vlist->head();
    if (head == nullptr || !interval_of(head, &value)) return -1;
  }
  const s32 elapsed = static_cast<s32>(now() - static_cast<u32>(time_last));
  return value > elapsed ? value - elapsed : 0;
}

void TZQScheduledTask::defer_to(u32 at) {
  if (interval_vlist == nullptr) return;
  s32 value = static_cast<s32>(currentinterval);
  if (frequency == 0) {
    const VElem* head = interval_vlist->head();
    if (head == nullptr || !interval_of(head, &value)) return;
  }
  // The run falls due once `value` seconds have passed since `time_last`.
  const s32 later = static_cast<s32>(at - (static_cast<u32>(time_last) + static_cast<u32>(value)));
  // A run at 100 with interval 4 is due at 104. For `at` 107, `later` is 3, so `time_last` becomes
  // 103 and the run comes at 107; for 108 it is 4 and nothing changes.
  if (later > 0 && later < value) time_last = static_cast<s32>(at - static_cast<u32>(value));
}

bool TZQScheduledTask::is_ready() {
  if (interval_vlist == nullptr) return false;
  const u32 t = now();
  // Differences are taken in 32 bits, so the clock may wrap.
  const s32 elapsed = static_cast<s32>(t - static_cast<u32>(time_last));

  if (frequency == 0) {
    s32 first = 0;
    const VElem* head = interval_vlist->head();
    if (head == nullptr || !interval_of(head, &first) || elapsed < first) return false;
    time_last = static_cast<s32>(t);
    return true;
  }

  for (const VElem* e = interval_vlist->head(); e != nullptr; e = e->next()) {
    s32 value = 0;
    if (!interval_of(e, &value) || static_cast<u32>(value) != currentinterval) continue;
    if (currentfrequency < frequency) {
      if (elapsed < value) return false;
      time_last = static_cast<s32>(t);
      ++currentfrequency;
      TZQ_LOG_DBG(DBG_PING, "Ping request to be sent. Current Frquency =%d, current interval =%d ",
                  static_cast<int>(currentfrequency), static_cast<int>(currentinterval));
      return true;
    }
    if (currentfrequency > frequency) continue;
    s32 next_value = 0;
    const VElem* next = e->next();
    if (next != nullptr && interval_of(next, &next_value)) {
      // The switch to the next interval is itself a run, without a time check.
      currentfrequency = 0;
      // `time_last` stays as it was, so the new interval counts from the last timed run: {2, 3}
      // with frequency 1, first run at 100, switches at 101 and runs at 103.
      currentinterval = static_cast<u32>(next_value);
      TZQ_LOG_DBG(DBG_PING, "Ping request to be sent. Current Frquency =%d, current interval =%d ",
                  static_cast<int>(currentfrequency), static_cast<int>(currentinterval));
      return true;
    }
    // The last interval repeats.
    if (elapsed < value) return false;
    time_last = static_cast<s32>(t);
    TZQ_LOG_DBG(DBG_PING, "Ping request to be sent. Current frquency =%d, current interval =%d ",
                static_cast<int>(currentfrequency), static_cast<int>(currentinterval));
    return true;
  }
  return false;
}
