// The service group's state machine: what a reported state changes, the policy decision on
// a controller, the Tessarines' reports, the one completion event and what it tells the
// neighbours and the waiting subtasks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/common/Dependency.h"
#include "lib/common/ServiceGroup.h"
#include "lib/common/ServiceGroupTesting.h"
#include "lib/common/Subtask.h"
#include "lib/common/Task.h"
#include "lib/common/Tessarine.h"
#include "lib/primitives/NVList.h"

namespace {

using sg_testing::GroupFixture;
using sg_testing::snap;

// T (controlled by `controller`) holds p, g and c on c2 with p > g > c; x is held by no one.
std::string chain(const char* controller = "local") {
  // No group is given a state, so they start unknown. With "local" as controller this daemon makes
  // the policy decisions; any other cluster name gives the view of a daemon that does not.
  return snap(R"([{"GroupName": "p", "ClusterName": "c2"}, {"GroupName": "g", "ClusterName": "c2"},
                  {"GroupName": "c", "ClusterName": "c2"}, {"GroupName": "x", "ClusterName": "c2"}])",
              std::string(R"([{"Name": "T", "ServiceGroupList": ["c2:p", "c2:g", "c2:c"],
                               "ControllerCluster": ")") + controller + R"("}])",
              R"([{"ParentSG": "c2:p", "ChildSG": "c2:g"}, {"ParentSG": "c2:g", "ChildSG": "c2:c"}])");
}

class StateMachine : public GroupFixture {
 protected:
  // Must run before the group pointers are used. A second load replaces the model, so the pointers
  // are looked up again each time.
  void load(const std::string& text) {
    model_testing::BusinessModelScope::snapshot(text);
    p = group("c2:p");
    g = group("c2:g");
    c = group("c2:c");
    tzq = Tessarine::find("T");
  }
  // Every group of the chain reported with `state` (children first), then the logs cleared.
  void settle(s32 state) {
    // The reports go through the real state machine, so probe counters and neighbour counters are
    // as they would be in operation and not just set by hand.
    for (ServiceGroup* x : {c, g, p}) x->change_state(state, 0);
    log_.clear();
    clear_sent();
  }
  ServiceGroup* p = nullptr;
  ServiceGroup* g = nullptr;
  ServiceGroup* c = nullptr;
  Tessarine* tzq = nullptr;
};

TEST_F(StateMachine, SameStateWithoutFaultOrAwaitedReportChangesNothing) {
  load(chain());
  settle(SG_OFFLINE);
  // A deliberately wrong value: report_state() would recompute it, so finding it unchanged later
  // proves that no report was made.
  tzq->set_state(tzq_unknown);
  const s16 children_before = p->get_non_online_children();
  const s16 parents_before = c->get_non_offline_parents();
  g->change_state(SG_OFFLINE, 0);
  EXPECT_TRUE(log_.ids().empty());
  EXPECT_EQ(tzq->get_state(), tzq_unknown);  // no report
  EXPECT_EQ(p->get_non_online_children(), children_before);
  EXPECT_EQ(c->get_non_offline_parents(), parents_before);
  EXPECT_TRUE(sent().empty());
}

TEST_F(StateMachine, SameStateWithFaultDecidesAndReportsButRaisesNoEvent) {
  load(chain());
  settle(SG_ONLINE);
  // A stop whose offline of p was sent: p's subtask waits in the group's list.
  Task* t = task("T", "Stop");
  Subtask* s = subtask_of(t, p);
  // p has no parent to wait for, so its offline is sent at once and the subtask goes straight to
  // 18.
  ASSERT_EQ(p->plan_offline(nullptr, s), 1);
  ASSERT_EQ(s->get_custom_flag("IntendedOperationsState"), 18);
  tzq->set_state(tzq_unknown);
  const s16 parents_before = g->get_non_offline_parents();
  log_.clear();
  // From 4 to 4, but with a fault: the early return does not apply, while no state bit is new, so
  // the policy and the Tessarine act and the completion events stay out.
  p->change_state(SG_ONLINE, 7);
  EXPECT_EQ(log_.count(50069), 1u);
  EXPECT_EQ(log_.count(50043), 1u);  // online + faulted: fault, then recovery
  EXPECT_EQ(tzq->get_state(), tzq_online);  // reported
  EXPECT_EQ(g->get_non_offline_parents(), parents_before);
  EXPECT_EQ(s->get_state(), SUBTASK_INITIATED);  // no completion event
  EXPECT_TRUE(in_list(p, s));
}

