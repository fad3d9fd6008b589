// A service group's online, offline and clear: the blocking tests, the planning of a start's
// and a stop's subtask, the tier-script runs of local groups (recorded by the script doubles
// in a child with its own /opt) and the peer operations for the groups of other clusters.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "lib/common/Cluster.h"
#include "lib/common/Dependency.h"
#include "lib/common/ServiceGroup.h"
#include "lib/common/ServiceGroupTesting.h"
#include "lib/common/Subtask.h"
#include "lib/common/Task.h"
#include "lib/common/Tessarine.h"
#include "lib/common/VirtualMachine.h"
#include "lib/commoncmd/ScriptDoubles.h"
#include "lib/ehttpd/pollset.h"
#include "lib/httpc/HTTPClientQueue.h"
#include "lib/primitives/NVList.h"

namespace {

using script_doubles::Doubles;
using script_doubles::lines;
using script_doubles::with_doubles;
using sg_testing::Done;
using sg_testing::GroupFixture;
using sg_testing::SentOp;
using sg_testing::snap;
using sg_testing::tier_run;

// Adds a loader and a search of the recorded peer operations to the shared fixture. Requests are
// recorded instead of sent, so a test can read them back right after the call.
class GroupActions : public GroupFixture {
 protected:
  void load(const std::string& text) { model_testing::BusinessModelScope::snapshot(text); }
  // Looks through all recorded operations and not just the first, since a change of state may send
  // others besides the online that is sought.
  static bool sent_online_of(const char* name) {
    for (const SentOp& op : sent()) {
      if (op.type() == "-online" && op.first_name() == name) return true;
    }
    return false;
  }
};

// T holds p and c (local), c's other parent q lies in U; `extra` adds to T's members.
std::string two_tessarines(const char* t_members, const char* u_members, const char* deps) {
  // The members and dependencies are given as raw JSON text. The three groups lie in cluster "c2",
  // so their names in those texts have the form "c2:p".
  return snap(R"([{"GroupName": "p", "ClusterName": "c2"}, {"GroupName": "c", "ClusterName": "c2"},
                  {"GroupName": "q", "ClusterName": "c2"}])",
              std::string(R"([{"Name": "T", "ControllerCluster": "local", "ServiceGroupList": )") +
                  t_members + R"(}, {"Name": "U", "ControllerCluster": "local", "ServiceGroupList": )" +
                  u_members + "}]",
              deps);
}

// Runs each layout with and without force. Between them the rows reach the three answers of
// `can_offline`: 3 turns into 1 under force, while 2 stays 2, because force does not override an
// online parent in the same Tessarine.
TEST_F(GroupActions, CanOfflineWeighsParentsAndOtherTessarines) {
  struct Row {
    const char* label;
    const char* t_members;
    const char* u_members;
    const char* deps;
    // 0 leaves the parents as the snapshot made them; other values are set on both "p" and "q",
    // whichever of them is the parent in that row.
    s32 parent_state;
    s32 without_force, with_force;
  } rows[] = {
      {"held by two, no parents", R"(["c2:c"])", R"(["c2:c"])", "[]", 0, 3, 1},
      {"only parent in another Tessarine, online", R"(["c2:c"])", R"(["c2:q"])",
       R"([{"ParentSG": "c2:q", "ChildSG": "c2:c"}])", SG_ONLINE, 3, 1},
      {"parent in the same Tessarine, online", R"(["c2:p", "c2:c"])", R"(["c2:q"])",
       R"([{"ParentSG": "c2:p", "ChildSG": "c2:c"}])", SG_ONLINE, 2, 2},
      {"parent in the same Tessarine, offline", R"(["c2:p", "c2:c"])", R"(["c2:q"])",
       R"([{"ParentSG": "c2:p", "ChildSG": "c2:c"}])", SG_OFFLINE, 1, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    // The model outlives a row, so T and U are removed first. Otherwise a membership from the row
    // before could still count as a second holder of "c".
    for (const char* name : {"T", "U"}) {
      Tessarine* t = Tessarine::find(name);
      if (t != nullptr) Tessarine::remove(t);
    }
    load(two_tessarines(r.t_members, r.u_members, r.deps));
    ServiceGroup* c = group("c2:c");
    // The group's own state plays no part in `can_offline`; what varies between the rows is the
    // parents' state and who holds the group.
    c->change_state(SG_OFFLINE, 0);
    for (const char* parent : {"c2:p", "c2:q"}) {
      if (r.parent_state != 0 && group(parent) != nullptr) group(parent)->change_state(r.parent_state, 0);
    }
    EXPECT_EQ(c->can_offline(false, "T", false), r.without_force);
    EXPECT_EQ(c->can_offline(true, "T", false), r.with_force);
  }
}

// The counter says 1 for every caller, yet the answers differ. For "T" the walk finds that "c" is
// no member and passes over it, for "U" the same child blocks, and for null there is no walk to
// soften the counter.
TEST_F(GroupActions, CanOnlineCountsOnlyChildrenOfTheTessarine) {
  load(two_tessarines(R"(["c2:p"])", R"(["c2:c", "c2:q"])", R"([{"ParentSG": "c2:p", "ChildSG": "c2:c"}])"));
  ServiceGroup* p = group("c2:p");
  group("c2:c")->change_state(SG_OFFLINE, 0);
  EXPECT_EQ(p->get_non_online_children(), 1);
  EXPECT_TRUE(p->can_online("T", false));  // the only child not online is U's
  EXPECT_FALSE(p->can_online(nullptr, false));
  EXPECT_FALSE(p->can_online("U", false));
}

TEST_F(GroupActions, CanOnlinePassesOverUnprobedChildrenWhenTold) {
  // p's children: c in U only, offline; q in T, unknown.
  load(two_tessarines(R"(["c2:p", "c2:q"])", R"(["c2:c"])",
                      R"([{"ParentSG": "c2:p", "ChildSG": "c2:c"}, {"ParentSG": "c2:p", "ChildSG": "c2:q"}])"));
  ServiceGroup* p = group("c2:p");
  group("c2:c")->change_state(SG_OFFLINE, 0);
  // An offline child and an unprobed one are counted apart: "c" makes the first number 1 and "q"
  // the second.
  ASSERT_EQ(p->get_non_online_children(), 1);
  ASSERT_EQ(p->get_unprobed_children(), 1);
  EXPECT_FALSE(p->can_online("T", false));
  // The log is emptied so that the message checked below can come from the second call alone.
  log_.clear();
  EXPECT_TRUE(p->can_online("T", true));
  // One line, for "q". The offline "c" is outside T and is passed over without a message, before
  // the test for unprobed children is reached.
  EXPECT_EQ(log_.texts(50094), std::vector<std::string>({"Skipping unprobed child service group 'c2:q'."}));
}

// Covers "true", "True", an empty string and a missing attribute. Just the first of them counts as
// yes, for both switches.
TEST_F(GroupActions, VirtualMachineSwitchesAreExactlyTrue) {
  load(snap(R"([{"GroupName": "a", "ClusterName": "c2", "VMStart": "true", "VMStop": "True"},
                {"GroupName": "b", "ClusterName": "c2", "VMStart": "", "VMStop": "true"},
                {"GroupName": "e", "ClusterName": "c2"}])",
            "[]"));
  EXPECT_TRUE(group("c2:a")->is_vm_start());
  EXPECT_FALSE(group("c2:a")->is_vm_stop());
  EXPECT_FALSE(group("c2:b")->is_vm_start());
  EXPECT_TRUE(group("c2:b")->is_vm_stop());
  EXPECT_FALSE(group("c2:e")->is_vm_start());
  EXPECT_FALSE(group("c2:e")->is_vm_stop());
}

