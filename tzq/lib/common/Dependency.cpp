/*
 * Keeps the registry of parent-child links between service groups, and passes state changes and
 * faults across each link. A link comes from a JSON record or from two groups; both ways check the
 * groups, look for an existing link and otherwise build one through make, which refuses cycles. A
 * new link is registered, attached to both groups and then brought up to date with their current
 * states. Removal goes the other way: each group is first told that the other no longer holds it
 * back, then the link is detached and leaves the registry.
 */
#include "lib/common/Dependency.h"

#include <string>

#include "lib/common/FaultPolicy.h"
#include "lib/common/ObjectCache.h"
#include "lib/common/ServiceGroup.h"
#include "lib/primitives/Log.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/TextDup.h"
#include "lib/primitives/VList.h"

ObjectRegistry<Dependency> Dependency::registry("TZQ_Dependency_Hash", 73);
// Holds the visit count of the latest cycle check only; make overwrites it even when it refuses
// the link.
u32 Dependency::cycle_check_visits = 0;

namespace {

// Builds the registry key: parent "db" and child "app" give "db>app". make stores the same text as
// the Name, so lookup and creation must both use this function.
std::string joined(const char* parent, const char* child) {
  return std::string(parent) + ">" + child;
}

// Adapts create_from_json_data to the snapshot hook, which takes the last two arguments in the
// opposite order.
BusinessObject* read_record(NVList* record, bool create_new, bool* exists) {
  return Dependency::create_from_json_data(record, exists, create_new);
}

}  // namespace

bool Dependency::init() {
  if (!registry.init()) return false;
  // The hook set is read, changed and written back whole, so that hooks set by other classes
  // survive.
  ObjectCache::SnapshotClasses classes = ObjectCache::get_snapshot_classes();
  classes.dependency = &read_record;
  classes.remove_deleted_dependencies = &Dependency::remove_deleted_dependencies;
  ObjectCache::set_snapshot_classes(classes);
  return true;
}

void Dependency::destroy() {
  // The hooks are cleared first, so that ObjectCache no longer holds pointers into this class
  // while the registry is emptied.
  ObjectCache::SnapshotClasses classes = ObjectCache::get_snapshot_classes();
  classes.dependency = nullptr;
  classes.remove_deleted_dependencies = nullptr;
  ObjectCache::set_snapshot_classes(classes);
  remove_deleted_dependencies();
  // Whatever is left is unlinked from its groups before the registry goes.
  while (registry.list() != nullptr && registry.list()->head() != nullptr) {
    // The head is read afresh each time because the removal changes the list. If the link cannot
    // be undone through its groups, remove leaves d set and the entry is taken out directly, so
    // the loop still advances.
    Dependency* d = static_cast<Dependency*>(registry.list()->head()->getobject());
    if (!remove(d)) registry.remove(d);
  }
  registry.destroy();
}

Dependency* Dependency::find(const char* name) {
  if (name == nullptr) return nullptr;
  return registry.find(name);
}

Dependency* Dependency::find(const char* parent, const char* child) {
  if (parent == nullptr || child == nullptr || !registry.ready()) return nullptr;
  return registry.find(joined(parent, child).c_str());
}

// Null means either that there is no such dependency or that it has no policy.
const char* Dependency::get_dependency_type(const char* parent, const char* child) {
  Dependency* d = find(parent, child);
  if (d == nullptr || d->fault_policy == nullptr) return nullptr;
  return d->get_attribute_str("FaultPolicy");
}

VList* Dependency::get_dependencies() { return registry.list(); }

Dependency::~Dependency() { delete this_in_dependencies; }

// Returns the previous policy without deleting it. A null policy leaves the old attribute text in
// place, but get_dependency_type tests the pointer first and so returns null.
FaultPolicy* Dependency::set_fault_policy(FaultPolicy* policy) {
  FaultPolicy* before = fault_policy;
  fault_policy = policy;
  if (policy != nullptr) set_attribute("FaultPolicy", text_dup(policy->name()), false);
  return before;
}