TEST_F(StateMachine, FaultOnAFaultedGroupIsIgnoredByThePolicy) {
  load(chain());
  settle(SG_ONLINE);
  // No fault is known yet, so this one is recorded and propagated; the second report below has the
  // same state and fault and gets through only because its fault is not zero.
  c->change_state(SG_OFFLINE, 7);
  EXPECT_EQ(log_.count(50034), 1u);
  EXPECT_EQ(c->get_fault(), 7);
  log_.clear();
  c->change_state(SG_OFFLINE, 7);
  EXPECT_EQ(log_.count(50033), 1u);
  EXPECT_EQ(log_.count(50034), 0u);
  EXPECT_EQ(log_.count(50077), 0u);  // nothing propagated
  log_.clear();
  // Recovery needs no fault in the report: the recorded 7 is enough to take the recovery branch,
  // which clears it.
  c->change_state(SG_ONLINE, 0);
  EXPECT_EQ(log_.count(50042), 1u);
  EXPECT_EQ(c->get_fault(), 0);
}

TEST_F(StateMachine, NonControllerRecordsTheStateButNoFault) {
  load(chain("c3"));
  settle(SG_ONLINE);
  // The fault 5 is dropped because set_fault() is called in the policy decision, which runs just
  // on a controller; the state itself is stored before that.
  g->change_state(SG_OFFLINE, 5);
  EXPECT_EQ(g->get_state(), SG_OFFLINE);
  EXPECT_EQ(g->get_fault(), 0);
  EXPECT_EQ(log_.count(50069), 0u);
  EXPECT_EQ(log_.count(50032), 0u);
  // The event still reaches the neighbours on every daemon.
  EXPECT_EQ(p->get_non_online_children(), 1);
}

TEST_F(StateMachine, FirstReportRaisesFirstProbedThenOfflineCompletedWithUnknown) {
  load(chain());
  EXPECT_EQ(g->get_unprobed_parents(), 1);
  c->change_state(SG_OFFLINE, 0);
  g->change_state(SG_OFFLINE, 0);
  Task* t = task("T", "Stop");
  Subtask* s = subtask_of(t, g);
  // Accepted but not sent: p might still be online as far as g knows, so the subtask is left at
  // 10.
  ASSERT_EQ(g->plan_offline(nullptr, s), 1);
  ASSERT_EQ(log_.count(50020), 1u);  // scheduled: p is unknown
  ASSERT_EQ(s->get_custom_flag("IntendedOperationsState"), 10);

  // From 16 to 1, so two events follow one another: first_probed() and then offline_completed(16).
  // Were they swapped, g would still count p as unprobed when its planned offline is tried.
  p->change_state(SG_OFFLINE, 0);
  EXPECT_EQ(p->get_intended_operations_state(), 1);  // first probed
  // offline_completed (told 16) reached g after first_probed had cleared its unprobed
  // parent, so g's planned offline went on; g was offline already.
  EXPECT_EQ(g->get_unprobed_parents(), 0);
  EXPECT_EQ(g->get_non_offline_parents(), 0);
  // g was offline before the request, so initiate_offline() completes the subtask at once, and the
  // resume walk has to take it off the list itself.
  EXPECT_EQ(s->get_state(), SUBTASK_COMPLETE);
  EXPECT_STREQ(s->get_command_str(), "Service group is already offline");
  EXPECT_FALSE(in_list(g, s));
}

TEST_F(StateMachine, OnlineAfterOfflineRaisesOnlyOnlineCompleted) {
  load(chain());
  settle(SG_OFFLINE);
  Task* t = task("T");
  Subtask* s = subtask_of(t, c);
  ASSERT_EQ(c->plan_online(nullptr, s), 1);  // no children: sent at once
  ASSERT_EQ(s->get_custom_flag("IntendedOperationsState"), 20);
  EXPECT_EQ(g->get_non_online_children(), 1);
  // c has been probed before, so its online must leave this counter alone; only a change away from
  // unknown raises the first probe.
  const s16 unprobed_before = g->get_unprobed_children();
  c->change_state(SG_ONLINE, 0);
  EXPECT_EQ(g->get_non_online_children(), 0);  // child_online_completed told 1
  EXPECT_EQ(g->get_unprobed_children(), unprobed_before);
  EXPECT_EQ(s->get_state(), SUBTASK_COMPLETE);
  EXPECT_TRUE(has_progress(t, "Service Group <b>c</b> is now online"));
  EXPECT_FALSE(in_list(c, s));
  // The sent online left 20 on the group, which contains 4, so the completed online is kept as 4
  // and not reset to 1.
  EXPECT_EQ(c->get_intended_operations_state(), 4);  // online reached
}

