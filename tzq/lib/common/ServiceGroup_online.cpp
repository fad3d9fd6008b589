// A service group's side of every online, offline and clear: the planning of a start's or
// stop's subtask, the initiation of the action (the tier script or the cluster command for a
// group of the local cluster, a peer operation to the daemon of any other group's cluster),
// the tests whether neighbours in the dependency graph stand in the way, and the list of the
// subtasks that wait for the group.
//
// Nothing here waits for the action: commands run in the background and peer operations are
// only queued. Every command is an argument vector.
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "lib/common/Cluster.h"
#include "lib/common/Dependency.h"
#include "lib/common/ServiceGroup.h"
#include "lib/common/Subtask.h"
#include "lib/common/TZQOperation.h"
#include "lib/common/VirtualMachine.h"
#include "lib/common/Task.h"
#include "lib/common/Tessarine.h"
#include "lib/commoncmd/HostConfig.h"
#include "lib/primitives/CmdOperator.h"
#include "lib/primitives/Log.h"
#include "lib/primitives/LogSafe.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/TZQMsgStruct.h"
#include "lib/primitives/TierOperation.h"
#include "lib/primitives/VList.h"

namespace {

// May be null: `peer_operation` tests it before use, and `run_tier_script` hands it on as the
// source cluster just as it is.
const char* local_cluster() { return HostConfig::instance()->get_local_cluster_name(); }

// Presence alone decides, so an option stored without a value, such as "-force", counts as given.
// A null list counts as one without arguments.
bool has_arg(NVList* args, const char* key) { return args != nullptr && args->inquire(key) != nullptr; }

// A missing key and a value of another type look the same to the caller: both give null. The
// pointer is the one the element hands out, so use it while the list lives.
const char* arg_str(NVList* args, const char* key) {
  NVElem* e = args != nullptr ? args->inquire(key) : nullptr;
  return e != nullptr && e->vtype() == VTYPE_STR ? e->getstr() : nullptr;
}

// On false `*out` is left untouched, which is why callers set their number to 0 first and test it
// for a positive value as well.
bool arg_s32(NVList* args, const char* key, s32* out) {
  NVElem* e = args != nullptr ? args->inquire(key) : nullptr;
  if (e == nullptr || e->vtype() != VTYPE_S32) return false;
  *out = e->gets32();
  return true;
}

// A new peer operation with the local cluster, host and version as its source.
TZQOperation* peer_operation(const char* op_type, const char* obj_type) {
  // The caller owns the result until it passes it to `post`, which frees it on every path. Nothing
  // may touch the operation after that call.
  TZQOperation* op = TZQOperation::create(op_type, obj_type);
  HostConfig* hc = HostConfig::instance();
  if (hc->get_local_cluster_name() != nullptr) op->set_source_cluster(hc->get_local_cluster_name());
  if (hc->get_host_name() != nullptr) op->set_source_system(hc->get_host_name());
  op->set_source_version();
  return op;
}

// What a subtask's request does when it is lost on its way to the group's cluster (no
// connection, a TLS failure, the deadline, an error answer): nothing else would ever end the
// subtask, so it fails at once with the reason and its task with it. The task and subtask are
// looked up again then, as either may have ended or gone meanwhile.
Cluster::SendFailed fail_subtask_when_lost(const Subtask* subtask, const char* request, const char* cluster) {
  // Everything the callback needs is copied into strings and a number now, because it may run when
  // the task, the subtask and the request's operation are gone. Null names become empty strings,
  // since a std::string must not be built from null.
  const std::string task_id = subtask->get_task()->get_task_id() != nullptr ? subtask->get_task()->get_task_id() : "";
  const s32 number = subtask->get_subtask_id();
  const std::string object = subtask->get_object_id() != nullptr ? subtask->get_object_id() : "";
  const std::string what = request;
  const std::string to = cluster != nullptr ? cluster : "";
  return [task_id, number, object, what, to](const char* why) {
    Task* task = Task::find_task(task_id.c_str(), nullptr);
    Subtask* s = task != nullptr ? task->get_active_subtask(number) : nullptr;
    // The number alone is not trusted to mean the same subtask: its object must still be the one
    // the request was for, and it must still be in SUBTASK_INITIATED. A subtask that has completed
    // or been rejected meanwhile keeps its result, and a late report of loss changes nothing.
    if (s == nullptr || task->is_finished() || s->get_state() != SUBTASK_INITIATED || s->get_object_id() == nullptr ||
        object != s->get_object_id()) {
      return;
    }
    const std::string text = "The " + what + " request to cluster " + to + " failed: " + (why != nullptr ? why : "");
    TZQ_LOG_APP(SEV_ERR, 0, "Subtask %d of task %s fails: %s", number, task_id.c_str(), log_safe(text).c_str());
    // The message is set before `failed()` is called, so the reason is already on the subtask when
    // its failure is passed on.
    s->set_msg_str(text.c_str());
    task->add_progress_message("The %s request to cluster <b>%s</b> failed", what.c_str(), to.c_str());
    // The task takes over the text just when `failed()` returns nonzero; otherwise the reason
    // stays on the subtask alone.
    if (s->failed()) task->set_error_message(text.c_str());
  };
}

// Queues the operation (freed here) to the daemon of `cluster`; with a subtask, its loss on
// the way fails the subtask.
bool post(TZQOperation* op, const Cluster* cluster, const Subtask* subtask = nullptr) {
  // Left empty unless a numbered subtask is given; the test of it further down chooses between the
  // watched and the plain way of sending.
  Cluster::SendFailed on_failed;
  if (subtask != nullptr && subtask->get_subtask_id() > 0) {
    // This has to come before the operation is destroyed, as the request's name is read from it.
    // The callback holds its own copy of that name.
    on_failed = fail_subtask_when_lost(subtask, op->get_operation_type(), cluster->name());
  }
  char* text = op->to_JSON();
  // The operation is freed before the text is tested, so a failed conversion to JSON does not leak
  // it.
  TZQOperation::destroy_and_delete(op);
  if (text == nullptr) return false;
  TZQMsgStruct msg(text, false);
  // True means that the message was queued, not that it arrived. A later loss reaches the subtask
  // through the callback; without a subtask nobody hears of it.
  if (on_failed) return Cluster::post_watched(&msg, cluster->get_uuid(), std::move(on_failed));
  return Cluster::post(&msg, cluster->get_uuid());
}

// Starts the tier script for one action on a local group: 1 when it was started.
s32 run_tier_script(ServiceGroup* group, const char* action, const char* option,
                    std::vector<std::string> option_words, NVList* args, Subtask* subtask) {
  // This command is generated just to learn whether it would be refused; it is not dispatched
  // here. A refused one ends the action with 0 before the tier script is started. The script
  // itself gets the group's full name, such as "local:web", while the command takes the bare
  // "web".
  CmdOperator cmd("xugrp", option, group->group_name(), true);
  cmd.generate();
  if (cmd.is_refused()) return 0;
  VList options;
  for (std::string& w : option_words) options.append(w.c_str(), 1);
  TierOperation tier;
  tier.tier_type = group->get_cluster_type();
  tier.obj_name = group->name();
  tier.obj_type = "group";
  tier.action = action;
  tier.options = &options;
  // The script is told which task it works for. With a subtask that is a task of this cluster;
  // without one the request may have come from a peer, and the arguments name the peer's cluster,
  // task and subtask. SourceCluster "c3", TaskId "T-9" and SubtaskId 4 are passed on as they are,
  // while a subtask number of 0 or less is left out.
  if (subtask != nullptr) {
    tier.source_cluster = local_cluster();
    tier.task_id = subtask->get_task()->get_task_id();
    tier.subtask_id = static_cast<u32>(subtask->get_subtask_id());
  } else {
    tier.source_cluster = arg_str(args, "SourceCluster");
    tier.task_id = arg_str(args, "TaskId");
    s32 number = 0;
    if (arg_s32(args, "SubtaskId", &number) && number > 0) tier.subtask_id = static_cast<u32>(number);
  }
  return CmdOperator::exec_tier_cmd(tier.to_cmd_opts());
}

}  // namespace

