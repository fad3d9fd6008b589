// Controller roles of Tessarines: the controller list in both forms, taking the controller
// from the list, the role computation and the queries it queues, the redirect to the
// controller, and the task that waits for the reachability of other clusters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/common/Cluster.h"
#include "lib/common/ControllerHB.h"
#include "lib/common/ModelTesting.h"
#include "lib/common/ObjectCache.h"
#include "lib/common/ServiceGroup.h"
#include "lib/common/TZQOperation.h"
#include "lib/common/Task.h"
#include "lib/common/Tessarine.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/VList.h"
#include "lib/common/ScheduledDiscovery.h"
#include "lib/schedtasks/SchedTesting.h"
#include "lib/schedtasks/TZQTaskScheduler.h"

namespace {

using model_testing::BusinessModelScope;
using model_testing::LogRecorder;
using model_testing::RecordingTransport;

// A:web > B:app > C:db, Tessarine "shop" with A preferred and B backup; D holds nothing.
std::string model(const std::string& list = R"([{"Name": "A", "value": 1}, {"Name": "B", "value": 2}])",
                  const std::string& extra = "") {
  // The list is pasted in as JSON and extra follows it directly, so extra has to start with a
  // comma, as in , "ControllerCluster": "D". The cluster UUIDs are repeated in the expectations of
  // the query tests.
  return R"({"Clusters": [{"ClusterUUID": "5269f4d7-0000-4000-8000-5f5bc75f0f94", "Name": "A", "ClusterAddresses": ["10.77.0.1"]},
                          {"ClusterUUID": "1c78b486-0000-4000-8000-fa89d4f71edb", "Name": "B", "ClusterAddresses": ["10.77.0.2"]},
                          {"ClusterUUID": "d38af049-0000-4000-8000-e086eb7b5910", "Name": "C", "ClusterAddresses": ["10.77.0.3"]},
                          {"ClusterUUID": "3dfe3d7a-0000-4000-8000-171097592cb0", "Name": "D", "ClusterAddresses": ["10.77.0.4"]}],
    "ServiceGroups": [{"GroupName": "web", "ClusterName": "A"}, {"GroupName": "app", "ClusterName": "B"},
                      {"GroupName": "db", "ClusterName": "C"}],
    "Tessarines": [{"Name": "shop", "ServiceGroupList": ["A:web", "B:app", "C:db"],
                    "ControllerClusterList": )" +
         list + extra + "}]}";
}

// Jobs that can outlive a test because the scheduler is shared. A test that brings in a job with
// another name has to remove it itself or add it here.
const char* const kJobs[] = {"HB_TO_STANDBY", "HB_FROM_CONTROLLER", "QUERY_TO_CONTROLLER_LIST",
                             "QUERY_FROM_STANDBY:A", "QUERY_FROM_STANDBY:B", "QUERY_FROM_STANDBY:C",
                             "CONTROLLER_NOTIFICATION:A:shop", "CONTROLLER_NOTIFICATION:B:shop",
                             "CONTROLLER_NOTIFICATION:C:shop", "QUERY_UNREACHABLE_TIERS:B",
                             "QUERY_UNREACHABLE_TIERS:C", "ScheduledDiscovery"};

void drop_jobs() {
  // Removal is repeated until the name is no longer found, and names that were not scheduled are
  // passed over.
  for (const char* name : kJobs) {
    while (TZQTaskScheduler::find_task(name) != nullptr) TZQTaskScheduler::remove_tasks(name);
  }
}

// A start of "shop" in PRECHECKS IN PROGRESS waiting for B and C, owned by the Tessarine.
Task* waiting_task(bool ignore) {
  // The model has to be loaded first, because the task is added to its "shop".
  BusinessModelScope::snapshot(model());
  Task* task = Task::create("Tessarine", "shop", "Start", nullptr, 0);
  NVList* options = new NVList(false, true);
  // The value is 0 on purpose of the check: only the presence of -ignore is looked at.
  if (ignore) options->append("-ignore", static_cast<s32>(0));
  task->set_operation_options(options);
  // The order of the two shows in the messages, which name the missing clusters as 'B,C'.
  task->add_pending_cluster("B", false);
  task->add_pending_cluster("C", false);
  EXPECT_TRUE(Tessarine::find("shop")->add_task(task->get_task_id(), task));
  return task;
}

// Removes the Tessarine (and its tasks) before the task class goes.
void drop_shop() {
  // The lookup makes this harmless for a test that has already removed the Tessarine.
  Tessarine* t = Tessarine::find("shop");
  if (t != nullptr) Tessarine::remove(t);
}

// One model per test with the local cluster `local`; the discovery refresh only counts.
class ControllerRoles : public ::testing::Test {
 protected:
  // The local cluster is A, the preferred controller, unless a derived fixture names another.
  explicit ControllerRoles(const char* local = "A") : scope_("", local) {}
  void SetUp() override {
    Task::init();
    ObjectCache::DaemonSteps steps;
    steps.refresh_discovery = [] { ++refreshes(); };
    ObjectCache::set_daemon_steps(steps);
    // The counter is static and would carry over from the test before.
    refreshes() = 0;
    // The former function is kept, so TearDown can put it back for other tests.
    previous_refresh_ = ScheduledDiscovery::set_refresh([] {});
  }
  void TearDown() override {
    // The order matters: jobs go first, then the Tessarine with the tasks it owns, and
    // Task::destroy comes last, when no task is left.
    drop_jobs();
    drop_shop();
    ObjectCache::set_daemon_steps(ObjectCache::DaemonSteps());
    ScheduledDiscovery::set_refresh(previous_refresh_);
    Task::destroy();
  }
  static int& refreshes() {
    static int n = 0;
    return n;
  }
  static Tessarine* shop() { return Tessarine::find("shop"); }
  // The object names of each pending query, by the UUID it goes to.
  static std::vector<std::string> pending() {
    // One line for each query, such as "<uuid> shop", in queue order. No list gives an empty
    // vector.
    std::vector<std::string> out;
    NVList* l = Tessarine::get_controllers_list();
    for (NVElem* e = l != nullptr ? l->head() : nullptr; e != nullptr; e = e->next()) {
      std::string line = e->name();
      NVList* names = static_cast<TZQOperation*>(e->getobject())->get_object_names();
      for (NVElem* n = names != nullptr ? names->head() : nullptr; n != nullptr; n = n->next()) {
        line += std::string(" ") + n->name();
      }
      out.push_back(line);
    }
    return out;
  }

