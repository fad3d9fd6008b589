// The rules of a Tessarine's start and stop that stand alone: the state rule, the parents
// that keep a group online, the global-group configuration and disaster-recovery checks, the
// start checks, the global-group state answer and the end of a task.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/common/Cluster.h"
#include "lib/common/ModelTesting.h"
#include "lib/common/ServiceGroup.h"
#include "lib/common/Task.h"
#include "lib/common/Tessarine.h"
#include "lib/config/HXCErrorMsg.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/TextDup.h"
#include "lib/primitives/VList.h"

namespace {

using model_testing::BusinessModelScope;
using model_testing::LogRecorder;

// Clusters local, a and b; shop holds `members` (full names), controlled by local.
std::string shop(const std::string& members, const std::string& groups,
                 const std::string& deps = "[]") {
  // The arguments are pasted in as raw JSON, so each must be a complete array. Groups and members
  // are given apart, which lets a test register groups that shop does not hold.
  return R"({"Clusters": [{"ClusterUUID": "3e334e85-0000-4000-8000-9879af256d38", "Name": "local"}, {"ClusterUUID": "5269f4d7-0000-4000-8000-5f5bc75f0f94", "Name": "a"},
                          {"ClusterUUID": "1c78b486-0000-4000-8000-fa89d4f71edb", "Name": "b"}],
    "ServiceGroups": )" + groups + R"(,
    "Tessarines": [{"Name": "shop", "ControllerCluster": "local", "ServiceGroupList": )" + members + R"(}],
    "Dependencies": )" + deps + "}";
}

const char kThree[] = R"([{"GroupName": "g1", "ClusterName": "local"}, {"GroupName": "g2", "ClusterName": "a"},
                          {"GroupName": "g3", "ClusterName": "b"}])";

// With g4 the state table can fill four member slots, and cluster b then holds two groups.
const char kFour[] = R"([{"GroupName": "g1", "ClusterName": "local"}, {"GroupName": "g2", "ClusterName": "a"},
                         {"GroupName": "g3", "ClusterName": "b"}, {"GroupName": "g4", "ClusterName": "b"}])";

ServiceGroup* group(const char* fq) { return ServiceGroup::find(fq); }

// The Tessarine's value is built from its members' bits. All online (4) gives 4, all offline (1)
// gives 1, and a mix gives 2, partial. A member with bit 2 adds 32, the attention mark. A single
// unprobed member (16) puts 64 in place of 1, 2 or 4, and the attention mark can still be added to
// it.
TEST(TessarineState, ReportStateFollowsTheMembersTable) {
  struct Row {
    std::vector<s32> states;
    s32 expected;
  };
  // For {4, 3} the 3 is 1 + 2, offline with attention: the mix gives 2, plus 32 is 34. For {1, 4,
  // 16, 3} the 16 gives 64 and the 3 adds 32, so 96. A 12 has bit 4 and counts as online, while a
  // bare 8 beside another member gives partial. No members at all counts as online.
  const Row rows[] = {
      {{}, 4},           {{4, 3}, 34},       {{4, 16}, 64},  {{16, 2}, 96},     {{6}, 36},
      {{6, 1}, 34},      {{1, 1}, 1},        {{8, 1}, 2},    {{4, 4, 4}, 4},    {{2}, 33},
      {{4, 8}, 2},       {{12}, 4},          {{16, 16}, 64}, {{1, 4, 16, 3}, 96},
  };
  for (const Row& row : rows) {
    BusinessModelScope model;
    const char* names[] = {"local:g1", "a:g2", "b:g3", "b:g4"};
    // The loops below index names by the row's size, so a row longer than four states would read
    // past the array.
    ASSERT_LE(row.states.size(), 4u);
    std::string members = "[";
    for (size_t i = 0; i < row.states.size(); ++i) members += std::string(i > 0 ? "," : "") + "\"" + names[i] + "\"";
    members += "]";
    // All four groups are registered for every row; only the member list varies, so groups left
    // out of it must not count.
    BusinessModelScope::snapshot(shop(members, kFour));
    Tessarine* t = Tessarine::find("shop");
    ASSERT_NE(t, nullptr);
    for (size_t i = 0; i < row.states.size(); ++i) group(names[i])->set_state(row.states[i]);
    EXPECT_TRUE(t->report_state());
    EXPECT_EQ(t->get_state(), row.expected) << "members " << members;
  }
}

