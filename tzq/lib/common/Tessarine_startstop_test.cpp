// A Tessarine's start and stop on its controller: every refusal of their tables, the task
// they make, the reachability prechecks toward the other clusters with their timer, and the
// start without prechecks.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lib/common/Cluster.h"
#include "lib/common/Dependency.h"
#include "lib/common/ModelTesting.h"
#include "lib/common/ServiceGroup.h"
#include "lib/common/Subtask.h"
#include "lib/common/Task.h"
#include "lib/common/TaskTesting.h"
#include "lib/common/TessarineTesting.h"
#include "lib/common/Tessarine.h"
#include "lib/common/VirtualMachine.h"
#include "lib/commoncmd/HostConfig.h"
#include "lib/config/HXCErrorMsg.h"
#include "lib/primitives/Log.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/TextDup.h"

namespace {

using model_testing::BusinessModelScope;
using model_testing::RecordingTransport;

// g1 on local, g2 on a, g3 on b, app on the machine cluster vmc; `controllers` is the
// Tessarine's controller setting. The tasks that reach the planning hold no local group, whose
// online would run the cluster product's command.
std::string model(const std::string& controllers, bool with_vm = false,
                  const char* plain = R"(["local:g1", "a:g2", "b:g3"])") {
  // With with_vm set the member list is fixed and the plain argument is ignored.
  std::string members = with_vm ? R"(["local:g1", "a:g2", "vmc:app"])" : plain;
  // The controllers text is pasted in as a bare key and value after a comma, so it must carry
  // neither braces nor a trailing comma. It may hold a single controller or a controller pair.
  return R"({
  "Clusters": [{"ClusterUUID": "3e334e85-0000-4000-8000-9879af256d38", "Name": "local"}, {"ClusterUUID": "5269f4d7-0000-4000-8000-5f5bc75f0f94", "Name": "a"},
               {"ClusterUUID": "1c78b486-0000-4000-8000-fa89d4f71edb", "Name": "b"}, {"ClusterUUID": "ee9c7fd7-0000-4000-8000-6e6bcfb95872", "Name": "vmc"}],
  "VirtualMachines": [{"Id": "vm-1", "Name": "dc:vm1", "Platform": "esx", "Type": "vmware"}],
  "Hosts": [{"ClusterUUID": "ee9c7fd7-0000-4000-8000-6e6bcfb95872", "NodeName": "n1", "HostID": "h1", "VirtualMachineID": "vm-1"}],
  "ServiceGroups": [{"GroupName": "g1", "ClusterName": "local"}, {"GroupName": "g2", "ClusterName": "a"},
                    {"GroupName": "g3", "ClusterName": "b"}, {"GroupName": "g4", "ClusterName": "a"},
                    {"GroupName": "app", "ClusterName": "vmc", "VMStart": "true"}],
  "Tessarines": [{"Name": "shop", "ServiceGroupList": )" + members + ", " + controllers + "}]}";
}

const char kLocal[] = R"("ControllerCluster": "local")";
// Leaving out local:g1 keeps a task that gets as far as planning from running a command on this
// machine; the remote groups go through the recording transport.
const char kRemote[] = R"(["a:g2", "b:g3"])";
// No ControllerCluster is given here. The values 1 and 2 rank the pair, and loading it makes local
// the preferred and current controller with a backup beside it.
const char kPair[] = R"("ControllerClusterList": [{"Name": "local", "value": 1}, {"Name": "a", "value": 2}])";

