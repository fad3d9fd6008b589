// Fault policies over three daemons: A controls the Tessarine "shop" of A:web > B:app > C:db.
// A fault or a recovery of C:db that C's product reports reaches A, A's policies act on the
// parents in the other clusters, each cluster's daemon carries out what it is asked, and the
// reported outcome climbs further. Then a one-node cluster in a virtual machine, whose machine
// the controller starts and stops around its group.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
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

// The tier script's recorded runs of one group action.
size_t runs(const ClusterNode& c, const std::string& group, const std::string& action) {
  const std::string all = c.recorded("execTierCmd.pl");
  const std::string key = "--object-name\n" + group + "\n--object-type\ngroup\n--action\n" + action + "\n";
  size_t n = 0;
  for (size_t at = all.find(key); at != npos; at = all.find(key, at + 1)) ++n;
  return n;
}

struct Policies : ::testing::Test {
  void SetUp() override {
    if (getuid() != 0) GTEST_SKIP() << "needs root";
  }

  // The three daemons with A the controller and the dependencies' policies, every group online
  // as A sees it; false when a step did not happen.
  bool online(Settings settings) {
    settings.controller = "A";
    s = std::make_unique<Scenario>(kBuild, cluster_test::three_clusters(), settings);
    EXPECT_TRUE(s->ok()) << s->error();
    if (!s->ok() || !s->start_all()) return false;
    a = &(*s)["A"];
    b = &(*s)["B"];
    c = &(*s)["C"];
    for (ClusterNode* n : s->clusters())
      if (n->wait_log(id(40124)) == npos) return false;
    if (s->wait_for_one_controller("shop") != "A") return false;
    for (ClusterNode* n : s->clusters()) {
      const std::string g = n->spec().groups[0];
      if (!n->set_state(g, 4, 0) || a->wait_log(state_line(n->name() + ":" + g, "online")) == npos) return false;
    }
    return true;
  }

  // Whether `line` comes in A's log at or after `at`; `at` moves to it.
  bool follows(const std::string& line, size_t& at) {
    const size_t found = a->wait_log(line, at);
    if (found == npos) return false;
    at = found;
    return true;
  }

  // Every daemon's log and the tier script's runs, for a failure's message.
  std::string everything() {
    std::string out;
    for (ClusterNode* n : s->clusters())
      out += "=== " + n->name() + "\n" + n->log() + "--- runs\n" + n->recorded("execTierCmd.pl");
    return out;
  }

  std::unique_ptr<Scenario> s;
  ClusterNode* a = nullptr;
  ClusterNode* b = nullptr;
  ClusterNode* c = nullptr;
};

TEST_F(Policies, AFaultClimbsTwoFirmLevelsAndTheRecoveryBringsThemBack) {
  Settings settings;
  settings.dependency_policies = {"firm", "firm"};
  ASSERT_TRUE(online(settings)) << everything();

  // The fault: A's firm policy takes B:app offline on B, and B's reported offline takes A:web.
  size_t at = a->log_size();
  ASSERT_TRUE(c->fault("db"));
  for (const std::string& line :
       {id(50300) + " A child of service group 'B:app' has faulted.",
        id(50301) + " Policy will initiate offline of service group 'B:app'.", state_line("B:app", "offline"),
        id(50078) + " The service group 'B:app' has been brought offline",
        id(50301) + " Policy will initiate offline of service group 'A:web'.", state_line("A:web", "offline")})
    ASSERT_TRUE(follows(line, at)) << line << "\n" << everything();
  EXPECT_NE(b->wait_log("Initiating offline of service group app on cluster B."), npos) << everything();
  EXPECT_GE(runs(*b, "B:app", "offline"), 1u) << everything();
  EXPECT_EQ(b->group_state("app"), "1 0");
  EXPECT_GE(runs(*a, "A:web", "offline"), 1u) << everything();
  EXPECT_EQ(a->group_state("web"), "1 0");
  // The faulted group itself was never acted on.
  EXPECT_EQ(runs(*c, "C:db", "offline"), 0u) << everything();

  // The recovery: B:app comes back first, A:web once its firm child is online.
  ASSERT_TRUE(c->set_state("db", 4, 0));
  for (const std::string& line :
       {id(50042) + " The service group 'C:db' has recovered.",
        id(50303) + " The service group 'B:app' is offline, so policy will initiate online",
        state_line("B:app", "online"),
        id(50303) + " The service group 'A:web' is offline, so policy will initiate online",
        state_line("A:web", "online"), id(40222) + " The tessarine 'shop' state is online."})
    ASSERT_TRUE(follows(line, at)) << line << "\n" << everything();
  EXPECT_GE(runs(*b, "B:app", "online"), 1u) << everything();
  EXPECT_EQ(b->group_state("app"), "4 0");
  EXPECT_GE(runs(*a, "A:web", "online"), 1u) << everything();
  EXPECT_EQ(a->group_state("web"), "4 0");
}

