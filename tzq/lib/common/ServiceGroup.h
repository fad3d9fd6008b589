// One service group of one cluster as far as it takes part in Tessarines, and the registry of
// all of them ("TZQ_Service_Group_Hash", keyed by the full name "cluster:group"): the group's
// state as last reported, its place in Tessarines and dependencies, the counters with which
// its neighbours in the dependency graph stand in its way, and the global-group facts.
//
// The registry owns its groups; `find` hands out borrowed pointers. A group lives while a
// Tessarine holds it and leaves only through `remove` once the last one lets go. The
// dependency tables borrow their `Dependency` objects. "ChildActionPassword" is held as the
// configuration file gave it and is never logged or written out. Used by one thread.
#pragma once

#include "lib/common/BusinessObject.h"
#include "lib/common/ObjectRegistry.h"

class Cluster;
class Dependency;
class NVList;
class Subtask;
class Task;
class Tessarine;
class TZQOperation;
class VElem;
class VList;

// Bits of "State".
enum sg_state : s32 { SG_OFFLINE = 1, SG_FAULTED_BIT = 2, SG_ONLINE = 4, SG_PARTIAL = 8, SG_UNKNOWN = 16 };
// Values of "IState".
enum sg_istate : s32 {
  ISTATE_OFFLINE = 1, ISTATE_OFFLINE_REVERSE = 2, ISTATE_ONLINE = 4, ISTATE_ONLINE_REVERSE = 8,
  ISTATE_OFFLINE_RESTART = 16, ISTATE_ONLINE_RESTART = 32, ISTATE_NONE = 64
};
enum SGEvent : s32 { SG_FAULTED = 0, SG_RECOVERED = 1 };
enum DepType : s32 { BOTH = -1, PARENT = 0, CHILD = 1 };

class ServiceGroup : public BusinessObject {
 public:
  TZQ_MEM_OPERATORS(MEM_SERVICE_GROUP)

  // Creates the registry once and installs the cluster's link to group states; false when
  // the table's name is taken.
  static bool init();
  // Frees the registry; groups still in it are destroyed with it.
  static void destroy();
  // By full name, or by group and cluster name; without regard to case. Null when absent.
  static ServiceGroup* find(const char* fq_name);
  static ServiceGroup* find(const char* group, const char* cluster);
  // The registered group or a new one (`*exists` tells which); its stale mark is cleared.
  // Null for an empty or invalid group name or no cluster.
  static ServiceGroup* create(const char* group, Cluster* cluster, bool* exists);
  // Takes one "ServiceGroups" record (members moved out of it). Null when it lacks a name,
  // names an unregistered cluster, holds an invalid name or a member of another kind than the
  // group keeps (the last two logged once).
  static ServiceGroup* create_from_json_data(NVList* record, bool* exists);
  // Refused (false) while a Tessarine holds the group; otherwise its dependencies go, it is
  // unregistered and destroyed, and `group` becomes null.
  static bool remove(ServiceGroup*& group);
  static VList* get_service_groups();
  // Whether snapshot records may set the child-action attributes: only the configuration
  // file's snapshot may (a peer's must not decide what runs here). True by default.
  static bool set_take_child_actions(bool take);

  ServiceGroup();
  ServiceGroup(const char* group, Cluster* cluster);
  ~ServiceGroup() override;

  // The full name, or "NULL" when unset.
  const char* name() const;
  const char* group_name() const { return get_attribute_str("GroupName"); }
  const char* cluster_name() const { return get_attribute_str("ClusterName"); }
  const char* get_id() const { return get_attribute_str("ID"); }

