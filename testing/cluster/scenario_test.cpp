// Three daemons on one machine, each in a cluster of its own with the simulated product: they
// start, take in their model, find each other and exchange snapshots, and the product reports
// every group to its own daemon.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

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
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit_s);
  while (read().find(text) == npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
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

}  // namespace
