// The service group's state machine: a reported state is recorded, the controller of a
// Tessarine that holds the group decides what it means for the fault policies, the holding
// Tessarines recompute their state, and one completion event keeps the neighbours' counters
// up to date, completes the subtasks that waited for the group and lets planned operations go
// on.
//
// The walks over the group's subtasks end subtasks, which can end their tasks and so make
// other subtasks leave the list (or be deleted) on the way: each walk works on a copy of the
// list and acts only on subtasks that are still in it.
#include <string>
#include <vector>

#include "lib/common/Dependency.h"
#include "lib/common/ServiceGroup.h"
#include "lib/common/Subtask.h"
#include "lib/common/Task.h"
#include "lib/common/Tessarine.h"
#include "lib/common/VirtualMachine.h"
#include "lib/primitives/Log.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/TextDup.h"
#include "lib/primitives/VList.h"

namespace {

// States are bit masks: a report can carry a fault bit beside the offline or online one, so a
// state is tested by its bit and not by equality.
bool has(s32 state, s32 bit) { return (state & bit) != 0; }

// Copies the pointers, not the subtasks, in list order; a null list gives an empty vector. An
// entry may point to a deleted subtask later in the walk, so ask holds() before using it.
std::vector<Subtask*> copy_of(const VList* list) {
  std::vector<Subtask*> out;
  for (VElem* v = list != nullptr ? list->head() : nullptr; v != nullptr; v = v->next()) {
    out.push_back(static_cast<Subtask*>(v->getobject()));
  }
  return out;
}

// Compares addresses and never reads through `subtask`, so it can be asked about one that has
// already been deleted.
bool holds(const VList* list, const Subtask* subtask) {
  for (VElem* v = list != nullptr ? list->head() : nullptr; v != nullptr; v = v->next()) {
    if (v->getobject() == subtask) return true;
  }
  return false;
}

// Building a std::string from null, or printing null with %s, is undefined, so names that may be
// missing pass through here first.
const char* text_or_empty(const char* s) { return s != nullptr ? s : ""; }

// Calls `tell` for each dependency of that side, in table order.
template <typename Tell>
void each_dependency(const ServiceGroup* group, s32 side, Tell tell) {
  // The list belongs to this function and is deleted after the walk. A null list is walked as
  // empty, and deleting null does nothing.
  VList* deps = group->get_dependencies(side);
  for (VElem* v = deps != nullptr ? deps->head() : nullptr; v != nullptr; v = v->next()) {
    tell(static_cast<Dependency*>(v->getobject()));
  }
  delete deps;
}

// What a state change means for the fault policies, on a controller of the group.
void decide_policy(ServiceGroup* g, s32 prev_state, s32 state, s32 new_fault) {
  // Read before set_fault() below overwrites it: the branches must tell a fault that was already
  // known from one that comes with this report.
  const s32 previous_fault = g->get_fault();
  const char* istate_word = ServiceGroup::get_istate_str(g->get_istate());
  TZQ_LOG_APP(SEV_INFO, 50069,
              "The service group '%s' has '%d' previous fault, '%d' new fault.The previous state "
              "was '%s' and the new state is '%s'. The internal intended state flag is '%s'",
              g->name(), previous_fault, new_fault, ServiceGroup::get_state_str(prev_state),
              ServiceGroup::get_state_str(state), text_or_empty(istate_word));
  // A report without a fault leaves the recorded one standing. It is the recovery path that ends
  // it, so a later online report can still be recognised as a recovery.
  if (new_fault != 0) g->set_fault(new_fault);
  // The first matching bit decides, in the order offline, online, partial; any other state is just
  // logged.
  if (has(state, SG_OFFLINE)) {
    TZQ_LOG_APP(SEV_INFO, 50032, "The service group '%s' state is offline.", g->name());
    if (previous_fault != 0) {
      TZQ_LOG_APP(SEV_INFO, 50033,
                  "The service group '%s' state was already faulted, so policy will ignore this "
                  "offline update.",
                  g->name());
    } else if (new_fault != 0) {
      TZQ_LOG_APP(SEV_INFO, 50034, "The service group '%s' state is offline + faulted.", g->name());
      g->faulted();
    } else if (g->get_action_flag() != 0) {
      // No fault is involved, but a policy action is under way: the intended state tells which one
      // this offline finishes.
      switch (g->get_istate()) {
        case ISTATE_OFFLINE:
          TZQ_LOG_APP(SEV_INFO, 50035, "Policy will propagate the child service group fault upwards.");
          g->faulted();
          break;
        case ISTATE_OFFLINE_REVERSE:
          TZQ_LOG_APP(SEV_INFO, 50036,
                      "The child service group came online (recovered) before the parent was "
                      "offlined.");
          TZQ_LOG_APP(SEV_INFO, 50035, "Policy will propagate the child service group fault upwards.");
          g->faulted();
          TZQ_LOG_APP(SEV_INFO, 50038,
                      "Policy will initiate online of the service group '%s' as the child had "
                      "recovered.",
                      g->name());
          // faulted() ends the running action and resets both the flag and the intended state, so
          // they are set again after it and before the online is started. Otherwise the coming
          // online report would be taken for one not initiated by policy.
          g->set_action_flag(1);
          g->set_istate(ISTATE_ONLINE);
          g->initiate_online(nullptr, nullptr);
          break;
        case ISTATE_OFFLINE_RESTART:
          TZQ_LOG_APP(SEV_INFO, 50076,
                      "Restart policy in progress. Policy will propagate the offline above. This is "
                      "deferred propagation of the earlier fault.");
          g->faulted();
          TZQ_LOG_APP(SEV_INFO, 50039, "Policy will now initiate online of the service group '%s'.",
                      g->name());
          g->set_action_flag(1);
          // The restart has its own intended state, so that the online report that ends it takes
          // the restart branch below and passes the recovery upwards.
          g->set_istate(ISTATE_ONLINE_RESTART);
          g->initiate_online(nullptr, nullptr);
          break;
        // Another intent, such as an online still in progress, is not finished by an offline
        // report: flag and intended state stay as they are.
        default:
          break;
      }
    } else {
      TZQ_LOG_APP(SEV_INFO, 50040, "The service group '%s' state is offline (Not Policy initiated).",
                  g->name());
    }
  } else if (has(state, SG_ONLINE)) {
    TZQ_LOG_APP(SEV_INFO, 50041, "The service group '%s' state is online.", g->name());
    // An earlier fault takes precedence over a new one here: with both present the group is
    // treated as recovered and faulted() is not called.
    if (previous_fault != 0) {
      TZQ_LOG_APP(SEV_INFO, 50042, "The service group '%s' has recovered.", g->name());
      g->recovered();
    } else if (new_fault != 0) {
      TZQ_LOG_APP(SEV_INFO, 50043, "The service group '%s' state is online + faulted.", g->name());
      // The order matters: the fault is handled first and then lifted, so the group ends without a
      // recorded fault.
      g->faulted();
      g->recovered();
    } else if (g->get_action_flag() != 0) {
      if (g->get_istate() == ISTATE_ONLINE) {
        TZQ_LOG_APP(SEV_INFO, 50044, "Policy will propagate the child service group recovery upwards.");
        g->recovered();
      } else if (g->get_istate() == ISTATE_ONLINE_RESTART) {
        TZQ_LOG_APP(SEV_INFO, 50046,
                    "Restart policy in progress. The service group '%s' state is now online. "
                    "Policy will propagate the child service group recovery upwards.",
                    g->name());
        g->recovered();
      }
    } else {
      TZQ_LOG_APP(SEV_INFO, 50047, "The service group '%s' state is online (Not Policy initiated).",
                  g->name());
    }
  } else if (has(state, SG_PARTIAL)) {
    TZQ_LOG_APP(SEV_INFO, 50048, "The service group '%s' state is partial.", g->name());
    // Partial is no end of an online or offline action, so just a first fault is acted on and a
    // running action is left alone.
    if (previous_fault == 0 && new_fault != 0) {
      TZQ_LOG_APP(SEV_INFO, 50049, "The service group '%s' state is partial + faulted.", g->name());
      g->faulted();
    }
  } else {
    TZQ_LOG_APP(SEV_INFO, 50050, "The service group '%s' state is [%d].", g->name(), state);
  }
}

// A fault reported while a task brings the group online: that online is over, and waiting
// for the task's time-out would only hide the cause. Each such subtask fails at once with the
// fault's message, which becomes its task's error.
void fail_onlines_on_fault(ServiceGroup* g) {
  const std::string text = "The service group '" + std::string(text_or_empty(g->name())) + "' has faulted.";
  for (Subtask* s : copy_of(g->get_subtasks())) {
    // holds() has to come first: the end of an earlier subtask may have deleted this one, and the
    // flag may be read only if it is still listed. 20 marks an online that was already sent.
    if (!holds(g->get_subtasks(), s) || s->get_custom_flag("IntendedOperationsState") != 20) continue;
    Task* task = s->get_task();
    // The message is in place before failed() runs, and `task` was fetched earlier because the
    // subtask may be gone afterwards. A task that is already finished gets neither progress nor
    // error text.
    s->set_msg_str(text.c_str());
    if (task->is_finished()) continue;
    task->add_progress_message("Service Group <b>%s</b> has faulted", text_or_empty(g->group_name()));
    if (s->failed()) task->set_error_message(text.c_str());
  }
}

}  // namespace

