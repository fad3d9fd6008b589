// Tessarine operations at the intake: the existence and sender questions come before the
// handler for what is received, never for what the queue carries out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/common/ModelTesting.h"
#include "lib/daemon/DaemonTesting.h"
#include "lib/daemon/Intake.h"

using daemon_testing::Answer;
using daemon_testing::ask;

namespace {

struct IntakeTessarine : ::testing::Test {
  model_testing::LogRecorder logs;
  model_testing::BusinessModelScope model;
  void SetUp() override {
    model_testing::BusinessModelScope::snapshot(R"({
      "Clusters": [{"ClusterUUID": "c66653cf-0000-4000-8000-e5e0483a8874", "Name": "local"}, {"ClusterUUID": "39d19921-0000-4000-8000-e31d0cf90361", "Name": "a"},
                   {"ClusterUUID": "52863068-0000-4000-8000-aeb66779deab", "Name": "c"}],
      "ServiceGroups": [{"GroupName": "g1", "ClusterName": "local"}, {"GroupName": "g2", "ClusterName": "a"}],
      "Tessarines": [{"Name": "shop", "ServiceGroupList": ["local:g1", "a:g2"], "ControllerCluster": "a"}]})");
  }
  void TearDown() override { tzqd::release_intake(); }
};

std::string tool(const char* type, const char* name = "shop") {
  return std::string(R"({"OperationType": ")") + type + R"(", "ObjectType": "Tessarine", "CLIOperation": 1,
    "ObjectNames": [")" + name + "\"]}";
}

std::string peer(const char* type, const char* source) {
  return std::string(R"({"OperationType": ")") + type + R"(", "ObjectType": "Tessarine", "SourceCluster": ")" +
         source + R"(", "ObjectNames": ["shop"]})";
}

TEST_F(IntakeTessarine, AToolsStartOrStopNeedsTheTessarineAndAClusterOfIt) {
  Answer unknown(ask(tool("-start", "nope")));
  ASSERT_EQ(unknown.ids(), std::vector<int>{40242});
  EXPECT_EQ(unknown.records[0].message, "Tessarine nope does not exist");
  EXPECT_EQ(unknown.exit_code, -1);
  Answer outsider(ask(tool("-stop"), "52863068-0000-4000-8000-aeb66779deab", "10.0.0.3"));
  ASSERT_EQ(outsider.ids(), std::vector<int>{30068});
  EXPECT_EQ(outsider.records[0].message, "User 52863068-0000-4000-8000-aeb66779deab does not have access");
  // A local tool speaks for the local cluster, which holds g1: the controller a is named.
  std::string redirect = ask(tool("-start"));
  EXPECT_NE(redirect.find("ControllerClusters"), std::string::npos) << redirect;
  EXPECT_EQ(logs.count(40267), 1u);
  // Other operations reach the handler unasked.
  Answer online(ask(tool("-online", "nope"), "39d19921-0000-4000-8000-e31d0cf90361", "10.0.0.2"));
  EXPECT_EQ(online.ids(), std::vector<int>{30068});  // not a view a peer's tool may send
  Answer local_online(ask(tool("-online", "nope")));
  EXPECT_EQ(local_online.ids(), std::vector<int>{40228});
  EXPECT_EQ(local_online.exit_code, 1);
}

TEST_F(IntakeTessarine, APeersStartIsAskedAtArrivalAndCarriedOutFromTheQueue) {
  // Refused at arrival, and never queued for later.
  Answer outsider(ask(peer("-start", "c"), "52863068-0000-4000-8000-aeb66779deab", "10.0.0.3"));
  EXPECT_EQ(outsider.ids(), std::vector<int>{30068});
  Answer list(ask(R"({"OperationType": "-list", "ObjectType": "Tessarine", "SourceCluster": "c", "IsOperationList": 1,
    "OperationList": [{"OperationType": "-stop", "ObjectType": "Tessarine", "SourceCluster": "c", "ObjectNames": ["shop"]}]})",
                  "52863068-0000-4000-8000-aeb66779deab", "10.0.0.3"));
  const size_t before = tzqd::queued_operations();
  EXPECT_EQ(before, 0u);
  std::string ack = ask(peer("-start", "a"), "39d19921-0000-4000-8000-e31d0cf90361", "10.0.0.2");
  EXPECT_NE(ack.find("\"-ack\""), std::string::npos) << ack;
  EXPECT_NE(ack.find("\"ServiceGroup\""), std::string::npos) << ack;
  ASSERT_EQ(tzqd::queued_operations(), before + 1);
  // The queue carries it out without the questions: here, on a daemon that is not the
  // controller, the redirect is made for nobody.
  logs.clear();
  tzqd::process_message_queue();
  EXPECT_EQ(tzqd::queued_operations(), 0u);
  EXPECT_EQ(logs.count(40267), 1u);
}

}  // namespace
