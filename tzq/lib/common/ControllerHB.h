// The periodic job of the controller protocol. Its name identifies it in the scheduler and
// selects what it does: the heartbeats towards the standby and from the controller, the
// pending controller queries, a query's time-out, a task's reachability timer, the state
// query of a cluster that missed the prechecks, and a controller notification that repeats
// until answered. The job holds no protocol logic; it calls the Tessarine or cluster side.
//
// Due at its first scheduler pass; the kinds that skip their first run act one interval
// later. Runs only within the scheduler's passes on the main loop's thread.
#pragma once

#include "lib/schedtasks/TZQScheduledTask.h"

enum hb_action_type : int {
  HB_TO_STANDBY = 0,
  HB_FROM_CONTROLLER = 1,
  QUERY_TO_CONTROLLER_LIST = 2,
  QUERY_FROM_STANDBY = 3,
  TIER_REACHABILITY_TIMER = 4,
  QUERY_UNREACHABLE_TIERS = 5,
  CONTROLLER_NOTIFICATION = 6,
};

class ControllerHB : public TZQScheduledTask {
 public:
  // Keeps a copy of the name and takes the kind (and whether the first run is skipped) from it.
  explicit ControllerHB(const char* name);
  ~ControllerHB() override;
  ControllerHB(const ControllerHB&) = delete;
  ControllerHB& operator=(const ControllerHB&) = delete;

  void execute() override;
  bool complete() override { return _completed_status; }
  void set_complete(bool done) { _completed_status = done; }
  const char* obj_name() override { return _obj_name; }
  hb_action_type get_action_type() const { return _action_type; }
  bool get_skip_first_time() const { return _skip_first_time; }

  // What the job acts on, kept as copies by its creator (the name only identifies the job):
  // the cluster's name, the Tessarine's name and the task id, each "" when not given.
  void set_target(const char* cluster, const char* tessarine, const char* task_id);
  const char* get_cluster_name() const { return _cluster; }
  const char* get_tessarine_name() const { return _tessarine; }
  const char* get_task_id() const { return _task_id; }

  // A job of one interval and that frequency acting on the given cluster, Tessarine and task
  // (each may be null), added to the scheduler at the front or the end; null, and nothing
  // added, when a job of that name exists.
  static ControllerHB* add(const char* name, s32 interval, u32 frequency, const char* cluster,
                           const char* tessarine, const char* task_id, bool at_front);

  // The kind a job of that name has, and whether it skips its first run.
  static hb_action_type kind_of(const char* name, bool* skip_first);

 private:
  char* _obj_name;
  char* _cluster;
  char* _tessarine;
  char* _task_id;
  bool _completed_status = false;
  bool _skip_first_time = false;
  hb_action_type _action_type;
};