// The comparison is exact: "True", an empty value and a missing attribute all mean no.
bool ServiceGroup::is_vm_start() const {
  const char* v = get_attribute_str("VMStart");
  return v != nullptr && strcmp(v, "true") == 0;
}

// Compared as strictly as the start switch. Both the planning and the initiation of an offline ask
// this before they touch the group's machine.
bool ServiceGroup::is_vm_stop() const {
  const char* v = get_attribute_str("VMStop");
  return v != nullptr && strcmp(v, "true") == 0;
}

// The subtask is found by its address, so it must be told here before it is freed. The loop
// returns right after deleting the element, because `v->next()` could not be read any more.
void ServiceGroup::subtask_end(Subtask* subtask) {
  if (subtask == nullptr || subtasks == nullptr) return;
  for (VElem* v = subtasks->head(); v != nullptr; v = v->next()) {
    if (v->getobject() == subtask) {
      delete v;
      return;
    }
  }
}

// The counters cover all children, whatever Tessarine they belong to, and settle the common case
// without a walk. If they object, the children are walked and just those in the named Tessarine
// can block. With one offline child that is in U alone, the answer is true for "T" but false for
// "U" and for null, where the counters decide alone.
bool ServiceGroup::can_online(const char* tessarine, bool ignore_unknown) {
  if (non_online_children == 0 && (unprobed_children == 0 || ignore_unknown)) return true;
  if (children == nullptr || children->head() == nullptr || tessarine == nullptr) return false;
  for (NVElem* e = children->head(); e != nullptr; e = e->next()) {
    ServiceGroup* child = static_cast<Dependency*>(e->getobject())->child();
    if (!child->is_part_of(tessarine) || child->is_online()) continue;
    // Reached just for a child inside the Tessarine that is not online. An unprobed one is passed
    // over on request; one known to be offline still blocks.
    if (child->is_unprobed() && ignore_unknown) {
      TZQ_LOG_DBG(DBG_RES, "Skipping unprobed child service group '%s'.", child->name());
      TZQ_LOG_APP(SEV_INFO, 50094, "Skipping unprobed child service group '%s'.", child->name());
      continue;
    }
    return false;
  }
  return true;
}