  s32 get_state() const { return get_int("State", SG_UNKNOWN); }
  bool set_state(s32 v) { return set_attribute("State", v); }
  s32 get_istate() const { return get_int("IState", 0); }
  bool set_istate(s32 v) { return set_attribute("IState", v); }
  s32 get_fault() const { return get_int("FaultedFlag", 0); }
  bool set_fault(s32 v) { return set_attribute("FaultedFlag", v); }
  s32 get_global_flag() const { return get_int("GlobalFlag", 0); }
  bool set_global_flag(s32 v) { return set_attribute("GlobalFlag", v); }
  s32 get_action_flag() const { return get_int("ActionFlag", 0); }
  bool set_action_flag(s32 v);
  s32 get_req_state_update_flag() const { return get_int("RequestStateUpdate", 0); }
  bool set_req_state_update_flag(s32 v) { return set_attribute("RequestStateUpdate", v); }
  s32 get_fp_flag() const { return get_int("FaultPolicyFlag", 0); }
  bool set_fp_flag(s32 v);
  s32 get_intended_operations_state() const { return get_int("IntendedOperationsState", 64); }
  // Refuses 8 (planned without a direction).
  bool set_intended_operations_state(s32 v);
  s32 get_sg_scope() const { return get_int("Sgscope", 16); }
  bool set_sg_scope(s32 v) { return set_attribute("Sgscope", v); }
  s32 get_local_clus_sg_state() const { return get_int("Lstate", 16); }
  bool set_local_clus_sg_state(s32 v) { return set_attribute("Lstate", v); }
  s32 get_remote_clus_state() const { return get_int("RemoteClusterState", 16); }
  bool set_remote_clus_state(s32 v) { return set_attribute("RemoteClusterState", v); }
  s32 get_remote_cluster_sg_state() const { return get_int("RemoteClusterSgState", 16); }
  bool set_remote_cluster_sg_state(s32 v) { return set_attribute("RemoteClusterSgState", v); }
  s32 get_local_clus_sg_authority() const { return get_int("GlobalGroupAuthority", 16); }
  bool set_local_clus_sg_authority(s32 v) { return set_attribute("GlobalGroupAuthority", v); }
  const char* get_remote_cluster_name() const { return get_attribute_str("RemoteClusterName"); }
  bool set_remote_cluster_name(const char* v) { return set_text("RemoteClusterName", v); }
  const char* get_child_action_user() const { return get_attribute_str("ChildActionUser"); }
  bool set_child_action_user(const char* v) { return set_text("ChildActionUser", v); }
  const char* get_child_action_user_domain() const { return get_attribute_str("ChildActionUserDomain"); }
  bool set_child_action_user_domain(const char* v) { return set_text("ChildActionUserDomain", v); }
  const char* get_child_action_password() const { return get_attribute_str("ChildActionPassword"); }
  bool set_child_action_password(const char* v) { return set_text("ChildActionPassword", v); }
  const char* get_child_recovery_script() const { return get_attribute_str("ChildRecoveryScript"); }
  bool set_child_recovery_script(const char* v) { return set_text("ChildRecoveryScript", v); }
  const char* get_child_fault_script() const { return get_attribute_str("ChildFaultScript"); }
  bool set_child_fault_script(const char* v) { return set_text("ChildFaultScript", v); }

  bool is_offline() const { return (get_state() & SG_OFFLINE) != 0; }
  bool is_online() const { return (get_state() & SG_ONLINE) != 0; }
  bool is_partial() const { return (get_state() & SG_PARTIAL) != 0; }
  bool is_unprobed() const { return (get_state() & SG_UNKNOWN) != 0; }
  // The display words of a state and of an intended state (null for a value without one).
  static const char* get_state_str(s32 state);
  static const char* get_istate_str(s32 istate);

  // Replaces "FaultedNodeList" with the texts of `nodes` (null: absent).
  void set_faulted_node_list(VList* nodes);
  NVList* get_faulted_node_list() const { return get_attribute_keylist("FaultedNodeList"); }

  void set_sg_online_start_time();
  void set_sg_online_response_time();
  void reset_sg_online_start_time() { sg_online_start_time = 0; }
  void reset_sg_online_response_time() { sg_online_response_time = 0; }
  // Response minus start when both are set and the difference is positive, else 0.
  s32 get_sg_online_time() const;
  // Replaces the clock of the online times (null: the monotonic seconds); returns the old one.
  static u32 (*set_clock(u32 (*clock)()))();

