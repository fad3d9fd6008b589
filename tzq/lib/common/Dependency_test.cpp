// Dependencies from snapshots and the counters, faults and graph walks they carry.
#include "lib/common/Dependency.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/common/Cluster.h"
#include "lib/common/ModelTesting.h"
#include "lib/common/ServiceGroup.h"
#include "lib/common/Tessarine.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/VList.h"

namespace {

using model_testing::BusinessModelScope;
using model_testing::LogRecorder;

// Groups p, c and x on "local" and y held by no Tessarine; T (controlled by `controller`)
// holds p, c and x.
std::string snap(const std::string& deps, const char* controller = "local") {
  // The text of `deps` is pasted in unquoted, so it must itself be a JSON array such as "[]",
  // while `controller` lands between quotes and must be a bare cluster name. With "c2" as
  // controller, T is controlled by the other cluster although its groups all live on "local".
  // Group y is declared but left out of T's list, which makes it the group no Tessarine holds.
  return std::string(R"({"Clusters": [{"ClusterUUID": "e4774cdd-0000-4000-8000-a0793f86414e", "Name": "local"},
                                       {"ClusterUUID": "270c1b08-0000-4000-8000-4f3f146eb578", "Name": "c2"}],
    "ServiceGroups": [{"GroupName": "p", "ClusterName": "local"},
                      {"GroupName": "c", "ClusterName": "local"},
                      {"GroupName": "x", "ClusterName": "local"},
                      {"GroupName": "y", "ClusterName": "local"}],
    "Tessarines": [{"Name": "T", "ServiceGroupList": ["local:p", "local:c", "local:x"],
                    "ControllerCluster": ")") + controller + R"("}],
    "Dependencies": )" + deps + "}";
}

// Of five records only the first two make a dependency. The third would close p>c>x back to p, the
// fourth names y, which no Tessarine holds, and the fifth makes p its own child, which is a cycle
// of length one.
TEST(Dependency, CycleAndUnheldGroupsMakeNothing) {
  BusinessModelScope model;
  BusinessModelScope::snapshot(snap(R"([{"ParentSG": "local:p", "ChildSG": "local:c"},
                                         {"ParentSG": "local:c", "ChildSG": "local:x"},
                                         {"ParentSG": "local:x", "ChildSG": "local:p"},
                                         {"ParentSG": "local:p", "ChildSG": "local:y"},
                                         {"ParentSG": "local:p", "ChildSG": "local:p"}])"));
  // A refused record does not spoil the others: the two good ones from the same snapshot stay
  // registered.
  EXPECT_EQ(Dependency::get_dependencies()->count(), 2);
  EXPECT_NE(Dependency::find("local:p", "local:c"), nullptr);
  EXPECT_NE(Dependency::find("local:c>local:x"), nullptr);
  EXPECT_EQ(Dependency::find("local:x", "local:p"), nullptr);
  // Both lookups give null for different reasons: p>c exists but its record named no policy, while
  // p>x was never made as a direct dependency.
  EXPECT_EQ(Dependency::get_dependency_type("local:p", "local:c"), nullptr);
  EXPECT_EQ(Dependency::get_dependency_type("local:p", "local:x"), nullptr);
  ServiceGroup* p = ServiceGroup::find("local:p");
  ServiceGroup* x = ServiceGroup::find("local:x");
  // No dependency joins p and x directly, so both answers need a walk through c.
  EXPECT_TRUE(p->is_ancestor_of(x));
  EXPECT_TRUE(x->is_descendant_of(p));
  EXPECT_FALSE(x->is_ancestor_of(p));
  // A group counts as its own ancestor, in line with the refusal of the p>p record.
  EXPECT_TRUE(p->is_ancestor_of(p));
  Tessarine* t = Tessarine::find("T");
  VList* deps = t->get_dependencies();
  ASSERT_NE(deps, nullptr);
  EXPECT_EQ(deps->count(), 2);
  // The list belongs to the caller; deleting it leaves the dependencies themselves in place.
  delete deps;
}