// Gives 1 to go ahead, 2 to wait and 3 to reject. The counters and a single holder give 1 at once.
// Otherwise the Tessarine is asked whether its own members allow the stop: if they do, what
// objects lies outside it, which is 3, or 1 with force. A group held by T and U without parents
// gives 3, and 1 when forced. An online parent within T gives 2 even with force.
s32 ServiceGroup::can_offline(bool force, const char* tessarine, bool ignore_unknown) {
  if (non_offline_parents == 0 && (unprobed_parents == 0 || ignore_unknown) &&
      (tzq_ref_count == 1 || force)) {
    return 1;
  }
  // Without a Tessarine, or with a name no longer found, nobody can be asked and the answer is 2.
  Tessarine* tzq = tessarine != nullptr ? Tessarine::find(tessarine) : nullptr;
  if (tzq != nullptr && tzq->can_offline_group(this, ignore_unknown)) return force ? 1 : 3;
  return 2;
}

// Returns 1 when the group is already online under a subtask or when the script or the peer
// request was started, and 0 when nothing was. It does not fail the subtask itself on 0;
// `plan_online` does that.
s32 ServiceGroup::initiate_online(NVList* args, Subtask* subtask) {
  if (group_name() == nullptr) return 0;
  // The shortcut needs a subtask that can be completed. Without one the action is started even for
  // an online group.
  if (subtask != nullptr && is_online()) {
    subtask->set_command_str("Service group is already online");
    subtask->completed();
    set_intended_operations_state(4);
    return 1;
  }
  // With the action flag set, a Firm child that is not online holds the group back. The intended
  // state goes to 12, the value `plan_online` uses for a group that waits, and 0 says that nothing
  // was started.
  if (get_action_flag() != 0) {
    if (!is_every_firm_child_online()) {
      set_intended_operations_state(12);
      TZQ_LOG_APP(SEV_INFO, 50074,
                  "Scheduling online of service group '%s'. The service group has at least one "
                  "Firm child which is not online.",
                  name());
      return 0;
    }
    TZQ_LOG_APP(SEV_INFO, 50073, "Initiating ONLINE of service group '%s' (policy initiated)",
                group_name());
    TZQ_LOG_DBG(DBG_POLICY, "Group '%s' has IState = [%d].", group_name(), get_istate());
  } else {
    TZQ_LOG_APP(SEV_INFO, 50005, "Initiating ONLINE of Group [%s]", group_name());
  }
  set_intended_operations_state(20);
  if (subtask != nullptr) {
    // The subtask carries the same number as the group. It must be activated before the request is
    // posted, since the callback for a lost request ignores a subtask that is not in
    // SUBTASK_INITIATED.
    subtask->set_custom_flag("IntendedOperationsState", 20);
    subtask->activate();
    // This word is for the progress message alone. Which action a local group really runs is
    // decided below by `tzqdr_operations`.
    const char* word = "online";
    if (get_global_flag() == 1 && get_remote_cluster_sg_state() == 3) {
      word = "recover";
    } else if (get_global_flag() == 1 && get_remote_cluster_sg_state() == 1) {
      word = "switch";
    }
    subtask->get_task()->add_progress_message("Attempting to %s service group <b>%s</b>", word,
                                              group_name());
  }
  if (is_local_group()) {
    // The returned option word picks the action. "-takeover" keeps the action "online" and adds
    // "takeover=1" ahead of "targetsys=-any"; "-switch" changes the action to "switch" and adds
    // nothing; any other word gives a plain online.
    const char* option = tzqdr_operations(args, subtask);
    const bool takeover = strcmp(option, "-takeover") == 0;
    const char* action = strcmp(option, "-switch") == 0 ? "switch" : "online";
    TZQ_LOG_APP(SEV_INFO, 50006, "Argument to Online Group=[%s]", option);
    std::vector<std::string> words;
    if (takeover) words.emplace_back("takeover=1");
    words.emplace_back("targetsys=-any");
    set_sg_online_start_time();
    s32 started = run_tier_script(this, action, option, std::move(words), args, subtask);
    TZQ_LOG_APP(SEV_INFO, 50007, "Online of Service Group [%s] initiated on local cluster.",
                group_name());
    return started;
  }
  Cluster* cluster = Cluster::find_by_name(cluster_name());
  bool sent = false;
  if (cluster != nullptr) {
    TZQOperation* op = peer_operation("-online", "ServiceGroup");
    op->add_object_name(name());
    // Arguments, when given, decide alone, even if the list is empty. The task's own options are
    // looked at just for a null list.
    bool with_switch = has_arg(args, "-switch");
    if (args == nullptr && subtask != nullptr) {
      NVList* options = subtask->get_task()->get_operation_options();
      with_switch = options != nullptr && options->inquire("-switch") != nullptr;
    }
    if (with_switch) op->add_oper_option("-switch");
    if (subtask != nullptr) {
      op->set_task_context(subtask->get_task()->get_task_id(), subtask->get_subtask_id());
    }
    // `op` is gone after this call, whatever it returns.
    sent = post(op, cluster, subtask);
  }
  // A cluster no longer registered has no daemon to ask: the online did not happen.
  if (!sent) {
    TZQ_LOG_APP(SEV_ERR, 50008, "Request to online Service Group %s on Cluster %s failed.",
                group_name(), cluster_name() != nullptr ? cluster_name() : "");
  }
  return sent ? 1 : 0;
}

