// Whole runs of wqnat: "wqnat showversion" (start-up, library load, initialisation, broker
// query, dispatch, termination) against qlnsat_sdk_probe, which loads, initialises and
// terminates the library through the same loader interface without the tool, and against
// "openssl version", a small program no one here wrote. Runs per second of each and the goal:
// the tool adds under 10 % to the probe.
//
// The runs share one private mount namespace (when the process may make one) whose
// "/etc/qx/wqn" and "/opt/QLNS" are temporary, as in the tool's tests.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "client/common/at_test_support.h"
#include "support/program_run.h"
#include "wqnat_test_support.h"

namespace {

struct Program {
    const char *name;
    std::vector<std::string> argv;
};

const Program kPrograms[] = {
    {"wqnat", {WQNAT_BIN, "showversion"}},
    {"probe", {SDK_PROBE}},
    {"openssl", {OPENSSL_BIN, "version"}},
};

// One run to its end with its output discarded; false when it failed.
bool run_once(const Program &p)
{
    return bench_support::run_program(p.argv);
}

void BM_Run(benchmark::State &state)
{
    const Program &p = kPrograms[state.range(0)];
    state.SetLabel(p.name);
    for (auto _ : state) {
        if (!run_once(p)) {
            state.SkipWithError("the program failed");
            break;
        }
    }
    state.counters["runs_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Run)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

// Passes everything to the console and keeps the runs per second for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &r : runs) {
            if (r.error_occurred || r.run_type != Run::RT_Iteration)
                continue;
            auto it = r.counters.find("runs_per_second");
            if (it != r.counters.end())
                rate_[r.report_label] = it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void PrintSummary() const
    {
        auto get = [&](const char *n) {
            auto it = rate_.find(n);
            return it == rate_.end() ? 0.0 : it->second;
        };
        double tool = get("wqnat"), probe = get("probe"), peer = get("openssl");
        std::printf("\n%-28s %12s %16s\n", "", "runs/s", "ratio to wqnat");
        for (const char *n : {"wqnat", "probe", "openssl"})
            std::printf("%-28s %12.1f %16.2f\n", n, get(n), tool > 0 ? get(n) / tool : 0.0);
        if (tool <= 0 || probe <= 0) {
            std::printf("goal: wqnat adds under 10 %% to the probe: no figures\n");
            return;
        }
        double added = (probe / tool - 1.0) * 100.0;
        std::printf("goal: wqnat adds under 10 %% to the probe (it adds %.1f %%): %s\n", added,
                    added < 10.0 ? "met" : "missed");
        if (peer > 0)
            std::printf("peer: openssl version runs %.2f times as often as wqnat showversion\n",
                        peer / tool);
    }

private:
    std::map<std::string, double> rate_;
};

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    at_test::TempDir tmp;
    for (const char *d : {"data", "lhc", "etc_wqn", "opt_qlns", "ns"})
        mkdir(tmp.file(d).c_str(), 0755);
    if (!wqnat_test::private_system_paths(tmp.file("ns"), tmp.file("etc_wqn"), tmp.file("opt_qlns")))
        std::fprintf(stderr, "no private mount namespace: the programs see the system's paths\n");
    setenv("KQR_HOME_DIR", WQNAT_HOME, 1);
    setenv("KQR_DATA_DIR", tmp.file("data").c_str(), 1);
    setenv("KQR_LHC_DIR", tmp.file("lhc").c_str(), 1);
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    reporter.PrintSummary();
    return 0;
}
