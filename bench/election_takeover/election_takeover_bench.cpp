// Take-over time after the controller's daemon is silenced: three daemons (A, B, C; the
// Tessarine "shop" with the controller list A=1, B=2) agree on A; A is stopped with SIGSTOP and
// the time from the last heartbeat B had from A to B's take-over line is measured. The goal:
// within interval × limit plus one idle turn of the main loop (5 s). Each iteration is a whole
// scenario; root is needed (without, the runs are skipped and the goals not measured).
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cluster/scenario.h"
#include "support/goal_summary.h"

namespace {

const cluster_test::Build kBuild{TZQD_BIN, QLNS_PROFILE_TOOL, QLNSAT_LIB_DIR, TZQSIM_STANDINS};
constexpr double kIdleTurn = 5.0;
constexpr size_t npos = std::string::npos;

// Args: interval, limit.
void BM_TakeoverAfterSilence(benchmark::State& state) {
  if (getuid() != 0) {
    state.SkipWithError("needs root");
    return;
  }
  cluster_test::Settings settings;
  settings.hb_retry_interval = static_cast<int>(state.range(0));
  settings.hb_retry_limit = static_cast<int>(state.range(1));
  const std::string hb = "Received heartbeat message from controller cluster 'A'";
  const std::string took = "Q-16-25-40313 Local Cluster 'B' is taking over Controller Role for Tessarine 'shop'";
  double total = 0;
  for (auto _ : state) {
    cluster_test::Scenario s(kBuild, cluster_test::three_clusters(), settings);
    if (!s.ok() || !s.start_all()) {
      state.SkipWithError(("scenario: " + s.error()).c_str());
      return;
    }
    for (cluster_test::ClusterNode* c : s.clusters()) c->enable_debug({"DBG_MSG"});
    cluster_test::ClusterNode& b = s["B"];
    // Steady state: all name A, and B, having just had a heartbeat from A, still names A.
    if (s.wait_for_one_controller("shop", 30) != "A" || b.wait_log(hb, b.log_size(), 30) == npos ||
        b.controller_of("shop") != "A") {
      state.SkipWithError("the three did not settle on A with heartbeats from it");
      return;
    }
    const size_t from = b.log_size();
    s["A"].silence();
    const size_t at = b.wait_log(took, from, settings.hb_retry_interval * settings.hb_retry_limit + 30);
    if (at == npos) {
      state.SkipWithError("B did not take over");
      return;
    }
    const std::string log = b.log();
    const size_t last = log.rfind(hb, at);
    const double seconds = std::chrono::duration<double>(b.log_time(at) - b.log_time(last)).count();
    state.SetIterationTime(seconds);
    total += seconds;
    s["A"].resume();
  }
  state.counters["interval_x_limit_s"] = static_cast<double>(state.range(0) * state.range(1));
  state.counters["takeover_s"] = total / static_cast<double>(state.iterations());
}

const std::vector<std::pair<int, int>> kCases{{2, 2}, {3, 2}};

std::string run_name(int interval, int limit) {
  return "BM_TakeoverAfterSilence/" + std::to_string(interval) + "/" + std::to_string(limit);
}

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = bench_support::smoke_run(argc, argv);
  for (size_t i = 0; i < (smoke ? 1 : kCases.size()); ++i) {
    benchmark::RegisterBenchmark("BM_TakeoverAfterSilence", BM_TakeoverAfterSilence)
        ->Args({kCases[i].first, kCases[i].second})
        ->Iterations(smoke ? 1 : 3)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  return bench_support::run_with_goals(
      argc, argv, "Take-over after the controller is silenced (SIGSTOP)",
      [&](const bench_support::GoalReporter& r) {
        std::vector<bench_support::Goal> goals;
        for (size_t i = 0; i < (smoke ? 1 : kCases.size()); ++i) {
          const auto [interval, limit] = kCases[i];
          const bench_support::RunFigures* f = r.find(run_name(interval, limit));
          const double ours = f != nullptr ? f->real_ns / 1e9 : 0;
          const double bound = interval * limit + kIdleTurn;
          goals.push_back({"take-over s, interval " + std::to_string(interval) + " x limit " + std::to_string(limit) +
                               " (+ one idle turn)",
                           ours, bound, 1.0, true});
        }
        return goals;
      });
}
