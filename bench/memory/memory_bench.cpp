// What the guard words, fill bytes and per-type counters cost: allocation and release of
// 16- to 256-byte blocks through `tzq_mem` against plain malloc/free, on one and eight
// threads. After the usual table a summary gives the pool's time as a multiple of malloc's.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <tuple>
#include <vector>

#include "lib/primitives/Memory.h"

namespace {

// Blocks held at once per iteration, so that neither allocator only ever hands back the
// block it was just given.
constexpr int kBatch = 32;

void BM_PoolGetRelease(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  void* blocks[kBatch];
  for (auto _ : state) {
    for (void*& b : blocks) b = tzq_mem.get(0, size, MEM_VIEW);
    benchmark::DoNotOptimize(blocks);
    for (void* b : blocks) tzq_mem.release(b, MEM_VIEW);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_MallocFree(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  void* blocks[kBatch];
  for (auto _ : state) {
    for (void*& b : blocks) b = std::malloc(size);
    benchmark::DoNotOptimize(blocks);
    benchmark::ClobberMemory();
    for (void* b : blocks) std::free(b);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

BENCHMARK(BM_PoolGetRelease)->RangeMultiplier(2)->Range(16, 256)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_MallocFree)->RangeMultiplier(2)->Range(16, 256)->Threads(1)->Threads(8)->UseRealTime();

// Passes everything to the console and keeps the per-iteration times for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  SummaryReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      bool pool = r.run_name.function_name == "BM_PoolGetRelease";
      auto key = std::make_tuple(std::atoll(r.run_name.args.c_str()), r.threads);
      (pool ? pool_ : malloc_)[key] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintSummary() const {
    bool header = false;
    for (const auto& [key, pool_time] : pool_) {
      auto m = malloc_.find(key);
      if (m == malloc_.end() || m->second <= 0) continue;
      if (!header) {
        std::printf("\npool get/release time as a multiple of malloc/free (ns per %d blocks)\n",
                    kBatch);
        std::printf("%-8s %-8s %12s %12s %8s\n", "size", "threads", "pool", "malloc", "ratio");
        header = true;
      }
      std::printf("%-8lld %-8lld %12.1f %12.1f %8.2f\n", std::get<0>(key),
                  static_cast<long long>(std::get<1>(key)), pool_time, m->second,
                  pool_time / m->second);
    }
    for (const auto& [key, pool_time] : pool_) {
      auto m = malloc_.find(key);
      if (m == malloc_.end() || m->second <= 0) continue;
      std::printf("%lld bytes, %lld threads, goal <= 1.3x malloc/free: %s\n", std::get<0>(key),
                  static_cast<long long>(std::get<1>(key)),
                  pool_time / m->second <= 1.3 ? "met" : "not met");
    }
  }

 private:
  std::map<std::tuple<long long, int64_t>, double> pool_;
  std::map<std::tuple<long long, int64_t>, double> malloc_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  reporter.PrintSummary();
  return 0;
}
