// The controller election over three daemons (interval 2, limit 2, notification retry 5): who
// the Tessarine "shop" (controller list A=1, B=2) names after discovery, who takes over when the
// controller goes or never comes, and that a partition heals into one controller. The tests wait
// on the daemons' log lines and answers and assert lower bounds only: a deadline only guards
// against a hang, and how fast a take-over comes is the benchmark's (bench/election_takeover).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "cluster/scenario.h"

namespace {

using cluster_test::ClusterNode;
using cluster_test::Scenario;
using cluster_test::Settings;

const cluster_test::Build kBuild{TZQD_BIN, QLNS_PROFILE_TOOL, QLNSAT_LIB_DIR, TZQSIM_STANDINS};
constexpr size_t npos = std::string::npos;

std::string hb_from(const std::string& cluster) {
  return "Received heartbeat message from controller cluster '" + cluster + "'";
}
const std::string kAnyHb = "Received heartbeat message from controller cluster '";
std::string takes_over(const std::string& cluster) {
  return "Q-16-25-40313 Local Cluster '" + cluster + "' is taking over Controller Role for Tessarine 'shop'";
}
std::string expired(const std::string& cluster) {
  return "Q-16-25-40312 The cluster '" + cluster + "' has expired heartbeat time";
}

// The daemon's jobs and message times count whole seconds of the monotonic clock: a wait of N
// seconds that starts late in one second ends early in its last, up to one second short of N.
constexpr double kClockGrain = 1.0;

struct Election : ::testing::Test {
  void SetUp() override {
    if (getuid() != 0) GTEST_SKIP() << "needs root";
  }
  // Makes the three clusters, starts the daemons named and shows each heartbeat they receive
  // in their logs.
  void start(const std::vector<std::string>& names, const Settings& settings = Settings()) {
    s = std::make_unique<Scenario>(kBuild, cluster_test::three_clusters(), settings);
    ASSERT_TRUE(s->ok()) << s->error();
    for (const std::string& n : names) {
      ASSERT_TRUE((*s)[n].start_daemon()) << (*s)[n].log();
      ASSERT_TRUE((*s)[n].enable_debug({"DBG_MSG", "DBG_RES"})) << n;
    }
  }
  std::string logs() {
    std::string all;
    for (ClusterNode* c : s->clusters()) all += "===== " + c->name() + "\n" + c->log();
    return all;
  }
  // The interval times the limit: how long the standby waits without heartbeats.
  double expiry() const { return s->settings().hb_retry_interval * s->settings().hb_retry_limit; }
  // Once all name `controller`: from here on, only it sends heartbeats, its standby gets them
  // (two at least), and nobody else hears any.
  void only_controller_beats(const std::string& controller, const std::string& standby) {
    ClusterNode& b = (*s)[standby];
    // The first heartbeat of the agreed controller at its standby: what a cluster sent before
    // it gave way (in flight when all agreed) has arrived by then.
    ASSERT_NE(b.wait_log(hb_from(controller), b.log_size(), 60), npos)
        << standby << " hears no heartbeat from " << controller << "\n" << logs();
    std::vector<size_t> from;
    for (ClusterNode* c : s->clusters()) from.push_back(c->log_size());
    size_t at = from[index(standby)];
    for (int i = 0; i < 2; ++i) {
      at = b.wait_log(hb_from(controller), at, 60);
      ASSERT_NE(at, npos) << standby << " hears no heartbeat from " << controller << "\n" << logs();
      ++at;
    }
    std::vector<ClusterNode*> all = s->clusters();
    for (size_t i = 0; i < all.size(); ++i) {
      const std::string tail = all[i]->log().substr(std::min(from[i], all[i]->log().size()));
      size_t n = 0;
      for (size_t p = tail.find(kAnyHb); p != npos; p = tail.find(kAnyHb, p + 1)) {
        const bool from_controller = tail.compare(p, hb_from(controller).size(), hb_from(controller)) == 0;
        EXPECT_TRUE(all[i]->name() == standby && from_controller)
            << all[i]->name() << " got a heartbeat: " << tail.substr(p, 80) << "\n" << logs();
        ++n;
      }
      if (all[i]->name() == standby) {
        EXPECT_GE(n, 2u);
      }
    }
  }
  size_t index(const std::string& name) {
    std::vector<ClusterNode*> all = s->clusters();
    for (size_t i = 0; i < all.size(); ++i)
      if (all[i]->name() == name) return i;
    return 0;
  }
  std::unique_ptr<Scenario> s;
};

TEST_F(Election, AfterDiscoveryAllNameTheFirstAndOnlyItBeatsToTheStandby) {
  ASSERT_NO_FATAL_FAILURE(start({"A", "B", "C"}));
  ASSERT_EQ(s->wait_for_one_controller("shop"), "A") << logs();
  only_controller_beats("A", "B");
}

// A stopped: its standby B finds the heartbeats expired, not before interval × limit after the
// last one it had, takes the role over, and C follows B.
TEST_F(Election, TheStandbyTakesOverFromAStoppedControllerAfterIntervalTimesLimit) {
  ASSERT_NO_FATAL_FAILURE(start({"A", "B", "C"}));
  ASSERT_EQ(s->wait_for_one_controller("shop"), "A") << logs();
  ClusterNode& b = (*s)["B"];
  ASSERT_NE(b.wait_log(hb_from("A"), b.log_size()), npos) << logs();
  const size_t before = b.log_size();
  (*s)["A"].stop_daemon();
  const size_t took = b.wait_log(takes_over("B"), before);
  ASSERT_NE(took, npos) << logs();
  const std::string log = b.log();
  const size_t expiry_line = log.rfind(expired("A"), took);
  EXPECT_TRUE(expiry_line != npos && expiry_line >= before) << log.substr(before);
  const size_t last_hb = log.rfind(hb_from("A"), took);
  ASSERT_NE(last_hb, npos);
  EXPECT_TRUE(b.log_apart(last_hb, took, expiry() - kClockGrain)) << b.log_gap(last_hb, took) << "\n"
                                                                  << log.substr(last_hb);
  EXPECT_EQ(s->wait_for_one_controller("shop"), "B") << logs();
}

// A frozen (SIGSTOP) controller is taken over, never before its silence is more than
// interval × limit, and C follows B. How soon after that it is taken over (the watch runs in
// the first whole second the silence passes the limit) is a timing goal: bench/election_takeover
// measures it, and the watch's and the scheduler's tests show the second it is set for.
TEST_F(Election, AFrozenControllerIsTakenOverInTheFirstSecondItsSilencePassesTheLimit) {
  Settings settings;
  settings.hb_retry_interval = 4;
  settings.hb_retry_limit = 2;
  ASSERT_NO_FATAL_FAILURE(start({"A", "B", "C"}, settings));
  ASSERT_EQ(s->wait_for_one_controller("shop"), "A") << logs();
  ClusterNode& b = (*s)["B"];
  ASSERT_NE(b.wait_log(hb_from("A"), b.log_size()), npos) << logs();
  const size_t before = b.log_size();
  ASSERT_TRUE((*s)["A"].silence());
  const size_t took = b.wait_log(takes_over("B"), before);
  ASSERT_NE(took, npos) << logs();
  const std::string log = b.log();
  const size_t last_hb = log.rfind(hb_from("A"), took);
  ASSERT_NE(last_hb, npos);
  EXPECT_TRUE(b.log_apart(last_hb, took, expiry() - kClockGrain)) << b.log_gap(last_hb, took);
  // Stamped by the daemon (whole seconds of the wall clock): not before the limit either.
  EXPECT_GE(b.log_stamp_gap(last_hb, took), static_cast<long long>(expiry())) << log.substr(last_hb);
  EXPECT_EQ(s->wait_for_one_controller("shop"), "B") << logs();
  EXPECT_TRUE((*s)["A"].resume());
}

// The backup never comes: the preferred one asks it and takes the role only once the backup
// has not answered for the whole notification retry (not before 25 s).
TEST_F(Election, WithTheBackupDownFromTheStartThePreferredTakesTheRoleLate) {
  ASSERT_NO_FATAL_FAILURE(start({"A", "C"}));
  ClusterNode& a = (*s)["A"];
  const size_t loaded = a.wait_log("Q-16-25-40117");
  ASSERT_NE(loaded, npos) << logs();
  const size_t silent = a.wait_log("Q-16-25-40314 The Cluster 'B' has not responded to Controller query message", loaded, 180);
  ASSERT_NE(silent, npos) << logs();
  EXPECT_TRUE(a.log_apart(loaded, silent, 25.0 - kClockGrain)) << a.log_gap(loaded, silent) << "\n" << a.log();
  EXPECT_NE(a.wait_log(takes_over("A"), silent), npos) << a.log();
  EXPECT_EQ(s->wait_for_one_controller("shop"), "A") << logs();
}

// A cut off from B and C, then healed, three times with cuts of different lengths (healed at
// once, once B has found A's heartbeats expired, once B and C name B): afterwards one
// controller, named by all three, and only it beats.
TEST_F(Election, APartitionHealsIntoOneController) {
  ASSERT_NO_FATAL_FAILURE(start({"A", "B", "C"}));
  ASSERT_EQ(s->wait_for_one_controller("shop"), "A") << logs();
  ClusterNode& b = (*s)["B"];
  for (int cut = 0; cut < 3; ++cut) {
    SCOPED_TRACE("cut " + std::to_string(cut));
    const std::string before = s->wait_for_one_controller("shop");
    ASSERT_FALSE(before.empty()) << logs();
    const size_t from = b.log_size();
    ASSERT_TRUE(s->partition({"A"}));
    if (cut >= 1 && before == "A") {
      ASSERT_NE(b.wait_log(expired("A"), from), npos) << logs();
    }
    if (cut == 2 && before == "A") {
      ASSERT_NE(b.wait_log(takes_over("B"), from), npos) << logs();
      for (const char* n : {"B", "C"}) {
        cluster_test::poll_until([&] { return (*s)[n].controller_of("shop") == "B"; }, 120,
                                 std::chrono::milliseconds(500));
        ASSERT_EQ((*s)[n].controller_of("shop"), "B") << logs();
      }
    }
    ASSERT_TRUE(s->heal());
    const std::string after = s->wait_for_one_controller("shop", 180);
    ASSERT_FALSE(after.empty()) << "no single controller after the heal\n" << logs();
    only_controller_beats(after, after == "A" ? "B" : "A");
  }
}

}  // namespace