TEST_F(StateMachine, UnknownAfterOnlineRaisesUnprobedWithTheRealPreviousState) {
  load(chain());
  settle(SG_ONLINE);
  EXPECT_EQ(c->get_non_offline_parents(), 1);
  // From 4 to 16: both neighbours count g as unprobed again, and neither online_completed() nor
  // offline_completed() runs.
  g->change_state(SG_UNKNOWN, 0);
  EXPECT_EQ(p->get_unprobed_children(), 1);
  EXPECT_EQ(c->get_unprobed_parents(), 1);
  // Told 4, the child stops counting g as not offline (told 16 it would not).
  EXPECT_EQ(c->get_non_offline_parents(), 0);
}

TEST_F(StateMachine, UnheldGroupOnlyRecordsItsState) {
  load(chain());
  ServiceGroup* x = group("c2:x");
  log_.clear();
  // Even the change away from unknown and the fault 3 have no effect beyond the stored state,
  // since there is no Tessarine to act for.
  x->change_state(SG_OFFLINE, 3);
  EXPECT_EQ(x->get_state(), SG_OFFLINE);
  EXPECT_EQ(x->get_fault(), 0);
  EXPECT_EQ(x->get_intended_operations_state(), 64);  // no first probe
  EXPECT_TRUE(log_.ids().empty());
}

TEST_F(StateMachine, PolicyDecisionTable) {
  // One row is a single report on c: the state before and after, the reported fault, and the
  // action flag and intended state at that moment. Then come the expected log ids in order and
  // what is left afterwards. Row "restart action" goes from 4 to 1 with flag 1 and intent 16: the
  // fault goes up, the online is sent, and flag 1 with intent 32 remain.
  struct Row {
    const char* label;
    s32 from, to, fault, action, istate;
    std::vector<u32> logged;
    s32 action_after, istate_after, fault_after;
    bool online_sent;
  } rows[] = {
      {"offline by an offline action", 4, 1, 0, 1, 1, {50069, 50032, 50035, 50078}, 0, 64, 0, false},
      {"child recovered during the offline", 4, 1, 0, 1, 2,
       {50069, 50032, 50036, 50035, 50078, 50038, 50073}, 1, 4, 0, true},
      {"restart action", 4, 1, 0, 1, 16, {50069, 50032, 50076, 50078, 50039, 50073}, 1, 32, 0, true},
      {"offline, another intent", 4, 1, 0, 1, 32, {50069, 50032}, 1, 32, 0, false},
      {"offline, not policy", 4, 1, 0, 0, 64, {50069, 50032, 50040}, 0, 64, 0, false},
      {"offline with a new fault", 4, 1, 6, 0, 64, {50069, 50032, 50034, 50077}, 0, 64, 6, false},
      {"online with a new fault", 1, 4, 9, 0, 64, {50069, 50041, 50043, 50077, 50027}, 0, 64, 0, false},
      {"policy online finished", 1, 4, 0, 1, 4, {50069, 50041, 50044, 50027}, 0, 64, 0, false},
      {"restart finished", 1, 4, 0, 1, 32, {50069, 50041, 50046, 50027}, 0, 64, 0, false},
      {"online, not policy", 1, 4, 0, 0, 64, {50069, 50041, 50047}, 0, 64, 0, false},
      {"partial with a new fault", 4, 8, 3, 0, 64, {50069, 50048, 50049, 50077}, 0, 64, 3, false},
      {"partial", 4, 8, 0, 0, 64, {50069, 50048}, 0, 64, 0, false},
      {"unknown", 4, 16, 0, 0, 64, {50069, 50050}, 0, 64, 0, false},
  };
  load(chain());
  // Ids outside this list are ignored, so that messages from neighbours or from sending do not
  // upset a row. A new policy message has to be added here, or the rows will not notice it.
  const std::vector<u32> watched = {50027, 50032, 50033, 50034, 50035, 50036, 50038, 50039,
                                    50040, 50041, 50042, 50043, 50044, 50046, 50047, 50048,
                                    50049, 50050, 50069, 50073, 50076, 50077, 50078};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    // Set directly, past change_state(), so the start of a row raises no events and does not
    // depend on how the row before ended.
    c->set_state(r.from);
    c->set_fault(0);
    c->set_action_flag(r.action);
    c->set_istate(r.istate);
    log_.clear();
    clear_sent();
    c->change_state(r.to, r.fault);
    std::vector<u32> ids;
    for (u32 id : log_.ids()) {
      for (u32 w : watched) {
        if (id == w) ids.push_back(id);
      }
    }
    // Compared as a sequence, so the order is tested too: for "online with a new fault" the fault
    // must be passed on before the recovery.
    EXPECT_EQ(ids, r.logged);
    EXPECT_EQ(c->get_action_flag(), r.action_after);
    EXPECT_EQ(c->get_istate(), r.istate_after);
    EXPECT_EQ(c->get_fault(), r.fault_after);
    // Just the last operation is looked at: a row that expects no online passes if nothing was
    // sent or if the last one was something else.
    std::vector<sg_testing::SentOp> ops = sent();
    EXPECT_EQ(!ops.empty() && ops.back().type() == "-online" && ops.back().first_name() == "c2:c",
              r.online_sent);
  }
}

