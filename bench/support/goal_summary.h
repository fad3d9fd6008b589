// The summary the library's benchmarks print after the usual table: per goal the figure
// measured, the figure it is held against (a peer's or a limit), their ratio and a verdict.
// The figures come from the runs the reporter keeps (run_summary.h); a goal names its run by
// its full name or the part of it before a "/" ("BM_X/1" for "BM_X/1/real_time").
#ifndef QLNS_BENCH_SUPPORT_GOAL_SUMMARY_H
#define QLNS_BENCH_SUPPORT_GOAL_SUMMARY_H

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "run_summary.h"

namespace bench_support {

// The reporter as the goals see it: find(prefix) and counter(prefix, name).
class GoalReporter : public RunReporter {};

// One line of the summary. The goal is met when ours / against is at least min_ratio (or, with
// at_most set, at most that ratio). A figure of 0 means it was not measured.
struct Goal {
    std::string what;
    double ours;
    double against;
    double ratio_limit;
    bool at_most;
    // Printed after the verdict when not empty: how the figures were taken (range_note).
    std::string note = {};
};

// "median of N, <lo> .. <hi>" of a run's counter (or, with an empty counter, its real time in
// ms) over its repetitions; "one run" without repetitions; "" without the run.
inline std::string range_note(const GoalReporter &r, const std::string &run,
                              const std::string &counter = "")
{
    const RunFigures *f = r.find(run);
    if (f == nullptr)
        return "";
    double lo = f->real_ns_min / 1e6, hi = f->real_ns_max / 1e6;
    if (!counter.empty()) {
        auto it = f->counter_ranges.find(counter);
        if (it == f->counter_ranges.end())
            return "";
        lo = it->second.first;
        hi = it->second.second;
    }
    if (f->repetitions < 2)
        return "one run";
    char text[128];
    std::snprintf(text, sizeof text, "median of %d, %.4g .. %.4g", f->repetitions, lo, hi);
    return text;
}

// Prints the summary; returns how many goals were not met (or not measured).
inline int print_goals(const char *title, const std::vector<Goal> &goals, std::FILE *out = stdout)
{
    int failed = 0;
    std::fprintf(out, "\n%s\n%-50s %14s %14s %8s %10s  %s\n", title, "goal", "ours", "against",
                 "ratio", "limit", "verdict");
    for (const Goal &g : goals) {
        if (g.ours <= 0 || g.against <= 0) {
            std::fprintf(out, "%-50s %14s %14s %8s %10s  %s\n", g.what.c_str(), "-", "-", "-", "-",
                         "NOT MEASURED");
            failed++;
            continue;
        }
        double ratio = g.ours / g.against;
        bool met = g.at_most ? ratio <= g.ratio_limit : ratio >= g.ratio_limit;
        if (!met)
            failed++;
        std::fprintf(out, "%-50s %14.4g %14.4g %8.3f %s%9.3f  %s%s%s\n", g.what.c_str(), g.ours,
                     g.against, ratio, g.at_most ? "<=" : ">=", g.ratio_limit,
                     met ? "MET" : "NOT MET", g.note.empty() ? "" : "  ", g.note.c_str());
    }
    return failed;
}

// A benchmark program's main: the benchmarks named on the command line through the reporter,
// then the summary of the goals that goals() makes of the reporter's figures.
inline int run_with_goals(int argc, char **argv, const char *title,
                          const std::function<std::vector<Goal>(const GoalReporter &)> &goals)
{
    if (!initialize_benchmarks(argc, argv))
        return 1;
    GoalReporter reporter;
    run_benchmarks(reporter);
    print_goals(title, goals(reporter));
    return 0;
}

}  // namespace bench_support

#endif  // QLNS_BENCH_SUPPORT_GOAL_SUMMARY_H
