// Tessarines from snapshots: creation and its messages, members as array or object, dropped
// members, stale records, the task list and the controller entries.
#include "lib/common/Tessarine.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/common/Cluster.h"
#include "lib/common/ModelTesting.h"
#include "lib/common/ServiceGroup.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/TextDup.h"
#include "lib/primitives/VList.h"

namespace {

using model_testing::BusinessModelScope;
using model_testing::LogRecorder;

// Wraps a JSON array of Tessarine records in a whole snapshot. The clusters local and A and the
// groups local:g1, A:g2 and A:g3 are the same in each one, so two snapshots in a test differ only
// in their Tessarines. The argument is pasted in as it is and must be valid JSON by itself.
std::string snap(const std::string& tessarines) {
  return std::string(R"({"Clusters": [{"ClusterUUID": "e4774cdd-0000-4000-8000-a0793f86414e", "Name": "local"},
                                       {"ClusterUUID": "270c1b08-0000-4000-8000-4f3f146eb578", "Name": "A"}],
    "ServiceGroups": [{"GroupName": "g1", "ClusterName": "local"},
                      {"GroupName": "g2", "ClusterName": "A"},
                      {"GroupName": "g3", "ClusterName": "A"}],
    "Tessarines": )") + tessarines + "}";
}

// Joins the member names in list order with a space after each one, the last included, so expected
// strings end in a space. A Tessarine without a list gives an empty string.
std::string members(const Tessarine* t) {
  std::string out;
  NVList* l = t->get_service_group_list();
  for (NVElem* e = l != nullptr ? l->head() : nullptr; e != nullptr; e = e->next()) {
    out += std::string(e->name()) + " ";
  }
  return out;
}

TEST(Tessarine, CreationLogsAndArrayOrObjectMembersAreEqual) {
  BusinessModelScope model;
  LogRecorder log;
  BusinessModelScope::snapshot(snap(R"([
    {"Name": "T1", "ServiceGroupList": ["local:g1", "A:g2"]},
    {"Name": "T2", "ServiceGroupList": {"local:g1": 0, "A:g2": 0}}])"));
  // Looked up as "t1" although the record says "T1": the name's case does not matter.
  Tessarine* t1 = Tessarine::find("t1");
  Tessarine* t2 = Tessarine::find("T2");
  ASSERT_NE(t1, nullptr);
  ASSERT_NE(t2, nullptr);
  EXPECT_EQ(members(t1), "local:g1 A:g2 ");
  EXPECT_EQ(members(t1), members(t2));
  EXPECT_EQ(log.texts(40615), (std::vector<std::string>{"Creating tessarine 'T1'.", "Creating tessarine 'T2'."}));
  EXPECT_EQ(log.texts(40618)[0], "Initializing tessarine 'T1' state to unknown");
  // Two Tessarines with two members each make four lines.
  EXPECT_EQ(log.count(40616), 4u);
  // 64 is the unknown state that the log line above announces.
  EXPECT_EQ(t1->get_state(), 64);
  EXPECT_TRUE(t1->is_enabled());
  EXPECT_FALSE(t1->is_frozen());
}

TEST(Tessarine, UnregisteredMemberUndoesANewOneAndLeavesAnOldOne) {
  BusinessModelScope model;
  BusinessModelScope::snapshot(snap(R"([{"Name": "Old", "ServiceGroupList": ["local:g1"]}])"));
  // Recording begins after the first snapshot, so the lines from creating Old are not among those
  // checked.
  LogRecorder log;
  BusinessModelScope::snapshot(snap(R"([
    {"Name": "Old", "ServiceGroupList": ["local:g1", "A:nope"], "Description": "changed"},
    {"Name": "New", "ServiceGroupList": ["A:g2", "A:nope"]}])"));
  EXPECT_EQ(Tessarine::find("New"), nullptr);
  EXPECT_EQ(log.texts(40614), std::vector<std::string>{"Deleting tessarine 'New'."});
  Tessarine* old = Tessarine::find("Old");
  ASSERT_NE(old, nullptr);
  // The record of Old is refused as a whole: its valid member stays, and the new description
  // beside the bad member is not taken over either.
  EXPECT_EQ(members(old), "local:g1 ");
  EXPECT_EQ(old->get_description(), nullptr);
  // The vanished Tessarine never held its registered member.
  ASSERT_NE(ServiceGroup::find("A:g2"), nullptr);
  EXPECT_EQ(ServiceGroup::find("A:g2")->get_tzq_ref_count(), 0);
}