TEST_F(GroupActions, RemoteOnlineCarriesTheTaskAndItsSwitch) {
  load(snap(R"([{"GroupName": "w", "ClusterName": "c2", "State": 1}])",
            R"([{"Name": "T", "ServiceGroupList": ["c2:w"], "ControllerCluster": "local"}])"));
  ServiceGroup* w = group("c2:w");
  Task* t = task("T");
  // "-switch" is put on the task and the plan gets null arguments, so the option in the sent
  // operation can have come from the task alone.
  NVList* options = new NVList();
  options->append("-switch", 1);
  t->set_operation_options(options);
  Subtask* s = subtask_of(t, w);
  ASSERT_EQ(w->plan_online(nullptr, s), 1);
  std::vector<SentOp> ops = sent();
  ASSERT_EQ(ops.size(), 1u);
  // The uuid is that of cluster "c2" in the snapshot: the request goes to the group's own cluster
  // and names "local" as its source.
  EXPECT_EQ(ops[0].uuid, "270c1b08-0000-4000-8000-4f3f146eb578");
  EXPECT_EQ(ops[0].type(), "-online");
  EXPECT_STREQ(ops[0].op->get_object_type(), "ServiceGroup");
  EXPECT_EQ(ops[0].first_name(), "c2:w");
  EXPECT_EQ(ops[0].options(), std::vector<std::string>({"-switch"}));
  EXPECT_STREQ(ops[0].op->get_task_id(), t->get_task_id());
  EXPECT_EQ(ops[0].op->get_subtask_id(), 1);
  EXPECT_STREQ(ops[0].op->get_source_cluster(), "local");
  EXPECT_EQ(s->get_state(), SUBTASK_INITIATED);
  // 20 on both the subtask and the group shows that the plan went past 12, the value it sets
  // first, and into the initiation.
  EXPECT_EQ(s->get_custom_flag("IntendedOperationsState"), 20);
  EXPECT_EQ(w->get_intended_operations_state(), 20);
  EXPECT_EQ(log_.count(50015), 1u);
  EXPECT_EQ(log_.count(50052), 1u);
  // The snapshot sets no "GlobalFlag", so the message says "online" although "-switch" is sent:
  // its word does not depend on the options.
  EXPECT_TRUE(has_progress(t, "Attempting to online service group <b>w</b>"));

  // Given arguments decide alone: none with "-switch" sends none.
  clear_sent();
  // An empty list is not the same as null. It keeps the task's "-switch" out, and without a
  // subtask the operation carries no task context either.
  NVList args;
  w->initiate_online(&args, nullptr);
  ops = sent();
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_TRUE(ops[0].options().empty());
  EXPECT_EQ(ops[0].op->get_task_context(), nullptr);
}

