// The peer operations of clusters and the controller protocol: acknowledgements, queries and
// their answers, responses, notifications, heartbeats, the take-overs and their jobs, over a
// recording transport and the scheduler's test clock.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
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
#include "lib/common/VirtualMachine.h"
#include "lib/commoncmd/ScriptDoubles.h"
#include "lib/platform/HXCSystem.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/VList.h"
#include "lib/schedtasks/SchedTesting.h"
#include "lib/schedtasks/TZQTaskScheduler.h"

namespace {

using model_testing::BusinessModelScope;
using model_testing::LogRecorder;
using model_testing::RecordingTransport;

// A:web, B:app, C:db in "shop" (A preferred, B backup); D holds "other" alone.
const char* kModel = R"({"Clusters": [{"ClusterUUID": "5269f4d7-0000-4000-8000-5f5bc75f0f94", "Name": "A", "ClusterAddresses": ["10.77.0.1"]},
                        {"ClusterUUID": "1c78b486-0000-4000-8000-fa89d4f71edb", "Name": "B", "ClusterAddresses": ["10.77.0.2"]},
                        {"ClusterUUID": "d38af049-0000-4000-8000-e086eb7b5910", "Name": "C", "ClusterAddresses": ["10.77.0.3"]},
                        {"ClusterUUID": "3dfe3d7a-0000-4000-8000-171097592cb0", "Name": "D", "ClusterAddresses": ["10.77.0.4"]}],
  "ServiceGroups": [{"GroupName": "web", "ClusterName": "A"}, {"GroupName": "app", "ClusterName": "B"},
                    {"GroupName": "db", "ClusterName": "C"}, {"GroupName": "solo", "ClusterName": "D"}],
  "Tessarines": [{"Name": "shop", "ServiceGroupList": ["A:web", "B:app", "C:db"],
                  "ControllerClusterList": [{"Name": "A", "value": 1}, {"Name": "B", "value": 2}]},
                 {"Name": "other", "ServiceGroupList": ["D:solo"], "ControllerCluster": "D"}]})";

// Jobs the tests may leave in the scheduler, spelled with cluster and Tessarine names of kModel. A
// test that loads another model has to remove that model's own jobs, because names such as
// CONTROLLER_NOTIFICATION:B:t1 are not listed here.
const char* const kJobs[] = {"HB_TO_STANDBY", "HB_FROM_CONTROLLER", "QUERY_TO_CONTROLLER_LIST",
                             "QUERY_FROM_STANDBY:A", "QUERY_FROM_STANDBY:B", "CONTROLLER_NOTIFICATION:A:shop",
                             "CONTROLLER_NOTIFICATION:B:shop", "CONTROLLER_NOTIFICATION:C:shop",
                             "QUERY_UNREACHABLE_TIERS:C", "ScheduledDiscovery"};

// Asks find_task again after each removal and stops only at null, so several jobs under one name
// cannot outlast it. The scheduler is reached through static calls and keeps its jobs between
// tests, which is why both ends of a test call this.
void drop_jobs() {
  for (const char* name : kJobs) {
    while (TZQTaskScheduler::find_task(name) != nullptr) TZQTaskScheduler::remove_tasks(name);
  }
}

// One recorded message in a form that can be compared. The type is an empty string when the text
// gave no operation or the operation had no type.
struct Sent {
  std::string uuid, type;
  std::vector<std::string> names;
};

// The operation type and object names of every recorded send.
std::vector<Sent> sent() {
  // Parses every recorded text afresh on each call and leaves the recordings in place. A test that
  // wants to see one round alone must therefore clear RecordingTransport::sends() before that
  // round.
  std::vector<Sent> out;
  for (const auto& s : RecordingTransport::sends()) {
    bool bad = false;
    NVList* data = ObjectCache::extract_one_object(s.text.c_str(), &bad);
    TZQOperation* op = TZQOperation::create_from_JSON_data(data);
    delete data;
    // A text that yields no operation still gives an entry, with an empty type and no names, so
    // the size of the result is always the number of recorded sends.
    Sent one{s.uuid, op != nullptr && op->get_operation_type() != nullptr ? op->get_operation_type() : "", {}};
    NVList* names = op != nullptr ? op->get_object_names() : nullptr;
    for (NVElem* e = names != nullptr ? names->head() : nullptr; e != nullptr; e = e->next()) {
      one.names.emplace_back(e->name());
    }
    // By now the names have been copied into std::string, so destroying the operation together
    // with its name list leaves nothing dangling in the result.
    TZQOperation::destroy_and_delete(op);
    out.push_back(one);
  }
  return out;
}

std::vector<std::string> sent_types() {
  std::vector<std::string> out;
  for (const Sent& s : sent()) out.push_back(s.uuid + " " + s.type);
  return out;
}

// The same, in name order (jobs put at the front run newest first).
std::vector<std::string> sorted_types() {
  std::vector<std::string> out = sent_types();
  std::sort(out.begin(), out.end());
  return out;
}

// A peer operation of object type "Cluster" from `source` about `names`.
TZQOperation* peer_op(const char* type, const char* source, std::vector<const char*> names) {
  // The caller owns the new operation and normally passes it to carry_out, which destroys it. An
  // empty `names` gives an operation about no object at all, an edge case several tests send on
  // purpose.
  TZQOperation* op = TZQOperation::create(type, "Cluster");
  op->set_source_cluster(source);
  for (const char* n : names) op->add_object_name(n);
  return op;
}

// Carries out the operation as the queue runner does; the answer must be null.
void carry_out(TZQOperation* op) {
  // With true the operation is carried out and nothing is returned; with false, as the
  // acknowledgement test uses it, the call returns a text the caller must delete[]. The delete[]
  // here is for a failed expectation and does nothing on null. The operation is gone after this
  // function, so no caller may touch it again.
  char* answer = Cluster::process_operation(op, true);
  EXPECT_EQ(answer, nullptr);
  delete[] answer;
  TZQOperation::destroy_and_delete(op);
}

// Collects "group=state" strings from the link installed in SetUp. That lambda captures nothing,
// so it reaches the list through this function, and SetUp has to empty it because the list
// outlives each test.
std::vector<std::string>& group_changes() {
  static std::vector<std::string> changes;
  return changes;
}

