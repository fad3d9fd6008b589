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
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "client/common/at_test_support.h"
#include "support/program_run.h"
#include "support/rate_summary.h"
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
    state.SetItemsProcessed(state.iterations());  // runs per second
}
BENCHMARK(BM_Run)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

// The runs per second of the tool against the probe's, with the goal (under 10 % added to the
// probe's time is at least 1 / 1.1 of its runs per second), and against openssl's.
const std::vector<bench_support::RatePair> kRows = {
    {"wqnat showversion / probe", "BM_Run/0", "BM_Run/1", 1 / 1.1,
     ">= 0.909x probe (wqnat adds under 10 %)"},
    {"wqnat showversion / openssl version", "BM_Run/0", "BM_Run/2", 0, nullptr},
};

}  // namespace

int main(int argc, char **argv)
{
    at_test::TempDir tmp;
    for (const char *d : {"data", "lhc", "etc_wqn", "opt_qlns", "ns"})
        mkdir(tmp.file(d).c_str(), 0755);
    if (!wqnat_test::private_system_paths(tmp.file("ns"), tmp.file("etc_wqn"), tmp.file("opt_qlns")))
        std::fprintf(stderr, "no private mount namespace: the programs see the system's paths\n");
    setenv("KQR_HOME_DIR", WQNAT_HOME, 1);
    setenv("KQR_DATA_DIR", tmp.file("data").c_str(), 1);
    setenv("KQR_LHC_DIR", tmp.file("lhc").c_str(), 1);
    return bench_support::run_with_summary(argc, argv, kRows);
}