  bool is_local_group() const;
  const char* get_cluster_type() const;
  // The virtual machine of the group's cluster when "VMStart" or "VMStop" is "true".
  BusinessObject* get_vm() const;

  bool attach_to(Tessarine* tzq);
  bool detach_from(Tessarine* tzq);
  bool is_part_of(const char* tzq_name) const;
  bool is_part_of(const Tessarine* tzq) const;
  bool is_referenced() const { return tzq_ref_count > 0; }
  s32 get_tzq_ref_count() const { return tzq_ref_count; }
  const char* get_first_tessarine() const;
  bool is_cluster_controller(const char* cluster) const;
  bool is_local_cluster_controller() const;
  // Whether a Tessarine that holds both ends of `dep` is controlled by the local cluster.
  static bool is_local_cluster_controller(const Dependency* dep);

  bool set_parent_dependency(Dependency* dep);
  bool set_child_dependency(Dependency* dep);
  bool remove_parent_dependency(Dependency* dep);
  bool remove_child_dependency(Dependency* dep);
  void remove_all_dependencies();
  // A new list (the caller's) of the dependencies of that side (borrowed), parents first for
  // BOTH; null when no table of that side exists or for another side.
  VList* get_dependencies(s32 side) const;

  // The counters that neighbours keep up to date (never below 0).
  void child_unprobed(ServiceGroup* child, s32 state);
  void child_first_probed(ServiceGroup* child, s32 state);
  void child_offline_completed(ServiceGroup* child, s32 state);
  void child_partial_completed(ServiceGroup* child, s32 state);
  void child_online_completed(ServiceGroup* child, s32 state);
  void parent_unprobed(ServiceGroup* parent, s32 state);
  void parent_first_probed(ServiceGroup* parent, s32 state);
  void parent_online_completed(ServiceGroup* parent, s32 state);
  void parent_partial_completed(ServiceGroup* parent, s32 state);
  void parent_offline_completed(ServiceGroup* parent, s32 state);
  s16 get_non_offline_parents() const { return non_offline_parents; }
  s16 get_non_online_children() const { return non_online_children; }
  s16 get_unprobed_parents() const { return unprobed_parents; }
  s16 get_unprobed_children() const { return unprobed_children; }

  // A fault or recovery of this group handed to the parents' policies; always true.
  bool faulted();
  bool recovered();
  bool propagate_event(s32 event);
  bool is_every_firm_child_online() const;
  // Whether `other` is this group or lies below (above) it. Each group is walked once
  // however many paths reach it; `visits`, when given, counts the groups walked.
  bool is_ancestor_of(const ServiceGroup* other, u32* visits = nullptr) const;
  bool is_descendant_of(const ServiceGroup* other, u32* visits = nullptr) const;

  // The subtasks waiting on the group (borrowed), null while none.
  VList* get_subtasks() const { return subtasks; }

  // Written without "ChildActionPassword".
  char* to_JSON() const override;
  char* get_dump_JSON() const override { return BusinessObject::get_dump_JSON(); }
  bool writes_attribute_list() const override { return true; }
  const char* hidden_attribute() const override { return "ChildActionPassword"; }
  s32 visit_rt_attrs(RtAttrs& rt) const override;
  const char* object_label() const override { return "service group"; }

  const char* registry_key() const { return fq_name; }
  VElem*& registry_entry() { return this_in_service_groups; }

