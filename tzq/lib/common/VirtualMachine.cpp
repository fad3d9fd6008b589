/*
 * Keeps virtual machines in a registry by id and carries out the starts and stops that tasks plan
 * for them. init() ties the class to clusters, hosts, subtasks and the snapshot reader through
 * function links, and destroy() takes these away. A machine holds one planned subtask per task id;
 * initiate_start() and initiate_stop() mark it initiated and launch a tier script. The outcome
 * comes back as a state, by update() or by the cluster's link, into change_state(), which ends the
 * subtasks that waited for it. Failures go through end_failed(), which for a start also fails the
 * group subtasks that depend on the machine.
 */
#include "lib/common/VirtualMachine.h"

#include <cstring>
#include <string>
#include <vector>

#include "lib/common/Cluster.h"
#include "lib/common/Host.h"
#include "lib/common/ObjectCache.h"
#include "lib/common/ServiceGroup.h"
#include "lib/common/Subtask.h"
#include "lib/common/TZQOperation.h"
#include "lib/common/Task.h"
#include "lib/commoncmd/HostConfig.h"
#include "lib/config/HXCErrorMsg.h"
#include "lib/primitives/CmdOperator.h"
#include "lib/primitives/HXCString.h"
#include "lib/primitives/Log.h"
#include "lib/primitives/LogSafe.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/TextDup.h"
#include "lib/primitives/TierOperation.h"
#include "lib/primitives/VList.h"

ObjectRegistry<VirtualMachine> VirtualMachine::registry("TZQ_VirtualMachine_Hash", 113);

namespace {

constexpr int kCat = HXC_MSG_CATEGORY;
// Custom flag on a subtask that holds its phase. The initiate methods go on only from the planned
// value and write the initiated one, which change_state() matches against the reported state.
constexpr const char* kOperationState = "IntendedOperationsState";
// Custom flag that counts the groups of one task still to go offline before the machine may stop;
// initiate_stop() counts it down.
constexpr const char* kRefCount = "VMSGRefCount";

bool empty(const char* text) { return text == nullptr || *text == '\0'; }
// For texts that go into a %s or a std::string, where a null pointer would be undefined behaviour.
const char* or_empty(const char* text) { return text != nullptr ? text : ""; }

const char* local_cluster_name() { return HostConfig::instance()->get_local_cluster_name(); }

// An integer as the JSON reader gives one.
bool int_of(const NVElem* e, s32* out) {
  // Null is accepted so that callers can pass the result of a lookup directly. Whenever false is
  // returned, *out is left as it was, and callers keep the default they put there.
  if (e == nullptr) return false;
  switch (e->vtype()) {
    case VTYPE_S8: *out = e->gets8(); return true;
    case VTYPE_S16: *out = e->gets16(); return true;
    case VTYPE_S32: *out = e->gets32(); return true;
    default: return false;
  }
}

const char* str_of(const NVList* record, const char* name) {
  NVElem* e = record->inquire(name);
  return e != nullptr && e->vtype() == VTYPE_STR ? e->getstr() : nullptr;
}

// Links installed while the registry exists.
BusinessObject* find_link(const char* id) { return VirtualMachine::find(id); }
void online_link(BusinessObject* vm) { static_cast<VirtualMachine*>(vm)->change_state(VM_ONLINE); }
// The machine is looked up by id at each call, so a subtask that outlives its machine ends without
// touching it.
void subtask_end_link(const char* id, Subtask* subtask) {
  VirtualMachine* vm = VirtualMachine::find(id);
  if (vm != nullptr) vm->subtask_end(subtask);
}
// False tells the caller that no machine took the failure, and the subtask is then left unchanged
// here.
bool failed_link(const char* id, Subtask* subtask, bool start, const char* why) {
  VirtualMachine* vm = VirtualMachine::find(id);
  if (vm == nullptr) return false;
  vm->end_failed(subtask, start, why);
  return true;
}
void host_link(Host* host) {
  VirtualMachine* vm = VirtualMachine::find(host->vmid());
  if (vm != nullptr) vm->set_host(host);
}
void host_unlink(Host* host) {
  VirtualMachine* vm = VirtualMachine::find(host->vmid());
  // Only the host that the machine points to may clear the pointer; otherwise the removal of an
  // earlier node with the same machine id would drop its successor.
  if (vm != nullptr && vm->get_host() == host) vm->set_host(nullptr);
}
BusinessObject* read_record(NVList* record, bool* exists) {
  return VirtualMachine::create_from_json_data(record, exists);
}
void sweep() { VirtualMachine::remove_deleted_vms(); }

// The link sets are read, changed and written back, so links in them that belong to other classes
// survive. Switching off writes null, which keeps other classes from calling into a registry that
// destroy() is about to take down.
void install(bool on) {
  Cluster::Links cl = Cluster::get_links();
  cl.find_vm = on ? &find_link : nullptr;
  cl.vm_online = on ? &online_link : nullptr;
  Cluster::set_links(cl);
  Subtask::Links sl = Subtask::links();
  sl.virtual_machine_subtask_end = on ? &subtask_end_link : nullptr;
  sl.virtual_machine_failed = on ? &failed_link : nullptr;
  Subtask::set_links(sl);
  if (on) {
    Host::set_vm_links(&host_link, &host_unlink);
  } else {
    Host::set_vm_links(nullptr, nullptr);
  }
  ObjectCache::SnapshotClasses classes = ObjectCache::get_snapshot_classes();
  classes.virtual_machine = on ? &read_record : nullptr;
  classes.remove_deleted_vms = on ? &sweep : nullptr;
  ObjectCache::set_snapshot_classes(classes);
}

char* no_updates() {
  HXCErrorMsg msg;
  msg.format_err_msg(kCat, 50065, "No updates found");
  return msg.to_response_JSON(false);
}

char* updated() {
  HXCErrorMsg msg;
  msg.format_success_msg(kCat, 50066, "Update Successful");
  return msg.to_response_JSON(false);
}

}  // namespace

