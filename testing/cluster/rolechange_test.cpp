// Role changes over three daemons (interval 2, limit 2, notification retry 5; "shop" with the
// controller list A=1, B=2 and the chain A:web > B:app > C:db): a task whose controller loses
// the role ends at once with the cause, a frozen and resumed standby reads what it was sent
// before its timers act, and afterwards every daemon names one controller. The tests wait on
// log lines and answers; a deadline only guards against a hang, and every task is asserted to
// end long before its time-out (TASK_TIMEOUT 600 s).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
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
std::string takes_over(const std::string& cluster) {
  return id(40313) + " Local Cluster '" + cluster + "' is taking over Controller Role for Tessarine 'shop'";
}
const std::string kStart =
    R"({"OperationType":"-start","ObjectType":"Tessarine","CLIOperation":1,"ObjectNames":["shop"]})";

// The task id of a "... initiated successfully with Task Id <id>" answer.
std::string task_of(const std::string& answer) {
  const std::string key = "with Task Id ";
  const size_t at = answer.find(key);
  if (at == npos) return "";
  const size_t end = answer.find_first_not_of("0123456789abcdef-", at + key.size());
  return answer.substr(at + key.size(), end - at - key.size());
}

struct RoleChange : ::testing::Test {
  void SetUp() override {
    if (getuid() != 0) GTEST_SKIP() << "needs root";
  }
  void TearDown() override {
    if (!s) return;
    for (ClusterNode* c : s->clusters()) {
      const std::string log = c->log();
      EXPECT_EQ(log.find("AddressSanitizer"), npos) << c->name() << "\n" << log;
      EXPECT_EQ(log.find("runtime error:"), npos) << c->name() << "\n" << log;
    }
  }
  void make() {
    s = std::make_unique<Scenario>(kBuild);
    ASSERT_TRUE(s->ok()) << s->error();
  }
  std::string logs() { return s->logs(); }
  // A build tool run in the cluster: its output.
  std::string tool(ClusterNode& c, const std::vector<std::string>& argv) {
    std::unique_ptr<cluster_test::Process> p = c.run(argv);
    std::string out = p->out->all();
    p->wait();
    return out;
  }
  // One attribute of the task as "tzqtask -display <id>" on `c` shows it.
  std::string task_value(ClusterNode& c, const std::string& task, const std::string& attribute) {
    const std::string out = tool(c, {TZQTASK_BIN, "-display", task});
    const size_t at = out.find("\n" + attribute + " ");
    if (at == npos) return "";
    const size_t begin = out.find_first_not_of(' ', at + attribute.size() + 1);
    std::string v = out.substr(begin, out.find('\n', begin) - begin);
    if (v.size() >= 2 && v.front() == '|' && v.back() == '|') v = v.substr(1, v.size() - 2);
    while (!v.empty() && v.back() == ' ') v.pop_back();
    return v;
  }
  // Asks until the task has ended (COMPLETE, FAILED or ABORTED); the last state seen.
  std::string wait_end(ClusterNode& c, const std::string& task, int limit_s = 120) {
    std::string seen;
    cluster_test::poll_until(
        [&] {
          seen = task_value(c, task, "State");
          return seen == "COMPLETE" || seen == "FAILED" || seen == "ABORTED";
        },
        limit_s, std::chrono::milliseconds(500));
    return seen;
  }
  std::unique_ptr<Scenario> s;
};

// B controls (A was down for a while and adopted B when it came back) and runs a start whose
// subtask on C hangs; B is cut off, A (its standby) takes the role and C follows. After the heal
// B hears of A and hands the role over: its task fails at once, naming A, and the held
// command's result, when it finally comes, goes nowhere that a task waits for. A new start on
// A runs to its end.
TEST_F(RoleChange, AControllerThatLosesTheRoleFailsItsTaskAtOnceNamingTheNewController) {
  ASSERT_NO_FATAL_FAILURE(make());
  ASSERT_TRUE(s->start_all()) << logs();
  ASSERT_EQ(s->wait_for_one_controller("shop"), "A") << logs();
  ClusterNode& a = (*s)["A"];
  ClusterNode& b = (*s)["B"];
  ClusterNode& c = (*s)["C"];
  const size_t b_before = b.log_size();
  a.stop_daemon();
  ASSERT_NE(b.wait_log(takes_over("B"), b_before), npos) << logs();
  ASSERT_TRUE(a.start_daemon()) << a.log();
  ASSERT_EQ(s->wait_for_one_controller("shop"), "B") << logs();
  // The new controller has every group's state (A's come again with its restart).
  ASSERT_TRUE(b.report());
  ASSERT_TRUE(c.report());

  ASSERT_TRUE(c.hang_command("db", "online"));
  const std::string answer = b.post(kStart);
  const std::string task = task_of(answer);
  ASSERT_FALSE(task.empty()) << answer << "\n" << b.log();
  ASSERT_TRUE(cluster_test::poll_until([&] { return c.recorded("execTierCmd.pl").find("db") != npos; }, 120))
      << "C's subtask never started\n" << logs();
  EXPECT_EQ(task_value(b, task, "State"), "IN PROGRESS");

  const size_t a_from = a.log_size();
  ASSERT_TRUE(s->partition({"B"}));
  ASSERT_NE(a.wait_log(takes_over("A"), a_from), npos) << logs();
  ASSERT_TRUE(cluster_test::poll_until([&] { return c.controller_of("shop") == "A"; }, 120,
                                       std::chrono::milliseconds(500)))
      << logs();
  const size_t b_cut = b.log_size();
  ASSERT_TRUE(s->heal());
  ASSERT_EQ(s->wait_for_one_controller("shop"), "A") << logs();
  // The task ends once B has handed the role over, with the cause, not at its time-out.
  EXPECT_NE(b.wait_log("has failed as cluster 'A' took over the controller role", b_cut, 60), npos) << b.log();
  EXPECT_EQ(wait_end(b, task), "FAILED") << b.log();
  EXPECT_EQ(task_value(b, task, "ErrorMessage"), "Cluster A took over the controller role");

  // The held command ends; its result reaches no task that waits, and changes no ended one.
  ASSERT_TRUE(c.release("db", "online"));
  EXPECT_NE(c.wait_log("Update for subtask", 0, 60), npos) << c.log();
  EXPECT_EQ(task_value(b, task, "State"), "FAILED");

  // The operator starts again where the role is now.
  const std::string again = a.post(kStart);
  const std::string second = task_of(again);
  ASSERT_FALSE(second.empty()) << again << "\n" << a.log();
  const std::string end = wait_end(a, second, 180);
  EXPECT_TRUE(end == "COMPLETE" || end == "FAILED") << end << "\n" << a.log();
  EXPECT_EQ(s->wait_for_one_controller("shop"), "A") << logs();
}