TEST_F(GroupActions, OnlineOfAnOnlineGroupWithASubtaskCompletesAtOnce) {
  load(snap(R"([{"GroupName": "w", "ClusterName": "c2", "State": 4}])",
            R"([{"Name": "T", "ServiceGroupList": ["c2:w"], "ControllerCluster": "local"}])"));
  ServiceGroup* w = group("c2:w");
  Task* t = task("T");
  Subtask* s = subtask_of(t, w);
  // The subtask enters the group's list, is completed by the shortcut and leaves the list again,
  // all within this call. As it is the task's one subtask, the task completes with it and no
  // request is sent.
  ASSERT_EQ(w->plan_online(nullptr, s), 1);
  EXPECT_STREQ(s->get_command_str(), "Service group is already online");
  EXPECT_EQ(s->get_state(), SUBTASK_COMPLETE);
  EXPECT_EQ(t->get_state(), TASK_COMPLETE);
  EXPECT_EQ(w->get_intended_operations_state(), 4);
  EXPECT_FALSE(in_list(w, s));
  EXPECT_TRUE(sent().empty());
}

// Without a subtask the test for an online group is skipped, as it is when a peer asks. The script
// must run and get the peer's cluster, task and subtask number.
TEST_F(GroupActions, OnlineWithoutSubtaskRunsTheTierScriptEvenWhenOnline) {
  load(snap(R"([{"GroupName": "web", "ClusterName": "local"}])",
            R"([{"Name": "T", "ServiceGroupList": ["local:web"], "ControllerCluster": "local"}])"));
  ServiceGroup* web = group("local:web");
  web->set_state(SG_ONLINE);
  Doubles d;
  ASSERT_TRUE(d.dir.ok());
  // The body runs in a child process, so its changes to the model do not come back. The parent
  // learns the outcome from the exit status and from what the script doubles recorded.
  int status = with_doubles(d, [&] {
    Done done(d);
    NVList args;
    // These three keys are the ones `run_tier_script` reads when it has no subtask to take the
    // task from.
    args.append("SourceCluster", const_cast<char*>("c3"), 1);
    args.append("TaskId", const_cast<char*>("T-9"), 1);
    args.append("SubtaskId", 4);
    CHECK_OR(2, done.waited(web->initiate_online(&args, nullptr)));
    CHECK_OR(3, web->get_intended_operations_state() == 20);
    return 0;
  });
  EXPECT_RAN(status);
  EXPECT_EQ(d.recorded(), tier_run(d, {"--tier-type", "HXC", "--object-name", "local:web",
                                       "--object-type", "group", "--action", "online",
                                       "--source-cluster", "c3", "--task-id", "T-9",
                                       "--subtask-id", "4", "--options", "targetsys=-any"}));
}

// The option word, and not the caller's arguments, picks the tier action. Both rows pass
// "-switch", yet the first ends as an online with "takeover=1", because there the script says yes
// to "-takeover" alone.
TEST_F(GroupActions, TakeoverAndSwitchChooseTheTierAction) {
  load(snap(R"([{"GroupName": "web", "ClusterName": "local", "GlobalFlag": 1,
                 "RemoteClusterSgState": 1}])",
            R"([{"Name": "T", "ServiceGroupList": ["local:web"], "ControllerCluster": "local"}])"));
  ServiceGroup* web = group("local:web");
  web->set_state(SG_OFFLINE);
  struct Row {
    const char* answers;  // the option words to which the disaster-recovery script says yes
    std::string action, options;
  } rows[] = {{"-takeover", "online", "takeover=1,targetsys=-any"},
              {"-switch", "switch", "targetsys=-any"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.answers);
    Doubles d;
    ASSERT_TRUE(d.dir.ok());
    write_text(d.home + "/bin/tzqdr.pl",
               std::string("#!/bin/sh\nfor a in \"$@\"; do [ \"$a\" = \"") + r.answers +
                   "\" ] && exit 0; done\nexit 1\n",
               0755);
    // Each row gets its own task. Its subtask has the number 1, which the recorded arguments
    // repeat.
    Task* t = task("T");
    Subtask* s = subtask_of(t, web);
    int status = with_doubles(d, [&] {
      Done done(d);
      NVList args;
      args.append("-switch");
      CHECK_OR(2, done.waited(web->plan_online(&args, s)));
      return 0;
    });
    EXPECT_RAN(status);
    // Several option words reach the script joined by a comma in a single argument, in the order
    // in which they were added: "takeover=1,targetsys=-any".
    EXPECT_EQ(d.recorded(),
              tier_run(d, {"--tier-type", "HXC", "--object-name", "local:web", "--object-type",
                           "group", "--action", r.action, "--source-cluster", "local", "--task-id",
                           t->get_task_id(), "--subtask-id", "1", "--options", r.options}));
  }
}