// Each test loads a model, calls start or stop, and then reads the outcome from four places: the
// error object, the log, the recorded sends and the timer jobs.
class TessarineStartStop : public tessarine_testing::TessarineTaskFixture {
 protected:
  void SetUp() override {
    TessarineTaskFixture::SetUp();
    Log* log = static_cast<Log*>(_unified_log_function__);
    // Several tests look for debug lines, so the debug tags are turned on before any of them runs.
    for (const char* tag : {"res", "res2"}) log->enable_debug(tag);
  }
  // Each member gets the same state, offline unless told otherwise, and report_state then brings
  // the Tessarine's own value into line. A test that changes a group afterwards must call
  // report_state again, because start and stop are judged by that value.
  Tessarine* load(const std::string& json, s32 state = 1) {
    BusinessModelScope::snapshot(json);
    Tessarine* t = Tessarine::find("shop");
    // EXPECT is used since ASSERT needs a function that returns void.
    EXPECT_NE(t, nullptr);
    NVList* members = t->get_service_group_list();
    for (NVElem* e = members->head(); e != nullptr; e = e->next()) ServiceGroup::find(e->name())->set_state(state);
    t->report_state();
    return t;
  }
  // The caller owns the list and deletes it after the call, even while the task it started goes
  // on. Words are added with value 0, as only their presence matters.
  static NVList* options(std::initializer_list<const char*> words) {
    NVList* l = new NVList();
    l->append("TZQName", const_cast<char*>("shop"), 1);
    for (const char* w : words) l->append(w, static_cast<s32>(0));
    return l;
  }
  static std::vector<std::string> pending(const Task* t) {
    std::vector<std::string> out;
    // A task without prechecks may have no list; that reads as an empty result.
    NVList* l = t->get_pending_cluster_list();
    for (NVElem* e = l != nullptr ? l->head() : nullptr; e != nullptr; e = e->next()) out.emplace_back(e->name());
    return out;
  }
  // Gives one cluster UUID per matching send, in sending order and with repeats kept, so a test
  // can check both the order and the number of commands.
  static std::vector<std::string> sent(const char* what) {
    std::vector<std::string> out;
    for (const auto& s : RecordingTransport::sends()) {
      if (s.text.find(what) != std::string::npos) out.push_back(s.uuid);
    }
    return out;
  }
  // Both signs are required: the debug line shows the interval, the job shows that the timer
  // really exists. The task id is part of the job's name, so a timer of another task does not
  // match.
  bool timer_added(const Task* t, int seconds) {
    const std::string line = std::string("Adding job 'TIER_REACHABILITY_TIMER:shop:") + t->get_task_id() +
                             "' with interval '" + std::to_string(seconds) + "'";
    return log_.has_debug(line) && has_job("TIER_REACHABILITY_TIMER:shop:" + std::string(t->get_task_id()));
  }
  RecordingTransport transport_;
};

const char kBusyOnline[] =
    "Another 'online' operation is already in progress on the tessarine 'shop'. Flush previous operations before "
    "retrying this operation.";

// Each block clears the obstacle of the one before it, so the order of the blocks matters. The two
// controller refusals only log and leave err empty, while the later ones fill it.
TEST_F(TessarineStartStop, StartRefusals) {
  Tessarine* t = load(model(R"("ControllerCluster": "a")"));
  NVList* o = options({});
  {
    HXCErrorMsg err;
    EXPECT_EQ(t->start(o, err, nullptr), nullptr);
    EXPECT_EQ(err.get_msg(), nullptr);
    EXPECT_EQ(log_.texts(40605), std::vector<std::string>{"Cannot start tessarine 'shop'. cluster 'local' is not the Controller."});
  }
  t->remove_attribute("ControllerCluster");
  {
    HXCErrorMsg err;
    EXPECT_EQ(t->start(o, err, nullptr), nullptr);
    EXPECT_EQ(err.get_msg(), nullptr);
    EXPECT_EQ(log_.count(40252), 1u);
  }
  // The controller's name is compared without regard to case.
  t->set_attribute("ControllerCluster", text_dup("LOCAL"), false);
  // Getting the busy message, and not a controller refusal, also proves that LOCAL was accepted as
  // the local cluster.
  t->set_operation_in_progress(2);
  {
    HXCErrorMsg err;
    EXPECT_EQ(t->start(o, err, nullptr), nullptr);
    EXPECT_EQ(err.get_msg_id(), 40289);
    EXPECT_STREQ(err.get_msg(), kBusyOnline);
  }
  t->set_operation_in_progress(0);
  for (const char* g : {"local:g1", "a:g2", "b:g3"}) ServiceGroup::find(g)->set_state(4);
  // A 6 is online with attention, so two members at 4 and one at 6 give 32 + 4 = 36. That still
  // counts as online, and the refusal is marked as a success because nothing is left to do.
  ServiceGroup::find("b:g3")->set_state(6);
  t->report_state();
  ASSERT_EQ(t->get_state(), 36);
  {
    HXCErrorMsg err;
    EXPECT_EQ(t->start(o, err, nullptr), nullptr);
    EXPECT_EQ(err.get_msg_id(), 40271);
    EXPECT_TRUE(err.is_success());
    EXPECT_STREQ(err.get_msg(), "Tessarine 'shop' is already online.");
  }
  // A refusal must leave no trace: no task was added, and no operation was recorded that would
  // block the next start.
  EXPECT_EQ(t->get_tasks(), nullptr);
  EXPECT_EQ(t->get_operation_in_progress(), 0);
  delete o;
}

