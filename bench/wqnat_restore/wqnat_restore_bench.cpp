// "wqnat restorebroker" (the tool as root on a broker profile, restoring a snapshot whose
// credential store holds 10,000 files in 100 nested directories: the checks of every entry,
// then a temporary file and a rename per file) against "cp -a" of the same credential store
// tree into a directory of its own. Both write over what the previous round left. Trees
// restored per second of each and their ratio; the goal is at least half the rate of "cp -a".
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "support/program_run.h"
#include "support/rate_summary.h"
#include "wqnat_test_support.h"

namespace {

namespace fs = std::filesystem;

constexpr int kDirectories = 100;
constexpr int kFilesPerDirectory = 100;

wqnat_test::Wqnat *g_tool = nullptr;
std::string g_snapshot, g_cpTarget;

void BM_RestoreBroker(benchmark::State &state)
{
    if (g_tool == nullptr) {
        state.SkipWithError("no snapshot was made");
        return;
    }
    for (auto _ : state) {
        wqnat_test::Result r = g_tool->run({"restorebroker", "-s", "yes", "-a", g_snapshot});
        if (r.status != 0) {
            state.SkipWithError(("the restore failed: " + r.out + r.err).c_str());
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_CpA(benchmark::State &state)
{
    if (g_tool == nullptr) {
        state.SkipWithError("no snapshot was made");
        return;
    }
    for (auto _ : state) {
        if (!bench_support::run_program({CP_BIN, "-a", g_snapshot + "/profile/certstore/.",
                                         g_cpTarget})) {
            state.SkipWithError("cp -a failed");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

BENCHMARK(BM_RestoreBroker)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CpA)->Unit(benchmark::kMillisecond)->UseRealTime();

void put(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::trunc) << text;
    chmod(path.c_str(), 0600);
}

// The broker profile, seeded by the library, and its snapshot; false after a message.
bool prepare(wqnat_test::Wqnat &tool, const std::string &snapshot)
{
    tool.make_broker_profile();
    wqnat_test::Result seed = tool.run({"showbrokermode"});
    if (seed.skipped || seed.status != 0) {
        std::fprintf(stderr, "the broker profile could not be used (no private namespace?)\n");
        return false;
    }
    const std::string profile = tool.profile_dir(false);
    fs::create_directories(snapshot + "/profile/certstore");
    fs::copy_file(profile + "/QLNSatlocal.conf", snapshot + "/profile/QLNSatlocal.conf");
    put(snapshot + "/ABAuthSource", "ab\n");
    put(snapshot + "/RBAuthSource", "rb\n");
    const std::string cert(1500, 'c');
    for (int d = 0; d < kDirectories; d++) {
        const std::string dir = snapshot + "/profile/certstore/" + std::to_string(d % 10) + "/" +
                                std::to_string(d);
        fs::create_directories(dir);
        for (int f = 0; f < kFilesPerDirectory; f++)
            put(dir + "/" + std::to_string(f) + ".0", cert);
    }
    for (const auto &e : fs::recursive_directory_iterator(snapshot))
        if (e.is_directory())
            chmod(e.path().c_str(), 0700);
    chmod(snapshot.c_str(), 0700);
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    at_test::TempDir tmp;
    wqnat_test::Wqnat tool;
    g_snapshot = tmp.file("snapshot");
    g_cpTarget = tmp.file("cp");
    fs::create_directories(g_cpTarget);
    if (prepare(tool, g_snapshot))
        g_tool = &tool;
    return bench_support::run_with_summary(
        argc, argv,
        {{"10,000-file store restored: restorebroker / cp -a", "BM_RestoreBroker", "BM_CpA", 0.5,
          ">= 0.50 (within twice the time)"}});
}