// B is stopped (SIGSTOP) before A's query to it times out; A takes the role and notifies B and
// C while B is frozen. Resumed, B reads the notification and heartbeats queued for it before
// its heartbeat watch acts: it does not take the role, and all three name A.
TEST_F(RoleChange, AFrozenThenResumedStandbyReadsItsMessagesBeforeItsTimersAct) {
  ASSERT_NO_FATAL_FAILURE(make());
  ClusterNode& a = (*s)["A"];
  ClusterNode& b = (*s)["B"];
  ClusterNode& c = (*s)["C"];
  ASSERT_TRUE(b.start_daemon()) << b.log();
  ASSERT_NE(b.wait_log(id(40117)), npos) << b.log();
  ASSERT_TRUE(b.silence());
  ASSERT_TRUE(a.start_daemon()) << a.log();
  ASSERT_TRUE(a.enable_debug({"DBG_RES"}));
  ASSERT_TRUE(c.start_daemon()) << c.log();
  ASSERT_NE(a.wait_log(id(40314) + " The Cluster 'B' has not responded to Controller query message", 0, 180), npos)
      << logs();
  const size_t a_from = a.wait_log(takes_over("A"));
  ASSERT_NE(a_from, npos) << logs();
  ASSERT_TRUE(cluster_test::poll_until([&] { return c.controller_of("shop") == "A"; }, 120,
                                       std::chrono::milliseconds(500)))
      << logs();
  // A's notifications and heartbeats wait at B's port for more than B's expiry (2 x 2 s): two
  // more notifications of B, five seconds apart, have left A.
  const std::string notify_b = "Sending '-controller-notification' message to Cluster '" + b.spec().uuid + "'";
  const size_t first = a.wait_log(notify_b, a_from);
  ASSERT_NE(first, npos) << a.log();
  const size_t second = a.wait_log(notify_b, first + 1);
  ASSERT_NE(second, npos) << a.log();
  ASSERT_NE(a.wait_log(notify_b, second + 1), npos) << a.log();
  const size_t b_from = b.log_size();
  ASSERT_TRUE(b.resume());
  ASSERT_EQ(s->wait_for_one_controller("shop", 60), "A") << logs();
  EXPECT_EQ(b.count_log(takes_over("B"), b_from), 0u) << b.log().substr(b_from);
  EXPECT_NE(b.count_log("it reads what is queued for it before its timers act", b_from), 0u) << b.log().substr(b_from);
  // And it stays so: a start from C reaches the controller and runs, once B's report has
  // told A its group's state again (A asked for it when B's heartbeats had stopped).
  ASSERT_TRUE(b.report());
  std::string groups;
  EXPECT_TRUE(cluster_test::poll_until(
      [&] {
        groups = tool(a, {TZQGRP_BIN, "-state"});
        const size_t app = groups.find("B:app");
        if (app == npos) return false;
        std::string line = groups.substr(app, groups.find('\n', app) - app);
        for (char& ch : line) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
        return line.find("UNKNOWN") == npos;
      },
      60, std::chrono::milliseconds(500)))
      << groups;
  const std::string answer = a.post(kStart);
  const std::string task = task_of(answer);
  ASSERT_FALSE(task.empty()) << answer << "\n" << a.log();
  const std::string end = wait_end(a, task, 180);
  EXPECT_TRUE(end == "COMPLETE" || end == "FAILED") << end << "\n" << a.log();
  EXPECT_EQ(s->wait_for_one_controller("shop"), "A") << logs();
}

}  // namespace
