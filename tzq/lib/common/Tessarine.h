// A Tessarine, a business service made of service groups on several clusters, and the
// registry of all of them ("TZQ_Tessarine_Hash", keyed by "Name"): its members (kept together
// with each group's list of Tessarines and each cluster's count), its controller settings,
// its tasks (five at most, one in progress) and the controller entries that send a tool to
// the daemon that controls a Tessarine.
//
// The registry owns its Tessarines and a Tessarine owns its tasks; member groups stay the
// group registry's. Used by one thread (the daemon's main loop).
#pragma once

#include <memory>

#include "lib/common/BusinessObject.h"
#include "lib/common/ObjectRegistry.h"

class Cluster;
class ControllerHB;
class Dependency;
class HXCErrorMsg;
class NVElem;
class NVList;
class ServiceGroup;
class Task;
class TZQOperation;
class VElem;
class VList;

enum tzq_state : s32 {
  tzq_offline = 1, tzq_partial = 2, tzq_online = 4, tzq_attn = 32, tzq_offline_attn = 33,
  tzq_attn_partial = 34, tzq_unknown = 64, tzq_attn_unknown = 96
};
enum tzq_build_state : s32 { TZQ_DISCOVERING_CONTROLLER = 0, TZQ_RUNNING = 1 };
enum tzq_operation_type : s32 { TZQ_OPERATION_START = 0, TZQ_OPERATION_STOP = 1 };

class Tessarine : public BusinessObject {
 public:
  TZQ_MEM_OPERATORS(MEM_TESSARINE)

  static constexpr s32 kMaxTasks = 5;

  // Creates the registry and the hidden-attribute list once and installs the cluster's links
  // to Tessarines; false when the table's name is taken.
  static bool init();
  // One sweep, then frees the registry and the class lists.
  static void destroy();
  static Tessarine* find(const char* name);
  // The registered one or a new one (`*exists` tells which), no longer stale; null for an
  // empty or invalid name.
  static Tessarine* create(const char* name, bool* exists);
  // Takes one "Tessarines" record (members moved out of it); null when the record is
  // ignored (see the source) and, for a new Tessarine, when a member is not registered.
  static Tessarine* create_from_json_data(NVList* record, bool* exists);
  // Lets go of every member (groups no other Tessarine holds are removed), logs 40614 and
  // destroys the Tessarine; `tzq` becomes null.
  static bool remove(Tessarine*& tzq);
  static void remove_deleted_business_services();
  static VList* get_tessarines();
  static const char* class_label() { return "tessarine"; }
  static NVList* get_hidden_attributes() { return hidden_attributes; }
  static NVList* get_controllers_list() { return controllers_list; }

  Tessarine();
  explicit Tessarine(const char* name);
  ~Tessarine() override;

  const char* name() const { return get_attribute_str("Name"); }
  const char* get_id() const { return get_attribute_str("ID"); }
  const char* get_description() const { return get_attribute_str("Description"); }
  s32 get_state() const { return get_int("AvailabilityStatus", tzq_unknown); }
  void set_state(s32 state) { set_attribute("AvailabilityStatus", state); }
  void set_id(const char* id);
  void set_description(const char* text);
  bool is_frozen() const { return get_int("Frozen", 0) != 0; }
  bool is_enabled() const { return get_int("Enabled", 0) != 0; }
  bool is_unprobed() const { return (get_state() & tzq_unknown) != 0; }
  s32 get_operation_in_progress() const { return get_int("OperationInProgress", 0); }
  void set_operation_in_progress(s32 op) { set_attribute("OperationInProgress", op); }
  const char* get_controller_cluster() const { return get_attribute_str("ControllerCluster"); }
  NVList* get_service_group_list() const { return get_attribute_keylist("ServiceGroupList"); }
  NVList* get_controller_list() const { return controller_keys.get(); }
  const char* get_first_service_group() const;
  // The first registered cluster of the controller list, when it has more than one entry,
  // whose name differs from the controller's; null otherwise.
  Cluster* get_standby_controller() const;
  tzq_build_state get_build_state() const { return build_state; }
  void set_build_state(tzq_build_state s) { build_state = s; }

  bool add_service_group(ServiceGroup* group);
  bool remove_service_group(ServiceGroup* group);
  bool has_service_group(const char* fq_name) const;
  // Appends the cluster name of each registered member (value 0), each cluster once.
  void get_cluster_list(NVList* out) const;
  // A new list (the caller's): each cluster with an unprobed member, value 1, once.
  NVList* get_unknown_clusters() const;
  // A new list of the dependencies between two members (borrowed), null when none.
  VList* get_dependencies() const;

