// Start and stop of the Tessarine "shop" (A:web > B:app > C:db, controller A, standby B) over
// three daemons: a tool's start on a cluster that does not control the Tessarine is answered
// with the way to its controller, the controller's reachability prechecks ask the other
// clusters before the task runs, and the task's subtasks walk the dependency chain across the
// clusters, the simulated product carrying each one out and reporting it. The tests wait on log
// lines and on the task's state as the task tool shows it, and assert lower bounds only: a
// deadline only guards against a hang.
//
// The standby would take the controller role over after interval x limit, as the elected
// controller sends no steady heartbeats yet (see election_test.cpp); a limit far beyond any
// test's length keeps A the controller throughout.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "cluster/scenario.h"
#include "lib/common/ServiceGroup.h"

namespace {

using cluster_test::ClusterNode;
using cluster_test::Scenario;
using cluster_test::Settings;

const cluster_test::Build kBuild{TZQD_BIN, QLNS_PROFILE_TOOL, QLNSAT_LIB_DIR, TZQSIM_STANDINS};
constexpr size_t npos = std::string::npos;

std::string id(int number) { return "Q-16-25-" + std::to_string(number); }

std::string start_body(const std::string& options) {
  return R"({"OperationType":"-start","ObjectType":"Tessarine","CLIOperation":1,"ObjectNames":["shop"])" +
         (options.empty() ? "" : ",\"OperationOptions\":" + options) + "}";
}

// The balanced JSON value ("[...]" or "{...}") that follows `"key" :` in `text`; "" when none.
std::string json_value(const std::string& text, const std::string& key) {
  size_t at = text.find("\"" + key + "\"");
  if (at == npos) return "";
  at = text.find_first_of("[{", at);
  if (at == npos) return "";
  int depth = 0;
  for (size_t i = at; i < text.size(); ++i) {
    if (text[i] == '[' || text[i] == '{') ++depth;
    if ((text[i] == ']' || text[i] == '}') && --depth == 0) return text.substr(at, i + 1 - at);
  }
  return "";
}

// The task id of a "... initiated successfully with Task Id <id>" answer.
std::string task_of(const std::string& answer) {
  const std::string key = "with Task Id ";
  const size_t at = answer.find(key);
  if (at == npos) return "";
  const size_t end = answer.find_first_not_of("0123456789abcdef-", at + key.size());
  return answer.substr(at + key.size(), end - at - key.size());
}

struct StartStop : ::testing::Test {
  void SetUp() override {
    if (getuid() != 0) GTEST_SKIP() << "needs root";
  }
  // Three daemons, each having heard of every group's first report.
  void start(std::vector<cluster_test::ClusterSpec> clusters = cluster_test::three_clusters(),
             Settings settings = Settings{}) {
    settings.controller = "A";
    settings.hb_retry_limit = 100000;
    std::vector<std::string> groups;
    for (const cluster_test::ClusterSpec& c : clusters)
      for (const std::string& g : c.groups) groups.push_back(c.name + ":" + g);
    s = std::make_unique<Scenario>(kBuild, clusters, settings);
    ASSERT_TRUE(s->ok()) << s->error();
    ASSERT_TRUE(s->start_all()) << logs();
    // The controller hears of every group (each cluster's daemon forwards its own groups'
    // reports to the controller and the standby).
    for (const std::string& g : groups) {
      ASSERT_NE((*s)["A"].wait_log("The service group '" + g + "' state is offline."), npos)
          << "A never heard of " << g << "\n" << logs();
    }
  }
  // A daemon built with the sanitizers reports into its log.
  void TearDown() override {
    if (!s) return;
    for (ClusterNode* c : s->clusters()) {
      const std::string log = c->log();
      EXPECT_EQ(log.find("AddressSanitizer"), npos) << c->name() << "\n" << log;
      EXPECT_EQ(log.find("runtime error:"), npos) << c->name() << "\n" << log;
    }
  }
  std::string logs() {
    std::string all;
    for (ClusterNode* c : s->clusters()) all += "===== " + c->name() + "\n" + c->log();
    return all;
  }
  // A build tool run in the cluster: its exit code and output.
  std::pair<int, std::string> tool(ClusterNode& c, const std::vector<std::string>& argv) {
    std::unique_ptr<cluster_test::Process> p = c.run(argv);
    std::string out = p->out->all();
    return {p->wait(), out};
  }
  // The value of one attribute of the task as "tzqtask -display <id>" on the controller shows
  // it ("IN PROGRESS", "COMPLETE", "FAILED", ...).
  std::string task_value(const std::string& task, const std::string& attribute) {
    const std::string out = tool((*s)["A"], {TZQTASK_BIN, "-display", task}).second;
    const size_t at = out.find("\n" + attribute + " ");
    if (at == npos) return "";
    const size_t begin = out.find_first_not_of(' ', at + attribute.size() + 1);
    std::string v = out.substr(begin, out.find('\n', begin) - begin);
    if (v.size() >= 2 && v.front() == '|' && v.back() == '|') v = v.substr(1, v.size() - 2);
    return v;
  }
  // Asks again until the task is in `state` or the deadline passed; the last state seen.
  std::string wait_task(const std::string& task, const std::string& state, int limit_s = 180) {
    std::string seen;
    cluster_test::poll_until([&] { return (seen = task_value(task, "State")) == state; }, limit_s,
                             std::chrono::milliseconds(200));
    return seen;
  }
  std::string progress(const std::string& task) {
    return tool((*s)["A"], {TZQTASK_BIN, "-progress", task}).second;
  }
  // The controller's answer to the start, re-sent from B as the command client follows a
  // redirect: the options and the task context the redirect names.
  std::string resend_to_controller(const std::string& redirect) {
    std::string body = R"({"OperationType":"-start","ObjectType":"Tessarine","CLIOperation":1,"ObjectNames":["shop"])";
    const std::string options = json_value(redirect, "ControllerOperationOptions");
    if (!options.empty()) body += ",\"OperationOptions\":" + options;
    const std::string context = json_value(redirect, "ControllerTaskContext");
    if (!context.empty()) body += ",\"TaskContext\":" + context;
    return (*s)["B"].post_to((*s)["A"].spec().address, body + "}");
  }
  std::unique_ptr<Scenario> s;
};

// B answers its tool with the way to A and starts nothing; A, asked from B, checks that B and C
// are alive and then runs the task.
TEST_F(StartStop, AToolsStartOnANonControllerIsRedirectedAndTheControllerRunsItAfterThePrechecks) {
  ASSERT_NO_FATAL_FAILURE(start());
  ClusterNode& a = (*s)["A"];
  ClusterNode& b = (*s)["B"];
  const size_t b_from = b.log_size();
  const std::string redirect = b.post(start_body(""));
  const std::string entries = json_value(redirect, "ControllerClusters");
  EXPECT_NE(entries.find("\"Name\" : \"A\""), npos) << redirect;
  EXPECT_NE(entries.find("\"10.77.0.1\""), npos) << redirect;
  EXPECT_NE(entries.find("\"shop\""), npos) << redirect;
  EXPECT_EQ(redirect.find("Task Id"), npos) << redirect;
  EXPECT_NE(b.wait_log(id(40267) + " Forward request to start tessarine 'shop' to controller 'A'.", b_from), npos)
      << b.log();
  EXPECT_EQ(b.count_log(id(40285), b_from), 0u) << b.log();
  EXPECT_EQ(b.count_log(id(40299), b_from), 0u) << b.log();

  const size_t a_from = a.log_size();
  const std::string answer = resend_to_controller(redirect);
  const std::string task = task_of(answer);
  ASSERT_FALSE(task.empty()) << answer << "\n" << a.log();
  EXPECT_NE(answer.find("\"MessageId\": 40288"), npos) << answer;
  const size_t prechecks = a.wait_log(id(40299), a_from);
  ASSERT_NE(prechecks, npos) << a.log();
  size_t alive_b = a.wait_log(id(40601) + " The cluster 'B' is alive.", prechecks);
  size_t alive_c = a.wait_log(id(40601) + " The cluster 'C' is alive.", prechecks);
  ASSERT_NE(alive_b, npos) << a.log();
  ASSERT_NE(alive_c, npos) << a.log();
  const size_t initiated = a.wait_log(id(40604) + " Initiating in-progress task '" + task + "'", prechecks);
  ASSERT_NE(initiated, npos) << a.log();
  EXPECT_GT(initiated, std::max(alive_b, alive_c));
  const std::string state = task_value(task, "State");
  EXPECT_TRUE(state == "IN PROGRESS" || state == "COMPLETE") << state;
  EXPECT_EQ(task_value(task, "SubtasksTotal"), "3");
  // The start was B's tool's, yet nothing of it runs on B but B's own group's subtask.
  EXPECT_EQ(b.count_log(id(40285), b_from), 0u) << b.log();
}

// With C cut off, A's start asks every cluster for a connection first: C does not take it, so
// the start is refused at once naming C (the exit-code bit on which the tool asks), and no task
// is made; with "-ignore" the task goes on without C once the reachability timer has run out.
TEST_F(StartStop, APartitionedClusterIsNamedByTheFirstStartAndLeftOutOnlyWhenIgnored) {
  ASSERT_NO_FATAL_FAILURE(start());
  ClusterNode& a = (*s)["A"];
  ClusterNode& b = (*s)["B"];
  ASSERT_TRUE(s->partition({"C"}));
  size_t a_from = a.log_size();
  std::string answer = resend_to_controller(b.post(start_body("")));
  EXPECT_TRUE(task_of(answer).empty()) << answer;
  EXPECT_NE(answer.find("Following cluster(s) are unreachable: C."), npos) << answer;
  EXPECT_NE(answer.find("\"ExitCode\" : 3"), npos) << answer;
  const size_t prechecks = a.wait_log("The cluster 'C' cannot be reached now", a_from);
  ASSERT_NE(prechecks, npos) << a.log();
  EXPECT_EQ(a.count_log(id(40299), a_from), 0u) << a.log();

  // By now A has given C's group up as unknown: "-ignore" leaves it out of the task.
  ASSERT_NE(a.wait_log("The service group 'C:db' state is [16].", prechecks), npos) << a.log();
  a_from = a.log_size();
  answer = resend_to_controller(b.post(start_body(R"(["-ignore"])")));
  const std::string task = task_of(answer);
  ASSERT_FALSE(task.empty()) << answer << "\n" << a.log();
  const size_t ignored = a.wait_log(id(40602) + " Initiating in-progress task '" + task, a_from, 300);
  ASSERT_NE(ignored, npos) << a.log();
  EXPECT_NE(a.log().find("Ignoring the 1 unreachable cluster(s) 'C'", ignored), npos) << a.log();
  EXPECT_NE(a.wait_log(id(50015) + " Initiating online of the Service Group [B:app].", ignored), npos) << a.log();
  EXPECT_EQ(wait_task(task, "COMPLETE"), "COMPLETE") << progress(task) << "\n" << a.log();
  // The task tool shows what the start left out.
  EXPECT_NE(progress(task).find("Skipped the unprobed tier(s) <b>C:db</b>"), npos) << progress(task);
  EXPECT_EQ(task_value(task, "SubtasksTotal"), "2");
  EXPECT_EQ((*s)["B"].group_state("app"), "4 0");
  ASSERT_TRUE(s->heal());
}

// The real tools: B's "tzqsvc -start shop" follows the redirect to A; the chain comes online
// from the bottom, C:db first, and goes offline from the top.
TEST_F(StartStop, StartAndStopWalkTheChainAcrossTheClusters) {
  ASSERT_NO_FATAL_FAILURE(start());
  ClusterNode& a = (*s)["A"];
  const auto started = tool((*s)["B"], {TZQSVC_BIN, "-start", "shop"});
  const std::string task = task_of(started.second);
  ASSERT_FALSE(task.empty()) << started.first << " " << started.second << "\n" << logs();
  EXPECT_EQ(started.first, 0) << started.second;
  ASSERT_EQ(wait_task(task, "COMPLETE"), "COMPLETE") << progress(task) << "\n" << logs();
  EXPECT_EQ(task_value(task, "SubtasksCompleted"), "3");
  for (const auto& [cluster, group] : {std::pair<const char*, const char*>{"A", "web"}, {"B", "app"}, {"C", "db"}})
    EXPECT_EQ((*s)[cluster].group_state(group), "4 0") << cluster;
  std::string p = progress(task);
  size_t at = 0;
  for (const char* line : {"Attempting to start Tessarine: <b>shop</b>", "Attempting to online service group <b>db</b>",
                           "Service Group <b>db</b> is now online", "Attempting to online service group <b>app</b>",
                           "Service Group <b>app</b> is now online", "Attempting to online service group <b>web</b>",
                           "Service Group <b>web</b> is now online", "Done with the Tessarine Start"}) {
    const size_t found = p.find(line, at);
    EXPECT_NE(found, npos) << "missing in order: " << line << "\n" << p;
    if (found != npos) at = found;
  }
  EXPECT_NE(a.wait_log("The tessarine 'shop' state is online"), npos) << a.log();

  const auto stopped = tool(a, {TZQSVC_BIN, "-stop", "shop"});
  const std::string stop = task_of(stopped.second);
  ASSERT_FALSE(stop.empty()) << stopped.second << "\n" << a.log();
  ASSERT_EQ(wait_task(stop, "COMPLETE"), "COMPLETE") << progress(stop) << "\n" << logs();
  for (const auto& [cluster, group] : {std::pair<const char*, const char*>{"A", "web"}, {"B", "app"}, {"C", "db"}})
    EXPECT_EQ((*s)[cluster].group_state(group), "1 0") << cluster;
  p = progress(stop);
  at = 0;
  for (const char* line : {"Attempting to offline service group <b>web</b>", "Service Group <b>web</b> is now offline",
                           "Attempting to offline service group <b>app</b>", "Service Group <b>app</b> is now offline",
                           "Attempting to offline service group <b>db</b>", "Service Group <b>db</b> is now offline",
                           "Done with the Tessarine Stop"}) {
    const size_t found = p.find(line, at);
    EXPECT_NE(found, npos) << "missing in order: " << line << "\n" << p;
    if (found != npos) at = found;
  }
}

// B's tier command exits 2: B's subtask fails and with it the task, whose progress shows the
// command and its output; A:web above it is never brought online.
TEST_F(StartStop, ATierCommandExitingTwoFailsTheTaskWithTheCommandAndItsOutput) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE((*s)["B"].fail_command("app", "online", 2, "app would not start"));
  const auto started = tool((*s)["B"], {TZQSVC_BIN, "-start", "shop"});
  const std::string task = task_of(started.second);
  ASSERT_FALSE(task.empty()) << started.second << "\n" << logs();
  ASSERT_EQ(wait_task(task, "FAILED"), "FAILED") << progress(task) << "\n" << logs();
  const std::string p = progress(task);
  const size_t cmd = p.find("execTierCmd.pl --tier-type HXC --object-name B:app --object-type group --action online");
  ASSERT_NE(cmd, npos) << p;
  // The command's line, then what it said.
  const size_t said = p.find("<br>app would not start", cmd);
  EXPECT_NE(said, npos) << p;
  EXPECT_EQ(p.substr(cmd, said - cmd).find('\n'), npos) << p;
  EXPECT_EQ((*s)["C"].group_state("db"), "4 0");
  EXPECT_EQ((*s)["B"].group_state("app"), "1 0");
  EXPECT_EQ((*s)["A"].group_state("web"), "1 0");
}

