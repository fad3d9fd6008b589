// The Tessarine side of the controller protocol's timers: the controller's heartbeats to the
// standbys, the standby's watch over its controllers, the sending of the pending controller
// queries, a task's reachability timer and the state request of a cluster's virtual machine.
#include <cstring>
#include <string>

#include "lib/common/Cluster.h"
#include "lib/common/ControllerHB.h"
#include "lib/common/ObjectCache.h"
#include "lib/common/ServiceGroup.h"
#include "lib/common/TZQOperation.h"
#include "lib/common/Task.h"
#include "lib/common/Tessarine.h"
#include "lib/common/VirtualMachine.h"
#include "lib/commoncmd/HostConfig.h"
#include "lib/platform/HXCSystem.h"
#include "lib/primitives/Log.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/TZQMsgStruct.h"
#include "lib/primitives/VList.h"
#include "lib/schedtasks/TZQTaskScheduler.h"

namespace {

constexpr s32 kDefaultHbInterval = 20;
constexpr s32 kDefaultHbLimit = 3;
constexpr s32 kQueryInterval = 5;
// The two precheck delays are lower bounds for the reachability timer: a configured interval
// replaces them only when it is longer.
constexpr s32 kPrecheckDelay = 40;
constexpr s32 kPrecheckDelayVm = 120;
constexpr const char* kQueryJob = "QUERY_TO_CONTROLLER_LIST";

const char* str(const char* s) { return s != nullptr ? s : ""; }

// A configured value that is not greater than 0 gives the default, with the debug line.
s32 setting(const char* key, u32 read, s32 fallback) {
  // The cast makes a reading above the signed range negative, so 4294967295 becomes -1 and gives
  // the default just as 0 does.
  const s32 value = static_cast<s32>(read);
  if (value > 0) return value;
  TZQ_LOG_DBG(DBG_RES, "'%s' is not configured or set to '%d'. So using default value of '%d'", key, value, fallback);
  return fallback;
}

s32 hb_interval() {
  return setting("CONTROLLER_HB_RETRY_INTERVAL", HostConfig::instance()->get_controller_hb_retry_interval(),
                 kDefaultHbInterval);
}

s32 hb_limit() {
  return setting("CONTROLLER_HB_RETRY_LIMIT", HostConfig::instance()->get_controller_hb_retry_frequency(),
                 kDefaultHbLimit);
}

void add_job(const char* name, s32 interval, u32 frequency) {
  // These jobs belong to no single Tessarine or task, so the arguments that carry the Tessarine
  // name and task id for the reachability timer stay null.
  ControllerHB::add(name, interval, frequency, nullptr, nullptr, nullptr, false);
}

}  // namespace

// Only a limit of 1 shortens the interval; with the defaults, 20 and 3, the result stays 20.
s32 Tessarine::hb_to_standby_interval(s32 interval, s32 limit) {
  if (limit == 1 && interval != 1) {
    // The double constant 0.3 (a little below 0.3) times the interval, kept in extended
    // precision: 20 gives 5 and 10 gives 2.
    const long double product = static_cast<long double>(interval) * static_cast<long double>(0.3);
    // The cast cuts the fraction off. In plain double arithmetic the product for 20 would round up
    // to 6.0 and give 6 instead of 5, so the extended type matters to the result.
    return static_cast<s32>(product);
  }
  return interval;
}

void Tessarine::add_hb_to_standby_task() {
  // The job name is the key that keeps this to one job. The settings are read only when a job is
  // added, so a call while one exists does not apply changed values.
  if (TZQTaskScheduler::find_task("HB_TO_STANDBY") != nullptr) return;
  const s32 limit = hb_limit();
  const s32 interval = hb_to_standby_interval(hb_interval(), limit);
  TZQ_LOG_DBG(DBG_RES, "Will Send Heartbeat to Controllers every '%d' seconds.", interval);
  add_job("HB_TO_STANDBY", interval, static_cast<u32>(limit));
}

