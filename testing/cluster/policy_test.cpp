// Fault policies over three daemons: A controls the Tessarine "shop" of A:web > B:app > C:db.
// A fault or a recovery of C:db that C's product reports reaches A, A's policies act on the
// parents in the other clusters, each cluster's daemon carries out what it is asked, and the
// reported outcome climbs further.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <chrono>
#include <string>
#include <thread>
#include <thread>
#include <vector>

#include "cluster/scenario.h"

namespace {

using cluster_test::ClusterNode;
using cluster_test::Scenario;
using cluster_test::Settings;

const cluster_test::Build kBuild{TZQD_BIN, QLNS_PROFILE_TOOL, QLNSAT_LIB_DIR, TZQSIM_STANDINS};
constexpr size_t npos = std::string::npos;

std::string id(int number) { return "Q-16-25-" + std::to_string(number); }

// A's decision about a group's reported state (the controller's state machine).
std::string state_line(const std::string& group, const std::string& word) {
  return "The service group '" + group + "' state is " + word + ".";
}

// Every daemon's log and the tier script's runs, for a failure's message.
std::string everything(Scenario& s) {
  std::string out;
  for (ClusterNode* c : s.clusters())
    out += "=== " + c->name() + "\n" + c->log() + "--- runs\n" + c->recorded("execTierCmd.pl");
  return out;
}

struct Policies : ::testing::Test {
  void SetUp() override {
    if (getuid() != 0) GTEST_SKIP() << "needs root";
  }

