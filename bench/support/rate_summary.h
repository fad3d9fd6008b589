// The summary a benchmark prints after its usual table: for each compared pair, our rate, the
// peer's rate measured in the same run, their ratio (ours / peer; above 1 is faster) and one
// verdict line per goal ("goal >= X: met" or "not met"). A run is named exactly by its function
// and its arguments ("BM_HashTableLookup/10000/1023"); its rate is items_per_second. The rates
// come from the runs the reporter keeps (run_summary.h).
#ifndef RATE_SUMMARY_H
#define RATE_SUMMARY_H

#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "run_summary.h"

namespace bench_support {

struct RatePair {
  const char* label;  // what the row measures
  std::string ours;   // run names
  std::string peer;   // empty: an absolute goal on our rate alone
  double goal;        // ratio to reach (or, without a peer, items per second)
  const char* goal_text;  // null: shown, no goal
};

class RateSummaryReporter : public RunReporter {
 public:
  explicit RateSummaryReporter(std::vector<RatePair> pairs) : pairs_(std::move(pairs)) {}

  void PrintSummary(std::FILE* out = stdout) const {
    std::fprintf(out, "\n%-48s %14s %14s %8s\n", "", "ours /s", "peer /s", "ratio");
    for (const RatePair& p : pairs_) {
      std::optional<double> a = rate_of(p.ours);
      if (!a) continue;
      if (p.peer.empty()) {
        std::fprintf(out, "%-48s %14.0f %14s %8s\n", p.label, *a, "-", "-");
        continue;
      }
      std::optional<double> b = rate_of(p.peer);
      if (!b || *b <= 0) continue;
      std::fprintf(out, "%-48s %14.0f %14.0f %8.2f\n", p.label, *a, *b, *a / *b);
    }
    for (const RatePair& p : pairs_) {
      std::optional<double> a = rate_of(p.ours);
      if (!a || p.goal_text == nullptr) continue;
      double v = *a;
      if (!p.peer.empty()) {
        std::optional<double> b = rate_of(p.peer);
        if (!b || *b <= 0) continue;
        v /= *b;
      }
      std::fprintf(out, "%s, goal %s: %s\n", p.label, p.goal_text, v >= p.goal ? "met" : "not met");
    }
  }

 private:
  std::optional<double> rate_of(const std::string& run) const { return find_exact(run, "items_per_second"); }

  std::vector<RatePair> pairs_;
};

// The main of a benchmark program that ends with the summary.
inline int run_with_summary(int argc, char** argv, std::vector<RatePair> pairs) {
  if (!initialize_benchmarks(argc, argv)) return 1;
  RateSummaryReporter reporter(std::move(pairs));
  run_benchmarks(reporter);
  reporter.PrintSummary();
  return 0;
}

}  // namespace bench_support

#endif