TEST_F(GroupActions, StopLeavesTheClusterServiceRunning) {
  load(snap(R"([{"GroupName": "ClusterService", "ClusterName": "c2", "State": 4},
                {"GroupName": "w", "ClusterName": "c2", "State": 4}])",
            R"([{"Name": "T", "ServiceGroupList": ["c2:ClusterService", "c2:w"], "ControllerCluster": "local"}])"));
  ServiceGroup* cs = group("c2:ClusterService");
  ServiceGroup* w = group("c2:w");
  Task* t = task("T", "Stop");
  Subtask* s_cs = subtask_of(t, cs);
  Subtask* s_w = subtask_of(t, w);
  // Two subtasks before the plan and one after it: the subtask of "ClusterService" is removed, not
  // completed or failed.
  ASSERT_EQ(t->get_subtasks_total(), 2);
  EXPECT_EQ(cs->plan_offline(nullptr, s_cs), 1);
  EXPECT_EQ(log_.texts(50098),
            std::vector<std::string>({"Cannot offline service group ClusterService as part of TZQ stop operation"}));
  EXPECT_EQ(t->get_subtasks_total(), 1);
  EXPECT_EQ(t->find_subtask("ServiceGroup", "c2:ClusterService"), nullptr);
  // The list may not exist at all, as the group is left out before it is created, so null counts
  // as empty.
  EXPECT_EQ(cs->get_subtasks() != nullptr ? cs->get_subtasks()->count() : 0, 0);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(cs->get_state(), SG_ONLINE);
  // The stop goes on with the next member.
  EXPECT_EQ(w->plan_offline(nullptr, s_w), 1);
  std::vector<SentOp> ops = sent();
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].first_name(), "c2:w");
  // The report that "w" is offline completes the one subtask left. The task can complete just
  // because the removed subtask is no longer counted.
  w->change_state(SG_OFFLINE, 0);
  EXPECT_EQ(t->get_state(), TASK_COMPLETE);
}

TEST_F(GroupActions, StopOfASharedGroupIsRejectedWithoutForce) {
  load(snap(R"([{"GroupName": "app", "ClusterName": "c2", "State": 4}])",
            R"([{"Name": "T", "ServiceGroupList": ["c2:app"], "ControllerCluster": "local"},
                {"Name": "U", "ServiceGroupList": ["c2:app"], "ControllerCluster": "local"}])"));
  ServiceGroup* app = group("c2:app");
  Task* t = task("T", "Stop");
  Subtask* s = subtask_of(t, app);
  // T and U both hold the group, so `can_offline` gives 3 and the plan rejects the subtask. No
  // request goes to "c2", although the group is remote.
  EXPECT_EQ(app->plan_offline(nullptr, s), 0);
  EXPECT_EQ(s->get_state(), SUBTASK_REJECTED);
  EXPECT_STREQ(s->get_msg_str(), ServiceGroup::sg_offline_reject_msg);
  EXPECT_STREQ(ServiceGroup::sg_offline_reject_msg,
               "Service group can not be taken offline since it is part of more than one tessarine. "
               "Use -force option to force stop.");
  EXPECT_EQ(log_.texts(50070),
            std::vector<std::string>({"Service group c2:app on cluster c2 will not be taken offline as it "
                                      "is part of more than one tessarine."}));
  // A rejected subtask fails the task; it is not treated as work that was left out.
  EXPECT_EQ(t->get_state(), TASK_FAILED);
  EXPECT_FALSE(in_list(app, s));
  EXPECT_TRUE(sent().empty());

  // A second task for the same group: with "-force" the same layout gives 1, and the request is
  // sent.
  Task* forced = task("T", "Stop");
  Subtask* f = subtask_of(forced, app);
  NVList args;
  args.append("-force");
  // The name is not needed for the decision here, which uses the task's object. It is given to
  // show that it travels as the operation's object context, next to "-force".
  args.append("TZQName", const_cast<char*>("T"), 1);
  EXPECT_EQ(app->plan_offline(&args, f), 1);
  EXPECT_EQ(f->get_custom_flag("-force"), 1);
  std::vector<SentOp> ops = sent();
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].type(), "-offline");
  EXPECT_EQ(ops[0].options(), std::vector<std::string>({"-force"}));
  EXPECT_STREQ(ops[0].op->get_object_context(), "T");
  EXPECT_EQ(ops[0].op->get_subtask_id(), f->get_subtask_id());
}