// ---- Registry -------------------------------------------------------------------------------

bool VirtualMachine::init() {
  // The links are installed only once the registry is ready, since the functions behind them
  // search it.
  if (!registry.init()) return false;
  install(true);
  return true;
}

void VirtualMachine::destroy() {
  // The machines go first, while the registry can still list them, then the links, then the
  // registry itself.
  remove_all_vms();
  install(false);
  registry.destroy();
}

VirtualMachine* VirtualMachine::find(const char* id) { return registry.find(id); }

bool VirtualMachine::remove(VirtualMachine*& vm) { return registry.remove(vm); }

void VirtualMachine::remove_all_vms() {
  VList* all = registry.list();
  // The head is read afresh on each turn because remove() takes the entry out of the list;
  // stepping on with next() would read an entry that is gone.
  while (all != nullptr && all->head() != nullptr) {
    VirtualMachine* vm = static_cast<VirtualMachine*>(all->head()->getobject());
    remove(vm);
  }
}

void VirtualMachine::remove_deleted_vms() { registry.remove_stale(); }

VList* VirtualMachine::get_vms() { return registry.list(); }

// Finds the machine by id or makes it. For a machine that is already known only the name is
// refreshed: a different platform, type or admin URL in the call is not taken over. Null comes
// back when id, name, platform or type is empty, when the registry is not ready, or when it
// refuses the new machine.
VirtualMachine* VirtualMachine::create(const char* id, const char* name, const char* plat,
                                       const char* type, const char* adminurl, bool* exists) {
  // On this early return *exists is not written, so a caller must check the returned pointer
  // before it reads the flag.
  if (empty(id) || empty(name) || empty(plat) || empty(type) || !registry.ready()) return nullptr;
  VirtualMachine* vm = registry.find(id);
  if (exists != nullptr) *exists = vm != nullptr;
  if (vm == nullptr) {
    vm = new VirtualMachine(id, name, plat, type, adminurl);
    if (!registry.add(vm)) {
      delete vm;
      return nullptr;
    }
    // A node of a cluster that is this machine and was made before it is its host.
    VList* clusters = Cluster::get_clusters();
    // The outer loop also ends once a host is found, as the break leaves just the inner one.
    for (VElem* c = clusters != nullptr ? clusters->head() : nullptr; c != nullptr && vm->host == nullptr;
         c = c->next()) {
      NVList* hosts = static_cast<Cluster*>(c->getobject())->get_hostobjs_list();
      for (NVElem* h = hosts != nullptr ? hosts->head() : nullptr; h != nullptr; h = h->next()) {
        Host* candidate = h->vtype() == VTYPE_OBJECT ? static_cast<Host*>(h->getobject()) : nullptr;
        if (candidate != nullptr && strcmp(candidate->vmid(), vm->m_id) == 0) {
          vm->host = candidate;
          break;
        }
      }
    }
  }
  vm->set_name(name);
  // Clears the mark that remove_deleted_vms() goes by, so a machine named again by a snapshot
  // survives the sweep.
  vm->set_stale(false);
  return vm;
}

