// The build's tools over three daemons, run inside a cluster as its users run them: tzqsvc's
// start from a cluster that is not the controller (redirected to the controller A), its question
// when a cluster cannot be reached, and the queries of tzqtask, tzqgrp and tzqsvc after a tagged
// start. The tests wait on the daemons' log lines.
#include <gtest/gtest.h>
#include <string.h>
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

struct Ran {
  int status;
  std::string out;
};

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

struct Tools : ::testing::Test {
  void SetUp() override {
    if (getuid() != 0) GTEST_SKIP() << "needs root";
    Settings settings;
    settings.controller = "A";
    s = std::make_unique<Scenario>(kBuild, cluster_test::three_clusters(), settings);
    ASSERT_TRUE(s->ok()) << s->error();
    ASSERT_TRUE(s->start_all()) << logs();
    ASSERT_EQ(s->wait_for_one_controller("shop"), "A") << logs();
    // The controller knows every group's state once each product has reported it.
    for (ClusterNode* c : s->clusters()) {
      const std::string group = c->name() + ":" + c->spec().groups[0];
      ASSERT_NE(a().wait_log("The service group '" + group + "' state is offline"), npos) << logs();
    }
  }
  ClusterNode& a() { return (*s)["A"]; }
  ClusterNode& b() { return (*s)["B"]; }
  ClusterNode& c() { return (*s)["C"]; }
  std::string logs() { return s->logs(); }
  Ran tool(ClusterNode& where, const std::vector<std::string>& argv) {
    std::unique_ptr<cluster_test::Process> p = where.run(argv);
    Ran r;
    r.out = p->out->all();
    r.status = p->wait();
    return r;
  }
  // The end of the task on the controller after `from`: its 4050x line.
  std::string task_end(size_t from) {
    for (;;) {
      const size_t at = a().wait_log("Q-16-25-4050", from, 120);
      if (at == npos) return "";
      const std::string log = a().log();
      const std::string line = log.substr(at, log.find('\n', at) - at);
      if (line.rfind("Q-16-25-40501", 0) == 0 || line.rfind("Q-16-25-40503", 0) == 0 ||
          line.rfind("Q-16-25-40505", 0) == 0)
        return line;
      from = at + 1;
    }
  }
  std::unique_ptr<Scenario> s;
};

// Asked in B, the start goes to the controller A, which carries it out child first.
TEST_F(Tools, StartInBIsCarriedOutByTheControllerAndCompletes) {
  const size_t from = a().log_size();
  const Ran start = tool(b(), {TZQSVC_BIN, "-start", "shop"});
  EXPECT_EQ(start.status, 0) << start.out;
  EXPECT_NE(start.out.find("Q-16-25-40288 Start of tessarine shop initiated successfully with Task Id "), npos)
      << start.out;
  // The task lives on A, not on B.
  EXPECT_NE(a().wait_log("Q-16-25-40285 Task ", from), npos) << logs();
  EXPECT_EQ(b().log().find("Q-16-25-40285"), npos) << logs();
  const std::string end = task_end(from);
  EXPECT_EQ(end.rfind("Q-16-25-40501", 0), 0u) << end << "\n" << logs();
  // Child first: db, then app, then web.
  const std::string log = a().log();
  const size_t db = log.find("The service group 'C:db' state is online.", from);
  const size_t app = log.find("The service group 'B:app' state is online.", from);
  const size_t web = log.find("The service group 'A:web' state is online.", from);
  EXPECT_TRUE(db != npos && app != npos && web != npos && db < app && app < web) << log.substr(from);
  EXPECT_EQ(a().group_state("web"), "4 0");
  EXPECT_EQ(b().group_state("app"), "4 0");
  EXPECT_EQ(c().group_state("db"), "4 0");
}

