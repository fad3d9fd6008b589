// The dependency counters of a service group, the hand-over of its faults and recoveries to
// its parents' policies, and the walks of the dependency graph.
#include <cstring>
#include <unordered_set>

#include "lib/common/Dependency.h"
#include "lib/common/ServiceGroup.h"
#include "lib/primitives/Log.h"
#include "lib/primitives/VList.h"

namespace {

// Counts the neighbours of a group that hold it back, passes its faults and recoveries to its
// parents, and searches the dependency graph. The child and parent callbacks read the state passed
// to them as the one the neighbour has left, and use it to tell whether that neighbour is already
// counted. Completed online and offline callbacks then resume planned work on the updated
// counters. Faults and recoveries share one walk over the parent dependencies, and both ancestry
// questions share one recursive search.
void raise(s16& counter) { ++counter; }
// Stops at zero, so a surplus call is dropped: 1 goes to 0 and then stays 0.
void lower(s16& counter) {
  if (counter > 0) --counter;
}
// States are tested as bit masks, so one value may satisfy several tests; comparisons with ==
// elsewhere need the whole value to match.
bool has(s32 state, s32 bit) { return (state & bit) != 0; }

}  // namespace

// Moves the child from one counter to the other. A child that was offline takes the counters from
// 0 unprobed and 1 non-online to 1 and 0; one that was online was not in the second counter.
void ServiceGroup::child_unprobed(ServiceGroup*, s32 p) {
  raise(unprobed_children);
  if (has(p, SG_OFFLINE) || has(p, SG_PARTIAL)) lower(non_online_children);
}

void ServiceGroup::child_first_probed(ServiceGroup*, s32) { lower(unprobed_children); }

// An offline or partial child is already counted and must not be counted twice: online to offline
// raises 0 to 1, and a later partial to offline leaves 1.
void ServiceGroup::child_offline_completed(ServiceGroup*, s32 p) {
  if (!has(p, SG_OFFLINE) && !has(p, SG_PARTIAL) && p != 2) raise(non_online_children);
}

void ServiceGroup::child_partial_completed(ServiceGroup*, s32 p) {
  if (has(p, SG_ONLINE) || p == SG_UNKNOWN) raise(non_online_children);
}

void ServiceGroup::child_online_completed(ServiceGroup*, s32 p) {
  if (has(p, SG_OFFLINE) || has(p, SG_PARTIAL) || p == SG_UNKNOWN || p == 2) {
    lower(non_online_children);
  }
  // Comes after the counter is lowered, and runs even when the counter did not change.
  resume_planned_online();
}

// Mirrors child_unprobed, but here the second counter holds parents that are not offline, so
// online and partial are the states to take out.
void ServiceGroup::parent_unprobed(ServiceGroup*, s32 p) {
  raise(unprobed_parents);
  if (has(p, SG_ONLINE) || has(p, SG_PARTIAL)) lower(non_offline_parents);
}

void ServiceGroup::parent_first_probed(ServiceGroup*, s32) { lower(unprobed_parents); }

void ServiceGroup::parent_online_completed(ServiceGroup*, s32 p) {
  if (has(p, SG_OFFLINE) || p == SG_UNKNOWN || p == 2) raise(non_offline_parents);
}

// A partial parent is as much non-offline as an online one, so a change between the two leaves the
// counter alone.
void ServiceGroup::parent_partial_completed(ServiceGroup* parent, s32 p) {
  parent_online_completed(parent, p);
}

void ServiceGroup::parent_offline_completed(ServiceGroup* parent, s32 p) {
  if (!has(p, SG_OFFLINE) && p != 2) lower(non_offline_parents);
  resume_planned_offline(parent);
}

// Leaves the fault value set, unlike recovered, which clears it before the parents hear of the
// event.
bool ServiceGroup::faulted() {
  if (get_fault() != 0) {
    TZQ_LOG_APP(SEV_INFO, 50077,
                "The service group '%s' has faulted. Policy will propagate the service group "
                "fault to parents.",
                name());
  } else {
    TZQ_LOG_APP(SEV_INFO, 50078,
                "The service group '%s' has been brought offline due to a child fault or "
                "recovery. Policy will propagate the service group fault to parents.",
                name());
  }
  set_action_flag(0);
  set_istate(ISTATE_NONE);
  return propagate_event(SG_FAULTED);
}

