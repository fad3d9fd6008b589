// The summary a benchmark prints after its usual table: for each compared pair, our rate, the
// peer's rate measured in the same run, their ratio (ours / peer; above 1 is faster) and one
// verdict line per goal ("goal >= X: met" or "not met"). A run is named exactly by its function
// and its arguments ("BM_HashTableLookup/10000/1023"); its rate is items_per_second. The rates
// come from the runs the reporter keeps (run_summary.h). Where a rate is the median of
// repetitions, its row and verdict also say of how many runs and how far apart they lay.
#ifndef RATE_SUMMARY_H
#define RATE_SUMMARY_H

#include <algorithm>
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
      std::fprintf(out, "%-48s %14.0f %14.0f %8.2f%s\n", p.label, *a, *b, *a / *b, note(p).c_str());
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
      std::fprintf(out, "%s, goal %s: %s%s\n", p.label, p.goal_text, v >= p.goal ? "met" : "not met",
                   note(p).c_str());
    }
  }

 private:
  std::optional<double> rate_of(const std::string& run) const { return find_exact(run, "items_per_second"); }

  // Nothing unless a rate stands for repetitions.
  std::string note(const RatePair& p) const {
    const Spread a = spread_exact(p.ours, "items_per_second");
    const Spread b = p.peer.empty() ? Spread{} : spread_exact(p.peer, "items_per_second");
    if (a.runs < 2 && b.runs < 2) return "";
    char buf[160];
    if (p.peer.empty()) {
      std::snprintf(buf, sizeof buf, "  (median of %d runs, spread %.1f%%%s)", a.runs, a.relative * 100,
                    a.runs < 3 ? ", fewer than 3 runs" : "");
    } else {
      std::snprintf(buf, sizeof buf, "  (median of %d / %d runs, spread %.1f%% / %.1f%%%s)", a.runs, b.runs,
                    a.relative * 100, b.relative * 100, std::min(a.runs, b.runs) < 3 ? ", fewer than 3 runs" : "");
    }
    return buf;
  }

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