// Restart on B:app > C:db: a fault of C:db leaves B:app online, the recovery of C:db takes
// B:app offline and online again.
TEST_F(Policies, ARecoveryUnderRestartTakesTheParentOfflineAndOnlineAgain) {
  Settings settings;
  settings.dependency_policies = {"firm", "restart"};
  ASSERT_TRUE(online(settings)) << everything();
  size_t at = a->log_size();
  ASSERT_TRUE(c->fault("db"));
  for (const std::string& line : {id(50077) + " The service group 'C:db' has faulted.",
                                  id(50309) + " Policy will take no action on service group 'B:app'."})
    ASSERT_TRUE(follows(line, at)) << line << "\n" << everything();

  ASSERT_TRUE(c->set_state("db", 4, 0));
  for (const std::string& line :
       {id(50316) + " The service group 'B:app' is online, so policy will initiate offline",
        state_line("B:app", "offline"), id(50039) + " Policy will now initiate online of the service group 'B:app'.",
        state_line("B:app", "online"),
        id(50046) + " Restart policy in progress. The service group 'B:app' state is now online."})
    ASSERT_TRUE(follows(line, at)) << line << "\n" << everything();
  EXPECT_GE(runs(*b, "B:app", "offline"), 1u) << everything();
  EXPECT_GE(runs(*b, "B:app", "online"), 1u) << everything();
  EXPECT_EQ(b->group_state("app"), "4 0");
  // Restart, not the firm offline, took B:app offline.
  EXPECT_EQ(a->count_log(id(50301) + " Policy will initiate offline of service group 'B:app'."), 0u) << everything();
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
  ASSERT_TRUE(online(settings)) << everything();
  size_t at = a->log_size();
  ASSERT_TRUE(c->fault("db"));
  ASSERT_TRUE(follows(id(50309) + " Policy will take no action on service group 'B:app'.", at)) << everything();
  EXPECT_EQ(b->recorded("tzqaction.pl"), "");

  const size_t at_b = b->log_size();
  ASSERT_TRUE(c->set_state("db", 4, 0));
  ASSERT_TRUE(follows(
      id(50091) + " Sending request to cluster 'B' to execute child action script for service group 'app'.", at))
      << everything();
  EXPECT_NE(b->wait_log(id(50100) + " Executing '" + b->file("home") + "/bin/tzqaction.pl -recovery -parent B:app", at_b),
            npos)
      << everything();
  const std::string expected =
      "-recovery\n-parent\nB:app\n-child\nC:db\n-dep\nsoft\n-user\nsvc\n-file\n" + script + "\n---\n";
  // The script runs in the background: its record is awaited, bounded only against a hang.
  cluster_test::poll_until([&] { return !b->recorded("tzqaction.pl").empty(); }, 60);
  EXPECT_EQ(b->recorded("tzqaction.pl"), expected) << everything();
  // Only B's tree ran it; soft took nothing offline.
  EXPECT_EQ(a->recorded("tzqaction.pl"), "");
  EXPECT_EQ(c->recorded("tzqaction.pl"), "");
  EXPECT_EQ(runs(*b, "B:app", "offline"), 0u) << everything();
}