TEST_F(TessarineStartStop, StopRefusals) {
  Tessarine* t = load(model(kLocal), 4);
  NVList* plain = options({});
  NVList* forced = options({"-force"});
  t->set_operation_in_progress(2);
  // Force does not override a running operation of the other kind: with an online recorded, both
  // lists get the same refusal.
  for (NVList* o : {plain, forced}) {
    HXCErrorMsg err;
    EXPECT_EQ(t->stop(o, err, nullptr), nullptr);
    EXPECT_STREQ(err.get_msg(), kBusyOnline);
  }
  t->set_operation_in_progress(0);
  // A 3 is offline with attention. With the others at 1 the Tessarine is at 33, which a stop
  // treats as already offline.
  ServiceGroup::find("b:g3")->set_state(3);
  for (const char* g : {"local:g1", "a:g2"}) ServiceGroup::find(g)->set_state(1);
  t->report_state();
  ASSERT_EQ(t->get_state(), 33);
  {
    HXCErrorMsg err;
    EXPECT_EQ(t->stop(plain, err, nullptr), nullptr);
    EXPECT_STREQ(err.get_msg(), "Tessarine 'shop' is already offline.");
    EXPECT_TRUE(err.is_success());
  }
  // Now a and b have only unprobed groups and the state is 64, so the stop names both clusters. g1
  // is known to be offline, so local is not listed.
  ServiceGroup::find("a:g2")->set_state(16);
  ServiceGroup::find("b:g3")->set_state(16);
  t->report_state();
  {
    HXCErrorMsg err;
    EXPECT_EQ(t->stop(plain, err, nullptr), nullptr);
    EXPECT_EQ(err.get_msg_id(), 40610);
    EXPECT_STREQ(err.get_msg(), "Failed to stop Tessarine shop. Following cluster(s) are unreachable: a,b.");
    EXPECT_EQ(err.get_exit_code(), 3);
    EXPECT_EQ(log_.count(40250), 1u);
  }
  // The groups are still unprobed, yet err stays empty: the disabled check comes before the one
  // for unreachable clusters.
  t->set_attribute("Enabled", 0);
  {
    HXCErrorMsg err;
    EXPECT_EQ(t->stop(plain, err, nullptr), nullptr);
    EXPECT_EQ(err.get_msg(), nullptr);
    EXPECT_EQ(log_.count(40249), 1u);
  }
  // Enabled is still 0 as well, and the frozen refusal is the one that is logged.
  t->set_attribute("Frozen", 1);
  {
    HXCErrorMsg err;
    EXPECT_EQ(t->stop(plain, err, nullptr), nullptr);
    EXPECT_EQ(log_.count(40248), 1u);
  }
  EXPECT_EQ(t->get_tasks(), nullptr);
  delete plain;
  delete forced;
}

TEST_F(TessarineStartStop, AForcedStopWhileAStopIsRecordedButNoTaskRunsMakesANewTask) {
  Tessarine* t = load(model(kLocal, false, kRemote), 4);
  // A stop is recorded as operation 1 but no task was added for it. The members are online, so the
  // stop is not refused as already done.
  t->set_operation_in_progress(1);
  NVList* forced = options({"-force"});
  HXCErrorMsg err;
  Task* task = t->stop(forced, err, "tag-1");
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(err.get_msg(), nullptr);
  EXPECT_STREQ(task->get_type(), "Stop");
  EXPECT_STREQ(task->get_tag(), "tag-1");
  EXPECT_EQ(t->get_in_progress_task(), task);
  // The value was 1 beforehand too; what changes is that a task now stands behind it.
  EXPECT_EQ(t->get_operation_in_progress(), 1);
  // The two blanks before tessarine are part of the logged text and must match exactly.
  EXPECT_EQ(log_.texts(40612)[0], std::string("Task ") + task->get_task_id() + " created for stop operation on  tessarine shop");
  ASSERT_FALSE(task->get_progress_msgs().empty());
  EXPECT_EQ(task->get_progress_msgs()[0], "Attempting to stop Tessarine: <b>shop</b>");
  delete forced;
}

