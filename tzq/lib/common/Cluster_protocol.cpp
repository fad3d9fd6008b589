// The peer operations of object type "Cluster" and the cluster side of the controller
// protocol: what a cluster object does as the sender of a heartbeat, the queried cluster, the
// cluster to be notified or the silent controller.
//
// Who may move the controller: heartbeats, notifications and responses count only from a
// cluster of the Tessarine's controller list, and a controller query is answered only about
// the Tessarines the asking cluster takes part in.
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "lib/common/Cluster.h"
#include "lib/common/ControllerHB.h"
#include "lib/common/ObjectCache.h"
#include "lib/common/ServiceGroup.h"
#include "lib/common/TZQOperation.h"
#include "lib/common/Tessarine.h"
#include "lib/common/VirtualMachine.h"
#include "lib/commoncmd/HostConfig.h"
#include "lib/platform/HXCSystem.h"
#include "lib/primitives/Log.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/TZQMsgStruct.h"
#include "lib/primitives/TextDup.h"
#include "lib/primitives/VList.h"
#include "lib/schedtasks/TZQTaskScheduler.h"

namespace {

// Seconds a queried standby has to answer before its "QUERY_FROM_STANDBY:" job falls due.
constexpr s32 kQueryTimeout = 25;
constexpr s32 kTierQueryDelay = 60;
// Stands in when the configured retry interval is zero or negative.
constexpr s32 kDefaultNotificationInterval = 60;
// Stands in when the host configuration gives 0xFFFFFFFF as the heartbeat interval. A configured 0
// is used as it is.
constexpr s32 kDefaultHbInterval = 60;
constexpr u32 kVmCheckPeriod = 10;

// Can be null when no local name is configured. The role decisions below compare it through
// `same`, where null matches nothing.
const char* local_name() { return HostConfig::instance()->get_local_cluster_name(); }
Cluster* local_cluster() { return Cluster::find_by_name(local_name()); }
// Two nulls are not equal either. A Tessarine without a controller therefore does not match a host
// without a local cluster name, and nobody takes a role on the strength of two missing names.
bool same(const char* a, const char* b) { return a != nullptr && b != nullptr && strcmp(a, b) == 0; }
const char* str(const char* s) { return s != nullptr ? s : ""; }
// Callers subtract these times as u32, so a span across the wrap still comes out right: 5 -
// 0xFFFFFFFB is 10.
u32 now() { return HXCGetElapsedTime(1); }

// A new operation with the local cluster as its source; null when it cannot be made.
TZQOperation* sourced(const char* op_type, const char* obj_type) {
  TZQOperation* op = TZQOperation::create(op_type, obj_type);
  if (op == nullptr) return nullptr;
  HostConfig* hc = HostConfig::instance();
  // The receiver finds the sender by this name in `process_operation`. A name it has not
  // registered ends there with 40329 and the message has no effect.
  if (hc->get_local_cluster_name() != nullptr) op->set_source_cluster(hc->get_local_cluster_name());
  if (hc->get_host_name() != nullptr) op->set_source_system(hc->get_host_name());
  op->set_source_version();
  return op;
}

// Writes the operation, frees it and posts the text; whether the transport took it.
bool post_operation(TZQOperation* op, const char* uuid, bool verbose) {
  // The operation is freed on every path, also when no text could be made or the post fails, so a
  // caller must not touch it afterwards. The text is made first because it is built from the
  // operation.
  char* text = op->to_JSON();
  TZQOperation::destroy_and_delete(op);
  if (text == nullptr) return false;
  TZQMsgStruct msg(text, false);
  return Cluster::post(&msg, uuid, verbose);
}

bool post_text(char* text, const char* uuid, bool verbose) {
  if (text == nullptr) return false;
  TZQMsgStruct msg(text, false);
  return Cluster::post(&msg, uuid, verbose);
}

// The names of the cluster's Tessarines, copied: the list may change while they are handled.
std::vector<std::string> tessarines_of(const Cluster* c) {
  std::vector<std::string> out;
  NVList* list = c->get_tzq_list();
  for (NVElem* e = list != nullptr ? list->head() : nullptr; e != nullptr; e = e->next()) {
    out.emplace_back(e->name());
  }
  return out;
}

const char* name_of(const Cluster* c) { return c != nullptr ? c->name() : nullptr; }

// The discovery refresh of the management agent (the daemon's step when installed).
void refresh_discovery() {
  const ObjectCache::DaemonSteps& steps = ObjectCache::get_daemon_steps();
  if (steps.refresh_discovery != nullptr) {
    steps.refresh_discovery();
  } else {
    HostConfig::instance()->refresh_discovery(nullptr);
  }
}

// Whether the cluster holds a member group of the Tessarine or is in its controller list.
bool takes_part(const Tessarine* t, const Cluster* asker) {
  // A cluster without a name takes part in nothing, since both lists are searched by name.
  if (asker == nullptr || asker->name() == nullptr) return false;
  NVList clusters;
  t->get_cluster_list(&clusters);
  for (NVElem* e = clusters.head(); e != nullptr; e = e->next()) {
    if (strcmp(e->name(), asker->name()) == 0) return true;
  }
  // The controller list is searched as well because a controller need not hold a group of the
  // Tessarine, and it still has to get an answer to its query.
  NVList* list = t->get_controller_list();
  for (NVElem* e = list != nullptr ? list->head() : nullptr; e != nullptr; e = e->next()) {
    if (strcmp(e->name(), asker->name()) == 0) return true;
  }
  return false;
}

// Whether `c` is the Tessarine's preferred or backup controller (by name).
bool in_controller_list(const Tessarine* t, const Cluster* c) {
  // Either controller may be null: `name_of` turns that into a null name, which `same` does not
  // match. A preferred controller alone is thus enough for a match here; the demand for a complete
  // list is made in `speaks_for_controller`.
  Cluster* preferred = t->get_preferred_controller();
  Cluster* backup = t->get_backup_controller();
  return c != nullptr && (same(name_of(preferred), c->name()) || same(name_of(backup), c->name()));
}

// Whether what `source` says of the Tessarine's controller counts: only a cluster of its
// complete controller list speaks for it (40327 without one, a debug line for another sender).
bool speaks_for_controller(const Tessarine* t, const Cluster* source) {
  // Both entries must be set. With only a preferred controller c1 configured, even a message from
  // c1 itself is refused with 40327.
  if (t->get_preferred_controller() == nullptr || t->get_backup_controller() == nullptr) {
    TZQ_LOG_APP(SEV_WARN, 40327,
                "Received controller notification from cluster '%s', but Controller List is not set for the Tessarine '%s'",
                str(source->name()), t->name());
    return false;
  }
  if (in_controller_list(t, source)) return true;
  TZQ_LOG_DBG(DBG_RES, "Cluster '%s' is neither the Preferred Controller '%s' nor the Backup Controller '%s' for Tessarine '%s'",
              str(source->name()), str(name_of(t->get_preferred_controller())),
              str(name_of(t->get_backup_controller())), t->name());
  return false;
}

ControllerHB* find_job(const std::string& name) {
  // Null for a task of another class under that name as well as for an unknown name, so callers
  // can use the job's own methods after one null test.
  return dynamic_cast<ControllerHB*>(TZQTaskScheduler::find_task(name.c_str()));
}

// A protocol job of one interval and frequency 1 acting on `cluster` and `tessarine`, added
// unless one of that name exists, with the debug line under `tag`.
void add_job(const std::string& name, const char* cluster, const char* tessarine, s32 interval, bool at_front,
             int tag) {
  if (ControllerHB::add(name.c_str(), interval, 1, cluster, tessarine, nullptr, at_front) == nullptr) return;
  if (tag == DBG_RES2) {
    TZQ_LOG_DBG(DBG_RES2, "Adding job '%s'", name.c_str());
  } else {
    TZQ_LOG_DBG(DBG_RES, "Adding job '%s'", name.c_str());
  }
}

std::string notification_job(const char* cluster, const char* tessarine) {
  // The name is the job's only key: adding, looking up siblings and completing must all build it
  // here. `tessarine` must not be null, which the callers check before they get here; a null
  // cluster name becomes an empty part.
  return std::string("CONTROLLER_NOTIFICATION:") + str(cluster) + ":" + tessarine;
}

// The Tessarines of each cluster (by name) whose notification job waits for its response. A
// round of notifications to a cluster is one message naming all of them: a controller of many
// Tessarines then costs each peer one message (and one discovery refresh) a round, not one
// per Tessarine, which at start-up kept the peers too busy to answer anything else.
std::map<std::string, std::set<std::string>> awaiting_response;
// Of those, the ones a round of another job's has just named: their own next run sends
// nothing (the jobs that fall due together run in one pass, the first one names them all).
std::map<std::string, std::set<std::string>> named_by_other;

// One operation `option` to `c` naming the Tessarines (none: no object names).
void send_names(const Cluster* c, const char* option, const std::vector<std::string>& names, bool verbose) {
  // The result of the post is not passed on. For notifications a lost message is made good by the
  // job's next round; the other options are sent once.
  TZQOperation* op = sourced(option, "Cluster");
  if (op == nullptr) return;
  for (const std::string& t : names) {
    op->add_object_name(t.c_str());
    TZQ_LOG_DBG(DBG_RES, "Sending '%s' message to Cluster '%s' for Tessarine '%s'", option, c->get_uuid(), t.c_str());
    TZQ_LOG_DBG(DBG_RES2, "Sending '%s' message to Cluster '%s' for Tessarine '%s'", option, c->get_uuid(), t.c_str());
  }
  if (names.empty()) {
    TZQ_LOG_DBG(DBG_RES, "Sending '%s' message to Cluster '%s' for Tessarine '%s'", option, c->get_uuid(), "");
    TZQ_LOG_DBG(DBG_RES2, "Sending '%s' message to Cluster '%s' for Tessarine '%s'", option, c->get_uuid(), "");
  }
  post_operation(op, c->get_uuid(), verbose);
}

// Only sets the flag; the job object stays until the scheduler drops it. That lets a job's own run
// reach this, as `has_not_responded_to_query` does through `delete_task_for_query_timeout`,
// without the job being destroyed while it executes. An unknown name changes nothing.
void mark_complete(const std::string& name) {
  ControllerHB* job = find_job(name);
  if (job == nullptr) return;
  job->set_complete(true);
  TZQ_LOG_DBG(DBG_RES, "Marked job '%s' for completion", name.c_str());
}

}  // namespace

