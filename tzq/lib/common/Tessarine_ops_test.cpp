// The operations on Tessarines: the intake's two questions, the sender to one cluster and the
// handler with its start, stop, flush and global-group state answer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/common/Cluster.h"
#include "lib/common/ModelTesting.h"
#include "lib/common/ObjectCache.h"
#include "lib/common/ServiceGroup.h"
#include "lib/common/TZQOperation.h"
#include "lib/common/Tessarine.h"
#include "lib/commoncmd/HostConfig.h"
#include "lib/primitives/NVList.h"

namespace {

using model_testing::BusinessModelScope;
using model_testing::LogRecorder;
using model_testing::RecordingTransport;

// shop: g1 on local, g2 on a, db (global, remote cluster b) on local. c holds nothing.
const char kModel[] = R"({
  "Clusters": [{"ClusterUUID": "u0", "Name": "local"}, {"ClusterUUID": "ua", "Name": "a"},
               {"ClusterUUID": "ub", "Name": "b"}, {"ClusterUUID": "uc", "Name": "c"}],
  "ServiceGroups": [{"GroupName": "g1", "ClusterName": "local"}, {"GroupName": "g2", "ClusterName": "a"},
                    {"GroupName": "db", "ClusterName": "local", "GlobalFlag": 1, "RemoteClusterName": "b"}],
  "Tessarines": [{"Name": "shop", "ServiceGroupList": ["local:g1", "a:g2", "local:db"], "ControllerCluster": "local"}]})";

TZQOperation* op(const std::string& json) {
  bool bad = false;
  NVList* data = ObjectCache::extract_one_object(json.c_str(), &bad);
  TZQOperation* o = TZQOperation::create_from_JSON_data(data);
  delete data;
  return o;
}

std::string operation(const char* type, const char* names, bool cli) {
  return std::string(R"({"OperationType": ")") + type + R"(", "ObjectType": "Tessarine", "ObjectNames": )" +
         names + (cli ? R"(, "CLIOperation": 1})" : R"(, "SourceCluster": "a"})");
}

std::string gstate_ack(const char* tzq, int state) {
  return std::string(R"({"OperationType": "-globalsgstate-ack", "ObjectType": "Tessarine", "SourceCluster": "b",
    "Objects": [{"ObjectName": "GlobalSgState", "Attributes": [{"AttributeName": "GSTATE", "Value": )") +
         std::to_string(state) + R"(}, {"AttributeName": "TzqName", "Value": ")" + tzq + R"("}]}]})";
}

class TessarineOps : public ::testing::Test {
 protected:
  void SetUp() override { BusinessModelScope::snapshot(kModel); }
  bool exists(const std::string& json, bool cli) {
    TZQOperation* o = op(json);
    bool r = Tessarine::is_exist(o, cli);
    TZQOperation::destroy_and_delete(o);
    return r;
  }
  bool authorized(const std::string& json, bool cli, const char* id) {
    TZQOperation* o = op(json);
    bool r = Tessarine::is_authorized(o, cli, id);
    TZQOperation::destroy_and_delete(o);
    return r;
  }
  BusinessModelScope model_;
};

TEST_F(TessarineOps, OnlyAToolsStartOrStopMustNameARegisteredTessarine) {
  EXPECT_FALSE(exists(operation("-start", R"(["nope"])", true), true));
  EXPECT_FALSE(exists(operation("-stop", R"(["nope"])", true), true));
  EXPECT_TRUE(exists(operation("-start", R"(["SHOP"])", true), true));
  EXPECT_TRUE(exists(operation("-start", R"(["nope"])", false), false));
  EXPECT_TRUE(exists(operation("-flush", R"(["nope"])", true), true));
  EXPECT_TRUE(exists(operation("-display", R"(["nope"])", true), true));
  // Another count of names is refused by the handler itself.
  EXPECT_TRUE(exists(operation("-start", R"(["nope", "shop"])", true), true));
  EXPECT_TRUE(Tessarine::is_exist(nullptr, true));
}

TEST_F(TessarineOps, StartStopAndPeerFlushNeedAClusterHoldingAMember) {
  struct Row {
    const char* type;
    bool cli;
    const char* id;
    bool allowed;
  } rows[] = {
      {"-start", true, "ua", true},   {"-start", true, "uc", false}, {"-stop", true, "ub", false},
      {"-stop", true, "u0", true},    {"-start", true, "root", true}, {"-start", true, nullptr, false},
      {"-start", false, "uc", false}, {"-stop", false, "ua", true},  {"-flush", false, "uc", false},
      {"-flush", false, "ua", true},  {"-flush", true, "uc", true},  {"-display", true, "uc", true},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(authorized(operation(r.type, R"(["shop"])", r.cli), r.cli, r.id), r.allowed)
        << r.type << " cli " << r.cli << " from " << (r.id != nullptr ? r.id : "(none)");
  }
  EXPECT_FALSE(authorized(operation("-start", R"(["nope"])", true), true, "ua"));
}

TEST_F(TessarineOps, AGlobalStateAnswerCountsOnlyFromTheRemoteClusterOfAGlobalMember) {
  EXPECT_TRUE(authorized(gstate_ack("shop", 0), false, "ub"));
  EXPECT_FALSE(authorized(gstate_ack("shop", 0), false, "ua"));
  EXPECT_FALSE(authorized(gstate_ack("shop", 0), true, "uc"));
  // Nothing to answer for: the handler only logs it.
  EXPECT_TRUE(authorized(gstate_ack("nope", 0), false, "uc"));
}

TEST_F(TessarineOps, DispatchToClusterSendsTheOperationWithItsSource) {
  RecordingTransport transport;
  Tessarine* t = Tessarine::find("shop");
  TZQOperation* o = TZQOperation::create("-flush", "Tessarine");
  EXPECT_FALSE(t->dispatch_to_cluster(o, "nowhere", "shop"));
  EXPECT_FALSE(t->dispatch_to_cluster(nullptr, "a", "shop"));
  EXPECT_TRUE(RecordingTransport::sends().empty());
  ASSERT_TRUE(t->dispatch_to_cluster(o, "a", "shop"));
  ASSERT_EQ(RecordingTransport::sends().size(), 1u);
  EXPECT_EQ(RecordingTransport::sends()[0].uuid, "ua");
  TZQOperation* sent = op(RecordingTransport::sends()[0].text);
  ASSERT_NE(sent, nullptr);
  EXPECT_STREQ(sent->get_operation_type(), "-flush");
  EXPECT_STREQ(sent->get_source_cluster(), "local");
  EXPECT_STREQ(sent->get_first_object_name(), "shop");
  EXPECT_NE(sent->get_source_major_min_version(), -1);
  TZQOperation::destroy_and_delete(sent);
  TZQOperation::destroy_and_delete(o);
}

}  // namespace
