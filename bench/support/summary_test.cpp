// How the benchmark summaries find their runs, and the rows and verdicts they print.
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/goal_summary.h"
#include "support/rate_summary.h"

namespace {

using bench_support::Goal;
using bench_support::GoalReporter;
using bench_support::RatePair;
using bench_support::RateSummaryReporter;
using bench_support::RunFigures;
using BenchRun = benchmark::BenchmarkReporter::Run;

struct RunSpec {
    std::string function;
    std::string args;
    std::string tail;  // time type, e.g. "real_time"
    double cpu_ns;     // per iteration
    double items_per_second;  // < 0: no such counter
    std::string threads;
};

BenchRun make_run(const RunSpec &s)
{
    BenchRun r;
    r.run_name.function_name = s.function;
    r.run_name.args = s.args;
    r.run_name.time_type = s.tail;
    r.run_name.threads = s.threads;
    r.family_index = 0;
    r.per_family_instance_index = 0;
    r.repetition_index = BenchRun::no_repetition_index;
    r.repetitions = 1;
    r.iterations = 100;
    r.real_accumulated_time = s.cpu_ns * 2 * 100 / 1e9;
    r.cpu_accumulated_time = s.cpu_ns * 100 / 1e9;
    if (s.items_per_second >= 0)
        r.counters["items_per_second"] = benchmark::Counter(s.items_per_second);
    return r;
}

// Feeds the runs to a reporter whose table goes to a string, not to the test's output.
template <typename Reporter>
void report(Reporter &reporter, const std::vector<BenchRun> &runs)
{
    static std::ostringstream table;
    reporter.SetOutputStream(&table);
    reporter.SetErrorStream(&table);
    reporter.ReportRuns(runs);
}

// What print() writes to a FILE.
template <typename Print>
std::string printed(Print print)
{
    char *buf = nullptr;
    size_t len = 0;
    std::FILE *f = open_memstream(&buf, &len);
    EXPECT_NE(f, nullptr);
    print(f);
    std::fclose(f);
    std::string s(buf, len);
    std::free(buf);
    return s;
}

TEST(GoalSummary, PrefixFindsTheFirstRunInNameOrder)
{
    GoalReporter r;
    report(r, {make_run({"BM_Full", "0/16", "real_time", 16, 1600, ""}),
               make_run({"BM_Full", "0/1", "real_time", 1, 100, ""}),
               make_run({"BM_Filter", "", "", 7, -1, ""}),
               make_run({"BM_FilterSmall", "", "", 8, -1, ""})});

    struct Case {
        const char *prefix;
        double cpu_ns;  // 0: nothing found
    } cases[] = {
        {"BM_Full/0/1", 1},        {"BM_Full/0/16", 16},
        {"BM_Full/0/1/real_time", 1}, {"BM_Full/0/16/real_time", 16},
        {"BM_Full", 1},            {"BM_Filter", 7},
        {"BM_FilterSmall", 8},     {"BM_Full/0/2", 0},
        {"BM_Full/0/1/cpu_time", 0},
    };
    for (const Case &c : cases) {
        const RunFigures *f = r.find(c.prefix);
        if (c.cpu_ns == 0) {
            EXPECT_EQ(f, nullptr) << c.prefix;
            continue;
        }
        ASSERT_NE(f, nullptr) << c.prefix;
        EXPECT_DOUBLE_EQ(f->cpu_ns, c.cpu_ns) << c.prefix;
        EXPECT_DOUBLE_EQ(f->real_ns, 2 * c.cpu_ns) << c.prefix;
    }
    EXPECT_DOUBLE_EQ(r.counter("BM_Full/0/16", "items_per_second"), 1600);
    EXPECT_EQ(r.counter("BM_Filter", "items_per_second"), 0);  // run without the counter
    EXPECT_EQ(r.counter("BM_Nothing", "items_per_second"), 0);
}

// When the run a goal names is missing, a longer name that merely begins the same never stands
// in for it: a name is cut only at a "/".
TEST(GoalSummary, PrefixStopsOnlyAtANameBoundary)
{
    GoalReporter r;
    report(r, {make_run({"BM_X", "16", "real_time", 16, 1600, ""}),
               make_run({"BM_FilterSmall", "", "", 8, 800, ""}),
               make_run({"BM_Auth", "min_time:2.000", "real_time", 3, 300, ""}),
               make_run({"BM_Auth", "min_time:2.000", "real_time", 5, 500, "threads:4"})});

    struct Case {
        const char *prefix;
        double cpu_ns;  // 0: nothing found
    } cases[] = {
        {"BM_X/1", 0},
        {"BM_X/16", 16},
        {"BM_X", 16},
        {"BM_X/", 16},  // a prefix that ends in "/" is cut at it
        {"BM_X/16/real", 0},
        {"BM_Filter", 0},
        {"BM_FilterSmall", 8},
        {"BM_Auth/min_time:2.000/real_time", 3},  // the whole name before the longer one
        {"BM_Auth/min_time:2.000/real_time/threads:4", 5},
        {"BM_Auth/min_time:2", 0},
    };
    for (const Case &c : cases) {
        const RunFigures *f = r.find(c.prefix);
        if (c.cpu_ns == 0) {
            EXPECT_EQ(f, nullptr) << c.prefix;
            EXPECT_EQ(r.counter(c.prefix, "items_per_second"), 0) << c.prefix;
            continue;
        }
        ASSERT_NE(f, nullptr) << c.prefix;
        EXPECT_DOUBLE_EQ(f->cpu_ns, c.cpu_ns) << c.prefix;
        EXPECT_DOUBLE_EQ(r.counter(c.prefix, "items_per_second"), 100 * c.cpu_ns) << c.prefix;
    }
}

TEST(RateSummary, RunsAreMatchedByFunctionAndArgsExactly)
{
    RateSummaryReporter r({});
    report(r, {make_run({"BM_Full", "0/16", "real_time", 16, 1600, ""}),
               make_run({"BM_Queue", "8", "real_time", 3, 300, "threads:2"}),
               make_run({"BM_NoRate", "", "", 5, -1, ""})});

    EXPECT_FALSE(r.find_exact("BM_Full/0/1", "items_per_second"));
    EXPECT_FALSE(r.find_exact("BM_Full/0", "items_per_second"));
    EXPECT_FALSE(r.find_exact("BM_Full/0/16/real_time", "items_per_second"));
    EXPECT_EQ(r.find_exact("BM_Full/0/16", "items_per_second"), 1600);
    // The time type and the threads are not part of the name.
    EXPECT_EQ(r.find_exact("BM_Queue/8", "items_per_second"), 300);
    EXPECT_FALSE(r.find_exact("BM_NoRate", "items_per_second"));
}

TEST(RateSummary, PairWithAMissingRunPrintsNothing)
{
    RateSummaryReporter r({{"full, 1 conn", "BM_Full/0/1", "BM_Full/1/1", 1.0, ">= 1.0x peer"},
                           {"full, 16 conn", "BM_Full/0/16", "BM_Full/1/16", 1.0, ">= 1.0x peer"}});
    report(r, {make_run({"BM_Full", "0/16", "real_time", 16, 1600, ""}),
               make_run({"BM_Full", "1/16", "real_time", 16, 800, ""})});
    const std::string out = printed([&](std::FILE *f) { r.PrintSummary(f); });
    EXPECT_EQ(out, "\n"
                   "                                                        ours /s        peer /s    ratio\n"
                   "full, 16 conn                                              1600            800     2.00\n"
                   "full, 16 conn, goal >= 1.0x peer: met\n");
}

TEST(RateSummary, VerdictPerGoal)
{
    RateSummaryReporter r({
        {"above", "BM_A", "BM_Peer", 1.5, ">= 1.5x peer"},
        {"exactly at the goal", "BM_B", "BM_Peer", 1.0, ">= 1.0x peer"},
        {"below", "BM_C", "BM_Peer", 1.0, ">= 1.0x peer"},
        {"absolute, met", "BM_A", "", 150, ">= 150/s"},
        {"absolute, not met", "BM_C", "", 150, ">= 150/s"},
        {"shown only", "BM_A", "", 0, nullptr},
        {"peer at zero", "BM_A", "BM_Zero", 1.0, ">= 1.0x peer"},
        {"peer missing", "BM_A", "BM_Gone", 1.0, ">= 1.0x peer"},
    });
    report(r, {make_run({"BM_A", "", "", 1, 200, ""}), make_run({"BM_B", "", "", 1, 100, ""}),
               make_run({"BM_C", "", "", 1, 50, ""}), make_run({"BM_Peer", "", "", 1, 100, ""}),
               make_run({"BM_Zero", "", "", 1, 0, ""})});
    const std::string out = printed([&](std::FILE *f) { r.PrintSummary(f); });
    const std::string verdicts = out.substr(out.find("above, goal"));
    EXPECT_EQ(verdicts, "above, goal >= 1.5x peer: met\n"
                        "exactly at the goal, goal >= 1.0x peer: met\n"
                        "below, goal >= 1.0x peer: not met\n"
                        "absolute, met, goal >= 150/s: met\n"
                        "absolute, not met, goal >= 150/s: not met\n");
    EXPECT_NE(out.find("\nshown only                                                  200              -        -\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("peer at zero"), std::string::npos) << out;
    EXPECT_EQ(out.find("peer missing"), std::string::npos) << out;
}

TEST(RunSummary, MedianOfRepetitionsStandsForTheRun)
{
    RateSummaryReporter r({});
    std::vector<BenchRun> runs;
    for (double v : {10.0, 30.0, 20.0}) {
        BenchRun it = make_run({"BM_Rep", "4", "", v, v * 10, ""});
        it.run_name.repetitions = "repeats:3";
        runs.push_back(it);
    }
    for (auto [name, v] : {std::pair{"mean", 21.0}, {"median", 20.0}, {"stddev", 5.0}, {"cv", 0.3}}) {
        BenchRun agg = make_run({"BM_Rep", "4", "", v, v * 10, ""});
        agg.run_name.repetitions = "repeats:3";
        agg.run_type = BenchRun::RT_Aggregate;
        agg.aggregate_name = name;
        runs.push_back(agg);
    }
    BenchRun failed = make_run({"BM_Rep", "4", "", 99, 990, ""});
    failed.run_name.repetitions = "repeats:3";
    failed.error_occurred = true;
    runs.push_back(failed);
    report(r, runs);

    const RunFigures *f = r.find("BM_Rep/4");
    ASSERT_NE(f, nullptr);
    EXPECT_DOUBLE_EQ(f->cpu_ns, 20);
    EXPECT_DOUBLE_EQ(r.counter("BM_Rep/4/repeats:3", "items_per_second"), 200);
    EXPECT_EQ(r.find_exact("BM_Rep/4", "items_per_second"), 200);
}

// Repetitions of one run, then its aggregates as Google Benchmark reports them.
std::vector<BenchRun> repeated(const std::string &function, const std::vector<double> &cpu_ns,
                               double median_cpu_ns)
{
    std::vector<BenchRun> runs;
    const std::string reps = "repeats:" + std::to_string(cpu_ns.size());
    for (double v : cpu_ns) {
        BenchRun it = make_run({function, "", "", v, 1000 / v, ""});
        it.run_name.repetitions = reps;
        runs.push_back(it);
    }
    BenchRun agg = make_run({function, "", "", median_cpu_ns, 1000 / median_cpu_ns, ""});
    agg.run_name.repetitions = reps;
    agg.run_type = BenchRun::RT_Aggregate;
    agg.aggregate_name = "median";
    runs.push_back(agg);
    return runs;
}

TEST(RunSummary, MedianKeepsTheSpreadOfItsRepetitions)
{
    RateSummaryReporter r({});
    std::vector<BenchRun> runs = repeated("BM_Rep", {10, 40, 20}, 20);
    BenchRun failed = make_run({"BM_Rep", "", "", 99, 990, ""});
    failed.run_name.repetitions = "repeats:3";
    failed.error_occurred = true;
    runs.insert(runs.begin() + 1, failed);
    report(r, runs);

    const bench_support::Spread cpu = r.spread("BM_Rep", bench_support::kCpuTime);
    EXPECT_EQ(cpu.runs, 3);
    EXPECT_DOUBLE_EQ(cpu.relative, (40.0 - 10.0) / 20.0);
    const bench_support::Spread real = r.spread("BM_Rep", bench_support::kRealTime);
    EXPECT_EQ(real.runs, 3);
    EXPECT_DOUBLE_EQ(real.relative, (80.0 - 20.0) / 40.0);
    const bench_support::Spread rate = r.spread_exact("BM_Rep", "items_per_second");
    EXPECT_EQ(rate.runs, 3);
    EXPECT_DOUBLE_EQ(rate.relative, (100.0 - 25.0) / 50.0);
    EXPECT_EQ(r.spread("BM_Rep", "no_such_counter").runs, 0);
    EXPECT_EQ(r.spread("BM_Gone", bench_support::kCpuTime).runs, 0);

    // A second set under the same name stands on its own repetitions only.
    report(r, repeated("BM_Rep", {30, 30, 30}, 30));
    EXPECT_EQ(r.spread("BM_Rep", bench_support::kCpuTime).runs, 3);
    EXPECT_DOUBLE_EQ(r.spread("BM_Rep", bench_support::kCpuTime).relative, 0);

    // A run without repetitions is one run without spread.
    report(r, {make_run({"BM_Once", "", "", 5, 200, ""})});
    EXPECT_EQ(r.spread("BM_Once", bench_support::kCpuTime).runs, 1);
    EXPECT_DOUBLE_EQ(r.spread("BM_Once", bench_support::kCpuTime).relative, 0);
}

TEST(GoalSummary, GoalOfTheReporterShowsRunsAndSpread)
{
    GoalReporter r;
    std::vector<BenchRun> runs = repeated("BM_Ours", {10, 12, 11}, 11);
    for (const BenchRun &b : repeated("BM_Peer", {20, 20, 25}, 20))
        runs.push_back(b);
    runs.push_back(make_run({"BM_Single", "", "", 10, 100, ""}));
    report(r, runs);

    const Goal g = r.goal("ours against peer", "BM_Ours", "BM_Peer", bench_support::kCpuTime, 0.6, true);
    EXPECT_DOUBLE_EQ(g.ours, 11);
    EXPECT_DOUBLE_EQ(g.against, 20);
    const Goal once = r.goal("single against peer", "BM_Single", "BM_Peer", bench_support::kCpuTime, 0.6, true);
    const Goal missing = r.goal("missing against peer", "BM_Gone", "BM_Peer", bench_support::kCpuTime, 1, true);
    // A figure held against a fixed limit stands on our runs alone.
    const Goal limit{"ours against a limit", 11, 15, 1.0, true, r.spread("BM_Ours", bench_support::kCpuTime)};
    const std::string out =
        printed([&](std::FILE *f) { bench_support::print_goals("T", {g, once, missing, limit}, f); });
    EXPECT_NE(out.find("0.733 <=    1.000  MET  (median of 3 runs, spread 18.2%)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("0.550 <=    0.600  MET  (median of 3 / 3 runs, spread 18.2% / 25.0%)\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("0.500 <=    0.600  MET  (median of 1 / 3 runs, spread 0.0% / 25.0%, fewer than 3 runs)\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\nmissing against peer                                            -              -        -          -  NOT MEASURED\n"),
              std::string::npos)
        << out;
}

TEST(RateSummary, RepeatedRatesShowRunsAndSpread)
{
    RateSummaryReporter r({{"ours", "BM_Ours", "BM_Peer", 0.5, ">= 0.5x peer"}});
    std::vector<BenchRun> runs = repeated("BM_Ours", {10, 12, 11}, 11);
    for (const BenchRun &b : repeated("BM_Peer", {20, 20}, 20))
        runs.push_back(b);
    report(r, runs);
    const std::string out = printed([&](std::FILE *f) { r.PrintSummary(f); });
    EXPECT_NE(out.find("ours, goal >= 0.5x peer: met  (median of 3 / 2 runs, spread 18.3% / 0.0%, fewer than 3 runs)\n"),
              std::string::npos)
        << out;
}

TEST(GoalSummary, VerdictPerGoal)
{
    const std::vector<Goal> goals = {
        {"at least, met", 3, 2, 1.5, false},
        {"at least, exactly at the limit", 2, 2, 1.0, false},
        {"at least, not met", 1, 2, 1.0, false},
        {"at most, met", 1, 2, 1.0, true},
        {"at most, exactly at the limit", 5, 4, 1.25, true},
        {"at most, not met", 3, 2, 1.25, true},
        {"ours not measured", 0, 2, 1.0, false},
        {"against not measured", 1, 0, 1.0, true},
    };
    int failed = -1;
    const std::string out =
        printed([&](std::FILE *f) { failed = bench_support::print_goals("Title", goals, f); });
    EXPECT_EQ(failed, 4);
    const char *expected =
        "\nTitle\n"
        "goal                                                         ours        against    ratio      limit  verdict\n"
        "at least, met                                                   3              2    1.500 >=    1.500  MET\n"
        "at least, exactly at the limit                                  2              2    1.000 >=    1.000  MET\n"
        "at least, not met                                               1              2    0.500 >=    1.000  NOT MET\n"
        "at most, met                                                    1              2    0.500 <=    1.000  MET\n"
        "at most, exactly at the limit                                   5              4    1.250 <=    1.250  MET\n"
        "at most, not met                                                3              2    1.500 <=    1.250  NOT MET\n"
        "ours not measured                                               -              -        -          -  NOT MEASURED\n"
        "against not measured                                            -              -        -          -  NOT MEASURED\n";
    EXPECT_EQ(out, expected);
}

// Only a minimum time of zero is the smoke run; a short real run is not.
TEST(SmokeRun, OnlyAZeroMinimumTimeAsksForIt)
{
    struct Row {
        std::vector<std::string> args;
        bool smoke;
    };
    const Row rows[] = {{{}, false},
                        {{"--benchmark_min_time=0"}, true},
                        {{"--benchmark_filter=x", "--benchmark_min_time=0s"}, true},
                        {{"--benchmark_min_time=0.5"}, false},
                        {{"--benchmark_min_time=0.5s"}, false},
                        {{"--benchmark_min_time=2"}, false},
                        {{"--benchmark_min_time=0x"}, false}};
    for (const Row &r : rows) {
        std::vector<char *> argv{const_cast<char *>("bench")};
        std::vector<std::string> copies = r.args;
        for (std::string &a : copies)
            argv.push_back(a.data());
        EXPECT_EQ(bench_support::smoke_run(static_cast<int>(argv.size()), argv.data()), r.smoke)
            << (r.args.empty() ? std::string("(none)") : r.args.back());
    }
}

}  // namespace