// Linking must count states the groups already had, since no state news arrives afterwards. The
// groups therefore get their states first and the dependency comes with a later snapshot.
TEST(Dependency, OfflineChildCountsUntilTheDependencyGoes) {
  BusinessModelScope model;
  BusinessModelScope::snapshot(snap("[]"));
  ServiceGroup* p = ServiceGroup::find("local:p");
  ServiceGroup* c = ServiceGroup::find("local:c");
  p->set_state(SG_ONLINE);
  c->set_state(SG_OFFLINE);
  BusinessModelScope::snapshot(snap(R"([{"ParentSG": "local:p", "ChildSG": "local:c"}])"));
  // The offline child is one non-online child for p, and the online parent is one non-offline
  // parent for c. Both states are known, so nothing goes to the unprobed counter.
  EXPECT_EQ(p->get_non_online_children(), 1);
  EXPECT_EQ(c->get_non_offline_parents(), 1);
  EXPECT_EQ(p->get_unprobed_children(), 0);
  VList* both = p->get_dependencies(BOTH);
  ASSERT_NE(both, nullptr);
  EXPECT_EQ(both->count(), 1);
  delete both;
  // p is only ever the parent here, so it has no parent dependencies, and the result is null
  // rather than an empty list.
  EXPECT_EQ(p->get_dependencies(PARENT), nullptr);

  // Named again, it stays; left out, it goes with both counters restored.
  BusinessModelScope::snapshot(snap(R"([{"ParentSG": "local:p", "ChildSG": "local:c"}])"));
  EXPECT_EQ(Dependency::get_dependencies()->count(), 1);
  EXPECT_EQ(p->get_non_online_children(), 1);
  BusinessModelScope::snapshot(snap("[]"));
  EXPECT_EQ(Dependency::get_dependencies()->count(), 0);
  EXPECT_EQ(p->get_non_online_children(), 0);
  EXPECT_EQ(c->get_non_offline_parents(), 0);
}

// p sits in the middle of x>p>c, so its two tables each hold one dependency and BOTH has to join
// them.
TEST(Dependency, GroupTablesHoldEachDependencyOnce) {
  BusinessModelScope model;
  BusinessModelScope::snapshot(snap(R"([{"ParentSG": "local:p", "ChildSG": "local:c"},
                                         {"ParentSG": "local:x", "ChildSG": "local:p"}])"));
  ServiceGroup* p = ServiceGroup::find("local:p");
  Dependency* down = Dependency::find("local:p", "local:c");
  Dependency* up = Dependency::find("local:x", "local:p");
  VList* both = p->get_dependencies(BOTH);
  ASSERT_NE(both, nullptr);
  ASSERT_EQ(both->count(), 2);
  EXPECT_EQ(both->head()->getobject(), up);  // parents first
  delete both;
  EXPECT_TRUE(p->set_child_dependency(down));  // a second entry is not made
  VList* children = p->get_dependencies(CHILD);
  EXPECT_EQ(children->count(), 1);
  delete children;
  EXPECT_TRUE(p->remove_child_dependency(down));
  // The first removal took the entry out, so the second finds nothing and reports false.
  EXPECT_FALSE(p->remove_child_dependency(down));
  // Putting the entry back makes p's table agree with the registry again before the model is torn
  // down.
  EXPECT_TRUE(p->set_child_dependency(down));
  // The direction 7 gives null even though p has both a parent and a child at this point.
  EXPECT_EQ(p->get_dependencies(7), nullptr);
}

// No state is set on either group, so each end counts the other as unprobed, and removal has to
// take back that counter rather than the online or offline ones.
TEST(Dependency, UnknownEndsCountAsUnprobed) {
  BusinessModelScope model;
  BusinessModelScope::snapshot(snap(R"([{"ParentSG": "local:p", "ChildSG": "local:c"}])"));
  ServiceGroup* p = ServiceGroup::find("local:p");
  ServiceGroup* c = ServiceGroup::find("local:c");
  EXPECT_EQ(p->get_unprobed_children(), 1);
  EXPECT_EQ(c->get_unprobed_parents(), 1);
  Dependency* d = Dependency::find("local:p", "local:c");
  ASSERT_TRUE(Dependency::remove(d));
  // remove() takes the pointer by reference and clears it, so the caller keeps no pointer to the
  // destroyed dependency.
  EXPECT_EQ(d, nullptr);
  EXPECT_EQ(p->get_unprobed_children(), 0);
  EXPECT_EQ(c->get_unprobed_parents(), 0);
}

