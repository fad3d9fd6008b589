// Daemon operations between the clusters' daemons: a peer's "-stop" stops only the daemon of
// the cluster it comes from. The test waits on the daemons' log lines and answers; how long the
// daemon keeps running is measured against heartbeats it keeps sending, never a sleep.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "cluster/scenario.h"

namespace {

using cluster_test::ClusterNode;
using cluster_test::Scenario;
using cluster_test::Settings;

const cluster_test::Build kBuild{TZQD_BIN, QLNS_PROFILE_TOOL, QLNSAT_LIB_DIR, TZQSIM_STANDINS};
constexpr size_t npos = std::string::npos;

std::string stop_from(const std::string& source) {
  return R"({"OperationType":"-stop","ObjectType":"Daemon","SourceCluster":")" + source + R"("})";
}

struct PeerStop : ::testing::Test {
  void SetUp() override {
    if (getuid() != 0) GTEST_SKIP() << "needs root";
    Settings settings;
    settings.controller = "A";
    s = std::make_unique<Scenario>(kBuild, cluster_test::three_clusters(), settings);
    ASSERT_TRUE(s->ok()) << s->error();
    ASSERT_TRUE(s->start_all()) << logs();
    ASSERT_EQ(s->wait_for_one_controller("shop"), "A") << logs();
    // B shows each heartbeat it receives: A's beats are the clock of the test.
    ASSERT_TRUE(b().enable_debug({"DBG_MSG"})) << logs();
    ASSERT_NE(b().wait_log(kHbFromA, b().log_size(), 60), npos) << logs();
  }
  ClusterNode& a() { return (*s)["A"]; }
  ClusterNode& b() { return (*s)["B"]; }
  std::string logs() { return s->logs(); }
  // Waits until B has heard A's heartbeat at least `seconds` after `since`; false when the
  // beats stopped first.
  bool a_beats_after(std::chrono::steady_clock::time_point since, double seconds) {
    size_t at = b().log_size();
    for (;;) {
      at = b().wait_log(kHbFromA, at, 60);
      if (at == npos) return false;
      if (std::chrono::duration<double>(b().log_time(at) - since).count() >= seconds) return true;
      ++at;
    }
  }
  const std::string kHbFromA = "Received heartbeat message from controller cluster 'A'";
  std::unique_ptr<Scenario> s;
};

// B's "-stop" is acknowledged, logged as ignored on A's next turn, and A runs on well past the
// five seconds after which a stop of its own would have ended it; B claiming to be A is refused.
TEST_F(PeerStop, AStopFromAnotherClusterIsIgnoredAndTheDaemonRunsOn) {
  const std::string address = a().spec().address;
  const size_t from = a().log_size();
  const std::string answer = b().post_to(address, stop_from("B"));
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("Initiating shutdown of the tessarine daemon."), npos) << answer;
  EXPECT_NE(answer.find("\"ExitCode\" : 0"), npos) << answer;
  const size_t ignored =
      a().wait_log("Q-16-25-30063 Request to stop daemon received from remote cluster B ignored.", from, 60);
  ASSERT_NE(ignored, npos) << a().log();

  // A peer that names the local cluster as its source is not taken for it.
  const size_t posed = a().log_size();
  const std::string forged = b().post_to(address, stop_from("A"));
  EXPECT_EQ(forged.rfind("HTTP/1.1 200 OK\r\n\r\n", 0), 0u) << forged;
  EXPECT_NE(forged.find("30068"), npos) << forged;
  EXPECT_EQ(forged.find("Initiating shutdown"), npos) << forged;

  // A stop taken would end the main loop within two turns (5 s poll) after the stop time.
  ASSERT_TRUE(a_beats_after(a().log_time(posed), 12.0)) << logs();
  EXPECT_TRUE(a().daemon_running());
  const std::string later = b().post_to(address, R"({"OperationType":"-other","ObjectType":"Daemon","SourceCluster":"B"})");
  EXPECT_NE(later.find("Received message in business service daemon."), npos) << later;
  const std::string log = a().log().substr(from);
  EXPECT_EQ(log.find("Q-16-25-30064"), npos) << log;
  EXPECT_EQ(log.find("Q-16-25-30056"), npos) << log;
}

}  // namespace