void Tessarine::add_hb_from_controller_task() {
  if (TZQTaskScheduler::find_task("HB_FROM_CONTROLLER") != nullptr) return;
  const s32 interval = hb_interval();
  const s32 limit = hb_limit();
  // The watching side keeps the full interval even with a limit of 1, where the sending side beats
  // faster: with 20 and 1 it looks every 20 while beats go out every 5.
  add_job("HB_FROM_CONTROLLER", interval, static_cast<u32>(limit));
}

void Tessarine::send_hb_to_standby() {
  // A controller still waiting for its standby's answer beats as well: its first query may
  // have been lost (the standby was not up yet), and a standby that took this cluster as
  // controller would otherwise take the role over before the 25-s query time-out lets this
  // one settle.
  NVList standbys;
  ObjectCache::get_standby_from_ctrlist(&standbys, false);
  HostConfig* hc = HostConfig::instance();
  for (NVElem* e = standbys.head(); e != nullptr; e = e->next()) {
    if (e->vtype() != VTYPE_OBJECT) continue;
    Cluster* c = static_cast<Cluster*>(e->getobject());
    TZQOperation* op = TZQOperation::create("-controller-hb", "ObjectCache");
    if (op == nullptr) continue;
    if (hc->get_local_cluster_name() != nullptr) op->set_source_cluster(hc->get_local_cluster_name());
    if (hc->get_host_name() != nullptr) op->set_source_system(hc->get_host_name());
    op->set_source_version();
    char* text = op->to_JSON();
    // The JSON text is separate from the operation, which is destroyed before the text is tested
    // so that the skip on null does not leak it.
    TZQOperation::destroy_and_delete(op);
    if (text == nullptr) continue;
    TZQMsgStruct msg(text, false);
    Cluster::post(&msg, c->get_uuid(), false);
  }
}

bool Tessarine::check_hb_from_controller(u32* expiry) {
  const u32 now = HXCGetElapsedTime(1);
  NVList controllers;
  ObjectCache::get_controllers_from_ctrlist(&controllers);
  // With the defaults this is 20 * 3 = 60 seconds of permitted silence.
  const u32 limit = static_cast<u32>(hb_interval()) * static_cast<u32>(hb_limit());
  u32 first = 0;
  bool watching = false;
  for (NVElem* e = controllers.head(); e != nullptr; e = e->next()) {
    if (e->vtype() != VTYPE_OBJECT) continue;
    Cluster* c = static_cast<Cluster*>(e->getobject());
    const u32 last = c->get_last_msg_recv_time();
    // Unsigned subtraction stays right when the clock wraps: last 4294967290 and now 10 give 16.
    // The comparison is strict, so a silence of exactly the limit still passes.
    if (static_cast<u32>(now - last) > limit) {
      c->has_not_sent_hb();
      continue;
    }
    // The first whole second in which this controller's silence is more than the limit.
    const u32 at = last + limit + 1;
    // The signed difference orders seconds across a wrap: 5 against 4294967290 gives 11, so the
    // earlier 4294967290 stays. The flag marks the first candidate, because 0 is itself a possible
    // second.
    if (!watching || static_cast<s32>(at - first) < 0) first = at;
    watching = true;
  }
  if (watching && expiry != nullptr) *expiry = first;
  return watching;
}

void Tessarine::add_task_to_send_controller_query() {
  if (TZQTaskScheduler::find_task(kQueryJob) == nullptr) add_job(kQueryJob, kQueryInterval, 1);
}

bool Tessarine::remove_task_to_send_controller_query() {
  auto* job = dynamic_cast<ControllerHB*>(TZQTaskScheduler::find_task(kQueryJob));
  if (job == nullptr) return false;
  TZQ_LOG_DBG(DBG_RES, "Marking job '%s' for completion", kQueryJob);
  // The job is only marked here, not deleted. A missing job, or one of another type under that
  // name, gives false.
  job->set_complete(true);
  TZQ_LOG_DBG(DBG_RES, "Marked job '%s' for completion", kQueryJob);
  return true;
}