  ScheduledDiscovery::Refresh previous_refresh_ = nullptr;
  // Members are built in this order and destroyed in reverse, so the recorder is there before the
  // model scope and still there when the scope goes.
  LogRecorder log_;
  BusinessModelScope scope_;
  RecordingTransport transport_;
};

TEST_F(ControllerRoles, BothFormsOfTheListGiveThePreferredAndTheBackup) {
  // The second list has only names, so the position decides. The third has B first and other
  // letter case in its keys: the values decide, and the keys are found in any case.
  for (const char* list : {R"([{"Name": "A", "value": 1}, {"Name": "B", "value": 2}])", R"(["A", "B"])",
                           R"([{"name": "B", "Value": 2}, {"Name": "A", "value": 1}])"}) {
    SCOPED_TRACE(list);
    BusinessModelScope::snapshot(model(list));
    ASSERT_NE(shop(), nullptr);
    ASSERT_NE(shop()->get_preferred_controller(), nullptr);
    ASSERT_NE(shop()->get_backup_controller(), nullptr);
    EXPECT_STREQ(shop()->get_preferred_controller()->name(), "A");
    EXPECT_STREQ(shop()->get_backup_controller()->name(), "B");
    EXPECT_STREQ(shop()->get_controller_cluster(), "A");
  }
}

TEST_F(ControllerRoles, APeersSnapshotKeepsTheListItWrites) {
  BusinessModelScope::snapshot(model());
  char* dump = ObjectCache::generate_dump("B", nullptr);
  ASSERT_NE(dump, nullptr);
  std::string compact;
  // Spaces and line breaks are dropped, so the comparison does not depend on the layout of the
  // dump.
  for (const char* c = dump; *c != '\0'; ++c) {
    if (*c != ' ' && *c != '\n') compact += *c;
  }
  // Written in the configuration's form.
  EXPECT_NE(compact.find(R"("ControllerClusterList":[{"Name":"A","value":1},{"Name":"B","value":2}])"),
            std::string::npos);
  bool bad = false;
  NVList* doc = ObjectCache::extract_one_object(dump, &bad);
  // The parsed document is used after this, so it must not point into the dump.
  delete[] dump;
  ASSERT_NE(doc, nullptr);
  NVElem* snapshot = doc->inquire("Snapshot");
  ASSERT_NE(snapshot, nullptr);
  // The registries are emptied and the peer's snapshot builds them again.
  drop_jobs();
  // Removed by hand, so that what is checked below can come only from the snapshot.
  Tessarine* t = shop();
  Tessarine::remove(t);
  BusinessModelScope::snapshot("{}");
  ASSERT_EQ(shop(), nullptr);
  ObjectCache::consume_snapshot(snapshot->getnvlist());
  // Deleted before the checks, which therefore also show that the Tessarine does not lean on the
  // document.
  delete doc;
  ASSERT_NE(shop(), nullptr);
  ASSERT_NE(shop()->get_preferred_controller(), nullptr);
  EXPECT_STREQ(shop()->get_preferred_controller()->name(), "A");
  ASSERT_NE(shop()->get_backup_controller(), nullptr);
  EXPECT_STREQ(shop()->get_backup_controller()->name(), "B");
}

// A and D are both registered, so two entries are collected, but none has the value 2 and no list
// is stored. The record's "ControllerCluster", D, is taken instead. As there is a controller and
// resiliency is on, the role computation logs only the missing list and sets the Tessarine
// running.
TEST_F(ControllerRoles, AListWithoutBothValuesLeavesTheConfiguredController) {
  BusinessModelScope::snapshot(model(R"([{"Name": "A", "value": 1}, {"Name": "D", "value": 3}])",
                                     R"(, "ControllerCluster": "D")"));
  ASSERT_NE(shop(), nullptr);
  EXPECT_EQ(shop()->get_controller_list(), nullptr);
  EXPECT_STREQ(shop()->get_controller_cluster(), "D");
  EXPECT_TRUE(Tessarine::compute_local_cluster_role());
  EXPECT_EQ(log_.count(40279), 1u);
  EXPECT_EQ(shop()->get_build_state(), TZQ_RUNNING);
  EXPECT_EQ(Tessarine::get_controllers_list(), nullptr);
}

// The list is complete, yet with the switch at 1 it is not read at all, and C, which is not in it,
// becomes the controller.
TEST_F(ControllerRoles, ResiliencySwitchedOffKeepsTheControllerAndLogsIt) {
  BusinessModelScope::snapshot(model(R"([{"Name": "A", "value": 1}, {"Name": "B", "value": 2}])",
                                     R"(, "ControllerCluster": "C", "DisableControllerResiliency": 1)"));
  EXPECT_FALSE(shop()->is_controller_resiliency_enabled());
  EXPECT_EQ(shop()->get_controller_list(), nullptr);
  EXPECT_STREQ(shop()->get_controller_cluster(), "C");
  Tessarine::compute_local_cluster_role();
  EXPECT_EQ(log_.texts(40608), std::vector<std::string>{"Controller Resiliency feature is disabled for tessarine 'shop'."});
}

// One entry is too few for a list and the record names no controller, so neither is set.
TEST_F(ControllerRoles, NeitherListNorControllerIsReportedOnceAndPassedOver) {
  BusinessModelScope::snapshot(model(R"([{"Name": "A", "value": 1}])"));
  EXPECT_EQ(shop()->get_controller_cluster(), nullptr);
  EXPECT_TRUE(Tessarine::compute_local_cluster_role());
  // The second computation finds the name already reported. That set lives as long as the process,
  // so a test that reported "shop" earlier, with no complete list computed since, would change the
  // count below.
  EXPECT_TRUE(Tessarine::compute_local_cluster_role());
  EXPECT_EQ(log_.count(40332), 1u);
  EXPECT_EQ(Tessarine::get_controllers_list(), nullptr);
}

// B is the backup, so it is in the list, and reading the same list again keeps it instead of going
// back to A. No change means no query, no job and no list of queries.
TEST_F(ControllerRoles, ARepeatedListKeepsTheCurrentControllerAndAsksNothing) {
  BusinessModelScope::snapshot(model());
  shop()->set_controller_cluster("B");
  BusinessModelScope::snapshot(model());
  EXPECT_STREQ(shop()->get_controller_cluster(), "B");
  EXPECT_FALSE(shop()->has_controller_changed());
  EXPECT_TRUE(Tessarine::compute_local_cluster_role());
  EXPECT_EQ(Tessarine::get_controllers_list(), nullptr);
  EXPECT_EQ(TZQTaskScheduler::find_task("QUERY_TO_CONTROLLER_LIST"), nullptr);
  // A pass of the scheduler shows that no job under another name sends a query either.
  TZQTaskScheduler::schedule_tasks();
  for (const auto& s : RecordingTransport::sends()) EXPECT_EQ(s.text.find("-controller-query"), std::string::npos);
}

TEST_F(ControllerRoles, ANameTakenOutOfTheListLeavesTheOtherAndTheLastTakesTheList) {
  BusinessModelScope::snapshot(model());
  // Given in lower case to show that the name is matched in any case.
  shop()->remove_ctrl_ctrllist("a");
  ASSERT_NE(shop()->get_controller_list(), nullptr);
  EXPECT_EQ(shop()->get_controller_list()->count(), 1);
  // B is still listed, but a single name gives no preferred controller.
  EXPECT_EQ(shop()->get_preferred_controller(), nullptr);
  NVElem* attr = shop()->get_attribute("ControllerClusterList");
  ASSERT_NE(attr, nullptr);
  ASSERT_EQ(attr->vtype(), VTYPE_VLIST);
  EXPECT_EQ(attr->getvlist()->count(), 1);
  // With the last name the attribute goes too, instead of staying as an empty list.
  shop()->remove_ctrl_ctrllist("B");
  EXPECT_EQ(shop()->get_controller_list(), nullptr);
  EXPECT_EQ(shop()->get_attribute("ControllerClusterList"), nullptr);
}

// Neither an unknown name nor null may replace A, which was taken from the list.
TEST_F(ControllerRoles, AnUnregisteredControllerIsNeverStored) {
  BusinessModelScope::snapshot(model());
  shop()->set_controller_cluster("Z");
  EXPECT_STREQ(shop()->get_controller_cluster(), "A");
  shop()->set_controller_cluster(nullptr);
  EXPECT_STREQ(shop()->get_controller_cluster(), "A");
}

// With the current controller D (not in the list) every cluster asks as its role says.
struct RoleCase {
  // The cluster the test runs on; it also serves as the suffix of the test's name.
  const char* local;
  std::vector<std::string> queries;  // "<uuid> <tessarine>", in sending order
  // True only for A: the preferred cluster alone sets a time-out for the backup's answer.
  bool timeout_job_for_b;
};

class RoleComputation : public ::testing::TestWithParam<RoleCase> {};

// Built without the fixture, because the local cluster comes from the parameter. The set-up and
// the clean-up of the task class are therefore done in the test itself.
TEST_P(RoleComputation, AControllerOutsideTheListStartsTheDiscovery) {
  const RoleCase& c = GetParam();
  LogRecorder log;
  BusinessModelScope scope("", c.local);
  RecordingTransport transport;
  Task::init();
  BusinessModelScope::snapshot(model());
  Tessarine* t = Tessarine::find("shop");
  // D is registered, so it is accepted, but it is not in the list. Reading the model again then
  // moves the role to A and sets the changed flag, which the discovery needs.
  t->set_controller_cluster("D");
  BusinessModelScope::snapshot(model());
  EXPECT_STREQ(t->get_controller_cluster(), "A");
  EXPECT_TRUE(t->has_controller_changed());
  EXPECT_TRUE(Tessarine::compute_local_cluster_role());
  EXPECT_EQ(t->get_build_state(), TZQ_DISCOVERING_CONTROLLER);
  // Collected in queue order, since a cluster outside the list has to ask the preferred one first.
  std::vector<std::string> queued;
  NVList* l = Tessarine::get_controllers_list();
  for (NVElem* e = l != nullptr ? l->head() : nullptr; e != nullptr; e = e->next()) {
    queued.push_back(std::string(e->name()) + " " +
                     static_cast<TZQOperation*>(e->getobject())->get_first_object_name());
  }
  EXPECT_EQ(queued, c.queries);
  EXPECT_EQ(TZQTaskScheduler::find_task("QUERY_FROM_STANDBY:B") != nullptr, c.timeout_job_for_b);
  // The query job sends them at its first pass (every cluster has its virtual address).
  ASSERT_NE(TZQTaskScheduler::find_task("QUERY_TO_CONTROLLER_LIST"), nullptr);
  // Forgets whatever was sent before, so only this pass of the scheduler is judged.
  RecordingTransport::sends().clear();
  TZQTaskScheduler::schedule_tasks();
  std::vector<std::string> sent;
  for (const auto& s : RecordingTransport::sends()) {
    // A recorded message is matched by its option, and "shop" is added only to give it the form of
    // the expected lines.
    if (s.text.find("\"-controller-query\"") != std::string::npos) sent.push_back(s.uuid + " shop");
  }
  EXPECT_EQ(sent, c.queries);
  // Once all queries are sent, the list may be either gone or empty; both are accepted.
  EXPECT_EQ(Tessarine::get_controllers_list() == nullptr || Tessarine::get_controllers_list()->count() == 0, true);
  // The same order as in the fixture's TearDown: jobs, Tessarine with its tasks, then the task
  // class.
  drop_jobs();
  drop_shop();
  Task::destroy();
}

// A asks B, B asks A, and C, which has no role, asks A and then B. The UUIDs are those of A and B
// in the model.
INSTANTIATE_TEST_SUITE_P(Clusters, RoleComputation,
                         ::testing::Values(RoleCase{"A", {"1c78b486-0000-4000-8000-fa89d4f71edb shop"}, true}, RoleCase{"B", {"5269f4d7-0000-4000-8000-5f5bc75f0f94 shop"}, false},
                                           RoleCase{"C", {"5269f4d7-0000-4000-8000-5f5bc75f0f94 shop", "1c78b486-0000-4000-8000-fa89d4f71edb shop"}, false}),
                         [](const auto& info) { return std::string(info.param.local); });

// The local cluster is A, so the only query goes to B. While B has no address the query stays in
// the list and its job stays scheduled; once the address is back, the next attempt sends it.
TEST_F(ControllerRoles, AQueryWaitsForTheAddressOfItsCluster) {
  BusinessModelScope::snapshot(model());
  shop()->set_controller_cluster("D");
  BusinessModelScope::snapshot(model());
  // Has to come after the snapshot, which gives each cluster its address.
  Cluster::find_by_name("B")->set_lastworking_ipaddr(nullptr);
  Tessarine::compute_local_cluster_role();
  RecordingTransport::sends().clear();
  TZQTaskScheduler::schedule_tasks();
  // Nothing but heartbeats left: the query waits for B's address.
  for (const auto& send : RecordingTransport::sends())
    EXPECT_EQ(send.text.find("\"-controller-query\""), std::string::npos) << send.text;
  EXPECT_EQ(pending(), std::vector<std::string>{"1c78b486-0000-4000-8000-fa89d4f71edb shop"});
  RecordingTransport::sends().clear();
  ASSERT_NE(TZQTaskScheduler::find_task("QUERY_TO_CONTROLLER_LIST"), nullptr);
  Cluster::find_by_name("B")->set_lastworking_ipaddr("10.77.0.2");
  // Called directly, without waiting for the job's next turn.
  EXPECT_TRUE(Tessarine::query_controllers());
  ASSERT_EQ(RecordingTransport::sends().size(), 1u);
  EXPECT_EQ(RecordingTransport::sends()[0].uuid, "1c78b486-0000-4000-8000-fa89d4f71edb");
  auto* job = dynamic_cast<ControllerHB*>(TZQTaskScheduler::find_task("QUERY_TO_CONTROLLER_LIST"));
  ASSERT_NE(job, nullptr);
  // With no query left to send, the job reports that it is done.
  EXPECT_TRUE(job->complete());
}

// --- Redirect ----------------------------------------------------------------------------

TEST_F(ControllerRoles, TheLocalControllerInAnyCaseRunsHere) {
  BusinessModelScope::snapshot(model());
  char* answer = nullptr;
  // The local cluster is "A" and the controller is given as "a". The result 1 comes before any
  // document is made, so the answer stays null.
  EXPECT_EQ(Tessarine::redirect_operation_to_controller(nullptr, "a", "shop", nullptr, &answer), 1);
  EXPECT_EQ(answer, nullptr);
  // A missing controller or Tessarine gives 0, not a redirect.
  EXPECT_EQ(Tessarine::redirect_operation_to_controller(nullptr, nullptr, "shop", nullptr, &answer), 0);
  EXPECT_EQ(Tessarine::redirect_operation_to_controller(nullptr, "B", nullptr, nullptr, &answer), 0);
  EXPECT_EQ(answer, nullptr);
}

class Redirect : public ControllerRoles {
 protected:
  // Runs on B, so the controller A is another cluster and the operation has to be sent there.
  Redirect() : ControllerRoles("B") {}
};

// Parses the answer instead of comparing its text, and checks the order of its three members,
// which is the order in which they are appended.
TEST_F(Redirect, AnotherControllerGetsTheToolWithItsOptionsAndContext) {
  BusinessModelScope::snapshot(model());
  NVList options;
  options.append("-ignore", static_cast<s32>(1));
  options.append("-force", static_cast<s32>(1));
  NVList* context = new NVList();
  context->append("TaskId", const_cast<char*>("t-1"), 1);
  char* answer = nullptr;
  ASSERT_EQ(Tessarine::redirect_operation_to_controller(&options, "A", "shop", context, &answer), 2);
  ASSERT_NE(answer, nullptr);
  bool bad = false;
  NVList* doc = ObjectCache::extract_one_object(answer, &bad);
  // The answer belongs to the caller and is an array, hence delete[].
  delete[] answer;
  ASSERT_NE(doc, nullptr);
  std::vector<std::string> members;
  for (NVElem* e = doc->head(); e != nullptr; e = e->next()) members.emplace_back(e->name());
  EXPECT_EQ(members, (std::vector<std::string>{"ControllerClusters", "ControllerOperationOptions",
                                               "ControllerTaskContext"}));
  VList* entries = doc->inquire("ControllerClusters")->getvlist();
  ASSERT_EQ(entries->count(), 1);
  NVList* entry = entries->head()->getnvlist();
  EXPECT_STREQ(entry->inquire("Name")->getstr(), "A");
  VList* addresses = entry->inquire("ClusterAddresses")->getvlist();
  ASSERT_EQ(addresses->count(), 1);
  EXPECT_STREQ(addresses->head()->getstr(), "10.77.0.1");
  VList* names = entry->inquire("ObjectNames")->getvlist();
  ASSERT_EQ(names->count(), 1);
  EXPECT_STREQ(names->head()->getstr(), "shop");
  VList* opts = doc->inquire("ControllerOperationOptions")->getvlist();
  // The options arrive as a list of names; their values of 1 are not sent.
  ASSERT_EQ(opts->count(), 2);
  EXPECT_STREQ(opts->head()->getstr(), "-ignore");
  EXPECT_STREQ(doc->inquire("ControllerTaskContext")->getnvlist()->inquire("TaskId")->getstr(), "t-1");
  delete doc;
  // Still the caller's after the redirect, which only refers to it for the answer.
  delete context;
}

// The whole text is compared, so a member without content has to be left out and not written as
// empty or null.
TEST_F(Redirect, WithoutOptionsOrContextOnlyTheControllersAreSent) {
  BusinessModelScope::snapshot(model());
  char* answer = nullptr;
  ASSERT_EQ(Tessarine::redirect_operation_to_controller(nullptr, "A", "shop", nullptr, &answer), 2);
  std::string text = answer;
  delete[] answer;
  std::string compact;
  for (char ch : text) {
    if (ch != ' ' && ch != '\n') compact += ch;
  }
  EXPECT_EQ(compact, R"({"ControllerClusters":[{"Name":"A","ClusterAddresses":["10.77.0.1"],"ObjectNames":["shop"]}]})");
  EXPECT_EQ(text.find("ErrorMessages"), std::string::npos);
  EXPECT_EQ(text.find("ExitCode"), std::string::npos);
}

// --- The task that waits for other clusters ------------------------------------------------

class WaitingTask : public ControllerRoles {
 protected:
  Task* waiting(bool ignore) { return waiting_task(ignore); }
};

// The task waits for B and C. B's answer leaves C pending, so the result is false; C's answer
// empties the list and the task starts.
TEST_F(WaitingTask, TheFirstAnswerWaitsAndTheSecondStartsIt) {
  Task* task = waiting(false);
  EXPECT_FALSE(shop()->can_initiate_inprogress_task(Cluster::find_by_name("B"), false));
  ASSERT_EQ(log_.count(40601), 1u);
  EXPECT_EQ(log_.texts(40601)[0], "The cluster 'B' is alive. Checking if in-progress task '" +
                                      std::string(task->get_task_id()) + "' for tessarine 'shop' can be initiated.");
  EXPECT_EQ(log_.count(40604), 0u);
  // An answer from a cluster that is not pending changes nothing.
  EXPECT_FALSE(shop()->can_initiate_inprogress_task(Cluster::find_by_name("D"), false));
  // D was not pending, so the count of "alive" messages stays at 1.
  EXPECT_EQ(log_.count(40601), 1u);
  shop()->try_initiate_inprogress_task(Cluster::find_by_name("C"), false);
  EXPECT_EQ(log_.count(40601), 2u);
  // The start leaves its prechecks and makes one subtask for each member group (how the
  // groups plan them is theirs).
  EXPECT_NE(task->get_state(), TASK_PRECHECKS_IN_PROGRESS);
  // One subtask for each of web, app and db.
  EXPECT_EQ(task->get_subtasks_total(), 3);
  EXPECT_EQ(log_.texts(40604), std::vector<std::string>{"Initiating in-progress task '" +
                                                        std::string(task->get_task_id()) + "' for tessarine 'shop'."});
}

// B has answered, so only C is missing at the last try, and -ignore lets the task go on without
// it.
TEST_F(WaitingTask, AFinalTryWithIgnoreGoesOnWithoutTheMissingCluster) {
  Task* task = waiting(true);
  shop()->can_initiate_inprogress_task(Cluster::find_by_name("B"), false);
  EXPECT_TRUE(shop()->can_initiate_inprogress_task(nullptr, true));
  EXPECT_EQ(log_.texts(40602),
            std::vector<std::string>{"Initiating in-progress task '" + std::string(task->get_task_id()) +
                                     "' for tessarine 'shop'. Ignoring the 1 unreachable cluster(s) 'C' as user specified '-ignore' option."});
  // The permission alone does not move the task; only initiate_inprogress_task changes its state.
  EXPECT_EQ(task->get_state(), TASK_PRECHECKS_IN_PROGRESS);
}

// No cluster has answered, so both are named. Without -ignore the last try fails the task and
// returns false, and the progress message tells the user how to go on.
TEST_F(WaitingTask, AFinalTryWithoutIgnoreFailsTheTask) {
  Task* task = waiting(false);
  EXPECT_FALSE(shop()->try_initiate_inprogress_task(nullptr, true));
  EXPECT_EQ(log_.texts(40607),
            std::vector<std::string>{"Task '" + std::string(task->get_task_id()) +
                                     "' for tessarine 'shop' has failed as cluster(s) 'B,C' could not be reached. Please rerun the command if you wish to continue ignoring unknown tiers."});
  EXPECT_EQ(task->get_state(), TASK_FAILED);
  ASSERT_FALSE(task->get_progress_msgs().empty());
  EXPECT_EQ(task->get_progress_msgs().back(),
            "Tessarine <b>shop</b> Start failed as cluster(s) <b>B,C</b> could not be reached. Please retry the operation if you wish to proceed ignoring any unreachable tiers.");
  // A task that left the prechecks is not tried again.
  EXPECT_FALSE(shop()->can_initiate_inprogress_task(Cluster::find_by_name("B"), true));
}

// B holds the group "app" of "shop", so a message from B reaches the waiting task through the
// cluster's link. C is still pending, so nothing starts, but the one "alive" message shows that
// the Tessarine was tried.
TEST_F(WaitingTask, AMessageFromAPendingClusterTriesItsTessarines) {
  waiting(false);
  Cluster* b = Cluster::find_by_name("B");
  EXPECT_FALSE(b->try_initiate_inprogress_tasks());
  EXPECT_EQ(log_.count(40601), 1u);
}

// The clock starts at 5000 and the interval without a virtual machine is 40, so nothing may happen
// at 5039 and the last try comes at 5040. The task has -ignore, so that try starts it and logs
// 40602 once.
TEST_F(WaitingTask, TheReachabilityTimerActsOneIntervalLaterAndOnlyForItsTask) {
  sched_testing::FakeClock clock(5000);
  Task* task = waiting(true);
  EXPECT_TRUE(shop()->add_job_for_tiers_reachability_check(false));
  // The timer for this task is already there, so a second one is refused, even with the other
  // argument.
  EXPECT_FALSE(shop()->add_job_for_tiers_reachability_check(true));
  // The task's id is part of the name, which ties the timer to this one task.
  const std::string name = std::string("TIER_REACHABILITY_TIMER:shop:") + task->get_task_id();
  auto* job = dynamic_cast<ControllerHB*>(TZQTaskScheduler::find_task(name.c_str()));
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(job->get_action_type(), TIER_REACHABILITY_TIMER);
  // The first pass, still at 5000, must not act.
  TZQTaskScheduler::schedule_tasks();
  sched_testing::FakeClock::now = 5039;
  TZQTaskScheduler::schedule_tasks();
  EXPECT_EQ(log_.count(40602), 0u);
  sched_testing::FakeClock::now = 5040;
  TZQTaskScheduler::schedule_tasks();
  EXPECT_EQ(log_.count(40602), 1u);
  EXPECT_TRUE(job->complete());
  // Both pending clusters are asked for their states a minute later.
  EXPECT_NE(TZQTaskScheduler::find_task("QUERY_UNREACHABLE_TIERS:B"), nullptr);
  EXPECT_NE(TZQTaskScheduler::find_task("QUERY_UNREACHABLE_TIERS:C"), nullptr);
  // A finished job is taken out at the following pass, not at the one in which it acted.
  TZQTaskScheduler::schedule_tasks();
  EXPECT_EQ(TZQTaskScheduler::find_task(name.c_str()), nullptr);
  drop_jobs();
}

// The default is 40, or 120 with a virtual machine, and a larger MAX_PRECHECK_DELAY replaces it:
// 30 changes neither default, while 300 gives 300.
TEST(ReachabilityTimer, TakesTheLargerOfTheDefaultAndThePrecheckDelay) {
  struct Row {
    const char* setting;
    bool vm;
    s32 interval;
  } rows[] = {{"", false, 40}, {"", true, 120}, {"MAX_PRECHECK_DELAY=30\n", false, 40},
              {"MAX_PRECHECK_DELAY=30\n", true, 120}, {"MAX_PRECHECK_DELAY=300\n", false, 300}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.setting) + (row.vm ? " vm" : ""));
    LogRecorder log;
    // The interval shows only in a debug message, so that output has to be on before the timer is
    // added.
    _unified_log_function__->enable_debug("res");
    BusinessModelScope scope(row.setting, "A");
    RecordingTransport transport;
    Task::init();
    Task* task = waiting_task(false);
    ASSERT_TRUE(Tessarine::find("shop")->add_job_for_tiers_reachability_check(row.vm));
    const std::string name = std::string("TIER_REACHABILITY_TIMER:shop:") + task->get_task_id();
    EXPECT_TRUE(log.has_debug("Adding job '" + name + "' with interval '" + std::to_string(row.interval) + "'"));
    // The timer's name holds a task id, so it cannot be in kJobs and is removed here.
    TZQTaskScheduler::remove_tasks(name.c_str());
    // Each row builds its own model and task class, so each has to clear them before the next
    // begins.
    drop_jobs();
    drop_shop();
    Task::destroy();
  }
}

}  // namespace