// Id, Type, Platform and Name must all be there as strings. A missing one rejects the record in
// silence, one of another kind is logged as well. AdminURL is optional: with the wrong kind it is
// logged and left out, and the machine is still made.
VirtualMachine* VirtualMachine::create_from_json_data(NVList* record, bool* exists) {
  if (record == nullptr) return nullptr;
  const char* values[4] = {};
  const char* const required[4] = {"Id", "Type", "Platform", "Name"};
  for (int i = 0; i < 4; ++i) {
    NVElem* e = record->inquire(required[i]);
    if (e == nullptr) return nullptr;
    if (e->vtype() != VTYPE_STR) {
      log_wrong_kind(required[i], "VirtualMachines");
      return nullptr;
    }
    values[i] = e->getstr();
  }
  const char* url = nullptr;
  NVElem* u = record->inquire("AdminURL");
  if (u != nullptr) {
    if (u->vtype() == VTYPE_STR) {
      url = u->getstr();
    } else {
      log_wrong_kind("AdminURL", "VirtualMachines");
    }
  }
  // The values stand in the order of required, not of the parameters: index 3 is the name, 2 the
  // platform and 1 the type.
  return create(values[0], values[3], values[2], values[1], url, exists);
}

// ---- The object -----------------------------------------------------------------------------

VirtualMachine::VirtualMachine(const char* id, const char* name, const char* plat,
                               const char* type, const char* adminurl) {
  // Each field starts as an empty text, so a null argument leaves a readable string behind.
  m_id[0] = m_name[0] = m_plat[0] = m_type[0] = m_adminurl[0] = '\0';
  if (id != nullptr) {
    hxcstrlcpy(m_id, id, kFieldSize);
    set_attribute("Id", text_dup(m_id), false);
  }
  if (name != nullptr) store_name(name);
  struct Field {
    const char* value;
    char* member;
    const char* attribute;
  } fields[] = {{plat, m_plat, "Platform"}, {type, m_type, "Type"}, {adminurl, m_adminurl, "AdminURL"}};
  // The attribute is made from the member after the copy, so both hold the same text even when a
  // long value was cut to kFieldSize. A null value, such as an absent admin URL, leaves the
  // attribute unset.
  for (const Field& f : fields) {
    if (f.value == nullptr) continue;
    hxcstrlcpy(f.member, f.value, kFieldSize);
    set_attribute(f.attribute, text_dup(f.member), false);
  }
  m_status = 1;
  set_online_sg_count(0);
}

VirtualMachine::~VirtualMachine() {
  delete subtasks;  // the values are borrowed: the subtasks stay their tasks'
  subtasks = nullptr;
  if (m_vms_entry != nullptr) {
    delete m_vms_entry;  // borrowed: unlinks only
    m_vms_entry = nullptr;
  }
}