// Builds its members in the order they are declared, whatever the initializer list says: the test
// clock and the log recorder exist before the business model scope opens, and the transport comes
// last. Destruction runs the other way round.
class Protocol : public ::testing::Test {
 protected:
  // `local` names the cluster the test plays, and with it the role: A is preferred, B backup, C
  // neither. `settings` is configuration text of KEY=value lines, empty for the defaults.
  explicit Protocol(const char* local = "A", const std::string& settings = "") : scope_(settings, local) {}
  void SetUp() override {
    // The refresh step is replaced by a counter, so a test can tell how often the discovery would
    // have been refreshed without running it.
    ObjectCache::DaemonSteps steps;
    steps.refresh_discovery = [] { ++refreshes(); };
    ObjectCache::set_daemon_steps(steps);
    refreshes() = 0;
    group_changes().clear();
    // The links are read, changed in one place and written back, so the other links stay as they
    // were. TearDown does the same to take the recorder out again.
    Cluster::Links links = Cluster::get_links();
    links.change_group_state = [](BusinessObject* g, s32 state) {
      group_changes().push_back(std::string(static_cast<ServiceGroup*>(g)->name()) + "=" + std::to_string(state));
    };
    Cluster::set_links(links);
    _unified_log_function__->enable_debug("res");
    // The snapshot comes before the clean-up because it schedules jobs itself, for instance the
    // heartbeat jobs of a controller. Dropping the jobs and clearing sends and log afterwards lets
    // a test count only what it causes. The refresh counter is the exception: it was reset before
    // the snapshot.
    BusinessModelScope::snapshot(kModel);
    drop_jobs();
    RecordingTransport::sends().clear();
    log_.clear();
  }
  void TearDown() override {
    drop_jobs();
    // Links and daemon steps are set through static calls and would otherwise carry this fixture's
    // recorders into the next test.
    Cluster::Links links = Cluster::get_links();
    links.change_group_state = nullptr;
    Cluster::set_links(links);
    ObjectCache::set_daemon_steps(ObjectCache::DaemonSteps());
  }
  static int& refreshes() {
    static int n = 0;
    return n;
  }
  static Tessarine* shop() { return Tessarine::find("shop"); }
  static Cluster* cluster(const char* name) { return Cluster::find_by_name(name); }
  static bool has_job(const char* name) { return TZQTaskScheduler::find_task(name) != nullptr; }

  // Job due times follow this clock, which starts at 1000 and moves only when a test assigns
  // FakeClock::now. The times of last messages are instead set relative to HXCGetElapsedTime(1),
  // which keeps running, so the heartbeat tests leave a margin of a second or more around their
  // limits.
  sched_testing::FakeClock clock_{1000};
  LogRecorder log_;
  BusinessModelScope scope_;
  RecordingTransport transport_;
};

// Plays the backup of "shop", the side that watches the controller's silence and takes over from
// it.
class AtB : public Protocol {
 protected:
  AtB() : Protocol("B") {}
};

// Plays a cluster that has a group in "shop" but is not in its ControllerClusterList, so it can
// follow a controller and never be one.
class AtC : public Protocol {
 protected:
  AtC() : Protocol("C") {}
};

// --- Sending and receipt -----------------------------------------------------------------

TEST_F(Protocol, TheFixedSendsCarryTheirTypeAndTessarine) {
  cluster("B")->send_reachability_query("shop");
  cluster("B")->send_reachability_response();
  cluster("C")->send_controller_notification_response("shop");
  cluster("C")->notify_controller_change("shop");
  std::vector<Sent> s = sent();
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[0].uuid + " " + s[0].type, "1c78b486-0000-4000-8000-fa89d4f71edb -cluster-reachability-query");
  EXPECT_EQ(s[0].names, std::vector<std::string>{"shop"});
  EXPECT_EQ(s[1].type, "-cluster-reachability-response");
  // The response names no Tessarine: it says only that the sender is reachable, while the query
  // before it carries "shop".
  EXPECT_TRUE(s[1].names.empty());
  EXPECT_EQ(s[2].uuid + " " + s[2].type, "d38af049-0000-4000-8000-e086eb7b5910 -controller-notification-response");
  EXPECT_EQ(s[3].uuid + " " + s[3].type, "d38af049-0000-4000-8000-e086eb7b5910 -controller-notification");
  EXPECT_NE(RecordingTransport::sends()[0].text.find("\"SourceCluster\""), std::string::npos);
}

TEST_F(Protocol, EveryOperationIsAcknowledgedAndAnUnknownSourceIsDropped) {
  TZQOperation* op = peer_op("-whatever", "Nobody", {});
  // The same operation goes through twice, first for its acknowledgement and then to be carried
  // out. The order matters because carry_out destroys it. The acknowledgement is given even though
  // the type and the source are both unknown, and it carries no SourceCluster.
  char* ack = Cluster::process_operation(op, false);
  ASSERT_NE(ack, nullptr);
  std::string text = ack;
  delete[] ack;
  EXPECT_NE(text.find("\"-ack\""), std::string::npos);
  EXPECT_NE(text.find("\"Cluster\""), std::string::npos);
  EXPECT_EQ(text.find("SourceCluster"), std::string::npos);
  carry_out(op);
  EXPECT_EQ(log_.texts(40329), std::vector<std::string>{"Encountered NULL source cluster for '-whatever' message"});
  // A reply needs a known source to go to: the query from "Nobody" sends nothing, and the same
  // query from C is answered to C's UUID.
  carry_out(peer_op("-cluster-reachability-query", "Nobody", {"shop"}));
  EXPECT_TRUE(RecordingTransport::sends().empty());
  carry_out(peer_op("-cluster-reachability-query", "C", {"shop"}));
  EXPECT_EQ(sent_types(), std::vector<std::string>{"d38af049-0000-4000-8000-e086eb7b5910 -cluster-reachability-response"});
}

// --- Queries and their answers -----------------------------------------------------------

TEST_F(Protocol, AQueryIsAnsweredWithTheControllerOfEachTessarineTheAskerHolds) {
  // C holds "db" in "shop" and so may ask about it. The answer goes back to the asker's UUID and
  // carries the controller as the attribute ControllerCluster of the object "shop", with the name
  // under "Value".
  carry_out(peer_op("-controller-query", "C", {"shop"}));
  ASSERT_EQ(RecordingTransport::sends().size(), 1u);
  EXPECT_EQ(RecordingTransport::sends()[0].uuid, "d38af049-0000-4000-8000-e086eb7b5910");
  bool bad = false;
  NVList* data = ObjectCache::extract_one_object(RecordingTransport::sends()[0].text.c_str(), &bad);
  TZQOperation* answer = TZQOperation::create_from_JSON_data(data);
  delete data;
  ASSERT_NE(answer, nullptr);
  EXPECT_STREQ(answer->get_operation_type(), "-controller-response");
  NVList* attr = answer->get_object_attribute("shop", "ControllerCluster");
  ASSERT_NE(attr, nullptr);
  EXPECT_STREQ(attr->inquire("Value")->getstr(), "A");
  TZQOperation::destroy_and_delete(answer);
}

