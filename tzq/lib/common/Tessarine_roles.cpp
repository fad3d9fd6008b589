// The controller roles of a Tessarine: its controller list (preferred, backup), standby and
// resiliency switch, taking the controller from the list, the computation of the local
// cluster's role that starts the controller discovery, the answer that sends a tool to the
// controller, and the start of a task that waited for the reachability of other clusters.
#include <strings.h>

#include <cstring>
#include <set>
#include <string>

#include "lib/common/Cluster.h"
#include "lib/common/ObjectCache.h"
#include "lib/common/ServiceGroup.h"
#include "lib/common/Task.h"
#include "lib/common/Tessarine.h"
#include "lib/commoncmd/HostConfig.h"
#include "lib/config/JSONGenerator.h"
#include "lib/primitives/HXCStrBuffer.h"
#include "lib/primitives/Log.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/TextDup.h"
#include "lib/primitives/VList.h"

namespace {

const char* local_name() { return HostConfig::instance()->get_local_cluster_name(); }
// Lets a null text go to "%s" and strcmp, which both need a real string.
const char* str(const char* s) { return s != nullptr ? s : ""; }

// Tessarines already reported for having neither a complete list nor a controller.
std::set<std::string>& reported_without_controller() {
  // Built at the first call and kept until the process ends. It holds copies of the names, so an
  // entry stays valid after its Tessarine is removed.
  static std::set<std::string> names;
  return names;
}

// Gives null for a task that has left the prechecks as well as for no task at all. A late answer
// therefore cannot start, or fail, a task that is already running or over.
Task* in_progress_in_prechecks(const Tessarine* t) {
  Task* task = static_cast<Task*>(t->get_in_progress_task());
  return task != nullptr && task->get_state() == TASK_PRECHECKS_IN_PROGRESS ? task : nullptr;
}

// The pending clusters' names joined with ",".
std::string joined(NVList* pending) {
  // A null list gives an empty text. Pending B and C give "B,C".
  std::string out;
  for (NVElem* e = pending != nullptr ? pending->head() : nullptr; e != nullptr; e = e->next()) {
    if (!out.empty()) out += ",";
    out += e->name();
  }
  return out;
}

// The n-th (0 or 1) name of a list of at least two names whose cluster is registered.
Cluster* listed_controller(NVList* list, int n) {
  // Goes by position, so it relies on set_controller_list storing the preferred name first. A list
  // cut down to one name by remove_ctrl_ctrllist gives null for both positions, although one name
  // is still in it.
  if (list == nullptr || list->count() < 2) return nullptr;
  NVElem* e = list->head();
  if (n == 1) e = e->next();
  return e != nullptr ? Cluster::find_by_name(e->name()) : nullptr;
}

}  // namespace

// A null or unregistered name leaves the current controller as it is, and the caller is not told.
// The role counts as lost only if the local cluster held it and the new name is another one; a
// change of letter case alone, "a" for "A", is no loss.
void Tessarine::set_controller_cluster(const char* controller) {
  if (controller == nullptr || Cluster::find_by_name(controller) == nullptr) return;
  const char* local = HostConfig::instance()->get_local_cluster_name();
  // Read before the attribute is replaced, because the comparison below needs the old controller.
  const char* before = get_controller_cluster();
  const bool lost = local != nullptr && before != nullptr && strcasecmp(before, local) == 0 &&
                    strcasecmp(controller, local) != 0;
  set_attribute("ControllerCluster", text_dup(controller), false);
  // Runs after the new controller is stored, so the role has already moved when the task ends.
  if (lost) fail_task_of_lost_role(controller);
}

// Tries each other cluster of this Tessarine right now. One that answers keeps its known states;
// one that does not has this Tessarine's group states there reset and is asked for them again by a
// queued job.
void Tessarine::refresh_reachability() {
  const char* local = HostConfig::instance()->get_local_cluster_name();
  NVList clusters;
  get_cluster_list(&clusters);
  for (NVElem* e = clusters.head(); e != nullptr; e = e->next()) {
    // The local cluster needs no connection. If the local name is unknown, no entry is taken for
    // the local one.
    if (e->name() == nullptr || (local != nullptr && strcasecmp(e->name(), local) == 0)) continue;
    Cluster* c = Cluster::find_by_name(e->name());
    if (c == nullptr || c->answers_connect_now()) continue;
    TZQ_LOG_APP(SEV_INFO, 0, "The cluster '%s' cannot be reached now; its service groups of %s '%s' are unknown",
                e->name(), "tessarine", str(name()));
    c->reset_service_group_states(name());
    c->add_job_to_query_tier();
  }
}