bool ServiceGroup::recovered() {
  TZQ_LOG_APP(SEV_INFO, 50027,
              "Service Group '%s' has recovered. Policy will propagate the service group "
              "recovery to parents.",
              name());
  set_action_flag(0);
  set_istate(ISTATE_NONE);
  set_fault(0);
  return propagate_event(SG_RECOVERED);
}

// Tells only those parents whose dependency this cluster controls and logs the rest. The result is
// true even when there are no parents or none was told.
bool ServiceGroup::propagate_event(s32 event) {
  VList* deps = get_dependencies(PARENT);
  for (VElem* v = deps != nullptr ? deps->head() : nullptr; v != nullptr; v = v->next()) {
    Dependency* d = static_cast<Dependency*>(v->getobject());
    if (is_local_cluster_controller(d)) {
      // Any event other than SG_FAULTED is handled as a recovery.
      if (event == SG_FAULTED) {
        d->child_faulted();
      } else {
        d->child_recovered();
      }
    } else {
      TZQ_LOG_APP(SEV_INFO, 50028,
                  "Parent [%s] and Child [%s] do not share a TZQ controlled by this cluster. "
                  "Hence not propagating %s to parent",
                  d->parent()->name(), name(), event == SG_FAULTED ? "fault" : "recovery");
    }
  }
  delete deps;
  return true;
}

// True when there are no children, since only a firm child under local control that is not online
// can make it false.
bool ServiceGroup::is_every_firm_child_online() const {
  VList* deps = get_dependencies(CHILD);
  bool answer = true;
  for (VElem* v = deps != nullptr ? deps->head() : nullptr; v != nullptr; v = v->next()) {
    Dependency* d = static_cast<Dependency*>(v->getobject());
    // A dependency without a policy is not firm.
    const char* type = Dependency::get_dependency_type(name(), d->child()->name());
    if (type == nullptr || strcmp(type, "firm") != 0 || !is_local_cluster_controller(d)) continue;
    if (d->child()->is_online()) continue;
    TZQ_LOG_DBG(DBG_POLICY, "The service group '%s' has a Firm child '%s' which is not online.",
                name(), d->child()->name());
    answer = false;
    // Leaves the loop instead of returning, so that the list is still deleted.
    break;
  }
  delete deps;
  return answer;
}

namespace {

// Depth first through one side of the graph; a group reached over a second path is not
// walked again, so that a lattice of n levels costs n steps, not 2^n.
bool reaches(const ServiceGroup* from, const ServiceGroup* target, bool down,
             std::unordered_set<const ServiceGroup*>& seen, u32* visits) {
  // Tested before the group is marked or counted, so the target adds no visit: searching A, B, C
  // in a chain for C counts 2.
  if (from == target) return true;
  if (!seen.insert(from).second) return false;
  if (visits != nullptr) ++*visits;
  VList* deps = from->get_dependencies(down ? CHILD : PARENT);
  bool found = false;
  // A hit ends the loop at each level but still passes the delete below.
  for (VElem* v = deps != nullptr ? deps->head() : nullptr; v != nullptr && !found; v = v->next()) {
    Dependency* d = static_cast<Dependency*>(v->getobject());
    found = reaches(down ? d->child() : d->parent(), target, down, seen, visits);
  }
  delete deps;
  return found;
}

}  // namespace

// A group counts as its own ancestor. The visits are added to the caller's number, which is not
// reset here, and the early answers leave it untouched.
bool ServiceGroup::is_ancestor_of(const ServiceGroup* other, u32* visits) const {
  if (other == this) return true;
  if (other == nullptr || children == nullptr) return false;
  std::unordered_set<const ServiceGroup*> seen;
  return reaches(this, other, true, seen, visits);
}

// The same search upwards through the parents, with the same answers for the group itself and for
// null.
bool ServiceGroup::is_descendant_of(const ServiceGroup* other, u32* visits) const {
  if (other == this) return true;
  if (other == nullptr || parents == nullptr) return false;
  std::unordered_set<const ServiceGroup*> seen;
  return reaches(this, other, false, seen, visits);
}
