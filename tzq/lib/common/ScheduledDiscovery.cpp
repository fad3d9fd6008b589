/*
 * Hands a replaceable refresh function to the scheduler as a named task: schedule() queues it,
 * execute() calls it and sets the completion mark by which a later schedule() tells a spent job
 * from a waiting one.
 */
#include "lib/common/ScheduledDiscovery.h"

#include "lib/commoncmd/HostConfig.h"
#include "lib/primitives/VList.h"
#include "lib/schedtasks/TZQTaskScheduler.h"

namespace {

void host_refresh() { HostConfig::instance()->refresh_tzq_discovery(); }

// Never null, since set_refresh maps null to the default; execute() calls it unchecked.
ScheduledDiscovery::Refresh installed_refresh = &host_refresh;

}  // namespace

ScheduledDiscovery::Refresh ScheduledDiscovery::set_refresh(Refresh refresh) {
  Refresh previous = installed_refresh;
  installed_refresh = refresh != nullptr ? refresh : &host_refresh;
  return previous;
}

ScheduledDiscovery::ScheduledDiscovery() : TZQScheduledTask(true) {
  VList* intervals = new VList();
  intervals->append(static_cast<s32>(5));
  set_interval(intervals);
}

void ScheduledDiscovery::execute() {
  installed_refresh();
  _completed_status = true;
}

void ScheduledDiscovery::schedule() {
  TZQScheduledTask* job = TZQTaskScheduler::find_task("ScheduledDiscovery");
  // A finished job can still be listed; left there, it would block the new request.
  if (job != nullptr && job->complete()) {
    TZQTaskScheduler::remove_tasks("ScheduledDiscovery");
    job = nullptr;
  }
  if (job == nullptr) TZQTaskScheduler::add_task(new ScheduledDiscovery(), false);
}