// A single ControllerCluster gives no backup controller, so the start goes straight to planning.
// The task is in progress and its commands are sent before start returns.
TEST_F(TessarineStartStop, WithoutAControllerPairTheStartSkipsThePrechecks) {
  Tessarine* t = load(model(kLocal, false, kRemote));
  NVList* o = options({});
  HXCErrorMsg err;
  Task* task = t->start(o, err, nullptr);
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(err.get_msg(), nullptr);
  EXPECT_EQ(task->get_state(), TASK_IN_PROGRESS);
  EXPECT_EQ(t->get_operation_in_progress(), 2);
  // Its subtasks exist and went to their groups: the remote ones were asked to go online.
  for (const char* g : {"a:g2", "b:g3"}) {
    Subtask* s = task->find_subtask("ServiceGroup", g);
    ASSERT_NE(s, nullptr) << g;
    EXPECT_STREQ(s->get_type(), "online");
  }
  // The quotes are part of the search text, so only a whole quoted word matches. The UUIDs are
  // those of a and b, in member order.
  EXPECT_EQ(sent("\"-online\""), (std::vector<std::string>{"5269f4d7-0000-4000-8000-5f5bc75f0f94", "1c78b486-0000-4000-8000-fa89d4f71edb"}));
  EXPECT_TRUE(log_.has_debug("Skipping reachability prechecks for tessarine 'shop'."));
  EXPECT_TRUE(sent("-cluster-reachability-query").empty());
  EXPECT_EQ(log_.texts(40285)[0], std::string("Task ") + task->get_task_id() + " created for start operation on  tessarine shop");
  // A second start is refused while this one runs.
  HXCErrorMsg again;
  // The refusal comes from the operation value 2 that the first start recorded, although the
  // groups are still offline.
  EXPECT_EQ(t->start(o, again, nullptr), nullptr);
  EXPECT_STREQ(again.get_msg(), kBusyOnline);
  delete o;
}

TEST_F(TessarineStartStop, IgnoringUnprobedGroupsStartsTheOthersFlagged) {
  Tessarine* t = load(model(kLocal, false, R"(["a:g2", "a:g4", "b:g3"])"));
  // One unprobed member puts the Tessarine at 64, which would refuse a start without the option.
  ServiceGroup::find("b:g3")->set_state(16);
  t->report_state();
  ASSERT_EQ(t->get_state(), 64);
  NVList* o = options({"-ignore"});
  HXCErrorMsg err;
  Task* task = t->start(o, err, nullptr);
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(task->find_subtask("ServiceGroup", "b:g3"), nullptr);
  for (const char* g : {"a:g2", "a:g4"}) {
    Subtask* s = task->find_subtask("ServiceGroup", g);
    ASSERT_NE(s, nullptr) << g;
    // The flag on each subtask carries the choice made at the start along to the point where the
    // group's parents and children are weighed.
    EXPECT_EQ(s->get_custom_flag("IgnoreUnknownTiers"), 1) << g;
  }
  // The same UUID twice is right: a command goes out per group, not per cluster, and both groups
  // are on a.
  EXPECT_EQ(sent("\"-online\""), (std::vector<std::string>{"5269f4d7-0000-4000-8000-5f5bc75f0f94", "5269f4d7-0000-4000-8000-5f5bc75f0f94"}));
  EXPECT_GE(log_.count(40282), 1u);
  delete o;
  // It completes with the others, and says which member it left out.
  for (const char* g : {"a:g2", "a:g4"}) ServiceGroup::find(g)->change_state(SG_ONLINE, 0);
  ASSERT_EQ(task->get_state(), TASK_COMPLETE);
  const std::vector<std::string>& p = task->get_progress_msgs();
  // The next check indexes from the end and needs two messages to be there.
  ASSERT_GE(p.size(), 2u);
  EXPECT_EQ(p[p.size() - 2], "Skipped the unprobed tier(s) <b>b:g3</b>");
  EXPECT_EQ(p.back(), "Done with the Tessarine Start");
}