// Here the group is local and the task runs on "c3", so there is no subtask to reject directly.
// The refusal must travel back as an operation on the peer's task, with the same number and the
// fixed message.
TEST_F(GroupActions, PeerOfflineOfASharedLocalGroupAnswersWithARejection) {
  load(snap(R"([{"GroupName": "app", "ClusterName": "local"}])",
            R"([{"Name": "T", "ServiceGroupList": ["local:app"], "ControllerCluster": "c3"},
                {"Name": "U", "ServiceGroupList": ["local:app"], "ControllerCluster": "c3"}])"));
  ServiceGroup* app = group("local:app");
  app->set_state(SG_ONLINE);
  NVList args;
  args.append("TZQName", const_cast<char*>("T"), 1);
  args.append("TaskId", const_cast<char*>("T-7"), 1);
  args.append("SubtaskId", 3);
  args.append("SourceCluster", const_cast<char*>("c3"), 1);
  // 1 although the group stays online: the request was dealt with, since its rejection was queued.
  EXPECT_EQ(app->initiate_offline(&args, nullptr), 1);
  EXPECT_EQ(log_.count(50095), 1u);
  EXPECT_EQ(log_.texts(50070),
            std::vector<std::string>({"Service group app on cluster local will not be taken offline as it "
                                      "is part of more than one tessarine."}));
  std::vector<SentOp> ops = sent();
  ASSERT_EQ(ops.size(), 1u);
  // The uuid of "c3", the cluster named by "SourceCluster", and not that of the group's own
  // cluster.
  EXPECT_EQ(ops[0].uuid, "532a7b8e-0000-4000-8000-0328a8d05a8e");
  EXPECT_EQ(ops[0].type(), "-reject-subtasks");
  EXPECT_STREQ(ops[0].op->get_object_type(), "Task");
  NVList* sub = ops[0].op->get_object_attribute("T-7", "SubtaskId");
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(sub->inquire("Value")->gets32(), 3);
  NVList* msg = ops[0].op->get_object_attribute("T-7", "MsgStr");
  ASSERT_NE(msg, nullptr);
  EXPECT_STREQ(msg->inquire("Value")->getstr(), ServiceGroup::sg_offline_reject_msg);

  // Without a task context, or from a cluster not registered, nothing goes back.
  clear_sent();
  // With the name alone the group is still refused, but there is no task to answer to.
  NVList bare;
  bare.append("TZQName", const_cast<char*>("T"), 1);
  EXPECT_EQ(app->initiate_offline(&bare, nullptr), 1);
  bare.append("TaskId", const_cast<char*>("T-7"), 1);
  bare.append("SubtaskId", 3);
  // The task and its number are now complete, so the unknown cluster is the one reason left for
  // sending nothing.
  bare.append("SourceCluster", const_cast<char*>("nowhere"), 1);
  EXPECT_EQ(app->initiate_offline(&bare, nullptr), 1);
  EXPECT_TRUE(sent().empty());
}

// Three commands are run one after the other, each waited for, so that the order of the recorded
// runs is fixed. The group is shared by T and U, which would stop an offline in the name of T
// without "-force".
TEST_F(GroupActions, LocalOfflineAndClearRunTheirCommands) {
  load(snap(R"([{"GroupName": "app", "ClusterName": "local"}])",
            R"([{"Name": "T", "ServiceGroupList": ["local:app"], "ControllerCluster": "local"},
                {"Name": "U", "ServiceGroupList": ["local:app"], "ControllerCluster": "local"}])"));
  ServiceGroup* app = group("local:app");
  app->set_state(SG_ONLINE);
  Doubles d;
  ASSERT_TRUE(d.dir.ok());
  int status = with_doubles(d, [&] {
    Done done(d);
    // Shared, but without a Tessarine context: it acts.
    CHECK_OR(2, done.waited(app->initiate_offline(nullptr, nullptr)));
    NVList forced;
    forced.append("TZQName", const_cast<char*>("T"), 1);
    forced.append("-force");
    CHECK_OR(3, done.waited(app->initiate_offline(&forced, nullptr)));
    CHECK_OR(4, done.waited(app->initiate_clear(nullptr, nullptr)));
    return 0;
  });
  EXPECT_RAN(status);
  // No source cluster, task or subtask is expected: neither call gives them, and the script's
  // arguments leave out what is not set. "-force" does not show in the run either.
  const std::vector<std::string> offline = {"--tier-type", "HXC", "--object-name", "local:app",
                                            "--object-type", "group", "--action", "offline",
                                            "--options", "targetsys=-any"};
  // The two offlines record the same script run, while the clear calls `xugrp` itself, with the
  // bare name "app" instead of "local:app".
  EXPECT_EQ(d.recorded(), tier_run(d, offline) + tier_run(d, offline) +
                              lines({"/opt/QLNShxc/bin/xugrp", "-clear", "app"}));
}

TEST_F(GroupActions, RemoteInitiationsForAClusterNoLongerRegisteredGiveZero) {
  load(snap(R"([{"GroupName": "w", "ClusterName": "c3"}])", "[]"));
  ServiceGroup* w = group("c3:w");
  Cluster* c3 = Cluster::find("532a7b8e-0000-4000-8000-0328a8d05a8e");
  // The group stays in the model with its cluster's name, so the log can still say "c3" although
  // the lookup of that name finds nothing.
  ASSERT_TRUE(Cluster::remove(c3));
  // No subtask is passed, so the result 0 and the log line are the whole effect, and no operation
  // is made.
  EXPECT_EQ(w->initiate_online(nullptr, nullptr), 0);
  EXPECT_EQ(w->initiate_offline(nullptr, nullptr), 0);
  EXPECT_EQ(w->initiate_clear(nullptr, nullptr), 0);
  EXPECT_EQ(log_.texts(50008), std::vector<std::string>({"Request to online Service Group w on Cluster c3 failed."}));
  EXPECT_EQ(log_.texts(50010), std::vector<std::string>({"Request to offline Service Group w on Cluster c3 failed"}));
  EXPECT_EQ(log_.texts(50011), std::vector<std::string>({"Request to clear Service Group [w] on Cluster c3 failed"}));
  EXPECT_TRUE(sent().empty());
}