// --- Sending -----------------------------------------------------------------------------

void Cluster::send_message(const char* option, const char* tessarine, bool verbose) {
  if (option == nullptr) return;
  // A null Tessarine leaves the list empty, and the message then goes out without object names.
  // Reachability responses are sent that way.
  std::vector<std::string> names;
  if (tessarine != nullptr) names.emplace_back(tessarine);
  send_names(this, option, names, verbose);
}

void Cluster::send_reachability_query(const char* tessarine) {
  send_message("-cluster-reachability-query", tessarine, true);
}

void Cluster::send_reachability_response() { send_message("-cluster-reachability-response", nullptr, true); }

void Cluster::send_controller_notification_response(const char* tessarine) {
  send_message("-controller-notification-response", tessarine, true);
}

// Sends one message at once. The repetition until the peer answers comes from the job of
// `add_job_for_controller_notification`, which a caller adds separately.
void Cluster::notify_controller_change(const char* tessarine) {
  send_message("-controller-notification", tessarine, false);
}

// --- Receiving ---------------------------------------------------------------------------

char* Cluster::process_operation(TZQOperation* op, bool is_cli_op) {
  if (op == nullptr) return nullptr;
  // The acknowledgement does not depend on what the operation asks: no type, source or name is
  // examined and no state changes. The work happens in the call with `is_cli_op` true, whose
  // answer is null; replies to the peer are posted as messages of their own.
  if (!is_cli_op) {
    TZQOperation* ack = TZQOperation::create("-ack", "Cluster");
    if (ack == nullptr) return nullptr;
    char* text = ack->to_JSON();
    TZQOperation::destroy_and_delete(ack);
    return text;
  }
  const char* type = op->get_operation_type();
  // Replies are addressed by UUID, so the name in the message has to lead to a registered cluster
  // before any branch runs.
  Cluster* source = find_by_name(op->get_source_cluster());
  if (source == nullptr) {
    TZQ_LOG_APP(SEV_ERR, 40329, "Encountered NULL source cluster for '%s' message", str(type));
    return nullptr;
  }
  TZQ_LOG_DBG(DBG_RES, "Received '%s' from %s '%s'", str(type), source->object_label(), source->get_uuid());
  TZQ_LOG_DBG(DBG_RES2, "Received '%s' from %s '%s'", str(type), source->object_label(), source->get_uuid());
  // Tested only after the two log lines, so an operation without a type still leaves a trace.
  if (type == nullptr) return nullptr;
  if (strcmp(type, "-controller-query") == 0) {
    char* answer = get_controllers(op->get_object_names(), source);
    // Null when none of the queried Tessarines can be reported. The asker then receives no message
    // at all, not an empty response.
    if (answer != nullptr) {
      TZQ_LOG_DBG(DBG_RES, "Sending '%s' to %s '%s'", "-controller-response", source->object_label(),
                  source->get_uuid());
      post_text(answer, source->get_uuid(), true);
    }
  } else if (strcmp(type, "-controller-response") == 0) {
    // Stops the wait before the content is examined. A response that settles nothing still shows
    // that the standby is alive, so `has_not_responded_to_query` must not run for it.
    source->delete_task_for_query_timeout();
    update_controllers(op->get_objects(), source);
  } else if (strcmp(type, "-controller-notification") == 0) {
    process_controller_notification(op->get_object_names(), source);
  } else if (strcmp(type, "-controller-notification-response") == 0) {
    process_controller_notification_response(op->get_object_names(), source);
  } else if (strcmp(type, "-cluster-reachability-query") == 0) {
    source->send_reachability_response();
  }
  return nullptr;
}