// Expects two different, non-null groups that are not linked yet; both callers check this
// beforehand.
Dependency* Dependency::make(ServiceGroup* parent, ServiceGroup* child, NVList* record) {
  u32 visits = 0;
  // Linking parent to child closes a loop if the child is already above the parent. With A>B and
  // B>C in place, make(C, A) finds A to be an ancestor of C and returns null.
  const bool cycle = child->is_ancestor_of(parent, &visits);
  cycle_check_visits = visits;
  if (cycle) return nullptr;
  Dependency* d = new Dependency();
  if (record != nullptr) {
    d->acquire_attribute(record, "ParentSG", VTYPE_STR, nullptr, false);
    d->acquire_attribute(record, "ChildSG", VTYPE_STR, nullptr, false);
  } else {
    d->set_attribute("ParentSG", text_dup(parent->name()), false);
    d->set_attribute("ChildSG", text_dup(child->name()), false);
  }
  d->groups[0] = parent;
  d->groups[1] = child;
  d->set_attribute("Name", text_dup(joined(parent->name(), child->name()).c_str()), false);
  // Registration comes before the groups learn of the link, so a failed add can delete it without
  // leaving a pointer in either group.
  if (!registry.add(d)) {
    delete d;
    return nullptr;
  }
  parent->set_child_dependency(d);
  child->set_parent_dependency(d);
  // Runs after both groups hold the link, since the calls it makes go to those groups.
  d->align_service_groups();
  return d;
}

Dependency* Dependency::create_from_json_data(NVList* record, bool* exists, bool create_new) {
  if (exists != nullptr) *exists = false;
  if (record == nullptr) return nullptr;
  NVElem* p = record->inquire("ParentSG");
  NVElem* c = record->inquire("ChildSG");
  if (p == nullptr || c == nullptr) return nullptr;
  NVElem* policy = record->inquire("FaultPolicy");
  // All kinds are checked before anything is created or changed, so a record with a wrong one has
  // no effect beyond the log entry, which names the first offender.
  if (p->vtype() != VTYPE_STR || c->vtype() != VTYPE_STR ||
      (policy != nullptr && policy->vtype() != VTYPE_STR)) {
    log_wrong_kind(p->vtype() != VTYPE_STR   ? "ParentSG"
                   : c->vtype() != VTYPE_STR ? "ChildSG"
                                             : "FaultPolicy",
                   "Dependencies");
    return nullptr;
  }
  ServiceGroup* parent = ServiceGroup::find(p->getstr());
  ServiceGroup* child = ServiceGroup::find(c->getstr());
  if (parent == nullptr || child == nullptr || parent == child || !parent->is_referenced() ||
      !child->is_referenced()) {
    return nullptr;
  }
  Dependency* d = find(parent->name(), child->name());
  // An existing link is reused whatever create_new says; a missing one is built only when
  // create_new is true, and otherwise the result is null.
  if (d == nullptr && create_new) {
    d = make(parent, child, record);
    if (d == nullptr) return nullptr;
  } else if (d != nullptr) {
    if (exists != nullptr) *exists = true;
  } else {
    return nullptr;
  }
  d->set_stale(create_new);
  // Any name but "soft", "firm" and "restart" gives the "hxc" policy; without one the
  // dependency keeps what it had.
  if (policy != nullptr) {
    FaultPolicy* fp = FaultPolicy::find(policy->getstr());
    if (fp != nullptr) d->set_fault_policy(fp);
  }
  return d;
}

// Applies the same group checks as the JSON path, but has no policy to set. An existing link is
// returned without being aligned again.
Dependency* Dependency::link_service_groups(ServiceGroup* parent, ServiceGroup* child, bool* exists) {
  if (exists != nullptr) *exists = false;
  if (parent == nullptr || child == nullptr || parent == child || !parent->is_referenced() ||
      !child->is_referenced()) {
    return nullptr;
  }
  Dependency* d = find(parent->name(), child->name());
  if (d != nullptr) {
    if (exists != nullptr) *exists = true;
  } else {
    d = make(parent, child, nullptr);
    if (d == nullptr) return nullptr;
  }
  d->set_stale(false);
  return d;
}

