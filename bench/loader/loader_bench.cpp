// The cost of calling the authentication library through the loader interface: a forwarder
// whose function is resolved (load-count check, once-control, two short holds of the monitor's
// mutex, one indirect call) against calling the library's function directly at the address the
// library exports, with 1, 8 and 15 threads calling at once. The library is the loader tests'
// stand-in in its quiet mode, whose functions return at once, so what is measured is the
// forwarding.
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "qlnsat_api.h"
#include "qlnsat_fake.h"
#include "support/goal_summary.h"

namespace {

namespace fs = std::filesystem;

using qlnsat_fn_get_fips_t = int (*)(void *, int *);

struct Setup {
    std::string dir;
    void *context = nullptr;
    qlnsat_fn_get_fips_t direct = nullptr;
    bool ok = false;

    Setup()
    {
        char tmpl[] = "/tmp/qlnsat_loader_bench_XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            return;
        dir = tmpl;
        std::error_code ec;
        fs::copy_file(LOADER_T_SO, dir + "/libqlnsat4L_t.so", ec);
        fs::copy_file(FAKE_FULL_SO, dir + "/libqlnsat_t.so", ec);
        if (ec)
            return;
        setenv("KQR_USE_LIBPATH", dir.c_str(), 1);
        setenv("QLNSAT_FAKE_QUIET", "1", 1);
        unsetenv("KQR_LOG");
        unsetenv("QLNSat_API_DEBUG_LEVEL");
        if (qlnsAtInit(nullptr, &context) != 0)
            return;
        void *lib = dlopen((dir + "/libqlnsat_t.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (lib == nullptr)
            return;
        direct = reinterpret_cast<qlnsat_fn_get_fips_t>(dlsym(lib, "qlnsAtGetFipsMode"));
        ok = direct != nullptr;
    }
    ~Setup()
    {
        std::error_code ec;
        if (!dir.empty())
            fs::remove_all(dir, ec);
    }
};

Setup &setup()
{
    static Setup s;
    return s;
}

void BM_ForwarderCall(benchmark::State &state)
{
    Setup &s = setup();
    if (!s.ok) {
        state.SkipWithError("the stand-in library could not be loaded");
        return;
    }
    int mode = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(qlnsAtGetFipsMode(s.context, &mode));
    state.SetItemsProcessed(state.iterations());
}

void BM_DirectCall(benchmark::State &state)
{
    Setup &s = setup();
    if (!s.ok) {
        state.SkipWithError("the stand-in library could not be loaded");
        return;
    }
    qlnsat_fn_get_fips_t fn = s.direct;
    benchmark::DoNotOptimize(fn);
    int mode = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(fn(s.context, &mode));
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_ForwarderCall)->Threads(1)->Threads(8)->Threads(15)->UseRealTime();
BENCHMARK(BM_DirectCall)->Threads(1)->Threads(8)->Threads(15)->UseRealTime();

}  // namespace

int main(int argc, char **argv)
{
    return bench_support::run_with_goals(
        argc, argv, "Calls through the loader's forwarders",
        [](const bench_support::GoalReporter &r) {
            auto ns = [&](const char *name) {
                const bench_support::RunFigures *f = r.find(name);
                return f ? f->real_ns : 0.0;
            };
            auto rate = [&](const char *name) {
                return r.counter(name, "items_per_second");
            };
            double fwd1 = ns("BM_ForwarderCall/real_time/threads:1");
            double dir1 = ns("BM_DirectCall/real_time/threads:1");
            std::vector<bench_support::Goal> goals = {
                {"1 thread: forwarder ns against 2 x direct + 10 ns", fwd1,
                 dir1 > 0 ? 2 * dir1 + 10 : 0, 1.0, true},
                {"forwarders: 15 threads calls/s against 1 thread",
                 rate("BM_ForwarderCall/real_time/threads:15"),
                 rate("BM_ForwarderCall/real_time/threads:1"), 10.0, false},
            };
            return goals;
        });
}