// The handlers are called directly on two groups with no dependency between them, so each counter
// change comes from the call alone. The second argument is the other group's previous state,
// except in the first-probed handlers, where it is the new one.
TEST(Dependency, CounterHandlersFollowTheStateNews) {
  BusinessModelScope model;
  Cluster* cl = Cluster::create("u5", "c5", nullptr);
  ServiceGroup* p = ServiceGroup::create("p", cl, nullptr);
  ServiceGroup* c = ServiceGroup::create("c", cl, nullptr);
  // online -> offline raises, offline -> online lowers, offline -> partial keeps.
  p->child_offline_completed(c, SG_ONLINE);
  EXPECT_EQ(p->get_non_online_children(), 1);
  p->child_online_completed(c, SG_OFFLINE);
  EXPECT_EQ(p->get_non_online_children(), 0);
  p->child_offline_completed(c, SG_ONLINE);
  p->child_partial_completed(c, SG_OFFLINE);
  EXPECT_EQ(p->get_non_online_children(), 1);
  // Unknown from offline moves the child from one counter to the other.
  p->child_unprobed(c, SG_OFFLINE);
  EXPECT_EQ(p->get_non_online_children(), 0);
  EXPECT_EQ(p->get_unprobed_children(), 1);
  // The child's first known state is online, so it leaves the unprobed counter without entering
  // the non-online one.
  p->child_first_probed(c, SG_ONLINE);
  EXPECT_EQ(p->get_unprobed_children(), 0);
  // Counters at 0 stay at 0.
  p->child_first_probed(c, SG_ONLINE);
  p->child_online_completed(c, SG_OFFLINE);
  c->parent_first_probed(p, SG_ONLINE);
  c->parent_offline_completed(p, SG_ONLINE);
  EXPECT_EQ(p->get_unprobed_children(), 0);
  EXPECT_EQ(p->get_non_online_children(), 0);
  EXPECT_EQ(c->get_unprobed_parents(), 0);
  EXPECT_EQ(c->get_non_offline_parents(), 0);
  // Parents: online or partial from offline raise, offline from online lowers.
  c->parent_online_completed(p, SG_OFFLINE);
  c->parent_partial_completed(p, SG_UNKNOWN);
  // The same parent p is counted twice here: the handlers go by the previous state they are given
  // and do not remember which parent they have counted.
  EXPECT_EQ(c->get_non_offline_parents(), 2);
  // A partial parent was already non-offline, so going online keeps the count at 2.
  c->parent_online_completed(p, SG_PARTIAL);
  EXPECT_EQ(c->get_non_offline_parents(), 2);
  // This lowers the count from 2 to 1; the next call lowers it to 0 and raises the unprobed
  // counter to 1 instead.
  c->parent_offline_completed(p, SG_ONLINE);
  c->parent_unprobed(p, SG_PARTIAL);
  EXPECT_EQ(c->get_non_offline_parents(), 0);
  EXPECT_EQ(c->get_unprobed_parents(), 1);
}

// The group has no dependencies, so what changes here is its own state: faulted() clears the
// action flag and resets the intended state but keeps the fault, which only recovered() clears.
TEST(Dependency, FaultWithoutParentsStillResetsThePolicyState) {
  BusinessModelScope model;
  LogRecorder log;
  BusinessModelScope::snapshot(snap("[]"));
  ServiceGroup* c = ServiceGroup::find("local:c");
  c->set_fault(1);
  c->set_action_flag(1);
  c->set_istate(ISTATE_OFFLINE);
  EXPECT_TRUE(c->faulted());
  EXPECT_EQ(log.texts(50077), std::vector<std::string>{
      "The service group 'local:c' has faulted. Policy will propagate the service group fault to parents."});
  EXPECT_EQ(c->get_action_flag(), 0);
  EXPECT_EQ(c->get_istate(), 64);
  EXPECT_EQ(c->get_fault(), 1);
  // With no parent there is no dependency to refuse, so the message about an unshared Tessarine
  // stays away.
  EXPECT_EQ(log.count(50028), 0u);
  EXPECT_TRUE(c->recovered());
  EXPECT_EQ(log.count(50027), 1u);
  EXPECT_EQ(c->get_fault(), 0);
  // The fault flag is 0 at this call, unlike at the first one.
  c->faulted();
  EXPECT_EQ(log.count(50078), 1u);
}