// Entry point for each reported state. The new state is stored first, since the policy, the
// Tessarines and the neighbours told below may read it. The policy decides before the completion
// event, so offline_completed() already sees the intended state it chose.
void ServiceGroup::change_state(s32 state, s32 new_fault) {
  const s32 prev_state = get_state();
  // An unchanged state still goes through if it carries a fault or was asked for; an awaited
  // report must reach probe_completed() even when nothing changed.
  if (state == prev_state && new_fault == 0 && get_req_state_update_flag() == 0) return;
  set_state(state);
  // A fault reported together with online does not end the start: the online was reached, and
  // online_completed() completes its subtasks.
  if (new_fault != 0 && !has(state, SG_ONLINE)) fail_onlines_on_fault(this);
  if (is_local_cluster_controller()) decide_policy(this, prev_state, state, new_fault);
  // A group held by no Tessarine stops here: no probe, no completion event, no neighbour is told.
  if (!is_referenced()) return;
  NVList* holders = get_attribute_keylist("BusinessServiceList");
  if (holders == nullptr) return;
  for (NVElem* e = holders->head(); e != nullptr; e = e->next()) {
    Tessarine* tzq = Tessarine::find(e->name());
    if (tzq != nullptr) tzq->report_state();
  }
  // Comes in addition to the completion event and before it. For 16 to 1 the neighbours first stop
  // counting this group as unprobed, and then offline_completed(16) can let their planned
  // operations go on.
  if (has(prev_state, SG_UNKNOWN) && !has(state, SG_UNKNOWN)) first_probed(state);
  if (get_req_state_update_flag() != 0) probe_completed();
  // At most one event is raised, for a bit that is newly set. Going from 4 to 1 raises
  // offline_completed(4); a second online report, 4 to 4, raises none.
  if (!has(prev_state, SG_ONLINE) && has(state, SG_ONLINE)) {
    online_completed(prev_state);
    set_sg_online_response_time();
  } else if (!has(prev_state, SG_OFFLINE) && has(state, SG_OFFLINE)) {
    offline_completed(prev_state);
  } else if (!has(prev_state, SG_PARTIAL) && has(state, SG_PARTIAL)) {
    partial_completed(prev_state);
  } else if (!has(prev_state, SG_UNKNOWN) && has(state, SG_UNKNOWN)) {
    unprobed(prev_state);
  }
}