  // The three daemons with A the controller, every group online as A sees it.
  std::unique_ptr<Scenario> online(Settings settings) {
    settings.controller = "A";
    auto s = std::make_unique<Scenario>(kBuild, cluster_test::three_clusters(), settings);
    EXPECT_TRUE(s->ok()) << s->error();
    if (!s->ok() || !s->start_all()) return nullptr;
    for (ClusterNode* c : s->clusters())
      if (c->wait_log(id(40124)) == npos) return nullptr;
    if (s->wait_for_one_controller("shop") != "A") return nullptr;
    ClusterNode& a = (*s)["A"];
    for (ClusterNode* c : s->clusters()) {
      const std::string g = c->spec().groups[0];
      if (!c->set_state(g, 4, 0)) return nullptr;
      if (a.wait_log(state_line(c->name() + ":" + g, "online")) == npos) return nullptr;
    }
    return s;
  }
};

// Whether the product ran the group action on its cluster (the tier script's recorded runs).
bool ran(const ClusterNode& c, const std::string& group, const std::string& action) {
  return c.recorded("execTierCmd.pl").find("--object-name\n" + group + "\n--object-type\ngroup\n--action\n" +
                                           action + "\n") != npos;
}

// How often the product ran the group action.
size_t runs(const ClusterNode& c, const std::string& group, const std::string& action) {
  const std::string all = c.recorded("execTierCmd.pl");
  const std::string key = "--object-name\n" + group + "\n--object-type\ngroup\n--action\n" + action + "\n";
  size_t n = 0;
  for (size_t at = all.find(key); at != npos; at = all.find(key, at + 1)) ++n;
  return n;
}

TEST_F(Policies, AFaultClimbsTwoFirmLevelsAndTheRecoveryBringsThemBack) {
  Settings settings;
  settings.dependency_policies = {"firm", "firm"};
  auto s = online(settings);
  ASSERT_NE(s, nullptr);
  ClusterNode& a = (*s)["A"];
  ClusterNode& b = (*s)["B"];
  ClusterNode& c = (*s)["C"];

  // The fault: A's firm policy takes B:app offline on B, and B's reported offline takes A:web.
  size_t at = a.log_size();
  ASSERT_TRUE(c.fault("db"));
  at = a.wait_log(id(50300) + " A child of service group 'B:app' has faulted.", at);
  ASSERT_NE(at, npos) << everything(*s);
  at = a.wait_log(id(50301) + " Policy will initiate offline of service group 'B:app'.", at);
  ASSERT_NE(at, npos) << everything(*s);
  EXPECT_NE(b.wait_log("Initiating offline of service group app on cluster B."), npos) << everything(*s);
  at = a.wait_log(state_line("B:app", "offline"), at);
  ASSERT_NE(at, npos) << everything(*s);
  EXPECT_TRUE(ran(b, "B:app", "offline")) << b.recorded("execTierCmd.pl");
  EXPECT_EQ(b.group_state("app"), "1 0");
  at = a.wait_log(id(50078) + " The service group 'B:app' has been brought offline", at);
  ASSERT_NE(at, npos) << everything(*s);
  at = a.wait_log(id(50301) + " Policy will initiate offline of service group 'A:web'.", at);
  ASSERT_NE(at, npos) << everything(*s);
  at = a.wait_log(state_line("A:web", "offline"), at);
  ASSERT_NE(at, npos) << everything(*s);
  EXPECT_TRUE(ran(a, "A:web", "offline")) << a.recorded("execTierCmd.pl");
  EXPECT_EQ(a.group_state("web"), "1 0");
  // The child of the faulted group was never acted on.
  EXPECT_FALSE(ran(c, "C:db", "offline")) << c.recorded("execTierCmd.pl");

  // The recovery: B:app comes back first, A:web once its firm child is online.
  ASSERT_TRUE(c.set_state("db", 4, 0));
  at = a.wait_log(id(50042) + " The service group 'C:db' has recovered.", at);
  ASSERT_NE(at, npos) << everything(*s);
  at = a.wait_log(id(50303) + " The service group 'B:app' is offline, so policy will initiate online", at);
  ASSERT_NE(at, npos) << everything(*s);
  at = a.wait_log(state_line("B:app", "online"), at);
  ASSERT_NE(at, npos) << everything(*s);
  EXPECT_TRUE(ran(b, "B:app", "online")) << b.recorded("execTierCmd.pl");
  EXPECT_EQ(b.group_state("app"), "4 0");
  at = a.wait_log(id(50303) + " The service group 'A:web' is offline, so policy will initiate online", at);
  ASSERT_NE(at, npos) << everything(*s);
  at = a.wait_log(state_line("A:web", "online"), at);
  ASSERT_NE(at, npos) << everything(*s);
  EXPECT_TRUE(ran(a, "A:web", "online")) << a.recorded("execTierCmd.pl");
  EXPECT_EQ(a.group_state("web"), "4 0");
  EXPECT_NE(a.wait_log(id(40222) + " The tessarine 'shop' state is online.", at), npos) << everything(*s);
}

// Restart on B:app > C:db: a fault of C:db leaves B:app online, the recovery of C:db takes
// B:app offline and online again.
TEST_F(Policies, ARecoveryUnderRestartTakesTheParentOfflineAndOnlineAgain) {
  Settings settings;
  settings.dependency_policies = {"firm", "restart"};
  auto s = online(settings);
  ASSERT_NE(s, nullptr);
  ClusterNode& a = (*s)["A"];
  ClusterNode& b = (*s)["B"];
  ClusterNode& c = (*s)["C"];
  // A fault of C:db under restart takes nothing offline.
  size_t at = a.log_size();
  ASSERT_TRUE(c.fault("db"));
  at = a.wait_log(id(50077) + " The service group 'C:db' has faulted.", at);
  ASSERT_NE(at, npos) << everything(*s);
  at = a.wait_log(id(50309) + " Policy will take no action on service group 'B:app'.", at);
  ASSERT_NE(at, npos) << everything(*s);

  ASSERT_TRUE(c.set_state("db", 4, 0));
  at = a.wait_log(id(50316) + " The service group 'B:app' is online, so policy will initiate offline", at);
  ASSERT_NE(at, npos) << everything(*s);
  at = a.wait_log(state_line("B:app", "offline"), at);
  ASSERT_NE(at, npos) << everything(*s);
  at = a.wait_log(id(50039) + " Policy will now initiate online of the service group 'B:app'.", at);
  ASSERT_NE(at, npos) << everything(*s);
  at = a.wait_log(state_line("B:app", "online"), at);
  ASSERT_NE(at, npos) << everything(*s);
  at = a.wait_log(id(50046) + " Restart policy in progress. The service group 'B:app' state is now online.", at);
  ASSERT_NE(at, npos) << everything(*s);
  EXPECT_GE(runs(b, "B:app", "offline"), 1u) << b.recorded("execTierCmd.pl");
  EXPECT_GE(runs(b, "B:app", "online"), 1u) << b.recorded("execTierCmd.pl");
  EXPECT_EQ(b.group_state("app"), "4 0");
  // Restart, not the firm offline, took B:app offline.
  EXPECT_EQ(a.count_log(id(50301) + " Policy will initiate offline of service group 'B:app'."), 0u) << everything(*s);
}

// Soft on B:app > C:db with a "ChildRecoveryAction" on B:app: A, the controller, asks B's daemon
// (50091) and B runs the product's action script in its own tree, each value one word. The
// fault before it runs nothing and takes nothing offline.
TEST_F(Policies, ASoftRecoveryRunsTheParentsActionScriptInItsOwnCluster) {
  Settings settings;
  settings.dependency_policies = {"firm", "soft"};
  const std::string script = "/x/my script's \"y\".sh";
  settings.group_members["B:app"] =
      R"("ChildAction": ["ChildRecoveryAction"], "ChildActionUser": "svc", )"
      R"("ChildRecoveryScript": "/x/my script's \"y\".sh")";
  auto s = online(settings);
  ASSERT_NE(s, nullptr);
  ClusterNode& a = (*s)["A"];
  ClusterNode& b = (*s)["B"];
  ClusterNode& c = (*s)["C"];
  size_t at = a.log_size();
  ASSERT_TRUE(c.fault("db"));
  at = a.wait_log(id(50309) + " Policy will take no action on service group 'B:app'.", at);
  ASSERT_NE(at, npos) << everything(*s);
  EXPECT_EQ(b.recorded("tzqaction.pl"), "");

  const size_t at_b = b.log_size();
  ASSERT_TRUE(c.set_state("db", 4, 0));
  at = a.wait_log(id(50091) + " Sending request to cluster 'B' to execute child action script for service group 'app'.",
                  at);
  ASSERT_NE(at, npos) << everything(*s);
  EXPECT_NE(b.wait_log(id(50100) + " Executing '" + b.file("home") + "/bin/tzqaction.pl -recovery -parent B:app", at_b),
            npos)
      << everything(*s);
  const std::string expected =
      "-recovery\n-parent\nB:app\n-child\nC:db\n-dep\nsoft\n-user\nsvc\n-file\n" + script + "\n---\n";
  // The script runs in the background: its record is awaited, bounded only against a hang.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (b.recorded("tzqaction.pl").empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(b.recorded("tzqaction.pl"), expected) << everything(*s);
  // Only B's tree ran it; soft took nothing offline.
  EXPECT_EQ(a.recorded("tzqaction.pl"), "");
  EXPECT_EQ(c.recorded("tzqaction.pl"), "");
  EXPECT_FALSE(ran(b, "B:app", "offline")) << b.recorded("execTierCmd.pl");
}

}  // namespace