TEST_F(Protocol, AQueryOfUnknownOrForeignTessarinesGetsNoAnswer) {
  carry_out(peer_op("-controller-query", "C", {"nope"}));
  // D holds no part of "shop", C none of "other".
  carry_out(peer_op("-controller-query", "D", {"shop"}));
  carry_out(peer_op("-controller-query", "C", {"other"}));
  carry_out(peer_op("-controller-query", "C", {}));
  EXPECT_TRUE(RecordingTransport::sends().empty());
  // The counts are totals over the four queries above, three entries of one message and one of the
  // other, so a query that starts to log differently shows up here although nothing is sent either
  // way.
  EXPECT_EQ(log_.count(40318), 3u);
  EXPECT_EQ(log_.count(40317), 1u);
}

TEST_F(Protocol, ATessarineWithoutAControllerIsLeftOutOfTheAnswer) {
  shop()->remove_attribute("ControllerCluster");
  NVList names(false, true);
  names.append("shop", static_cast<s32>(0));
  // With no controller to report for any name the result is null, not an empty answer, and that is
  // how the caller knows to send nothing. A text that is returned belongs to the caller and is
  // freed with delete[].
  EXPECT_EQ(Cluster::get_controllers(&names, cluster("C")), nullptr);
  // With its controller back the same question has an answer.
  shop()->set_controller_cluster("A");
  char* answer = Cluster::get_controllers(&names, cluster("C"));
  EXPECT_NE(answer, nullptr);
  delete[] answer;
}

TEST_F(AtC, AResponseNamingItsSenderIsAdoptedOnlyWhileDiscovering) {
  // Only in this state does a response decide the controller. The model gave "shop" the controller
  // A, so the refused responses below must leave both the state and A in place.
  shop()->set_build_state(TZQ_DISCOVERING_CONTROLLER);
  auto respond = [](const char* from, const char* value) {
    TZQOperation* op = TZQOperation::create("-controller-response", "Cluster");
    op->set_source_cluster(from);
    op->add_object("shop");
    op->add_object_attribute("shop", "ControllerCluster", value);
    carry_out(op);
  };
  // A third cluster named by B, or a sender outside the list, changes nothing.
  respond("B", "D");
  respond("D", "D");
  EXPECT_EQ(shop()->get_build_state(), TZQ_DISCOVERING_CONTROLLER);
  EXPECT_STREQ(shop()->get_controller_cluster(), "A");
  // B is in the controller list and names itself, so it is adopted: the state goes to running and
  // the discovery is refreshed. The count of exactly one also shows that the two refused responses
  // caused no refresh.
  respond("B", "B");
  EXPECT_EQ(shop()->get_build_state(), TZQ_RUNNING);
  EXPECT_STREQ(shop()->get_controller_cluster(), "B");
  EXPECT_EQ(refreshes(), 1);
  // Once running, later answers are passed over.
  respond("A", "A");
  EXPECT_STREQ(shop()->get_controller_cluster(), "B");
}

TEST_F(Protocol, AResponseNamingTheAskerMakesItTheController) {
  // Sets up a local A that believes B controls and is waiting for B's answer, with the timeout job
  // already scheduled. B's answer then names A, the asker itself.
  shop()->set_controller_cluster("B");
  shop()->set_build_state(TZQ_DISCOVERING_CONTROLLER);
  cluster("B")->add_task_for_query_timeout();
  ASSERT_TRUE(has_job("QUERY_FROM_STANDBY:B"));
  TZQOperation* op = TZQOperation::create("-controller-response", "Cluster");
  op->set_source_cluster("B");
  op->add_object("shop");
  op->add_object_attribute("shop", "ControllerCluster", "A");
  carry_out(op);
  EXPECT_STREQ(shop()->get_controller_cluster(), "A");
  EXPECT_EQ(shop()->get_build_state(), TZQ_RUNNING);
  // The answer marks the timeout job complete but does not take it out of the scheduler, so it can
  // still be found here. Without this the job would later count B as silent and start a take-over.
  EXPECT_TRUE(TZQTaskScheduler::find_task("QUERY_FROM_STANDBY:B")->complete());
  // Getting the role through an answer counts as a take-over for the others: B and C both have to
  // be notified, even though B was the one who named A.
  EXPECT_TRUE(has_job("CONTROLLER_NOTIFICATION:B:shop"));
  EXPECT_TRUE(has_job("CONTROLLER_NOTIFICATION:C:shop"));
}

// --- Take-overs and notifications --------------------------------------------------------

TEST_F(Protocol, AStandbyThatDoesNotAnswerIsPassedOverAfterTwentyFiveSeconds) {
  shop()->set_build_state(TZQ_DISCOVERING_CONTROLLER);
  cluster("B")->add_task_for_query_timeout();
  // Asking for the timeout twice must not give two time-outs; the single log line at 1025 checks
  // this. The clock starts at 1000, so at 1024 only 24 seconds have passed and nothing is logged,
  // and at 1025 the 25 seconds are full.
  cluster("B")->add_task_for_query_timeout();
  TZQTaskScheduler::schedule_tasks();
  sched_testing::FakeClock::now = 1024;
  TZQTaskScheduler::schedule_tasks();
  EXPECT_EQ(log_.count(40314), 0u);
  sched_testing::FakeClock::now = 1025;
  TZQTaskScheduler::schedule_tasks();
  EXPECT_EQ(log_.texts(40314), std::vector<std::string>{"The Cluster 'B' has not responded to Controller query message"});
  EXPECT_EQ(log_.texts(40313), std::vector<std::string>{"Local Cluster 'A' is taking over Controller Role for Tessarine 'shop'"});
  EXPECT_EQ(shop()->get_build_state(), TZQ_RUNNING);
  // The notification job is due at once: B and C hear of it in the next pass.
  TZQTaskScheduler::schedule_tasks();
  EXPECT_EQ(sorted_types(), (std::vector<std::string>{"1c78b486-0000-4000-8000-fa89d4f71edb -controller-notification", "d38af049-0000-4000-8000-e086eb7b5910 -controller-notification"}));
  EXPECT_FALSE(has_job("QUERY_FROM_STANDBY:B"));
}