TEST_F(GroupActions, RemoteClearNamesTheGroup) {
  load(snap(R"([{"GroupName": "w", "ClusterName": "c2"}])", "[]"));
  EXPECT_EQ(group("c2:w")->initiate_clear(nullptr, nullptr), 1);
  std::vector<SentOp> ops = sent();
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].type(), "-clear");
  EXPECT_EQ(ops[0].first_name(), "c2:w");
  EXPECT_EQ(ops[0].uuid, "270c1b08-0000-4000-8000-4f3f146eb578");
}

// The request cannot even be queued, as the cluster is gone. `initiate_online` gives 0 and the
// plan fails the subtask within the same call, without the callback used for a request that is
// lost later.
TEST_F(GroupActions, FailedSendFailsThePlannedSubtask) {
  load(snap(R"([{"GroupName": "w", "ClusterName": "c3", "State": 1}])",
            R"([{"Name": "T", "ServiceGroupList": ["c3:w"], "ControllerCluster": "local"}])"));
  ServiceGroup* w = group("c3:w");
  Task* t = task("T");
  Subtask* s = subtask_of(t, w);
  Cluster* c3 = Cluster::find("532a7b8e-0000-4000-8000-0328a8d05a8e");
  ASSERT_TRUE(Cluster::remove(c3));
  EXPECT_EQ(w->plan_online(nullptr, s), 0);
  EXPECT_EQ(log_.count(50051), 1u);
  EXPECT_EQ(s->get_state(), SUBTASK_FAILED);
  EXPECT_EQ(t->get_state(), TASK_FAILED);
  // A failed subtask leaves the group's list too, and not just one that completed.
  EXPECT_FALSE(in_list(w, s));
}

// A port of the loopback that refuses every connection while the test holds it: bound, never
// listening.
struct RefusingPort {
  // The address is zeroed, so the port asked for is 0 and the system picks a free one;
  // `getsockname` then tells which. If a step fails `port` stays empty, which the test checks
  // before it goes on.
  RefusingPort() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0) {
      port = std::to_string(ntohs(a.sin_port));
    }
  }
  // The descriptor must stay open for as long as the test needs the refusal: once closed, the port
  // could be taken by another program that does listen.
  ~RefusingPort() {
    if (fd >= 0) close(fd);
  }
  int fd = -1;
  std::string port;
};

// The request of a subtask is queued to the group's cluster, whose daemon is not there: once
// the queue sees the connection refused, the subtask fails with that error and the task with
// it, naming the cluster, instead of waiting for an answer no cluster will send.
TEST_F(GroupActions, ARequestLostOnItsConnectionFailsItsSubtask) {
  // The starting states are the opposite of what each request asks for. An offline group is
  // started and an online one stopped, so neither is completed by the shortcut before it is sent.
  struct Case {
    const char* request;
    const char* type;
    s32 state;
  } cases[] = {{"-online", "Start", SG_OFFLINE}, {"-offline", "Stop", SG_ONLINE}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    // Each case runs in its own child, which keeps the poll set, the client queue and the changed
    // cluster address out of the next one.
    int status = run_in_child([&] {
      load(snap(std::string(R"([{"GroupName": "w", "ClusterName": "c3", "State": )") + std::to_string(c.state) + "}]",
                R"([{"Name": "T", "ServiceGroupList": ["c3:w"], "ControllerCluster": "local"}])"));
      RefusingPort refusing;
      CHECK_OR(2, !refusing.port.empty());
      Cluster* c3 = Cluster::find("532a7b8e-0000-4000-8000-0328a8d05a8e");
      CHECK_OR(3, c3 != nullptr);
      c3->set_lastworking_ipaddr("127.0.0.1");
      c3->set_bind_port(refusing.port.c_str());
      create_poll_set();
      // Null selects the real transport; the recording one is kept to be put back after the loop.
      Cluster::PeerSend recording = Cluster::set_peer_send(nullptr);  // the real transport
      ServiceGroup* w = group("c3:w");
      Task* t = task("T", c.type);
      Subtask* s = subtask_of(t, w);
      const s32 planned = strcmp(c.type, "Start") == 0 ? w->plan_online(nullptr, s) : w->plan_offline(nullptr, s);
      // Queuing succeeds, so the plan gives 1 and the task is in progress. The refusal can be seen
      // no earlier than in the loop below.
      CHECK_OR(4, planned == 1 && s->get_state() == SUBTASK_INITIATED && t->get_state() == TASK_IN_PROGRESS);
      // Drives the client queue by hand: set up, poll for at most a second, then do the transfers.
      // The limit of 30 seconds ends the loop if the failure does not arrive, and the checks after
      // it then report that.
      for (time_t end = time(nullptr) + 30; t->get_state() == TASK_IN_PROGRESS && time(nullptr) < end;) {
        HTTPClientQueue::instance()->setup_for_poll();
        poll(poll_fd_set.fds, static_cast<nfds_t>(poll_fd_set.count), 1000);
        HTTPClientQueue::instance()->do_io();
      }
      Cluster::set_peer_send(recording);
      // The text is the one `fail_subtask_when_lost` builds, with the transport's reason at its
      // end. The system's own wording is used so that the test does not depend on it.
      const std::string text = std::string("The ") + c.request +
                               " request to cluster c3 failed: Error connecting to TZQ daemon on 127.0.0.1. " +
                               strerror(ECONNREFUSED);
      CHECK_OR(5, t->get_state() == TASK_FAILED);
      CHECK_OR(6, s->get_state() == SUBTASK_FAILED);
      CHECK_OR(7, s->get_msg_str() != nullptr && s->get_msg_str() == text);
      CHECK_OR(8, t->get_error_message() != nullptr && t->get_error_message() == text);
      CHECK_OR(9, !in_list(w, s));
      // The failed request must also be out of the queue, or it could be reported a second time.
      CHECK_OR(10, HTTPClientQueue::instance()->get_queue()->count() == 0);
      return 0;
    });
    EXPECT_RAN(status);
  }
}

