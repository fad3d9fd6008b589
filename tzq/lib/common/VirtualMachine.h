// A virtual machine that carries a one-node cluster, and the registry of all of them
// ("TZQ_VirtualMachine_Hash", keyed by the machine id): its identity, platform and type, its
// state as last reported, and the start and stop subtasks that Tessarine tasks planned for it.
//
// The registry owns its machines; `find` hands out borrowed pointers. A machine's host is the
// node of its cluster (set and cleared by the host, never owned). The planned subtasks are
// borrowed from their tasks, keyed by task id; a task tells the machine before it deletes one
// (`subtask_end`). Starting, stopping and querying go through the tier script in the
// background; the results come back as "-update" operations. Used by one thread.
#pragma once

#include <string>

#include "lib/common/BusinessObject.h"
#include "lib/common/ObjectRegistry.h"

class Host;
class NVList;
class ServiceGroup;
class Subtask;
class TZQOperation;
class VElem;
class VList;

// Values of "VMState".
enum vm_state : s32 { VM_UNKNOWN = 1, VM_OFFLINE = 2, VM_ONLINE = 4 };

// Values of a machine subtask's "IntendedOperationsState".
enum vm_operation_state : s32 {
  VM_START_PLANNED = 5,
  VM_STOP_PLANNED = 6,
  VM_START_INITIATED = 9,
  VM_STOP_INITIATED = 10,
};

class VirtualMachine : public BusinessObject {
 public:
  TZQ_MEM_OPERATORS(MEM_VIRTUAL_MACHINE)

  static constexpr unsigned kFieldSize = 4096;

  // Creates the registry once and installs what hosts, clusters, subtasks and the snapshot
  // intake ask of machines; false when the table's name is taken.
  static bool init();
  // Removes every machine, takes the links back and frees the registry.
  static void destroy();
  static VirtualMachine* find(const char* id);
  // Unregisters and destroys the machine; `vm` becomes null. False for null.
  static bool remove(VirtualMachine*& vm);
  static void remove_all_vms();
  // After a snapshot: machines it did not name are removed, the others marked stale.
  static void remove_deleted_vms();
  static VList* get_vms();
  // Null unless id, name, platform and type are all given and not empty. An existing machine
  // of that id sets `*exists` true and only takes the new name; a new one is registered
  // (`*exists` false). Either way its stale mark is cleared.
  static VirtualMachine* create(const char* id, const char* name, const char* plat,
                                const char* type, const char* adminurl, bool* exists);
  // One "VirtualMachines" record: the string members "Id", "Type", "Platform", "Name" and the
  // optional "AdminURL"; the record keeps its members. Null when a required member is missing
  // or not a string (the latter logged).
  static VirtualMachine* create_from_json_data(NVList* record, bool* exists);

  // Each may be null; a given text is kept cut to 4095 characters and stored as a copy in its
  // attribute ("Id", "Name" with "VMName", "Platform", "Type", "AdminURL").
  VirtualMachine(const char* id, const char* name, const char* plat, const char* type,
                 const char* adminurl);
  // Forgets the planned subtasks (they stay their tasks'); the host keeps nothing of it.
  ~VirtualMachine() override;

  const char* id() const { return m_id; }
  const char* name() const { return m_name; }
  const char* plat() const { return m_plat; }
  const char* type() const { return m_type; }
  const char* adminurl() const { return m_adminurl; }
  // "VMName", null when absent.
  const char* vm_name() const { return get_attribute_str("VMName"); }
  Host* get_host() const { return host; }
  void set_host(Host* h) { host = h; }
  u32 get_status() const { return m_status; }
  void set_status(u32 status) { m_status = status; }
  // "VMState", 1 (unknown) when absent.
  s32 get_state() const;
  void set_state(s32 state) { set_attribute("VMState", state); }
  // "OnlineSGCount", 0 when absent.
  s32 get_online_sg_count() const;
  void set_online_sg_count(s32 count) { set_attribute("OnlineSGCount", count); }
  // A null name or the same name changes nothing; else the member, "Name" and "VMName".
  void set_name(const char* name);
  // The short name of a machine name: the second of its ":"-separated pieces (empty pieces
  // ignored), or the whole name when it has fewer than two.
  static std::string short_name(const char* name);