// With a pair the start only opens the prechecks. Every cluster with a member group is asked
// except local itself, and the task waits with those names pending until answers or the timer move
// it on.
TEST_F(TessarineStartStop, WithAControllerPairThePrechecksAskEveryOtherClusterAndSetTheTimer) {
  Tessarine* t = load(model(kPair));
  ASSERT_NE(t->get_preferred_controller(), nullptr);
  ASSERT_NE(t->get_backup_controller(), nullptr);
  ASSERT_STREQ(t->get_controller_cluster(), "local");
  NVList* o = options({"-ignore"});
  HXCErrorMsg err;
  Task* task = t->start(o, err, nullptr);
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(task->get_state(), TASK_PRECHECKS_IN_PROGRESS);
  EXPECT_EQ(pending(task), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(sent("-cluster-reachability-query"), (std::vector<std::string>{"5269f4d7-0000-4000-8000-5f5bc75f0f94", "1c78b486-0000-4000-8000-fa89d4f71edb"}));
  ASSERT_NE(task->get_operation_options(), nullptr);
  EXPECT_NE(task->get_operation_options()->inquire("-ignore"), nullptr);
  // The task keeps an option list of its own, so that -ignore is still known when the prechecks
  // end and the caller has deleted its list.
  EXPECT_NE(task->get_operation_options(), o);
  EXPECT_EQ(log_.texts(40299)[0], std::string("Initiating reachability prechecks for start operation on tessarine 'shop' (Task '") +
                                      task->get_task_id() + "')");
  EXPECT_TRUE(timer_added(task, 40));
  delete o;
}

TEST_F(TessarineStartStop, TheTimerTakesTheConfiguredDelayOrTwoMinutesForAMachineCluster) {
  struct Row {
    const char* settings;
    bool vm;
    // A setting of 10 comes out as 40 seconds and 300 is taken as it is. With a machine cluster
    // among the members the delay is 120, both with no setting and with 10.
    int seconds;
  } rows[] = {{"MAX_PRECHECK_DELAY=10\n", false, 40},
              {"MAX_PRECHECK_DELAY=300\n", false, 300},
              {"", true, 120},
              {"MAX_PRECHECK_DELAY=10\n", true, 120}};
  for (const Row& row : rows) {
    // The file is rewritten for each row, and the refresh makes the new delay known; without it
    // the previous row's settings would still be in force.
    write_text(scope_.dir() / "tzq.conf", std::string("TIER_TYPE=HXC\n") + row.settings);
    HostConfig::instance()->refresh_config();
    // The members are loaded online, since a stop of an offline Tessarine would be refused before
    // any timer is set.
    Tessarine* t = load(model(kPair, row.vm), 4);
    NVList* o = options({});
    HXCErrorMsg err;
    Task* task = t->stop(o, err, nullptr);
    ASSERT_NE(task, nullptr) << row.settings;
    EXPECT_TRUE(timer_added(task, row.seconds)) << row.settings << " vm " << row.vm;
    if (row.vm) {
      EXPECT_EQ(pending(task), (std::vector<std::string>{"a", "vmc"}));
    }
    delete o;
    // The next row starts from a model of its own.
    drop_jobs();
    // Destroying runs from the dependents down to the groups, and the init calls run in exactly
    // the reverse order. Keep the two mirrored when a registry is added.
    VirtualMachine::destroy();
    Dependency::destroy();
    Tessarine::destroy();
    ServiceGroup::destroy();
    ServiceGroup::init();
    Tessarine::init();
    Dependency::init();
    ASSERT_TRUE(VirtualMachine::init());
  }
}

TEST_F(TessarineStartStop, PrechecksRefuseAnUnknownTypeAndATaskNotWaiting) {
  Tessarine* t = load(model(kPair));
  // The enumeration is forced to a value outside those supported; the log line shows the bare
  // number.
  EXPECT_FALSE(t->initiate_prechecks(static_cast<tzq_operation_type>(5), nullptr));
  EXPECT_EQ(log_.texts(40298), std::vector<std::string>{"Unsupported operation '5' for tessarine 'shop'. Please contact Korvane support."});
  // The type is a known one here, but shop has no task yet, so there is nothing to run prechecks
  // for.
  EXPECT_FALSE(t->initiate_prechecks("start", nullptr));
  Task* task = Task::create("Tessarine", "shop", "Start", nullptr, 0);
  ASSERT_TRUE(t->add_task(task->get_task_id(), task));
  // A task that is already in progress must not be sent back to its prechecks. Only the waiting
  // state set further down lets the call through.
  task->set_state(TASK_IN_PROGRESS);
  EXPECT_FALSE(t->initiate_prechecks("stop", nullptr));
  task->set_state(TASK_PRECHECKS_IN_PROGRESS);
  // The task was created as a Start and Stop is still accepted, so the word is not compared with
  // the task's type. Null options are allowed and leave the task without a list.
  EXPECT_TRUE(t->initiate_prechecks("Stop", nullptr));
  EXPECT_EQ(task->get_operation_options(), nullptr);
}

}  // namespace