// A group of another cluster is passed to its daemon before the test for sharing, which is applied
// to local groups alone. The result is 1 also for a rejection that was delivered, so 1 does not
// prove that the group goes offline.
s32 ServiceGroup::initiate_offline(NVList* args, Subtask* subtask) {
  if (group_name() == nullptr) return 0;
  if (subtask != nullptr && is_offline()) {
    subtask->set_command_str("Service group is already offline");
    subtask->completed();
    set_intended_operations_state(2);
    // If stopping the group should also stop its machine, the machine's part of the task would
    // wait for an offline that will not be reported. It is therefore told to ignore the operation.
    VirtualMachine* vm = is_vm_stop() ? static_cast<VirtualMachine*>(get_vm()) : nullptr;
    if (vm != nullptr) {
      subtask->get_task()->add_progress_message(
          "Skipping stop of virtual machine <b>%s</b> as contained service group <b>%s</b> is "
          "already offline",
          vm->name(), group_name());
      vm->ignore_operation(subtask->get_task()->get_task_id(),
                           "Contained service group is already offline");
    }
    return 1;
  }
  const char* tzq_name = arg_str(args, "TZQName");
  const bool force = has_arg(args, "-force");
  if (force) {
    TZQ_LOG_DBG(DBG_TRACE, "The -force option was passed for stop operation on service group %s.",
                name());
  }
  set_intended_operations_state(18);
  if (subtask != nullptr) {
    subtask->set_custom_flag("IntendedOperationsState", 18);
    subtask->activate();
    subtask->get_task()->add_progress_message("Attempting to offline service group <b>%s</b>",
                                              group_name());
  }
  const char* cluster = cluster_name() != nullptr ? cluster_name() : "";
  if (!is_local_group()) {
    Cluster* c = Cluster::find_by_name(cluster_name());
    bool sent = false;
    if (c != nullptr) {
      TZQOperation* op = peer_operation("-offline", "ServiceGroup");
      op->add_object_name(name());
      if (subtask != nullptr) {
        op->set_task_context(subtask->get_task()->get_task_id(), subtask->get_subtask_id());
      }
      if (force) op->add_oper_option("-force");
      if (tzq_name != nullptr) op->set_object_context(tzq_name);
      sent = post(op, c, subtask);
    }
    if (!sent) {
      TZQ_LOG_APP(SEV_ERR, 50010, "Request to offline Service Group %s on Cluster %s failed",
                  group_name(), cluster);
    }
    return sent ? 1 : 0;
  }
  // More than one entry means that several Tessarines hold the group. A stop in the name of one of
  // them is then refused unless forced. A request without "TZQName" does not act for a Tessarine
  // and goes ahead.
  NVList* holders = get_attribute_keylist("BusinessServiceList");
  const bool shared = holders != nullptr && holders->count() > 1;
  if (tzq_name == nullptr || force || !shared) {
    TZQ_LOG_APP(SEV_INFO, 50055, "Initiating offline of service group %s on cluster %s.",
                group_name(), cluster);
    return run_tier_script(this, "offline", "-offline", {"targetsys=-any"}, args, subtask);
  }
  TZQ_LOG_APP(SEV_WARN, 50095,
              "Service group %s will not be taken offline as it is shared between two or more "
              "tessarines. Any virtual machines will not be shutdown either",
              name());
  TZQ_LOG_APP(SEV_ERR, 50070,
              "Service group %s on cluster %s will not be taken offline as it is part of more "
              "than one tessarine.",
              group_name(), cluster);
  if (subtask != nullptr) {
    TZQ_LOG_APP(SEV_WARN, 50097, "Rejecting subtask %d of task %s", subtask->get_subtask_id(),
                subtask->get_task()->get_task_id());
    subtask->rejected(sg_offline_reject_msg);
    return 1;
  }
  const char* task_id = arg_str(args, "TaskId");
  s32 number = 0;
  Cluster* source = Cluster::find_by_name(arg_str(args, "SourceCluster"));
  // The answer needs a task id, a positive subtask number and a registered source cluster. If one
  // of them is missing there is nobody to answer, and 1 is returned with nothing sent.
  if (task_id == nullptr || !arg_s32(args, "SubtaskId", &number) || number <= 0 || source == nullptr) {
    return 1;
  }
  TZQOperation* op = peer_operation("-reject-subtasks", "Task");
  // The task is the object of the operation, and the number and the reason hang on it as
  // attributes. They go to the cluster that runs the task, which is not this one.
  op->add_object(task_id);
  op->add_object_attribute(task_id, "SubtaskId", number);
  op->add_object_attribute(task_id, "MsgStr", sg_offline_reject_msg);
  if (post(op, source)) return 1;
  TZQ_LOG_APP(SEV_ERR, 50099, "Request to reject Subtask %d of Task %s failed", number, task_id);
  return 0;
}