// T holds both groups but is controlled by "c2", so the local cluster must not act on the parent.
// Fault and recovery are each refused with their own message, in the order of the calls.
TEST(Dependency, ParentOutsideLocallyControlledTessarinesGetsNoEvent) {
  BusinessModelScope model;
  LogRecorder log;
  BusinessModelScope::snapshot(snap(R"([{"ParentSG": "local:p", "ChildSG": "local:c"}])", "c2"));
  ServiceGroup* c = ServiceGroup::find("local:c");
  EXPECT_FALSE(ServiceGroup::is_local_cluster_controller(Dependency::find("local:p", "local:c")));
  c->faulted();
  c->recovered();
  EXPECT_EQ(log.texts(50028),
            (std::vector<std::string>{
                "Parent [local:p] and Child [local:c] do not share a TZQ controlled by this cluster. "
                "Hence not propagating fault to parent",
                "Parent [local:p] and Child [local:c] do not share a TZQ controlled by this cluster. "
                "Hence not propagating recovery to parent"}));
  // Without a policy no child is firm.
  EXPECT_TRUE(ServiceGroup::find("local:p")->is_every_firm_child_online());
}

// The only difference from the previous test is the controller. The dependency has no policy, so
// the event has no further effect, and the missing refusal message is what shows that it was
// passed on.
TEST(Dependency, LocallyControlledParentIsHandedTheEvent) {
  BusinessModelScope model;
  LogRecorder log;
  BusinessModelScope::snapshot(snap(R"([{"ParentSG": "local:p", "ChildSG": "local:c"}])"));
  EXPECT_TRUE(ServiceGroup::is_local_cluster_controller(Dependency::find("local:p", "local:c")));
  ServiceGroup::find("local:c")->faulted();
  EXPECT_EQ(log.count(50028), 0u);
}

// A lattice of `levels` levels of two groups each, every group a parent of both groups of the
// next level: 2^levels paths from top to bottom.
TEST(Dependency, CycleCheckInADiamondLatticeVisitsEachGroupOnce) {
  BusinessModelScope model;
  // A walk that followed every path would take about 2^30 steps and never finish in practice;
  // remembering visited groups keeps it to at most 60.
  constexpr int kLevels = 30;
  Cluster* cl = Cluster::create("u7", "lat", nullptr);
  Tessarine* t = Tessarine::create("L", nullptr);
  std::vector<ServiceGroup*> g;
  for (int i = 0; i < 2 * kLevels; ++i) {
    ServiceGroup* s = ServiceGroup::create(("g" + std::to_string(i)).c_str(), cl, nullptr);
    // Every group must be held by a Tessarine before the linking starts, as a dependency of an
    // unheld group is refused.
    ASSERT_TRUE(t->add_service_group(s));
    g.push_back(s);
  }
  for (int l = 0; l + 1 < kLevels; ++l) {
    for (int a = 0; a < 2; ++a) {
      for (int b = 0; b < 2; ++b) {
        // Level l owns g[2l] and g[2l+1]. For l = 0, a = 1, b = 0 this links g[1] to g[2]; the 29
        // steps between levels make 116 dependencies.
        ASSERT_NE(Dependency::link_service_groups(g[2 * l + a], g[2 * (l + 1) + b], nullptr), nullptr);
      }
    }
  }
  // Closing the lattice from bottom to top is a cycle; the check walks the lattice once.
  EXPECT_EQ(Dependency::link_service_groups(g[2 * kLevels - 1], g[0], nullptr), nullptr);
  EXPECT_LE(Dependency::last_cycle_check_visits(), static_cast<u32>(2 * kLevels));
  // The lower bound shows that the check really walked, so the upper bound is not met by an idle
  // counter.
  EXPECT_GT(Dependency::last_cycle_check_visits(), 0u);
  u32 visits = 0;
  // g[1] is on the top level and has no parents, so the walk upwards ends at once, however large
  // the lattice below it is.
  EXPECT_FALSE(g[1]->is_descendant_of(g[2 * kLevels - 1], &visits));
  EXPECT_LE(visits, 1u);
}

}  // namespace
