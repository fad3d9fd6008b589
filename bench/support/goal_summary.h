// The summary the library's benchmarks print after the usual table: per goal the figure
// measured, the figure it is held against (a peer's or a limit), their ratio and a verdict.
// The reporter keeps every finished run by its name (with repetitions: the median).
#ifndef QLNS_BENCH_SUPPORT_GOAL_SUMMARY_H
#define QLNS_BENCH_SUPPORT_GOAL_SUMMARY_H

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace bench_support {

struct RunFigures {
    double real_ns = 0;  // real time per iteration
    double cpu_ns = 0;   // CPU time per iteration
    std::map<std::string, double> counters;
};

class GoalReporter : public benchmark::ConsoleReporter {
public:
    GoalReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &r : runs) {
            const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            if (r.error_occurred || (r.run_type != Run::RT_Iteration && !median))
                continue;
            RunFigures f;
            double iters = r.iterations > 0 ? static_cast<double>(r.iterations) : 1.0;
            f.real_ns = r.real_accumulated_time * 1e9 / iters;
            f.cpu_ns = r.cpu_accumulated_time * 1e9 / iters;
            for (const auto &c : r.counters)
                f.counters[c.first] = c.second.value;
            // The name without the aggregate's suffix: the median, reported after the
            // repetitions, takes their place.
            runs_[r.run_name.str()] = f;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // The run whose name begins with prefix (the first in name order), or nullptr.
    const RunFigures *find(const std::string &prefix) const
    {
        for (const auto &r : runs_)
            if (r.first.compare(0, prefix.size(), prefix) == 0)
                return &r.second;
        return nullptr;
    }
    double counter(const std::string &prefix, const std::string &name) const
    {
        const RunFigures *f = find(prefix);
        if (f == nullptr)
            return 0;
        auto it = f->counters.find(name);
        return it == f->counters.end() ? 0 : it->second;
    }

private:
    std::map<std::string, RunFigures> runs_;
};

// One line of the summary. The goal is met when ours / against is at least min_ratio (or, with
// at_most set, at most that ratio). A figure of 0 means it was not measured.
struct Goal {
    std::string what;
    double ours;
    double against;
    double ratio_limit;
    bool at_most;
};

inline int print_goals(const char *title, const std::vector<Goal> &goals)
{
    int failed = 0;
    std::printf("\n%s\n%-50s %14s %14s %8s %10s  %s\n", title, "goal", "ours", "against", "ratio",
                "limit", "verdict");
    for (const Goal &g : goals) {
        if (g.ours <= 0 || g.against <= 0) {
            std::printf("%-50s %14s %14s %8s %10s  %s\n", g.what.c_str(), "-", "-", "-", "-",
                        "NOT MEASURED");
            failed++;
            continue;
        }
        double ratio = g.ours / g.against;
        bool met = g.at_most ? ratio <= g.ratio_limit : ratio >= g.ratio_limit;
        if (!met)
            failed++;
        std::printf("%-50s %14.4g %14.4g %8.3f %s%9.3f  %s\n", g.what.c_str(), g.ours, g.against,
                    ratio, g.at_most ? "<=" : ">=", g.ratio_limit, met ? "MET" : "NOT MET");
    }
    return failed;
}

// A benchmark program's main: the benchmarks named on the command line through the reporter,
// then the summary of the goals that goals() makes of the reporter's figures.
inline int run_with_goals(int argc, char **argv, const char *title,
                          const std::function<std::vector<Goal>(const GoalReporter &)> &goals)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    GoalReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    print_goals(title, goals(reporter));
    return 0;
}

}  // namespace bench_support

#endif  // QLNS_BENCH_SUPPORT_GOAL_SUMMARY_H
