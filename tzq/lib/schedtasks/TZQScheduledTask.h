// The base of the daemon's periodic jobs. A job says when it is ready (`is_ready`, from its
// list of intervals and its frequency), what it does (`execute`) and when it is finished
// (`complete`); `TZQTaskScheduler` runs it from the main loop and deletes it once finished.
//
// Intervals are in seconds of the monotonic clock. With frequency 0 the first interval is used
// for ever; otherwise each interval is used for `frequency` runs, then the next one takes over
// (the switch itself counts as a run), and the last interval repeats for ever. The job owns
// its interval list. Jobs are used by the main loop's thread only; the clock hook is
// process-wide and meant to be set while no job is checked (tests).
#pragma once

#include "lib/platform/HXCTypes.h"

class VList;

// Seconds of a monotonic clock (wrapping; only differences are compared).
typedef u32 (*TZQClockFunc)();

class TZQScheduledTask {
 public:
  // All counters zero and no intervals. With `wait_first` the last run is taken to be now, so
  // the first run comes one interval later; otherwise the first check finds the job due.
  explicit TZQScheduledTask(bool wait_first);
  // Frees the interval list.
  virtual ~TZQScheduledTask();

  TZQScheduledTask(const TZQScheduledTask&) = delete;
  TZQScheduledTask& operator=(const TZQScheduledTask&) = delete;

  // The job's work.
  virtual void execute() = 0;
  // True when the job is finished and may be deleted.
  virtual bool complete() = 0;
  // The name the scheduler finds the job by; null here.
  virtual const char* obj_name();

  // Takes over `intervals` (a list of 32-bit integers, seconds, in the order of use), frees
  // the previous list and starts at its first value. False for null.
  bool set_interval(VList* intervals);
  // Runs per interval; 0 keeps the first interval for ever. Always true.
  bool set_frequency(u32 count);
  // Whether the job is due now; a true result counts as a run.
  bool is_ready();
  // Seconds until the interval in use has passed since the last run (0 when it has, or for
  // an interval of 0); -1 without intervals. Counts nothing as a run.
  s32 seconds_until_due() const;
  // Puts the next run off to the second `at` of the job's clock when that falls after the
  // run the interval in use gives and before the one after it (else nothing changes): the
  // job still runs at most once per interval, and never later than its second run would
  // have come. For a job whose work falls due at a moment of its own.
  void defer_to(u32 at);
  u32 get_current_frequency() const { return currentfrequency; }
  u32 get_frequency() const { return frequency; }

  // Replaces the clock that `is_ready` and the constructor read (null: the monotonic clock in
  // seconds). Returns the clock installed before.
  static TZQClockFunc set_clock(TZQClockFunc clock);

 private:
  static u32 now();

  VList* interval_vlist = nullptr;
  u32 currentinterval = 0;
  u32 currentfrequency = 0;
  s32 time_last = 0;
  u32 frequency = 0;
};