void ServiceGroup::first_probed(s32 new_state) {
  // Only the initial 64 is replaced; an operation planned before the first report keeps its value.
  if (get_intended_operations_state() == 64) set_intended_operations_state(1);
  each_dependency(this, PARENT, [&](Dependency* d) { d->child_first_probed(new_state); });
  each_dependency(this, CHILD, [&](Dependency* d) { d->parent_first_probed(new_state); });
}

void ServiceGroup::online_completed(s32 prev_state) {
  // Read before the walk, so that whatever ending the subtasks does to it cannot change the choice
  // made below.
  const s32 iop_state = get_intended_operations_state();
  for (Subtask* s : copy_of(subtasks)) {
    if (!holds(subtasks, s) || s->get_custom_flag("IntendedOperationsState") != 20) continue;
    s->get_task()->add_progress_message("Service Group <b>%s</b> is now online",
                                        text_or_empty(group_name()));
    s->completed();
    subtask_end(s);
  }
  // 20 is 16 + 4 and 12 is 8 + 4, so both become 4, an intended online now reached. 18 is 16 + 2,
  // has no 4 in it and becomes 1.
  set_intended_operations_state(has(iop_state, 4) ? 4 : 1);
  // On the PARENT side this group is the child. Parents hear of it after the group's own subtasks
  // have ended, and may then start their planned online.
  each_dependency(this, PARENT, [&](Dependency* d) { d->child_online_completed(prev_state); });
  each_dependency(this, CHILD, [&](Dependency* d) { d->parent_online_completed(prev_state); });
}

