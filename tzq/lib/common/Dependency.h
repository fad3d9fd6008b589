// A dependency between two service groups (a parent that needs its child) and the registry of
// all of them ("TZQ_Dependency_Hash", keyed by "parent>child"). Making one refuses a cycle and
// tells each group the other's state; removing one takes that back. It forwards the state
// news of one group to the other's counters and a child's fault or recovery to its policy.
//
// The registry owns its dependencies; groups and the fault policy are borrowed (the policies
// outlive every dependency). A dependency whose snapshot named no policy carries none: its
// fault and recovery forwarders then do nothing. Used by one thread.
#pragma once

#include "lib/common/BusinessObject.h"
#include "lib/common/ObjectRegistry.h"

class FaultPolicy;
class NVList;
class ServiceGroup;
class VElem;
class VList;

class Dependency : public BusinessObject {
 public:
  TZQ_MEM_OPERATORS(MEM_DEPENDENCY)

  // Creates the registry once; false when the table's name is taken.
  static bool init();
  // One sweep, then frees the registry.
  static void destroy();
  static Dependency* find(const char* name);
  static Dependency* find(const char* parent_fqname, const char* child_fqname);
  // The fault policy's name of that dependency; null without one or without a policy.
  static const char* get_dependency_type(const char* parent_fqname, const char* child_fqname);
  // Takes one "Dependencies" record ("ParentSG" and "ChildSG" move out of it). With
  // `create_new` false only an existing one is refreshed (no longer stale); with it true a
  // missing one is made (stale). Null for a missing or unheld group, a cycle, or a member of
  // another kind (logged once).
  static Dependency* create_from_json_data(NVList* record, bool* exists, bool create_new);
  static Dependency* link_service_groups(ServiceGroup* parent, ServiceGroup* child, bool* exists);
  // Takes the groups' counters back, unlinks and destroys the dependency between them.
  static bool unlink_service_groups(ServiceGroup* parent, ServiceGroup* child);
  static bool remove(Dependency*& dep);
  static void remove_deleted_dependencies();
  static VList* get_dependencies();
  // How many groups the cycle check of the last new dependency walked.
  static u32 last_cycle_check_visits() { return cycle_check_visits; }

  Dependency() = default;
  ~Dependency() override;

  ServiceGroup* parent() const { return groups[0]; }
  ServiceGroup* child() const { return groups[1]; }
  FaultPolicy* get_fault_policy() const { return fault_policy; }
  const char* name() const { return get_attribute_str("Name"); }
  // Stores the policy; a non-null one also sets "FaultPolicy". Returns the previous one.
  FaultPolicy* set_fault_policy(FaultPolicy* policy);

  // Forwarders (see the class comment).
  void child_faulted();
  void child_recovered();
  void parent_faulted() {}
  void parent_recovered() {}
  void child_first_probed(s32 new_state);
  void child_online_completed(s32 prev_state);
  void child_offline_completed(s32 prev_state);
  void child_partial_completed(s32 prev_state);
  void child_unprobed();
  void parent_first_probed(s32 new_state);
  void parent_online_completed(s32 prev_state);
  void parent_offline_completed(s32 prev_state);
  void parent_partial_completed(s32 prev_state);
  void parent_unprobed();

  char* to_JSON() const override { return BusinessObject::to_JSON(); }
  char* get_dump_JSON() const override { return BusinessObject::get_dump_JSON(); }
  bool writes_attribute_list() const override { return true; }
  s32 visit_rt_attrs(RtAttrs&) const override { return 0; }
  const char* object_label() const override { return "dependency"; }

  const char* registry_key() const { return name(); }
  VElem*& registry_entry() { return this_in_dependencies; }

 protected:
  const char* message_name() const override { return name(); }

 private:
  // Makes, registers and links a dependency of two checked groups.
  static Dependency* make(ServiceGroup* parent, ServiceGroup* child, NVList* record);
  void align_service_groups();

  VElem* this_in_dependencies = nullptr;
  FaultPolicy* fault_policy = nullptr;
  ServiceGroup* groups[2] = {nullptr, nullptr};

  static ObjectRegistry<Dependency> registry;
  static u32 cycle_check_visits;
};