// Only the controller runs a task: once another cluster holds the role, nobody answers this
// one's subtasks any more (the group's clusters take them from the new controller only), so
// it fails now, naming where to start again, instead of waiting for its time-out.
void Tessarine::fail_task_of_lost_role(const char* controller) {
  Task* task = static_cast<Task*>(get_in_progress_task());
  if (task == nullptr || task->is_finished()) return;
  const std::string id = task->get_task_id() != nullptr ? task->get_task_id() : "";
  // If the task does not accept the failure, it gets no error text and no progress message, and
  // nothing is logged.
  if (!task->fail()) return;
  std::string why = std::string("Cluster ") + controller + " took over the controller role";
  task->set_error_message(why.c_str());
  auto s = [](const char* t) { return t != nullptr ? t : ""; };
  task->add_progress_message(
      "%s <b>%s</b> %s failed as cluster <b>%s</b> took over the controller role. Please rerun the command "
      "on cluster %s.",
      s(task->get_obj_type_str()), s(task->get_object_name()), s(task->get_type()), controller, controller);
  TZQ_LOG_APP(SEV_INFO, 0, "Task '%s' for %s '%s' has failed as cluster '%s' took over the controller role",
              id.c_str(), "tessarine", s(name()), controller);
}

namespace {

// "ControllerClusterList" in the configuration's form: {"Name", "value"} for each key.
VList* input_form(NVList* keys) {
  // The caller takes over the new list. Lists and texts made here are appended with 0. A key whose
  // value is not an integer is written as 0, which take_controller_settings passes over when it
  // reads this form back.
  VList* out = new VList();
  for (NVElem* e = keys->head(); e != nullptr; e = e->next()) {
    NVList* entry = new NVList();
    entry->append("Name", text_dup(e->name()), 0);
    entry->append("value", e->vtype() == VTYPE_S32 ? e->gets32() : static_cast<s32>(0));
    out->append(entry, 0);
  }
  return out;
}

}  // namespace

// Picks the names by their values, 1 for the preferred and 2 for the backup, whatever their order.
// {B: 2, A: 1} gives A, B; {A: 1, D: 3} has no backup and leaves no list at all. If a value occurs
// twice, the later name wins. The argument must not be the list held in controller_keys, which is
// freed before the argument is read.
void Tessarine::set_controller_list(NVList* list) {
  remove_attribute("ControllerClusterList");
  controller_keys.reset();
  if (list == nullptr) return;
  const char* preferred = nullptr;
  const char* backup = nullptr;
  for (NVElem* e = list->head(); e != nullptr; e = e->next()) {
    if (e->vtype() != VTYPE_S32) continue;
    if (e->gets32() == 1) preferred = e->name();
    if (e->gets32() == 2) backup = e->name();
  }
  if (preferred == nullptr || backup == nullptr) return;
  // The order of the two appends matters: listed_controller and set_controller_from_list take the
  // head as the preferred one.
  controller_keys.reset(new NVList(false, true));
  controller_keys->append(preferred, static_cast<s32>(1));
  controller_keys->append(backup, static_cast<s32>(2));
  // The attribute carries the same two names in the configuration's form, so a written snapshot
  // can be read back by take_controller_settings.
  set_attribute("ControllerClusterList", input_form(controller_keys.get()), false);
}

// Keeps a current controller that is in the list and otherwise moves to the preferred one. With
// the list A, B, a controller B stays and controller_changed becomes false; a controller D, or
// none, becomes A and the flag becomes true. compute_local_cluster_role starts a discovery only
// when the flag is set. Returns false, changing nothing, without two names.
bool Tessarine::set_controller_from_list() {
  NVList* list = get_controller_list();
  if (list == nullptr || list->count() < 2) return false;
  const char* controller = get_controller_cluster();
  if (controller != nullptr) {
    for (NVElem* e = list->head(); e != nullptr; e = e->next()) {
      if (strcasecmp(e->name(), controller) == 0) {
        controller_changed = false;
        return true;
      }
    }
  }
  // Copied, so the name does not depend on the list while the controller is being set.
  const std::string preferred = list->head()->name();
  set_controller_cluster(preferred.c_str());
  controller_changed = true;
  return true;
}

