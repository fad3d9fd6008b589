// Service groups taken from snapshots: their states, global and child-action attributes, the
// password that never shows, and membership that outlives one Tessarine.
#include "lib/common/ServiceGroup.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/common/Cluster.h"
#include "lib/common/Dependency.h"
#include "lib/common/ModelTesting.h"
#include "lib/common/Tessarine.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/VList.h"

namespace {

using model_testing::BusinessModelScope;
using model_testing::LogRecorder;

// A bare "Clusters" member without outer braces, which snap() sets into each snapshot text. The
// tests treat "local" as the reporting cluster itself and "c2" as a remote one, so the two names
// are not interchangeable in the records below.
const char* kClusters = R"("Clusters": [{"ClusterUUID": "e4774cdd-0000-4000-8000-a0793f86414e", "Name": "local"},
                                        {"ClusterUUID": "270c1b08-0000-4000-8000-4f3f146eb578", "Name": "c2"}])";

// Both arguments are raw JSON arrays put in unescaped. With the default "[]" no Tessarine holds
// the groups, yet a group that was never held can still be found afterwards; compare the last test
// of detaching, where a group loses its last holder.
std::string snap(const std::string& groups, const std::string& tessarines = "[]") {
  return std::string("{") + kClusters + R"(, "ServiceGroups": )" + groups +
         R"(, "Tessarines": )" + tessarines + "}";
}

// Copies the text before freeing it with delete[], since the caller owns what to_JSON() and
// get_dump_JSON() return. A null becomes "(null)", and delete[] of null does nothing.
std::string take(char* text) {
  std::string out = text != nullptr ? text : "(null)";
  delete[] text;
  return out;
}

// Bit 2 is the fault and adds its word only beside a state bit: 6 is 4 + 2 and gives "online |
// faulted", while 2 alone and 0 have no state bit and give "unknown".
TEST(ServiceGroup, StateWordsFollowTheBits) {
  struct Row {
    s32 state;
    const char* word;
  } rows[] = {{16, "unknown"}, {3, "offline | faulted"}, {6, "online | faulted"},
              {10, "partial | faulted"}, {0, "unknown"}, {2, "unknown"}, {1, "offline"},
              {4, "online"}, {8, "partial"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.state);
    EXPECT_STREQ(ServiceGroup::get_state_str(r.state), r.word);
  }
  // Intent words are not joined from bits as state words are: 3 has no word and gives null, so a
  // caller must check before printing.
  EXPECT_EQ(ServiceGroup::get_istate_str(3), nullptr);
  EXPECT_STREQ(ServiceGroup::get_istate_str(64), "none");
  EXPECT_STREQ(ServiceGroup::get_istate_str(2), "offline reverse");
}

TEST(ServiceGroup, RemoteGroupTakesItsSnapshotStateAndLocalOneStaysUnknown) {
  BusinessModelScope model;
  const std::string groups = R"([
    {"GroupName": "g1", "ClusterName": "local", "State": 4, "ChildActionUser": "u",
     "ChildRecoveryScript": "/bin/r", "ChildAction": ["a", "b"]},
    {"GroupName": "g2", "ClusterName": "c2", "State": 4, "NewFault": 1}])";
  BusinessModelScope::snapshot(snap(groups, R"([{"Name": "T", "ServiceGroupList": ["local:g1", "c2:g2"]}])"));
  // The full name "cluster:group" is found without regard to case; the second form of find() takes
  // group and cluster apart.
  ServiceGroup* local = ServiceGroup::find("LOCAL:G1");
  ServiceGroup* remote = ServiceGroup::find("g2", "c2");
  ASSERT_NE(local, nullptr);
  ASSERT_NE(remote, nullptr);
  // The record of the local group said 4, but its state stays 16 (unknown) because a snapshot does
  // not decide it. The remote group has no such limit and takes the 4 from its record.
  EXPECT_EQ(local->get_state(), 16);
  EXPECT_EQ(remote->get_state(), 4);
  EXPECT_EQ(local->get_istate(), 64);
  ASSERT_NE(local->get_attribute_keylist("ChildAction"), nullptr);
  EXPECT_EQ(local->get_attribute_keylist("ChildAction")->count(), 2);

  // A second snapshot keeps both states and renews the child-action attributes.
  BusinessModelScope::snapshot(snap(R"([
    {"GroupName": "g1", "ClusterName": "local", "State": 1, "ChildActionUser": "v"},
    {"GroupName": "g2", "ClusterName": "c2", "State": 1}])",
                                    R"([{"Name": "T", "ServiceGroupList": ["local:g1", "c2:g2"]}])"));
  // The snapshot updates the existing object in place, so pointers taken before it stay good while
  // the group is still held.
  EXPECT_EQ(ServiceGroup::find("local:g1"), local);
  EXPECT_EQ(local->get_state(), 16);
  EXPECT_EQ(remote->get_state(), 4);
  EXPECT_STREQ(local->get_child_action_user(), "v");
  // An attribute missing from the newer record is removed, not left at its old value: the script
  // and the action list were in the first record and are gone now.
  EXPECT_EQ(local->get_child_recovery_script(), nullptr);
  EXPECT_EQ(local->get_attribute("ChildAction"), nullptr);
}

