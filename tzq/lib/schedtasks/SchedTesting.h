// Test support for the periodic jobs: a clock the test moves by hand, and interval lists.
#pragma once

#include <initializer_list>

#include "lib/primitives/VList.h"
#include "lib/schedtasks/TZQScheduledTask.h"

namespace sched_testing {

// Installs itself as the jobs' clock for its scope; `now` is the time the jobs read.
class FakeClock {
 public:
  explicit FakeClock(u32 start) {
    now = start;
    previous_ = TZQScheduledTask::set_clock(&read);
  }
  ~FakeClock() { TZQScheduledTask::set_clock(previous_); }
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  static inline u32 now = 0;

 private:
  static u32 read() { return now; }
  TZQClockFunc previous_;
};

// A new list of the given seconds, as jobs take them.
inline VList* intervals(std::initializer_list<s32> seconds) {
  VList* list = new VList();
  for (s32 s : seconds) list->append(s);
  return list;
}

}  // namespace sched_testing