// Gives the second non-empty piece between colons, or the whole name when there are fewer than
// two. "dc:here" gives "here", "a:b:c" gives "b", and "here" or ":here" come back unchanged.
std::string VirtualMachine::short_name(const char* name) {
  if (name == nullptr) return "";
  std::vector<std::string> pieces;
  for (const char* p = name; *p != '\0';) {
    const char* end = strchr(p, ':');
    size_t n = end != nullptr ? static_cast<size_t>(end - p) : strlen(p);
    if (n > 0) pieces.emplace_back(p, n);
    if (end == nullptr) break;
    p = end + 1;
  }
  return pieces.size() >= 2 ? pieces[1] : std::string(name);
}

// Name and VMName are written together here, so the short name cannot lag behind the full one.
void VirtualMachine::store_name(const char* name) {
  hxcstrlcpy(m_name, name, kFieldSize);
  set_attribute("Name", text_dup(m_name), false);
  set_attribute("VMName", text_dup(short_name(m_name).c_str()), false);
}

void VirtualMachine::set_name(const char* name) {
  if (name == nullptr) return;
  char cut[kFieldSize];
  // The new name is cut before the comparison. Otherwise a name longer than the field would differ
  // from its stored form on each call and be written again each time.
  hxcstrlcpy(cut, name, kFieldSize);
  if (strcmp(cut, m_name) == 0 && get_attribute("Name") != nullptr) return;
  store_name(cut);
}

// The state is kept as the VMState attribute, not in a member. A missing attribute or one that is
// not an integer reads as VM_UNKNOWN.
s32 VirtualMachine::get_state() const {
  s32 v = VM_UNKNOWN;
  return int_of(get_attribute("VMState"), &v) ? v : VM_UNKNOWN;
}

s32 VirtualMachine::get_online_sg_count() const {
  s32 v = 0;
  return int_of(get_attribute("OnlineSGCount"), &v) ? v : 0;
}

s32 VirtualMachine::visit_rt_attrs(RtAttrs& rt) const {
  rt.add("Status", static_cast<s32>(m_status));
  if (subtasks != nullptr) rt.add("Subtasks", subtasks);
  return 0;
}

// ---- Planned subtasks -----------------------------------------------------------------------

Subtask* VirtualMachine::get_planned_subtask(const char* task_id) const {
  if (subtasks == nullptr || empty(task_id)) return nullptr;
  NVElem* e = subtasks->inquire(task_id, true);
  return e != nullptr && e->vtype() == VTYPE_OBJECT ? static_cast<Subtask*>(e->getobject()) : nullptr;
}

// A machine takes one subtask per task: a second one for the same task id is refused, and the
// first stays. The subtask must already belong to a task, whose id becomes the key.
bool VirtualMachine::add_planned_subtask(Subtask* subtask) {
  if (subtask == nullptr || subtask->get_task() == nullptr) return false;
  const char* task_id = subtask->get_task()->get_task_id();
  if (empty(task_id)) return false;
  if (subtasks == nullptr) subtasks = new NVList();
  if (subtasks->inquire(task_id, true) != nullptr) return false;
  subtasks->append(task_id, static_cast<BusinessObject*>(subtask), 1);
  return true;
}

void VirtualMachine::forget(const char* task_id) {
  if (subtasks != nullptr && task_id != nullptr && subtasks->inquire(task_id, true) != nullptr) {
    NVElem* e = subtasks->detach_nvelem(task_id, true);
    delete e;  // the subtask is borrowed
  }
}

void VirtualMachine::subtask_end(Subtask* subtask) {
  if (subtask == nullptr || subtask->get_task() == nullptr) return;
  const char* task_id = subtask->get_task()->get_task_id();
  // Only the entry that is this subtask: another one of the same task stays planned.
  if (get_planned_subtask(task_id) == subtask) forget(task_id);
}