TEST_F(StateMachine, StopOfAChainGoesFromTheTopDown) {
  load(chain());
  settle(SG_ONLINE);
  Task* t = task("T", "Stop");
  Subtask* sc = subtask_of(t, c);
  Subtask* sg = subtask_of(t, g);
  Subtask* sp = subtask_of(t, p);
  // Planned from the bottom up, against the expected order, so the order of sending must come from
  // the dependencies and not from the planning.
  ASSERT_EQ(c->plan_offline(nullptr, sc), 1);
  ASSERT_EQ(g->plan_offline(nullptr, sg), 1);
  ASSERT_EQ(p->plan_offline(nullptr, sp), 1);
  EXPECT_EQ(log_.count(50020), 2u);  // c and g wait for their parents
  auto offlines = [&] {
    std::vector<std::string> names;
    for (const sg_testing::SentOp& op : sent()) {
      if (op.type() == "-offline") names.push_back(op.first_name());
    }
    return names;
  };
  EXPECT_EQ(offlines(), std::vector<std::string>({"c2:p"}));
  // The report completes p's subtask and then tells g, whose planned offline goes from 10 to 18
  // and is sent within this same call. c still waits, as its parent g is online.
  p->change_state(SG_OFFLINE, 0);
  EXPECT_EQ(sp->get_state(), SUBTASK_COMPLETE);
  EXPECT_EQ(offlines(), std::vector<std::string>({"c2:p", "c2:g"}));
  g->change_state(SG_OFFLINE, 0);
  EXPECT_EQ(offlines(), std::vector<std::string>({"c2:p", "c2:g", "c2:c"}));
  // The offline sent for g carries the Tessarine and its subtask.
  std::vector<sg_testing::SentOp> ops = sent();
  EXPECT_STREQ(ops[1].op->get_object_context(), "T");
  EXPECT_EQ(ops[1].op->get_subtask_id(), sg->get_subtask_id());
  // Two of the subtasks are complete, but the task stays open until c's report ends the last one.
  EXPECT_EQ(t->get_state(), TASK_IN_PROGRESS);
  c->change_state(SG_OFFLINE, 0);
  EXPECT_EQ(t->get_state(), TASK_COMPLETE);
  EXPECT_TRUE(has_progress(t, "Service Group <b>g</b> is now offline"));
  for (ServiceGroup* x : {p, g, c}) {
    EXPECT_EQ(x->get_subtasks() != nullptr ? x->get_subtasks()->count() : 0, 0);
    // The sent offline left 18, which contains 2, so the value becomes 2 and not 1.
    EXPECT_EQ(x->get_intended_operations_state(), 2);  // offline reached
  }
}

TEST_F(StateMachine, StartOfAChainGoesFromTheBottomUp) {
  load(chain());
  settle(SG_OFFLINE);
  Task* t = task("T");
  std::vector<Subtask*> subs;
  // Planned from the top down this time: p and g have children that are not online and are
  // scheduled, while c can be sent at once.
  for (ServiceGroup* x : {p, g, c}) {
    subs.push_back(subtask_of(t, x));
    ASSERT_EQ(x->plan_online(nullptr, subs.back()), 1);
  }
  EXPECT_EQ(log_.count(50075), 2u);
  auto onlines = [&] {
    std::vector<std::string> names;
    for (const sg_testing::SentOp& op : sent()) {
      if (op.type() == "-online") names.push_back(op.first_name());
    }
    return names;
  };
  EXPECT_EQ(onlines(), std::vector<std::string>({"c2:c"}));
  // c's completion lowers g's count of children that are not online to zero, which lets g's
  // planned online go out; g's own report then does the same for p.
  c->change_state(SG_ONLINE, 0);
  EXPECT_EQ(onlines(), std::vector<std::string>({"c2:c", "c2:g"}));
  g->change_state(SG_ONLINE, 0);
  p->change_state(SG_ONLINE, 0);
  EXPECT_EQ(onlines(), std::vector<std::string>({"c2:c", "c2:g", "c2:p"}));
  EXPECT_EQ(t->get_state(), TASK_COMPLETE);
  EXPECT_TRUE(has_progress(t, "Attempting to online service group <b>c</b>"));
  EXPECT_TRUE(has_progress(t, "Service Group <b>p</b> is now online"));
}