// --- Virtual-machine liveness ------------------------------------------------------------

void Cluster::check_hb_status() {
  const u32 t = now();
  // This is called once per loop turn, so the test keeps the work to one sweep in more than 10
  // seconds: after a sweep at 100 the next can come at 111. The unsigned difference also holds
  // across a wrap of the clock.
  if (!(static_cast<u32>(t - last_check_time) > kVmCheckPeriod)) return;
  NVList communicators;
  ObjectCache::get_communicator_clusters(&communicators, TZQ_ACTIVE_CONTROLLER);
  const u32 configured = HostConfig::instance()->get_hb_interval();
  const u32 limit = configured == 0xFFFFFFFFu ? static_cast<u32>(kDefaultHbInterval) : configured;
  for (NVElem* e = communicators.head(); e != nullptr; e = e->next()) {
    if (e->vtype() != VTYPE_OBJECT) continue;
    Cluster* c = static_cast<Cluster*>(e->getobject());
    BusinessObject* vm = c->get_vm();
    // A false status means the silence has already been reported. It keeps a silent cluster from
    // causing a new status request at each sweep until a message from it sets the status back.
    if (!c->get_hb_status() || vm == nullptr) continue;
    // Strictly more than the limit: with 60 and a last message at 100, the cluster is not yet
    // expired at 160 but is at 161.
    if (!(static_cast<u32>(t - c->get_last_msg_recv_time()) > limit)) continue;
    // Only the groups of the cluster's first Tessarine are asked about.
    Tessarine* first = Tessarine::find(c->get_first_tessarine());
    NVList* members = first != nullptr ? first->get_service_group_list() : nullptr;
    for (NVElem* m = members != nullptr ? members->head() : nullptr; m != nullptr; m = m->next()) {
      ServiceGroup* g = ServiceGroup::find(m->name());
      // A Tessarine's groups may live on several clusters; only those on the silent one concern
      // its machine.
      if (g == nullptr || !same(g->cluster_name(), c->name())) continue;
      TZQ_LOG_APP(SEV_INFO, 40312, "The cluster '%s' has expired heartbeat time", str(c->name()));
      static_cast<VirtualMachine*>(vm)->initiate_status_request(g);
      // Set only once a matching group was found and asked about. With no such group the status
      // stays true, and the cluster is looked at again in the next sweep.
      c->set_hb_status(false);
    }
  }
  last_check_time = t;
}