bool VirtualMachine::ignore_operation(const char* task_id, const char* reason) {
  Subtask* s = get_planned_subtask(task_id);
  if (s == nullptr) return false;
  std::string text = std::string("No action taken on virtual machine. ") + or_empty(reason);
  s->set_command_str(text.c_str());
  // Forgotten before it is ended, since ending a subtask may end its task and delete what the task
  // owns. The other paths that end a subtask here keep the same order.
  forget(task_id);
  s->ignore();
  return true;
}

// True means that the tier script was launched, not that the machine runs; that is learned later
// in change_state(). A second call for the same task finds the flag no longer planned and returns
// false without launching again.
bool VirtualMachine::initiate_start(ServiceGroup* group, const char* task_id) {
  Subtask* s = get_planned_subtask(task_id);
  if (s == nullptr || s->get_custom_flag(kOperationState) != VM_START_PLANNED) return false;
  // Set before the script is launched, so that a state reported from then on can be matched to
  // this subtask.
  s->set_custom_flag(kOperationState, VM_START_INITIATED);
  s->activate();
  s->get_task()->add_progress_message("Attempting to start virtual machine <b>%s</b> for service group <b>%s</b>",
                                      or_empty(vm_name()), group != nullptr ? or_empty(group->group_name()) : "");
  TZQ_LOG_APP(SEV_INFO, 50715, "Initiating start of virtual machine '%s' (id= '%s')", m_name, m_id);
  std::string why;
  if (initiate_operation("online", group, s, &why) == 1) return true;
  // No script runs to report back: the start would wait for the task's time-out.
  end_failed(s, true, why.c_str());
  return false;
}

// Called once per group of the task that went offline; the last call does the work. With a count
// of 3, the first two calls lower it to 2 and 1 and return false, and the third goes on to the
// checks below.
bool VirtualMachine::initiate_stop(ServiceGroup* group, const char* task_id) {
  Subtask* s = get_planned_subtask(task_id);
  if (s == nullptr) return false;
  const s32 refs = s->get_custom_flag(kRefCount);
  if (refs > 1) {
    // Other groups of the task are still to go offline.
    s->set_custom_flag(kRefCount, refs - 1);
    return false;
  }
  Task* task = s->get_task();
  // Groups outside this task may still run in the machine. The stop is then given up and its
  // subtask ignored, which is not a failure.
  if (get_online_sg_count() != 0) {
    TZQ_LOG_APP(SEV_INFO, 50706,
                "Virtual machine '%s' will not be stopped as there are one or more service groups running in the virtual machine",
                m_name);
    task->add_progress_message(
        "Skipping stop of virtual machine <b>%s</b> as there are other service groups online or partial on it",
        or_empty(vm_name()));
    ignore_operation(task_id, "One or more service groups are running in the virtual machine");
    return false;
  }
  if (s->get_custom_flag(kOperationState) != VM_STOP_PLANNED) return false;
  s->set_custom_flag(kOperationState, VM_STOP_INITIATED);
  // Nothing to launch, so no report would come to finish the subtask. It is completed here at
  // once, and the call counts as a success.
  if (get_state() == VM_OFFLINE) {
    s->set_command_str("Virtual machine is already offline");
    forget(task_id);
    s->completed();
    return true;
  }
  s->activate();
  task->add_progress_message("Attempting to stop virtual machine <b>%s</b> for service group <b>%s</b>",
                             or_empty(vm_name()), group != nullptr ? or_empty(group->group_name()) : "");
  TZQ_LOG_APP(SEV_INFO, 50714,
              "Initiating stop of virtual machine '%s' (id= '%s') as part of offline of service group '%s'",
              m_name, m_id, group != nullptr ? group->name() : "");
  std::string why;
  if (initiate_operation("offline", group, s, &why) == 1) return true;
  end_failed(s, false, why.c_str());
  return false;
}

