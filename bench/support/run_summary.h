// The reporter behind every benchmark summary: Google Benchmark's usual table, and beside it
// each finished run (the iterations, and with repetitions their median) kept under its name.
// goal_summary.h and rate_summary.h are the two summaries made of what it keeps. A median
// also keeps the figures of the repetitions behind it, so a summary can say how far apart
// they lay (spread()).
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

// The command line with random interleaving of repetitions asked for, unless it says
// otherwise: the repetitions of a benchmark and of its peer then run in random order, so that
// a change of the machine's load during the run does not count against one side. The result
// ends with a null entry; its size() - 1 is the new argc.
inline std::vector<char *> with_random_interleaving(int argc, char **argv)
{
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    std::vector<char *> args(argv, argv + argc);
    bool given = false;
    for (int i = 1; i < argc; ++i)
        given |= std::strncmp(argv[i], "--benchmark_enable_random_interleaving", 38) == 0;
    if (!given) args.insert(args.begin() + (argc > 0 ? 1 : 0), interleave);
    args.push_back(nullptr);
    return args;
}

// The figure names spread() takes beside the counters' names.
inline const char kRealTime[] = "real_time";
inline const char kCpuTime[] = "cpu_time";

struct RunFigures {
    double real_ns = 0;  // real time per iteration
    double cpu_ns = 0;   // CPU time per iteration
    std::map<std::string, double> counters;
    // Each figure ("real_time", "cpu_time", the counters) of every repetition behind these:
    // one value for a run without repetitions.
    std::map<std::string, std::vector<double>> samples;
};

// How far a figure's repetitions lay apart: their number and (largest - smallest) / median.
struct Spread {
    int runs = 0;  // 0: not measured
    double relative = 0;
};

inline Spread spread_of(std::vector<double> v)
{
    Spread s;
    s.runs = static_cast<int>(v.size());
    if (v.empty())
        return s;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    const double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    s.relative = median != 0 ? (v.back() - v.front()) / median : 0;
    return s;
}

class RunReporter : public benchmark::ConsoleReporter {
public:
    RunReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

    void ReportRuns(const std::vector<Run> &runs) override
    {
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
            if (median) {
                // The repetitions reported under this name since its last median.
                rec.figures.samples = std::move(repetitions_[rec.name]);
                repetitions_.erase(rec.name);
            } else {
                rec.figures.samples[kRealTime].push_back(rec.figures.real_ns);
                rec.figures.samples[kCpuTime].push_back(rec.figures.cpu_ns);
                for (const auto &c : rec.figures.counters)
                    rec.figures.samples[c.first].push_back(c.second);
                for (const auto &[what, values] : rec.figures.samples)
                    repetitions_[rec.name][what].push_back(values.front());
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

    // The spread of a figure ("real_time", "cpu_time" or a counter) of the run find(prefix)
    // gives; runs 0 without that run or figure.
    Spread spread(const std::string &prefix, const std::string &what) const
    {
        return spread_in(find(prefix), what);
    }

    // The same of the last run reported as exactly function_args that has the figure.
    Spread spread_exact(const std::string &function_args, const std::string &what) const
    {
        for (auto r = runs_.rbegin(); r != runs_.rend(); ++r)
            if (r->function_args == function_args && r->figures.samples.count(what))
                return spread_in(&r->figures, what);
        return Spread{};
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
    static Spread spread_in(const RunFigures *f, const std::string &what)
    {
        if (f == nullptr)
            return Spread{};
        auto it = f->samples.find(what);
        return it == f->samples.end() ? Spread{} : spread_of(it->second);
    }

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
    // Per full name, the figures of the repetitions not yet followed by their median.
    std::map<std::string, std::map<std::string, std::vector<double>>> repetitions_;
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
