// What happens to the parent of a dependency when its child faults or recovers. Four built-in
// policies ("soft", "firm", "restart", "hxc") are made once at start-up and shared by every
// dependency; each names one action for each of four events. The actions are shared objects of
// four kinds without state: none (only the child-action script check), offline, online and
// restart, each working on the parent through the group's online and offline.
//
// The built-in policies outlive every dependency (the daemon destroys them after the
// dependencies); the shared actions live until the process ends. A policy frees only its
// name. Used by the daemon's loop thread only; a dispatch never waits.
#pragma once

#include "lib/common/ServiceGroup.h"
#include "lib/platform/HXCTypes.h"

enum FaultPolicyType : s32 { INVALID = -1, FIRM = 0, SOFT = 1, RESTART = 2, HXC = 3 };

enum Action : s32 {
  FP_ACTION_NONE = 0,
  FP_ACTION_OFFLINE = 1,
  FP_ACTION_ONLINE = 2,
  FP_ACTION_RESTART = 3
};

class ActionTemplate {
 public:
  virtual ~ActionTemplate() = default;
  // Acts on the parent `grp` for the event of its child `cgrp`.
  virtual void dispatch(ServiceGroup* grp, ServiceGroup* cgrp, SGEvent event) = 0;

  // The shared instance of that kind, made on first use; null for any other value.
  static ActionTemplate* create(Action action);
  // Does nothing (the shared actions are made on first use).
  static void init();
  // Deletes the shared actions and clears their members.
  static void destroy();

  static ActionTemplate* action_none;
  static ActionTemplate* action_offline;
  static ActionTemplate* action_online;
  static ActionTemplate* action_restart;
};

class NoAction : public ActionTemplate {
 public:
  ~NoAction() override = default;
  void dispatch(ServiceGroup* grp, ServiceGroup* cgrp, SGEvent event) override;
};

class OfflineAction : public ActionTemplate {
 public:
  ~OfflineAction() override = default;
  void dispatch(ServiceGroup* grp, ServiceGroup* cgrp, SGEvent event) override;
};

class OnlineAction : public ActionTemplate {
 public:
  ~OnlineAction() override = default;
  void dispatch(ServiceGroup* grp, ServiceGroup* cgrp, SGEvent event) override;
};

class RestartAction : public ActionTemplate {
 public:
  ~RestartAction() override = default;
  void dispatch(ServiceGroup* grp, ServiceGroup* cgrp, SGEvent event) override;
};

class FaultPolicy {
 public:
  // The name is copied; the type comes from it, without regard to case ("soft", "firm",
  // "restart", "hxc"; any other name INVALID). No actions yet.
  explicit FaultPolicy(const char* name);
  FaultPolicy(const FaultPolicy&) = delete;
  FaultPolicy& operator=(const FaultPolicy&) = delete;
  // Frees the name only; the actions are shared.
  virtual ~FaultPolicy();

  // Dispatches the child-fault (child-recovery) action, when one is set, on the parent for
  // this child. Always true.
  virtual bool on_child_fault(ServiceGroup* parent, ServiceGroup* child);
  virtual bool on_child_recovery(ServiceGroup* parent, ServiceGroup* child);
  virtual const char* name() const { return _name; }
  FaultPolicyType get_type() const { return _type; }

  // Each replaces one action and returns the previous one.
  ActionTemplate* set_child_fault_action(ActionTemplate* action);
  ActionTemplate* set_child_recovery_action(ActionTemplate* action);
  ActionTemplate* set_parent_fault_action(ActionTemplate* action);
  ActionTemplate* set_parent_recovery_action(ActionTemplate* action);
  ActionTemplate* get_child_fault_action() const { return child_fault_action; }
  ActionTemplate* get_child_recovery_action() const { return child_recovery_action; }
  ActionTemplate* get_parent_fault_action() const { return parent_fault_action; }
  ActionTemplate* get_parent_recovery_action() const { return parent_recovery_action; }

  // Makes each built-in policy that does not exist yet; true when all four exist.
  static bool init();
  // Deletes the built-in policies and clears their members.
  static void destroy();
  // Null for a null name; "soft", "firm" or "restart" (case ignored) that policy; any other
  // name, the empty one included, the "hxc" policy.
  static FaultPolicy* find(const char* name);
  // A new policy (the caller's) with the shared actions of those kinds; null for a null name.
  static FaultPolicy* create(const char* policy_name, Action child_fault_action,
                             Action child_recovery_action, Action parent_fault_action,
                             Action parent_recovery_action);

  static FaultPolicy* policy_soft;
  static FaultPolicy* policy_firm;
  static FaultPolicy* policy_restart;
  static FaultPolicy* policy_hxc;

 private:
  char* _name = nullptr;
  FaultPolicyType _type = INVALID;
  ActionTemplate* child_fault_action = nullptr;
  ActionTemplate* child_recovery_action = nullptr;
  ActionTemplate* parent_fault_action = nullptr;
  ActionTemplate* parent_recovery_action = nullptr;
};
