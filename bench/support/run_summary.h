// The reporter behind every benchmark summary: Google Benchmark's usual table, and beside it
// each finished run (the iterations, and with repetitions their median) kept under its name.
// goal_summary.h and rate_summary.h are the two summaries made of what it keeps.
//
// A run has two names: the full one ("BM_Bulk/4096/min_time:2.000/real_time/threads:1"),
// which find() takes whole or cut at a "/" ("BM_Bulk/4096"), and "function/args"
// ("BM_Full/0/16"), which find_exact() matches exactly. Either way "BM_Full/0/1" never stands
// for "BM_Full/0/16", nor "BM_Filter" for "BM_FilterSmall".
#ifndef QLNS_BENCH_SUPPORT_RUN_SUMMARY_H
#define QLNS_BENCH_SUPPORT_RUN_SUMMARY_H

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace bench_support {

// Whether the command line asks for the test command's smoke run (--benchmark_min_time=0):
// every case briefly, with its smallest load.
inline bool smoke_run(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--benchmark_min_time=0") == 0 ||
            std::strcmp(argv[i], "--benchmark_min_time=0s") == 0)
            return true;
    return false;
}

struct RunFigures {
    double real_ns = 0;  // real time per iteration
    double cpu_ns = 0;   // CPU time per iteration
    std::map<std::string, double> counters;
    // With repetitions (the figures above are then their median): how many, and the lowest and
    // highest real time and counter values among them. Without, one run: the run's own.
    int repetitions = 1;
    double real_ns_min = 0, real_ns_max = 0;
    std::map<std::string, std::pair<double, double>> counter_ranges;
};

class RunReporter : public benchmark::ConsoleReporter {
public:
    RunReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

    void ReportRuns(const std::vector<Run> &runs) override
    {
        // The repetitions of each run, for the range beside its median (reported apart, after
        // them).
        std::map<std::string, RunFigures> &ranges = ranges_;
        for (const Run &r : runs) {
            if (r.error_occurred || r.run_type != Run::RT_Iteration)
                continue;
            double iters = r.iterations > 0 ? static_cast<double>(r.iterations) : 1.0;
            double real = r.real_accumulated_time * 1e9 / iters;
            auto [it, fresh] = ranges.try_emplace(r.run_name.str());
            RunFigures &f = it->second;
            f.repetitions = fresh ? 1 : f.repetitions + 1;
            f.real_ns_min = fresh ? real : std::min(f.real_ns_min, real);
            f.real_ns_max = fresh ? real : std::max(f.real_ns_max, real);
            for (const auto &c : r.counters) {
                auto [cr, first] = f.counter_ranges.try_emplace(c.first, c.second.value, c.second.value);
                if (!first)
                    cr->second = {std::min(cr->second.first, c.second.value),
                                  std::max(cr->second.second, c.second.value)};
            }
        }
        for (const Run &r : runs) {
            const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            if (r.error_occurred || (r.run_type != Run::RT_Iteration && !median))
                continue;
            Recorded rec;
            // The name without the aggregate's suffix: the median, reported after the
            // repetitions, takes their place.
            rec.name = r.run_name.str();
            rec.function_args = r.run_name.function_name;
            if (!r.run_name.args.empty())
                rec.function_args += "/" + r.run_name.args;
            double iters = r.iterations > 0 ? static_cast<double>(r.iterations) : 1.0;
            rec.figures.real_ns = r.real_accumulated_time * 1e9 / iters;
            rec.figures.cpu_ns = r.cpu_accumulated_time * 1e9 / iters;
            for (const auto &c : r.counters)
                rec.figures.counters[c.first] = c.second.value;
            auto range = ranges.find(rec.name);
            if (median && range != ranges.end()) {
                rec.figures.repetitions = range->second.repetitions;
                rec.figures.real_ns_min = range->second.real_ns_min;
                rec.figures.real_ns_max = range->second.real_ns_max;
                rec.figures.counter_ranges = range->second.counter_ranges;
                ranges.erase(range);
            } else {
                rec.figures.real_ns_min = rec.figures.real_ns_max = rec.figures.real_ns;
                for (const auto &c : rec.figures.counters)
                    rec.figures.counter_ranges[c.first] = {c.second, c.second};
            }
            runs_.push_back(std::move(rec));
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // The run named prefix, or whose full name goes on after prefix at a "/" (or after a prefix
    // that ends in "/"): "BM_X/1" finds "BM_X/1/real_time" but never "BM_X/16". Of several,
    // the first in name order; of runs reported under one name, the last. nullptr for none.
    const RunFigures *find(const std::string &prefix) const
    {
        const Recorded *best = nullptr;
        for (const Recorded &r : runs_)
            if (names_run(prefix, r.name) && (best == nullptr || r.name <= best->name))
                best = &r;
        return best == nullptr ? nullptr : &best->figures;
    }

    // The CPU time per iteration of the run find(prefix) gives, in ns; 0 without that run.
    double cpu_ns(const std::string &prefix) const
    {
        const RunFigures *f = find(prefix);
        return f == nullptr ? 0 : f->cpu_ns;
    }

    // The counter of the run find(prefix) gives; 0 without that run or counter.
    double counter(const std::string &prefix, const std::string &name) const
    {
        const RunFigures *f = find(prefix);
        if (f == nullptr)
            return 0;
        auto it = f->counters.find(name);
        return it == f->counters.end() ? 0 : it->second;
    }

    // The counter of the last run reported as exactly function_args ("BM_Full/0/16") that has
    // it, or nothing.
    std::optional<double> find_exact(const std::string &function_args,
                                     const std::string &counter) const
    {
        for (auto r = runs_.rbegin(); r != runs_.rend(); ++r) {
            if (r->function_args != function_args)
                continue;
            auto it = r->figures.counters.find(counter);
            if (it != r->figures.counters.end())
                return it->second;
        }
        return std::nullopt;
    }

private:
    // Whether find(prefix) may take the run of that full name.
    static bool names_run(const std::string &prefix, const std::string &name)
    {
        if (name.compare(0, prefix.size(), prefix) != 0)
            return false;
        return name.size() == prefix.size() || name[prefix.size()] == '/' ||
               (!prefix.empty() && prefix.back() == '/');
    }

    struct Recorded {
        std::string name;           // full name
        std::string function_args;  // "function/args"
        RunFigures figures;
    };
    std::vector<Recorded> runs_;  // in the order reported
    std::map<std::string, RunFigures> ranges_;  // repetitions whose median is still to come
};

// A benchmark program's run: the flags of the command line (false on one it does not know),
// then the benchmarks it names through the reporter.
inline bool initialize_benchmarks(int &argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    return !benchmark::ReportUnrecognizedArguments(argc, argv);
}

inline void run_benchmarks(RunReporter &reporter)
{
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
}

}  // namespace bench_support

#endif  // QLNS_BENCH_SUPPORT_RUN_SUMMARY_H