// After a start tagged "night": the task, its progress and the states as each cluster's tools
// show them, fetched from the controller where it holds them.
TEST_F(Tools, AfterATaggedStartEveryClusterShowsTheControllersTaskAndStates) {
  const size_t from = a().log_size();
  const Ran start = tool(b(), {TZQSVC_BIN, "-start", "shop", "-tag", "night"});
  ASSERT_EQ(start.status, 0) << start.out;
  const std::string end = task_end(from);
  ASSERT_EQ(end.rfind("Q-16-25-40501", 0), 0u) << end << "\n" << logs();
  const std::string id = end.substr(strlen("Q-16-25-40501 Task "), end.find(" completed") - strlen("Q-16-25-40501 Task "));

  // C's daemon points to A, whose task the tool lists.
  const Ran display = tool(c(), {TZQTASK_BIN, "-display", "-tag", "night"});
  EXPECT_EQ(display.status, 0) << display.out;
  EXPECT_NE(display.out.find("TaskId            " + id), npos) << display.out;
  EXPECT_NE(display.out.find("|COMPLETE|"), npos) << display.out;
  EXPECT_NE(display.out.find("night"), npos) << display.out;

  // Followed from C to the controller that holds the task, the messages are numbered from 1.
  const Ran progress = tool(c(), {TZQTASK_BIN, "-progress", "-tag", "night"});
  EXPECT_EQ(progress.status, 0) << progress.out;
  EXPECT_NE(progress.out.find("\n1           Attempting to start Tessarine: <b>shop</b>"), npos) << progress.out;
  EXPECT_NE(progress.out.find("\n2           "), npos) << progress.out;

  const Ran groups = tool(b(), {TZQGRP_BIN, "-state"});
  EXPECT_EQ(groups.status, 0) << groups.out;
  const size_t web = groups.out.find("A:web");
  ASSERT_NE(web, npos) << groups.out;
  EXPECT_NE(groups.out.find("|ONLINE|", web), npos) << groups.out;

  const Ran states = tool(c(), {TZQSVC_BIN, "-grpstate", "shop"});
  EXPECT_EQ(states.status, 0) << states.out;
  EXPECT_EQ(count(states.out, "|ONLINE|"), 3u) << states.out;
}

// With C cut off a moment ago, B's first start already comes back with C named unreachable
// (A asks every cluster for a connection before it plans the start) and the question; "n" ends
// it with 3, "y" sends it again with "-ignore" and the task goes on without C.
TEST_F(Tools, StartWithCCutOffAsksAndGoesOnWithoutCOnlyOnYes) {
  const char* const kQuestion = "Do you want to perform the operation ignoring any unreachable tiers? ";
  const char* const kPrompt = "Continue (y/n)? ";
  ASSERT_TRUE(s->partition({"C"}));
  const size_t first = a().log_size();

  std::unique_ptr<cluster_test::Process> no = b().run_on_terminal({TZQSVC_BIN, "-start", "shop"});
  ASSERT_TRUE(no->out->wait_for(kPrompt, 120)) << no->out->so_far();
  EXPECT_NE(a().wait_log("The cluster 'C' cannot be reached now", first), npos) << logs();
  const std::string asked = no->out->so_far();
  ASSERT_TRUE(no->type("n\n"));
  const std::string said = no->out->all();
  EXPECT_EQ(no->wait(), 3) << said;
  // The records name C alone, then comes the question.
  const size_t record = asked.find("Following cluster(s) are unreachable: C.");
  EXPECT_NE(record, npos) << asked;
  EXPECT_EQ(asked.find("unreachable: A"), npos) << asked;
  EXPECT_EQ(asked.find("unreachable: B"), npos) << asked;
  const size_t question = asked.find(std::string(kQuestion) + kPrompt);
  EXPECT_NE(question, npos) << asked;
  EXPECT_LT(record, question) << asked;
  // Nothing follows the "n": no second request, no task.
  EXPECT_EQ(said.size(), asked.size()) << said;
  EXPECT_EQ(said.find("Task Id"), npos) << said;

  const size_t from = a().log_size();
  std::unique_ptr<cluster_test::Process> yes = b().run_on_terminal({TZQSVC_BIN, "-start", "shop"});
  ASSERT_TRUE(yes->out->wait_for(kPrompt, 120)) << yes->out->so_far();
  ASSERT_TRUE(yes->type("y\n"));
  const std::string went_on = yes->out->all();
  EXPECT_EQ(yes->wait(), 0) << went_on;
  EXPECT_NE(went_on.find("Q-16-25-40288 Start of tessarine shop initiated successfully with Task Id ",
                         went_on.find(kPrompt)),
            npos)
      << went_on;
  const size_t ignoring = a().wait_log("Ignoring the 1 unreachable cluster(s) 'C'", from, 300);
  EXPECT_NE(ignoring, npos) << logs();
  const std::string end = task_end(from);
  EXPECT_EQ(end.rfind("Q-16-25-40501", 0), 0u) << end << "\n" << logs();
  EXPECT_EQ(a().group_state("web"), "4 0");
  EXPECT_EQ(b().group_state("app"), "4 0");
  EXPECT_NE(c().group_state("db"), "4 0");
  EXPECT_EQ(a().count_log("Initiating online of the Service Group [C:db]", from), 0u) << a().log();
  ASSERT_TRUE(s->heal());
}

}  // namespace