void Cluster::credit_silence(u32 seconds) {
  const u32 t = now();
  NVList controllers, communicators;
  ObjectCache::get_controllers_from_ctrlist(&controllers);
  ObjectCache::get_communicator_clusters(&communicators, TZQ_ACTIVE_CONTROLLER);
  // A cluster can be in both lists. Without this record it would be credited twice, and real
  // silence of up to `seconds` would go unnoticed.
  std::vector<Cluster*> done;
  for (NVList* list : {&controllers, &communicators}) {
    for (NVElem* e = list->head(); e != nullptr; e = e->next()) {
      if (e->vtype() != VTYPE_OBJECT) continue;
      Cluster* c = static_cast<Cluster*>(e->getobject());
      if (std::find(done.begin(), done.end(), c) != done.end()) continue;
      done.push_back(c);
      u32 moved = c->get_last_msg_recv_time() + seconds;
      // The signed difference tells whether the credit runs into the future. With a last message
      // at 100, a credit of 30 and now 125, `moved` is 130, the difference is -5, and the time is
      // set to 125. A future time would make the unsigned silence elsewhere look huge and expire
      // the cluster at once.
      if (static_cast<s32>(t - moved) < 0) moved = t;
      c->set_last_msg_recv_time(moved);
    }
  }
}

void Cluster::heartbeat_with_controllers() {
  Cluster* local = local_cluster();
  // Only a cluster that is itself a virtual machine reports this way.
  if (local == nullptr || local->get_vm() == nullptr) return;
  NVList controllers;
  ObjectCache::get_controller_clusters(&controllers, TZQ_ACTIVE_CONTROLLER);
  // Returns without moving `last_hb_sent_time`, so a controller that becomes known after a long
  // gap gets its first message without waiting for half an interval.
  if (controllers.count() == 0) return;
  const u32 configured = HostConfig::instance()->get_hb_interval();
  const u32 interval = configured == 0xFFFFFFFFu ? static_cast<u32>(kDefaultHbInterval) : configured;
  const u32 t = now();
  // Half the interval leaves room before the controller's limit in `check_hb_status`. With 60 on
  // both sides a round goes out after 31 seconds, so there is time left when one message is late.
  if (!(static_cast<u32>(t - last_hb_sent_time) > interval / 2)) return;
  for (NVElem* e = controllers.head(); e != nullptr; e = e->next()) {
    if (e->vtype() != VTYPE_OBJECT) continue;
    Cluster* c = static_cast<Cluster*>(e->getobject());
    TZQOperation* op = sourced("-alive", "ObjectCache");
    if (op == nullptr) continue;
    if (post_operation(op, c->get_uuid(), true)) {
      TZQ_LOG_DBG(DBG_MSG, "Sent alive message to cluster [%s]", c->get_uuid());
    } else {
      TZQ_LOG_DBG(DBG_MSG, "Failed to send alive message to cluster [%s]", c->get_uuid());
    }
  }
  // Moves on even when posts failed. A controller that could not be reached is tried again in the
  // next round, not at each loop turn.
  last_hb_sent_time = t;
}