// Takes one name out of both the key list and the attribute; the controller itself is not changed.
// When one name remains, the list still exists but no longer gives a preferred or a backup
// controller.
void Tessarine::remove_ctrl_ctrllist(const char* cluster) {
  if (cluster == nullptr || controller_keys == nullptr) return;
  NVElem* e = controller_keys->inquire(cluster);
  if (e == nullptr) return;
  // Deleting the element also unlinks it, so the count below is that of the names left.
  delete e;
  remove_attribute("ControllerClusterList");
  if (controller_keys->count() == 0) {
    controller_keys.reset();
    return;
  }
  set_attribute("ControllerClusterList", input_form(controller_keys.get()), false);
}

Cluster* Tessarine::get_preferred_controller() const { return listed_controller(get_controller_list(), 0); }

Cluster* Tessarine::get_backup_controller() const { return listed_controller(get_controller_list(), 1); }

// Resiliency is on unless the attribute is an integer other than 0. A missing attribute or one of
// another type leaves it on.
bool Tessarine::is_controller_resiliency_enabled() const {
  NVElem* e = get_attribute("DisableControllerResiliency");
  return e == nullptr || e->vtype() != VTYPE_S32 || e->gets32() == 0;
}

// Decides for each Tessarine of the local cluster whom to ask about the controller, and collects
// the queries in controllers_list, which is rebuilt on each call. Returns false, with the former
// list untouched, if the local cluster is not registered.
bool Tessarine::compute_local_cluster_role() {
  const char* local = local_name();
  Cluster* local_cluster = Cluster::find_by_name(local);
  if (local_cluster == nullptr) return false;
  delete controllers_list;  // owns its pending operations
  controllers_list = new NVList();
  NVList* mine = local_cluster->get_tzq_list();
  for (NVElem* e = mine != nullptr ? mine->head() : nullptr; e != nullptr; e = e->next()) {
    Tessarine* t = find(e->name());
    if (t == nullptr) {
      TZQ_LOG_APP(SEV_ERR, 40333, "Internal error: tessarine [%s] of cluster [%s] is not registered", e->name(),
                  str(local_cluster->name()));
      continue;
    }
    Cluster* preferred = t->get_preferred_controller();
    Cluster* backup = t->get_backup_controller();
    // A listed name whose cluster is no longer registered gives null here too. Two names that lead
    // to the same cluster cannot back each other up and count as incomplete.
    if (preferred == nullptr || backup == nullptr || preferred == backup) {
      if (t->is_controller_resiliency_enabled()) {
        TZQ_LOG_APP(SEV_INFO, 40279,
                    "Tessarine '%s' has missing or partial '%s'. Controller Resiliency feature will not be available for this Tessarine.",
                    t->name(), "ControllerClusterList");
      } else {
        TZQ_LOG_APP(SEV_INFO, 40608, "Controller Resiliency feature is disabled for %s '%s'.", class_label(),
                    t->name());
      }
      // Without two controllers there is nobody to ask, so the discovery is skipped.
      t->set_build_state(TZQ_RUNNING);
      // The insertion is tried only if there is no controller, and its second value is true only
      // for a name not yet in the set. That keeps the warning to one, however often the role is
      // computed.
      if (t->get_controller_cluster() == nullptr &&
          reported_without_controller().insert(t->name()).second) {
        // Such a Tessarine has no cluster to run its tasks until a configuration names one.
        TZQ_LOG_APP(SEV_WARN, 40332,
                    "Tessarine '%s' has neither a complete '%s' nor a '%s'. No cluster controls it.",
                    t->name(), "ControllerClusterList", "ControllerCluster");
      }
      continue;
    }
    // A complete list clears the mark, so the warning can come again if the list is lost later.
    reported_without_controller().erase(t->name());
    // The controller in use is in the list, so it is kept without asking, and the build state is
    // left as it is.
    if (!t->has_controller_changed()) {
      TZQ_LOG_DBG(DBG_RES, "Controller has not changed for %s '%s'", class_label(), t->name());
      continue;
    }
    // With A preferred and B backup, A asks B, B asks A, and a third cluster C asks A first and
    // then B. Only the preferred cluster also sets a time-out for the answer.
    if (local != nullptr && strcmp(str(preferred->name()), local) == 0) {
      backup->query_tzq_controller(t->name(), controllers_list);
      backup->add_task_for_query_timeout();
    } else if (local != nullptr && strcmp(str(backup->name()), local) == 0) {
      preferred->query_tzq_controller(t->name(), controllers_list);
    } else {
      preferred->query_tzq_controller(t->name(), controllers_list);
      backup->query_tzq_controller(t->name(), controllers_list);
    }
    t->set_build_state(TZQ_DISCOVERING_CONTROLLER);
  }
  // The sending job is needed only if a query was collected. Otherwise the empty list is dropped,
  // so a null controllers_list means that nothing is being asked.
  if (controllers_list->count() > 0) {
    add_task_to_send_controller_query();
  } else {
    delete controllers_list;
    controllers_list = nullptr;
  }
  return true;
}

