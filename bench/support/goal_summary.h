// The summary the library's benchmarks print after the usual table: per goal the figure
// measured, the figure it is held against (a peer's or a limit), their ratio and a verdict.
// The figures come from the runs the reporter keeps (run_summary.h); a goal names its run by
// its full name or the part of it before a "/" ("BM_X/1" for "BM_X/1/real_time"). A goal made
// by GoalReporter::goal also shows how many repetitions stand behind each median and how far
// apart they lay.
#ifndef QLNS_BENCH_SUPPORT_GOAL_SUMMARY_H
#define QLNS_BENCH_SUPPORT_GOAL_SUMMARY_H

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "run_summary.h"

namespace bench_support {

// One line of the summary. The goal is met when ours / against is at least min_ratio (or, with
// at_most set, at most that ratio). A figure of 0 means it was not measured. With spreads
// given, the line also says how many runs each median stands for and how far apart they lay.
struct Goal {
    std::string what;
    double ours;
    double against;
    double ratio_limit;
    bool at_most;
    Spread ours_spread{};
    Spread against_spread{};
};

// The reporter as the goals see it: find(prefix), counter(prefix, name) and goal().
class GoalReporter : public RunReporter {
public:
    // The goal on one figure ("real_time" and "cpu_time" in ns per iteration, or a counter) of
    // the runs find(ours) and find(against) give, with their spreads.
    Goal goal(std::string what, const std::string &ours, const std::string &against,
              const std::string &figure, double ratio_limit, bool at_most) const
    {
        return Goal{std::move(what), figure_of(ours, figure), figure_of(against, figure),
                    ratio_limit, at_most, spread(ours, figure), spread(against, figure)};
    }

private:
    double figure_of(const std::string &prefix, const std::string &figure) const
    {
        const RunFigures *f = find(prefix);
        if (f == nullptr)
            return 0;
        if (figure == kRealTime)
            return f->real_ns;
        if (figure == kCpuTime)
            return f->cpu_ns;
        return counter(prefix, figure);
    }
};

// What a goal's line says of its runs: nothing without spreads.
inline std::string spread_note(const Goal &g)
{
    if (g.ours_spread.runs == 0 && g.against_spread.runs == 0)
        return "";
    char buf[160];
    if (g.against_spread.runs == 0) {
        // Held against a fixed limit: only our runs stand behind the line.
        std::snprintf(buf, sizeof buf, "  (median of %d runs, spread %.1f%%%s)", g.ours_spread.runs,
                      g.ours_spread.relative * 100, g.ours_spread.runs < 3 ? ", fewer than 3 runs" : "");
        return buf;
    }
    const int fewest = std::min(g.ours_spread.runs, g.against_spread.runs);
    std::snprintf(buf, sizeof buf, "  (median of %d / %d runs, spread %.1f%% / %.1f%%%s)",
                  g.ours_spread.runs, g.against_spread.runs, g.ours_spread.relative * 100,
                  g.against_spread.relative * 100, fewest < 3 ? ", fewer than 3 runs" : "");
    return buf;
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
        std::fprintf(out, "%-50s %14.4g %14.4g %8.3f %s%9.3f  %s%s\n", g.what.c_str(), g.ours,
                     g.against, ratio, g.at_most ? "<=" : ">=", g.ratio_limit,
                     met ? "MET" : "NOT MET", spread_note(g).c_str());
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