// No subtask is tied to a query, so the script gets no task id and a failed launch shows only in
// the return value.
bool VirtualMachine::initiate_status_request(ServiceGroup* group) {
  TZQ_LOG_APP(SEV_INFO, 50716, "Getting status of virtual machine '%s' (id= '%s')", m_name, m_id);
  return initiate_operation("query", group, nullptr) == 1;
}

// Fills in the tier command and launches it; 1 means launched. The text in why is written only for
// another result, so callers read it just in that case.
s32 VirtualMachine::initiate_operation(const char* action, ServiceGroup* group, Subtask* subtask, std::string* why) {
  if (action == nullptr) return 0;
  TierOperation tier;
  // The platform chooses the tier, while the type of the machine goes along as the object type.
  tier.tier_type = m_plat;
  tier.obj_name = m_name;
  tier.obj_type = m_type;
  tier.action = action;
  tier.source_cluster = local_cluster_name();
  tier.vm_id = m_id;
  tier.sg_id = group != nullptr ? group->get_id() : nullptr;
  if (subtask != nullptr) {
    tier.task_id = subtask->get_task()->get_task_id();
    const s32 number = subtask->get_subtask_id();
    tier.subtask_id = number > 0 ? static_cast<u32>(number) : 0;
  }
  std::string error;
  const s32 started = CmdOperator::exec_tier_cmd(tier.to_cmd_opts(), &error);
  if (started != 1 && why != nullptr) *why = "its tier script " + error;
  if (group != nullptr && strcmp(action, "online") == 0) {
    // The groups of the machine's cluster are reported again once it runs.
    Cluster* c = Cluster::find_by_name(group->cluster_name());
    const char* uuid = c != nullptr ? c->get_uuid() : nullptr;
    if (uuid != nullptr) {
      ObjectCache::notify_request_state_update(uuid);
      TZQ_LOG_APP(SEV_INFO, 50710, "Requesting cluster '%s' for state update", uuid);
    }
  }
  return started;
}

void VirtualMachine::start_failed(Subtask* subtask, const char* why) { end_failed(subtask, true, why); }

// Ends a subtask whose start or stop went wrong and tells its task why. The order matters: the
// subtask is forgotten, dependent groups are marked, and the subtask's own failure comes last
// because it may end the task.
void VirtualMachine::end_failed(Subtask* subtask, bool start, const char* why) {
  if (subtask == nullptr) return;
  Task* task = subtask->get_task();
  const char* task_id = task->get_task_id();
  if (get_planned_subtask(task_id) == subtask) forget(task_id);
  const char* verb = start ? "start" : "stop";
  const std::string text =
      "The virtual machine '" + std::string(m_name) + "' did not " + verb + ": " + or_empty(why);
  subtask->set_msg_str(text.c_str());
  // A finished task gets no further failures or messages; just the subtask keeps the text.
  if (task->is_finished()) return;
  // The groups of the machine's cluster wait for its start: their online, sent to a cluster
  // whose machine is off, would be lost and the task would wait for its time-out. They fail
  // with the machine, each marked before the first failure ends the task and deletes the
  // planned. A stop comes after the task's groups of the machine went offline.
  Cluster* c = start && host != nullptr ? host->get_cluster() : nullptr;
  // The colon belongs to the prefix: for cluster vmc it is "vmc:", which matches the group vmc:app
  // but not vmc2:app. It stays empty for a stop or a machine without a known cluster, and then no
  // group is picked.
  const std::string prefix = c != nullptr && c->name() != nullptr ? std::string(c->name()) + ":" : std::string();
  std::vector<Subtask*> waiting;
  for (Subtask* s : task->get_subtasks()) {
    const char* type = s->get_object_type();
    const char* id = s->get_object_id();
    if (prefix.empty() || s == subtask || type == nullptr || strcmp(type, "ServiceGroup") != 0 || id == nullptr) continue;
    if (strncmp(id, prefix.c_str(), prefix.size()) == 0) waiting.push_back(s);
  }
  for (Subtask* s : waiting) {
    s->activate();
    // The state is set directly instead of calling failed(), so the task does not end while others
    // in this list are still to be marked.
    s->set_state(SUBTASK_FAILED);
    s->set_msg_str(text.c_str());
  }
  task->add_progress_message("Virtual machine <b>%s</b> did not %s", or_empty(vm_name()), verb);
  TZQ_LOG_APP(SEV_ERR, 0, "%s of virtual machine '%s' (id= '%s') for task %s failed: %s", start ? "Start" : "Stop",
              m_name, m_id, or_empty(task_id), log_safe(why).c_str());
  if (subtask->failed()) task->set_error_message(text.c_str());
}