// A log line is written when report_state finds a value other than the last one, so the second
// call with both groups online adds nothing.
TEST(TessarineState, LogsOnlyWhenTheValueChangesAndNeverAtShutDown) {
  BusinessModelScope model;
  BusinessModelScope::snapshot(shop(R"(["local:g1", "a:g2"])", kThree));
  Tessarine* t = Tessarine::find("shop");
  LogRecorder log;
  group("local:g1")->set_state(4);
  group("a:g2")->set_state(4);
  t->report_state();
  t->report_state();
  group("a:g2")->set_state(3);
  t->report_state();
  // Both groups go offline before one report_state. The mix in between would be a plain partial,
  // and the expected list has no such line: set_state alone neither recomputes nor logs.
  group("a:g2")->set_state(1);
  group("local:g1")->set_state(1);
  t->report_state();
  EXPECT_EQ(log.texts(40222), (std::vector<std::string>{"The tessarine 'shop' state is online.",
                                                        "The tessarine 'shop' state is partial + attn.",
                                                        "The tessarine 'shop' state is offline."}));
  log.clear();
  // The flag is shared by the whole process, so it is put back right after the one call that needs
  // it and before the checks. The state must still move to 64 under it; only the log line is held
  // back.
  BusinessObject::destroy_objects = true;
  group("a:g2")->set_state(16);
  t->report_state();
  BusinessObject::destroy_objects = false;
  EXPECT_EQ(t->get_state(), 64);
  EXPECT_EQ(log.count(40222), 0u);
}

// No report_state follows the membership changes: add_service_group and remove_service_group
// recompute by themselves. An online group joined by an offline one goes from 4 to 2, and back to
// 4 once it leaves.
TEST(TessarineState, MemberChangesRecomputeTheState) {
  BusinessModelScope model;
  BusinessModelScope::snapshot(shop(R"(["local:g1"])", kThree));
  Tessarine* t = Tessarine::find("shop");
  group("local:g1")->set_state(4);
  group("a:g2")->set_state(1);
  ASSERT_TRUE(t->report_state());
  ASSERT_EQ(t->get_state(), 4);
  ASSERT_TRUE(t->add_service_group(group("a:g2")));
  EXPECT_EQ(t->get_state(), 2);
  ASSERT_TRUE(t->remove_service_group(group("a:g2")));
  EXPECT_EQ(t->get_state(), 4);
}

TEST(TessarineState, UnregisteredMemberIsPassedOverWithOneLine) {
  BusinessModelScope model;
  BusinessModelScope::snapshot(shop(R"(["local:g1"])", kThree));
  Tessarine* t = Tessarine::find("shop");
  group("local:g1")->set_state(4);
  // A name the group registry does not hold, as a stale member list could leave it.
  t->add_attribute_key("ServiceGroupList", const_cast<char*>("a:gone"), true);
  LogRecorder log;
  // The unknown name neither fails the call nor counts as a member: the state comes from g1 alone,
  // 4, where an unprobed member would have made it 64.
  EXPECT_TRUE(t->report_state());
  EXPECT_EQ(t->get_state(), 4);
  EXPECT_EQ(log.texts(40621),
            std::vector<std::string>{"Internal error: member [a:gone] of tessarine [shop] is not registered"});
  // The stale name is taken out so that the teardown of the model meets only registered members.
  t->remove_attribute_key("ServiceGroupList", "a:gone");
}

