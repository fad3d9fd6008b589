// The Tessarine start over the multi-cluster harness (controller A, standby B; each iteration a
// whole scenario, root needed: without, the runs are skipped and the goals not measured).
// - BM_StartToInProgress/N: N clusters of one group each; a tool's "-start" posted to A until
//   A logs that it initiates the task (40604), the reachability prechecks having asked the N-1
//   other clusters. The floor: one measured peer round trip (a peer's POST from A to B, answered)
//   per cluster, the tool's own POST to A counted as A's. Goal: at most 1.5x.
// - BM_StartToComplete/D: a chain of D groups spread over A, B and C in turn (A:g1 > B:g2 >
//   C:g3 > A:g4 ...), the product's reports delayed by a fixed time; the start posted to A until
//   the task is COMPLETE. The floor: D x (the report delay + one measured peer round trip).
//   Goal: at most 1.5x. The simulated product waits the delay once per command, before the
//   subtask's result and the group's report it posts for it.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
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
constexpr double kReportDelay = 0.3;  // seconds the product waits before each report
const std::string kStart = R"({"OperationType":"-start","ObjectType":"Tessarine","CLIOperation":1,"ObjectNames":["shop"]})";

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// N clusters, the first three named A, B, C as in the tests, the others D, E, ...; each with
// the groups given per cluster.
std::vector<ClusterSpec> clusters(int n, int groups_each) {
  std::vector<ClusterSpec> out;
  for (int i = 0; i < n; ++i) {
    const std::string name(1, static_cast<char>('A' + i));
    char uuid[64];
    std::snprintf(uuid, sizeof uuid, "0a1b2c3d-0000-4%03x-8a00-%012x", i, i + 10);
    ClusterSpec c{name, uuid, "host" + name, "n" + std::to_string(i + 1), "10.77.0." + std::to_string(i + 1), {}};
    for (int g = 0; g < groups_each; ++g) c.groups.push_back("g" + std::to_string(g * n + i + 1));
    out.push_back(c);
  }
  return out;
}

Settings settings() {
  Settings s;
  s.controller = "A";
  s.hb_retry_limit = 100000;  // no take-over during a run (the controller sends no steady heartbeats yet)
  return s;
}

// Every group known to A; false on a failed start.
bool settle(Scenario& s, const std::vector<ClusterSpec>& specs) {
  if (!s.ok() || !s.start_all()) return false;
  for (const ClusterSpec& c : specs)
    for (const std::string& g : c.groups)
      if (s["A"].wait_log("The service group '" + c.name + ":" + g + "' state is offline.", 0, 120) == npos) return false;
  return true;
}

// One peer round trip: a POST from A to B over TLS, answered (the best of three).
double peer_round_trip(Scenario& s) {
  double best = 1e9;
  for (int i = 0; i < 3; ++i) {
    const Clock::time_point t0 = Clock::now();
    const std::string answer = s["A"].post_to(s["B"].spec().address,
                                              R"({"OperationType":"-state","ObjectType":"Tessarine","ObjectNames":["shop"],"SourceCluster":"A"})");
    const double t = seconds(t0, Clock::now());
    if (answer.find(" 200 ") != npos && t < best) best = t;
  }
  return best < 1e9 ? best : 0;
}

void BM_StartToInProgress(benchmark::State& state) {
  if (getuid() != 0) {
    state.SkipWithError("needs root");
    return;
  }
  const int n = static_cast<int>(state.range(0));
  double rtt_total = 0;
  for (auto _ : state) {
    const std::vector<ClusterSpec> specs = clusters(n, 1);
    Scenario s(kBuild, specs, settings());
    if (!settle(s, specs)) {
      state.SkipWithError(("scenario: " + s.error()).c_str());
      return;
    }
    rtt_total += peer_round_trip(s);
    ClusterNode& a = s["A"];
    const size_t from = a.log_size();
    const Clock::time_point t0 = Clock::now();
    a.post(kStart);
    const size_t at = a.wait_log("Q-16-25-40604", from, 120);
    if (at == npos) {
      state.SkipWithError("the task was never initiated");
      return;
    }
    state.SetIterationTime(seconds(t0, a.log_time(at)));
  }
  state.counters["peer_rtt_s"] = rtt_total / static_cast<double>(state.iterations());
  state.counters["asked"] = n - 1;
}

