// Service-group and task operations through the intake: a peer's request is acknowledged at
// once and carried out on the next loop turn, a tool's at once.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "lib/common/ModelTesting.h"
#include "lib/common/Subtask.h"
#include "lib/common/TZQOperation.h"
#include "lib/common/Task.h"
#include "lib/daemon/DaemonTesting.h"
#include "lib/daemon/Intake.h"

namespace {

using daemon_testing::Answer;
using daemon_testing::ask;

// Sends service-group and task operations through the intake and watches the answer, the queue
// length and the operations sent on to peers. The daemon is "local", while the group web lives on
// c3 and the controller of T is c2, so a request from c2 about web has to travel on to c3. Peer
// requests need a process_message_queue call before they have an effect; tool requests are
// complete when ask returns.
struct GroupIntake : ::testing::Test {
  model_testing::LogRecorder logs;
  model_testing::BusinessModelScope model;
  model_testing::RecordingTransport peers;
  void SetUp() override {
    Task::init();
    Subtask::init();
    model_testing::BusinessModelScope::snapshot(R"({
      "Clusters": [{"ClusterUUID": "e4774cdd-0000-4000-8000-a0793f86414e", "Name": "local"}, {"ClusterUUID": "270c1b08-0000-4000-8000-4f3f146eb578", "Name": "c2"},
                   {"ClusterUUID": "532a7b8e-0000-4000-8000-0328a8d05a8e", "Name": "c3"}],
      "ServiceGroups": [{"GroupName": "web", "ClusterName": "c3"}],
      "Tessarines": [{"Name": "T", "ServiceGroupList": ["c3:web"], "ControllerCluster": "c2"}]})");
  }
  void TearDown() override {
    // The intake goes first, so no queued operation is left when subtasks and then tasks are
    // destroyed, the reverse of SetUp.
    tzqd::release_intake();
    Subtask::destroy();
    Task::destroy();
  }
  // Gives "(none)" when the text does not parse, the key is absent or its value is not a string.
  // The value is copied out before the parsed list is freed.
  static std::string field(const std::string& text, const char* key) {
    bool bad = false;
    std::unique_ptr<NVList> l(ObjectCache::extract_one_object(text.c_str(), &bad));
    NVElem* e = l != nullptr ? l->inquire(key) : nullptr;
    return e != nullptr && e->vtype() == VTYPE_STR ? e->getstr() : "(none)";
  }
};

TEST_F(GroupIntake, APeersOnlineIsAcknowledgedAndInitiatedOnTheNextTurn) {
  std::string answer = ask(R"({"OperationType": "-online", "ObjectType": "ServiceGroup", "SourceCluster": "c2",
                               "ObjectNames": ["c3:web"]})",
                           "270c1b08-0000-4000-8000-4f3f146eb578", "127.0.0.1");
  EXPECT_EQ(field(answer, "OperationType"), "-ack");
  EXPECT_EQ(field(answer, "ObjectType"), "ServiceGroup");
  EXPECT_EQ(tzqd::queued_operations(), 1u);
  EXPECT_TRUE(peers.sends().empty());
  tzqd::process_message_queue();
  ASSERT_EQ(peers.sends().size(), 1u);
  // The operation goes to c3, the owner of web, and names "local" as its source rather than c2,
  // because a receiver refuses a source that does not match the sender.
  EXPECT_EQ(peers.sends()[0].uuid, "532a7b8e-0000-4000-8000-0328a8d05a8e");
  EXPECT_EQ(field(peers.sends()[0].text, "OperationType"), "-online");
  EXPECT_EQ(field(peers.sends()[0].text, "SourceCluster"), "local");
}

TEST_F(GroupIntake, ToolsAreAnsweredAtOnce) {
  Answer online(ask(R"({"OperationType": "-online", "ObjectType": "ServiceGroup", "CLIOperation": 1,
                         "ObjectNames": ["c3:nosuch"]})"));
  EXPECT_EQ(online.ids(), std::vector<int>{50056});
  EXPECT_EQ(online.exit_code, 1);
  // The task list is a view another cluster's tool may ask for.
  Answer tasks(ask(R"({"OperationType": "-display", "ObjectType": "Task", "CLIOperation": 1})", "270c1b08-0000-4000-8000-4f3f146eb578", "10.0.0.2"));
  // There are no tasks, so the view has no records and exit code 1. The empty id list shows that
  // the sender was let in, since a refusal would carry 30068.
  EXPECT_TRUE(tasks.ids().empty());
  EXPECT_EQ(tasks.exit_code, 1);
  Answer refused(ask(R"({"OperationType": "-update-subtasks", "ObjectType": "Task", "CLIOperation": 1,
                          "Objects": []})",
                     "270c1b08-0000-4000-8000-4f3f146eb578", "10.0.0.2"));
  EXPECT_EQ(refused.ids(), std::vector<int>{30068});
  // None of the three tool requests was queued, whether it was performed or refused.
  EXPECT_EQ(tzqd::queued_operations(), 0u);
}

}  // namespace
