// Sorted inserts and look-ups in a named-value list; look-ups in a string-keyed hash table
// against std::unordered_map on the same keys, three runs each (the summary takes the medians).

#include <algorithm>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "lib/primitives/HashTable.h"
#include "lib/primitives/NVList.h"
#include "support/rate_summary.h"

namespace {

// `n` distinct keys in a fixed shuffled order.
std::vector<std::string> keys(size_t n) {
  std::vector<std::string> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back("object_" + std::to_string(i * 2654435761u % 1000003u));
  std::mt19937 rng(7);
  std::shuffle(out.begin(), out.end(), rng);
  return out;
}

void BM_NVListSortedInsert(benchmark::State& state) {
  const std::vector<std::string> k = keys(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    NVList l;
    l.set_key_sorted(true);
    for (const std::string& s : k) l.append(s.c_str(), static_cast<s32>(1), nullptr, true);
    benchmark::DoNotOptimize(l.count());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_NVListSortedInsert)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_NVListSortedLookup(benchmark::State& state) {
  const std::vector<std::string> k = keys(static_cast<size_t>(state.range(0)));
  NVList l;
  l.set_key_sorted(true);
  for (const std::string& s : k) l.append(s.c_str(), static_cast<s32>(1), nullptr, true);
  for (auto _ : state) {
    for (const std::string& s : k) benchmark::DoNotOptimize(l.inquire(s.c_str()));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_NVListSortedLookup)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_NVListUnsortedLookup(benchmark::State& state) {
  const std::vector<std::string> k = keys(static_cast<size_t>(state.range(0)));
  NVList l;
  for (const std::string& s : k) l.append(s.c_str(), static_cast<s32>(1));
  for (auto _ : state) {
    for (const std::string& s : k) benchmark::DoNotOptimize(l.inquire(s.c_str()));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_NVListUnsortedLookup)->Arg(10000)->Unit(benchmark::kMillisecond);

// 10^5 look-ups over a table of `range(0)` keys.
constexpr size_t kLookups = 100000;

void BM_HashTableLookup(benchmark::State& state) {
  const std::vector<std::string> k = keys(static_cast<size_t>(state.range(0)));
  HashTable t;
  t.init(static_cast<s32>(state.range(1)), ht_func);
  for (const std::string& s : k) t.append(s.c_str(), static_cast<s32>(1));
  for (auto _ : state) {
    for (size_t i = 0; i < kLookups; ++i) benchmark::DoNotOptimize(t.inquire(k[i % k.size()].c_str()));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kLookups));
}
BENCHMARK(BM_HashTableLookup)->Args({10000, 1023})->Args({10000, 16381})->Unit(benchmark::kMillisecond)->Repetitions(3);

void BM_UnorderedMapLookup(benchmark::State& state) {
  const std::vector<std::string> k = keys(static_cast<size_t>(state.range(0)));
  std::unordered_map<std::string, s32> m;
  for (const std::string& s : k) m.emplace(s, 1);
  for (auto _ : state) {
    for (size_t i = 0; i < kLookups; ++i) benchmark::DoNotOptimize(m.find(k[i % k.size()]));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kLookups));
}
BENCHMARK(BM_UnorderedMapLookup)->Arg(10000)->Unit(benchmark::kMillisecond)->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  return bench_support::run_with_summary(
      argc, argv,
      {{"hash table look-up, 10000 keys, 1023 buckets", "BM_HashTableLookup/10000/1023",
        "BM_UnorderedMapLookup/10000", 0.8, ">= 0.8x std::unordered_map"},
       {"hash table look-up, 10000 keys, 16381 buckets", "BM_HashTableLookup/10000/16381",
        "BM_UnorderedMapLookup/10000", 0.8, ">= 0.8x std::unordered_map"},
       {"NVList sorted look-up, 10000 entries", "BM_NVListSortedLookup/10000", "", 1e6,
        ">= 1 M look-ups/s"},
       {"NVList sorted insert, 10000 entries", "BM_NVListSortedInsert/10000", "", 0, nullptr},
       {"NVList unsorted look-up, 10000 entries", "BM_NVListUnsortedLookup/10000", "", 0, nullptr}});
}