void VirtualMachine::change_state(s32 state) {
  // The initiated subtasks this state finishes; each is looked up again before it ends, as
  // the end of one may end its task and with it what the task owns. A machine reported off
  // while its start runs did not start.
  if (subtasks != nullptr) {
    // Collected first, as ending a subtask takes its entry out of the list being walked. The task
    // id is copied because the entry that holds it is deleted.
    std::vector<std::pair<std::string, Subtask*>> done;
    std::vector<std::pair<std::string, Subtask*>> not_started;
    for (NVElem* e = subtasks->head(); e != nullptr; e = e->next()) {
      if (e->vtype() != VTYPE_OBJECT) continue;
      Subtask* s = static_cast<Subtask*>(e->getobject());
      const s32 op = s->get_custom_flag(kOperationState);
      // A planned subtask that is not yet initiated matches neither case and stays. VM_OFFLINE can
      // fill both lists, with a stop of one task and a start of another.
      if ((op == VM_START_INITIATED && state == VM_ONLINE) || (op == VM_STOP_INITIATED && state == VM_OFFLINE)) {
        done.emplace_back(e->name(), s);
      } else if (op == VM_START_INITIATED && state == VM_OFFLINE) {
        not_started.emplace_back(e->name(), s);
      }
    }
    for (auto& [task_id, s] : not_started) {
      if (get_planned_subtask(task_id.c_str()) == s) start_failed(s, "it is reported offline");
    }
    for (auto& [task_id, s] : done) {
      // The pointers are compared before s is used: if an earlier end took this subtask away, the
      // lookup no longer gives it and s is not followed.
      if (get_planned_subtask(task_id.c_str()) != s) continue;
      forget(task_id.c_str());
      s->get_task()->add_progress_message("Virtual machine <b>%s</b> %sed successfully", or_empty(vm_name()),
                                          or_empty(s->get_type()));
      s->completed();
    }
  }
  if (state != get_state()) {
    if (state == VM_ONLINE) {
      TZQ_LOG_APP(SEV_INFO, 50711, "Marking the virtual machine %s as online", m_name);
    } else if (state == VM_OFFLINE) {
      TZQ_LOG_APP(SEV_INFO, 50712, "Marking the virtual machine %s offline", m_name);
    }
  }
  // Stored after the comparison above, which needs the old state to log only real changes.
  set_state(state);
  Cluster* c = host != nullptr ? host->get_cluster() : nullptr;
  if (state != VM_OFFLINE || c == nullptr) return;
  // Nothing runs in a machine that is off.
  NVList groups;
  c->get_all_sgs(&groups);
  for (NVElem* e = groups.head(); e != nullptr; e = e->next()) {
    if (e->vtype() != VTYPE_OBJECT) continue;
    ServiceGroup* g = static_cast<ServiceGroup*>(e->getobject());
    // Groups that are already offline are passed over, so a repeated report does not change them
    // again.
    if (g->is_offline()) continue;
    TZQ_LOG_APP(SEV_INFO, 50713, "Marking the service group %s offline, because virtual machine %s is offline",
                g->name(), m_name);
    g->change_state(SG_OFFLINE, 0);
  }
}

