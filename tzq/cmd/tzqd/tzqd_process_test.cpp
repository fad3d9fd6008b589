// The daemon program run whole, as root, inside a node of its own (tzqd_node.h): its start-up
// with the web server, its instance locks, its answers over TLS and its ways of stopping.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "cmd/tzqd/tzqd_node.h"
#include "lib/daemon/DaemonTesting.h"

namespace {

using tzqd_test::Node;
using tzqd_test::Process;

const tzqd_test::Build kBuild{TZQD_BIN, QLNS_PROFILE_TOOL, QLNSAT_LIB_DIR};
const std::string kOk = "HTTP/1.1 200 OK\r\n\r\n";

struct TzqdProcess : ::testing::Test {
  void SetUp() override {
    if (getuid() != 0) GTEST_SKIP() << "needs root";
    node = std::make_unique<Node>(kBuild);
    ASSERT_TRUE(node->ok());
  }
  std::unique_ptr<Node> node;
};

// The body of an answer that starts with the bare status line, or "" when it does not.
std::string body_of(const std::string& answer) {
  return answer.compare(0, kOk.size(), kOk) == 0 ? answer.substr(kOk.size()) : "";
}

bool has_id(const daemon_testing::Answer& a, int id) {
  for (int got : a.ids())
    if (got == id) return true;
  return false;
}

TEST_F(TzqdProcess, StartsWithItsWebServerAndAnswersOverTls) {
  auto daemon = node->start_daemon();
  ASSERT_NE(daemon, nullptr);
  // The request that cannot be read, the local tool's request for an unknown object type, and
  // another cluster's tool asking for the log tags.
  EXPECT_TRUE(has_id(daemon_testing::Answer(body_of(node->post("hello"))), 30066));
  const std::string foo = node->post(R"({"OperationType":"-state","ObjectType":"Foo","CLIOperation":1})");
  EXPECT_TRUE(has_id(daemon_testing::Answer(body_of(foo)), 30069)) << foo;
  const std::string tags = node->post(
      R"({"OperationType":"-addtags","ObjectType":"Daemon","CLIOperation":1,"ObjectNames":["DBG_MSG"]})",
      "client");
  EXPECT_TRUE(has_id(daemon_testing::Answer(body_of(tags)), 30068)) << tags;
  const std::string mine = node->post(
      R"({"OperationType":"-addtags","ObjectType":"Daemon","CLIOperation":1,"ObjectNames":["DBG_MSG"]})");
  daemon_testing::Answer added(body_of(mine));
  EXPECT_TRUE(has_id(added, 30101)) << mine;
  EXPECT_EQ(added.exit_code, 0) << mine;
  // In the foreground the arguments file is there and empty.
  EXPECT_TRUE(exists(node->lock_dir() + "/.tzqdargs"));
  EXPECT_EQ(read_text(node->lock_dir() + "/.tzqdargs"), "");
  EXPECT_TRUE(daemon->running()) << daemon->out->so_far();
}

TEST_F(TzqdProcess, ASecondDaemonIsRefused) {
  auto first = node->start_daemon();
  ASSERT_NE(first, nullptr);
  auto second = node->tzqd({"-foreground"});
  EXPECT_EQ(second->wait(), 1);
  EXPECT_NE(second->out->all().find("Q-16-25-30025"), std::string::npos) << second->out->all();
  EXPECT_TRUE(first->running());
}

TEST_F(TzqdProcess, OfTwoStartedAtOnceOneRuns) {
  auto a = node->tzqd({"-foreground"});
  auto b = node->tzqd({"-foreground"});
  // Each either opens its ports or ends; exactly one does each.
  const bool a_runs = a->out->wait_for("Q-16-25-30105");
  Process& runner = a_runs ? *a : *b;
  Process& loser = a_runs ? *b : *a;
  EXPECT_EQ(loser.wait(), 1) << loser.out->all();
  EXPECT_TRUE(runner.out->wait_for("Q-16-25-30105")) << runner.out->so_far();
  EXPECT_TRUE(runner.running());
}

TEST_F(TzqdProcess, AfterAKillANewDaemonStartsAtOnce) {
  auto first = node->start_daemon();
  ASSERT_NE(first, nullptr);
  first->kill_now();
  auto next = node->start_daemon();
  ASSERT_NE(next, nullptr);
  EXPECT_TRUE(has_id(daemon_testing::Answer(body_of(node->post("[]"))), 30066));
}

TEST_F(TzqdProcess, APeerStopFromTheLocalClusterEndsTheDaemonAfterFiveSeconds) {
  auto daemon = node->start_daemon();
  ASSERT_NE(daemon, nullptr);
  const auto asked = std::chrono::steady_clock::now();
  const std::string answer = node->post(
      R"({"OperationType":"-stop","ObjectType":"Daemon","SourceCluster":")" + node->spec().cluster + "\"}");
  daemon_testing::Answer a(body_of(answer));
  EXPECT_TRUE(has_id(a, 30064)) << answer;
  EXPECT_EQ(a.exit_code, 0) << answer;
  daemon->wait();
  EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
  EXPECT_NE(daemon->out->all().find("Q-16-25-30056"), std::string::npos) << daemon->out->all();
}

TEST_F(TzqdProcess, TheStopCommandReturnsOnceTheDaemonIsGone) {
  auto daemon = node->start_daemon();
  ASSERT_NE(daemon, nullptr);
  auto stop = node->tzqd({"-stop"});
  EXPECT_EQ(stop->wait(), 0) << stop->out->all();
  // The daemon has already ended: reaping it does not wait.
  int status = 0;
  EXPECT_EQ(waitpid(daemon->pid, &status, WNOHANG), daemon->pid) << daemon->out->so_far();
  daemon->pid = -1;
}

}  // namespace

namespace {

// Nodes are apart: each has its daemon on the same port and its own cluster, UUID and
// authority.
TEST(TzqdNodes, TwoNodesRunADaemonEachOnTheSamePort) {
  if (getuid() != 0) GTEST_SKIP() << "needs root";
  Node a(kBuild);
  tzqd_test::NodeSpec other;
  other.cluster = "clusterB";
  other.uuid = "1a2b3c4d-5e6f-4a8b-9c0d-1e2f3a4b5c6d";
  other.host = "hostB";
  Node b(kBuild, other);
  ASSERT_TRUE(a.ok() && b.ok());
  auto da = a.start_daemon();
  auto db = b.start_daemon();
  ASSERT_NE(da, nullptr);
  ASSERT_NE(db, nullptr);
  const std::string tags =
      R"({"OperationType":"-addtags","ObjectType":"Daemon","CLIOperation":1,"ObjectNames":["DBG_MSG"]})";
  for (Node* n : {&a, &b}) {
    const std::string answer = n->post(tags);
    EXPECT_TRUE(has_id(daemon_testing::Answer(body_of(answer)), 30101)) << n->spec().cluster << answer;
  }
  // Each node has an authority of its own: B's daemon serves no peer with A's credential.
  const std::string foreign =
      b.post_as(a.profile_file("hostA-cluster.pem"), a.profile_file("hostA-cluster-key.pem"), tags);
  EXPECT_EQ(foreign.find("HTTP/1.1 200 OK"), std::string::npos) << foreign;
}

}  // namespace
