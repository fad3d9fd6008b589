// The memory a service group of the daemon's model costs, for bench/model: a "tzqmain.json" of
// N groups (three clusters, Tessarines of ten groups, a few dependencies in each: about 120
// bytes of text a group) taken in through the daemon's own load (`load_config`, then the local
// cluster's roles), each time in a fresh process, so that nothing a run before left in the
// heap or in resident pages counts. A child run reports what the load added: the heap in use
// as the system allocator counts it (`mallinfo2`, its chunk headers included), the typed
// allocator's bytes (payloads and guards) and blocks, and the resident anonymous memory. The
// same load of the model without groups runs beside it, and its figures are taken off, so a
// group's figures are what each further group costs. Goal: at most 8 KB a group, heap and
// resident, at 10, 100, 1000 and 5000 groups (10 and 100 in the smoke run).
#ifndef QLNS_BENCH_MODEL_MODEL_MEMORY_H
#define QLNS_BENCH_MODEL_MODEL_MEMORY_H

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "lib/common/ObjectCache.h"
#include "lib/common/Tessarine.h"
#include "lib/primitives/Memory.h"
#include "support/goal_summary.h"
#include "support/model_setup.h"
#include "support/program_run.h"

namespace model_memory {

constexpr const char* kChildFlag = "--model-memory-child";
constexpr double kGoalBytes = 8192;
constexpr int kClusters = 3;
constexpr int kPerTessarine = 10;
constexpr int kDependenciesPerTessarine = 4;

inline std::string group_name(int g) {
  char b[64];
  std::snprintf(b, sizeof b, "c%d:service-group-%04d", g % kClusters, g);
  return b;
}

// The model of `groups` groups as "tzqmain.json" with "c0" as the local cluster.
inline std::string main_file(int groups) {
  std::string s = R"({"TargetClusterName": "c0", "TargetClusterAddress": "10.0.0.1", "Snapshot": {"Clusters": [)";
  for (int c = 0; c < kClusters; ++c) {
    char b[256];
    std::snprintf(b, sizeof b,
                  R"(%s{"ClusterUUID": "6f1c2a3b-0000-4000-8000-%012d", "Name": "c%d", "ClusterType": "HXC", "ClusterAddresses": ["10.%d.0.1"]})",
                  c ? ", " : "", c, c, c);
    s += b;
  }
  s += R"(], "Hosts": [)";
  for (int c = 0; c < kClusters; ++c) {
    char b[256];
    std::snprintf(b, sizeof b, R"(%s{"ClusterUUID": "6f1c2a3b-0000-4000-8000-%012d", "NodeName": "c%d-node0", "IPAddresses": ["10.%d.1.1"]})",
                  c ? ", " : "", c, c, c);
    s += b;
  }
  s += R"(], "ServiceGroups": [)";
  for (int g = 0; g < groups; ++g) {
    char b[128];
    std::snprintf(b, sizeof b, R"(%s{"GroupName": "service-group-%04d", "ClusterName": "c%d"})", g ? ", " : "", g,
                  g % kClusters);
    s += b;
  }
  s += R"(], "Tessarines": [)";
  for (int t = 0; t * kPerTessarine < groups; ++t) {
    char b[128];
    std::snprintf(b, sizeof b, R"(%s{"Name": "tessarine-%03d", "ID": "%d", "ControllerCluster": "c%d", "ServiceGroupList": [)",
                  t ? ", " : "", t, t, t % kClusters);
    s += b;
    for (int g = t * kPerTessarine; g < groups && g < (t + 1) * kPerTessarine; ++g)
      s += (g > t * kPerTessarine ? ", \"" : "\"") + group_name(g) + "\"";
    s += "]}";
  }
  s += R"(], "Dependencies": [)";
  bool first = true;
  for (int t = 0; t * kPerTessarine < groups; ++t) {
    for (int i = 0; i < kDependenciesPerTessarine; ++i) {
      const int parent = t * kPerTessarine + 2 * i;
      if (parent + 1 >= groups) break;
      s += (first ? "" : ", ") + std::string(R"({"ParentSG": ")") + group_name(parent) + R"(", "ChildSG": ")" +
           group_name(parent + 1) + "\"}";
      first = false;
    }
  }
  s += "]}}";
  return s;
}

// What one load added, in bytes (blocks: a count).
struct Figures {
  double heap = 0;
  double typed = 0;
  double blocks = 0;
  double resident = 0;
};

inline long resident_anon_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.compare(0, 8, "RssAnon:") == 0) return std::atol(line.c_str() + 8);
  return -1;
}

inline Figures now() {
  // Blocks the typed allocator keeps for reuse belong to no object.
  Mem_return_held();
  const struct mallinfo2 mi = mallinfo2();
  Figures f;
  f.heap = static_cast<double>(mi.uordblks + mi.hblkhd);
  f.typed = static_cast<double>(tzq_mem.total_bytes()) + tzq_mem.overage();
  for (s32 t = 0; t < MEMORY_MAX_TYPES; ++t) f.blocks += tzq_mem.count(t);
  f.resident = static_cast<double>(resident_anon_kb()) * 1024;
  return f;
}