bool VirtualMachine::try_initiate_inprogress_tasks() {
  Cluster* c = host != nullptr ? host->get_cluster() : nullptr;
  return c != nullptr && c->try_initiate_inprogress_tasks();
}

// ---- Operations -----------------------------------------------------------------------------

char* VirtualMachine::process_operation(TZQOperation* op, bool is_cli_op) {
  if (op == nullptr) return nullptr;
  // An operation that does not come in as a tool's is answered with an acknowledgement alone;
  // nothing in it is applied here.
  if (!is_cli_op) {
    TZQOperation* ack = TZQOperation::create("-ack", "VirtualMachine");
    char* text = ack->to_JSON();
    TZQOperation::destroy_and_delete(ack);
    return text;
  }
  const char* type = op->get_operation_type();
  if (type == nullptr || strcmp(type, "-update") != 0) return nullptr;
  // A tool of this host speaks for the local tier script; a peer only for the machine its
  // own cluster is.
  return update(op->get_objects(), op->is_cli_operation() ? nullptr : op->get_source_cluster());
}

// A null sender stands for a tool on this host and is accepted. Otherwise the sender must be the
// local cluster or the one whose node runs in this machine: vmc may report on its own machine,
// while a cluster A may not.
bool VirtualMachine::may_be_updated_by(const char* sender) const {
  if (sender == nullptr) return true;
  const char* local = local_cluster_name();
  if (local != nullptr && strcmp(local, sender) == 0) return true;
  const Cluster* c = host != nullptr ? host->get_cluster() : nullptr;
  return c != nullptr && c->name() != nullptr && strcmp(c->name(), sender) == 0;
}

// Applies records that name a machine in ObjectName and list AttributeName and Value pairs under
// Attributes. Records for unknown machines, attributes of other names and values that are not
// integers are skipped, and the rest is still applied.
char* VirtualMachine::update(VList* objects, const char* sender) {
  if (objects == nullptr) return no_updates();
  for (VElem* v = objects->head(); v != nullptr; v = v->next()) {
    if (v->vtype() != VTYPE_NVLIST) continue;
    NVList* record = v->getnvlist();
    VirtualMachine* vm = find(str_of(record, "ObjectName"));
    if (vm == nullptr) continue;
    if (!vm->may_be_updated_by(sender)) {
      TZQ_LOG_DBG(DBG_MSG, "Update of virtual machine %s from cluster %s is not taken", vm->m_name, sender);
      continue;
    }
    NVElem* attrs = record->inquire("Attributes");
    // The state is held back until the attributes of the record are read, so a new OnlineSGCount
    // is in place before change_state() ends subtasks, whatever their order. A separate flag is
    // needed because 0 may itself be a reported value.
    bool has_state = false;
    s32 state = 0;
    for (VElem* a = attrs != nullptr && attrs->vtype() == VTYPE_VLIST ? attrs->getvlist()->head() : nullptr;
         a != nullptr; a = a->next()) {
      if (a->vtype() != VTYPE_NVLIST) continue;
      NVList* attr = a->getnvlist();
      const char* name = str_of(attr, "AttributeName");
      s32 value = 0;
      if (name == nullptr || !int_of(attr->inquire("Value"), &value)) continue;
      if (strcmp(name, "VMState") == 0) {
        state = value;
        has_state = true;
      } else if (strcmp(name, "OnlineSGCount") == 0) {
        vm->set_online_sg_count(value);
        TZQ_LOG_DBG(DBG_POLICY, "Updating online service group count %d for the virtual machine %s", value,
                    vm->m_name);
      }
    }
    if (has_state) {
      vm->change_state(state);
      // With the machine off, tasks of its cluster that waited for this may go on.
      if (state == VM_OFFLINE) vm->try_initiate_inprogress_tasks();
    }
  }
  // Success is answered even if no record matched; only a null list gives "No updates found".
  return updated();
}