TEST_F(Protocol, TwoTakeOversKeepOneNotificationJobThatRepeatsUntilAnswered) {
  // The cluster that becomes controller is the local one, A, even when the method is called on B:
  // the notifications go to B and C and none goes to A.
  cluster("B")->become_controller("shop");
  cluster("B")->become_controller("shop");
  // After two take-overs a single remove_tasks call has to leave no job of this name, and the
  // third take-over below must be able to schedule it again.
  TZQTaskScheduler::remove_tasks("CONTROLLER_NOTIFICATION:B:shop");
  EXPECT_FALSE(has_job("CONTROLLER_NOTIFICATION:B:shop"));
  cluster("B")->become_controller("shop");
  TZQTaskScheduler::schedule_tasks();
  EXPECT_EQ(sorted_types(), (std::vector<std::string>{"1c78b486-0000-4000-8000-fa89d4f71edb -controller-notification", "d38af049-0000-4000-8000-e086eb7b5910 -controller-notification"}));
  RecordingTransport::sends().clear();
  // The first round went out at 1000 and the default retry interval is 60 seconds, so neither B
  // nor C having answered, 1060 brings one more message to each.
  sched_testing::FakeClock::now = 1060;
  TZQTaskScheduler::schedule_tasks();
  EXPECT_EQ(sent().size(), 2u);
  carry_out(peer_op("-controller-notification-response", "B", {"shop"}));
  // The response only ends B's job; the next scheduler pass takes it away. C has not answered, so
  // its job stays and goes on repeating.
  TZQTaskScheduler::schedule_tasks();
  EXPECT_FALSE(has_job("CONTROLLER_NOTIFICATION:B:shop"));
  EXPECT_TRUE(has_job("CONTROLLER_NOTIFICATION:C:shop"));
  cluster("B")->become_controller("nope");
  EXPECT_EQ(log_.texts(40320), std::vector<std::string>{"Encountered unknown Tessarine 'nope'"});
}

// One row of settings text and its effect. `second_run` is the number of seconds between the first
// notification and the repeat.
struct NotificationInterval {
  const char* setting;
  const char* debug;  // the default's line, or ""
  u32 second_run;
};

// Stands apart from Protocol because the settings differ from row to row, so each run builds its
// own clock, log, model scope and transport, in the order the fixture uses.
class NotificationIntervals : public ::testing::TestWithParam<NotificationInterval> {};

TEST_P(NotificationIntervals, ZeroNegativeOrMissingGiveSixty) {
  const NotificationInterval& row = GetParam();
  sched_testing::FakeClock clock(2000);
  LogRecorder log;
  // Must come before the job is added, since the line about the default value is a debug line
  // logged while the interval is read.
  _unified_log_function__->enable_debug("res");
  BusinessModelScope scope(row.setting, "A");
  RecordingTransport transport;
  BusinessModelScope::snapshot(kModel);
  drop_jobs();
  RecordingTransport::sends().clear();
  // Only one job, for C alone, so the number of sends equals the number of times the job has run.
  Cluster::find_by_name("C")->add_job_for_controller_notification("shop");
  if (*row.debug != '\0') {
    EXPECT_TRUE(log.has_debug(row.debug));
  }
  TZQTaskScheduler::schedule_tasks();
  EXPECT_EQ(RecordingTransport::sends().size(), 1u);
  // Checks both sides of the limit. With the default of 60 there is still one message at 2059 and
  // a second at 2060; with a setting of 5 the times are 2004 and 2005.
  sched_testing::FakeClock::now = 2000 + row.second_run - 1;
  TZQTaskScheduler::schedule_tasks();
  EXPECT_EQ(RecordingTransport::sends().size(), 1u);
  sched_testing::FakeClock::now = 2000 + row.second_run;
  TZQTaskScheduler::schedule_tasks();
  EXPECT_EQ(RecordingTransport::sends().size(), 2u);
  // There is no TearDown here, so the repeating job has to be removed by hand or it would run in a
  // later test.
  drop_jobs();
}

// A negative setting is reported as '-1' whatever its value, so the line for -5 is the same as for
// a missing setting. Only 0 is reported as itself. All three fall back to 60.
INSTANTIATE_TEST_SUITE_P(
    Settings, NotificationIntervals,
    ::testing::Values(
        NotificationInterval{"", "'CONTROLLER_NOTIFICATION_RETRY_INTERVAL' is not configured or set to '-1'. So using default value of '60'", 60},
        NotificationInterval{"CONTROLLER_NOTIFICATION_RETRY_INTERVAL=0\n", "'CONTROLLER_NOTIFICATION_RETRY_INTERVAL' is not configured or set to '0'. So using default value of '60'", 60},
        NotificationInterval{"CONTROLLER_NOTIFICATION_RETRY_INTERVAL=-5\n", "'CONTROLLER_NOTIFICATION_RETRY_INTERVAL' is not configured or set to '-1'. So using default value of '60'", 60},
        NotificationInterval{"CONTROLLER_NOTIFICATION_RETRY_INTERVAL=5\n", "", 5}));

TEST_F(AtB, ANotificationCountsOnlyFromAClusterOfTheList) {
  shop()->set_controller_cluster("B");
  // D is no controller candidate of "shop", so its claim is neither accepted nor answered.
  carry_out(peer_op("-controller-notification", "D", {"shop"}));
  EXPECT_STREQ(shop()->get_controller_cluster(), "B");
  EXPECT_TRUE(RecordingTransport::sends().empty());
  // The unknown "nope" is logged and passed over without spoiling the rest: "shop" still changes
  // its controller and A still gets its one response.
  carry_out(peer_op("-controller-notification", "A", {"shop", "nope"}));
  EXPECT_STREQ(shop()->get_controller_cluster(), "A");
  EXPECT_EQ(shop()->get_build_state(), TZQ_RUNNING);
  EXPECT_EQ(sent_types(), std::vector<std::string>{"5269f4d7-0000-4000-8000-5f5bc75f0f94 -controller-notification-response"});
  EXPECT_EQ(log_.count(40316), 1u);
  // The count runs from the reset in SetUp, so it takes in everything since then, including the
  // refused notification from D.
  EXPECT_EQ(refreshes(), 2);
  // Empty name lists and an unknown name must end in a log entry, and each of these three cases
  // has its own message.
  carry_out(peer_op("-controller-notification", "A", {}));
  EXPECT_EQ(log_.count(40323), 1u);
  carry_out(peer_op("-controller-notification-response", "A", {}));
  EXPECT_EQ(log_.count(40330), 1u);
  carry_out(peer_op("-controller-notification-response", "A", {"nope"}));
  EXPECT_EQ(log_.count(40331), 1u);
}

// --- Heartbeats --------------------------------------------------------------------------