  // Operations on service groups and state updates.
  // Carries out ("-ack" only, without `is_cli_op`) an operation of object type
  // "ServiceGroup"; the answer text (new[], the caller's) or null.
  static char* process_operation(TZQOperation* op, bool is_cli_op);
  // Calls the member initiation `op` on the group with the arguments and the subtask.
  static s32 dispatch_single_group_operation(ServiceGroup* group,
                                             s32 (ServiceGroup::*op)(NVList*, Subtask*),
                                             NVList* args, Subtask* subtask);
  // Applies a state report ("Objects" of a "-update") and, for a local report, forwards it to
  // the controllers and standbys of the Tessarines holding the groups; 50066 or 50065.
  static char* update(VList* objects, bool is_cli_op);
  // The same for a report from `sender` (a peer's cluster name, or the local cluster for a
  // local tool's): groups of other clusters are logged and left alone. A null sender changes
  // nothing.
  static char* update(VList* objects, bool is_cli_op, const char* sender);
  // The number of reported "State"s with the online bit among groups other than the
  // infrastructure groups; 0 without objects.
  static s32 get_online_sg_count(VList* objects);
  // Whether the text after the first ":" names one of the built-in infrastructure groups.
  static bool is_infra_group(const char* name);
  // Asks for a fresh report of the local cluster; answers a "-ack".
  static char* send_state_update();

  // State machine, online, offline and clear.
  // The reason given when a shared group's offline is refused.
  static constexpr const char* sg_offline_reject_msg =
      "Service group can not be taken offline since it is part of more than one tessarine. "
      "Use -force option to force stop.";
  // Records a reported state: the controllers' policy decision, the holding Tessarines'
  // reports and one completion event.
  void change_state(s32 state, s32 new_fault);
  // The completion events of `change_state`; each gets the state before the change.
  void first_probed(s32 new_state);
  void online_completed(s32 prev_state);
  void offline_completed(s32 prev_state);
  void partial_completed(s32 prev_state);
  void unprobed(s32 prev_state);
  // The awaited state report arrived: the planned onlines that may go on are initiated.
  void probe_completed();
  // A child came online (a parent went offline): the policy online (offline) and the planned
  // subtasks that waited for it go on.
  void resume_planned_online();
  void resume_planned_offline(ServiceGroup* parent);
  // A start's or stop's subtask on the group; non-zero for success.
  s32 plan_online(NVList* args, Subtask* subtask);
  // The task's start of the machine that the group's cluster runs in, while it is still to
  // come (planned: the machine takes it on here, or initiated): every group of that cluster
  // waits for it, as an online sent to a machine that is off is lost. Null when the cluster
  // runs in no machine, the task starts none, or the machine's start is over.
  Subtask* machine_start_to_wait_for(Task* task);
  // Waits for that start (a report of the group is awaited) and, when no group of the task
  // has started the machine yet, starts it for this group. Always 1.
  s32 wait_for_machine_start(Task* task, Subtask* machine);
  s32 plan_offline(NVList* args, Subtask* subtask);
  // The action itself, locally through the tier script or the cluster command, remotely as a
  // peer operation; non-zero when it was started or not needed. Either argument may be null.
  s32 initiate_online(NVList* args, Subtask* subtask);
  s32 initiate_offline(NVList* args, Subtask* subtask);
  s32 initiate_clear(NVList* args, Subtask* subtask);
  // Whether no child blocks an online.
  bool can_online(const char* tessarine, bool ignore_unknown);
  // 1: may go offline now; 3: only another Tessarine's need keeps it (without `force`);
  // 2: waits for its parents.
  s32 can_offline(bool force, const char* tessarine, bool ignore_unknown);
  // Forgets the subtask (not freed).
  void subtask_end(Subtask* subtask);
  // "VMStart" ("VMStop") is exactly "true".
  bool is_vm_start() const;
  bool is_vm_stop() const;

