// The "-state" view of every service group beside `generate_dump` of the same groups, over
// the largest model whose dump still fits 256 KiB (one cluster holding every group, Tessarines
// of 12 groups controlled here). Both write one JSON text of the model; the goal holds the
// view's cost per byte written to at most 1.2 times the dump's. Rates come from CPU time (the
// machine may be shared).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "lib/common/Cluster.h"
#include "lib/common/Dependency.h"
#include "lib/common/ObjectCache.h"
#include "lib/common/ServiceGroup.h"
#include "lib/common/Tessarine.h"
#include "lib/commoncmd/HostConfig.h"
#include "lib/primitives/HashTable.h"
#include "lib/primitives/NVList.h"
#include "support/goal_summary.h"
#include "support/model_setup.h"

namespace {

constexpr size_t kDumpLimit = 256 * 1024;
constexpr int kPerTessarine = 12;

// A snapshot of one cluster with `groups` groups (each with faulted nodes to show) in
// Tessarines of 12, every group after the first of a Tessarine depending on the one before.
std::string snapshot(int groups) {
  std::string s = R"({"Clusters": [{"ClusterUUID": "6f1c2a3b-0000-4000-8000-000000000000", "Name": "c0", "ClusterType": "HXC", "ClusterAddresses": ["10.0.0.1"]}],
    "Hosts": [{"ClusterUUID": "6f1c2a3b-0000-4000-8000-000000000000", "NodeName": "node0", "IPAddresses": ["10.0.1.1"]},
              {"ClusterUUID": "6f1c2a3b-0000-4000-8000-000000000000", "NodeName": "node1", "IPAddresses": ["10.0.1.2"]}],
    "ServiceGroups": [)";
  char b[1024];
  for (int g = 0; g < groups; ++g) {
    snprintf(b, sizeof b,
             R"(%s{"GroupName": "service-group-%05d", "ClusterName": "c0", "ID": "a8d3c1f2-%05d-4e6b-9c0d-1e2f3a4b5c6d", "State": %d, "GlobalFlag": 0, "VMStart": "false", "VMStop": "false"})",
             g ? ", " : "", g, g, g % 3 == 0 ? 4 : 1);
    s += b;
  }
  s += R"(], "Tessarines": [)";
  const int tessarines = (groups + kPerTessarine - 1) / kPerTessarine;
  for (int t = 0; t < tessarines; ++t) {
    snprintf(b, sizeof b, R"(%s{"Name": "tessarine-%04d", "ControllerCluster": "c0", "ServiceGroupList": [)", t ? ", " : "", t);
    s += b;
    for (int g = t * kPerTessarine, i = 0; g < groups && i < kPerTessarine; ++g, ++i) {
      snprintf(b, sizeof b, R"(%s"c0:service-group-%05d")", i ? ", " : "", g);
      s += b;
    }
    s += "]}";
  }
  s += R"(], "Dependencies": [)";
  bool first = true;
  for (int g = 1; g < groups; ++g) {
    if (g % kPerTessarine == 0) continue;
    snprintf(b, sizeof b, R"(%s{"ParentSG": "c0:service-group-%05d", "ChildSG": "c0:service-group-%05d"})",
             first ? "" : ", ", g - 1, g);
    first = false;
    s += b;
  }
  return s + "]}";
}

void load(int groups) {
  NVList empty;
  ObjectCache::consume_snapshot(&empty);
  ObjectCache::consume_snapshot(&empty);
  bool bad = false;
  NVList* s = ObjectCache::extract_one_object(snapshot(groups).c_str(), &bad);
  if (s == nullptr) abort();
  ObjectCache::consume_snapshot(s);
  delete s;
  VList* nodes = new VList();
  nodes->append(const_cast<char*>("node1"), 1);
  VList* all = ServiceGroup::get_service_groups();
  int i = 0;
  for (VElem* v = all != nullptr ? all->head() : nullptr; v != nullptr; v = v->next(), ++i) {
    if (i % 4 == 0) static_cast<ServiceGroup*>(v->getobject())->set_faulted_node_list(nodes);
  }
  delete nodes;
}

// The dump's length; a dump the writer refuses (its ceiling) counts as too large.
size_t dump_size() {
  char* text = ObjectCache::generate_dump("c0", nullptr);
  size_t n = text != nullptr ? strlen(text) : SIZE_MAX;
  delete[] text;
  return n;
}

// The model loaded once: the most groups (in steps of 12) whose dump fits the limit.
int model_groups() {
  static int groups = 0;
  if (groups != 0) return groups;
  bench_support::setup_model("c0");
  int lo = kPerTessarine, hi = kPerTessarine;
  for (;;) {  // doubling, then halving the gap
    load(hi);
    if (dump_size() > kDumpLimit) break;
    lo = hi;
    hi *= 2;
  }
  while (hi - lo > kPerTessarine) {
    int mid = (lo + hi) / 2 / kPerTessarine * kPerTessarine;
    load(mid);
    (dump_size() > kDumpLimit ? hi : lo) = mid;
  }
  load(lo);
  groups = lo;
  return groups;
}

char* state_view() { return ServiceGroup::get_state_JSON(nullptr); }
char* dump() { return ObjectCache::generate_dump("c0", nullptr); }

// One text per iteration; the counters give its length and the model's groups.
void write_texts(benchmark::State& state, char* (*write)()) {
  const int groups = model_groups();
  size_t bytes = 0;
  for (auto _ : state) {
    char* text = write();
    if (text == nullptr) {
      state.SkipWithError("no text");
      return;
    }
    bytes = strlen(text);
    benchmark::DoNotOptimize(text);
    delete[] text;
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["groups"] = groups;
}

void BM_StateView(benchmark::State& state) { write_texts(state, &state_view); }
void BM_GenerateDump(benchmark::State& state) { write_texts(state, &dump); }

BENCHMARK(BM_StateView);
BENCHMARK(BM_GenerateDump);

}  // namespace

int main(int argc, char** argv) {
  return bench_support::run_with_goals(
      argc, argv, "Views: -state of every group beside the dump of the same groups",
      [](const bench_support::GoalReporter& r) {
        const bench_support::RunFigures* view = r.find("BM_StateView");
        const bench_support::RunFigures* dump = r.find("BM_GenerateDump");
        auto per_byte = [&](const bench_support::RunFigures* f, const char* name) {
          const double bytes = r.counter(name, "bytes");
          return f != nullptr && bytes > 0 ? f->cpu_ns / bytes : 0;
        };
        auto rate = [](const bench_support::RunFigures* f) { return f != nullptr && f->cpu_ns > 0 ? 1e9 / f->cpu_ns : 0; };
        std::printf("\nmodel: %.0f groups; view %.0f bytes, dump %.0f bytes\n", r.counter("BM_StateView", "groups"),
                    r.counter("BM_StateView", "bytes"), r.counter("BM_GenerateDump", "bytes"));
        std::printf("%-34s %14s %14s\n", "case", "per second", "ns per byte");
        std::printf("%-34s %14.1f %14.3f\n", "-state of every group", rate(view), per_byte(view, "BM_StateView"));
        std::printf("%-34s %14.1f %14.3f\n", "generate_dump of the same groups", rate(dump),
                    per_byte(dump, "BM_GenerateDump"));
        return std::vector<bench_support::Goal>{
            {"-state ns per byte / generate_dump ns per byte", per_byte(view, "BM_StateView"),
             per_byte(dump, "BM_GenerateDump"), 1.2, true},
        };
      });
}