TEST_F(AtB, ASilentControllerIsTakenOverAfterIntervalTimesLimit) {
  const u32 now = HXCGetElapsedTime(1);
  shop()->set_build_state(TZQ_RUNNING);
  // Interval times limit is 60 seconds here. A silence of 55 is within it, with room for the
  // running clock to tick during the test; 62 is past it whatever the clock does.
  cluster("A")->set_last_msg_recv_time(now - 55);
  Tessarine::check_hb_from_controller();
  EXPECT_EQ(log_.count(40312), 0u);
  cluster("A")->set_last_msg_recv_time(now - 62);
  Tessarine::check_hb_from_controller();
  EXPECT_EQ(log_.texts(40312), std::vector<std::string>{"The cluster 'A' has expired heartbeat time"});
  EXPECT_EQ(log_.texts(40313), std::vector<std::string>{"Local Cluster 'B' is taking over Controller Role for Tessarine 'shop'"});
  // The take-over also reports a new state, 16, for the group of the silent cluster. Only "web" on
  // A appears; the groups of B and C are left alone.
  EXPECT_EQ(group_changes(), std::vector<std::string>{"A:web=16"});
  EXPECT_STREQ(shop()->get_controller_cluster(), "B");
  // The silent former controller is notified as well as C, so it learns of the change as soon as
  // it can be reached again.
  EXPECT_TRUE(has_job("CONTROLLER_NOTIFICATION:A:shop"));
  EXPECT_TRUE(has_job("CONTROLLER_NOTIFICATION:C:shop"));
  // Once the local cluster controls it, the silence is not taken over again.
  Tessarine::check_hb_from_controller();
  EXPECT_EQ(log_.count(40313), 1u);
}

// A daemon that did not run heard nothing: the time it was frozen is not counted as the
// controller's silence, and the credit never moves a last message past the present.
TEST_F(AtB, TheTimeTheDaemonDidNotRunIsNotCountedAsTheControllersSilence) {
  const u32 now = HXCGetElapsedTime(1);
  shop()->set_build_state(TZQ_RUNNING);
  // A silence of 111 seconds is far beyond the limit of 60. Crediting 110 of them moves the last
  // message from now - 111 to now - 1, so the check below finds no reason to take over.
  cluster("A")->set_last_msg_recv_time(now - 111);
  Cluster::credit_silence(110);
  EXPECT_GE(cluster("A")->get_last_msg_recv_time(), now - 1);
  EXPECT_LE(cluster("A")->get_last_msg_recv_time(), now);
  Tessarine::check_hb_from_controller();
  EXPECT_EQ(log_.count(40313), 0u);
  // Uncapped, this would put the last message about 49 seconds into the future and delay a real
  // take-over by as long. The upper bound reads the clock again because a second may have passed
  // since `now` was taken.
  Cluster::credit_silence(50);
  const u32 last = cluster("A")->get_last_msg_recv_time();
  EXPECT_TRUE(last >= now && last <= HXCGetElapsedTime(1)) << last << " " << now;
  // Without a stall the watch acts as before.
  cluster("A")->set_last_msg_recv_time(HXCGetElapsedTime(1) - 62);
  Tessarine::check_hb_from_controller();
  EXPECT_EQ(log_.count(40313), 1u);
}

// The watch tells the second in which the controller's silence will pass interval times limit
// (60 s here), the first whole second more than the limit after its last message, and
// nothing once the local cluster has taken the role.
TEST_F(AtB, TheWatchTellsTheSecondTheControllersSilencePassesTheLimit) {
  const u32 now = HXCGetElapsedTime(1);
  shop()->set_build_state(TZQ_RUNNING);
  cluster("A")->set_last_msg_recv_time(now - 10);
  u32 expiry = 0;
  // Returns true while there is a controller to watch and stores the second its silence becomes
  // too long. With the last message at now - 10 that is now - 10 + 61 = now + 51; with now - 59
  // below it is now + 2.
  EXPECT_TRUE(Tessarine::check_hb_from_controller(&expiry));
  EXPECT_EQ(expiry, now - 10 + 61);
  EXPECT_EQ(log_.count(40312), 0u);
  cluster("A")->set_last_msg_recv_time(now - 59);
  EXPECT_TRUE(Tessarine::check_hb_from_controller(&expiry));
  EXPECT_EQ(expiry, now + 2);
  EXPECT_EQ(log_.count(40312), 0u);
  cluster("A")->set_last_msg_recv_time(now - 62);
  // The 7 is a marker. On false the method must leave the caller's variable as it was, so the
  // value may be used only after true.
  expiry = 7;
  EXPECT_FALSE(Tessarine::check_hb_from_controller(&expiry));
  EXPECT_EQ(expiry, 7u);
  EXPECT_EQ(log_.count(40313), 1u);
  // This call returns false for another reason than the one before: the role was taken over there,
  // so no other controller is left to watch.
  EXPECT_FALSE(Tessarine::check_hb_from_controller(&expiry));
}

TEST_F(AtB, ACorrectHeartbeatIsSilentAndAFalseOneIsLogged) {
  // The model makes A the controller of "shop", so B expects its heartbeats and logs nothing. C
  // controls nothing B takes part in, which makes its heartbeat a false one.
  cluster("A")->received_controller_heartbeat();
  EXPECT_EQ(log_.count(40326), 0u);
  cluster("C")->received_controller_heartbeat();
  EXPECT_EQ(log_.texts(40326), std::vector<std::string>{"Received a false heartbeat from C cluster"});
  // B controls after a take-over; A's heartbeats do not make the backup give way.
  shop()->set_controller_cluster("B");
  shop()->set_build_state(TZQ_RUNNING);
  // B is the backup and A the preferred cluster, yet the one that runs as controller keeps the
  // role and logs that it will not start another take-over. The opposite case, where the preferred
  // cluster hears the backup, is the next test.
  cluster("A")->received_controller_heartbeat();
  EXPECT_EQ(log_.texts(40321), std::vector<std::string>{"Local cluster 'B' will NOT take over the controller role for tzq shop"});
  EXPECT_STREQ(shop()->get_controller_cluster(), "B");
}

TEST_F(Protocol, ThePreferredTakesTheRoleBackWhenItsStandbySendsHeartbeats) {
  // After a partition B controls in its own view and sends to its standby A.
  shop()->set_build_state(TZQ_RUNNING);
  // The heartbeat is logged as false, since A holds the role itself, and still has an effect:
  // being preferred, A claims the role again and schedules a notification to make B step back.
  cluster("B")->received_controller_heartbeat();
  EXPECT_EQ(log_.count(40326), 1u);
  EXPECT_EQ(log_.texts(40325), std::vector<std::string>{"Local cluster 'A' will take over the controller role for tzq shop"});
  EXPECT_TRUE(has_job("CONTROLLER_NOTIFICATION:B:shop"));
}