// Replays each group's present state to the other end as if it had just been reached, because the
// transitions before the link existed were never passed on. The argument is a state the group is
// not in now: an online child is reported with SG_OFFLINE.
void Dependency::align_service_groups() {
  ServiceGroup* p = parent();
  ServiceGroup* c = child();
  if (c->is_unprobed()) {
    child_unprobed();
  } else if (c->is_online()) {
    child_online_completed(SG_OFFLINE);
  } else if (c->is_offline()) {
    child_offline_completed(SG_ONLINE);
  } else if (c->is_partial()) {
    child_partial_completed(SG_ONLINE);
  }
  if (p->is_unprobed()) {
    parent_unprobed();
  } else if (p->is_online()) {
    parent_online_completed(SG_OFFLINE);
  } else if (p->is_offline()) {
    parent_offline_completed(SG_ONLINE);
  } else if (p->is_partial()) {
    parent_partial_completed(SG_OFFLINE);
  }
}

bool Dependency::unlink_service_groups(ServiceGroup* parent, ServiceGroup* child) {
  if (parent == nullptr || child == nullptr || parent == child) return false;
  Dependency* d = find(parent->name(), child->name());
  if (d == nullptr) return false;
  // Before the link goes, the parent is told that the child is online, or probed if it was
  // unprobed, and the child that the parent is offline, or probed. With an offline child and an
  // online parent both calls are made; an online child and an offline parent need none.
  if (child->is_unprobed()) {
    parent->child_first_probed(child, child->get_state());
  } else if (!child->is_online()) {
    parent->child_online_completed(child, child->get_state());
  }
  if (parent->is_unprobed()) {
    child->parent_first_probed(parent, parent->get_state());
  } else if (!parent->is_offline()) {
    child->parent_offline_completed(parent, parent->get_state());
  }
  parent->remove_child_dependency(d);
  child->remove_parent_dependency(d);
  registry.remove(d);
  return true;
}

// Clears the caller's pointer only on success; destroy relies on still having it after a failure.
bool Dependency::remove(Dependency*& dep) {
  if (dep == nullptr) return false;
  if (!unlink_service_groups(dep->parent(), dep->child())) return false;
  dep = nullptr;
  return true;
}

void Dependency::remove_deleted_dependencies() {
  // Stale entries go through remove rather than straight out of the registry, so that their groups
  // drop the link too.
  registry.remove_stale([](Dependency*& d) { remove(d); });
}

void Dependency::child_faulted() {
  // Without a policy a child's fault has no effect on the parent through this link.
  if (fault_policy != nullptr) fault_policy->on_child_fault(parent(), child());
}
void Dependency::child_recovered() {
  if (fault_policy != nullptr) fault_policy->on_child_recovery(parent(), child());
}
// The child_ calls report the child's change to the parent, with s handed on unchanged.
void Dependency::child_first_probed(s32 s) { parent()->child_first_probed(child(), s); }
void Dependency::child_online_completed(s32 s) { parent()->child_online_completed(child(), s); }
void Dependency::child_offline_completed(s32 s) { parent()->child_offline_completed(child(), s); }
void Dependency::child_partial_completed(s32 s) { parent()->child_partial_completed(child(), s); }
void Dependency::child_unprobed() { parent()->child_unprobed(child(), SG_UNKNOWN); }
// The parent_ calls are the mirror image and go to the child; the two unprobed reports take no
// state and pass SG_UNKNOWN.
void Dependency::parent_first_probed(s32 s) { child()->parent_first_probed(parent(), s); }
void Dependency::parent_online_completed(s32 s) { child()->parent_online_completed(parent(), s); }
void Dependency::parent_offline_completed(s32 s) { child()->parent_offline_completed(parent(), s); }
void Dependency::parent_partial_completed(s32 s) { child()->parent_partial_completed(parent(), s); }
void Dependency::parent_unprobed() { child()->parent_unprobed(parent(), SG_UNKNOWN); }