// C's "ClusterService" is a member: it comes online with the start, but a stop leaves it
// running, without a subtask.
TEST_F(StartStop, AStopLeavesAClusterServiceMemberRunning) {
  std::vector<cluster_test::ClusterSpec> clusters = cluster_test::three_clusters();
  clusters[2].groups.push_back("ClusterService");
  ASSERT_NO_FATAL_FAILURE(start(clusters));
  ClusterNode& a = (*s)["A"];
  const std::string task = task_of(tool(a, {TZQSVC_BIN, "-start", "shop"}).second);
  ASSERT_FALSE(task.empty()) << logs();
  ASSERT_EQ(wait_task(task, "COMPLETE"), "COMPLETE") << progress(task) << "\n" << logs();
  EXPECT_EQ(task_value(task, "SubtasksTotal"), "4");
  EXPECT_EQ((*s)["C"].group_state("ClusterService"), "4 0");
  const size_t from = a.log_size();
  const std::string stop = task_of(tool(a, {TZQSVC_BIN, "-stop", "shop"}).second);
  ASSERT_FALSE(stop.empty()) << a.log();
  EXPECT_NE(a.wait_log(id(50098) + " Cannot offline service group ClusterService as part of TZQ stop operation", from),
            npos)
      << a.log();
  ASSERT_EQ(wait_task(stop, "COMPLETE"), "COMPLETE") << progress(stop) << "\n" << logs();
  EXPECT_EQ(task_value(stop, "SubtasksTotal"), "3");
  EXPECT_EQ(task_value(stop, "SubtasksCompleted"), "3");
  EXPECT_EQ((*s)["C"].group_state("ClusterService"), "4 0");
  EXPECT_EQ((*s)["C"].group_state("db"), "1 0");
  EXPECT_EQ((*s)["C"].count_log("offline of service group ClusterService"), 0u) << (*s)["C"].log();
  EXPECT_EQ((*s)["C"].recorded("execTierCmd.pl").find("ClusterService\n--object-type\ngroup\n--action\noffline"), npos);
}