// Both snapshots list all three groups, so what decides is who holds them. A:g2 was held by T
// alone and goes away with the membership; A:g3 leaves T too but survives with a count of 1, for
// U.
TEST(Tessarine, DroppedMemberLeavesUnlessHeldElsewhere) {
  BusinessModelScope model;
  BusinessModelScope::snapshot(snap(R"([{"Name": "T", "ServiceGroupList": ["local:g1", "A:g2", "A:g3"]},
                                         {"Name": "U", "ServiceGroupList": ["A:g3"]}])"));
  LogRecorder log;
  BusinessModelScope::snapshot(snap(R"([{"Name": "T", "ServiceGroupList": ["local:g1"]},
                                         {"Name": "U", "ServiceGroupList": ["A:g3"]}])"));
  EXPECT_EQ(log.texts(40617), (std::vector<std::string>{"Deleting service group 'A:g2' from tessarine 'T'.",
                                                        "Deleting service group 'A:g3' from tessarine 'T'."}));
  EXPECT_EQ(ServiceGroup::find("A:g2"), nullptr);
  ASSERT_NE(ServiceGroup::find("A:g3"), nullptr);
  EXPECT_EQ(ServiceGroup::find("A:g3")->get_tzq_ref_count(), 1);
  NVList* tzqs = Cluster::find_by_name("A")->get_tzq_list();
  ASSERT_NE(tzqs, nullptr);
  // T has no member on A any more, so the cluster's own list of Tessarines must have lost it and
  // kept U.
  EXPECT_EQ(tzqs->count(), 1);
  EXPECT_NE(tzqs->inquire("U"), nullptr);
}

TEST(Tessarine, UnregisteredControllerLeavesItStaleForTheSweep) {
  BusinessModelScope model;
  BusinessModelScope::snapshot(snap(R"([{"Name": "T", "ServiceGroupList": ["A:g2"], "ControllerCluster": "A"}])"));
  ASSERT_NE(Tessarine::find("T"), nullptr);
  EXPECT_STREQ(Tessarine::find("T")->get_controller_cluster(), "A");
  // Z is not among the snapshot's clusters. An unregistered member leaves an existing Tessarine as
  // it was, but an unregistered controller makes it disappear within this same snapshot.
  BusinessModelScope::snapshot(snap(R"([{"Name": "T", "ServiceGroupList": ["A:g2"], "ControllerCluster": "Z"}])"));
  EXPECT_EQ(Tessarine::find("T"), nullptr);
}

TEST(Tessarine, SixthTaskDeletesTheOldestAndOneRunsAtATime) {
  BusinessModelScope model;
  Tessarine* t = Tessarine::create("T", nullptr);
  ASSERT_NE(t, nullptr);
  for (int i = 1; i <= 6; ++i) {
    std::string id = "task" + std::to_string(i);
    // Plain Tessarine objects serve as tasks here, since the test looks only at ids, counts and
    // pointers.
    ASSERT_TRUE(t->add_task(id.c_str(), new Tessarine()));
    EXPECT_STREQ(t->get_in_progress_task_id(), id.c_str());
    // While a task is in progress a second one is refused, and a refused object stays with the
    // caller, who has to delete it.
    Tessarine* refused = new Tessarine();
    EXPECT_FALSE(t->add_task("other", refused));
    delete refused;
    // Frees the slot for the next round; otherwise the next add_task would be refused just as
    // "other" was.
    t->clear_in_progress_task();
  }
  // The sixth task pushed out task1, leaving task2 to task6 with task2 now first. Task ids are
  // found in either case too.
  EXPECT_EQ(t->get_tasks()->count(), 5);
  EXPECT_EQ(t->get_task("task1"), nullptr);
  EXPECT_NE(t->get_task("TASK2"), nullptr);
  EXPECT_EQ(t->get_first_task(), t->get_task("task2"));
}

TEST(Tessarine, ControllerDetailsGiveOneEntryPerController) {
  BusinessModelScope model;
  BusinessModelScope::snapshot(snap(R"([
    {"Name": "T1", "ServiceGroupList": ["A:g2"], "ControllerCluster": "A"},
    {"Name": "T2", "ServiceGroupList": ["A:g3"], "ControllerCluster": "A"},
    {"Name": "T3", "ServiceGroupList": ["local:g1"], "ControllerCluster": "local"}])"));
  Cluster::find_by_name("A")->set_lastworking_ipaddr("10.1.1.1");
  VList requests;
  // T1 and T2 share the controller A and so one entry, with their names in the order requested.
  // T3, controlled by local, and the unknown name "nope" add nothing.
  for (const char* n : {"T1", "T3", "T2", "nope"}) {
    NVList* r = new NVList();
    r->append("Name", text_dup(n), 0);
    requests.append(r, 0);
  }
  VList entries;
  Tessarine::add_controller_details(&entries, &requests);
  ASSERT_EQ(entries.count(), 1);
  NVList* e = entries.head()->getnvlist();
  EXPECT_STREQ(e->inquire("Name")->getstr(), "A");
  VList* names = e->inquire("ObjectNames")->getvlist();
  ASSERT_EQ(names->count(), 2);
  EXPECT_STREQ(names->head()->getstr(), "T1");
  EXPECT_STREQ(names->tail()->getstr(), "T2");
  ASSERT_NE(e->inquire("ClusterAddresses"), nullptr);
  EXPECT_NE(e->inquire("ClusterAddresses")->getnvlist()->inquire("10.1.1.1"), nullptr);

  // The entry for tasks points at the caller's list itself instead of a copy, so that list must
  // outlive the entry's use. Declared first, task_names is destroyed after task_entries.
  VList task_names;
  task_names.append(text_dup("id1"), 0);
  VList task_entries;
  Tessarine::add_task_controller_details(&task_entries, &task_names);
  ASSERT_EQ(task_entries.count(), 1);
  EXPECT_EQ(task_entries.head()->getnvlist()->inquire("ObjectNames")->getvlist(), &task_names);
}