void BM_StartToComplete(benchmark::State& state) {
  if (getuid() != 0) {
    state.SkipWithError("needs root");
    return;
  }
  const int depth = static_cast<int>(state.range(0));
  double rtt_total = 0;
  for (auto _ : state) {
    const std::vector<ClusterSpec> specs = clusters(3, depth / 3);
    Settings st = settings();
    // The chain g1 > g2 > ... > gD; the harness links g1 > g2 > g3 itself.
    for (int g = 3; g < depth; ++g) {
      st.more_dependencies.push_back({specs[(g - 1) % 3].name + ":g" + std::to_string(g),
                                      specs[g % 3].name + ":g" + std::to_string(g + 1), ""});
    }
    Scenario s(kBuild, specs, st);
    if (!settle(s, specs)) {
      state.SkipWithError(("scenario: " + s.error()).c_str());
      return;
    }
    rtt_total += peer_round_trip(s);
    for (ClusterNode* c : s.clusters()) c->delay_reports(kReportDelay);
    ClusterNode& a = s["A"];
    const size_t from = a.log_size();
    const Clock::time_point t0 = Clock::now();
    a.post(kStart);
    const size_t at = a.wait_log("Q-16-25-40501", from, 300);
    if (at == npos) {
      state.SkipWithError("the task did not complete");
      return;
    }
    state.SetIterationTime(seconds(t0, a.log_time(at)));
  }
  state.counters["peer_rtt_s"] = rtt_total / static_cast<double>(state.iterations());
  state.counters["report_delay_s"] = kReportDelay;
}

const std::vector<int> kClusters{2, 5, 10};
const std::vector<int> kDepths{3, 6, 9};

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = bench_support::smoke_run(argc, argv);
  const size_t cases = smoke ? 1 : 3;
  for (size_t i = 0; i < cases; ++i) {
    benchmark::RegisterBenchmark("BM_StartToInProgress", BM_StartToInProgress)
        ->Arg(kClusters[i])->Iterations(smoke ? 1 : 3)->UseManualTime()->Unit(benchmark::kMillisecond);
  }
  for (size_t i = 0; i < cases; ++i) {
    benchmark::RegisterBenchmark("BM_StartToComplete", BM_StartToComplete)
        ->Arg(kDepths[i])->Iterations(smoke ? 1 : 3)->UseManualTime()->Unit(benchmark::kMillisecond);
  }
  return bench_support::run_with_goals(
      argc, argv, "Tessarine start over several clusters", [&](const bench_support::GoalReporter& r) {
        std::vector<bench_support::Goal> goals;
        for (size_t i = 0; i < cases; ++i) {
          const std::string name = "BM_StartToInProgress/" + std::to_string(kClusters[i]);
          const bench_support::RunFigures* f = r.find(name);
          const double ours = f != nullptr ? f->real_ns / 1e9 : 0;
          const double floor = kClusters[i] * r.counter(name, "peer_rtt_s");
          goals.push_back({"start to IN PROGRESS s, " + std::to_string(kClusters[i]) + " clusters (vs N x peer RTT)",
                           ours, floor, 1.5, true, r.spread(name, bench_support::kRealTime),
                           r.spread(name, "peer_rtt_s")});
        }
        for (size_t i = 0; i < cases; ++i) {
          const std::string name = "BM_StartToComplete/" + std::to_string(kDepths[i]);
          const bench_support::RunFigures* f = r.find(name);
          const double ours = f != nullptr ? f->real_ns / 1e9 : 0;
          const double floor = kDepths[i] * (kReportDelay + r.counter(name, "peer_rtt_s"));
          goals.push_back({"start to COMPLETE s, chain depth " + std::to_string(kDepths[i]) +
                               " (vs depth x (delay + peer RTT))",
                           ours, floor, 1.5, true, r.spread(name, bench_support::kRealTime),
                           r.spread(name, "peer_rtt_s")});
        }
        return goals;
      });
}