  // Appends the task (owned from then on) under `task_id`; the oldest of five goes. False
  // without a task or id and while a task is in progress (the task stays the caller's).
  bool add_task(const char* task_id, BusinessObject* task);
  BusinessObject* get_task(const char* task_id) const;
  BusinessObject* get_in_progress_task() const { return get_task(in_progress_task_id); }
  BusinessObject* get_first_task() const;
  const char* get_in_progress_task_id() const { return in_progress_task_id; }
  // The task in progress has ended.
  void clear_in_progress_task() { in_progress_task_id = nullptr; }
  NVList* get_tasks() const { return tasks; }
  // "TASK_TIMEOUT" of the host configuration, 7200 when it is absent or not a number.
  static s32 get_task_timeout();

  void unprobed_globalsg() { ++unprobed_global_sg; }
  s32 probed_globalsg();

  // A new list of the attributes (copies) without the hidden ones unless `all`; with `all`
  // also "ServiceGroupIDList".
  NVList* get_display_attribs(bool all) const;

  // One entry {"Name", "ClusterAddresses", "ObjectNames"} per distinct controller other than
  // the local cluster of the Tessarines the requests name (elements with a text "Name").
  static void add_controller_details(VList* entries, VList* requests);
  // The same for every Tessarine, "ObjectNames" being `task_names` (borrowed).
  static void add_task_controller_details(VList* entries, VList* task_names);

  char* to_JSON() const override { return BusinessObject::to_JSON(); }
  char* get_dump_JSON() const override { return BusinessObject::get_dump_JSON(); }
  bool writes_attribute_list() const override { return true; }
  s32 visit_rt_attrs(RtAttrs& rt) const override;
  const char* object_label() const override { return class_label(); }

  // Controller roles, election, heartbeats and queries (Tessarine_roles.cpp, Tessarine_hb.cpp).
  // Stores a copy as "ControllerCluster" when a cluster of that name is registered.
  // A local cluster that loses the role this way fails its task in progress at once.
  void set_controller_cluster(const char* name);
  // Asks every other cluster of the Tessarine for a connection now: the groups of one that
  // does not take it become unknown (and it is asked for its states later), so that a start
  // or stop right after a cut already names it as unreachable.
  void refresh_reachability();
  // From cluster name to 1 (preferred) or 2 (backup); kept only when both are given.
  void set_controller_list(NVList* list);
  // A complete list: the controller stays when it is one of the two, else the preferred.
  bool set_controller_from_list();
  void remove_ctrl_ctrllist(const char* name);
  Cluster* get_preferred_controller() const;
  Cluster* get_backup_controller() const;
  bool is_controller_resiliency_enabled() const;
  bool has_controller_changed() const { return controller_changed; }
  // The task waiting in PRECHECKS IN PROGRESS for the reachability of other clusters.
  bool initiate_inprogress_task(NVList* options);
  bool can_initiate_inprogress_task(Cluster* answered, bool final_try);
  bool try_initiate_inprogress_task(Cluster* answered, bool final_try);
  // The reachability timer of the in-progress task; the state of that cluster's machine.
  bool add_job_for_tiers_reachability_check(bool vm_flag);
  bool send_vm_status_request(Cluster* cluster);
  // The local cluster's role in every Tessarine of its list; false without a local cluster.
  static bool compute_local_cluster_role();
  // 0: nothing to redirect; 1: the controller is the local cluster; 2: `*answer` (new[]) is
  // the object that sends the tool to the controller.
  static s32 redirect_operation_to_controller(NVList* options, const char* controller,
                                              const char* tessarine, NVList* task_context,
                                              char** answer);
  // The heartbeat and query jobs and their runs.
  static void add_hb_to_standby_task();
  static void add_hb_from_controller_task();
  static void send_hb_to_standby();
  // With `expiry`, also gives the second of the monotonic clock in which the silence of the
  // watched controllers not found silent now first passes interval times limit; false, and
  // `expiry` untouched, when there is none.
  static bool check_hb_from_controller(u32* expiry = nullptr);
  static void add_task_to_send_controller_query();
  static bool remove_task_to_send_controller_query();
  static bool query_controllers();
  static bool reachability_timer_expired(ControllerHB* job);
  // The heartbeat interval towards the standby for that retry interval and limit.
  static s32 hb_to_standby_interval(s32 interval, s32 limit);
  // The snapshot record's "DisableControllerResiliency", "ControllerClusterList" (an array of
  // {"Name", "value"} or of names, preferred first) and "ControllerCluster".
  void take_controller_settings(NVList* record);
  // Installs (or takes back) what clusters, tasks and the snapshot intake ask of the
  // controller roles.
  static void install_controller_links(bool install);

  const char* registry_key() const { return name(); }
  VElem*& registry_entry() { return this_in_tessarines; }