// The first argument is the operation, 1 for offline and 2 for online, the second a Tessarine
// state. The attention mark does not hold up completion: 33 is 32 + 1 and ends an offline, 36 is
// 32 + 4 and ends an online. Partial ends neither. With no operation (0) even 64 is complete,
// while an unknown one (3) is never done in the case tried.
TEST(TessarineState, StateChangeCompleteMatchesTheOperation) {
  EXPECT_TRUE(Tessarine::state_change_complete(0, 64));
  EXPECT_TRUE(Tessarine::state_change_complete(1, 33));
  EXPECT_FALSE(Tessarine::state_change_complete(1, 4));
  EXPECT_TRUE(Tessarine::state_change_complete(2, 36));
  EXPECT_FALSE(Tessarine::state_change_complete(2, 2));
  EXPECT_FALSE(Tessarine::state_change_complete(3, 4));
  EXPECT_STREQ(Tessarine::operation_word(1), "offline");
  EXPECT_STREQ(Tessarine::operation_word(2), "online");
  EXPECT_STREQ(Tessarine::operation_word(7), "none");
}

// p above c above x inside shop; y above x outside it.
const char kChain[] = R"([{"GroupName": "p", "ClusterName": "local"}, {"GroupName": "c", "ClusterName": "local"},
                          {"GroupName": "x", "ClusterName": "a"}, {"GroupName": "y", "ClusterName": "a"}])";

// A group may go offline only when its parents in the same Tessarine are offline. Here x sits in
// both Tessarines and has one parent in each, c in shop and y in other, so asking shop must leave
// y out.
TEST(TessarineOffline, OnlyParentsInsideTheTessarineThatAreNotOfflineHoldAGroup) {
  BusinessModelScope model;
  BusinessModelScope::snapshot(R"({"Clusters": [{"ClusterUUID": "3e334e85-0000-4000-8000-9879af256d38", "Name": "local"}, {"ClusterUUID": "5269f4d7-0000-4000-8000-5f5bc75f0f94", "Name": "a"}],
    "ServiceGroups": )" + std::string(kChain) + R"(,
    "Tessarines": [{"Name": "shop", "ControllerCluster": "local", "ServiceGroupList": ["local:p", "local:c", "a:x"]},
                   {"Name": "other", "ControllerCluster": "local", "ServiceGroupList": ["a:y", "a:x"]}],
    "Dependencies": [{"ParentSG": "local:p", "ChildSG": "local:c"}, {"ParentSG": "local:c", "ChildSG": "a:x"},
                     {"ParentSG": "a:y", "ChildSG": "a:x"}]})");
  Tessarine* t = Tessarine::find("shop");
  ASSERT_NE(t, nullptr);
  // A null group is answered with false and not dereferenced.
  EXPECT_FALSE(t->can_offline_group(nullptr, false));
  // No parents at all.
  EXPECT_TRUE(t->can_offline_group(group("local:p"), false));
  // p stays online to the end of the test. It blocks its child c, but not its grandchild x once c
  // is offline, so only direct parents are looked at.
  group("local:p")->set_state(4);
  group("local:c")->set_state(1);
  group("a:y")->set_state(4);
  EXPECT_FALSE(t->can_offline_group(group("local:c"), false));
  // c is offline; y, online, is no member of shop.
  EXPECT_TRUE(t->can_offline_group(group("a:x"), false));
  // An unprobed parent is not known to be offline, so it holds x back just as an online one would.
  // The second argument set to true passes over such a parent and logs its name.
  group("local:c")->set_state(16);
  EXPECT_FALSE(t->can_offline_group(group("a:x"), false));
  LogRecorder log;
  EXPECT_TRUE(t->can_offline_group(group("a:x"), true));
  EXPECT_EQ(log.texts(40283), std::vector<std::string>{"Skipping unprobed parent service group 'local:c'."});
}