// Returns 1 if the local cluster is the controller and the operation runs here, 2 if the tool has
// to go to the controller, and 0 for a missing name or a failed conversion. Only with 2 does
// *answer get a text, which the caller frees with delete[].
s32 Tessarine::redirect_operation_to_controller(NVList* options, const char* controller, const char* tessarine,
                                                NVList* task_context, char** answer) {
  // Cleared first, so the caller finds null after a result of 0 or 1.
  if (answer != nullptr) *answer = nullptr;
  if (controller == nullptr || tessarine == nullptr) return 0;
  const char* local = local_name();
  if (local != nullptr && strcasecmp(controller, local) == 0) return 1;
  VList* entries = new VList();
  VList requests;
  NVList* request = new NVList();
  request->append("Name", const_cast<char*>(tessarine), 1);
  requests.append(request, 0);
  add_controller_details(entries, &requests);
  NVList doc;
  doc.append("ControllerClusters", entries, 0);
  // Only the names of the options travel, without their values: -ignore and -force, both with the
  // value 1, become ["-ignore", "-force"]. Without options the member is left out.
  if (options != nullptr) {
    VList* names = new VList();
    for (NVElem* e = options->head(); e != nullptr; e = e->next()) names->append(const_cast<char*>(e->name()), 1);
    doc.append("ControllerOperationOptions", names, 0);
  }
  // Appended with 1, unlike the lists made here: the context still belongs to the caller, who
  // deletes it.
  if (task_context != nullptr) doc.append("ControllerTaskContext", task_context, 1);
  HXCStrBuffer out(512);
  if (!JSONGenerator::convert(out, &doc, 0)) return 0;
  if (answer != nullptr) {
    *answer = out.detach();
  }
  return 2;
}