TEST_F(GroupActions, EndedSubtaskLeavesTheGroupThroughTheTask) {
  load(snap(R"([{"GroupName": "p", "ClusterName": "c2", "State": 1},
                {"GroupName": "c", "ClusterName": "c2", "State": 1}])",
            R"([{"Name": "T", "ServiceGroupList": ["c2:p", "c2:c"], "ControllerCluster": "local"}])",
            R"([{"ParentSG": "c2:p", "ChildSG": "c2:c"}])"));
  ServiceGroup* p = group("c2:p");
  Task* t = task("T");
  Subtask* s = subtask_of(t, p);
  // 1 here means scheduled: "c" is offline and in the same Tessarine, so the subtask of "p" stays
  // in the list and is still there when the task is deleted.
  ASSERT_EQ(p->plan_online(nullptr, s), 1);  // waits for c
  ASSERT_TRUE(in_list(p, s));
  // Deleting the task tells the group, which forgets the subtask before it is freed.
  tasks().clear();
  delete t;
  EXPECT_EQ(p->get_subtasks()->count(), 0);
  // A null subtask is ignored, also when the list exists and is empty.
  p->subtask_end(nullptr);
}

// The machine registry for one test, with the model of a machine cluster "vmc" (uV) whose
// group "app" starts and stops its machine "dc:vm1" (vm-1).
struct MachineScope {
  // The registry exists from here to the end of the scope, so the scope has to be made before a
  // model with virtual machines is loaded.
  MachineScope() { VirtualMachine::init(); }
  ~MachineScope() { VirtualMachine::destroy(); }
  // The host entry ties the machine to cluster "vmc" through its id "vm-1", which is how the group
  // reaches it. `vm_start` is put into the text as it is, so a test can give a value that is not
  // exactly "true", while "VMStop" stays "true".
  static std::string model(s32 app_state, const char* vm_start = "true") {
    return std::string(R"({"Clusters": [{"ClusterUUID": "e4774cdd-0000-4000-8000-a0793f86414e", "Name": "local"}, {"ClusterUUID": "ee9c7fd7-0000-4000-8000-6e6bcfb95872", "Name": "vmc"}],
      "VirtualMachines": [{"Id": "vm-1", "Name": "dc:vm1", "Platform": "esx", "Type": "vmware"}],
      "Hosts": [{"ClusterUUID": "ee9c7fd7-0000-4000-8000-6e6bcfb95872", "NodeName": "n1", "HostID": "h1", "VirtualMachineID": "vm-1",
                 "IPAddresses": ["10.0.1.9"]}],
      "ServiceGroups": [{"GroupName": "app", "ClusterName": "vmc", "ID": "sg-7", "VMStart": ")") + vm_start +
           R"(", "VMStop": "true", "State": )" + std::to_string(app_state) + R"(}],
      "Tessarines": [{"Name": "shop", "ServiceGroupList": ["vmc:app"], "ControllerCluster": "local"}]})";
  }
};

// A stop of "shop" with the subtasks of "app" and of its machine, as the stop makes them.
struct Stop {
  ServiceGroup* app;
  Task* t;
  Subtask* s;
  Subtask* vs;
};

// Holds the machine registry as a member, so it is ready before the test body loads its model and
// is destroyed before the base fixture.
class MachineActions : public GroupActions {
 protected:
  Stop machine_stop(s32 app_state) {
    load(MachineScope::model(app_state));
    Stop stop;
    stop.app = group("vmc:app");
    stop.t = task("shop", "Stop");
    stop.s = subtask_of(stop.t, stop.app);
    // The machine's subtask is added by hand under the id "vm-1", the key by which `plan_offline`
    // looks it up. The count of 1 set next matches the one group in the model.
    stop.vs = stop.t->add_subtask("VirtualMachine", "dc:vm1", "vm-1", "stop", "esx");
    stop.vs->set_custom_flag("VMSGRefCount", 1);
    return stop;
  }
  MachineScope machines_;
};

