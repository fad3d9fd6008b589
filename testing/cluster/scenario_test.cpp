// Three daemons on one machine, each in a cluster of its own with the simulated product: they
// start, take in their model, find each other and exchange snapshots, and the product reports
// every group to its own daemon.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "cluster/scenario.h"

namespace {

using cluster_test::ClusterNode;
using cluster_test::Scenario;
using cluster_test::Settings;

const cluster_test::Build kBuild{TZQD_BIN, QLNS_PROFILE_TOOL, QLNSAT_LIB_DIR, TZQSIM_STANDINS};
constexpr size_t npos = std::string::npos;

std::string id(int number) { return "Q-16-25-" + std::to_string(number); }

// Waits until the file-backed text holds `text` (the product's reports land in files).
template <typename Read>
bool eventually_holds(Read read, const std::string& text, int limit_s = 120) {
  return cluster_test::poll_until([&] { return read().find(text) != npos; }, limit_s);
}

struct ThreeClusters : ::testing::Test {
  void SetUp() override {
    if (getuid() != 0) GTEST_SKIP() << "needs root";
  }
  std::unique_ptr<Scenario> make(const Settings& settings) {
    auto s = std::make_unique<Scenario>(kBuild, cluster_test::three_clusters(), settings);
    EXPECT_TRUE(s->ok()) << s->error();
    return s;
  }
};

TEST_F(ThreeClusters, StartTakeInTheModelAndEveryGroupIsReported) {
  Settings settings;
  settings.controller = "A";
  auto s = make(settings);
  ASSERT_TRUE(s->ok());
  ASSERT_TRUE(s->start_all());
  for (ClusterNode* c : s->clusters()) {
    EXPECT_NE(c->wait_log(id(40124)), npos) << c->name() << "\n" << c->log();
    EXPECT_NE(c->wait_log(id(40117)), npos) << c->name() << "\n" << c->log();
  }
  // The controller asks its communicators for their states.
  ClusterNode& a = (*s)["A"];
  for (const char* peer : {"B", "C"})
    EXPECT_NE(a.wait_log("Requesting cluster [" + (*s)[peer].spec().uuid + "] for state update"), npos) << a.log();
  // Each cluster's product reports its groups to its own daemon after the discovery refresh,
  // and each daemon's access list names the three clusters.
  for (ClusterNode* c : s->clusters()) {
    const std::string group = c->spec().name + ":" + c->spec().groups[0];
    EXPECT_TRUE(eventually_holds([&] { return c->posted(); }, "\"ObjectName\":\"" + group + "\""))
        << c->name() << ": " << c->posted() << "\n" << c->log();
    EXPECT_NE(c->recorded("fxqhcmd.pl").find("--refresh"), npos) << c->recorded("fxqhcmd.pl");
    for (ClusterNode* o : s->clusters()) {
      const std::string line = o->spec().uuid + "@tzq_domain@CONF.qx:user";
      EXPECT_TRUE(eventually_holds([&] { return read_text(c->file("home/web/admin/.dremxaccess")); }, line))
          << c->name() << " lacks " << o->name();
    }
  }
}

// B asks A, as a peer over the bridge, for A's snapshot: A dials B's address, finds B's UUID in
// B's credential, and B takes the snapshot of its Tessarine's controller in.
TEST_F(ThreeClusters, ASnapshotTravelsFromTheControllerToAPeerThatAsksForIt) {
  Settings settings;
  settings.controller = "A";
  auto s = make(settings);
  ASSERT_TRUE(s->ok());
  ASSERT_TRUE(s->start_all());
  ClusterNode& a = (*s)["A"];
  ClusterNode& b = (*s)["B"];
  for (ClusterNode* c : {&a, &b}) ASSERT_NE(c->wait_log(id(40124)), npos) << c->log();
  const size_t before = b.log_size();
  const std::string answer = b.post_to(
      a.spec().address, R"({"OperationType":"-request-snapshot","ObjectType":"ObjectCache","SourceCluster":"B",)"
                        R"("SourceSystem":"b1","SourceMajorVersion":458752,"SourceMaintVersion":0})");
  EXPECT_NE(answer.find("200 OK"), npos) << answer;
  EXPECT_NE(a.wait_log(id(40131)), npos) << a.log();
  EXPECT_NE(a.wait_log(id(40108)), npos) << a.log();
  const size_t taken = b.wait_log(id(40132), before);
  ASSERT_NE(taken, npos) << b.log();
  EXPECT_NE(b.wait_log(id(40104), taken), npos) << b.log();
  EXPECT_NE(b.wait_log(id(40124), taken), npos) << b.log();
}

// Without virtual addresses the peers are found by pinging the nodes: each answer sets the
// last working address of the cluster that sent it.
TEST_F(ThreeClusters, PeersWithoutVirtualAddressesAreFoundByPings) {
  Settings settings;
  settings.controller = "A";
  settings.virtual_addresses = false;
  settings.ping_retry_intervals = "1,1,1,1,1,1,1,1,1,1";
  auto s = make(settings);
  ASSERT_TRUE(s->ok());
  ASSERT_TRUE(s->start_all());
  ClusterNode& a = (*s)["A"];
  for (const char* peer : {"B", "C"}) {
    const ClusterNode& p = (*s)[peer];
    EXPECT_NE(a.wait_log("cluster '" + p.spec().uuid + "' is set to '" + p.spec().address + "'"), npos) << a.log();
  }
  ClusterNode& b = (*s)["B"];
  EXPECT_NE(b.wait_log("cluster '" + a.spec().uuid + "' is set to '" + a.spec().address + "'"), npos) << b.log();
}

// The simulated product as the daemon's command operator and a test drive it: the tier script's
// group and cluster actions with their reports, a command made to fail or hang, a fault, a
// cleared fault, the UUID tool and the recorders.
TEST_F(ThreeClusters, TheProductCarriesOutCommandsAndReportsThemToItsDaemon) {
  auto s = make(Settings{});
  ASSERT_TRUE(s->ok());
  ClusterNode& a = (*s)["A"];
  ASSERT_TRUE(a.start_daemon()) << a.log();
  // The discovery refresh after the load reports first.
  ASSERT_TRUE(eventually_holds([&] { return a.posted(); }, R"("ObjectName":"A:web")")) << a.log();
  const std::string perl = "/opt/QLNSfxqh/bin/perl", tier = a.file("home/bin/execTierCmd.pl");
  auto run = [&](const std::vector<std::string>& argv) {
    std::unique_ptr<cluster_test::Process> p = a.run(argv);
    std::string out = p->out->all();
    return std::make_pair(p->wait(), out);
  };
  auto group = [&](const std::string& action) {
    return run({perl, tier, "--tier-type", "HXC", "--object-name", "web", "--object-type", "group", "--action",
                action, "--source-cluster", "A", "--task-id", "T1", "--subtask-id", "3", "--options",
                "targetsys=-any"});
  };
  // The cluster's attributes.
  EXPECT_EQ(run({perl, tier, "--object-type", "cluster", "--action", "query", "--attribute", "ClusterName"}).second,
            "A");
  EXPECT_EQ(run({perl, tier, "--object-type", "cluster", "--action", "query", "--attribute", "ClusterAddress"}).second,
            "10.77.0.1");
  // Online: the state, the subtask's result, then the group's report.
  EXPECT_EQ(group("online").first, 0);
  EXPECT_EQ(a.group_state("web"), "4 0");
  std::string posted = a.posted();
  const size_t sub = posted.find(R"("ObjectName":"T1")");
  ASSERT_NE(sub, npos) << posted;
  EXPECT_NE(posted.find(R"({"AttributeName":"SubtaskId","Value":3})"), npos) << posted;
  EXPECT_NE(posted.find(R"({"AttributeName":"ExitCode","Value":0})"), npos) << posted;
  EXPECT_NE(posted.find(R"({"AttributeName":"SourceCluster","Value":"A"})"), npos) << posted;
  const size_t upd =
      posted.find(R"([{"AttributeName":"State","Value":4},{"AttributeName":"NewFault","Value":0}],"ObjectName":"A:web")", sub);
  ASSERT_NE(upd, npos) << posted;
  // The daemon answered each report.
  EXPECT_EQ(posted.find("\n=> \n"), npos) << posted;
  // A failing offline reports its exit code and error text and changes nothing.
  ASSERT_TRUE(a.fail_command("web", "offline", 5, "resource busy"));
  EXPECT_EQ(group("offline").first, 5);
  EXPECT_EQ(a.group_state("web"), "4 0");
  posted = a.posted();
  EXPECT_NE(posted.find(R"({"AttributeName":"ErrStr","Value":"resource busy"})"), npos) << posted;
  EXPECT_NE(posted.find(R"({"AttributeName":"ExitCode","Value":5})"), npos) << posted;
  ASSERT_TRUE(a.clear_failure("web", "offline"));
  // A hanging offline ends once released.
  ASSERT_TRUE(a.hang_command("web", "offline"));
  std::unique_ptr<cluster_test::Process> hung =
      a.run({perl, tier, "--object-name", "web", "--object-type", "group", "--action", "offline"});
  EXPECT_FALSE(hung->out->wait_for("never", 1));
  EXPECT_TRUE(hung->running());
  ASSERT_TRUE(a.release("web", "offline"));
  EXPECT_EQ(hung->wait(), 0);
  EXPECT_EQ(a.group_state("web"), "1 0");
  // A fault is reported as state 3 with a new fault; xugrp -clear clears it.
  ASSERT_TRUE(a.fault("web"));
  EXPECT_EQ(a.group_state("web"), "3 1");
  EXPECT_NE(a.posted().find(R"([{"AttributeName":"State","Value":3},{"AttributeName":"NewFault","Value":1}])"), npos);
  EXPECT_EQ(run({a.file("hxc/bin/xugrp"), "-clear", "web"}).first, 0);
  EXPECT_EQ(a.group_state("web"), "1 0");
  // Fresh UUIDs; recorders and scripted answers.
  const std::string u1 = run({"/opt/QLNSfxqh/bin/hostuuid", "list", "--new"}).second;
  const std::string u2 = run({"/opt/QLNSfxqh/bin/hostuuid", "list", "--new"}).second;
  EXPECT_EQ(u1.size(), 37u) << u1;
  EXPECT_NE(u1, u2);
  ASSERT_TRUE(a.set_answer("tzqdr.pl", "1\n"));
  EXPECT_EQ(run({perl, a.file("home/bin/tzqdr.pl"), "-check", "web"}).second, "1\n");
  EXPECT_EQ(a.recorded("tzqdr.pl"), "-check\nweb\n---\n");
  run({a.file("hxc/bin/xulog"), "-add", "a line with 'quotes' and spaces", "-sev", "I"});
  EXPECT_EQ(a.recorded("xulog"), "-add\na line with 'quotes' and spaces\n-sev\nI\n---\n");
}

// What the daemons and their library write in "/" (the host UUID's second copy among it) stays
// in the scenario: its root directory is its own, the machine's directories are seen through it.
TEST_F(ThreeClusters, TheRootDirectoryIsTheScenariosOwn) {
  auto s = make(Settings{});
  ASSERT_TRUE(s->ok());
  ASSERT_TRUE(s->start_all());
  ClusterNode& a = (*s)["A"];
  const std::string probe = "/.qlns-scenario-probe-" + std::to_string(getpid());
  EXPECT_EQ(a.run({"/usr/bin/touch", probe})->wait(), 0);
  EXPECT_EQ(a.run({"/usr/bin/test", "-f", probe})->wait(), 0);
  EXPECT_NE(access(probe.c_str(), F_OK), 0) << probe << " reached the machine's root";
  // The machine's own directories are there as they are.
  EXPECT_EQ(a.run({"/usr/bin/test", "-x", TZQD_BIN})->wait(), 0);
  EXPECT_EQ(a.run({"/usr/bin/test", "-f", "/etc/passwd"})->wait(), 0);
  for (ClusterNode* c : s->clusters())
    EXPECT_NE(c->wait_log(id(40124)), npos) << c->name() << "\n" << c->log();
  unlink(probe.c_str());
}

// A partition cuts exactly the clusters apart that it names, both ways, and a heal joins them
// again; the daemons stay reachable from inside their own clusters throughout.
TEST_F(ThreeClusters, APartitionCutsTheNamedClustersOffAndAHealJoinsThem) {
  auto s = make(Settings{});
  ASSERT_TRUE(s->ok());
  ASSERT_TRUE(s->start_all());
  ClusterNode& a = (*s)["A"];
  ClusterNode& b = (*s)["B"];
  ClusterNode& c = (*s)["C"];
  EXPECT_TRUE(b.reaches(a.spec().address));
  ASSERT_TRUE(s->partition({"A"}));
  EXPECT_FALSE(b.reaches(a.spec().address));
  EXPECT_FALSE(a.reaches(c.spec().address));
  EXPECT_TRUE(b.reaches(c.spec().address));
  EXPECT_TRUE(a.reaches("127.0.0.1"));
  // A second partition replaces the first.
  ASSERT_TRUE(s->partition({"C"}));
  EXPECT_TRUE(b.reaches(a.spec().address));
  EXPECT_FALSE(b.reaches(c.spec().address));
  ASSERT_TRUE(s->heal());
  EXPECT_TRUE(b.reaches(c.spec().address));
  EXPECT_TRUE(c.reaches(a.spec().address));
}

}  // namespace