// B:app is also held by the Tessarine "stock": a stop of "shop" leaves it online and rejects its
// subtask; a forced stop takes it offline.
TEST_F(StartStop, AGroupOfASecondTessarineIsStoppedOnlyByAForcedStop) {
  Settings settings;
  settings.more_tessarines = {{"stock", {"B:app"}}};
  ASSERT_NO_FATAL_FAILURE(start(cluster_test::three_clusters(), settings));
  ClusterNode& a = (*s)["A"];
  ClusterNode& b = (*s)["B"];
  const std::string task = task_of(tool(a, {TZQSVC_BIN, "-start", "shop"}).second);
  ASSERT_FALSE(task.empty()) << logs();
  ASSERT_EQ(wait_task(task, "COMPLETE"), "COMPLETE") << progress(task) << "\n" << logs();

  const size_t a_from = a.log_size(), b_from = b.log_size();
  const auto stopped = tool(a, {TZQSVC_BIN, "-stop", "shop"});
  const std::string stop = task_of(stopped.second);
  ASSERT_FALSE(stop.empty()) << stopped.second << "\n" << a.log();
  const std::string rejected = "Service group app on cluster B will not be taken offline as it is part of more";
  cluster_test::poll_until(
      [&] { return a.count_log(id(50070), a_from) + b.count_log(id(50070), b_from) > 0; }, 120);
  EXPECT_GT(a.count_log(id(50070), a_from) + b.count_log(id(50070), b_from), 0u) << logs();
  // The rejected subtask fails the task.
  const std::string ended = wait_task(stop, "FAILED");
  const std::string subtasks = tool(a, {TZQTASK_BIN, "-subtasks", stop}).second;
  EXPECT_EQ(ended, "FAILED") << subtasks << "\n" << progress(stop) << "\n" << logs();
  const size_t app = subtasks.find("B:app");
  ASSERT_NE(app, npos) << subtasks;
  EXPECT_NE(subtasks.find("REJECTED"), npos) << subtasks;
  EXPECT_NE(subtasks.find(ServiceGroup::sg_offline_reject_msg), npos) << subtasks;
  EXPECT_NE(progress(stop).find("app offline was rejected"), npos) << progress(stop);
  EXPECT_EQ(b.group_state("app"), "4 0");
  EXPECT_EQ(a.group_state("web"), "1 0");

  const auto forced = tool(a, {TZQSVC_BIN, "-stop", "-force", "shop"});
  const std::string force = task_of(forced.second);
  ASSERT_FALSE(force.empty()) << forced.second << "\n" << a.log();
  ASSERT_EQ(wait_task(force, "COMPLETE"), "COMPLETE") << progress(force) << "\n" << logs();
  EXPECT_EQ(b.group_state("app"), "1 0");
  EXPECT_EQ((*s)["C"].group_state("db"), "1 0");
}

}  // namespace