  // The planned start or stop subtasks by task id (borrowed), null before the first.
  NVList* get_subtasks() const { return subtasks; }
  // The planned subtask of that task, or null.
  Subtask* get_planned_subtask(const char* task_id) const;
  // Adds the subtask under its task's id; false for null or when that task has one already.
  bool add_planned_subtask(Subtask* subtask);
  // Forgets the entry of the subtask's task; the subtask is not freed.
  void subtask_end(Subtask* subtask);
  // Ends the planned subtask of that task as NO ACTION with the reason in its command text.
  bool ignore_operation(const char* task_id, const char* reason);
  // Starts the machine for that task: true when the tier script was started. A script that
  // cannot be run fails the start at once as `start_failed` does, with its path and error.
  bool initiate_start(ServiceGroup* group, const char* task_id);
  // Stops the machine for that task once the last of the task's groups went offline: true
  // when the tier script was started or the machine was offline already. A script that
  // cannot be run fails the stop, and with it the task, at once naming the machine.
  bool initiate_stop(ServiceGroup* group, const char* task_id);
  // Asks the tier script for the machine's state.
  bool initiate_status_request(ServiceGroup* group);
  // Runs one tier-script request ("online", "offline", "query") in the background: 1 when
  // the script was started, 0 for a null action or when it could not be (`*why`, when
  // given, then names the script and the error).
  s32 initiate_operation(const char* action, ServiceGroup* group, Subtask* subtask,
                         std::string* why = nullptr);
  // The start that `subtask` carries did not bring the machine up (`why`): the groups of its
  // task on the machine's cluster, which wait for the machine, fail at once, then the subtask
  // and with it the task, whose error names the machine.
  void start_failed(Subtask* subtask, const char* why);
  // The start or stop that `subtask` carries failed (`why`): the subtask and its task fail
  // naming the machine, for a start with the task's groups that wait for it.
  void end_failed(Subtask* subtask, bool start, const char* why);
  // Applies a reported state: finishes the initiated subtasks it completes (a start reported
  // OFFLINE failed), stores it and,
  // for OFFLINE, takes every group of the machine's cluster that is not offline offline.
  void change_state(s32 state);
  // The in-progress tasks of the machine's cluster go on; whether one did.
  bool try_initiate_inprogress_tasks();

  // "-update" (with `is_cli_op`) or the acknowledgement of a peer's operation; null for
  // anything else. The answer is the caller's (new[]).
  static char* process_operation(TZQOperation* op, bool is_cli_op);
  // Applies the machine records of an "-update": 50065 without a list, else 50066. With a
  // `sender` (the cluster name of a peer) only the records of the machine that cluster is
  // count; null speaks for this host (a tool, the tier script).
  static char* update(VList* objects, const char* sender = nullptr);

  char* to_JSON() const override { return BusinessObject::to_JSON(); }
  char* get_dump_JSON() const override { return BusinessObject::get_dump_JSON(); }
  bool writes_attribute_list() const override { return true; }
  s32 visit_rt_attrs(RtAttrs& rt) const override;
  const char* object_label() const override { return "vm"; }

  const char* registry_key() const { return m_id; }
  VElem*& registry_entry() { return m_vms_entry; }

 protected:
  const char* message_name() const override { return m_id; }

 private:
  // Drops the entry of that task (the subtask stays its task's).
  void forget(const char* task_id);
  void store_name(const char* name);
  // Whether an update from that cluster counts (null: from this host).
  bool may_be_updated_by(const char* sender) const;

  char m_id[kFieldSize];
  char m_name[kFieldSize];
  char m_plat[kFieldSize];
  char m_type[kFieldSize];
  char m_adminurl[kFieldSize];
  u32 m_status = 1;
  VElem* m_vms_entry = nullptr;
  Host* host = nullptr;
  NVList* subtasks = nullptr;

  static ObjectRegistry<VirtualMachine> registry;
};