// The two db groups name each other's cluster as remote, so they are the two halves of one global
// group, and shop must not hold both.
TEST(TessarineConfig, BothHalvesOfAGlobalGroupFailAndAMissingRemoteNameOnlyLogs) {
  BusinessModelScope model;
  BusinessModelScope::snapshot(shop(R"(["local:db", "a:db", "local:web"])",
                                    R"([{"GroupName": "db", "ClusterName": "local", "GlobalFlag": 1, "RemoteClusterName": "a"},
                                        {"GroupName": "db", "ClusterName": "a", "GlobalFlag": 1, "RemoteClusterName": "local"},
                                        {"GroupName": "web", "ClusterName": "local", "GlobalFlag": 1}])"));
  Tessarine* t = Tessarine::find("shop");
  ASSERT_NE(t, nullptr);
  LogRecorder log;
  HXCErrorMsg err;
  EXPECT_FALSE(t->validate_config(err));
  EXPECT_EQ(err.get_msg_id(), 40619);
  EXPECT_TRUE(err.is_error());
  EXPECT_STREQ(err.get_msg(),
               "Failed to operate on tessarine 'shop'. Invalid configuration. The tzq also contains ZGQ "
               "counterpart of the service group 'db'.");
  // Both halves are members and each could find the other, yet the failure is logged once.
  EXPECT_EQ(log.count(40619), 1u);

  // Only one half in shop; the web group's remote name is gone.
  ASSERT_TRUE(t->remove_service_group(group("a:db")));
  // The group a:db is still registered, just no longer a member, so the check goes by membership.
  // A global group without a remote name cannot be matched to a counterpart; it is logged and
  // passed over, and err stays empty.
  group("local:web")->remove_attribute("RemoteClusterName");
  log.clear();
  HXCErrorMsg ok;
  EXPECT_TRUE(t->validate_config(ok));
  EXPECT_EQ(ok.get_msg(), nullptr);
  EXPECT_EQ(log.texts(40620),
            std::vector<std::string>{"Failed to find remote cluster name of global service group 'web'."});
}

// The blocks build on each other: Enabled and Frozen stay as set, so their order matters.
TEST(TessarineStartCheck, RefusalsAndTheUnreachableClusters) {
  BusinessModelScope model;
  BusinessModelScope::snapshot(shop(R"(["local:g1", "a:g2", "a:g4", "b:g3"])",
                                    R"([{"GroupName": "g1", "ClusterName": "local"}, {"GroupName": "g2", "ClusterName": "a"},
                                        {"GroupName": "g4", "ClusterName": "a"}, {"GroupName": "g3", "ClusterName": "b"}])"));
  Tessarine* t = Tessarine::find("shop");
  ASSERT_NE(t, nullptr);
  group("local:g1")->set_state(1);
  t->report_state();
  // Only g1 was given a state. The other three are as the snapshot left them, which counts as
  // unprobed and gives 64.
  ASSERT_EQ(t->get_state(), 64);
  NVList plain;
  NVList ignore;
  // The option's value is 0 and it still takes effect, so its presence is what counts.
  ignore.append("-ignore", static_cast<s32>(0));
  LogRecorder log;
  {
    HXCErrorMsg err;
    EXPECT_FALSE(t->start_precheck(&plain, err));
    EXPECT_EQ(log.count(40257), 1u);
    EXPECT_EQ(err.get_msg_id(), 40609);
    // a once although two of its groups are unprobed.
    EXPECT_STREQ(err.get_msg(), "Failed to start Tessarine shop. Following cluster(s) are unreachable: a,b.");
    EXPECT_EQ(err.get_exit_code(), 3);
  }
  {
    HXCErrorMsg err;
    EXPECT_TRUE(t->start_precheck(&ignore, err));
    EXPECT_EQ(log.count(40280), 1u);
    // With the option the unprobed groups are logged and the check passes, leaving err empty.
    EXPECT_EQ(err.get_msg(), nullptr);
  }
  // The option does not help against a disabled Tessarine. This refusal goes to the log alone, so
  // a caller must look at the return value and cannot rely on err having a text.
  t->set_attribute("Enabled", 0);
  {
    HXCErrorMsg err;
    EXPECT_FALSE(t->start_precheck(&ignore, err));
    EXPECT_EQ(log.count(40256), 1u);
    EXPECT_EQ(err.get_msg(), nullptr);
  }
  // Enabled is still 0 here, yet the frozen line is the one expected: the frozen check is not
  // hidden behind the disabled one.
  t->set_attribute("Frozen", 1);
  {
    HXCErrorMsg err;
    EXPECT_FALSE(t->start_precheck(&ignore, err));
    EXPECT_EQ(log.texts(40255), std::vector<std::string>{"Cannot start tessarine 'shop'. The tessarine is frozen."});
    EXPECT_EQ(err.get_msg(), nullptr);
  }
}