// Two groups on the one-node cluster V that runs in the machine vm1, both to start it (web on A
// above app): one start of the machine serves both, and neither group's online goes to V
// before its daemon runs; the stop stops the machine once, after both went offline.
TEST_F(StartStop, BothGroupsOfAMachineClusterWaitForItsOneStart) {
  std::vector<cluster_test::ClusterSpec> clusters = cluster_test::three_clusters();
  clusters.resize(1);
  clusters.push_back({"V", "0a1b2c3d-0000-4d00-8d00-00000000000d", "hostV", "v1", "10.77.0.4", {"app", "api"}});
  Settings settings;
  settings.controller = "A";
  settings.hb_retry_limit = 100000;
  settings.host_members["V"] = R"("HostID": "v1-host", "VirtualMachineID": "vm1")";
  settings.virtual_machines = R"([{"Id": "vm1", "Name": "vm1", "Platform": "HXC", "Type": "vm"}])";
  for (const char* g : {"V:app", "V:api"}) settings.group_members[g] = R"("VMStart": "true", "VMStop": "true")";
  s = std::make_unique<Scenario>(kBuild, clusters, settings);
  ASSERT_TRUE(s->ok()) << s->error();
  ClusterNode& a = (*s)["A"];
  ClusterNode& v = (*s)["V"];
  ASSERT_TRUE(v.run_in_machine(a, "vm1"));
  ASSERT_TRUE(a.start_daemon()) << a.log();
  ASSERT_EQ(s->wait_for_one_controller("shop"), "A") << a.log();
  ASSERT_NE(a.wait_log("The service group 'A:web' state is offline."), npos) << a.log();
  const std::string machine_start = "--object-name\nvm1\n--object-type\nvm\n--action\nonline\n";
  const std::string machine_stop = "--object-name\nvm1\n--object-type\nvm\n--action\noffline\n";
  auto count = [](const std::string& all, const std::string& key) {
    size_t n = 0;
    for (size_t at = all.find(key); at != npos; at = all.find(key, at + 1)) ++n;
    return n;
  };

  // V's groups are unprobed while the machine is off: "-ignore", as a user gives it then.
  const std::string answer = a.post(
      R"({"OperationType":"-start","ObjectType":"Tessarine","CLIOperation":1,"OperationOptions":["-ignore"],"ObjectNames":["shop"]})");
  const std::string task = task_of(answer);
  ASSERT_FALSE(task.empty()) << answer << "\n" << a.log();
  // TASK_TIMEOUT is ten minutes; the task ends long before.
  ASSERT_EQ(wait_task(task, "COMPLETE", 180), "COMPLETE") << progress(task) << "\n" << logs() << a.recorded("execTierCmd.pl");
  EXPECT_EQ(task_value(task, "SubtasksTotal"), "4");
  EXPECT_EQ(task_value(task, "SubtasksCompleted"), "4");
  for (const char* g : {"app", "api"}) EXPECT_EQ(v.group_state(g), "4 0") << g;
  EXPECT_EQ(a.group_state("web"), "4 0");
  EXPECT_EQ(count(a.recorded("execTierCmd.pl"), machine_start), 1u) << a.recorded("execTierCmd.pl");
  // Each group's online reached V's daemon (started by the machine's start), running by then.
  const std::string v_log = read_text(v.file("sim/daemon.out"));
  EXPECT_NE(v_log.find("Initiating ONLINE of Group [api]"), npos) << v_log;
  EXPECT_NE(v_log.find("Initiating ONLINE of Group [app]"), npos) << v_log;
  EXPECT_EQ(s->wait_for_one_controller("shop"), "A") << logs();

  const auto stopped = tool(a, {TZQSVC_BIN, "-stop", "shop"});
  const std::string stop = task_of(stopped.second);
  ASSERT_FALSE(stop.empty()) << stopped.second << "\n" << a.log();
  ASSERT_EQ(wait_task(stop, "COMPLETE", 180), "COMPLETE") << progress(stop) << "\n" << logs();
  for (const char* g : {"app", "api"}) EXPECT_EQ(v.group_state(g), "1 0") << g;
  EXPECT_EQ(count(a.recorded("execTierCmd.pl"), machine_stop), 1u) << a.recorded("execTierCmd.pl");
  EXPECT_EQ(read_text(v.file("sim/vmstate")), "2\n");
  EXPECT_EQ(s->wait_for_one_controller("shop"), "A") << logs();
}