// --- Controller heartbeats and take-overs ------------------------------------------------

void Cluster::received_controller_heartbeat() {
  const char* local = local_name();
  // Taken once and used by both loops. `become_controller` runs inside the second one, so the
  // cluster's own list is not walked there.
  std::vector<std::string> names = tessarines_of(this);
  for (const std::string& n : names) {
    Tessarine* t = Tessarine::find(n.c_str());
    if (t == nullptr) continue;
    Cluster* standby = t->get_standby_controller();
    const char* controller = t->get_controller_cluster();
    // One Tessarine that has the local cluster as standby and the sender as controller makes the
    // heartbeat legitimate, and nothing else needs doing. Otherwise the sender claims a role that
    // the local records do not give it.
    if (standby != nullptr && controller != nullptr && same(standby->name(), local) && same(controller, name())) {
      return;
    }
  }
  TZQ_LOG_APP(SEV_INFO, 40326, "Received a false heartbeat from %s cluster", str(name()));
  for (const std::string& n : names) {
    Tessarine* t = Tessarine::find(n.c_str());
    if (t == nullptr) continue;
    Cluster* standby = t->get_standby_controller();
    Cluster* preferred = t->get_preferred_controller();
    // Picks the Tessarines where both sides believe they are the controller: the sender is the
    // standby here, yet it beats while the local cluster is recorded in the role.
    if (standby == nullptr || preferred == nullptr || standby != this || !same(t->get_controller_cluster(), local)) {
      continue;
    }
    // The preferred controller settles the conflict. With c1 preferred and c2 backup, c1 on
    // hearing c2 takes the role again and notifies the others, while c2 on hearing c1 only logs
    // 40321. If both acted, they would keep notifying each other.
    if (!same(preferred->name(), local)) {
      TZQ_LOG_APP(SEV_INFO, 40321, "Local cluster '%s' will NOT take over the controller role for tzq %s",
                  str(local), t->name());
    } else if (t->get_build_state() == TZQ_RUNNING) {
      TZQ_LOG_APP(SEV_INFO, 40325, "Local cluster '%s' will take over the controller role for tzq %s",
                  str(local), t->name());
      become_controller(t->name());
    }
  }
}

void Cluster::has_not_sent_hb() {
  const char* local = local_name();
  for (const std::string& n : tessarines_of(this)) {
    Tessarine* t = Tessarine::find(n.c_str());
    if (t == nullptr) continue;
    Cluster* standby = t->get_standby_controller();
    const char* controller = t->get_controller_cluster();
    // The local cluster acts only as the standby of a controller that is recorded as this silent
    // cluster. Silence of a cluster in another role changes nothing, and neither does silence of a
    // controller whose standby is elsewhere.
    if (standby == nullptr || controller == nullptr || !same(controller, name()) || !same(standby->name(), local)) {
      continue;
    }
    TZQ_LOG_APP(SEV_INFO, 40312, "The cluster '%s' has expired heartbeat time", str(name()));
    TZQ_LOG_APP(SEV_INFO, 40313, "Local Cluster '%s' is taking over Controller Role for Tessarine '%s'",
                str(local), t->name());
    // Nothing is known any more about groups on the silent cluster, so they become unknown before
    // the new controller starts to act on states. This covers the groups of all the cluster's
    // Tessarines, not just the one handled in this turn.
    reset_service_group_states();
    become_controller(t->name());
  }
}

void Cluster::has_not_responded_to_query() {
  // Ends the wait first, so that this one expiry is acted on once and the job does not run again.
  delete_task_for_query_timeout();
  const char* local = local_name();
  for (const std::string& n : tessarines_of(this)) {
    Tessarine* t = Tessarine::find(n.c_str());
    if (t == nullptr) continue;
    Cluster* standby = t->get_standby_controller();
    const char* controller = t->get_controller_cluster();
    // The reverse of `has_not_sent_hb`: here the silent cluster is the standby and the local one
    // is already recorded as controller. It had asked whether the standby took over in the
    // meantime; without an answer it goes on in the recorded role, and `become_controller` makes
    // the Tessarine running.
    if (standby != this || controller == nullptr || !same(controller, local)) continue;
    TZQ_LOG_APP(SEV_INFO, 40314, "The Cluster '%s' has not responded to Controller query message", str(name()));
    TZQ_LOG_APP(SEV_INFO, 40313, "Local Cluster '%s' is taking over Controller Role for Tessarine '%s'",
                str(local), t->name());
    become_controller(t->name());
  }
}