// Three Tessarines over A, B and C, A preferred and B backup of each.
const char* kThreeTessarines = R"({"Clusters": [{"ClusterUUID": "5269f4d7-0000-4000-8000-5f5bc75f0f94", "Name": "A", "ClusterAddresses": ["10.77.0.1"]},
                        {"ClusterUUID": "1c78b486-0000-4000-8000-fa89d4f71edb", "Name": "B", "ClusterAddresses": ["10.77.0.2"]},
                        {"ClusterUUID": "d38af049-0000-4000-8000-e086eb7b5910", "Name": "C", "ClusterAddresses": ["10.77.0.3"]}],
  "ServiceGroups": [{"GroupName": "web", "ClusterName": "A"}, {"GroupName": "app", "ClusterName": "B"},
                    {"GroupName": "db", "ClusterName": "C"}],
  "Tessarines": [{"Name": "t1", "ServiceGroupList": ["A:web", "B:app", "C:db"], "ControllerClusterList": [{"Name": "A", "value": 1}, {"Name": "B", "value": 2}]},
                 {"Name": "t2", "ServiceGroupList": ["A:web", "B:app", "C:db"], "ControllerClusterList": [{"Name": "A", "value": 1}, {"Name": "B", "value": 2}]},
                 {"Name": "t3", "ServiceGroupList": ["A:web", "B:app", "C:db"], "ControllerClusterList": [{"Name": "A", "value": 1}, {"Name": "B", "value": 2}]}]})";

// Gives one string per matching message, its names sorted and joined, such as "t1,t2,t3". The size
// of the result therefore counts messages, and the order in which jobs added their names does not
// matter. An empty vector means that no such message was sent.
std::vector<std::string> names_to(const std::string& uuid, const std::string& type) {
  std::vector<std::string> out;
  for (const Sent& s : sent()) {
    if (s.uuid != uuid || s.type != type) continue;
    std::vector<std::string> names = s.names;
    std::sort(names.begin(), names.end());
    std::string joined;
    for (const std::string& n : names) joined += (joined.empty() ? "" : ",") + n;
    out.push_back(joined);
  }
  return out;
}

// These must stay equal to the UUIDs in the models, because the transport records receivers by
// UUID and not by name.
const std::string kUuidB = "1c78b486-0000-4000-8000-fa89d4f71edb";
const std::string kUuidC = "d38af049-0000-4000-8000-e086eb7b5910";

// A controller of many Tessarines notifies each other cluster with one message a round naming
// every Tessarine that cluster has yet to answer for, not one message per Tessarine.
TEST_F(Protocol, EachRoundOfNotificationsIsOneMessagePerClusterNamingItsUnansweredTessarines) {
  BusinessModelScope::snapshot(kThreeTessarines);
  drop_jobs();
  // drop_jobs knows only the jobs of "shop", so notification jobs of this model's Tessarines are
  // looked up by their full names.
  for (const char* t : {"t1", "t2", "t3"}) {
    while (TZQTaskScheduler::find_task(("CONTROLLER_NOTIFICATION:B:" + std::string(t)).c_str()) != nullptr)
      TZQTaskScheduler::remove_tasks(("CONTROLLER_NOTIFICATION:B:" + std::string(t)).c_str());
  }
  RecordingTransport::sends().clear();
  // Three take-overs with two other clusters make six jobs, and the pass that follows must send
  // two messages and not six.
  for (const char* t : {"t1", "t2", "t3"}) cluster("A")->become_controller(t);
  TZQTaskScheduler::schedule_tasks();
  EXPECT_EQ(sent().size(), 2u);
  EXPECT_EQ(names_to(kUuidB, "-controller-notification"), std::vector<std::string>{"t1,t2,t3"});
  EXPECT_EQ(names_to(kUuidC, "-controller-notification"), std::vector<std::string>{"t1,t2,t3"});
  // B answers for two in one response; the next round names only the third to B.
  carry_out(peer_op("-controller-notification-response", "B", {"t1", "t2"}));
  // This pass lets the scheduler retire the answered jobs of t1 and t2. The sends are cleared
  // after it, so that only the round at 1060 is counted.
  TZQTaskScheduler::schedule_tasks();
  RecordingTransport::sends().clear();
  sched_testing::FakeClock::now = 1060;
  TZQTaskScheduler::schedule_tasks();
  EXPECT_EQ(sent().size(), 2u);
  // B has t3 left to answer for. C has answered nothing and is told about all three again, so an
  // answer from one cluster must not shorten the message to another.
  EXPECT_EQ(names_to(kUuidB, "-controller-notification"), std::vector<std::string>{"t3"});
  EXPECT_EQ(names_to(kUuidC, "-controller-notification"), std::vector<std::string>{"t1,t2,t3"});
  carry_out(peer_op("-controller-notification-response", "B", {"t3"}));
  TZQTaskScheduler::schedule_tasks();
  RecordingTransport::sends().clear();
  sched_testing::FakeClock::now = 1120;
  TZQTaskScheduler::schedule_tasks();
  // With every Tessarine answered, B gets no message at all, not one with an empty list.
  EXPECT_EQ(names_to(kUuidB, "-controller-notification"), std::vector<std::string>{});
  EXPECT_EQ(names_to(kUuidC, "-controller-notification"), std::vector<std::string>{"t1,t2,t3"});
  // C never answered, so its jobs are still repeating, and TearDown would not find them under the
  // names in kJobs.
  for (const char* t : {"t1", "t2", "t3"}) {
    while (TZQTaskScheduler::find_task(("CONTROLLER_NOTIFICATION:C:" + std::string(t)).c_str()) != nullptr)
      TZQTaskScheduler::remove_tasks(("CONTROLLER_NOTIFICATION:C:" + std::string(t)).c_str());
  }
}

// The notified cluster answers a notification of several Tessarines with one response and
// refreshes the discovery once.
TEST_F(AtB, ANotificationOfSeveralTessarinesGetsOneResponse) {
  BusinessModelScope::snapshot(kThreeTessarines);
  RecordingTransport::sends().clear();
  // Set again after the snapshot, so that the check below counts only the refreshes of the
  // notification itself.
  refreshes() = 0;
  carry_out(peer_op("-controller-notification", "A", {"t1", "t2", "t3"}));
  EXPECT_EQ(sent().size(), 1u);
  EXPECT_EQ(names_to("5269f4d7-0000-4000-8000-5f5bc75f0f94", "-controller-notification-response"),
            std::vector<std::string>{"t1,t2,t3"});
  EXPECT_EQ(refreshes(), 1);
  for (const char* t : {"t1", "t2", "t3"}) EXPECT_STREQ(Tessarine::find(t)->get_controller_cluster(), "A") << t;
}