// c's online was started, then c reports a fault: unless that report has c online, the online
// is over, and the start fails there and then with the fault as its cause, naming c.
TEST_F(StateMachine, AFaultOfAGroupComingOnlineFailsTheStartAtOnce) {
  struct Row {
    const char* name;
    s32 state;
    bool fails;
  };
  // The fault bit is combined with each state, which also shows that the state machine looks at
  // single bits: SG_OFFLINE | SG_FAULTED_BIT still counts as offline.
  for (const Row& row : {Row{"offline and faulted", SG_OFFLINE | SG_FAULTED_BIT, true},
                         Row{"partial and faulted", SG_PARTIAL | SG_FAULTED_BIT, true},
                         Row{"online and faulted", SG_ONLINE | SG_FAULTED_BIT, false}}) {
    SCOPED_TRACE(row.name);
    // Loaded anew for each row, because the row before has changed the groups' states and may have
    // ended its task.
    load(chain());
    settle(SG_OFFLINE);
    for (ServiceGroup* x : {p, g, c}) x->set_fault(0);
    Task* t = task("T");
    std::vector<Subtask*> subs;
    for (ServiceGroup* x : {p, g, c}) {
      subs.push_back(subtask_of(t, x));
      ASSERT_EQ(x->plan_online(nullptr, subs.back()), 1);
    }
    Subtask* sc = subs[2];
    // Only c's online was sent. p and g wait at 12, so the fault walk passes over them; they go
    // when the task ends.
    ASSERT_EQ(sc->get_custom_flag("IntendedOperationsState"), 20);
    c->change_state(row.state, 1);
    // The online was reached despite the fault, so online_completed() completes c's subtask. The
    // task goes on, as p and g still have to start.
    if (!row.fails) {
      EXPECT_EQ(sc->get_state(), SUBTASK_COMPLETE);
      EXPECT_EQ(t->get_state(), TASK_IN_PROGRESS);
      EXPECT_EQ(t->get_error_message(), nullptr);
      continue;
    }
    EXPECT_EQ(sc->get_state(), SUBTASK_FAILED);
    EXPECT_STREQ(sc->get_msg_str(), "The service group 'c2:c' has faulted.");
    EXPECT_EQ(t->get_state(), TASK_FAILED);
    EXPECT_STREQ(t->get_error_message(), "The service group 'c2:c' has faulted.");
    EXPECT_TRUE(has_progress(t, "Service Group <b>c</b> has faulted"));
    EXPECT_TRUE(has_progress(t, "Tessarine T Start aborted because Service Group c Online failed"));
    EXPECT_FALSE(in_list(c, sc));
    // p's planned subtask went with the task's end, and p no longer waits on it.
    EXPECT_TRUE(t->get_subtasks().empty());
    EXPECT_FALSE(in_list(p, subs[0]));
    // A later report of the same fault adds nothing.
    const size_t messages = t->get_progress_msgs().size();
    // The non-zero fault gets this unchanged state past the early return, but no subtask with 20
    // is left on c, so no message is added.
    c->change_state(row.state, 1);
    EXPECT_EQ(t->get_progress_msgs().size(), messages);
  }
}

