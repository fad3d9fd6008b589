// The demonstration of the business services on one machine: three clusters A, B and C, each
// with its daemon and the simulated cluster product, elect the controller of the Tessarine
// "shop" (C:db, B:app, A:web); the build's tools then start and stop "shop" from B as a user
// would, and each tool's output is shown under a heading. Exits 0 only when the start and the
// stop both completed. Everything runs in namespaces of its own and goes at the end, and on
// Ctrl-C. Needs root; scripts/demo builds and runs it.
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cluster/scenario.h"

namespace {

using cluster_test::ClusterNode;
using cluster_test::Scenario;

constexpr size_t npos = std::string::npos;

std::atomic<Scenario*> g_scenario{nullptr};
volatile sig_atomic_t g_interrupted = 0;

void on_signal(int) {
  g_interrupted = 1;
  Scenario* s = g_scenario.load();
  if (s != nullptr) s->end_now();
}

void heading(const std::string& text) { printf("\n== %s\n", text.c_str()); fflush(stdout); }

// Runs a tool inside the cluster, shows its output under a heading; its exit status.
int tool(ClusterNode& c, const std::vector<std::string>& argv, std::string* output = nullptr) {
  std::string shown = argv[0].substr(argv[0].rfind('/') + 1);
  for (size_t i = 1; i < argv.size(); ++i) shown += " " + argv[i];
  heading(shown + "   (in cluster " + c.name() + ")");
  std::unique_ptr<cluster_test::Process> p = c.run(argv);
  const std::string out = p->out->all();
  const int status = p->wait();
  fputs(out.c_str(), stdout);
  if (!out.empty() && out.back() != '\n') putchar('\n');
  printf("(exit %d)\n", status);
  fflush(stdout);
  if (output != nullptr) *output = out;
  return status;
}

// Waits on the controller's log, from `from`, for the end of a task; the end's line, or "" when
// the daemon ended or nothing came within the limit.
std::string task_end(ClusterNode& controller, size_t from) {
  for (;;) {
    const size_t at = controller.wait_log("Q-16-25-4050", from, 120);
    if (at == npos) return "";
    const std::string log = controller.log();
    const size_t eol = log.find('\n', at);
    const std::string line = log.substr(at, eol == npos ? npos : eol - at);
    for (const char* end : {"Q-16-25-40501", "Q-16-25-40503", "Q-16-25-40505"})
      if (line.compare(0, strlen(end), end) == 0) return line;
    from = at + 1;
  }
}

// The task id a line "Task <id> ..." names.
std::string task_id(const std::string& line) {
  const size_t at = line.find("Task ");
  if (at == npos) return "";
  const size_t begin = at + 5, end = line.find(' ', begin);
  return line.substr(begin, end == npos ? npos : end - begin);
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

struct Demo {
  Scenario& s;
  std::string failure;

  bool fail(const std::string& why) {
    if (failure.empty()) failure = g_interrupted ? "interrupted" : why;
    return false;
  }
  bool interrupted() { return g_interrupted ? fail("interrupted") : false; }

  // Every group reported by its product and known to the controller, so that the Tessarine
  // has a state to start from.
  bool groups_known(ClusterNode& a) {
    for (ClusterNode* c : s.clusters()) {
      for (const std::string& g : c->spec().groups) {
        const std::string needle = "\"ObjectName\":\"" + c->name() + ":" + g + "\"";
        const bool reported =
            cluster_test::poll_until([&] { return g_interrupted || c->posted().find(needle) != npos; }, 120);
        if (interrupted()) return false;
        if (!reported) return fail("the product of " + c->name() + " did not report " + g);
      }
    }
    // The controller has the Tessarine's state once every member is probed.
    std::string out;
    const bool known = cluster_test::poll_until(
        [&] {
          if (g_interrupted) return true;
          std::unique_ptr<cluster_test::Process> p = a.run({TZQSVC_BIN, "-grpstate", "shop"});
          out = p->out->all();
          p->wait();
          return out.find("UNKNOWN") == npos && count(out, "|OFFLINE|") + count(out, "|ONLINE|") >= 3;
        },
        120, std::chrono::milliseconds(500));
    if (interrupted()) return false;
    if (!known) return fail("the controller does not know every group's state:\n" + out);
    return true;
  }

  // One operation from B, followed to its end in the controller's log; then the states.
  bool operate(const char* op, const char* state) {
    ClusterNode& a = s["A"];
    ClusterNode& b = s["B"];
    const size_t from = a.log_size();
    std::string out;
    const int status = tool(b, {TZQSVC_BIN, op, "shop"}, &out);
    if (interrupted()) return false;
    if (status != 0) return fail(std::string("tzqsvc ") + op + " shop exited " + std::to_string(status));
    heading(std::string("the task of ") + op + " on the controller A");
    const std::string end = task_end(a, from);
    if (interrupted()) return false;
    if (end.empty()) return fail(std::string("the task of ") + op + " did not end on A");
    printf("%s\n", end.c_str());
    const std::string id = task_id(end);
    if (!id.empty()) tool(a, {TZQTASK_BIN, "-progress", id});
    if (end.find("Q-16-25-40501") == npos) return fail(std::string("the task of ") + op + " did not complete: " + end);
    tool(b, {TZQSVC_BIN, "-grpstate", "shop"}, &out);
    if (interrupted()) return false;
    if (count(out, state) != 3) return fail(std::string("after ") + op + " not every group shows " + state);
    return true;
  }

  bool run() {
    heading("starting the daemons of A, B and C");
    for (ClusterNode* c : s.clusters()) {
      if (!c->start_daemon()) return fail("the daemon of " + c->name() + " did not start:\n" + c->log());
      printf("cluster %s: daemon listening on %s:2410, group %s\n", c->name().c_str(), c->spec().address.c_str(),
             c->spec().groups[0].c_str());
    }
    fflush(stdout);
    heading("electing the controller of the Tessarine shop");
    const std::string controller = s.wait_for_one_controller("shop");
    if (interrupted()) return false;
    if (controller != "A") return fail("the clusters did not agree on controller A (" + controller + ")");
    printf("all three name A as the controller of shop\n");
    ClusterNode& a = s["A"];
    if (!groups_known(a)) return false;
    tool(s["C"], {TZQSVC_BIN, "-grpstate", "shop"});
    return operate("-start", "|ONLINE|") && operate("-stop", "|OFFLINE|");
  }
};

}  // namespace

int main() {
  if (geteuid() != 0) {
    fprintf(stderr, "tzq_demo: needs root (it makes network and mount namespaces); run scripts/demo\n");
    return 2;
  }
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);