// Crossed take-overs: A, preferred and controller, keeps the role when the backup's
// notification arrives, answers it, notifies every other cluster again at once (C may have
// followed B) and until each answers, and takes the role back on the backup's next heartbeat.
TEST_F(Protocol, ThePreferredControllerKeepsTheRoleAgainstACrossedNotification) {
  cluster("A")->become_controller("shop");
  ASSERT_STREQ(shop()->get_controller_cluster(), "A");
  ASSERT_EQ(shop()->get_build_state(), TZQ_RUNNING);
  // The take-over scheduled notification jobs of its own. They are removed so that the jobs found
  // further down can come only from handling B's message.
  drop_jobs();
  RecordingTransport::sends().clear();
  carry_out(peer_op("-controller-notification", "B", {"shop"}));
  EXPECT_STREQ(shop()->get_controller_cluster(), "A");
  // No scheduler pass has run, so all three messages were sent while the notification was being
  // handled, in this order: the response to B first, then A's own claim to B and C. The jobs
  // checked below are there for the repeats.
  EXPECT_EQ(sent_types(), (std::vector<std::string>{"1c78b486-0000-4000-8000-fa89d4f71edb -controller-notification-response",
                                                    "1c78b486-0000-4000-8000-fa89d4f71edb -controller-notification", "d38af049-0000-4000-8000-e086eb7b5910 -controller-notification"}));
  EXPECT_TRUE(has_job("CONTROLLER_NOTIFICATION:B:shop"));
  EXPECT_TRUE(has_job("CONTROLLER_NOTIFICATION:C:shop"));
  drop_jobs();
  cluster("B")->received_controller_heartbeat();
  EXPECT_EQ(log_.texts(40325), std::vector<std::string>{"Local cluster 'A' will take over the controller role for tzq shop"});
  EXPECT_TRUE(has_job("CONTROLLER_NOTIFICATION:B:shop"));
  // Still finding out who controls (not running): the notification is taken as ever.
  shop()->set_build_state(TZQ_DISCOVERING_CONTROLLER);
  carry_out(peer_op("-controller-notification", "B", {"shop"}));
  EXPECT_STREQ(shop()->get_controller_cluster(), "B");
  EXPECT_EQ(shop()->get_build_state(), TZQ_RUNNING);
}

// A controller that hands the role over fails its running task at once, naming the cluster
// that took it: nobody answers that task's subtasks any more. Keeping the role, or a task that
// already ended, changes nothing.
TEST_F(Protocol, AControllerThatLosesTheRoleFailsItsRunningTaskNamingTheNewController) {
  struct Row {
    const char* name;
    bool preferred_running;  // A controls and runs: it keeps the role against B's notification
    bool task_ended;
    s32 want_state;
  } rows[] = {
      {"handed over", false, false, TASK_FAILED},
      {"kept by the preferred", true, false, TASK_IN_PROGRESS},
      {"task already complete", false, true, TASK_COMPLETE},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // An earlier row may have left B as controller, so each row first gives the role back to A.
    // The state set next decides whether A keeps it (running) or yields to B (discovering).
    cluster("A")->become_controller("shop");
    shop()->set_build_state(r.preferred_running ? TZQ_RUNNING : TZQ_DISCOVERING_CONTROLLER);
    Task* t = Task::create("Tessarine", "shop", "Start", nullptr, 0);
    t->set_state(TASK_IN_PROGRESS);
    ASSERT_TRUE(shop()->add_task(t->get_task_id(), t));
    // Ended before the notification arrives: the hand-over takes place, but a finished task must
    // stay complete and get no error message.
    if (r.task_ended) t->complete();
    carry_out(peer_op("-controller-notification", "B", {"shop"}));
    EXPECT_EQ(t->get_state(), r.want_state);
    if (r.want_state == TASK_FAILED) {
      EXPECT_STREQ(t->get_error_message(), "Cluster B took over the controller role");
      // An assertion and not an expectation, because back() on an empty list would be undefined.
      ASSERT_FALSE(t->get_progress_msgs().empty());
      EXPECT_NE(t->get_progress_msgs().back().find("failed as cluster <b>B</b> took over the controller role"),
                std::string::npos)
          << t->get_progress_msgs().back();
    } else {
      EXPECT_EQ(t->get_error_message(), nullptr);
    }
    // The task must not stay in progress on "shop", or the next row would not start from a
    // Tessarine without a running task.
    shop()->clear_in_progress_task();
    drop_jobs();
  }
}

TEST_F(Protocol, HeartbeatsGoOncePerStandbyAlsoWhileTheControllerWaitsForItsAnswer) {
  // Still waiting for the standby's answer: the standby hears from its controller all the same.
  shop()->set_build_state(TZQ_DISCOVERING_CONTROLLER);
  // B is the only receiver in both states. C belongs to "shop" but is no standby, and A does not
  // send to itself.
  Tessarine::send_hb_to_standby();
  ASSERT_EQ(RecordingTransport::sends().size(), 1u);
  EXPECT_EQ(RecordingTransport::sends()[0].uuid, "1c78b486-0000-4000-8000-fa89d4f71edb");
  RecordingTransport::sends().clear();
  shop()->set_build_state(TZQ_RUNNING);
  Tessarine::send_hb_to_standby();
  ASSERT_EQ(RecordingTransport::sends().size(), 1u);
  EXPECT_EQ(RecordingTransport::sends()[0].uuid, "1c78b486-0000-4000-8000-fa89d4f71edb");
  EXPECT_NE(RecordingTransport::sends()[0].text.find("\"-controller-hb\""), std::string::npos);
  EXPECT_NE(RecordingTransport::sends()[0].text.find("\"ObjectCache\""), std::string::npos);
}

