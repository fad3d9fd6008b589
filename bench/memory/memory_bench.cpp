// What the guard words, fill bytes and per-type counters cost: allocation and release of
// 16- to 256-byte blocks through `tzq_mem` against plain malloc/free, on one and eight
// threads. After the usual table a summary gives the pool's time as a multiple of malloc's,
// each the median of five repetitions. The repetitions of both allocators are interleaved in
// random order unless the command line says otherwise: on a shared machine the load drifts
// over a run, and running all of ours before all of malloc's measured the drift (the same code
// moved by 2x between runs).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/primitives/Memory.h"
#include "support/goal_summary.h"

namespace {

// Blocks held at once per iteration, so that neither allocator only ever hands back the
// block it was just given.
constexpr int kBatch = 32;
constexpr int kRepetitions = 5;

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

BENCHMARK(BM_PoolGetRelease)->RangeMultiplier(2)->Range(16, 256)->Threads(1)->Threads(8)->UseRealTime()->Repetitions(kRepetitions);
BENCHMARK(BM_MallocFree)->RangeMultiplier(2)->Range(16, 256)->Threads(1)->Threads(8)->UseRealTime()->Repetitions(kRepetitions);

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args = bench_support::with_random_interleaving(argc, argv);
  int n = static_cast<int>(args.size()) - 1;
  return bench_support::run_with_goals(
      n, args.data(), "pool get/release time as a multiple of malloc/free's (real time per 32 blocks)",
      [](const bench_support::GoalReporter& r) {
        std::vector<bench_support::Goal> goals;
        for (int size = 16; size <= 256; size *= 2) {
          for (int threads : {1, 8}) {
            const std::string run =
                "/" + std::to_string(size) + "/repeats:" + std::to_string(kRepetitions) + "/real_time/threads:" + std::to_string(threads);
            goals.push_back(r.goal(std::to_string(size) + " bytes on " + std::to_string(threads) +
                                       (threads == 1 ? " thread" : " threads") + ", <= 1.2x malloc/free",
                                   "BM_PoolGetRelease" + run, "BM_MallocFree" + run, bench_support::kRealTime,
                                   1.2, true));
          }
        }
        return goals;
      });
}