// Uses nothing of the object it is called on: the role goes to the local cluster whether the call
// is made on the silent controller, the standby or the source of a response.
void Cluster::become_controller(const char* tessarine) {
  Tessarine* t = tessarine != nullptr && *tessarine != '\0' ? Tessarine::find(tessarine) : nullptr;
  if (t == nullptr) {
    TZQ_LOG_APP(SEV_WARN, 40320, "Encountered unknown Tessarine '%s'", str(tessarine));
    return;
  }
  const char* local = local_name();
  // State and controller are set before the jobs are made, so a notification does not go out while
  // the local records still name another controller.
  t->set_build_state(TZQ_RUNNING);
  t->set_controller_cluster(local);
  NVList clusters;
  t->get_cluster_list(&clusters);
  for (NVElem* e = clusters.head(); e != nullptr; e = e->next()) {
    if (same(e->name(), local)) continue;
    Cluster* c = find_by_name(e->name());
    // No message is sent here; each peer gets a job that notifies it and repeats until it
    // responds. A listed cluster that is not registered is skipped, as there is no daemon to
    // address.
    if (c != nullptr) c->add_job_for_controller_notification(t->name());
  }
}

// --- Controller queries ------------------------------------------------------------------

void Cluster::query_tzq_controller(const char* tessarine, NVList* pending) {
  if (tessarine == nullptr || pending == nullptr) return;
  // One operation per peer collects the names: querying c2 about t1 and then t2 leaves a single
  // entry under its UUID with both. Nothing is posted here.
  NVElem* e = pending->inquire(get_uuid());
  TZQOperation* op = nullptr;
  if (e != nullptr && e->vtype() == VTYPE_OBJECT) {
    op = static_cast<TZQOperation*>(e->getobject());
  } else {
    op = sourced("-controller-query", "Cluster");
    if (op == nullptr) return;
    // Stored as a `BusinessObject` because the lookup above gets it back through that type and
    // casts it down to `TZQOperation`.
    pending->append(get_uuid(), static_cast<BusinessObject*>(op), 0);
  }
  TZQ_LOG_DBG(DBG_RES, "Sending '%s' message to Cluster '%s' for Tessarine '%s'", "-controller-query",
              get_uuid(), tessarine);
  op->add_object_name(tessarine);
}

char* Cluster::get_controllers(NVList* names, Cluster* asker) {
  if (names == nullptr || names->count() == 0) {
    TZQ_LOG_APP(SEV_WARN, 40317, "Encountered empty Tessarine list in controller query message");
    return nullptr;
  }
  // Made only when the first Tessarine can be reported, so a query about unknown ones alone yields
  // null and not an empty message.
  TZQOperation* answer = nullptr;
  for (NVElem* e = names->head(); e != nullptr; e = e->next()) {
    Tessarine* t = Tessarine::find(e->name());
    // A Tessarine the asker has no part in is not shown to it.
    if (t == nullptr || (asker != nullptr && !takes_part(t, asker))) {
      TZQ_LOG_APP(SEV_WARN, 40318, "Encountered unknown Tessarine '%s' in controller query message", e->name());
      continue;
    }
    const char* controller = t->get_controller_cluster();
    if (controller == nullptr) {
      TZQ_LOG_DBG(DBG_RES, "Tessarine '%s' has no controller to report", t->name());
      continue;
    }
    if (answer == nullptr) {
      answer = sourced("-controller-response", "Cluster");
      if (answer == nullptr) return nullptr;
    }
    TZQ_LOG_DBG(DBG_RES, "Cluster '%s' is the Controller for Tessarine '%s'", controller, t->name());
    // The object has to be added first, as the attribute is attached to it by name. The value is
    // the recorded controller, which may be the asker itself; `update_controllers` on the other
    // side handles that case.
    answer->add_object(t->name());
    answer->add_object_attribute(t->name(), "ControllerCluster", controller);
  }
  if (answer == nullptr) return nullptr;
  char* text = answer->to_JSON();
  TZQOperation::destroy_and_delete(answer);
  return text;
}

void Cluster::update_controllers(VList* objects, Cluster* source) {
  if (objects == nullptr || objects->count() == 0) {
    TZQ_LOG_APP(SEV_WARN, 40324, "Encountered empty Tessarine list in controller query response message");
    return;
  }
  if (source == nullptr) return;
  const char* local = local_name();
  for (VElem* v = objects->head(); v != nullptr; v = v->next()) {
    if (v->vtype() != VTYPE_NVLIST) continue;
    NVElem* name = v->getnvlist()->inquire("ObjectName");
    if (name == nullptr || name->vtype() != VTYPE_STR) continue;
    Tessarine* t = Tessarine::find(name->getstr());
    // Only a Tessarine still looking for its controller takes the answer. Once one response has
    // made it running, a later one cannot move the role.
    if (t == nullptr || t->get_build_state() != TZQ_DISCOVERING_CONTROLLER) continue;
    if (!speaks_for_controller(t, source)) continue;
    NVElem* attrs = v->getnvlist()->inquire("Attributes");
    if (attrs == nullptr || attrs->vtype() != VTYPE_VLIST) continue;
    for (VElem* a = attrs->getvlist()->head(); a != nullptr; a = a->next()) {
      if (a->vtype() != VTYPE_NVLIST) continue;
      NVElem* an = a->getnvlist()->inquire("AttributeName");
      NVElem* av = a->getnvlist()->inquire("Value");
      if (an == nullptr || an->vtype() != VTYPE_STR || strcmp(an->getstr(), "ControllerCluster") != 0) continue;
      if (av == nullptr || av->vtype() != VTYPE_STR) continue;
      const std::string value = av->getstr();
      // Three outcomes, for c1 having asked c2: "c2" makes c2 the controller here, "c1" makes the
      // local cluster take the role and notify the others, and the name of a third cluster is
      // ignored, leaving the Tessarine in its discovering state.
      if (same(value.c_str(), source->name())) {
        t->set_build_state(TZQ_RUNNING);
        // Compared before the new value is stored, so discovery is refreshed only when the
        // controller really changes.
        if (!same(value.c_str(), t->get_controller_cluster())) {
          t->set_controller_cluster(value.c_str());
          TZQ_LOG_DBG(DBG_RES, "Forking off the discovery");
          refresh_discovery();
        }
      } else if (same(value.c_str(), local)) {
        source->become_controller(t->name());
      }
    }
  }
}

