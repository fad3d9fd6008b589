// Sorted inserts and look-ups in a named-value list; look-ups in a string-keyed hash table
// against std::unordered_map on the same keys, five runs each in random order (the summary
// takes the medians), at the table's fixed bucket counts and at equal loads.

#include <algorithm>
#include <cstring>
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

// 10^5 look-ups over `range(0)` keys, the same keys in the same order on both sides.
constexpr size_t kLookups = 100000;
constexpr int kRepetitions = 5;

// The bucket count std::unordered_map settles on for `n` keys (it rehashes to a load of 1).
size_t peer_buckets(size_t n) {
  std::unordered_map<std::string, s32> m;
  for (const std::string& s : keys(n)) m.emplace(s, 1);
  return m.bucket_count();
}

void lookups_in_table(benchmark::State& state, s32 buckets) {
  const std::vector<std::string> k = keys(static_cast<size_t>(state.range(0)));
  HashTable t;
  t.init(buckets, ht_func);
  for (const std::string& s : k) t.append(s.c_str(), static_cast<s32>(1));
  for (auto _ : state) {
    for (size_t i = 0; i < kLookups; ++i) benchmark::DoNotOptimize(t.inquire(k[i % k.size()].c_str()));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kLookups));
  state.counters["buckets"] = buckets;
}

// The table keeps the bucket count its caller gives it: `range(1)` buckets.
void BM_HashTableLookup(benchmark::State& state) { lookups_in_table(state, static_cast<s32>(state.range(1))); }
BENCHMARK(BM_HashTableLookup)->Args({10000, 1023})->Args({10000, 16381})->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions);

// At the load std::unordered_map keeps for itself: its own bucket count for these keys.
void BM_HashTableLookupAtPeerLoad(benchmark::State& state) {
  lookups_in_table(state, static_cast<s32>(peer_buckets(static_cast<size_t>(state.range(0)))));
}
BENCHMARK(BM_HashTableLookupAtPeerLoad)->Arg(10000)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions);

// `buckets` 0: the map's own growth (load at most 1); otherwise held near that many buckets,
// at the load our table has with them.
void lookups_in_map(benchmark::State& state, size_t buckets) {
  const std::vector<std::string> k = keys(static_cast<size_t>(state.range(0)));
  std::unordered_map<std::string, s32> m;
  if (buckets != 0) {
    m.max_load_factor(static_cast<float>(k.size()) / static_cast<float>(buckets) + 1.0f);
    m.rehash(buckets);
  }
  for (const std::string& s : k) m.emplace(s, 1);
  for (auto _ : state) {
    for (size_t i = 0; i < kLookups; ++i) benchmark::DoNotOptimize(m.find(k[i % k.size()]));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kLookups));
  state.counters["buckets"] = static_cast<double>(m.bucket_count());
}

void BM_UnorderedMapLookup(benchmark::State& state) { lookups_in_map(state, 0); }
BENCHMARK(BM_UnorderedMapLookup)->Arg(10000)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions);

void BM_UnorderedMapLookupInBuckets(benchmark::State& state) {
  lookups_in_map(state, static_cast<size_t>(state.range(1)));
}
BENCHMARK(BM_UnorderedMapLookupInBuckets)->Args({10000, 1023})->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions);

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args = bench_support::with_random_interleaving(argc, argv);
  int n = static_cast<int>(args.size()) - 1;
  // The first two rows hold the table to its caller's bucket count (10 and 0.6 keys a bucket)
  // against the map at its own load of at most 1; the last two compare at one load.
  return bench_support::run_with_summary(
      n, args.data(),
      {{"hash table look-up, 10000 keys, 1023 buckets", "BM_HashTableLookup/10000/1023",
        "BM_UnorderedMapLookup/10000", 0.8, ">= 0.8x std::unordered_map"},
       {"hash table look-up, 10000 keys, 16381 buckets", "BM_HashTableLookup/10000/16381",
        "BM_UnorderedMapLookup/10000", 0.8, ">= 0.8x std::unordered_map"},
       {"same load: 1023 buckets, map held near them", "BM_HashTableLookup/10000/1023",
        "BM_UnorderedMapLookupInBuckets/10000/1023", 0.8, ">= 0.8x std::unordered_map"},
       {"same load: the map's own bucket count", "BM_HashTableLookupAtPeerLoad/10000",
        "BM_UnorderedMapLookup/10000", 0.8, ">= 0.8x std::unordered_map"},
       {"NVList sorted look-up, 10000 entries", "BM_NVListSortedLookup/10000", "", 1e6,
        ">= 1 M look-ups/s"},
       {"NVList sorted insert, 10000 entries", "BM_NVListSortedInsert/10000", "", 0, nullptr},
       {"NVList unsorted look-up, 10000 entries", "BM_NVListUnsortedLookup/10000", "", 0, nullptr}});
}