TEST_F(StateMachine, AwaitedReportInitiatesTheWaitingOnlineWithStickyIgnore) {
  load(chain());
  // c unknown, g offline: g's online waits for its unprobed child.
  g->change_state(SG_OFFLINE, 0);
  Task* t = task("T");
  Subtask* s = subtask_of(t, g);
  ASSERT_EQ(g->plan_online(nullptr, s), 1);
  // A child in unknown state holds the online back just as one that is not online would, so the
  // subtask waits at 12.
  ASSERT_EQ(s->get_custom_flag("IntendedOperationsState"), 12);
  clear_sent();
  // The awaited report (as after a machine start) while the child is still unknown.
  g->set_req_state_update_flag(1);
  g->change_state(SG_OFFLINE, 0);
  EXPECT_EQ(g->get_req_state_update_flag(), 0);
  EXPECT_TRUE(sent().empty());
  // Once the subtask ignores unknown tiers, the next awaited report starts it.
  s->set_custom_flag("IgnoreUnknownTiers", 1);
  // The first report used up the flag although it started nothing, so it has to be set again for
  // the second try.
  g->set_req_state_update_flag(1);
  g->change_state(SG_OFFLINE, 0);
  std::vector<sg_testing::SentOp> ops = sent();
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].type(), "-online");
  EXPECT_EQ(s->get_custom_flag("IntendedOperationsState"), 20);
}

TEST_F(StateMachine, PolicyOnlineWaitingForFirmChildrenRetriesWhenOneComesOnline) {
  load(snap(R"([{"GroupName": "p", "ClusterName": "c2"}, {"GroupName": "c", "ClusterName": "c2"}])",
            R"([{"Name": "T", "ServiceGroupList": ["c2:p", "c2:c"], "ControllerCluster": "local"}])",
            R"([{"ParentSG": "c2:p", "ChildSG": "c2:c", "FaultPolicy": "firm"}])"));
  p = group("c2:p");
  c = group("c2:c");
  ASSERT_STREQ(Dependency::get_dependency_type("c2:p", "c2:c"), "firm");
  c->change_state(SG_OFFLINE, 0);
  p->change_state(SG_OFFLINE, 0);
  // Set by hand to stand for a policy action in progress: resume_planned_online() takes up an
  // online without a subtask only if the action flag is set.
  p->set_action_flag(1);
  p->set_istate(ISTATE_ONLINE);
  clear_sent();
  // Returns 0 because nothing is sent while the child is offline; the wait is noted on the group
  // itself as 12, there being no subtask to carry it.
  EXPECT_EQ(p->initiate_online(nullptr, nullptr), 0);
  EXPECT_EQ(p->get_intended_operations_state(), 12);
  EXPECT_EQ(log_.count(50074), 1u);
  // c's completion reaches p through their dependency, and p's intended state of 12 with its
  // action flag starts the online again.
  c->change_state(SG_ONLINE, 0);
  std::vector<sg_testing::SentOp> ops = sent();
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].first_name(), "c2:p");
}

TEST_F(StateMachine, ParentOfflineLeavesOfflinesOfOtherTessarinesAlone) {
  // g is held by T (with its parent p) and by U (with its parent q); U's stop waits for q.
  load(snap(R"([{"GroupName": "p", "ClusterName": "c2", "State": 4}, {"GroupName": "q", "ClusterName": "c2", "State": 4},
                {"GroupName": "g", "ClusterName": "c2", "State": 4}])",
            R"([{"Name": "T", "ServiceGroupList": ["c2:p", "c2:g"], "ControllerCluster": "local"},
                {"Name": "U", "ServiceGroupList": ["c2:q", "c2:g"], "ControllerCluster": "local"}])",
            R"([{"ParentSG": "c2:p", "ChildSG": "c2:g"}, {"ParentSG": "c2:q", "ChildSG": "c2:g"}])"));
  g = group("c2:g");
  Task* t = task("U", "Stop");
  Subtask* s = subtask_of(t, g);
  NVList args;
  // Given when the stop is planned, the option must survive the wait on the subtask and turn up
  // again in the operation that is finally sent.
  args.append("-force");
  ASSERT_EQ(g->plan_offline(&args, s), 1);
  ASSERT_EQ(s->get_custom_flag("IntendedOperationsState"), 10);
  // p is a parent of g too, but not part of U, so the resume walk skips U's subtask: it stays at
  // 10 and nothing is sent.
  group("c2:p")->change_state(SG_OFFLINE, 0);  // not U's
  EXPECT_EQ(s->get_custom_flag("IntendedOperationsState"), 10);
  EXPECT_TRUE(sent().empty());
  // q belongs to U as g does, so this report releases the stop, and the subtask goes from 10 to
  // 18.
  group("c2:q")->change_state(SG_OFFLINE, 0);
  EXPECT_EQ(s->get_custom_flag("IntendedOperationsState"), 18);
  std::vector<sg_testing::SentOp> ops = sent();
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].type(), "-offline");
  EXPECT_EQ(ops[0].options(), std::vector<std::string>({"-force"}));
  EXPECT_STREQ(ops[0].op->get_object_context(), "U");
}

}  // namespace
