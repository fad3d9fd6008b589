// The daemon program run whole, as root, inside a node of its own (tzqd_node.h): its start-up
// with the web server, its instance locks, its answers over TLS and its ways of stopping.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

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

// Started with a low soft open-file limit, the daemon runs with its hard limit.
TEST_F(TzqdProcess, RaisesItsOpenFileLimitToTheHardLimit) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max <= 256) GTEST_SKIP() << "the hard limit is already low";
  rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  auto daemon = node->start_daemon();
  setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_NE(daemon, nullptr);
  // "Max open files  <soft>  <hard>  files"
  const std::string limits = read_text("/proc/" + std::to_string(daemon->pid) + "/limits");
  const size_t at = limits.find("Max open files");
  ASSERT_NE(at, std::string::npos) << limits;
  std::istringstream line(limits.substr(at + 14));
  std::string soft, hard;
  line >> soft >> hard;
  EXPECT_EQ(soft, hard) << limits;
  EXPECT_NE(soft, "256");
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

// A daemon that has taken the stop but is held up before it ends, as a loaded machine may hold
// it past the command's ten seconds: the command waits until the daemon is gone.
TEST_F(TzqdProcess, TheStopCommandWaitsForADaemonSlowToEnd) {
  auto daemon = node->start_daemon();
  ASSERT_NE(daemon, nullptr);
  const size_t from = daemon->out->size();
  auto stop = node->tzqd({"-stop"});
  ASSERT_NE(daemon->out->wait_from("Q-16-25-30064", from), std::string::npos) << daemon->out->so_far();
  // Held only once the command has the daemon's answer: a daemon held before it answered is
  // a daemon that does not answer, another case.
  ASSERT_NE(stop->out->wait_from("Initiating shutdown", 0), std::string::npos) << stop->out->so_far();
  ASSERT_EQ(kill(daemon->pid, SIGSTOP), 0);
  int status = 0;
  ASSERT_EQ(waitpid(daemon->pid, &status, WUNTRACED), daemon->pid);
  if (!WIFSTOPPED(status)) {
    daemon->pid = -1;
    GTEST_SKIP() << "the daemon ended before it could be held";
  }
  EXPECT_FALSE(stop->out->wait_end(15)) << "the command returned while the daemon ran on\n"
                                        << stop->out->so_far();
  ASSERT_EQ(kill(daemon->pid, SIGCONT), 0);
  EXPECT_TRUE(stop->out->wait_end(120)) << stop->out->so_far();
  EXPECT_EQ(stop->wait(), 0) << stop->out->all();
  EXPECT_EQ(waitpid(daemon->pid, &status, WNOHANG), daemon->pid) << daemon->out->so_far();
  daemon->pid = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A daemon that took the stop and is held for good: the command gives up a minute after it
// asked and fails, rather than reporting a stop that did not happen.
TEST_F(TzqdProcess, TheStopCommandFailsWhenTheDaemonDoesNotEnd) {
  auto daemon = node->start_daemon();
  ASSERT_NE(daemon, nullptr);
  const size_t from = daemon->out->size();
  auto stop = node->tzqd({"-stop"});
  ASSERT_NE(daemon->out->wait_from("Q-16-25-30064", from), std::string::npos) << daemon->out->so_far();
  // Held only once the command has the daemon's answer: a daemon held before it answered is
  // a daemon that does not answer, another case.
  ASSERT_NE(stop->out->wait_from("Initiating shutdown", 0), std::string::npos) << stop->out->so_far();
  ASSERT_EQ(kill(daemon->pid, SIGSTOP), 0);
  int status = 0;
  ASSERT_EQ(waitpid(daemon->pid, &status, WUNTRACED), daemon->pid);
  if (!WIFSTOPPED(status)) {
    daemon->pid = -1;
    GTEST_SKIP() << "the daemon ended before it could be held";
  }
  EXPECT_TRUE(stop->out->wait_end(180)) << stop->out->so_far();
  EXPECT_EQ(stop->wait(), 1) << stop->out->all();
  EXPECT_NE(stop->out->all().find("had not ended a minute later"), std::string::npos) << stop->out->all();
  ASSERT_EQ(kill(daemon->pid, SIGCONT), 0);
}

// The names in the directory that end with the suffix, in no order.
std::vector<std::string> names_in(const std::string& dir, const std::string& suffix) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n.size() > suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
        names.push_back(n);
    }
    closedir(d);
  }
  return names;
}

// The text of the daemon's files in the directory that end with the suffix, once it holds
// `text`, or what they hold at the deadline.
std::string wait_for_files(const std::string& dir, const std::string& suffix, const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string all;
  do {
    all.clear();
    for (const std::string& name : names_in(dir, suffix)) all += read_text(dir + "/" + name);
    if (all.find(text) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return all;
}

// A message added with tzqlog reaches the text log and the binary log of a daemon in the
// background (in the foreground its log is its standard output, which has no binary log).
TEST_F(TzqdProcess, AMessageFromTzqlogIsInTheTextAndBinaryLogs) {
  auto start = node->tzqd({});
  EXPECT_EQ(start->wait(), 0) << start->out->all();
  // The daemon is stopped whatever the checks find.
  struct Stop {
    Node& n;
    ~Stop() { n.tzqd({"-stop"})->wait(); }
  } stop{*node};
  const std::string log_dir = node->ldf_dir() + "/../log";
  ASSERT_NE(wait_for_files(log_dir, ".log", "Q-16-25-30105").find("Q-16-25-30105"), std::string::npos);

  auto tool = node->run({TZQLOG_BIN, "-add", "a text", "-sev", "I", "-msgid", "65534"});
  const std::string said = tool->out->all();
  EXPECT_EQ(tool->wait(), 0) << said;
  const std::string text = wait_for_files(log_dir, ".log", "HXC INFO Q-16-25-65534 a text\n");
  EXPECT_NE(text.find("HXC INFO Q-16-25-65534 a text\n"), std::string::npos) << text;

  // The binary log, through the viewer: the record of that number, whichever file holds it. A
  // record keeps the number and the arguments, not the text (the catalog's is shown, and
  // 65534 is in no catalog).
  std::string shown;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  do {
    shown.clear();
    for (const std::string& file : names_in(node->ldf_dir(), ".ldf")) {
      auto viewer = node->run({TZQMSG_BIN, "-msgid", "65534", "-path", node->ldf_dir(), file});
      shown += viewer->out->all();
      viewer->wait();
    }
    if (shown.find("HXC INFO Q-16-25-65534") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_NE(shown.find("HXC INFO Q-16-25-65534"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("Q-16-25-30105"), std::string::npos) << shown;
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