TEST(TessarineDrCheck, AllGlobalAddsSwitchOnceAndANonGlobalMemberNeedsTheRemoteOffline) {
  BusinessModelScope model;
  BusinessModelScope::snapshot(shop(R"(["local:db", "local:app"])",
                                    R"([{"GroupName": "db", "ClusterName": "local", "GlobalFlag": 1, "RemoteClusterName": "a"},
                                        {"GroupName": "app", "ClusterName": "local", "GlobalFlag": 1, "RemoteClusterName": "b"}])"));
  Tessarine* t = Tessarine::find("shop");
  ASSERT_NE(t, nullptr);
  // Both groups are offline here and online (4) on a remote cluster whose own state is 1. That is
  // the case in which the remote side must be switched over.
  for (const char* fq : {"local:db", "local:app"}) {
    group(fq)->set_state(1);
    group(fq)->set_remote_clus_state(1);
    group(fq)->set_remote_cluster_sg_state(4);
  }
  LogRecorder log;
  // The list is passed by reference: checktzqdr makes one when it is null, and the caller deletes
  // it. The second call finds -switch there and must not add it again, hence the count of 1.
  NVList* options = nullptr;
  HXCErrorMsg err;
  EXPECT_TRUE(t->checktzqdr(options, err, "shop"));
  ASSERT_NE(options, nullptr);
  ASSERT_NE(options->inquire("-switch"), nullptr);
  EXPECT_TRUE(t->checktzqdr(options, err, "shop"));
  EXPECT_EQ(options->count(), 1);
  delete options;
  EXPECT_EQ(log.texts(40212)[0],
            "All Service Groups are Global in tessarine shop. All global groups in remote cluster will be taken "
            "offline. Start tessarine.");
  EXPECT_EQ(err.get_msg(), nullptr);

  // app becomes plain: db, online on a, refuses the start.
  group("local:app")->set_global_flag(0);
  NVList* none = nullptr;
  HXCErrorMsg refused;
  EXPECT_FALSE(t->checktzqdr(none, refused, "shop"));
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(refused.get_msg_id(), 40611);
  EXPECT_STREQ(refused.get_msg(),
               "Failed to start Tessarine shop.Global service group db : Online on remote cluster a. At least "
               "one service group in shop is not global.");
  EXPECT_EQ(log.count(40611), 1u);

  // The remote states that let it go on, first match wins.
  struct Row {
    s32 authority, remote_state, remote_sg_state;
    u32 message;
  };
  // Row one has authority 1 and also remote cluster state 0, and authority wins. Row two drops the
  // authority, so the cluster state decides although the group state is 4. The last two have the
  // cluster at 1 and pass on group states 0 and 3. With 0, 1, 4 the start is refused, as above.
  const Row rows[] = {{1, 0, 4, 40292}, {0, 0, 4, 40613}, {0, 1, 0, 40294}, {0, 1, 3, 40295}};
  ServiceGroup* db = group("local:db");
  for (const Row& row : rows) {
    db->set_local_clus_sg_authority(row.authority);
    db->set_remote_clus_state(row.remote_state);
    db->set_remote_cluster_sg_state(row.remote_sg_state);
    log.clear();
    HXCErrorMsg e;
    NVList* o = nullptr;
    EXPECT_TRUE(t->checktzqdr(o, e, "shop")) << row.message;
    // Comparing the whole id list shows that one message is logged per call and that no later rule
    // fires as well.
    EXPECT_EQ(log.ids(), std::vector<u32>{row.message});
  }
  // An unprobed global group is not asked about.
  db->set_local_clus_sg_authority(0);
  db->set_remote_cluster_sg_state(4);
  // Authority 0, cluster state 1 and remote group state 4 are the refused combination again, the
  // cluster state being left from the last row. Only the local state 16 lets the check pass.
  db->set_state(16);
  HXCErrorMsg e;
  NVList* o = nullptr;
  EXPECT_TRUE(t->checktzqdr(o, e, "shop"));
}