// Every group offline but C's ClusterService, which a stop never takes offline: the other three
// subtasks are counted as the planning goes, ClusterService's leaves last, and the stop is done.
TEST_F(StartStop, AStopWithEveryGroupOfflineButClusterServiceCompletesAtOnce) {
  std::vector<cluster_test::ClusterSpec> clusters = cluster_test::three_clusters();
  clusters[2].groups.push_back("ClusterService");
  ASSERT_NO_FATAL_FAILURE(start(clusters));
  ClusterNode& a = (*s)["A"];
  ASSERT_TRUE((*s)["C"].set_state("ClusterService", 4, 0));
  ASSERT_NE(a.wait_log("The service group 'C:ClusterService' state is online."), npos) << a.log();
  const auto stopped = tool(a, {TZQSVC_BIN, "-stop", "shop"});
  const std::string stop = task_of(stopped.second);
  ASSERT_FALSE(stop.empty()) << stopped.second << "\n" << a.log();
  // TASK_TIMEOUT is ten minutes.
  ASSERT_EQ(wait_task(stop, "COMPLETE", 60), "COMPLETE") << progress(stop) << "\n" << logs();
  EXPECT_EQ(task_value(stop, "SubtasksTotal"), "3");
  EXPECT_EQ(task_value(stop, "SubtasksCompleted"), "3");
  EXPECT_EQ((*s)["C"].group_state("ClusterService"), "4 0");
  EXPECT_EQ(s->wait_for_one_controller("shop"), "A") << logs();
}

