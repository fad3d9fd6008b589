// The start of three daemons over a model of 1000 groups in 101 Tessarines ("shop" of every
// group, and "t0" to "t99" of ten groups each; the controller list of each A=1, B=2): within
// three heartbeat intervals after the last daemon has loaded its model, every daemon names one
// and the same controller of each Tessarine, and nobody took a role from a peer it thought
// silent while all were up. A controller that notified its peers once per Tessarine kept them
// (and their discovery refreshes) busy for most of a minute on such a model, and the
// take-overs of an unanswered query followed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "cluster/scenario.h"

namespace {

using cluster_test::ClusterNode;
using cluster_test::Scenario;
using cluster_test::Settings;

const cluster_test::Build kBuild{TZQD_BIN, QLNS_PROFILE_TOOL, QLNSAT_LIB_DIR, TZQSIM_STANDINS};
constexpr size_t npos = std::string::npos;
constexpr int kGroups = 1000;
constexpr int kPerTessarine = 10;

std::string id(int number) { return "Q-16-25-" + std::to_string(number); }

TEST(LargeModel, ThreeDaemonsNameOneControllerPerTessarineWithinThreeHeartbeatsOfTheLastLoad) {
  if (getuid() != 0) GTEST_SKIP() << "needs root";
  std::vector<cluster_test::ClusterSpec> clusters = cluster_test::three_clusters();
  std::vector<std::string> all;
  for (int i = 0; i < kGroups; ++i) {
    cluster_test::ClusterSpec& c = clusters[i % 3];
    c.groups.push_back("g" + std::to_string(i));
    all.push_back(c.name + ":g" + std::to_string(i));
  }
  Settings settings;
  for (int t = 0; t * kPerTessarine < kGroups; ++t) {
    std::vector<std::string> members(all.begin() + t * kPerTessarine, all.begin() + (t + 1) * kPerTessarine);
    settings.more_tessarines.push_back({"t" + std::to_string(t), members});
  }
  const size_t tessarines = settings.more_tessarines.size() + 1;
  Scenario s(kBuild, clusters, settings);
  ASSERT_TRUE(s.ok()) << s.error();
  ASSERT_TRUE(s.start_all()) << s.logs();

  // "Up" is the model taken in: the last of the three lines "Loaded configuration successfully.".
  std::chrono::steady_clock::time_point last_up{};
  for (ClusterNode* c : s.clusters()) {
    const size_t loaded = c->wait_log(id(40117), 0, 180);
    ASSERT_NE(loaded, npos) << c->name() << "\n" << c->log();
    last_up = std::max(last_up, c->log_time(loaded));
  }
  std::map<std::string, std::string> agreed;
  const bool one = s.wait_for_one_controller_each(tessarines, 120, &agreed);
  const double after = std::chrono::duration<double>(std::chrono::steady_clock::now() - last_up).count();
  ASSERT_TRUE(one) << "no single controller of every Tessarine\n" << s.logs();
  std::printf("all agreed %.1f s after the last load\n", after);
  for (const auto& t : agreed) EXPECT_EQ(t.second, "A") << t.first;
  // The answer that showed the agreement was asked for before it came: it counts in full.
  const double limit = 3.0 * s.settings().hb_retry_interval;
  EXPECT_LE(after, limit) << "agreed " << after << " s after the last load";
  for (ClusterNode* c : s.clusters()) {
    EXPECT_EQ(c->count_log(id(40314)), 0u) << c->name() << " passed over a peer that did not answer";
    EXPECT_EQ(c->count_log(id(40312)), 0u) << c->name() << " found a peer's heartbeats expired";
    EXPECT_EQ(c->count_log(id(40313)), 0u) << c->name() << " took a role over";
    const std::string log = c->log();
    EXPECT_EQ(log.find("AddressSanitizer"), npos) << c->name();
    EXPECT_EQ(log.find("runtime error:"), npos) << c->name();
  }
}

}  // namespace