// One "GlobalSgState" object with the attributes given.
VList* gstate_objects(std::vector<std::pair<std::string, s32>> ints, const char* tzq) {
  // The answer is nested: a list of objects, each with a name and an Attributes list, whose
  // records pair an AttributeName with a Value. Inner lists are handed to the outer one, and the
  // tests delete only the outermost.
  VList* attrs = new VList();
  for (const auto& a : ints) {
    NVList* rec = new NVList();
    // The name is duplicated because the vector it comes from ends with this function while the
    // list lives on. The duplicate goes in with 0, the literals below with 1; keep that pairing.
    rec->append("AttributeName", text_dup(a.first.c_str()), 0);
    rec->append("Value", a.second);
    attrs->append(rec, 0);
  }
  if (tzq != nullptr) {
    NVList* rec = new NVList();
    rec->append("AttributeName", const_cast<char*>("TzqName"), 1);
    rec->append("Value", const_cast<char*>(tzq), 1);
    attrs->append(rec, 0);
  }
  NVList* object = new NVList();
  object->append("ObjectName", const_cast<char*>("GlobalSgState"), 1);
  object->append("Attributes", attrs, 0);
  VList* objects = new VList();
  objects->append(object, 0);
  return objects;
}

// The state is preset to 7 before each call to tell a written value from an untouched one. A null
// answer writes -1, but an answer without GSTATE leaves the 7, so a caller must initialize the
// variable itself.
TEST(TessarineGlobalState, ReadsStateAndNameOfTheAnswer) {
  s32 state = 7;
  EXPECT_EQ(Tessarine::check_tzq_online(nullptr, state), nullptr);
  EXPECT_EQ(state, -1);
  VList* objects = gstate_objects({{"GSTATE", 1}}, "shop");
  state = 7;
  EXPECT_STREQ(Tessarine::check_tzq_online(objects, state), "shop");
  EXPECT_EQ(state, 1);
  delete objects;
  objects = gstate_objects({{"Other", 3}}, nullptr);
  state = 7;
  EXPECT_EQ(Tessarine::check_tzq_online(objects, state), nullptr);
  EXPECT_EQ(state, 7);
  delete objects;
}

// The Tessarine holds the task in two roles, as the one in progress and in its list of tasks.
// Ending it clears the first together with the operation, and keeps the second so that the result
// can still be looked up.
TEST(TessarineTask, EndOfTheTaskClearsTheOperationAndKeepsTheTask) {
  BusinessModelScope model;
  Task::init();
  BusinessModelScope::snapshot(shop(R"(["local:g1"])", kThree));
  Tessarine* t = Tessarine::find("shop");
  Task* task = Task::create("Tessarine", "shop", "Start", nullptr, 0);
  ASSERT_NE(task, nullptr);
  ASSERT_TRUE(t->add_task(task->get_task_id(), task));
  // Operation 2 is online, matching the Start task; without it the check for 0 below would prove
  // nothing.
  t->set_operation_in_progress(2);
  // Through the task's own end, as a time-out or failure tells it.
  ASSERT_TRUE(task->fail());
  EXPECT_EQ(t->get_operation_in_progress(), 0);
  EXPECT_EQ(t->get_in_progress_task(), nullptr);
  EXPECT_EQ(t->get_first_task(), task);
  // The task is read through t until here, so the registry may be emptied only after the last
  // check.
  Task::destroy();
}

}  // namespace