// Follows the whole chain: the plan starts the machine and sends no online, the group waits with
// 12, and the next report of its state sends the online and raises the number to 20.
TEST_F(GroupActions, MachineStartsFirstAndTheAwaitedReportOnlinesTheGroup) {
  MachineScope machines;
  load(MachineScope::model(SG_OFFLINE));
  ServiceGroup* app = group("vmc:app");
  ASSERT_NE(app->get_vm(), nullptr);
  Task* t = task("shop");
  Subtask* s = subtask_of(t, app);
  Subtask* vs = t->add_subtask("VirtualMachine", "dc:vm1", "vm-1", "start", "esx");
  Doubles d;
  ASSERT_TRUE(d.dir.ok());
  int status = with_doubles(d, [&] {
    Done done(d);
    CHECK_OR(2, done.waited(app->plan_online(nullptr, s)));
    // The flag marks that a report from the machine's cluster is awaited. It is cleared once the
    // report has come, as checked further down.
    CHECK_OR(3, app->get_req_state_update_flag() == 1 && log_.count(50081) == 1);
    CHECK_OR(4, vs->get_custom_flag("IntendedOperationsState") == VM_START_INITIATED);
    CHECK_OR(5, s->get_custom_flag("IntendedOperationsState") == 12 && in_list(app, s));
    CHECK_OR(6, !sent_online_of("vmc:app"));
    // The machine's cluster reports the group: its own online follows.
    app->change_state(SG_OFFLINE, 0);
    CHECK_OR(7, sent_online_of("vmc:app"));
    CHECK_OR(8, app->get_req_state_update_flag() == 0);
    CHECK_OR(9, s->get_custom_flag("IntendedOperationsState") == 20);
    return 0;
  });
  EXPECT_RAN(status);
  EXPECT_NE(d.recorded().find("--action\nonline\n"), std::string::npos);
  EXPECT_NE(d.recorded().find("dc:vm1"), std::string::npos);
}

TEST_F(MachineActions, MachineStopsAfterItsGroupWentOffline) {
  const Stop stop = machine_stop(SG_ONLINE);  // plain names: the lambda below captures them
  ServiceGroup* app = stop.app;
  Subtask *s = stop.s, *vs = stop.vs;
  // The group's offline is sent at once, hence 18, while the machine's stop is just planned and
  // must wait for the group.
  ASSERT_EQ(app->plan_offline(nullptr, s), 1);
  EXPECT_EQ(vs->get_custom_flag("IntendedOperationsState"), VM_STOP_PLANNED);
  EXPECT_EQ(s->get_custom_flag("IntendedOperationsState"), 18);
  Doubles d;
  ASSERT_TRUE(d.dir.ok());
  int status = with_doubles(d, [&] {
    Done done(d);
    // The report that the group is offline completes its subtask and, in the same call, starts the
    // machine's stop.
    app->change_state(SG_OFFLINE, 0);
    CHECK_OR(2, s->get_state() == SUBTASK_COMPLETE);
    CHECK_OR(3, vs->get_custom_flag("IntendedOperationsState") == VM_STOP_INITIATED);
    // The script was started from within `change_state`, which gives no result to pass on, so a
    // plain 1 stands for "started" and the wait is for its end.
    CHECK_OR(4, done.waited(1));
    return 0;
  });
  EXPECT_RAN(status);
  EXPECT_NE(d.recorded().find("--action\noffline\n"), std::string::npos);
}

TEST_F(MachineActions, StopOfAnOfflineGroupPassesOverItsMachine) {
  auto [app, t, s, vs] = machine_stop(SG_OFFLINE);
  // The machine's stop is planned first and then called off in the same call, because the group
  // turns out to be offline already. That leaves its subtask with no action and lets the task
  // complete.
  ASSERT_EQ(app->plan_offline(nullptr, s), 1);
  EXPECT_STREQ(s->get_command_str(), "Service group is already offline");
  EXPECT_EQ(app->get_intended_operations_state(), 2);
  EXPECT_TRUE(has_progress(t, "Skipping stop of virtual machine <b>dc:vm1</b> as contained service "
                              "group <b>app</b> is already offline"));
  EXPECT_EQ(vs->get_state(), SUBTASK_NO_ACTION);
  EXPECT_EQ(t->get_state(), TASK_COMPLETE);
  EXPECT_TRUE(sent().empty());
}

TEST_F(GroupActions, MachineIsNotStartedWhenVmStartIsNotExactlyTrue) {
  MachineScope machines;
  // "True" differs from the accepted value in its first letter alone. "VMStop" is still "true", so
  // the group does have a machine and the missing start is not due to a missing machine.
  load(MachineScope::model(SG_OFFLINE, "True"));
  ServiceGroup* app = group("vmc:app");
  ASSERT_NE(app->get_vm(), nullptr);  // reached through "VMStop"
  EXPECT_FALSE(app->is_vm_start());
  // So the start has no machine subtask (Tessarine's planning makes one only for a group that
  // asks it) and the group does not wait for one.
  Task* t = task("shop");
  Subtask* s = subtask_of(t, app);
  // The task holds no start of the machine, so `machine_start_to_wait_for` gives null and the
  // online goes out in this call, with no report awaited.
  ASSERT_EQ(app->plan_online(nullptr, s), 1);
  EXPECT_EQ(app->get_req_state_update_flag(), 0);
  EXPECT_EQ(log_.count(50081), 0u);
  EXPECT_TRUE(sent_online_of("vmc:app"));  // the group's own online, no machine first
}

}  // namespace