// The child: loads a model of `groups` groups and prints what the load added on one line.
inline int child_main(int groups) {
  bench_support::setup_model("c0");
  char dir[] = "/tmp/bench_model_memory.XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  const std::string path = std::string(dir) + "/tzqmain.json";
  {
    const std::string text = main_file(groups);
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) return 1;
    const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    if (std::fclose(f) != 0 || !written) return 1;
  }
  setenv("TZQ_CONF", dir, 1);
  const Figures before = now();
  const int rc = ObjectCache::load_config(false);
  Tessarine::compute_local_cluster_role();
  const Figures after = now();
  unlink(path.c_str());
  rmdir(dir);
  if (rc != 0) return 1;
  std::printf("%.0f %.0f %.0f %.0f\n", after.heap - before.heap, after.typed - before.typed,
              after.blocks - before.blocks, after.resident - before.resident);
  return 0;
}

// Runs the child for `groups` through this program; false when it failed.
inline bool run_child(const std::string& self, int groups, Figures* f) {
  char dir[] = "/tmp/bench_model_memory_out.XXXXXX";
  if (mkdtemp(dir) == nullptr) return false;
  const std::string out = std::string(dir) + "/figures";
  bool ok = bench_support::run_program({self, kChildFlag, std::to_string(groups)}, out);
  if (ok) {
    std::FILE* in = std::fopen(out.c_str(), "r");
    ok = in != nullptr && std::fscanf(in, "%lf %lf %lf %lf", &f->heap, &f->typed, &f->blocks, &f->resident) == 4;
    if (in != nullptr) std::fclose(in);
  }
  unlink(out.c_str());
  rmdir(dir);
  return ok;
}

inline std::string& self_path() {
  static std::string path;
  return path;
}

// One repetition: the model of state.range(0) groups and the one without groups, each loaded
// in a process of its own.
inline void BM_ModelMemory(benchmark::State& state) {
  const int groups = static_cast<int>(state.range(0));
  Figures with, without;
  for (auto _ : state) {
    if (!run_child(self_path(), groups, &with) || !run_child(self_path(), 0, &without)) {
      state.SkipWithError("a child load failed");
      return;
    }
  }
  state.counters["heap_per_group"] = (with.heap - without.heap) / groups;
  state.counters["typed_per_group"] = (with.typed - without.typed) / groups;
  state.counters["blocks_per_group"] = (with.blocks - without.blocks) / groups;
  state.counters["resident_per_group"] = (with.resident - without.resident) / groups;
}

inline std::vector<int> sizes(bool smoke) {
  return smoke ? std::vector<int>{10, 100} : std::vector<int>{10, 100, 1000, 5000};
}

// Handles a child's command line: its exit status, or -1 when this is no child.
inline int maybe_child(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], kChildFlag) != 0) return -1;
  return child_main(std::atoi(argv[2]));
}

inline void register_benchmarks(bool smoke) {
  self_path() = "/proc/self/exe";
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) self_path().assign(buf, static_cast<size_t>(n));
  for (int groups : sizes(smoke))
    benchmark::RegisterBenchmark("BM_ModelMemory", BM_ModelMemory)->Arg(groups)->Iterations(1)->Repetitions(3);
}

// The table of the figures per group, and the goals on the heap and resident ones.
inline void add_goals(const bench_support::GoalReporter& r, bool smoke, std::vector<bench_support::Goal>& goals) {
  std::printf("\nmodel memory per group (the load of a model without groups taken off)\n");
  std::printf("%8s %12s %12s %12s %12s %14s\n", "groups", "text B", "heap B", "typed B", "blocks", "resident B");
  for (int groups : sizes(smoke)) {
    const std::string run = "BM_ModelMemory/" + std::to_string(groups);
    std::printf("%8d %12.0f %12.0f %12.0f %12.1f %14.0f\n", groups,
                static_cast<double>(main_file(groups).size() - main_file(0).size()) / groups,
                r.counter(run, "heap_per_group"), r.counter(run, "typed_per_group"),
                r.counter(run, "blocks_per_group"), r.counter(run, "resident_per_group"));
  }
  for (int groups : sizes(smoke)) {
    const std::string run = "BM_ModelMemory/" + std::to_string(groups);
    for (const char* figure : {"heap", "resident"}) {
      const std::string counter = std::string(figure) + "_per_group";
      goals.push_back({std::string(figure) + " bytes per group at " + std::to_string(groups) + ", <= 8 KB",
                       r.counter(run, counter), kGoalBytes, 1.0, true, r.spread(run, counter)});
    }
  }
}

}  // namespace model_memory

#endif  // QLNS_BENCH_MODEL_MODEL_MEMORY_H