// A one-node cluster V that runs in the virtual machine vm1: the controller A's tier script
// starts the machine, and with it V's daemon, before V:app comes online, and stops it after the
// last group went offline.
struct Machines : ::testing::Test {
  void SetUp() override {
    if (getuid() != 0) GTEST_SKIP() << "needs root";
  }
};

TEST_F(Machines, AMachineStartsBeforeItsGroupAndStopsAfterTheLastGroupWentOffline) {
  std::vector<cluster_test::ClusterSpec> clusters = cluster_test::three_clusters();
  clusters.resize(1);
  clusters.push_back({"V", "0a1b2c3d-0000-4d00-8d00-00000000000d", "hostV", "v1", "10.77.0.4", {"app"}});
  Settings settings;
  settings.controller = "A";
  settings.host_members["V"] = R"("HostID": "v1-host", "VirtualMachineID": "vm1")";
  settings.virtual_machines = R"([{"Id": "vm1", "Name": "vm1", "Platform": "HXC", "Type": "vm"}])";
  settings.group_members["V:app"] = R"("VMStart": "true", "VMStop": "true")";
  Scenario s(kBuild, clusters, settings);
  ASSERT_TRUE(s.ok()) << s.error();
  ClusterNode& a = s["A"];
  ClusterNode& v = s["V"];
  ASSERT_TRUE(v.run_in_machine(a, "vm1"));
  ASSERT_TRUE(a.start_daemon()) << a.log();
  ASSERT_NE(a.wait_log(id(40124)), npos) << a.log();
  ASSERT_EQ(s.wait_for_one_controller("shop"), "A") << a.log();
  ASSERT_NE(a.wait_log(state_line("A:web", "offline")), npos) << a.log();
  // The start: V's groups are unprobed while its machine is down ("-ignore"). The machine's
  // status, then its start, then the group's online.
  size_t at = a.log_size();
  const std::string started = a.post(
      R"({"OperationType":"-start","ObjectType":"Tessarine","CLIOperation":1,"OperationOptions":["-ignore"],"ObjectNames":["shop"]})");
  EXPECT_NE(started.find("Start of tessarine shop initiated successfully"), npos) << started;
  auto follows = [&](const std::string& line) {
    const size_t found = a.wait_log(line, at);
    if (found != npos) at = found;
    return found != npos;
  };
  for (const std::string& line :
       {id(50712) + " Marking the virtual machine vm1 offline",
        id(50081) + " Starting the virtual machine associated with the service group V:app",
        id(50715) + " Initiating start of virtual machine 'vm1' (id= 'vm1')",
        id(50711) + " Marking the virtual machine vm1 as online", id(50005) + " Initiating ONLINE of Group [app]",
        state_line("V:app", "online"), state_line("A:web", "online")})
    ASSERT_TRUE(follows(line)) << line << "\n" << a.log() << a.recorded("execTierCmd.pl");
  // The machine's start ran V's daemon, and V's product took the group online.
  EXPECT_NE(read_text(v.file("sim/daemon.out")).find(id(30043)), npos) << read_text(v.file("sim/daemon.out"));
  EXPECT_NE(a.recorded("execTierCmd.pl").find("--object-name\nvm1\n--object-type\nvm\n--action\nonline\n"), npos)
      << a.recorded("execTierCmd.pl");
  EXPECT_EQ(v.group_state("app"), "4 0");

  // The stop: the groups go offline, parent first, then the machine stops, and V's daemon with it.
  const std::string stopped =
      a.post(R"({"OperationType":"-stop","ObjectType":"Tessarine","CLIOperation":1,"ObjectNames":["shop"]})");
  for (const std::string& line :
       {state_line("A:web", "offline"), state_line("V:app", "offline"),
        id(50714) + " Initiating stop of virtual machine 'vm1' (id= 'vm1') as part of offline of service group 'V:app'",
        id(50712) + " Marking the virtual machine vm1 offline"})
    ASSERT_TRUE(follows(line)) << line << "\n" << stopped << "\n" << a.log() << a.recorded("execTierCmd.pl");
  EXPECT_EQ(v.group_state("app"), "1 0");
  EXPECT_EQ(read_text(v.file("sim/vmstate")), "2\n");
}

}  // namespace
