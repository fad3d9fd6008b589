// The one-shot job that refreshes the host's discovery of the cluster with the
// business-services context, five seconds after it was made. Tasks schedule it with each
// progress message, so a burst of progress leads to one refresh.
#pragma once

#include "lib/schedtasks/TZQScheduledTask.h"

class ScheduledDiscovery : public TZQScheduledTask {
 public:
  // What the run calls; the host configuration's `refresh_tzq_discovery` by default.
  using Refresh = void (*)();
  // Installs another one (null: the default); returns the one installed before.
  static Refresh set_refresh(Refresh refresh);

  ScheduledDiscovery();
  ~ScheduledDiscovery() override = default;

  void execute() override;
  bool complete() override { return _completed_status; }
  const char* obj_name() override { return "ScheduledDiscovery"; }

  // Adds the job unless one is waiting to run; a job that already ran is replaced.
  static void schedule();

 private:
  bool _completed_status = false;
};