// Neither parameter is used: a clear changes no intended state and ends no subtask. A local group
// runs the cluster command directly instead of the tier script, and for a remote one nothing
// follows if the queued request is lost later.
s32 ServiceGroup::initiate_clear(NVList*, Subtask*) {
  if (group_name() == nullptr) return 0;
  if (is_local_group()) {
    CmdOperator cmd("xugrp", "-clear", group_name(), true);
    return cmd.dispatch();
  }
  Cluster* c = Cluster::find_by_name(cluster_name());
  bool sent = false;
  if (c != nullptr) {
    TZQOperation* op = peer_operation("-clear", "ServiceGroup");
    op->add_object_name(name());
    sent = post(op, c);
  }
  if (!sent) {
    TZQ_LOG_APP(SEV_ERR, 50011, "Request to clear Service Group [%s] on Cluster %s failed",
                group_name(), cluster_name() != nullptr ? cluster_name() : "");
  }
  return sent ? 1 : 0;
}

// Returns 1 both when the online was initiated and when the group has to wait; the subtask then
// stays in `subtasks` with the number 12. On 0 from `initiate_online` the subtask is failed here.
s32 ServiceGroup::plan_online(NVList* args, Subtask* subtask) {
  if (subtask == nullptr) return 0;
  Task* task = subtask->get_task();
  const bool ignore = has_arg(args, "-ignore");
  if (ignore) TZQ_LOG_DBG(DBG_RES, "Ignoring one or more unprobed service groups.");
  subtask->set_custom_flag("IntendedOperationsState", 12);
  if (subtasks == nullptr) subtasks = new VList();
  // The subtask joins the list before any test, so that a wait needs no further step and the end
  // of the subtask finds it there.
  subtasks->append(static_cast<BusinessObject*>(subtask), 1);
  set_intended_operations_state(12);
  // This comes before the test of the children because it also puts the machine's start on the
  // machine's own list. That has to happen even if the group must still wait for a child.
  Subtask* machine = machine_start_to_wait_for(task);
  if (!can_online(task->get_object_name(), ignore) && !can_online(nullptr, ignore)) {
    TZQ_LOG_APP(SEV_INFO, 50075,
                "Scheduling online of service group '%s'. The service group has one or more "
                "child service groups which are offline or not probed.",
                name());
    return 1;
  }
  if (machine != nullptr) return wait_for_machine_start(task, machine);
  if (is_unprobed()) TZQ_LOG_APP(SEV_WARN, 50072, "The Service Group %s is not fully probed", name());
  TZQ_LOG_APP(SEV_INFO, 50015, "Initiating online of the Service Group [%s].", name());
  s32 result = initiate_online(args, subtask);
  if (result != 0) {
    TZQ_LOG_APP(SEV_INFO, 50052, "Online of the Service Group [%s] initiated successfully.", name());
  } else {
    TZQ_LOG_APP(SEV_ERR, 50051, "Failed to initiate online of the Service Group [%s].", name());
    subtask->failed();
  }
  // An active subtask is not told its end by the task: it leaves the group's list here.
  if (subtask->get_state() == SUBTASK_COMPLETE) subtask->notify_subtask_end();
  return result;
}