TEST_F(Protocol, AClusterThatMissedThePrechecksIsAskedForItsStatesAMinuteLater) {
  cluster("C")->add_job_to_query_tier();
  // The second request must not lead to a second query: at 1060, a full 60 seconds after the
  // start, one message is expected, and at 1059 none.
  cluster("C")->add_job_to_query_tier();
  TZQTaskScheduler::schedule_tasks();
  sched_testing::FakeClock::now = 1059;
  TZQTaskScheduler::schedule_tasks();
  EXPECT_TRUE(RecordingTransport::sends().empty());
  sched_testing::FakeClock::now = 1060;
  TZQTaskScheduler::schedule_tasks();
  EXPECT_EQ(sent_types(), std::vector<std::string>{"d38af049-0000-4000-8000-e086eb7b5910 -request-state-update"});
  TZQTaskScheduler::schedule_tasks();
  EXPECT_FALSE(has_job("QUERY_UNREACHABLE_TIERS:C"));
}

TEST_F(Protocol, TheSnapshotSchedulesTheHeartbeatJobsOfAController) {
  // SetUp has already dropped the jobs of its own snapshot, so the model is loaded again to see
  // what it schedules.
  BusinessModelScope::snapshot(kModel);
  EXPECT_TRUE(has_job("HB_TO_STANDBY"));
  EXPECT_TRUE(has_job("HB_FROM_CONTROLLER"));
}

TEST_F(AtC, ACommunicatorHasNoHeartbeatJobs) {
  // Loaded again as in the test for A: after SetUp's clean-up the absence of the jobs would prove
  // nothing without a new snapshot.
  BusinessModelScope::snapshot(kModel);
  EXPECT_FALSE(has_job("HB_TO_STANDBY"));
  EXPECT_FALSE(has_job("HB_FROM_CONTROLLER"));
}

// C is a one-host virtual-machine cluster here: it tells the controller it is alive.
TEST(VmLiveness, AVirtualMachineClusterSendsAliveToItsControllersAtHalfTheInterval) {
  for (const char* settings : {"", "HB_INTERVAL=10\n"}) {
    SCOPED_TRACE(settings);
    LogRecorder log;
    BusinessModelScope scope(settings, "C");
    VirtualMachine::init();
    RecordingTransport transport;
    std::string model = kModel;
    // The new sections go in just before the last closing brace, which keeps them at the top level
    // of the JSON text. The host ties C to the machine "vm-c" by its VirtualMachineID, and that is
    // what makes get_vm() non-null below.
    model.insert(model.rfind('}'), R"(, "VirtualMachines": [{"Id": "vm-c", "Name": "dc:vmc", "Platform": "p", "Type": "t"}],
      "Hosts": [{"ClusterUUID": "d38af049-0000-4000-8000-e086eb7b5910", "NodeName": "c1", "HostID": "hc", "VirtualMachineID": "vm-c"}])");
    BusinessModelScope::snapshot(model);
    drop_jobs();
    ASSERT_NE(Cluster::find_by_name("C")->get_vm(), nullptr);
    // Half of the heartbeat interval: 30 seconds for the default of 60, 5 for a setting of 10. The
    // two seconds on either side allow for the clock ticking on; with the default nothing is sent
    // after 28 seconds, and "-alive" goes out after 32.
    const u32 half = *settings == '\0' ? 30 : 5;
    const u32 now = HXCGetElapsedTime(1);
    RecordingTransport::sends().clear();
    Cluster::last_hb_sent_time = now - (half - 2);
    Cluster::heartbeat_with_controllers();
    EXPECT_TRUE(RecordingTransport::sends().empty());
    Cluster::last_hb_sent_time = now - (half + 2);
    Cluster::heartbeat_with_controllers();
    EXPECT_EQ(sent_types(), std::vector<std::string>{"5269f4d7-0000-4000-8000-5f5bc75f0f94 -alive"});
    // Sending must also move the time of the last heartbeat forward, otherwise every later call
    // would send again.
    EXPECT_GE(Cluster::last_hb_sent_time, now);
    VirtualMachine::destroy();
  }
}

// A silent virtual-machine cluster is reported once by its controller, which asks the tier
// script for the machine's state on behalf of its group (the script is a double).
TEST(VmLiveness, TheControllerReportsASilentMachineClusterOnceAndAsksForTheMachine) {
  script_doubles::Doubles d;
  ASSERT_TRUE(d.dir.ok());
  // The checks run in a body that returns 0 when it gets through. Each CHECK_OR has a number of
  // its own, from 2 to 9, so that the status can tell which one failed.
  int status = script_doubles::with_doubles(d, [&] {
    LogRecorder log;
    BusinessModelScope scope("", "A");
    VirtualMachine::init();
    RecordingTransport transport;
    std::string model = kModel;
    model.insert(model.rfind('}'), R"(, "VirtualMachines": [{"Id": "vm-c", "Name": "dc:vmc", "Platform": "p", "Type": "t"}],
      "Hosts": [{"ClusterUUID": "d38af049-0000-4000-8000-e086eb7b5910", "NodeName": "c1", "HostID": "hc", "VirtualMachineID": "vm-c"}])");
    BusinessModelScope::snapshot(model);
    drop_jobs();
    Cluster* c = Cluster::find_by_name("C");
    CHECK_OR(2, c->get_vm() != nullptr);
    const u32 now = HXCGetElapsedTime(1);
    // Within ten seconds of the last check nothing is looked at.
    Cluster::last_check_time = now;
    c->set_last_msg_recv_time(now - 100);
    Cluster::check_hb_status();
    CHECK_OR(3, log.count(40312) == 0);
    Cluster::last_check_time = now - 11;
    c->set_last_msg_recv_time(now - 55);
    Cluster::check_hb_status();
    CHECK_OR(4, log.count(40312) == 0);
    const std::string fifo = d.dir / "done";
    // The script double reports its end through this pipe. Both the pipe and DONE have to exist
    // before check_hb_status starts the script. Reading the pipe waits until a writer has opened
    // and closed it, so the recorded arguments are looked at only after the script has written
    // "done".
    mkfifo(fifo.c_str(), 0600);
    setenv("DONE", fifo.c_str(), 1);
    Cluster::last_check_time = now - 11;
    c->set_last_msg_recv_time(now - 62);
    Cluster::check_hb_status();
    CHECK_OR(5, read_text(fifo) == "done\n");
    unsetenv("DONE");
    CHECK_OR(6, log.texts(40312) == std::vector<std::string>{"The cluster 'C' has expired heartbeat time"});
    CHECK_OR(7, !c->get_hb_status());
    CHECK_OR(8, d.recorded().find("--action\nquery\n") != std::string::npos);
    // Not again until it talks.
    Cluster::last_check_time = now - 11;
    Cluster::check_hb_status();
    CHECK_OR(9, log.count(40312) == 1);
    VirtualMachine::destroy();
    return 0;
  });
  EXPECT_RAN(status);
}

}  // namespace
