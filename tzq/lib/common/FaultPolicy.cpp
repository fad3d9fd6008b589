/*
 * Turns a child's fault or recovery into an action on its parent group. A policy picks one of the
 * shared actions for the event and dispatches it; the action checks the parent's state, runs the
 * child-action script step and then starts an offline or online, or only changes the parent's
 * intended state. The two halves of the "firm" policy work together through flags kept on the
 * parent: the offline action sets them, and the online action reads them to tell whether the
 * policy itself took the group down. init() must run before find() can return a policy.
 */
#include "lib/common/FaultPolicy.h"

#include <strings.h>

#include "lib/primitives/Log.h"
#include "lib/primitives/TextDup.h"

ActionTemplate* ActionTemplate::action_none = nullptr;
ActionTemplate* ActionTemplate::action_offline = nullptr;
ActionTemplate* ActionTemplate::action_online = nullptr;
ActionTemplate* ActionTemplate::action_restart = nullptr;

FaultPolicy* FaultPolicy::policy_soft = nullptr;
FaultPolicy* FaultPolicy::policy_firm = nullptr;
FaultPolicy* FaultPolicy::policy_restart = nullptr;
FaultPolicy* FaultPolicy::policy_hxc = nullptr;

namespace {

// Both names must be non-null; type_of() checks for null before it calls this.
bool same_nocase(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

FaultPolicyType type_of(const char* name) {
  if (name == nullptr) return INVALID;
  if (same_nocase(name, "soft")) return SOFT;
  if (same_nocase(name, "firm")) return FIRM;
  if (same_nocase(name, "restart")) return RESTART;
  if (same_nocase(name, "hxc")) return HXC;
  return INVALID;
}

// The slot is a reference to the static member, so the first call stores the new action there and
// later calls return the same object. There is no lock, which relies on use by one thread.
template <class Kind>
ActionTemplate* shared(ActionTemplate*& slot) {
  if (slot == nullptr) slot = new Kind();
  return slot;
}

// Only the parent is checked for null in the dispatch methods; the child is handed on to the
// script step as it came.
void null_group(const char* where) {
  TZQ_LOG_APP(SEV_ERR, 50311, "NULL service group passed to '%s'.", where);
}

void already(ServiceGroup* grp, const char* word) {
  TZQ_LOG_APP(SEV_INFO, 50312,
              "The service group '%s' is already '%s'. So no policy action will be taken on the "
              "service group.",
              grp->name(), word);
}

// The policy's own offline and online of the parent: no arguments, no subtask.
void start_offline(ServiceGroup* grp) { grp->initiate_offline(nullptr, nullptr); }
void start_online(ServiceGroup* grp) { grp->initiate_online(nullptr, nullptr); }

}  // namespace

// ---- Actions --------------------------------------------------------------------------------

ActionTemplate* ActionTemplate::create(Action action) {
  // The switch has no default, so a number cast to Action that matches no case falls through to
  // the null below.
  switch (action) {
    case FP_ACTION_NONE:
      return shared<NoAction>(action_none);
    case FP_ACTION_OFFLINE:
      return shared<OfflineAction>(action_offline);
    case FP_ACTION_ONLINE:
      return shared<OnlineAction>(action_online);
    case FP_ACTION_RESTART:
      return shared<RestartAction>(action_restart);
  }
  return nullptr;
}

void ActionTemplate::init() {}

void ActionTemplate::destroy() {
  // The loop runs over the addresses of the members, so clearing through `slot` resets the members
  // themselves and a later create() makes new actions. Policies borrow these actions, so none may
  // dispatch once they are deleted.
  for (ActionTemplate** slot : {&action_none, &action_offline, &action_online, &action_restart}) {
    delete *slot;
    *slot = nullptr;
  }
}

void NoAction::dispatch(ServiceGroup* grp, ServiceGroup* cgrp, SGEvent event) {
  if (grp == nullptr) {
    null_group("NoAction::dispatch");
    return;
  }
  // Even a policy without an action of its own gives the child-action script its turn.
  grp->execute_child_action_script(cgrp, event);
  TZQ_LOG_APP(SEV_INFO, 50309, "Policy will take no action on service group '%s'.", grp->name());
}

void OfflineAction::dispatch(ServiceGroup* grp, ServiceGroup* cgrp, SGEvent event) {
  if (grp == nullptr) {
    null_group("OfflineAction::dispatch");
    return;
  }
  TZQ_LOG_APP(SEV_INFO, 50300, "A child of service group '%s' has faulted.", grp->name());
  // Both checks come before the script step, so a parent that is already offline or faulted runs
  // no script and keeps its flags unchanged.
  if (grp->is_offline()) {
    already(grp, "offline");
    return;
  }
  if (grp->get_fault() != 0) {
    already(grp, "faulted");
    return;
  }
  grp->execute_child_action_script(cgrp, event);
  TZQ_LOG_APP(SEV_INFO, 50301, "Policy will initiate offline of service group '%s'.",
              grp->name());
  // This flag records that the policy took the parent down, and OnlineAction acts only when it
  // finds it at 1. All three values are set before the offline starts, so anything the offline
  // sets off already sees them.
  grp->set_fp_flag(1);
  grp->set_action_flag(1);
  grp->set_istate(ISTATE_OFFLINE);
  start_offline(grp);
}

void OnlineAction::dispatch(ServiceGroup* grp, ServiceGroup* cgrp, SGEvent event) {
  if (grp == nullptr) {
    null_group("OnlineAction::dispatch");
    return;
  }
  TZQ_LOG_APP(SEV_INFO, 50302, "A child of service group '%s' has recovered.", grp->name());
  // A group taken offline for another reason, for instance by an operator, must not come back just
  // because a child recovered.
  if (grp->get_fp_flag() != 1) {
    TZQ_LOG_APP(SEV_INFO, 50310,
                "The service group '%s' was not brought offline due to fault propagation. So "
                "Policy will not bring the service group online due to child recovery.",
                grp->name());
    return;
  }
  // The mark is used up by the first recovery, even if the fault check below then stops the
  // action. A second recovery without a new fault finds 0 and ends at the check above.
  grp->set_fp_flag(0);
  if (grp->get_fault() != 0) {
    already(grp, "faulted");
    return;
  }
  grp->execute_child_action_script(cgrp, event);
  if (grp->is_offline()) {
    grp->set_action_flag(1);
    grp->set_istate(ISTATE_ONLINE);
    TZQ_LOG_APP(SEV_INFO, 50303,
                "The service group '%s' is offline, so policy will initiate online of this "
                "service group.",
                grp->name());
    // The parent is fully down, so it can be started at once.
    start_online(grp);
  } else if (grp->get_istate() == ISTATE_OFFLINE && grp->get_action_flag() == 1) {
    // The offline begun by OfflineAction is still running: its intended state and action flag are
    // as that action left them. No online is started on top of it; only the intended state
    // changes, to mark the offline for reversal.
    TZQ_LOG_APP(SEV_INFO, 50314,
                "The service group '%s' is not yet offline, so the internal intended state flag "
                "will be set to '%s'.",
                grp->name(), ServiceGroup::get_istate_str(ISTATE_OFFLINE_REVERSE));
    grp->set_istate(ISTATE_OFFLINE_REVERSE);
  } else if (grp->get_istate() == ISTATE_NONE && grp->get_action_flag() == 0 &&
             grp->is_online()) {
    TZQ_LOG_APP(SEV_INFO, 50305,
                "The service group '%s' is already online, so policy will propagate recovery to "
                "its parents.",
                grp->name());
    // The parent never needs to move, so its own recovery is reported right away, and its parents
    // get their turn without waiting for an online. In any other combination of states nothing
    // more happens.
    grp->recovered();
  }
}

void RestartAction::dispatch(ServiceGroup* grp, ServiceGroup* cgrp, SGEvent event) {
  if (grp == nullptr) {
    null_group("RestartAction::dispatch");
    return;
  }
  TZQ_LOG_APP(SEV_INFO, 50302, "A child of service group '%s' has recovered.", grp->name());
  // Unlike OnlineAction, this does not ask for the fault propagation flag, because under "restart"
  // the parent stayed up during the child's fault.
  if (grp->get_fault() != 0) {
    already(grp, "faulted");
    return;
  }
  if (!grp->is_online()) {
    TZQ_LOG_APP(SEV_INFO, 50313,
                "The service group '%s' is not online, so policy will not act on this service "
                "group.",
                grp->name());
    return;
  }
  grp->execute_child_action_script(cgrp, event);
  TZQ_LOG_APP(SEV_INFO, 50316,
              "The service group '%s' is online, so policy will initiate offline of this service "
              "group. The internal intended state flag will be set to '%s'.",
              grp->name(), ServiceGroup::get_istate_str(ISTATE_OFFLINE_RESTART));
  // Only the offline half of the restart begins here. The intended state must be set first, as it
  // is what tells this offline from a plain one.
  grp->set_action_flag(1);
  grp->set_istate(ISTATE_OFFLINE_RESTART);
  start_offline(grp);
}

// ---- Policies -------------------------------------------------------------------------------

FaultPolicy::FaultPolicy(const char* name)
    : _name(text_dup(name != nullptr ? name : "")), _type(type_of(name)) {}

FaultPolicy::~FaultPolicy() { delete[] _name; }

// The result says nothing about what the action did: dispatch() returns no value, so a parent left
// alone also gives true.
bool FaultPolicy::on_child_fault(ServiceGroup* parent, ServiceGroup* child) {
  if (child_fault_action != nullptr) child_fault_action->dispatch(parent, child, SG_FAULTED);
  return true;
}

bool FaultPolicy::on_child_recovery(ServiceGroup* parent, ServiceGroup* child) {
  // For "firm" this reaches OnlineAction and for "restart" RestartAction, while "soft" and "hxc"
  // reach NoAction.
  if (child_recovery_action != nullptr) {
    child_recovery_action->dispatch(parent, child, SG_RECOVERED);
  }
  return true;
}

// The previous action is returned but not deleted, since other policies may share it. Null is
// allowed and switches the event off.
ActionTemplate* FaultPolicy::set_child_fault_action(ActionTemplate* a) {
  ActionTemplate* before = child_fault_action;
  child_fault_action = a;
  return before;
}

ActionTemplate* FaultPolicy::set_child_recovery_action(ActionTemplate* a) {
  ActionTemplate* before = child_recovery_action;
  child_recovery_action = a;
  return before;
}

ActionTemplate* FaultPolicy::set_parent_fault_action(ActionTemplate* a) {
  ActionTemplate* before = parent_fault_action;
  parent_fault_action = a;
  return before;
}

ActionTemplate* FaultPolicy::set_parent_recovery_action(ActionTemplate* a) {
  ActionTemplate* before = parent_recovery_action;
  parent_recovery_action = a;
  return before;
}

FaultPolicy* FaultPolicy::create(const char* policy_name, Action child_fault,
                                 Action child_recovery, Action parent_fault,
                                 Action parent_recovery) {
  if (policy_name == nullptr) return nullptr;
  // The type comes from the name and the actions from the arguments, and the two are not compared:
  // "firm" with four FP_ACTION_NONE has type FIRM but never takes the parent offline.
  FaultPolicy* p = new FaultPolicy(policy_name);
  p->set_child_fault_action(ActionTemplate::create(child_fault));
  p->set_child_recovery_action(ActionTemplate::create(child_recovery));
  p->set_parent_fault_action(ActionTemplate::create(parent_fault));
  p->set_parent_recovery_action(ActionTemplate::create(parent_recovery));
  return p;
}

bool FaultPolicy::init() {
  // Each member is tested on its own, so a repeated init() keeps existing policies and the
  // pointers that dependencies hold to them.
  if (policy_soft == nullptr) {
    policy_soft = create("soft", FP_ACTION_NONE, FP_ACTION_NONE, FP_ACTION_NONE, FP_ACTION_NONE);
  }
  if (policy_firm == nullptr) {
    policy_firm =
        create("firm", FP_ACTION_OFFLINE, FP_ACTION_ONLINE, FP_ACTION_NONE, FP_ACTION_NONE);
  }
  // The parent ignores the child's fault and is restarted only once the child has recovered.
  if (policy_restart == nullptr) {
    policy_restart =
        create("restart", FP_ACTION_NONE, FP_ACTION_RESTART, FP_ACTION_NONE, FP_ACTION_NONE);
  }
  if (policy_hxc == nullptr) {
    policy_hxc = create("hxc", FP_ACTION_NONE, FP_ACTION_NONE, FP_ACTION_NONE, FP_ACTION_NONE);
  }
  return policy_soft != nullptr && policy_firm != nullptr && policy_restart != nullptr &&
         policy_hxc != nullptr;
}

void FaultPolicy::destroy() {
  // Dependencies hold plain pointers to these policies, so they must be gone before this runs.
  for (FaultPolicy** slot : {&policy_soft, &policy_firm, &policy_restart, &policy_hxc}) {
    delete *slot;
    *slot = nullptr;
  }
}

FaultPolicy* FaultPolicy::find(const char* name) {
  // Null needs its own check, because type_of() gives INVALID for it and the default below would
  // turn that into the "hxc" policy.
  if (name == nullptr) return nullptr;
  switch (type_of(name)) {
    case SOFT:
      return policy_soft;
    case FIRM:
      return policy_firm;
    case RESTART:
      return policy_restart;
    // HXC and INVALID both end here, so a misspelt name such as "frim" selects "hxc" instead of
    // failing.
    default:
      return policy_hxc;
  }
}
