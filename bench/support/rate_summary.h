// The summary a benchmark prints after its usual table: for each compared pair, our rate, the
// peer's rate measured in the same run, their ratio (ours / peer; above 1 is faster) and one
// verdict line per goal ("goal >= X: met" or "not met"). A run is named by its function and
// its arguments ("BM_HashTableLookup/10000/1023"); its rate is items_per_second.
#ifndef RATE_SUMMARY_H
#define RATE_SUMMARY_H

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace bench_support {

struct RatePair {
  const char* label;  // what the row measures
  std::string ours;   // run names
  std::string peer;   // empty: an absolute goal on our rate alone
  double goal;        // ratio to reach (or, without a peer, items per second)
  const char* goal_text;  // null: shown, no goal
};

class RateSummaryReporter : public benchmark::ConsoleReporter {
 public:
  explicit RateSummaryReporter(std::vector<RatePair> pairs)
      : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular), pairs_(std::move(pairs)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.error_occurred || (r.run_type != Run::RT_Iteration && !median)) continue;
      auto it = r.counters.find("items_per_second");
      if (it == r.counters.end()) continue;
      std::string name = r.run_name.function_name;
      if (!r.run_name.args.empty()) name += "/" + r.run_name.args;
      rate_[name] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintSummary() const {
    std::printf("\n%-48s %14s %14s %8s\n", "", "ours /s", "peer /s", "ratio");
    for (const RatePair& p : pairs_) {
      auto a = rate_.find(p.ours);
      if (a == rate_.end()) continue;
      if (p.peer.empty()) {
        std::printf("%-48s %14.0f %14s %8s\n", p.label, a->second, "-", "-");
        continue;
      }
      auto b = rate_.find(p.peer);
      if (b == rate_.end() || b->second <= 0) continue;
      std::printf("%-48s %14.0f %14.0f %8.2f\n", p.label, a->second, b->second, a->second / b->second);
    }
    for (const RatePair& p : pairs_) {
      auto a = rate_.find(p.ours);
      if (a == rate_.end() || p.goal_text == nullptr) continue;
      double v = a->second;
      if (!p.peer.empty()) {
        auto b = rate_.find(p.peer);
        if (b == rate_.end() || b->second <= 0) continue;
        v /= b->second;
      }
      std::printf("%s, goal %s: %s\n", p.label, p.goal_text, v >= p.goal ? "met" : "not met");
    }
  }

 private:
  std::vector<RatePair> pairs_;
  std::map<std::string, double> rate_;
};

// The main of a benchmark program that ends with the summary.
inline int run_with_summary(int argc, char** argv, std::vector<RatePair> pairs) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RateSummaryReporter reporter(std::move(pairs));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  reporter.PrintSummary();
  return 0;
}

}  // namespace bench_support

#endif