// Takes the answering cluster off the task's pending list and tells whether the task may start
// now. It is more than a question: a last try that still misses clusters, without -ignore, fails
// the task. A start is only permitted here; initiate_inprogress_task does it.
bool Tessarine::can_initiate_inprogress_task(Cluster* answered, bool final_try) {
  Task* task = in_progress_in_prechecks(this);
  if (task == nullptr) return false;
  const char* id = str(task->get_task_id());
  // An answer from a cluster that is not pending, or a repeated one, logs nothing, but the pending
  // list is still checked below.
  if (answered != nullptr && answered->name() != nullptr && task->remove_pending_cluster(answered->name())) {
    if (answered->get_vm() != nullptr) {
      TZQ_LOG_APP(SEV_INFO, 40600,
                  "The %s '%s' is alive or the virtual machine associated with it is offline. Checking if in-progress task '%s' for %s '%s' can be initiated.",
                  answered->object_label(), answered->name(), id, class_label(), name());
    } else {
      TZQ_LOG_APP(SEV_INFO, 40601,
                  "The %s '%s' is alive. Checking if in-progress task '%s' for %s '%s' can be initiated.",
                  answered->object_label(), answered->name(), id, class_label(), name());
    }
  }
  NVList* pending = task->get_pending_cluster_list();
  if (pending != nullptr && pending->count() > 0) {
    const std::string names = joined(pending);
    const s32 count = pending->count();
    // Not the last try, so the task goes on waiting for the next answer or for its timer.
    if (!final_try) {
      TZQ_LOG_DBG(DBG_RES, "Cannot initiate inprogress task for '%s' '%s' yet. Reachability pending for %d clusters",
                  class_label(), name(), count);
      return false;
    }
    NVList* options = task->get_operation_options();
    // Only the presence of the option counts, not its value, and only at the last try; before that
    // even a task with -ignore waits.
    if (options != nullptr && options->inquire("-ignore") != nullptr) {
      TZQ_LOG_APP(SEV_INFO, 40602,
                  "Initiating in-progress task '%s' for %s '%s'. Ignoring the %d unreachable cluster(s) '%s' as user specified '%s' option.",
                  id, class_label(), name(), count, names.c_str(), "-ignore");
      return true;
    }
    // The task may go with its end; its texts are copied first.
    const std::string task_id = id;
    const std::string type_word = str(task->get_obj_type_str());
    const std::string object_name = str(task->get_object_name());
    const std::string type = str(task->get_type());
    TZQ_LOG_APP(SEV_INFO, 40607,
                "Task '%s' for %s '%s' has failed as cluster(s) '%s' could not be reached. Please rerun the command if you wish to continue ignoring unknown tiers.",
                task_id.c_str(), class_label(), name(), names.c_str());
    if (task->fail()) {
      task->add_progress_message(
          "%s <b>%s</b> %s failed as cluster(s) <b>%s</b> could not be reached. Please retry the operation if you wish to proceed ignoring any unreachable tiers.",
          type_word.c_str(), object_name.c_str(), type.c_str(), names.c_str());
    }
    return false;
  }
  TZQ_LOG_APP(SEV_INFO, 40604, "Initiating in-progress task '%s' for %s '%s'.", id, class_label(), name());
  return true;
}

bool Tessarine::initiate_inprogress_task(NVList* options) {
  Task* task = in_progress_in_prechecks(this);
  if (task == nullptr) return false;
  // Leaves the prechecks before the subtasks are made, so another answer arriving from now on
  // finds no waiting task and cannot start it twice.
  task->set_state(TASK_IN_PROGRESS);
  // Options given by the caller replace those stored in the task; they are not merged.
  NVList* opts = options != nullptr ? options : task->get_operation_options();
  const char* type = task->get_type();
  if (type != nullptr && strcmp(type, "Start") == 0) return start_subtasks(opts);
  if (type != nullptr && strcmp(type, "Stop") == 0) return stop_subtasks(opts);
  return false;
}

bool Tessarine::try_initiate_inprogress_task(Cluster* answered, bool final_try) {
  if (!can_initiate_inprogress_task(answered, final_try)) return false;
  return initiate_inprogress_task(nullptr);
}

// Reads the resiliency switch, the list and the controller from a configuration or a snapshot. A
// usable list wins over "ControllerCluster"; if the record has neither, the present list and
// controller stay.
void Tessarine::take_controller_settings(NVList* record) {
  if (record == nullptr) return;
  // Taken first, because the next line reads it: with resiliency off, the list in the record is
  // not looked at.
  acquire_attribute(record, "DisableControllerResiliency", VTYPE_S32, nullptr, false);
  const bool resilient = is_controller_resiliency_enabled();
  NVElem* list = record->inquire("ControllerClusterList");
  NVList collected;
  if (resilient && list != nullptr && list->vtype() == VTYPE_VLIST) {
    // The configuration's form gives each name its value; the form a daemon writes is the
    // list of names itself, the preferred first and the backup second.
    s32 position = 0;
    for (VElem* v = list->getvlist()->head(); v != nullptr; v = v->next()) {
      const char* n = nullptr;
      s32 value = 0;
      if (v->vtype() == VTYPE_STR) {
        n = v->getstr();
        // Counted before the name is looked up, so an unregistered name still uses up its place.
        // With Z unregistered, ["Z", "B"] gives B the value 2, not 1, and one name alone makes no
        // list.
        value = ++position;
      } else if (v->vtype() == VTYPE_NVLIST) {
        NVElem* ne = v->getnvlist()->inquire("Name");
        NVElem* ve = v->getnvlist()->inquire("value");
        if (ne != nullptr && ne->vtype() == VTYPE_STR) n = ne->getstr();
        if (ve != nullptr && ve->vtype() == VTYPE_S32) value = ve->gets32();
      }
      // A value of 0 stands for a missing one, or one that is not an integer.
      if (n == nullptr || value == 0 || Cluster::find_by_name(n) == nullptr) continue;
      // The first entry of a repeated name is kept.
      if (collected.inquire(n) == nullptr) collected.append(n, value);
    }
  }
  // Two names are not enough by themselves: {A: 1, D: 3} gets this far, but set_controller_list
  // finds no backup and stores nothing. set_controller_from_list then returns false, and the
  // record's own controller is taken.
  if (resilient && list != nullptr && collected.count() > 1) {
    set_controller_list(&collected);
    if (!set_controller_from_list()) {
      set_controller_list(nullptr);
      acquire_attribute(record, "ControllerCluster", VTYPE_STR, nullptr, false);
    }
  } else if (record->inquire("ControllerCluster") != nullptr) {
    set_controller_list(nullptr);
    acquire_attribute(record, "ControllerCluster", VTYPE_STR, nullptr, false);
  }
}