  // Operations, start and stop: the handler of "Tessarine" operations, its checks, the
  // tasks of a start or stop with their prechecks and subtasks, and the state rule.
  // The answer to a "Tessarine" operation (caller frees it with delete[]), null for none.
  static char* process_operation(TZQOperation* op, bool is_cli_op);
  // Checks made by the intake before the handler, for received operations only.
  static bool is_exist(TZQOperation* op, bool is_cli_op);
  static bool is_authorized(TZQOperation* op, bool is_cli_op, const char* cluster_id);
  // Posts `op` (kept by the caller) to the daemon of the named cluster, naming `object_name`.
  bool dispatch_to_cluster(TZQOperation* op, const char* cluster_name, const char* object_name);
  // False, with the record filled, when the global groups' configuration forbids operations.
  bool validate_config(HXCErrorMsg& err);
  bool start_precheck(NVList* options, HXCErrorMsg& err);
  // May create `options` (then the caller's) and add "-switch" to it.
  bool checktzqdr(NVList*& options, HXCErrorMsg& err, const char* name);
  // The task made and launched (owned by the Tessarine), or null with the reason logged or in
  // the record.
  Task* start(NVList* options, HXCErrorMsg& err, const char* tag);
  Task* stop(NVList* options, HXCErrorMsg& err, const char* tag);
  bool initiate_prechecks(const char* operation_type, NVList* options);
  bool initiate_prechecks(tzq_operation_type type, NVList* options);
  bool start_subtasks(NVList* options);
  bool stop_subtasks(NVList* options);
  bool create_subtasks(Task* task, bool ignore_unknown);
  bool can_offline_group(ServiceGroup* group, bool ignore_unknown);
  void task_end(BusinessObject* task);
  bool report_state();
  // The Tessarine named by a global-group state answer (borrowed from `objects`), or null;
  // `state` gets its "GSTATE" (-1 without objects).
  static const char* check_tzq_online(VList* objects, s32& state);
  static bool state_change_complete(s32 operation, s32 state);
  // The word of an "OperationInProgress" value in messages.
  static const char* operation_word(s32 operation);
  // Helpers of the start and stop: the task made, registered and launched; the oldest task
  // put back at the head of the list; the members handed to the planning.
  Task* launch_task(tzq_operation_type type, NVList* options, HXCErrorMsg& err, const char* tag);
  void restore_oldest_task(NVElem* oldest);
  bool plan_members(Task* task, NVList* options, bool ignore, bool online);
  // The handler's start, stop, flush and global-group state answer, carried out here.
  static char* start_operation(TZQOperation* op);
  static char* stop_operation(TZQOperation* op);
  static char* flush_operation(TZQOperation* op);
  static char* global_state_answer(TZQOperation* op);

  // Display views and the flush. Each view returns a new answer text (the caller's).
  static char* get_value_JSON(VList* objects);
  static char* get_state_JSON(NVList* names);
  static char* get_display_JSON(NVList* names, NVList* options);
  static char* get_grpstate_JSON(NVList* names, NVList* options);
  static char* get_showplan_JSON(NVList* names);
  static char* get_dependency_JSON(NVList* names);
  static char* get_globalclus_JSON(NVList* names);
  static char* vminfo_json(NVList* names, NVList* options);
  // A new controller entry {"Name", "ClusterAddresses", "ObjectNames"} for the cluster of that
  // name; "ObjectNames" borrows `names`, or is a new empty list without them.
  static NVList* new_controller_entry(const char* cluster, VList* names);
  // Clears a stuck operation here when this cluster controls the Tessarine, else forwards
  // the flush to the controller; false without a controller or when the forward failed.
  bool flush(NVList* args);

 protected:
  const char* message_name() const override { return name(); }

 private:
  void fail_task_of_lost_role(const char* controller);
  s32 get_int(const char* name, s32 absent) const;
  void init_attributes();
  // The controller entry of `controller` in `entries`, appended when new.
  static NVList* controller_entry(VList* entries, const char* controller, VList* names);

  VElem* this_in_tessarines = nullptr;
  s32 unprobed_global_sg = 0;
  s32 set_global_flag = 0;
  NVList* tasks = nullptr;
  const char* in_progress_task_id = nullptr;
  tzq_build_state build_state = TZQ_DISCOVERING_CONTROLLER;
  bool controller_changed = false;
  // The names of "ControllerClusterList" (preferred, backup) with their values; the attribute
  // itself is kept in the configuration's form.
  std::unique_ptr<NVList> controller_keys;

  static ObjectRegistry<Tessarine> registry;
  static NVList* controllers_list;
  static NVList* hidden_attributes;
};