  // Display views and the flush. Each view returns a new answer text (the caller's).
  static char* get_state_JSON(NVList* names);
  static char* get_dependency_JSON(NVList* names);
  static char* get_showsla_JSON(NVList* names);
  // Null without objects.
  static char* get_value_JSON(VList* objects, NVList* options);
  // One controller entry per controller cluster that holds the groups the entries name
  // (elements with a text "Name"), local groups and groups controlled here passed over.
  static void add_controller_details(VList* controllers, VList* entries);
  // The same for one group; `local` tells whether it is a group of the local cluster.
  static void add_controller_of(VList* controllers, ServiceGroup* group, bool local);
  // The "-showsla" entry of the group `fq_name` from the service-level script's `output`: a
  // new {"SLAINFO": [{"GroupName", "StartupTime", "AppRecoveryPoint", "ReplicationLagInfo"}]}.
  static NVList* sla_entry(const char* fq_name, s32 online_time, const char* output);
  // Forgets the first waiting subtask of the Tessarine "TZQName" and intends nothing (1);
  // false only without arguments.
  bool flush(NVList* args);

  // Global-group and disaster-recovery checks.
  // Run "$TZQ_HOME/bin/tzqdr.pl" with the group name and the option word (the name alone
  // for a null option) and wait at most the time limit: its exit status, -1 when it could
  // not be run, was ended by a signal or was killed at the limit. Only 0 means yes.
  static s32 tzqdr_check_global(const char* group, const char* option);
  static s32 tzqdr_check_dr(const char* group, const char* option);
  // The option word with which the group is brought online: "-online", "-takeover" or
  // "-switch" (static texts).
  const char* tzqdr_operations(NVList* args, Subtask* subtask);
  // Answers a "-globalsgstate" request: null, after the acknowledgement was sent to a
  // registered source cluster, or the error record 50063 without "Objects".
  static char* tzqd_find_gsgstate(VList* objects, const char* source_cluster, NVList* options);
  // Replaces the time limit of the script runs (milliseconds, tests); returns the one before.
  static int set_tzqdr_timeout_ms(int ms);

  // Child-action scripts: run on this group (the parent) when a child recovers.
  // The fault-policy actions' entry point: the script runs here when the group is local, else
  // the daemon of its cluster is asked with "-execute-child-action". What callers ignore.
  bool execute_child_action_script(ServiceGroup* child, SGEvent event);
  // Starts the product's action script on this daemon; false only for an unknown dependency
  // type.
  bool execute_child_action_script_local(ServiceGroup* child, SGEvent event);
  // The "-execute-child-action" handler: a new answer text, or null when the request names no
  // parent or no child.
  static char* execute_child_action_script_local(VList* objects, const char* oper_type);
  // The same for a peer's request: carried out only when `source_cluster` (null: not asked)
  // controls a Tessarine that holds both groups, else answered with 50089.
  static char* execute_child_action_request(VList* objects, const char* oper_type,
                                            const char* source_cluster);
  // Whether `action` is a key of "ChildAction" (false for null).
  bool is_child_action_script_configured(const char* action) const;
  // Adds `action` to "ChildAction" (once) or, with `remove`, takes it out (the attribute goes
  // with its last key); false for a null name.
  bool set_child_action_script(const char* action, bool remove);
  // Moves "ChildRecoveryScript" and "ChildFaultScript" out of a snapshot record into the
  // group's attributes, each replacing or (absent from the record) removing its attribute.
  void set_child_action_scripts(NVList* record);

 protected:
  const char* message_name() const override { return fq_name; }

 private:
  s32 get_int(const char* name, s32 absent) const;
  bool set_text(const char* name, const char* value);
  void init_attributes();
  void set_fq_name();
  // The Tessarines named in "BusinessServiceList" hold `tzq_name`.
  bool walk(const ServiceGroup* other, bool down, NVList* seen, u32* visits) const;

  VElem* this_in_service_groups = nullptr;
  char* fq_name = nullptr;
  s32 tzq_ref_count = 0;
  NVList* parents = nullptr;
  NVList* children = nullptr;
  s16 non_offline_parents = 0;
  s16 non_online_children = 0;
  s16 unprobed_parents = 0;
  s16 unprobed_children = 0;
  s32 sg_online_start_time = 0;
  s32 sg_online_response_time = 0;
  VList* subtasks = nullptr;

  static ObjectRegistry<ServiceGroup> registry;
};
