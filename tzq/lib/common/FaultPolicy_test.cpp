// The built-in fault policies, their lookup, and what each action does to the parent of a
// dependency when the child faults or recovers.
#include "lib/common/FaultPolicy.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "lib/common/Dependency.h"
#include "lib/common/PolicyTesting.h"
#include "lib/commoncmd/ScriptDoubles.h"
#include "lib/primitives/CmdOperator.h"

namespace {

using policy_testing::dep;
using policy_testing::model;
using policy_testing::Policies;
using policy_testing::PolicyScope;
using Texts = std::vector<std::string>;

// Two kinds of missing name are kept apart while the built-in policies exist: an empty or unknown
// text falls back to policy_hxc, but a null pointer gives null. A caller passing an optional name
// must therefore be ready for a null result.
TEST(FaultPolicy, FindIgnoresCaseAndGivesHxcForAnyOtherName) {
  Policies policies;
  struct {
    const char* name;
    FaultPolicy* expected;
  } rows[] = {{"FIRM", FaultPolicy::policy_firm},   {"Soft", FaultPolicy::policy_soft},
              {"restart", FaultPolicy::policy_restart}, {"", FaultPolicy::policy_hxc},
              {"x", FaultPolicy::policy_hxc},       {"HXC", FaultPolicy::policy_hxc},
              {nullptr, nullptr}};
  for (const auto& r : rows) {
    EXPECT_EQ(FaultPolicy::find(r.name), r.expected) << (r.name != nullptr ? r.name : "null");
  }
  struct {
    FaultPolicy* policy;
    const char* name;
    FaultPolicyType type;
  } types[] = {{FaultPolicy::policy_firm, "firm", FIRM},
               {FaultPolicy::policy_soft, "soft", SOFT},
               {FaultPolicy::policy_restart, "restart", RESTART},
               {FaultPolicy::policy_hxc, "hxc", HXC}};
  for (const auto& t : types) {
    ASSERT_NE(t.policy, nullptr);
    EXPECT_STREQ(t.policy->name(), t.name);
    EXPECT_EQ(t.policy->get_type(), t.type);
  }
}

TEST(FaultPolicy, BuiltInPoliciesCarryTheirActions) {
  Policies policies;
  // The rows below compare pointers, so create() has to hand out the same object each time it is
  // asked for an action. A fresh object per call would fail them even if it were of the right
  // class.
  ActionTemplate* none = ActionTemplate::create(FP_ACTION_NONE);
  struct {
    FaultPolicy* p;
    ActionTemplate* fault;
    ActionTemplate* recovery;
  } rows[] = {{FaultPolicy::policy_soft, none, none},
              {FaultPolicy::policy_firm, ActionTemplate::create(FP_ACTION_OFFLINE),
               ActionTemplate::create(FP_ACTION_ONLINE)},
              {FaultPolicy::policy_restart, none, ActionTemplate::create(FP_ACTION_RESTART)},
              {FaultPolicy::policy_hxc, none, none}};
  for (const auto& r : rows) {
    // Only the child events differ between the policies. Firm acts on both, restart acts on
    // recovery alone, and soft and hxc act on neither; the parent events carry the none action in
    // all four.
    EXPECT_EQ(r.p->get_child_fault_action(), r.fault) << r.p->name();
    EXPECT_EQ(r.p->get_child_recovery_action(), r.recovery) << r.p->name();
    EXPECT_EQ(r.p->get_parent_fault_action(), none) << r.p->name();
    EXPECT_EQ(r.p->get_parent_recovery_action(), none) << r.p->name();
  }
  EXPECT_NE(dynamic_cast<OfflineAction*>(ActionTemplate::create(FP_ACTION_OFFLINE)), nullptr);
  EXPECT_NE(dynamic_cast<RestartAction*>(ActionTemplate::create(FP_ACTION_RESTART)), nullptr);
  // The value 4 has no action object, and create() answers null for it instead of falling back to
  // the none action.
  EXPECT_EQ(ActionTemplate::create(static_cast<Action>(4)), nullptr);

  // A second init keeps the policies it finds.
  FaultPolicy* firm = FaultPolicy::policy_firm;
  EXPECT_TRUE(FaultPolicy::init());
  EXPECT_EQ(FaultPolicy::policy_firm, firm);
}

TEST(FaultPolicy, DestroyClearsTheBuiltInPolicies) {
  {
    // The inner block matters: the built-in policies go away when this object leaves scope, and
    // the checks after the block look at what is left.
    Policies policies;
    EXPECT_NE(FaultPolicy::find("soft"), nullptr);
  }
  EXPECT_EQ(FaultPolicy::policy_soft, nullptr);
  EXPECT_EQ(FaultPolicy::policy_hxc, nullptr);
  // With the built-ins gone a lookup gives null even for a known name. The hxc fallback is not
  // available either, because policy_hxc itself is null by then.
  EXPECT_EQ(FaultPolicy::find("firm"), nullptr);
}

TEST(FaultPolicy, CreatedPolicyOfAnotherNameIsInvalidAndSettersGiveThePreviousAction) {
  EXPECT_EQ(FaultPolicy::create(nullptr, FP_ACTION_NONE, FP_ACTION_NONE, FP_ACTION_NONE,
                                FP_ACTION_NONE),
            nullptr);
  // The four actions are given in the order child fault, child recovery, parent fault, parent
  // recovery. The getters and the setters' return values below confirm which slot each one landed
  // in.
  FaultPolicy* p =
      FaultPolicy::create("custom", FP_ACTION_RESTART, FP_ACTION_OFFLINE, FP_ACTION_ONLINE,
                          FP_ACTION_NONE);
  ASSERT_NE(p, nullptr);
  // A policy can be created under an unknown name, but its type is then INVALID; find() would have
  // answered hxc for the same text.
  EXPECT_EQ(p->get_type(), INVALID);
  EXPECT_STREQ(p->name(), "custom");
  EXPECT_EQ(p->get_child_fault_action(), ActionTemplate::create(FP_ACTION_RESTART));
  EXPECT_EQ(p->get_parent_fault_action(), ActionTemplate::create(FP_ACTION_ONLINE));
  ActionTemplate* none = ActionTemplate::create(FP_ACTION_NONE);
  // Each setter returns the action it displaces, so two calls on one slot form a chain: the first
  // gives back the offline action from create(), the second gives back the none action just
  // stored.
  EXPECT_EQ(p->set_child_recovery_action(none), ActionTemplate::create(FP_ACTION_OFFLINE));
  EXPECT_EQ(p->set_child_recovery_action(nullptr), none);
  EXPECT_EQ(p->set_parent_recovery_action(nullptr), none);
  EXPECT_EQ(p->set_parent_fault_action(nullptr), ActionTemplate::create(FP_ACTION_ONLINE));
  EXPECT_EQ(p->set_child_fault_action(nullptr), ActionTemplate::create(FP_ACTION_RESTART));
  // Without actions both events answer true and nothing happens.
  EXPECT_TRUE(p->on_child_fault(nullptr, nullptr));
  EXPECT_TRUE(p->on_child_recovery(nullptr, nullptr));
  delete p;
  // The type comes from the name without regard to case, here through the constructor and with no
  // built-in policies set up.
  FaultPolicy mixed("FiRm");
  EXPECT_EQ(mixed.get_type(), FIRM);
}

TEST(FaultPolicy, SnapshotGivesEachDependencyThePolicyItNames) {
  PolicyScope s;
  // Three cases in one model: a known policy name in capitals, an unknown name, and no
  // "FaultPolicy" at all. The unknown name ends as hxc, while the missing attribute leaves the
  // dependency without any policy.
  s.business.snapshot(model("[" + dep("A:web", "B:app", "FIRM") + ", " +
                            dep("B:app", "C:db", "bogus") + ", " +
                            R"({"ParentSG": "A:web", "ChildSG": "C:db"}])"));
  Dependency* top = Dependency::find("A:web", "B:app");
  Dependency* low = Dependency::find("B:app", "C:db");
  Dependency* bare = Dependency::find("A:web", "C:db");
  ASSERT_TRUE(top != nullptr && low != nullptr && bare != nullptr);
  EXPECT_EQ(top->get_fault_policy(), FaultPolicy::policy_firm);
  // The type text is the policy's own lower-case name, not the spelling in the model, which was
  // "FIRM".
  EXPECT_STREQ(Dependency::get_dependency_type("A:web", "B:app"), "firm");
  EXPECT_EQ(low->get_fault_policy(), FaultPolicy::policy_hxc);
  EXPECT_STREQ(Dependency::get_dependency_type("B:app", "C:db"), "hxc");
  EXPECT_EQ(bare->get_fault_policy(), nullptr);
  // No policy means no type text, so callers have to handle null here as well as from
  // get_fault_policy().
  EXPECT_EQ(Dependency::get_dependency_type("A:web", "C:db"), nullptr);

  // A later snapshot changes the policy; one without "FaultPolicy" keeps it.
  s.business.snapshot(model("[" + dep("A:web", "B:app", "restart") + ", " +
                            R"({"ParentSG": "B:app", "ChildSG": "C:db"}])"));
  // The pointers were fetched before this snapshot and are still used, so a repeated dependency is
  // updated in place and not replaced by a new object.
  EXPECT_EQ(top->get_fault_policy(), FaultPolicy::policy_restart);
  EXPECT_STREQ(top->get_attribute_str("FaultPolicy"), "restart");
  EXPECT_EQ(low->get_fault_policy(), FaultPolicy::policy_hxc);
  // The firm-child test reads the policy it was given.
  s.business.snapshot(model("[" + dep("A:web", "B:app", "firm") + "]"));
  // With B:app offline and the dependency firm again, A:web has one firm child that is not online,
  // which is enough for the answer below to be false.
  PolicyScope::app()->set_state(SG_OFFLINE);
  EXPECT_FALSE(PolicyScope::web()->is_every_firm_child_online());
}

// A firm (or restart) dependency B:app > C:db on the Tessarine controlled here, the groups in
// the given states, and a soft A:web > B:app above them to show what B:app propagates. B:app's
// own online and offline go to its cluster's daemon (recorded).
void firm_model(PolicyScope& s, const char* policy, s32 app_state, s32 db_state) {
  // A recovery script is configured here, so an empty s.starter.runs() in the tests below says
  // that no script was started, and not merely that there was none to start.
  s.business.snapshot(model("[" + dep("B:app", "C:db", policy) + ", " + dep("A:web", "B:app", "soft") + "]", "",
                            R"("ChildAction": ["ChildRecoveryAction"], "ChildRecoveryScript": "/x/y.sh")"));
  // set_state() only arranges the starting point. The tests use faulted() and recovered() to raise
  // an event directly, and change_state() to play a state report with all its consequences.
  PolicyScope::web()->set_state(SG_ONLINE);
  PolicyScope::app()->set_state(app_state);
  PolicyScope::db()->set_state(db_state);
  // Log and sends are emptied last, so the exact counts in the tests cover only what the test
  // itself sets off.
  s.log.clear();
  s.peers.sends().clear();
}

TEST(FaultPolicy, FirmFaultOfAnOfflineOrFaultedParentDoesNothing) {
  PolicyScope s;
  // The child's state joins two bits, offline and faulted, while the parent is plainly offline:
  // there is nothing left for a firm policy to take down.
  firm_model(s, "firm", SG_OFFLINE, SG_OFFLINE | SG_FAULTED_BIT);
  ServiceGroup* parent = PolicyScope::app();
  EXPECT_TRUE(PolicyScope::db()->faulted());
  EXPECT_EQ(s.log.texts(50300), Texts{"A child of service group 'B:app' has faulted."});
  EXPECT_EQ(s.log.texts(50312),
            Texts{"The service group 'B:app' is already 'offline'. So no policy action will be "
                  "taken on the service group."});
  EXPECT_EQ(s.log.count(50301), 0u);
  EXPECT_TRUE(s.starter.runs().empty());
  // The policy flag has to stay 0 here. Were it 1, a later recovery of C:db would take the group
  // for one stopped by the fault and start it.
  EXPECT_EQ(parent->get_fp_flag(), 0);
  EXPECT_EQ(parent->get_action_flag(), 0);

  s.log.clear();
  // A faulted parent is described by both the state bit and the fault value. The faulted check
  // wins over the online bit: without it this parent would be taken offline.
  parent->set_state(SG_ONLINE | SG_FAULTED_BIT);
  parent->set_fault(1);
  PolicyScope::db()->faulted();
  EXPECT_EQ(s.log.texts(50312),
            Texts{"The service group 'B:app' is already 'faulted'. So no policy action will be "
                  "taken on the service group."});
  EXPECT_EQ(parent->get_fp_flag(), 0);
  EXPECT_EQ(parent->get_istate(), ISTATE_NONE);
}

TEST(FaultPolicy, FirmFaultTakesTheParentOfflineByPolicy) {
  PolicyScope s;
  firm_model(s, "firm", SG_ONLINE, SG_ONLINE);
  ServiceGroup* parent = PolicyScope::app();
  EXPECT_TRUE(PolicyScope::db()->faulted());
  EXPECT_EQ(s.log.texts(50301), Texts{"Policy will initiate offline of service group 'B:app'."});
  // This flag records that the offline is due to a child's fault. It is what a later recovery
  // looks for before it brings the group back.
  EXPECT_EQ(parent->get_fp_flag(), 1);
  EXPECT_EQ(parent->get_action_flag(), 1);
  // Only the intended state has moved. The group's real state stays SG_ONLINE until its daemon
  // reports otherwise, and a recovery arriving in that gap is treated differently from one
  // arriving later.
  EXPECT_EQ(parent->get_istate(), ISTATE_OFFLINE);
  // A fault runs no child-action script.
  EXPECT_TRUE(s.starter.runs().empty());
}

TEST(FaultPolicy, FirmRecoveryActsOnlyOnAParentTakenOfflineByFault) {
  PolicyScope s;
  firm_model(s, "firm", SG_ONLINE, SG_ONLINE);
  ServiceGroup* parent = PolicyScope::app();
  const Texts not_by_fault{
      "The service group 'B:app' was not brought offline due to fault propagation. So Policy "
      "will not bring the service group online due to child recovery."};
  // No fault came first, so the policy flag is 0 and the recovery stops at message 50310 without
  // touching the parent.
  PolicyScope::db()->recovered();
  EXPECT_EQ(s.log.texts(50302), Texts{"A child of service group 'B:app' has recovered."});
  EXPECT_EQ(s.log.texts(50310), not_by_fault);
  EXPECT_EQ(parent->get_action_flag(), 0);
  EXPECT_EQ(parent->get_istate(), ISTATE_NONE);

  // Offline by policy: the recovery brings it online once, a second recovery is not by fault.
  parent->set_state(SG_OFFLINE);
  // Setting the flag by hand stands for an offline that a child's fault caused, without playing
  // the fault and the daemon's report.
  parent->set_fp_flag(1);
  s.log.clear();
  PolicyScope::db()->recovered();
  EXPECT_EQ(s.log.texts(50303),
            Texts{"The service group 'B:app' is offline, so policy will initiate online of this "
                  "service group."});
  // The flag is used up when the online starts, not when it completes. This is why the second
  // recovery below is refused although the group's state is still SG_OFFLINE.
  EXPECT_EQ(parent->get_fp_flag(), 0);
  EXPECT_EQ(parent->get_action_flag(), 1);
  EXPECT_EQ(parent->get_istate(), ISTATE_ONLINE);
  s.log.clear();
  PolicyScope::db()->recovered();
  EXPECT_EQ(s.log.texts(50302).size(), 1u);
  EXPECT_EQ(s.log.texts(50310), not_by_fault);
  EXPECT_EQ(s.log.count(50303), 0u);
}

TEST(FaultPolicy, FirmRecoveryDuringThePolicyOfflineReversesIt) {
  PolicyScope s;
  firm_model(s, "firm", SG_ONLINE, SG_ONLINE);
  ServiceGroup* parent = PolicyScope::app();
  PolicyScope::db()->faulted();
  // The fault has set the intent, but no report has arrived, so the parent is still online while
  // on its way down. The recovery has to find exactly this combination.
  ASSERT_EQ(parent->get_istate(), ISTATE_OFFLINE);
  s.log.clear();
  PolicyScope::db()->recovered();
  EXPECT_EQ(s.log.texts(50314),
            Texts{"The service group 'B:app' is not yet offline, so the internal intended state "
                  "flag will be set to 'offline reverse'."});
  // An online cannot be ordered while the offline is under way, so the intent is turned into a
  // reversal that is completed when the offline is reported. The action flag stays 1 because that
  // operation is still pending.
  EXPECT_EQ(parent->get_istate(), ISTATE_OFFLINE_REVERSE);
  EXPECT_EQ(parent->get_fp_flag(), 0);
  EXPECT_EQ(parent->get_action_flag(), 1);
}

TEST(FaultPolicy, FirmRecoveryOfAnOnlineParentPropagatesTheRecovery) {
  PolicyScope s;
  firm_model(s, "firm", SG_ONLINE, SG_ONLINE);
  ServiceGroup* parent = PolicyScope::app();
  // The parent is online with the policy flag set, as in the reversal test, but its intended state
  // is none. That difference decides the outcome: with no offline under way there is nothing to
  // reverse, and the recovery just climbs on.
  parent->set_fp_flag(1);
  PolicyScope::db()->recovered();
  EXPECT_EQ(s.log.texts(50305),
            Texts{"The service group 'B:app' is already online, so policy will propagate "
                  "recovery to its parents."});
  // Both groups propagated their recovery, the child first.
  EXPECT_EQ(s.log.count(50027), 2u);
  EXPECT_EQ(parent->get_fp_flag(), 0);

  // A faulted parent is cleared of the policy flag but never brought up.
  parent->set_fp_flag(1);
  parent->set_fault(1);
  parent->set_state(SG_OFFLINE | SG_FAULTED_BIT);
  s.log.clear();
  PolicyScope::db()->recovered();
  // The parent is offline with the policy flag at 1, which would normally start an online (50303).
  // Its own fault takes precedence and only 50312 is logged.
  EXPECT_EQ(s.log.count(50312), 1u);
  EXPECT_EQ(s.log.count(50303), 0u);
  EXPECT_EQ(parent->get_fp_flag(), 0);
  EXPECT_EQ(parent->get_istate(), ISTATE_NONE);
}

TEST(FaultPolicy, RestartActsOnlyOnAnOnlineParent) {
  PolicyScope s;
  firm_model(s, "restart", SG_ONLINE, SG_ONLINE);
  ServiceGroup* parent = PolicyScope::app();
  // A fault under restart takes no action, and still answers true.
  Dependency* d = Dependency::find("B:app", "C:db");
  // Calling the policy directly leaves out what faulted() logs for the child, so the list of ids
  // below can be compared exactly.
  EXPECT_TRUE(d->get_fault_policy()->on_child_fault(parent, PolicyScope::db()));
  EXPECT_EQ(s.log.ids(), std::vector<u32>{50309});
  EXPECT_EQ(parent->get_istate(), ISTATE_NONE);

  s.log.clear();
  EXPECT_TRUE(d->get_fault_policy()->on_child_recovery(parent, PolicyScope::db()));
  EXPECT_EQ(s.log.texts(50316),
            Texts{"The service group 'B:app' is online, so policy will initiate offline of this "
                  "service group. The internal intended state flag will be set to 'offline "
                  "restart'."});
  EXPECT_EQ(parent->get_action_flag(), 1);
  // This intent differs from a plain offline: when the offline is reported, the group is to be
  // started again instead of being left down.
  EXPECT_EQ(parent->get_istate(), ISTATE_OFFLINE_RESTART);
  // The policy flag stays 0 because this offline comes from a child's recovery and not from its
  // fault.
  EXPECT_EQ(parent->get_fp_flag(), 0);
  EXPECT_TRUE(s.starter.runs().empty());

  // A partly online parent counts as not online, so both states end in 50313. The action flag and
  // intended state left by the restart above are reset by hand in each round, or the check for
  // ISTATE_NONE would see the old value.
  for (s32 state : {SG_OFFLINE, SG_PARTIAL}) {
    parent->set_state(state);
    parent->set_action_flag(0);
    parent->set_istate(ISTATE_NONE);
    s.log.clear();
    EXPECT_TRUE(d->get_fault_policy()->on_child_recovery(parent, PolicyScope::db()));
    EXPECT_EQ(s.log.ids(), (std::vector<u32>{50302, 50313})) << state;
    EXPECT_EQ(parent->get_istate(), ISTATE_NONE);
  }
  parent->set_state(SG_ONLINE | SG_FAULTED_BIT);
  parent->set_fault(1);
  s.log.clear();
  d->get_fault_policy()->on_child_recovery(parent, PolicyScope::db());
  // The online bit is set, yet the fault is looked at first: 50312 is logged instead of the
  // restart message 50316.
  EXPECT_EQ(s.log.ids(), (std::vector<u32>{50302, 50312}));
}

TEST(FaultPolicy, FirmFaultSendsTheOfflineAndItsReportClimbsOneLevel) {
  PolicyScope s;
  firm_model(s, "firm", SG_ONLINE, SG_ONLINE);
  ServiceGroup* parent = PolicyScope::app();
  // A report of offline with the faulted bit leads by itself to the fault event, so this one call
  // runs the whole path from the child's state to the command sent for the parent.
  PolicyScope::db()->change_state(SG_OFFLINE | SG_FAULTED_BIT, 1);
  EXPECT_EQ(s.log.count(50300), 1u);
  EXPECT_EQ(s.log.count(50301), 1u);
  // One command only, for B:app. A:web gets none at this point, because the parent's fault climbs
  // only once its own offline has been reported.
  EXPECT_EQ(s.sent(), Texts{"-offline B:app 0872ef21-0000-4000-8000-54ff228843c0"});
  EXPECT_EQ(parent->get_istate(), ISTATE_OFFLINE);

  // B:app's daemon reports it offline: the fault climbs to A:web (soft: no action) and the
  // policy state of B:app is reset; it stays offline.
  s.log.clear();
  s.peers.sends().clear();
  parent->change_state(SG_OFFLINE, 0);
  EXPECT_EQ(s.log.count(50078), 1u);
  EXPECT_EQ(s.log.count(50309), 1u);
  EXPECT_EQ(parent->get_action_flag(), 0);
  EXPECT_EQ(parent->get_istate(), ISTATE_NONE);
  // The action flag and the intended state are cleared by the report, but the policy flag survives
  // it. Clearing it here would make the recovery of C:db below refuse to start B:app.
  EXPECT_EQ(parent->get_fp_flag(), 1);
  EXPECT_TRUE(s.sent().empty());

  // C:db recovers: B:app comes online by policy, and its reported online climbs.
  s.log.clear();
  PolicyScope::db()->change_state(SG_ONLINE, 0);
  EXPECT_EQ(s.log.count(50303), 1u);
  EXPECT_EQ(parent->get_istate(), ISTATE_ONLINE);
  EXPECT_EQ(s.sent(), Texts{"-online B:app 0872ef21-0000-4000-8000-54ff228843c0"});
  s.log.clear();
  // The log was emptied after C:db's own recovery, so the single 50027 text below can only come
  // from B:app passing the recovery upwards.
  parent->change_state(SG_ONLINE, 0);
  EXPECT_EQ(s.log.count(50044), 1u);
  EXPECT_EQ(s.log.texts(50027),
            Texts{"Service Group 'B:app' has recovered. Policy will propagate the service group "
                  "recovery to parents."});
  EXPECT_EQ(parent->get_istate(), ISTATE_NONE);
}

TEST(FaultPolicy, ReportedOfflineAfterAReversalBringsTheParentBack) {
  PolicyScope s;
  firm_model(s, "firm", SG_ONLINE, SG_ONLINE);
  ServiceGroup* parent = PolicyScope::app();
  PolicyScope::db()->faulted();
  PolicyScope::db()->recovered();
  ASSERT_EQ(parent->get_istate(), ISTATE_OFFLINE_REVERSE);
  s.log.clear();
  // The fault has already sent an offline command. It is dropped here so that the final check sees
  // only what the report sets off.
  s.peers.sends().clear();
  parent->change_state(SG_OFFLINE, 0);
  EXPECT_EQ(s.log.count(50036), 1u);
  EXPECT_EQ(s.log.count(50078), 1u);  // the fault is propagated first
  // After a plain policy offline the same report would leave the intended state at none. The
  // reversal makes it go straight on to an online, with the action flag still 1 until that online
  // is reported.
  EXPECT_EQ(parent->get_istate(), ISTATE_ONLINE);
  EXPECT_EQ(parent->get_action_flag(), 1);
  EXPECT_EQ(s.sent(), Texts{"-online B:app 0872ef21-0000-4000-8000-54ff228843c0"});
}

TEST(FaultPolicy, RestartTakesTheParentOfflineAndBackOnline) {
  PolicyScope s;
  firm_model(s, "restart", SG_ONLINE, SG_ONLINE);
  ServiceGroup* parent = PolicyScope::app();
  // A fault: nothing happens to the parent.
  PolicyScope::db()->change_state(SG_OFFLINE | SG_FAULTED_BIT, 1);
  EXPECT_EQ(s.log.count(50309), 1u);
  EXPECT_TRUE(s.sent().empty());

  s.log.clear();
  // The restart begins with the child's recovery. From here the parent's intended state runs from
  // offline restart through online restart to none, moving on with each report from its daemon.
  PolicyScope::db()->change_state(SG_ONLINE, 0);
  EXPECT_EQ(s.log.count(50316), 1u);
  EXPECT_EQ(parent->get_istate(), ISTATE_OFFLINE_RESTART);
  EXPECT_EQ(s.sent(), Texts{"-offline B:app 0872ef21-0000-4000-8000-54ff228843c0"});

  s.log.clear();
  s.peers.sends().clear();
  parent->change_state(SG_OFFLINE, 0);
  EXPECT_EQ(s.log.count(50076), 1u);
  EXPECT_EQ(s.log.count(50078), 1u);
  // The restart has its own online intent, apart from the ISTATE_ONLINE of a firm recovery, and
  // the last report is logged as 50046 where the firm path logs 50044.
  EXPECT_EQ(parent->get_istate(), ISTATE_ONLINE_RESTART);
  EXPECT_EQ(s.sent(), Texts{"-online B:app 0872ef21-0000-4000-8000-54ff228843c0"});

  s.log.clear();
  parent->change_state(SG_ONLINE, 0);
  EXPECT_EQ(s.log.count(50046), 1u);
  EXPECT_EQ(s.log.count(50027), 1u);
  EXPECT_EQ(parent->get_istate(), ISTATE_NONE);
  EXPECT_EQ(parent->get_action_flag(), 0);
}

// A local parent's policy offline runs the tier script (root: the doubles over /opt).
TEST(FaultPolicy, LocalParentGoesOfflineThroughTheTierScript) {
  script_doubles::Doubles d;
  ASSERT_TRUE(d.dir.ok());
  int status = script_doubles::with_doubles(d, [&] {
    const std::string done = d.dir / "done";
    // A named pipe serves as the signal that the script has run: reading it blocks until a writer
    // opens it and closes it again. An ordinary file could be read before the script had written
    // anything.
    mkfifo(done.c_str(), 0600);
    // The variable has to be set before the fault starts the script, which takes it over from this
    // process's environment.
    setenv("DONE", done.c_str(), 1);
    PolicyScope s;
    s.business.snapshot(model("[" + dep("A:web", "B:app", "firm") + "]"));
    PolicyScope::web()->set_state(SG_ONLINE);
    PolicyScope::app()->set_state(SG_ONLINE);
    PolicyScope::app()->faulted();
    CHECK_OR(2, PolicyScope::web()->get_istate() == ISTATE_OFFLINE);
    // This read waits for the script, so the recorded command is complete when it is compared
    // after the block.
    CHECK_OR(3, read_text(done) == "done\n");
    return 0;
  });
  EXPECT_RAN(status);
  EXPECT_EQ(d.recorded(),
            script_doubles::lines({CmdOperator::kMhPerl, d.home + "/bin/execTierCmd.pl",
                                   "--tier-type", "HXC", "--object-name", "A:web",
                                   "--object-type", "group", "--action", "offline", "--options",
                                   "targetsys=-any"}));
}

TEST(FaultPolicy, ActionsRefuseANullParent) {
  PolicyScope s;
  for (Action a : {FP_ACTION_NONE, FP_ACTION_OFFLINE, FP_ACTION_ONLINE, FP_ACTION_RESTART}) {
    // Each action makes its own check for a null parent and logs under its own class name. The
    // texts below follow the order of this loop, one for each action.
    ActionTemplate::create(a)->dispatch(nullptr, nullptr, SG_RECOVERED);
  }
  EXPECT_EQ(s.log.texts(50311),
            (Texts{"NULL service group passed to 'NoAction::dispatch'.",
                   "NULL service group passed to 'OfflineAction::dispatch'.",
                   "NULL service group passed to 'OnlineAction::dispatch'.",
                   "NULL service group passed to 'RestartAction::dispatch'."}));
}

}  // namespace