void ServiceGroup::offline_completed(s32 prev_state) {
  const s32 iop_state = get_intended_operations_state();
  for (Subtask* s : copy_of(subtasks)) {
    if (!holds(subtasks, s) || s->get_custom_flag("IntendedOperationsState") != 18) continue;
    // Copied now, because ending the subtask can end its task, and the id is still needed for the
    // machine's stop.
    const std::string task_id = text_or_empty(s->get_task()->get_task_id());
    s->get_task()->add_progress_message("Service Group <b>%s</b> is now offline",
                                        text_or_empty(group_name()));
    s->completed();
    subtask_end(s);
    VirtualMachine* vm = is_vm_stop() ? static_cast<VirtualMachine*>(get_vm()) : nullptr;
    if (vm != nullptr) vm->initiate_stop(this, task_id.c_str());
  }
  // 18 and 10 both contain 2 and become 2. Otherwise the value is reset to 1, unless the policy
  // wants the group online again: for a restart, decide_policy() has already started that online
  // during this same report, and a reset would wipe out its intention.
  if (has(iop_state, 2)) {
    set_intended_operations_state(2);
  } else if (!has(get_istate(), ISTATE_ONLINE) && !has(get_istate(), ISTATE_ONLINE_RESTART)) {
    set_intended_operations_state(1);
  }
  // A stop goes from the top down, so the children are the ones whose planned offline may be
  // waiting for this report.
  each_dependency(this, CHILD, [&](Dependency* d) { d->parent_offline_completed(prev_state); });
  each_dependency(this, PARENT, [&](Dependency* d) { d->child_offline_completed(prev_state); });
}

// No subtask is ended: one that waits for full online or offline keeps waiting for a later report.
void ServiceGroup::partial_completed(s32 prev_state) {
  each_dependency(this, PARENT, [&](Dependency* d) { d->child_partial_completed(prev_state); });
  each_dependency(this, CHILD, [&](Dependency* d) { d->parent_partial_completed(prev_state); });
}

void ServiceGroup::unprobed(s32 prev_state) {
  // The real previous state, where the dependency's own forwarders pass 16.
  each_dependency(this, PARENT, [&](Dependency* d) { d->parent()->child_unprobed(this, prev_state); });
  each_dependency(this, CHILD, [&](Dependency* d) { d->child()->parent_unprobed(this, prev_state); });
}