// B's online of app exits 0 and leaves app as it was; then app reports a fault. The start fails
// then, long before its time-out, with the fault as its error; no flush is needed for the next.
TEST_F(StartStop, AGroupThatFaultsWhileComingOnlineFailsTheStartNamingIt) {
  ASSERT_NO_FATAL_FAILURE(start());
  ClusterNode& a = (*s)["A"];
  ClusterNode& b = (*s)["B"];
  ASSERT_TRUE(b.fail_command("app", "online", 0, ""));
  const std::string task = task_of(tool(a, {TZQSVC_BIN, "-start", "shop"}).second);
  ASSERT_FALSE(task.empty()) << logs();
  ASSERT_TRUE(cluster_test::poll_until([&] { return b.posted().find("-update-subtasks") != npos; }, 120))
      << b.posted() << "\n" << logs();
  ASSERT_TRUE(b.fault("app"));
  // TASK_TIMEOUT is ten minutes.
  ASSERT_EQ(wait_task(task, "FAILED", 60), "FAILED") << progress(task) << "\n" << logs();
  EXPECT_EQ(task_value(task, "ErrorMessage"), "The service group 'B:app' has faulted.");
  const std::string p = progress(task);
  EXPECT_NE(p.find("Service Group <b>app</b> has faulted"), npos) << p;
  EXPECT_NE(p.find("Tessarine shop Start aborted because Service Group B:app online failed"), npos) << p;
  EXPECT_EQ(p.find("timed out"), npos) << p;
  EXPECT_EQ(a.group_state("web"), "1 0");
  EXPECT_EQ(s->wait_for_one_controller("shop"), "A") << logs();
  // The Tessarine is free again: a new start is taken without a flush.
  ASSERT_TRUE(b.clear_failure("app", "online"));
  const auto again = tool(a, {TZQSVC_BIN, "-start", "shop"});
  EXPECT_FALSE(task_of(again.second).empty()) << again.second;
}