// Works through the pending queries, each keyed by cluster name with its operation as the value.
// True means that nothing is left to send and the query job was found and marked complete.
bool Tessarine::query_controllers() {
  for (NVElem* e = controllers_list != nullptr ? controllers_list->head() : nullptr; e != nullptr;) {
    // The successor is taken first because most branches delete the element.
    NVElem* next = e->next();
    Cluster* c = Cluster::find(e->name());
    if (c == nullptr) {
      TZQ_LOG_APP(SEV_ERR, 40284, "Unknown cluster '%s' found.", e->name() != nullptr ? e->name() : "NULL");
      delete e;  // destroys its operation
    } else if (c->get_lastworking_ipaddr() == nullptr) {
      // The entry stays in the list, which keeps the job from being completed here, so a later run
      // can send the query once the address is known.
      TZQ_LOG_DBG(DBG_RES, "Cluster '%s' is not yet discovered. Will not send Controller query to the cluster for now.",
                  str(c->name()));
    } else if (e->vtype() == VTYPE_OBJECT) {
      char* text = static_cast<TZQOperation*>(e->getobject())->to_JSON();
      TZQ_LOG_DBG(DBG_RES, "Sending Controller query to cluster '%s' on address '%s'", str(c->name()),
                  c->get_lastworking_ipaddr());
      if (text != nullptr) {
        TZQMsgStruct msg(text, false);
        Cluster::post(&msg, c->get_uuid(), true);
      }
      // One attempt uses the entry up, whatever the post returns; a null text drops it as well.
      delete e;
    } else {
      delete e;
    }
    e = next;
  }
  if (controllers_list == nullptr || controllers_list->count() == 0) return remove_task_to_send_controller_query();
  return false;
}

bool Tessarine::add_job_for_tiers_reachability_check(bool vm_flag) {
  Task* task = static_cast<Task*>(get_in_progress_task());
  if (task == nullptr) return false;
  // The task id in the name gives each task its own timer, so one left from an earlier task does
  // not block the next.
  const std::string job_name = std::string("TIER_REACHABILITY_TIMER:") + name() + ":" + str(task->get_task_id());
  if (TZQTaskScheduler::find_task(job_name.c_str()) != nullptr) return false;
  s32 interval = vm_flag ? kPrecheckDelayVm : kPrecheckDelay;
  const s32 configured = static_cast<s32>(HostConfig::instance()->get_tier_reachability_timer_interval());
  // Without the flag, a configured 30 gives 40 and 60 gives 60; with it, 60 gives 120.
  if (configured > interval) interval = configured;
  TZQ_LOG_DBG(DBG_RES, "Adding job '%s' with interval '%d'", job_name.c_str(), interval);
  ControllerHB::add(job_name.c_str(), interval, 1, nullptr, name(), task->get_task_id(), false);
  return true;
}

bool Tessarine::reachability_timer_expired(ControllerHB* job) {
  if (job == nullptr) return false;
  bool started = false;
  Tessarine* t = find(job->get_tessarine_name());
  const char* id = job->get_task_id();
  Task* task = t != nullptr ? static_cast<Task*>(t->get_in_progress_task()) : nullptr;
  // The timer may outlive its task, so it acts only if the same task is still in progress and
  // still in its prechecks. Otherwise the job just completes.
  if (task != nullptr && *id != '\0' && task->get_task_id() != nullptr && strcmp(task->get_task_id(), id) == 0 &&
      task->get_state() == TASK_PRECHECKS_IN_PROGRESS) {
    // The pending cluster states are reset before the final try, which runs without an answering
    // cluster.
    task->reset_pending_cluster_states(true);
    started = t->try_initiate_inprogress_task(nullptr, true);
  }
  job->set_complete(true);
  return started;
}

bool Tessarine::send_vm_status_request(Cluster* cluster) {
  BusinessObject* vm = cluster != nullptr ? cluster->get_vm() : nullptr;
  if (vm == nullptr || cluster->name() == nullptr) return false;
  NVList* members = get_service_group_list();
  for (NVElem* e = members != nullptr ? members->head() : nullptr; e != nullptr; e = e->next()) {
    ServiceGroup* g = ServiceGroup::find(e->name());
    if (g == nullptr || g->cluster_name() == nullptr || strcmp(g->cluster_name(), cluster->name()) != 0) continue;
    // The first registered member on that cluster carries the request and its result is returned;
    // further members there are not asked. Without such a member the answer is false.
    return static_cast<VirtualMachine*>(vm)->initiate_status_request(g);
  }
  return false;
}
