// The "Cluster" operations on the daemon's road: a peer's controller query is acknowledged on
// receipt, carried out on the next turn and answered with a peer operation of its own; a
// heartbeat from the controller keeps the standby from taking over.
#include <gtest/gtest.h>

#include <string>

#include "lib/common/Cluster.h"
#include "lib/common/ModelTesting.h"
#include "lib/common/ObjectCache.h"
#include "lib/common/Tessarine.h"
#include "lib/daemon/Intake.h"
#include "lib/platform/HXCSystem.h"
#include "lib/schedtasks/TZQTaskScheduler.h"

namespace {

// Plays peer A talking to this daemon, which takes B's part, by handing request texts straight to
// process_message_internal with A's cluster id as the sender. A call of process_message_queue
// stands for the next loop turn, so each test can look at the state before and after a queued
// operation is performed. What the daemon sends to peers lands in the recording transport's shared
// list. In the model, shop lists A first and B second as controllers, which makes B the standby
// that takes over when A falls silent.
const char* kModel = R"({"Clusters": [{"ClusterUUID": "5269f4d7-0000-4000-8000-5f5bc75f0f94", "Name": "A", "ClusterAddresses": ["10.77.0.1"]},
                        {"ClusterUUID": "1c78b486-0000-4000-8000-fa89d4f71edb", "Name": "B", "ClusterAddresses": ["10.77.0.2"]}],
  "ServiceGroups": [{"GroupName": "web", "ClusterName": "A"}, {"GroupName": "app", "ClusterName": "B"}],
  "Tessarines": [{"Name": "shop", "ServiceGroupList": ["A:web", "B:app"],
                  "ControllerClusterList": [{"Name": "A", "value": 1}, {"Name": "B", "value": 2}]}]})";

struct IntakeCluster : ::testing::Test {
  model_testing::LogRecorder logs;
  model_testing::BusinessModelScope model{"", "B"};
  model_testing::RecordingTransport transport;
  void SetUp() override {
    // The steps, the recorded sends and the scheduler's jobs are static state that outlives a
    // test, so SetUp sets them afresh and TearDown puts them back.
    ObjectCache::DaemonSteps steps;
    steps.refresh_discovery = [] {};
    // The heartbeat step passes straight to the sender's cluster object, which is how a queued
    // "-controller-hb" reaches A's record here.
    steps.received_controller_heartbeat = [](Cluster* sender) { sender->received_controller_heartbeat(); };
    ObjectCache::set_daemon_steps(steps);
    model_testing::BusinessModelScope::snapshot(kModel);
    model_testing::RecordingTransport::sends().clear();
  }
  void TearDown() override {
    tzqd::release_intake();
    for (const char* job : {"HB_TO_STANDBY", "HB_FROM_CONTROLLER"}) TZQTaskScheduler::remove_tasks(job);
    ObjectCache::set_daemon_steps(ObjectCache::DaemonSteps());
  }
  // Answers are new[] texts owned by the caller. A null one becomes "(null)", so a later find
  // fails an expectation instead of reading a null pointer.
  static std::string take(char* text) {
    std::string out = text != nullptr ? text : "(null)";
    delete[] text;
    return out;
  }
};

TEST_F(IntakeCluster, AQueryIsAcknowledgedThenAnsweredOnTheNextTurn) {
  const std::string query =
      R"({"OperationType":"-controller-query","ObjectType":"Cluster","SourceCluster":"A","ObjectNames":["shop"]})";
  std::string ack = take(tzqd::process_message_internal(query.c_str(), "5269f4d7-0000-4000-8000-5f5bc75f0f94", "10.77.0.1"));
  EXPECT_NE(ack.find("\"-ack\""), std::string::npos);
  EXPECT_NE(ack.find("\"Cluster\""), std::string::npos);
  EXPECT_EQ(tzqd::queued_operations(), 1u);
  // The acknowledgement is only the returned text; the reply to the query is a separate operation
  // sent to A once the queue is performed.
  EXPECT_TRUE(model_testing::RecordingTransport::sends().empty());
  tzqd::process_message_queue();
  ASSERT_EQ(model_testing::RecordingTransport::sends().size(), 1u);
  const auto& sent = model_testing::RecordingTransport::sends()[0];
  EXPECT_EQ(sent.uuid, "5269f4d7-0000-4000-8000-5f5bc75f0f94");
  EXPECT_NE(sent.text.find("\"-controller-response\""), std::string::npos);
  EXPECT_NE(sent.text.find("\"ControllerCluster\""), std::string::npos);
}

TEST_F(IntakeCluster, AQueryNamingAnotherSourceIsRefused) {
  // The request names B as its source while the sender's id is A's, so it is refused on arrival
  // and never queued.
  const std::string query =
      R"({"OperationType":"-controller-query","ObjectType":"Cluster","SourceCluster":"B","ObjectNames":["shop"]})";
  std::string answer = take(tzqd::process_message_internal(query.c_str(), "5269f4d7-0000-4000-8000-5f5bc75f0f94", "10.77.0.1"));
  EXPECT_NE(answer.find("does not have access"), std::string::npos);
  EXPECT_EQ(tzqd::queued_operations(), 0u);
}

TEST_F(IntakeCluster, TheControllersHeartbeatKeepsTheStandbyFromTakingOver) {
  Tessarine* shop = Tessarine::find("shop");
  ASSERT_NE(shop, nullptr);
  shop->set_build_state(TZQ_RUNNING);
  Cluster* a = Cluster::find_by_name("A");
  // Puts A's last message far enough back for a takeover; the same value brings one about at the
  // end of this test, when no heartbeat follows it.
  a->set_last_msg_recv_time(HXCGetElapsedTime(1) - 100);
  const std::string hb = R"({"OperationType":"-controller-hb","ObjectType":"ObjectCache","SourceCluster":"A"})";
  take(tzqd::process_message_internal(hb.c_str(), "5269f4d7-0000-4000-8000-5f5bc75f0f94", "10.77.0.1"));
  tzqd::process_message_queue();
  Tessarine::check_hb_from_controller();
  EXPECT_EQ(logs.count(40326), 0u);
  EXPECT_EQ(logs.count(40313), 0u);
  EXPECT_STREQ(shop->get_controller_cluster(), "A");
  // Without it, the silence is taken over.
  a->set_last_msg_recv_time(HXCGetElapsedTime(1) - 100);
  Tessarine::check_hb_from_controller();
  EXPECT_EQ(logs.count(40313), 1u);
  EXPECT_STREQ(shop->get_controller_cluster(), "B");
  // TearDown does not remove this job name, so the test that causes the takeover clears it itself.
  TZQTaskScheduler::remove_tasks("CONTROLLER_NOTIFICATION:A:shop");
}

}  // namespace
