// Many clusters on one machine, each its daemon in a network namespace of its own over the
// multi-cluster harness's bridge: N = 3, 10, 30 and 100 (the smoke run: 3, once). Every
// cluster holds one group of the Tessarine "shop", which so spans all N (controller list: the
// first two clusters, A preferred, B backup); the first min(10, N) clusters hold one group
// each of "ten", a chain of that many tiers. Per repetition, one whole scenario:
// - agreement: from the last daemon's "Loaded configuration successfully." until every daemon
//   names one and the same controller of "shop" (each asked in turn by a few threads at once;
//   a daemon counts from the first of its answers that named the final controller without a
//   change after it). Goal: within 3 heartbeat intervals.
// - idle CPU and memory: the CPU time of every thread of the controller's daemon and of the
//   last cluster's daemon over a window with nothing to do but heartbeats (once the
//   controller knows the state of every group and the answers to its notifications of the
//   daemons that came up after it are in), in % of one core
//   (the larger of the two), and the controller's resident size. Goals: growing no faster than
//   linearly in N from 3 clusters, and at most 2 % of a core at 100.
// - start and stop (forced: its groups are in "shop" too) of "ten" on its controller, each
//   until the task has completed; per tier.
//   Goal: at N clusters, at most 1.5x the 3-cluster time per tier.
// - take-over: the controller's daemon is silenced (SIGSTOP), and the time from the last
//   heartbeat its standby had from it to the standby's take-over line is measured (the
//   standby writes each heartbeat's debug line out at once). Goal: at most 1.5x the heartbeat
//   limit (retry interval x retry limit).
// Root is needed (without, the runs are skipped and the goals not measured).
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cluster/scenario.h"
#include "support/goal_summary.h"