// Finds the start of the machine that the group's cluster runs on, looked up by its id in the same
// task. Null means that the group need not wait: no machine, no subtask for it in this task, or a
// subtask of another type.
Subtask* ServiceGroup::machine_start_to_wait_for(Task* task) {
  Cluster* cluster = Cluster::find_by_name(cluster_name());
  VirtualMachine* vm = cluster != nullptr ? static_cast<VirtualMachine*>(cluster->get_vm()) : nullptr;
  if (vm == nullptr || task == nullptr) return nullptr;
  Subtask* machine = task->find_subtask("VirtualMachine", vm->id());
  if (machine == nullptr || machine->get_type() == nullptr || strcmp(machine->get_type(), "start") != 0) {
    return nullptr;
  }
  // Only a start not yet begun is taken on: one that ended has left the machine's list and
  // must not run a second time.
  if (machine->get_state() == SUBTASK_PLANNED && vm->add_planned_subtask(machine)) {
    machine->set_custom_flag("IntendedOperationsState", 5);
  }
  // The machine's own list has the last word. Once the start has left it, this gives null and the
  // group goes online without waiting.
  return vm->get_planned_subtask(task->get_task_id()) == machine ? machine : nullptr;
}

s32 ServiceGroup::wait_for_machine_start(Task* task, Subtask* machine) {
  // The group's own online follows the report of it that the machine's cluster sends once
  // the machine runs (`probe_completed`).
  set_req_state_update_flag(1);
  // 5 marks a start that is planned but not begun. Any other value means that it is already under
  // way, perhaps for another group on the same machine, so this group just waits and does not
  // start the machine twice.
  if (machine->get_custom_flag("IntendedOperationsState") != 5) {
    TZQ_LOG_APP(SEV_INFO, 0, "Scheduling online of service group '%s' after the start of its virtual machine",
                name());
    return 1;
  }
  VirtualMachine* vm = VirtualMachine::find(machine->get_object_id());
  TZQ_LOG_APP(SEV_INFO, 50081, "Starting the virtual machine associated with the service group %s", name());
  if (vm != nullptr) vm->initiate_start(this, task->get_task_id());
  return 1;
}