// --- Notifications -----------------------------------------------------------------------

void Cluster::process_controller_notification(NVList* names, Cluster* source) {
  if (source == nullptr) return;
  if (names == nullptr || names->count() == 0) {
    TZQ_LOG_APP(SEV_WARN, 40323, "Encountered empty Tessarine list in controller notification message");
    return;
  }
  std::vector<std::string> accepted;
  for (NVElem* e = names->head(); e != nullptr; e = e->next()) {
    Tessarine* t = Tessarine::find(e->name());
    if (t == nullptr) {
      TZQ_LOG_APP(SEV_WARN, 40316, "Encountered unknown Tessarine '%s' in controller notification message",
                  e->name());
      continue;
    }
    // A refused Tessarine gets no place in the response, so the sender's job for it is not ended
    // by this message.
    if (!speaks_for_controller(t, source)) continue;
    // Two take-overs that cross (each side found the other silent at the same moment) would
    // each hand the role to the other, and neither would beat: the preferred controller that
    // holds the role keeps it. The backup is answered, so that it stops notifying; its
    // heartbeats then make the preferred one take the role once more and notify it.
    const char* local = local_name();
    // All three conditions are needed. A preferred controller that does not hold the role, or is
    // still discovering, accepts the notification like any other cluster.
    if (local != nullptr && same(name_of(t->get_preferred_controller()), local) &&
        same(t->get_controller_cluster(), local) && t->get_build_state() == TZQ_RUNNING) {
      TZQ_LOG_DBG(DBG_RES, "Local cluster '%s' is the Preferred Controller and keeps the Controller Role for Tessarine '%s'",
                  local, t->name());
      source->send_controller_notification_response(t->name());
      // The backup's notification may have reached the other clusters too, and they follow
      // it: every one of them hears again, now, who holds the role, and keeps hearing it
      // until it answers.
      NVList clusters;
      t->get_cluster_list(&clusters);
      for (NVElem* c = clusters.head(); c != nullptr; c = c->next()) {
        if (same(c->name(), local)) continue;
        Cluster* other = find_by_name(c->name());
        if (other == nullptr) continue;
        // The message goes out now and the job covers its loss. The job alone would leave the
        // moment of the first message to the scheduler.
        other->notify_controller_change(t->name());
        other->add_job_for_controller_notification(t->name());
      }
      continue;
    }
    t->set_build_state(TZQ_RUNNING);
    // Stored by name. From here on the sender's heartbeats count as legitimate wherever the local
    // cluster is the standby.
    t->set_controller_cluster(source->name());
    accepted.emplace_back(t->name());
  }
  // One response for every Tessarine the notification named and that was taken.
  if (!accepted.empty()) send_names(source, "-controller-notification-response", accepted, true);
  TZQ_LOG_DBG(DBG_RES, "Forking off the discovery");
  // Runs once per message however many Tessarines it names, and also when none of them was taken.
  refresh_discovery();
}

void Cluster::process_controller_notification_response(NVList* names, Cluster* source) {
  if (source == nullptr) return;
  if (names == nullptr || names->count() == 0) {
    TZQ_LOG_APP(SEV_WARN, 40330, "Encountered empty Tessarine list in controller notification response");
    return;
  }
  for (NVElem* e = names->head(); e != nullptr; e = e->next()) {
    Tessarine* t = Tessarine::find(e->name());
    if (t == nullptr) {
      TZQ_LOG_APP(SEV_WARN, 40331, "Encountered unknown Tessarine '%s' in controller notification response",
                  e->name());
      continue;
    }
    // Ends only the job for this sender and this Tessarine. When c1 notified c2 and c3, a response
    // from c2 leaves the notifications to c3 running. A name for which no job waits changes
    // nothing.
    source->remove_job_for_controller_notification(t->name());
  }
}

// --- The jobs ----------------------------------------------------------------------------