namespace {

using cluster_test::ClusterNode;
using cluster_test::ClusterSpec;
using cluster_test::Scenario;
using cluster_test::Settings;
using Clock = std::chrono::steady_clock;

const cluster_test::Build kBuild{TZQD_BIN, QLNS_PROFILE_TOOL, QLNSAT_LIB_DIR, TZQSIM_STANDINS};
constexpr size_t npos = std::string::npos;
constexpr int kTiers = 10;
constexpr int kAskers = 8;  // threads asking the daemons for their controller
double g_idle_window_s = 10.0;

// A tool's operation on a Tessarine, with the options given as JSON text ("" for none).
std::string op(const char* type, const char* tessarine, const char* options = "") {
  return std::string(R"({"OperationType":")") + type + R"(","ObjectType":"Tessarine","CLIOperation":1,"ObjectNames":[")" +
         tessarine + "\"]" + (*options != '\0' ? std::string(", \"OperationOptions\": ") + options : "") + "}";
}

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// A, B, C as in the tests, then c4, c5, ...; cluster i holds "g<i>" of "shop" and, among the
// first ten, "h<i>" of "ten".
std::vector<ClusterSpec> clusters(int n) {
  std::vector<ClusterSpec> out;
  for (int i = 0; i < n; ++i) {
    const std::string name = i < 3 ? std::string(1, static_cast<char>('A' + i)) : "c" + std::to_string(i + 1);
    char uuid[64];
    std::snprintf(uuid, sizeof uuid, "0a1b2c3d-0000-4%03x-8a00-%012x", i, i + 10);
    ClusterSpec c{name, uuid, "host" + name, "n" + std::to_string(i + 1), "10.77.0." + std::to_string(i + 1), {}};
    c.groups.push_back("g" + std::to_string(i + 1));
    if (i < kTiers) c.groups.push_back("h" + std::to_string(i + 1));
    out.push_back(c);
  }
  return out;
}

Settings settings(const std::vector<ClusterSpec>& specs) {
  Settings s;
  std::vector<std::string> ten;
  for (size_t i = 0; i < specs.size() && i < static_cast<size_t>(kTiers); ++i) {
    ten.push_back(specs[i].name + ":" + specs[i].groups[1]);
    if (i > 0) s.more_dependencies.push_back({ten[i - 1], ten[i], ""});
  }
  s.more_tessarines.push_back({"ten", ten});
  s.debug_log_tags[specs[1].name] = "DBG_MSG";
  return s;
}

// When every running daemon named one controller of "shop" (the latest of each daemon's first
// answer naming it with no change after), and that name; "" when they did not within the limit.
std::string agree(Scenario& s, Clock::time_point* at, int limit_s) {
  std::vector<ClusterNode*> all = s.clusters();
  std::vector<std::string> named(all.size());
  std::vector<Clock::time_point> since(all.size());
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(limit_s);
  while (Clock::now() < deadline) {
    std::atomic<size_t> next{0};
    std::vector<std::thread> askers;
    for (int t = 0; t < kAskers; ++t) {
      askers.emplace_back([&] {
        for (size_t i = next++; i < all.size(); i = next++) {
          const std::string name = all[i]->controller_of("shop");
          if (name != named[i]) {
            named[i] = name;
            since[i] = Clock::now();
          }
        }
      });
    }
    for (std::thread& t : askers) t.join();
    bool one = !named[0].empty();
    for (const std::string& n : named) one = one && n == named[0];
    if (one) {
      *at = *std::max_element(since.begin(), since.end());
      return named[0];
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return "";
}

// The CPU time of every thread of the process, in seconds (each thread's time on a CPU).
double cpu_seconds(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return -1;
  double total = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(dir + "/" + e->d_name + "/schedstat");
    unsigned long long ns = 0;
    if (f >> ns) total += static_cast<double>(ns) / 1e9;
  }
  closedir(d);
  return total;
}

double rss_mb(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// Every group of every cluster known to the controller: the states the clusters send after
// the start have all arrived (the start of "ten" needs them, and "idle" begins after them).
bool all_known(ClusterNode& controller, const std::vector<ClusterSpec>& specs) {
  for (const ClusterSpec& c : specs)
    for (const std::string& g : c.groups)
      if (controller.wait_log("The service group '" + c.name + ":" + g + "' state is offline.", 0, 120) == npos)
        return false;
  return true;
}

// The task of the operation on the controller until its end ("Task <id> completed
// successfully", failed or aborted), in seconds; 0 when it was refused or did not end well.
double run_task(ClusterNode& controller, const std::string& body) {
  const size_t from = controller.log_size();
  const Clock::time_point t0 = Clock::now();
  const std::string answer = controller.post(body);
  const std::string key = "with Task Id ";
  const size_t id_at = answer.find(key);
  if (id_at == npos) {
    std::fprintf(stderr, "refused: %s\n", answer.c_str());
    return 0;
  }
  const std::string id = answer.substr(id_at + key.size(), answer.find_first_not_of("0123456789abcdef-", id_at + key.size()) -
                                                               id_at - key.size());
  size_t done = npos;
  bool ok = false;
  cluster_test::poll_until(
      [&] {
        const std::string log = controller.log();
        for (const char* end : {" completed successfully", " failed", " aborted"}) {
          const size_t at = log.find("Task " + id + end, from);
          if (at != npos) {
            done = at;
            ok = end[1] == 'c';
            return true;
          }
        }
        return false;
      },
      300, std::chrono::milliseconds(20));
  if (done == npos || !ok) {
    std::fprintf(stderr, "task %s did not complete: %s\n", id.c_str(), controller.log().substr(from).c_str());
    return 0;
  }
  return seconds(t0, controller.log_time(done));
}

void BM_Scale(benchmark::State& state) {
  if (getuid() != 0) {
    state.SkipWithError("needs root");
    return;
  }
  const int n = static_cast<int>(state.range(0));
  const int tiers = std::min(n, kTiers);
  for (auto _ : state) {
    const std::vector<ClusterSpec> specs = clusters(n);
    Scenario s(kBuild, specs, settings(specs));
    if (!s.ok() || !s.start_all()) {
      state.SkipWithError(("scenario: " + s.error()).c_str());
      return;
    }
    Clock::time_point last_up{};
    for (ClusterNode* c : s.clusters()) {
      const size_t loaded = c->wait_log("Q-16-25-40117", 0, 180);
      if (loaded == npos) {
        state.SkipWithError(("no load on " + c->name()).c_str());
        return;
      }
      last_up = std::max(last_up, c->log_time(loaded));
    }
    Clock::time_point agreed{};
    const std::string controller = agree(s, &agreed, 300);
    if (controller.empty()) {
      state.SkipWithError("the daemons did not agree on a controller of shop");
      return;
    }
    ClusterNode& ctl = s[controller];
    ClusterNode& last = *s.clusters().back();
    if (!all_known(ctl, specs)) {
      state.SkipWithError("the groups are not all known to the controller");
      return;
    }
    // Idle: nothing but heartbeats. The controller notified the daemons that were not yet up
    // again every notification retry interval, until each answered: one more interval, and
    // those answers are in.
    std::this_thread::sleep_for(std::chrono::seconds(s.settings().notify_retry_interval + 1));
    const double ctl0 = cpu_seconds(ctl.daemon_pid()), last0 = cpu_seconds(last.daemon_pid());
    const Clock::time_point w0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(g_idle_window_s));
    const double window = seconds(w0, Clock::now());
    const double ctl_pct = (cpu_seconds(ctl.daemon_pid()) - ctl0) / window * 100;
    const double last_pct = (cpu_seconds(last.daemon_pid()) - last0) / window * 100;
    const double rss = rss_mb(ctl.daemon_pid());

    const double start_s = run_task(ctl, op("-start", "ten"));
    // The groups of "ten" are in "shop" too: only a forced stop takes them offline.
    const double stop_s = start_s > 0 ? run_task(ctl, op("-stop", "ten", R"(["-force"])")) : 0;

    // The take-over from the silenced controller by its standby, from the last heartbeat the
    // standby had (its debug lines of them written out at once).
    const std::string standby = specs[1].name;
    ClusterNode& b = s[standby];
    const std::string hb = "Received heartbeat message from controller cluster '" + controller + "'";
    const std::string took = "Q-16-25-40313 Local Cluster '" + standby + "' is taking over Controller Role for Tessarine 'shop'";
    double takeover_s = 0;
    if (controller == specs[0].name && b.wait_log(hb, b.log_size(), 60) != npos) {
      const size_t from = b.log_size();
      ctl.silence();
      const size_t at = b.wait_log(took, from, 120);
      const size_t last_hb = at != npos ? b.log().rfind(hb, at) : npos;
      if (last_hb != npos) takeover_s = seconds(b.log_time(last_hb), b.log_time(at));
      ctl.resume();
    }
    state.counters["agree_s"] = std::max(seconds(last_up, agreed), 1e-3);
    state.counters["hb_interval_s"] = s.settings().hb_retry_interval;
    state.counters["hb_limit_s"] = s.settings().hb_retry_interval * s.settings().hb_retry_limit;
    state.counters["idle_cpu_pct"] = std::max(ctl_pct, last_pct);
    state.counters["idle_cpu_pct_controller"] = ctl_pct;
    state.counters["idle_cpu_pct_member"] = last_pct;
    state.counters["rss_mb"] = rss;
    state.counters["start_s"] = start_s;
    state.counters["stop_s"] = stop_s;
    state.counters["start_per_tier_s"] = start_s / tiers;
    state.counters["stop_per_tier_s"] = stop_s / tiers;
    state.counters["tiers"] = tiers;
    state.counters["takeover_s"] = takeover_s;
  }
}

std::vector<int> g_counts{3, 10, 30, 100};

std::string run_name(int n) { return "BM_Scale/" + std::to_string(n); }

}  // namespace

// Usage: bench_scale [--benchmark flags] [--clusters=3,10,30]  (every N by default).
int main(int argc, char** argv) {
  const bool smoke = bench_support::smoke_run(argc, argv);
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--clusters=", 0) == 0) {
      g_counts.clear();
      std::stringstream list(a.substr(11));
      for (std::string item; std::getline(list, item, ',');) g_counts.push_back(std::stoi(item));
    } else {
      args.push_back(argv[i]);
    }
  }
  int nargs = static_cast<int>(args.size());
  if (smoke) {
    g_counts = {3};
    g_idle_window_s = 2.0;
  }
  for (int n : g_counts) {
    auto* b = benchmark::RegisterBenchmark("BM_Scale", BM_Scale)->Arg(n)->Iterations(1)->Unit(benchmark::kSecond);
    if (!smoke) b->Repetitions(3);
  }
  return bench_support::run_with_goals(
      nargs, args.data(), "Clusters on one machine", [&](const bench_support::GoalReporter& r) {
        std::vector<bench_support::Goal> goals;
        const std::string base = run_name(3);
        auto fixed = [&](std::string what, const std::string& name, const char* figure, double against, double limit) {
          bench_support::Goal g = r.goal(std::move(what), name, name, figure, limit, true);
          g.against = against;
          g.against_spread = {};
          return g;
        };
        std::printf("\n%-8s %10s %10s %12s %12s %8s %10s %10s %10s\n", "clusters", "agree_s", "takeover_s",
                    "cpu%_ctl", "cpu%_member", "rss_MB", "start_s", "stop_s", "start/tier");
        for (int n : g_counts) {
          const std::string name = run_name(n);
          if (r.find(name) == nullptr) continue;
          std::printf("%-8d %10.2f %10.2f %12.3f %12.3f %8.1f %10.2f %10.2f %10.3f\n", n, r.counter(name, "agree_s"),
                      r.counter(name, "takeover_s"), r.counter(name, "idle_cpu_pct_controller"),
                      r.counter(name, "idle_cpu_pct_member"), r.counter(name, "rss_mb"), r.counter(name, "start_s"),
                      r.counter(name, "stop_s"), r.counter(name, "start_per_tier_s"));
        }
        for (int n : g_counts) {
          const std::string name = run_name(n);
          const std::string at = std::to_string(n) + " clusters";
          goals.push_back(fixed("agreement s, " + at + " (vs 3 heartbeat intervals)", name, "agree_s",
                                3 * r.counter(name, "hb_interval_s"), 1.0));
          goals.push_back(fixed("take-over s, " + at + " (vs heartbeat limit)", name, "takeover_s",
                                r.counter(name, "hb_limit_s"), 1.5));
          if (n != 3) {
            goals.push_back(fixed("idle CPU %, " + at + " (vs 3-cluster x N/3)", name, "idle_cpu_pct",
                                  r.counter(base, "idle_cpu_pct") * n / 3.0, 1.0));
            goals.push_back(fixed("start s per tier, " + at + " (vs 3 clusters)", name, "start_per_tier_s",
                                  r.counter(base, "start_per_tier_s"), 1.5));
          }
          if (n == 100) goals.push_back(fixed("idle CPU %, 100 clusters (vs 2 % of a core)", name, "idle_cpu_pct", 2.0, 1.0));
        }
        return goals;
      });
}