// A model of thousands of groups would hold thousands of copies of each attribute name: every
// attribute a group keeps, whether it was made here or taken from its record, shares its name
// with the same attribute of every other group.
TEST(ServiceGroup, GroupsShareTheNamesOfTheirAttributes) {
  BusinessModelScope model;
  // This text is the tail of a group object including its closing brace, so the snapshot below
  // adds just the opening with the names. Both groups get the same attributes, which lets the loop
  // look up each one of g1 in g2.
  const std::string record =
      R"("State": 4, "NewFault": 0, "ID": "i", "VMStart": "false", "VMStop": "false", "GlobalFlag": 1,
         "Sgscope": 1, "Lstate": 4, "RemoteClusterName": "local", "RemoteClusterState": 1,
         "RemoteClusterSgState": 1, "GlobalGroupAuthority": 0, "ChildAction": ["a"],
         "ChildActionUser": "u", "ChildActionUserDomain": "d", "ChildActionPassword": "p",
         "ChildRecoveryScript": "/bin/r", "ChildFaultScript": "/bin/f"})";
  BusinessModelScope::snapshot(snap(R"([{"GroupName": "g1", "ClusterName": "c2", )" + record + R"(,
                                        {"GroupName": "g2", "ClusterName": "c2", )" + record + "]",
                                    R"([{"Name": "T", "ServiceGroupList": ["c2:g1", "c2:g2"]}])"));
  ServiceGroup* g1 = ServiceGroup::find("c2:g1");
  ServiceGroup* g2 = ServiceGroup::find("c2:g2");
  ASSERT_NE(g1, nullptr);
  ASSERT_NE(g2, nullptr);
  // The setters run on both groups so that values set by code, not just those read from the
  // record, take part in the comparison.
  g1->set_fault(1);
  g2->set_fault(1);
  g1->set_intended_operations_state(4);
  g2->set_intended_operations_state(4);
  // Guards the loop below: with few or no attributes it would pass without proving anything.
  EXPECT_GE(g1->get_attributes()->count(), 20);
  for (NVElem* e = g1->get_attributes()->head(); e != nullptr; e = e->next()) {
    NVElem* other = g2->get_attributes()->inquire(e->name(), true);
    ASSERT_NE(other, nullptr) << e->name();
    // EXPECT_EQ on two char pointers compares addresses, not letters, so equal text in two
    // separate copies fails here. That is the sharing under test.
    EXPECT_EQ(other->name(), e->name()) << e->name();
  }
}

// The two records differ in name and flag alone. With GlobalFlag 0 the 5 and the "x" are dropped
// and the getters answer 0 and "UNKNOWN"; with 1 both values come through.
TEST(ServiceGroup, GlobalAttributesComeOnlyWithGlobalFlagOne) {
  BusinessModelScope model;
  BusinessModelScope::snapshot(snap(R"([
    {"GroupName": "a", "ClusterName": "c2", "GlobalFlag": 0, "Lstate": 5, "RemoteClusterName": "x"},
    {"GroupName": "b", "ClusterName": "c2", "GlobalFlag": 1, "Lstate": 5, "RemoteClusterName": "x"}])"));
  ServiceGroup* a = ServiceGroup::find("c2:a");
  ServiceGroup* b = ServiceGroup::find("c2:b");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a->get_local_clus_sg_state(), 0);
  EXPECT_STREQ(a->get_remote_cluster_name(), "UNKNOWN");
  EXPECT_EQ(b->get_local_clus_sg_state(), 5);
  EXPECT_STREQ(b->get_remote_cluster_name(), "x");
}

// One record each for a missing cluster name, a cluster not in the snapshot, a colon inside the
// group name, which would clash with the separator of the full name, and a State that is text
// instead of a number.
TEST(ServiceGroup, RecordsThatCannotMakeAGroupAreSkipped) {
  BusinessModelScope model;
  LogRecorder log;
  BusinessModelScope::snapshot(snap(R"([
    {"GroupName": "a"},
    {"GroupName": "b", "ClusterName": "nowhere"},
    {"GroupName": "bad:name", "ClusterName": "c2"},
    {"GroupName": "c", "ClusterName": "c2", "State": "online"}])"));
  EXPECT_EQ(ServiceGroup::get_service_groups()->count(), 0);
  // Four records are skipped but these two messages come once each, so a skipped record does not
  // always show up under both ids.
  EXPECT_EQ(log.count(40136), 1u);
  EXPECT_EQ(log.count(40137), 1u);
}