  heading("making the clusters A, B and C (namespaces, bridge, credentials, models)");
  const cluster_test::Build build{TZQD_BIN, QLNS_PROFILE_TOOL, QLNSAT_LIB_DIR, TZQSIM_STANDINS};
  std::string failure;
  {
    // The model names A as the controller of shop; the daemons confirm it among themselves.
    cluster_test::Settings settings;
    settings.controller = "A";
    Scenario s(build, cluster_test::three_clusters(), settings);
    if (!s.ok()) {
      failure = "the clusters could not be made: " + s.error();
    } else {
      g_scenario = &s;
      if (g_interrupted) s.end_now();
      Demo demo{s, ""};
      if (!demo.run()) failure = demo.failure;
      const char* keep = getenv("TZQ_DEMO_LOGS");
      for (ClusterNode* c : s.clusters()) {
        if (keep == nullptr || *keep == '\0') continue;
        write_text(std::string(keep) + "/" + c->name() + ".log", c->log());
        std::error_code ec;
        std::filesystem::copy(c->file("sim"), std::string(keep) + "/" + c->name() + ".sim",
                              std::filesystem::copy_options::recursive, ec);
      }
      if (!failure.empty() && !g_interrupted) {
        for (ClusterNode* c : s.clusters()) {
          const std::string log = c->log();
          fprintf(stderr, "\n== log of the daemon of %s (last lines)\n%s\n", c->name().c_str(),
                  log.substr(log.size() > 4000 ? log.size() - 4000 : 0).c_str());
        }
      }
    }
    heading("tearing down the clusters");
    g_scenario = nullptr;
  }
  if (g_interrupted) {
    fprintf(stderr, "tzq_demo: interrupted; everything was torn down\n");
    return 130;
  }
  if (!failure.empty()) {
    fprintf(stderr, "\ntzq_demo: FAILED: %s\n", failure.c_str());
    return 1;
  }
  printf("\ntzq_demo: shop was started and stopped across A, B and C; everything was torn down\n");
  return 0;
}