void Cluster::add_task_for_query_timeout() {
  // A second call while the job is there has no effect, so the 25 seconds count from the first
  // one.
  add_job(std::string("QUERY_FROM_STANDBY:") + str(name()), name(), nullptr, kQueryTimeout, false, DBG_RES);
}

void Cluster::delete_task_for_query_timeout() { mark_complete(std::string("QUERY_FROM_STANDBY:") + str(name())); }

void Cluster::add_job_for_controller_notification(const char* tessarine) {
  if (tessarine == nullptr) return;
  const std::string job_name = notification_job(name(), tessarine);
  // Recorded before the test for an existing job, so the Tessarine also joins the rounds of the
  // cluster's other jobs when its own job is already there. The set takes a repeated name once.
  awaiting_response[str(name())].insert(tessarine);
  if (TZQTaskScheduler::find_task(job_name.c_str()) != nullptr) return;
  // A mark left over from an earlier job would make the new job's first run send nothing.
  named_by_other[str(name())].erase(tessarine);
  // Read as signed so that a setting of 0xFFFFFFFF becomes -1 and falls under the default of 60,
  // together with 0.
  const s32 configured = static_cast<s32>(HostConfig::instance()->get_controller_notify_retry_interval());
  s32 interval = configured;
  if (interval <= 0) {
    TZQ_LOG_DBG(DBG_RES, "'%s' is not configured or set to '%d'. So using default value of '%d'",
                "CONTROLLER_NOTIFICATION_RETRY_INTERVAL", configured, kDefaultNotificationInterval);
    interval = kDefaultNotificationInterval;
  }
  add_job(job_name, name(), tessarine, interval, true, DBG_RES);
}

void Cluster::remove_job_for_controller_notification(const char* tessarine) {
  if (tessarine == nullptr) return;
  const auto waiting = awaiting_response.find(str(name()));
  if (waiting != awaiting_response.end()) {
    waiting->second.erase(tessarine);
    // A cluster with nothing left to answer keeps no entry. `waiting` is invalid after this erase
    // and must not be used below it.
    if (waiting->second.empty()) awaiting_response.erase(waiting);
  }
  const auto named = named_by_other.find(str(name()));
  // Drops the mark of a round that had named this Tessarine, so it cannot silence a later
  // notification.
  if (named != named_by_other.end()) named->second.erase(tessarine);
  mark_complete(notification_job(name(), tessarine));
}

void Cluster::add_job_to_query_tier() {
  // One job per cluster: further calls before it has run do not postpone it or add a second
  // request.
  add_job(std::string("QUERY_UNREACHABLE_TIERS:") + str(name()), name(), nullptr, kTierQueryDelay, false, DBG_RES2);
}

void Cluster::controller_notification_timer_expired(ControllerHB* job) {
  if (job == nullptr) return;
  const char* cluster = job->get_cluster_name();
  Cluster* c = *cluster != '\0' ? find_by_name(cluster) : nullptr;
  // The job knows its cluster by name only, so a cluster that was removed or renamed is simply not
  // found and nothing is sent.
  if (c == nullptr) return;
  const std::string tessarine = job->get_tessarine_name();
  std::set<std::string>& named = named_by_other[cluster];
  // Erasing the mark uses it up, so exactly one run is skipped. With t1, t2 and t3 waiting for c2
  // and due together, the job of t1 sends all three names and marks t2 and t3; their runs end
  // here, and in the next round t1 names them all again.
  if (named.erase(tessarine) != 0) return;
  // This job's Tessarine, then every other one whose notification to the cluster still waits
  // for its response (its job is there and not complete).
  std::vector<std::string> names{tessarine};
  const auto waiting = awaiting_response.find(cluster);
  if (waiting != awaiting_response.end()) {
    for (const std::string& other : waiting->second) {
      if (other == tessarine) continue;
      ControllerHB* sibling = find_job(notification_job(cluster, other.c_str()));
      // The waiting set alone is not enough: a job that is gone or already complete will not run
      // again, so its Tessarine is not named and no mark is left for it.
      if (sibling == nullptr || sibling->complete()) continue;
      names.push_back(other);
      named.insert(other);
    }
  }
  // The job is not completed here. It repeats at its interval until the response removes it
  // through `remove_job_for_controller_notification`.
  send_names(c, "-controller-notification", names, false);
}

void Cluster::query_state_timer_expired(ControllerHB* job) {
  if (job == nullptr) return;
  const char* cluster = job->get_cluster_name();
  Cluster* c = *cluster != '\0' ? find_by_name(cluster) : nullptr;
  if (c != nullptr) {
    TZQ_LOG_DBG(DBG_RES2, "Requesting state update from '%s' '%s'.", c->object_label(), str(c->name()));
    ObjectCache::notify_request_state_update(c->get_uuid());
  }
  // One request is all this job makes, so it completes also when the cluster no longer exists.
  // Without this it would ask again after each interval.
  job->set_complete(true);
}