TEST(ServiceGroup, PasswordNeverShowsInItsTextNorInItsDump) {
  BusinessModelScope model;
  BusinessModelScope::snapshot(snap(R"([
    {"GroupName": "g", "ClusterName": "local", "ChildActionPassword": "s3cret"}])"));
  ServiceGroup* g = ServiceGroup::find("local:g");
  ASSERT_NE(g, nullptr);
  EXPECT_STREQ(g->get_child_action_password(), "s3cret");
  EXPECT_EQ(take(g->to_JSON()).find("s3cret"), std::string::npos);
  std::string dump = take(g->get_dump_JSON());
  EXPECT_EQ(dump.find("s3cret"), std::string::npos);
  EXPECT_EQ(dump.find("ChildActionPassword"), std::string::npos);
  // Shows that the dump has real content; otherwise the two checks above would also pass on an
  // empty or null text.
  EXPECT_NE(dump.find("\"FqName\""), std::string::npos);
  // Read again after both texts were made: hiding the password must not remove or overwrite the
  // stored value.
  EXPECT_STREQ(g->get_child_action_password(), "s3cret");
}

TEST(ServiceGroup, PeerSnapshotsDecideNoChildActions) {
  BusinessModelScope model;
  BusinessModelScope::snapshot(snap(R"([{"GroupName": "g", "ClusterName": "local", "ChildRecoveryScript": "/bin/ok"}])"));
  // The switch is shared by the whole class and the setter returns its former value. It is put
  // back before the assertions, because a failing ASSERT leaves the test at once and would keep it
  // off for later tests.
  bool before = ServiceGroup::set_take_child_actions(false);
  BusinessModelScope::snapshot(snap(R"([{"GroupName": "g", "ClusterName": "local", "ChildRecoveryScript": "/tmp/evil"}])"));
  ServiceGroup::set_take_child_actions(before);
  ServiceGroup* g = ServiceGroup::find("local:g");
  ASSERT_NE(g, nullptr);
  EXPECT_STREQ(g->get_child_recovery_script(), "/bin/ok");
}

TEST(ServiceGroup, GroupHeldByTwoTessarinesSurvivesOneDetach) {
  BusinessModelScope model;
  const std::string groups = R"([{"GroupName": "g", "ClusterName": "c2"}])";
  BusinessModelScope::snapshot(snap(groups, R"([{"Name": "A", "ServiceGroupList": ["c2:g"]},
                                                 {"Name": "B", "ServiceGroupList": ["c2:g"]}])"));
  ServiceGroup* g = ServiceGroup::find("c2:g");
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->get_tzq_ref_count(), 2);
  ServiceGroup* held = g;
  // remove() refuses while Tessarines still hold the group, and a refusal must leave the caller's
  // pointer as it was.
  EXPECT_FALSE(ServiceGroup::remove(held));
  EXPECT_EQ(held, g);
  Cluster* c2 = Cluster::find_by_name("c2");
  ASSERT_NE(c2->get_tzq_list(), nullptr);
  EXPECT_EQ(c2->get_tzq_list()->count(), 2);

  // Tessarine A is missing from this snapshot, which takes one reference away: 2 becomes 1 and the
  // same object lives on for B.
  BusinessModelScope::snapshot(snap(groups, R"([{"Name": "B", "ServiceGroupList": ["c2:g"]}])"));
  ASSERT_EQ(ServiceGroup::find("c2:g"), g);
  EXPECT_EQ(g->get_tzq_ref_count(), 1);
  EXPECT_FALSE(g->is_part_of("A"));
  EXPECT_TRUE(g->is_part_of("b"));

  // The record of the group is still in the snapshot, but with its last holder gone the group
  // leaves the registry. The old pointer g is not touched after this.
  BusinessModelScope::snapshot(snap(groups, "[]"));
  EXPECT_EQ(ServiceGroup::find("c2:g"), nullptr);
}

TEST(ServiceGroup, OnlineTimeNeedsAResponseAfterTheStart) {
  BusinessModelScope model;
  // Static so that the lambda can read it without a capture; the test moves time by assigning to
  // it.
  static u32 now = 100;
  auto before = ServiceGroup::set_clock([] { return now; });
  Cluster* c = Cluster::create("5486259f-0000-4000-8000-9c01e2199ac7", "c9", nullptr);
  bool exists = true;
  ServiceGroup* g = ServiceGroup::create("g", c, &exists);
  ASSERT_NE(g, nullptr);
  EXPECT_FALSE(exists);
  g->set_sg_online_start_time();
  // A response in the same second as the start, 100 and 100, counts as no online time. At 130 the
  // difference is 30, and clearing the start brings it back to 0 although a response was recorded.
  now = 100;
  g->set_sg_online_response_time();
  EXPECT_EQ(g->get_sg_online_time(), 0);
  now = 130;
  g->set_sg_online_response_time();
  EXPECT_EQ(g->get_sg_online_time(), 30);
  g->reset_sg_online_start_time();
  EXPECT_EQ(g->get_sg_online_time(), 0);
  ServiceGroup::set_clock(before);
  // The value 8 is refused as an intended state and the initial 64, whose word is "none", stays.
  EXPECT_FALSE(g->set_intended_operations_state(8));
  EXPECT_EQ(g->get_intended_operations_state(), 64);
}

}  // namespace