TEST(Tessarine, UnknownClustersDisplayAttributesAndTaskTimeout) {
  BusinessModelScope model("TASK_TIMEOUT=30\n");
  BusinessModelScope::snapshot(snap(R"([{"Name": "T", "ServiceGroupList": ["local:g1", "A:g2", "A:g3"],
                                          "ControllerCluster": "A", "ID": "id7"}])"));
  Tessarine* t = Tessarine::find("T");
  ASSERT_NE(t, nullptr);
  // With a state set on its only group, local no longer counts as unknown. A:g2 and A:g3 are both
  // still unknown, yet they give a single entry for A, whose value is 1 and not the number of
  // groups.
  ServiceGroup::find("local:g1")->set_state(4);
  NVList* unknown = t->get_unknown_clusters();
  ASSERT_EQ(unknown->count(), 1);
  EXPECT_STREQ(unknown->head()->name(), "A");
  EXPECT_EQ(unknown->head()->gets32(), 1);
  delete unknown;

  // Without the flag the controller and the member list are held back while the ID is still shown.
  // The returned lists belong to the caller.
  NVList* shown = t->get_display_attribs(false);
  EXPECT_EQ(shown->inquire("ControllerCluster"), nullptr);
  EXPECT_EQ(shown->inquire("ServiceGroupIDList"), nullptr);
  EXPECT_NE(shown->inquire("ID"), nullptr);
  delete shown;
  NVList* all = t->get_display_attribs(true);
  EXPECT_NE(all->inquire("ControllerCluster"), nullptr);
  ASSERT_NE(all->inquire("ServiceGroupIDList"), nullptr);
  EXPECT_EQ(all->inquire("ServiceGroupIDList")->getvlist()->count(), 3);
  delete all;
  EXPECT_EQ(t->get_dependencies(), nullptr);
  EXPECT_EQ(Tessarine::get_task_timeout(), 30);
}

TEST(Tessarine, RecordsWithBadNamesOrKindsAreSkippedWithOneLine) {
  BusinessModelScope model;
  // A forbidden character or a leading dash in the name gives 40136. An attribute of the wrong
  // JSON kind gives 40137: a string for the member list, a number for the controller, an object
  // for the controller list.
  struct Row {
    const char* record;
    u32 message;
  } rows[] = {
      {R"({"Name": "bad>name", "ServiceGroupList": ["A:g2"]})", 40136},
      {R"({"Name": "-option", "ServiceGroupList": ["A:g2"]})", 40136},
      {R"({"Name": "T", "ServiceGroupList": "A:g2"})", 40137},
      {R"({"Name": "T", "ServiceGroupList": ["A:g2"], "ControllerCluster": 7})", 40137},
      {R"({"Name": "T", "ServiceGroupList": ["A:g2"], "ControllerClusterList": {"A": 1}})", 40137},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.record);
    // A new recorder for each row keeps its count apart from the rows before.
    LogRecorder log;
    BusinessModelScope::snapshot(snap(std::string("[") + row.record + "]"));
    EXPECT_EQ(Tessarine::get_tessarines()->count(), 0);
    EXPECT_EQ(log.count(row.message), 1u);
  }
}

// The list is ordered by value and not by position: A with 1 comes before local with 2, which
// becomes the standby. Q, which is no registered cluster and repeats the value 1, is left out. The
// keys are accepted as "name" or "Name" and "value" or "Value".
TEST(Tessarine, ControllerListKeepsPreferredThenBackup) {
  BusinessModelScope model;
  BusinessModelScope::snapshot(snap(R"([{"Name": "T", "ServiceGroupList": ["A:g2"], "ControllerCluster": "A",
      "ControllerClusterList": [{"name": "local", "Value": 2}, {"Name": "A", "value": 1}, {"Name": "Q", "value": 1}]}])"));
  Tessarine* t = Tessarine::find("T");
  ASSERT_NE(t, nullptr);
  NVList* list = t->get_controller_list();
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->count(), 2);
  EXPECT_STREQ(list->head()->name(), "A");
  EXPECT_STREQ(list->tail()->name(), "local");
  ASSERT_NE(t->get_standby_controller(), nullptr);
  EXPECT_STREQ(t->get_standby_controller()->name(), "local");
}

// Without a TASK_TIMEOUT setting, such as the 30 given to the model in an earlier test, the
// timeout falls back to 7200.
TEST(Tessarine, TaskTimeoutDefaultsWhenMissing) {
  BusinessModelScope model;
  EXPECT_EQ(Tessarine::get_task_timeout(), 7200);
}

}  // namespace
