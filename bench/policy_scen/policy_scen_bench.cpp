// A fault climbing ten firm levels on one daemon: the cluster A holds g0 > g1 > ... > g10 (all
// firm) and a spare group outside the chain; with every group online, the product faults g10
// and the daemon's policies take g9, g8, ... g0 offline one after the other, each through one
// run of the product's tier script and its report. Measured: the time from the fault of g10 to
// the offline of g0 in the daemon's log, per level, against the product's own turnaround (one
// tier-script offline of the spare group, run in the cluster, until it has posted its report
// and had the answer). The goal: per level at most 1.2 times the product's turnaround. Each
// iteration is a whole scenario; root is needed (without, the runs are skipped and the goal not
// measured).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "cluster/scenario.h"
#include "support/goal_summary.h"

namespace {

const cluster_test::Build kBuild{TZQD_BIN, QLNS_PROFILE_TOOL, QLNSAT_LIB_DIR, TZQSIM_STANDINS};
constexpr size_t npos = std::string::npos;
constexpr int kLevels = 10;

std::string group(int level) { return "g" + std::to_string(level); }
std::string state_line(const std::string& g, const char* word) {
  return "The service group 'A:" + g + "' state is " + word + ".";
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_FaultClimbsFirmLevels(benchmark::State& state) {
  if (getuid() != 0) {
    state.SkipWithError("needs root");
    return;
  }
  cluster_test::ClusterSpec a = cluster_test::three_clusters()[0];
  a.groups.clear();
  for (int i = 0; i <= kLevels; ++i) a.groups.push_back(group(i));
  a.groups.push_back("spare");
  cluster_test::Settings settings;
  settings.controller = "A";
  for (int i = 0; i < kLevels; ++i)
    settings.more_dependencies.push_back({"A:" + group(i), "A:" + group(i + 1), "firm"});
  double climb_total = 0, turnaround_total = 0;
  for (auto _ : state) {
    cluster_test::Scenario s(kBuild, {a}, settings);
    if (!s.ok() || !s.start_all()) {
      state.SkipWithError(("scenario: " + s.error()).c_str());
      return;
    }
    cluster_test::ClusterNode& c = s["A"];
    if (c.wait_log("Q-16-25-40124") == npos) {
      state.SkipWithError("the model was not taken in");
      return;
    }
    for (const std::string& g : a.groups) {
      if (!c.set_state(g, 4, 0) || c.wait_log(state_line(g, "online")) == npos) {
        state.SkipWithError("a group did not come online");
        return;
      }
    }
    // The product's own turnaround: a tier-script offline of the spare group with its report.
    const auto t0 = std::chrono::steady_clock::now();
    std::unique_ptr<cluster_test::Process> p =
        c.run({"/opt/QLNSfxqh/bin/perl", c.file("home/bin/execTierCmd.pl"), "--tier-type", "HXC", "--object-name",
               "A:spare", "--object-type", "group", "--action", "offline", "--options", "targetsys=-any"});
    p->out->all();
    if (p->wait() != 0) {
      state.SkipWithError("the tier script failed");
      return;
    }
    const double turnaround = seconds(std::chrono::steady_clock::now() - t0);
    // The climb.
    const size_t from = c.log_size();
    if (!c.fault(group(kLevels))) {
      state.SkipWithError("the fault was not reported");
      return;
    }
    const size_t faulted = c.wait_log("The service group 'A:" + group(kLevels) + "' has faulted.", from);
    const size_t top = faulted == npos ? npos : c.wait_log(state_line(group(0), "offline"), faulted);
    if (top == npos) {
      state.SkipWithError("the fault did not reach the top");
      return;
    }
    const double per_level = seconds(c.log_time(top) - c.log_time(faulted)) / kLevels;
    state.SetIterationTime(per_level);
    climb_total += per_level;
    turnaround_total += turnaround;
  }
  const double n = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["per_level_s"] = climb_total / n;
  state.counters["standin_turnaround_s"] = turnaround_total / n;
}

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = bench_support::smoke_run(argc, argv);
  benchmark::RegisterBenchmark("BM_FaultClimbsFirmLevels", BM_FaultClimbsFirmLevels)
      ->Iterations(smoke ? 1 : 3)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  return bench_support::run_with_goals(
      argc, argv, "A fault climbing ten firm levels on one daemon", [&](const bench_support::GoalReporter& r) {
        const bench_support::RunFigures* f = r.find("BM_FaultClimbsFirmLevels");
        double ours = 0, against = 0;
        if (f != nullptr) {
          const auto level = f->counters.find("per_level_s");
          const auto standin = f->counters.find("standin_turnaround_s");
          if (level != f->counters.end()) ours = level->second;
          if (standin != f->counters.end()) against = standin->second;
        }
        return std::vector<bench_support::Goal>{
            {"s per firm level vs the stand-in's turnaround", ours, against, 1.2, true}};
      });
}
