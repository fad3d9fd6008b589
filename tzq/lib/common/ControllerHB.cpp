/*
 * Decodes a job's kind from its name once, in the constructor, and dispatches on it at each
 * scheduler run. A job gets its target and interval before it is handed to TZQTaskScheduler, so it
 * is complete when a pass first sees it. A run uses up the skipped first turn, if the kind has
 * one, and otherwise calls into Tessarine or Cluster. The target is held as copied strings, not
 * object pointers.
 */
#include "lib/common/ControllerHB.h"

#include <cstring>

#include "lib/common/Cluster.h"
#include "lib/common/Tessarine.h"
#include "lib/primitives/TextDup.h"
#include "lib/primitives/VList.h"
#include "lib/schedtasks/TZQTaskScheduler.h"

namespace {

// TIER_REACHABILITY_TIMER, QUERY_UNREACHABLE_TIERS and CONTROLLER_NOTIFICATION are all exactly 23
// characters long, so one length serves the three. With a shorter prefix strncmp would reach its
// terminator and match only the bare name, without a ":..." suffix.
constexpr size_t kPrefixLength = 23;

bool starts_with(const char* name, const char* prefix) { return strncmp(name, prefix, kPrefixLength) == 0; }

}  // namespace

// Starts from QUERY_FROM_STANDBY, so a null, empty or unmatched name ends there with the first run
// skipped. skip_first may be null when only the kind is wanted.
hb_action_type ControllerHB::kind_of(const char* name, bool* skip_first) {
  bool skip = false;
  hb_action_type kind = QUERY_FROM_STANDBY;
  if (name == nullptr) name = "";
  if (strcmp(name, "HB_TO_STANDBY") == 0) {
    kind = HB_TO_STANDBY;
  } else if (strcmp(name, "HB_FROM_CONTROLLER") == 0) {
    kind = HB_FROM_CONTROLLER;
  } else if (strcmp(name, "QUERY_TO_CONTROLLER_LIST") == 0) {
    kind = QUERY_TO_CONTROLLER_LIST;
  } else if (starts_with(name, "TIER_REACHABILITY_TIMER")) {
    kind = TIER_REACHABILITY_TIMER;
    skip = true;
  } else if (starts_with(name, "QUERY_UNREACHABLE_TIERS")) {
    kind = QUERY_UNREACHABLE_TIERS;
    skip = true;
  } else if (starts_with(name, "CONTROLLER_NOTIFICATION")) {
    kind = CONTROLLER_NOTIFICATION;
  } else {
    // "QUERY_FROM_STANDBY:<cluster>" and any other name.
    skip = true;
  }
  if (skip_first != nullptr) *skip_first = skip;
  return kind;
}

ControllerHB::ControllerHB(const char* name)
    : TZQScheduledTask(false),
      _obj_name(text_dup(name != nullptr ? name : "")),
      _cluster(text_dup("")),
      _tessarine(text_dup("")),
      _task_id(text_dup("")) {
  _action_type = kind_of(_obj_name, &_skip_first_time);
}

ControllerHB::~ControllerHB() {
  delete[] _obj_name;
  delete[] _cluster;
  delete[] _tessarine;
  delete[] _task_id;
}

// Replaces all three strings, so pointers obtained earlier from the target getters are invalid
// after this call.
void ControllerHB::set_target(const char* cluster, const char* tessarine, const char* task_id) {
  delete[] _cluster;
  delete[] _tessarine;
  delete[] _task_id;
  _cluster = text_dup(cluster != nullptr ? cluster : "");
  _tessarine = text_dup(tessarine != nullptr ? tessarine : "");
  _task_id = text_dup(task_id != nullptr ? task_id : "");
}

ControllerHB* ControllerHB::add(const char* name, s32 interval, u32 frequency, const char* cluster,
                               const char* tessarine, const char* task_id, bool at_front) {
  // The name is the uniqueness key: a second add under it creates nothing and leaves the existing
  // job's target and interval as they were.
  if (name == nullptr || TZQTaskScheduler::find_task(name) != nullptr) return nullptr;
  ControllerHB* job = new ControllerHB(name);
  job->set_target(cluster, tessarine, task_id);
  VList* intervals = new VList();
  intervals->append(interval);
  job->set_interval(intervals);
  job->set_frequency(frequency);
  TZQTaskScheduler::add_task(job, at_front);
  return job;
}

void ControllerHB::execute() {
  if (_skip_first_time) {
    _skip_first_time = false;
    return;
  }
  switch (_action_type) {
    case HB_TO_STANDBY:
      Tessarine::send_hb_to_standby();
      break;
    case HB_FROM_CONTROLLER: {
      // The next run comes in the second a silence would pass the limit when that falls
      // between this job's next two runs: watched only once per interval, a controller that
      // falls silent just after a heartbeat is found a whole interval late.
      u32 expiry = 0;
      if (Tessarine::check_hb_from_controller(&expiry)) defer_to(expiry);
      break;
    }
    case QUERY_TO_CONTROLLER_LIST:
      Tessarine::query_controllers();
      break;
    case TIER_REACHABILITY_TIMER:
      // The job passes itself so that the handler can read its target and end it through
      // set_complete.
      Tessarine::reachability_timer_expired(this);
      break;
    case QUERY_UNREACHABLE_TIERS:
      Cluster::query_state_timer_expired(this);
      break;
    case CONTROLLER_NOTIFICATION:
      Cluster::controller_notification_timer_expired(this);
      break;
    case QUERY_FROM_STANDBY: {
      // Looked up by name at each run, so a cluster that no longer exists makes this a run without
      // effect.
      Cluster* c = *_cluster != '\0' ? Cluster::find_by_name(_cluster) : nullptr;
      if (c != nullptr) c->has_not_responded_to_query();
      break;
    }
  }
}