// Tasks whose every subtask ends while it is planned, or that get none at all: the count is
// checked once the planning is over and whenever a subtask leaves, so they end COMPLETE then
// and the Tessarine is free for the next operation.
TEST_F(TessarineStartStop, ATaskCountedInFullByItsPlanningCompletesThen) {
  // total is the number of subtasks counted at the end, not the number of members. In the first
  // row two groups are already offline and count as done, and ClusterService drops out, so three
  // members give 2. The other rows lose every member and give 0.
  struct Row {
    const char* name;
    const char* type;
    const char* members;
    std::vector<std::pair<const char*, s32>> states;
    std::vector<const char*> options;
    s32 total;
  };
  const std::vector<Row> rows = {
      // Every group already offline but ClusterService, which a stop never takes: its subtask
      // leaves last and lowers the total to what is counted.
      {"stop, only ClusterService still online", "Stop", R"(["a:g2", "b:g3", "b:ClusterService"])",
       {{"a:g2", 1}, {"b:g3", 1}, {"b:ClusterService", 4}}, {}, 2},
      {"stop of ClusterService alone", "Stop", R"(["b:ClusterService"])", {{"b:ClusterService", 4}}, {}, 0},
      {"start ignoring members that are all unprobed", "Start", R"(["a:g2", "b:g3"])", {{"a:g2", 16}, {"b:g3", 16}},
       {"-ignore"}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string json = model(kLocal, false, row.members);
    const std::string groups = R"("ServiceGroups": [)";
    // The extra group is spliced in right behind the opening bracket. If the text in model changes
    // and is no longer found, replace throws and the test fails at once.
    json.replace(json.find(groups), groups.size(), groups + R"({"GroupName": "ClusterService", "ClusterName": "b"}, )");
    Tessarine* t = load(json);
    // load has set every member to 1, so the row's own states are put over that, and report_state
    // must follow before the operation is judged.
    for (const auto& [g, state] : row.states) ServiceGroup::find(g)->set_state(state);
    t->report_state();
    NVList* o = options({});
    for (const char* w : row.options) o->append(w, static_cast<s32>(0));
    HXCErrorMsg err;
    Task* task = strcmp(row.type, "Stop") == 0 ? t->stop(o, err, nullptr) : t->start(o, err, nullptr);
    delete o;
    ASSERT_NE(task, nullptr) << (err.get_msg() != nullptr ? err.get_msg() : "");
    EXPECT_EQ(task->get_state(), TASK_COMPLETE);
    EXPECT_EQ(task->get_subtasks_total(), row.total);
    EXPECT_EQ(task->get_subtasks_completed(), row.total);
    ASSERT_FALSE(task->get_progress_msgs().empty());
    EXPECT_EQ(task->get_progress_msgs().back(), std::string("Done with the Tessarine ") + row.type);
    // Only the start row passes an option, so this also tells whether a skipped line is due. Both
    // names must stand in one message, and it must appear once.
    const bool skipped = !row.options.empty();
    EXPECT_EQ(std::count(task->get_progress_msgs().begin(), task->get_progress_msgs().end(),
                         "Skipped the unprobed tier(s) <b>a:g2, b:g3</b>"),
              skipped ? 1 : 0);
    EXPECT_NE(task->get_end_time(), nullptr);
    EXPECT_EQ(t->get_operation_in_progress(), 0);
    EXPECT_EQ(t->get_in_progress_task(), nullptr);
    // No command goes out: the groups are already offline, are not taken by a stop, or are
    // unprobed and left out. Completion thus cannot come from an answer.
    EXPECT_TRUE(sent("\"-offline\"").empty());
    EXPECT_TRUE(sent("\"-online\"").empty());
    // Jobs are dropped after each row so that none is carried into the next.
    drop_jobs();
  }
}