namespace {

// Called through a link that knows only the base class. The cast is not checked, so the object has
// to be a Tessarine. An answer is not a last try, hence the false.
bool try_initiate_link(BusinessObject* tzq, Cluster* cluster) {
  return static_cast<Tessarine*>(tzq)->try_initiate_inprogress_task(cluster, false);
}

void query_tier_link(Cluster* cluster) {
  if (cluster != nullptr) cluster->add_job_to_query_tier();
}

// The same cluster can be found both as a communicator and as a controller, so it is added once,
// compared by UUID.
void add_uuid(VList* out, Cluster* c) {
  if (c == nullptr) return;
  for (VElem* v = out->head(); v != nullptr; v = v->next()) {
    if (strcmp(v->getstr(), c->get_uuid()) == 0) return;
  }
  out->append(text_dup(c->get_uuid()), 0);
}

// The caller takes over the list and its copied UUIDs. Entries that do not hold an object are
// passed over.
VList* peer_clusters_link() {
  VList* out = new VList();
  NVList found;
  ObjectCache::get_communicator_clusters(&found, TZQ_ACTIVE_CONTROLLER);
  ObjectCache::get_communicator_clusters(&found, TZQ_STANDBY_CONTROLLER);
  ObjectCache::get_controller_clusters(&found, TZQ_ACTIVE_CONTROLLER);
  ObjectCache::get_controller_clusters(&found, TZQ_STANDBY_CONTROLLER);
  for (NVElem* e = found.head(); e != nullptr; e = e->next()) {
    if (e->vtype() == VTYPE_OBJECT) add_uuid(out, static_cast<Cluster*>(e->getobject()));
  }
  return out;
}

void schedule_heartbeats_link() {
  NVList standbys, controllers;
  ObjectCache::get_standby_from_ctrlist(&standbys, false);
  ObjectCache::get_controllers_from_ctrlist(&controllers);
  // One non-empty list is enough to schedule both heartbeat jobs.
  if (standbys.count() == 0 && controllers.count() == 0) return;
  Tessarine::add_hb_to_standby_task();
  Tessarine::add_hb_from_controller_task();
}

}  // namespace

// Each set of links is read, changed and written back, so links this code does not handle keep
// their values. Removal clears a link only if it still points to the function from here; one that
// was set by others meanwhile stays.
void Tessarine::install_controller_links(bool install) {
  Cluster::Links links = Cluster::get_links();
  if (install || links.try_initiate_inprogress_task == &try_initiate_link) {
    links.try_initiate_inprogress_task = install ? &try_initiate_link : nullptr;
  }
  Cluster::set_links(links);
  Task::Links task_links = Task::links();
  if (install || task_links.add_job_to_query_tier == &query_tier_link) {
    task_links.add_job_to_query_tier = install ? &query_tier_link : nullptr;
  }
  Task::set_links(task_links);
  ObjectCache::SnapshotClasses classes = ObjectCache::get_snapshot_classes();
  if (install || classes.peer_clusters == &peer_clusters_link) {
    classes.peer_clusters = install ? &peer_clusters_link : nullptr;
  }
  if (install || classes.schedule_heartbeats == &schedule_heartbeats_link) {
    classes.schedule_heartbeats = install ? &schedule_heartbeats_link : nullptr;
  }
  ObjectCache::set_snapshot_classes(classes);
}