// The machine vm1's start does not bring it up: its command fails on A, or exits 0 and the
// machine is then reported offline (as A's tool reports a machine's state). Either way the start
// fails at once naming the machine, and V's groups, which waited for it, fail with it; none of
// their onlines is sent to V, whose daemon never ran.
TEST_F(StartStop, AMachineStartThatFailsFailsTheStartNamingTheMachine) {
  struct Case {
    const char* name;
    int code;
    const char* error;
    const char* why;
  } cases[] = {{"failed command", 1, "no host can take the machine", "no host can take the machine"},
               {"reported offline", 0, "", "it is reported offline"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<cluster_test::ClusterSpec> clusters = cluster_test::three_clusters();
    clusters.resize(1);
    clusters.push_back({"V", "0a1b2c3d-0000-4d00-8d00-00000000000d", "hostV", "v1", "10.77.0.4", {"app", "api"}});
    Settings settings;
    settings.controller = "A";
    settings.hb_retry_limit = 100000;
    settings.host_members["V"] = R"("HostID": "v1-host", "VirtualMachineID": "vm1")";
    settings.virtual_machines = R"([{"Id": "vm1", "Name": "vm1", "Platform": "HXC", "Type": "vm"}])";
    for (const char* g : {"V:app", "V:api"}) settings.group_members[g] = R"("VMStart": "true", "VMStop": "true")";
    s.reset();
    s = std::make_unique<Scenario>(kBuild, clusters, settings);
    ASSERT_TRUE(s->ok()) << s->error();
    ClusterNode& a = (*s)["A"];
    ClusterNode& v = (*s)["V"];
    ASSERT_TRUE(v.run_in_machine(a, "vm1"));
    ASSERT_TRUE(a.fail_command("vm1", "online", c.code, c.error));
    ASSERT_TRUE(a.start_daemon()) << a.log();
    ASSERT_EQ(s->wait_for_one_controller("shop"), "A") << a.log();
    ASSERT_NE(a.wait_log("The service group 'A:web' state is offline."), npos) << a.log();
    const std::string answer = a.post(
        R"({"OperationType":"-start","ObjectType":"Tessarine","CLIOperation":1,"OperationOptions":["-ignore"],"ObjectNames":["shop"]})");
    const std::string task = task_of(answer);
    ASSERT_FALSE(task.empty()) << answer << "\n" << a.log();
    if (c.code == 0) {
      ASSERT_TRUE(cluster_test::poll_until([&] { return a.posted().find("-update-subtasks") != npos; }, 120))
          << a.posted() << "\n" << a.log();
      const std::string update = a.post(
          R"({"OperationType":"-update","ObjectType":"VirtualMachine","CLIOperation":1,"Objects":[{"ObjectName":"vm1","Attributes":[{"AttributeName":"VMState","Value":2}]}]})");
      ASSERT_NE(update.find("\"MessageId\": 50066"), npos) << update;
    }
    // TASK_TIMEOUT is ten minutes.
    ASSERT_EQ(wait_task(task, "FAILED", 60), "FAILED") << progress(task) << "\n" << logs();
    EXPECT_EQ(task_value(task, "ErrorMessage"), std::string("The virtual machine 'vm1' did not start: ") + c.why);
    const std::string p = progress(task);
    EXPECT_NE(p.find("Virtual machine <b>vm1</b> did not start"), npos) << p;
    EXPECT_EQ(p.find("timed out"), npos) << p;
    EXPECT_FALSE(v.daemon_running());
    EXPECT_EQ(read_text(v.file("sim/daemon.out")), "");
    EXPECT_EQ(a.group_state("web"), "1 0");
    EXPECT_EQ(s->wait_for_one_controller("shop"), "A") << logs();
  }
}

// B's daemon ends while C's db comes online: the online of B:app that follows cannot reach B.
// The start fails as soon as the connection is refused, naming B and the connection's error,
// and A:web above it is never brought online.
TEST_F(StartStop, ARequestThatCannotReachItsClusterFailsTheStartNamingTheCluster) {
  ASSERT_NO_FATAL_FAILURE(start());
  ClusterNode& a = (*s)["A"];
  ClusterNode& b = (*s)["B"];
  ClusterNode& c = (*s)["C"];
  ASSERT_TRUE(c.hang_command("db", "online"));
  const std::string task = task_of(tool(a, {TZQSVC_BIN, "-start", "shop"}).second);
  ASSERT_FALSE(task.empty()) << logs();
  ASSERT_TRUE(cluster_test::poll_until([&] { return c.recorded("execTierCmd.pl").find("--action\nonline\n") != npos; }, 120))
      << c.recorded("execTierCmd.pl") << "\n" << logs();
  b.stop_daemon();
  const size_t a_from = a.log_size();
  ASSERT_TRUE(c.release("db", "online"));
  // TASK_TIMEOUT is ten minutes.
  ASSERT_EQ(wait_task(task, "FAILED", 90), "FAILED") << progress(task) << "\n" << logs();
  const std::string error = task_value(task, "ErrorMessage");
  EXPECT_EQ(error.rfind("The -online request to cluster B failed: Error connecting to TZQ daemon on " +
                            b.spec().address + ". Connection refused", 0),
            0u)
      << error << "\n" << a.log();
  EXPECT_NE(a.log().find(id(50005) + " Initiating ONLINE of Group [app]", a_from), npos) << a.log();
  const std::string p = progress(task);
  EXPECT_NE(p.find("The -online request to cluster <b>B</b> failed"), npos) << p;
  EXPECT_EQ(p.find("timed out"), npos) << p;
  EXPECT_EQ(c.group_state("db"), "4 0");
  EXPECT_EQ(a.group_state("web"), "1 0");
}