void ServiceGroup::probe_completed() {
  bool ignore_unknown_tiers = false;
  for (Subtask* s : copy_of(subtasks)) {
    if (!holds(subtasks, s) || s->get_custom_flag("IntendedOperationsState") != 12) continue;
    // Sticky within the walk: once one subtask ignores unknown tiers, those after it in the list
    // are judged the same way.
    if (s->get_custom_flag("IgnoreUnknownTiers") == 1) ignore_unknown_tiers = true;
    if (can_online(s->get_task()->get_object_name(), ignore_unknown_tiers) && !is_unprobed() &&
        get_req_state_update_flag() != 0) {
      initiate_online(nullptr, s);
      // The request can complete the subtask at once instead of being sent; no later report would
      // then end it, so it is ended here.
      if (s->get_state() == SUBTASK_COMPLETE) subtask_end(s);
    }
  }
  // Cleared even if nothing could be started: the awaited report is used up, and a further try
  // needs the flag set again.
  set_req_state_update_flag(0);
}

void ServiceGroup::resume_planned_online() {
  // An online started by the policy has no subtask; the group's own intended state of 12 and the
  // action flag stand for it.
  if (get_intended_operations_state() == 12 && get_action_flag() != 0) initiate_online(nullptr, nullptr);
  bool ignore_unknown_tiers = false;
  for (Subtask* s : copy_of(subtasks)) {
    if (!holds(subtasks, s) || s->get_custom_flag("IntendedOperationsState") != 12) continue;
    if (s->get_custom_flag("IgnoreUnknownTiers") == 1) ignore_unknown_tiers = true;
    Task* task = s->get_task();
    if (!can_online(task->get_object_name(), ignore_unknown_tiers)) continue;
    // The subtask stays while the machine starts: the next state report of the group takes
    // it up. A machine already started for the task stands in the way no more.
    Subtask* machine = machine_start_to_wait_for(task);
    if (machine != nullptr) {
      wait_for_machine_start(task, machine);
      continue;
    }
    initiate_online(nullptr, s);
    if (s->get_state() == SUBTASK_COMPLETE) subtask_end(s);
  }
}

void ServiceGroup::resume_planned_offline(ServiceGroup* parent) {
  if (subtasks == nullptr || subtasks->head() == nullptr) {
    // Without subtasks the group's own 10 marks the planned offline, which is then sent with no
    // task and without looking at `parent`.
    if (get_intended_operations_state() == 10) initiate_offline(nullptr, nullptr);
    return;
  }
  bool ignore_unknown_tiers = false;
  for (Subtask* s : copy_of(subtasks)) {
    if (!holds(subtasks, s) || s->get_custom_flag("IntendedOperationsState") != 10) continue;
    if (s->get_custom_flag("IgnoreUnknownTiers") == 1) ignore_unknown_tiers = true;
    const char* tzq_name = s->get_task()->get_object_name();
    // One parent going offline releases just the stops of Tessarines that hold both groups.
    // Another Tessarine's stop may still wait for a different parent, and a null parent releases
    // none.
    if (parent == nullptr || !parent->is_part_of(tzq_name) || !is_part_of(tzq_name)) continue;
    const bool force = s->get_custom_flag("-force") != 0;
    switch (can_offline(force, tzq_name, ignore_unknown_tiers)) {
      case 1: {
        NVList args;
        args.append("TZQName", text_dup(tzq_name), 0);
        if (force) args.append("-force");
        // Moved from 10 to 18 before sending, so that offline_completed() finds the subtask and
        // another parent's report does not send the offline twice.
        s->set_custom_flag("IntendedOperationsState", 18);
        initiate_offline(&args, s);
        // Already offline: completed at once, so no later report may complete it again.
        if (holds(subtasks, s) && s->get_state() == SUBTASK_COMPLETE) subtask_end(s);
        break;
      }
      case 3:
        TZQ_LOG_APP(SEV_ERR, 50070,
                    "Service group %s on cluster %s will not be taken offline as it is part of "
                    "more than one tessarine.",
                    name(), text_or_empty(cluster_name()));
        TZQ_LOG_APP(SEV_WARN, 50097, "Rejecting subtask %d of task %s", s->get_subtask_id(),
                    text_or_empty(s->get_task()->get_task_id()));
        s->rejected(sg_offline_reject_msg);
        break;
      // The subtask keeps its 10 and is tried again when resume is next called, for example when
      // another parent goes offline.
      default:
        TZQ_LOG_DBG(DBG_TRACE, "Cannot initiate offline for service group %s.", name());
        break;
    }
  }
}