// Returns 1 when the offline was initiated, when it has to wait and when the group is left out of
// the stop. A rejected or failed subtask gives 0.
s32 ServiceGroup::plan_offline(NVList* args, Subtask* subtask) {
  if (subtask == nullptr) return 0;
  Task* task = subtask->get_task();
  const char* group = group_name() != nullptr ? group_name() : "";
  // These two groups keep running. The subtask is taken out of the task before it reaches the
  // group's list, so the task does not wait for an offline that will not happen.
  if (strcmp(group, "ClusterService") == 0 || strcmp(group, "TZQHAService") == 0) {
    TZQ_LOG_APP(SEV_INFO, 50098, "Cannot offline service group %s as part of TZQ stop operation",
                group);
    task->remove_subtask(subtask);
    return 1;
  }
  const bool ignore = has_arg(args, "-ignore");
  if (ignore) TZQ_LOG_DBG(DBG_RES, "Ignoring one or more unprobed service groups.");
  const bool force = has_arg(args, "-force");
  subtask->set_custom_flag("IntendedOperationsState", 10);
  // The choice is kept as 1 or 0 on the subtask, since the argument list is not stored with it and
  // the offline may have to wait.
  subtask->set_custom_flag("-force", force ? 1 : 0);
  if (subtasks == nullptr) subtasks = new VList();
  subtasks->append(static_cast<BusinessObject*>(subtask), 1);
  set_intended_operations_state(10);
  // The machine's stop is put on the machine's list and marked with 6 before the group is tested.
  // It is then in place whether the group goes offline now, later, or is found offline already.
  VirtualMachine* vm = is_vm_stop() ? static_cast<VirtualMachine*>(get_vm()) : nullptr;
  if (vm != nullptr) {
    Subtask* vm_subtask = task->find_subtask("VirtualMachine", vm->id());
    if (vm_subtask != nullptr && vm->add_planned_subtask(vm_subtask)) {
      vm_subtask->set_custom_flag("IntendedOperationsState", 6);
    }
  }
  // 1 acts now, 3 rejects because something outside the Tessarine stands in the way, and the
  // remaining answer, 2, leaves the subtask in the list with the number 10. A forced stop does not
  // reach the rejection, as `can_offline` turns 3 into 1.
  switch (can_offline(force, task->get_object_name(), ignore)) {
    case 1: {
      TZQ_LOG_APP(SEV_INFO, 50017, "Initiating offline of the Service Group [%s].", name());
      s32 result = initiate_offline(args, subtask);
      if (result != 0) {
        TZQ_LOG_APP(SEV_INFO, 50019, "Offline of the Service Group [%s] initiated successfully.",
                    name());
      } else {
        TZQ_LOG_APP(SEV_ERR, 50018, "Failed to initiate offline of the Service Group [%s].", name());
        subtask->failed();
      }
      // An offline group completes its subtask inside `initiate_offline`; the list is then told
      // here, as it is for an online.
      if (subtask->get_state() == SUBTASK_COMPLETE) subtask->notify_subtask_end();
      return result;
    }
    case 3:
      TZQ_LOG_APP(SEV_ERR, 50070,
                  "Service group %s on cluster %s will not be taken offline as it is part of "
                  "more than one tessarine.",
                  name(), cluster_name() != nullptr ? cluster_name() : "");
      subtask->rejected(sg_offline_reject_msg);
      return 0;
    default:
      TZQ_LOG_APP(SEV_INFO, 50020, "Scheduling offline of the Service Group [%s].", name());
      return 1;
  }
}
