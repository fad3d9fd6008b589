// The fault policies in one run, in-process (the peer transport is a stand-in that keeps what
// it is given; the logger writes to /dev/null through its writer thread, as in the daemon):
// - policy dispatches per second: a firm dependency's child faults and recovers, and the
//   policy takes the parent (a group of another cluster) offline and brings it back, each
//   through `Dependency::child_faulted` / `child_recovered`; beside a loop that sets the same
//   flags and calls the same `initiate_offline` / `initiate_online` directly. Goal: at least
//   0.9 times the direct loop's rate.
// - a fault climbing ten firm levels: the bottom group faults and every level's policy
//   offline is answered by an instant stand-in of the groups' daemon, which reads each queued
//   request and reports the group offline (`change_state`) on the next turn; per level beside
//   the stand-in's own turnaround (the same read and report of a group that no policy acts
//   on). Goal: at most 1.2 times.
// Rates are taken from CPU time (the machine may be shared). Each run of either loop starts
// with the writer thread quiet: the policy loop queues lines faster than the writer writes
// them, and a loop that started while the writer still drained the other's backlog would
// queue behind it (and build its lines in new records) instead of in step with the writer.
// Both loops run five times, their runs taking turns; the goal compares their medians.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <thread>
#include <string>
#include <vector>

#include "lib/common/Cluster.h"
#include "lib/common/Dependency.h"
#include "lib/common/FaultPolicy.h"
#include "lib/common/ObjectCache.h"
#include "lib/common/ServiceGroup.h"
#include "lib/common/TZQOperation.h"
#include "lib/common/Tessarine.h"
#include "lib/commoncmd/HostConfig.h"
#include "lib/primitives/HashTable.h"
#include "lib/primitives/Log.h"
#include "lib/primitives/Memory.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/TZQMsgStruct.h"
#include "support/goal_summary.h"
#include "support/model_setup.h"

namespace {

constexpr int kLevels = 10;

// The stand-in transport: each message is kept (as the transport would queue it) when asked.
bool g_keep = false;
std::deque<std::string> g_queue;
bool stand_in_send(TZQMsgStruct* msg, const char*, const char*) {
  if (g_keep) g_queue.emplace_back(msg->getnwmessage());
  return true;
}

void setup_once() {
  static bool done = false;
  if (done) return;
  done = true;
  setenv("TZQ_ENABLE_LDF", "0", 1);
  Log::init("HXC", "Q-16", "bench_policy");
  Log* log = new Log;
  FILE* sink = fopen("/dev/null", "w");
  if (sink != nullptr && log->open("bench", sink, 0, nullptr) == 0 && Log::start_logger() == 0) {
    log->set_cache_enabled();  // as the daemon opens its log
    _unified_log_function__ = log;
  }

  bench_support::setup_model("ctl");
  FaultPolicy::init();
  Cluster::set_peer_send(&stand_in_send);

  // "pair": p > c (firm); "climb": l10 > l9 > ... > l0 (firm); "lone": a group no policy acts
  // on. All groups are on the cluster "grp", controlled from "ctl".
  std::string groups, deps, chain;
  auto add_group = [&](const std::string& g) {
    groups += std::string(groups.empty() ? "" : ", ") + R"({"GroupName": ")" + g +
              R"(", "ClusterName": "grp"})";
  };
  add_group("p");
  add_group("c");
  add_group("lone");
  for (int i = 0; i <= kLevels; ++i) {
    add_group("l" + std::to_string(i));
    chain += std::string(i ? ", " : "") + "\"grp:l" + std::to_string(i) + "\"";
    if (i > 0) {
      deps += R"(, {"ParentSG": "grp:l)" + std::to_string(i) + R"(", "ChildSG": "grp:l)" +
              std::to_string(i - 1) + R"(", "FaultPolicy": "firm"})";
    }
  }
  std::string text = R"({"Clusters": [{"ClusterUUID": "5f4294d2-0000-4000-8000-b485f6b9b796", "Name": "ctl"},
                                       {"ClusterUUID": "9cb0f662-0000-4000-8000-3dea34df1543", "Name": "grp"}],
    "ServiceGroups": [)" + groups + R"(],
    "Tessarines": [{"Name": "pair", "ServiceGroupList": ["grp:p", "grp:c"], "ControllerCluster": "ctl"},
                   {"Name": "climb", "ServiceGroupList": [)" + chain + R"(], "ControllerCluster": "ctl"},
                   {"Name": "solo", "ServiceGroupList": ["grp:lone"], "ControllerCluster": "ctl"}],
    "Dependencies": [{"ParentSG": "grp:p", "ChildSG": "grp:c", "FaultPolicy": "firm"})" + deps + "]}";
  bool bad = false;
  NVList* snapshot = ObjectCache::extract_one_object(text.c_str(), &bad);
  if (snapshot == nullptr) abort();
  ObjectCache::consume_snapshot(snapshot);
  delete snapshot;
  if (Dependency::find("grp:l10", "grp:l9") == nullptr) abort();
}

// Waits (at most 30 s) until the writer thread has written what is queued: the number of
// message records alive stays the same for 20 ms, which it does not while the writer works
// through a backlog (it frees what it has written as it goes).
void wait_for_quiet_writer() {
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + seconds(30);
  s32 last = tzq_mem.count(MEM_MSGSTRUCT);
  int steady = 0;
  while (steady < 20 && steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(1));
    const s32 now = tzq_mem.count(MEM_MSGSTRUCT);
    steady = now == last ? steady + 1 : 0;
    last = now;
  }
}

void reset(ServiceGroup* g, s32 state) {
  g->set_state(state);
  g->set_fault(0);
  g->set_fp_flag(0);
  g->set_action_flag(0);
  g->set_istate(ISTATE_NONE);
}

// Argument 1: the logger writes every message (the daemon's case); 0: no logger, the cost of
// the decisions alone.
struct Logging {
  explicit Logging(const benchmark::State& state) : saved(_unified_log_function__) {
    if (state.range(0) == 0) _unified_log_function__ = nullptr;
  }
  ~Logging() { _unified_log_function__ = saved; }
  ILog* saved;
};

void BM_PolicyDispatch(benchmark::State& state) {
  setup_once();
  Logging logging(state);
  Dependency* d = Dependency::find("grp:p", "grp:c");
  ServiceGroup* p = d->parent();
  reset(d->child(), SG_ONLINE);
  wait_for_quiet_writer();
  for (auto _ : state) {
    reset(p, SG_ONLINE);
    d->child_faulted();  // offline by policy
    p->set_state(SG_OFFLINE);
    d->child_recovered();  // online by policy
  }
  if (p->get_istate() != ISTATE_ONLINE) state.SkipWithError("the policy did not act");
  state.SetItemsProcessed(state.iterations() * 2);
}

void BM_DirectInitiation(benchmark::State& state) {
  setup_once();
  Logging logging(state);
  Dependency* d = Dependency::find("grp:p", "grp:c");
  ServiceGroup* p = d->parent();
  // The child online, as the policy loop has it: with the firm child in any other state the
  // online is only scheduled (no request is made or sent), whichever benchmark ran before.
  reset(d->child(), SG_ONLINE);
  wait_for_quiet_writer();
  for (auto _ : state) {
    reset(p, SG_ONLINE);
    p->set_fp_flag(1);
    p->set_action_flag(1);
    p->set_istate(ISTATE_OFFLINE);
    p->initiate_offline(nullptr, nullptr);
    p->set_state(SG_OFFLINE);
    p->set_fp_flag(0);
    p->set_action_flag(1);
    p->set_istate(ISTATE_ONLINE);
    p->initiate_online(nullptr, nullptr);
  }
  // 20: the online was initiated (12 would be only scheduled).
  if (p->get_intended_operations_state() != 20) state.SkipWithError("the online was not initiated");
  state.SetItemsProcessed(state.iterations() * 2);
}

// One turn of the stand-in: every queued request is read and its group reported offline.
// Returns how many it answered.
int stand_in_turn() {
  int answered = 0;
  while (!g_queue.empty()) {
    std::string text = std::move(g_queue.front());
    g_queue.pop_front();
    bool bad = false;
    NVList* data = ObjectCache::extract_one_object(text.c_str(), &bad);
    TZQOperation* op = data != nullptr ? TZQOperation::create_from_JSON_data(data) : nullptr;
    delete data;
    ServiceGroup* g = op != nullptr ? ServiceGroup::find(op->get_first_object_name()) : nullptr;
    TZQOperation::destroy_and_delete(op);
    if (g == nullptr) continue;
    ++answered;
    g->change_state(SG_OFFLINE, 0);
  }
  return answered;
}

void BM_ClimbTenLevels(benchmark::State& state) {
  setup_once();
  std::vector<ServiceGroup*> levels;
  for (int i = 0; i <= kLevels; ++i) levels.push_back(ServiceGroup::find(("grp:l" + std::to_string(i)).c_str()));
  int answered = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (ServiceGroup* g : levels) reset(g, SG_ONLINE);
    g_queue.clear();
    state.ResumeTiming();
    g_keep = true;
    levels[0]->change_state(SG_OFFLINE | SG_FAULTED_BIT, 1);
    answered = 0;
    for (int turn = 0; turn < 2 * kLevels && !g_queue.empty(); ++turn) answered += stand_in_turn();
    g_keep = false;
  }
  if (answered != kLevels || !levels[kLevels]->is_offline()) {
    state.SkipWithError("the fault did not reach the top");
  }
  state.counters["levels"] = answered;
  state.SetItemsProcessed(state.iterations() * kLevels);
}

// The stand-in's own turnaround: one request read and its group reported offline, the group
// held by a Tessarine of this controller but parent of nothing and acted on by no policy.
void BM_StandInTurnaround(benchmark::State& state) {
  setup_once();
  ServiceGroup* lone = ServiceGroup::find("grp:lone");
  for (auto _ : state) {
    state.PauseTiming();
    reset(lone, SG_ONLINE);
    g_keep = true;
    lone->initiate_offline(nullptr, nullptr);
    g_keep = false;
    state.ResumeTiming();
    stand_in_turn();
  }
  if (!lone->is_offline()) state.SkipWithError("the stand-in did not answer");
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_PolicyDispatch)->Arg(1)->Arg(0)->Repetitions(5);
BENCHMARK(BM_DirectInitiation)->Arg(1)->Arg(0)->Repetitions(5);
BENCHMARK(BM_ClimbTenLevels);
BENCHMARK(BM_StandInTurnaround);

}  // namespace

int main(int argc, char** argv) {
  // The runs of the loops the goals compare take turns (in a random order), so that a change
  // of the machine's load during the run weighs on both alike; a flag given later overrides.
  std::vector<char*> args(argv, argv + argc);
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + (argc > 0 ? 1 : 0), interleave);
  args.push_back(nullptr);
  int n = static_cast<int>(args.size()) - 1;
  return bench_support::run_with_goals(
      n, args.data(), "Fault policies: dispatches and a ten-level climb",
      [](const bench_support::GoalReporter& r) {
        const double policy_ns = r.cpu_ns("BM_PolicyDispatch/1");
        const double direct_ns = r.cpu_ns("BM_DirectInitiation/1");
        const double quiet_policy_ns = r.cpu_ns("BM_PolicyDispatch/0");
        const double quiet_direct_ns = r.cpu_ns("BM_DirectInitiation/0");
        const double climb_ns = r.cpu_ns("BM_ClimbTenLevels");
        const double stand_in_ns = r.cpu_ns("BM_StandInTurnaround");
        // Two dispatches (or initiations) an iteration.
        const double policy_rate = policy_ns > 0 ? 2e9 / policy_ns : 0;
        const double direct_rate = direct_ns > 0 ? 2e9 / direct_ns : 0;
        const double quiet_policy_rate = quiet_policy_ns > 0 ? 2e9 / quiet_policy_ns : 0;
        const double quiet_direct_rate = quiet_direct_ns > 0 ? 2e9 / quiet_direct_ns : 0;
        const double per_level_ns = climb_ns / kLevels;
        std::printf("\n%-34s %14s %14s %8s\n", "", "ours", "against", "ratio");
        std::printf("%-34s %14.0f %14.0f %8.3f\n", "dispatches/s vs direct calls/s", policy_rate,
                    direct_rate, direct_rate > 0 ? policy_rate / direct_rate : 0);
        std::printf("%-34s %14.0f %14.0f %8.3f\n", "  the same without a logger", quiet_policy_rate,
                    quiet_direct_rate, quiet_direct_rate > 0 ? quiet_policy_rate / quiet_direct_rate : 0);
        std::printf("%-34s %14.0f %14.0f %8.3f\n", "ns per level vs stand-in ns", per_level_ns,
                    stand_in_ns, stand_in_ns > 0 ? per_level_ns / stand_in_ns : 0);
        std::printf("%-34s %14.0f %14s %8s\n", "policy dispatches/s (goal 10,000)", policy_rate,
                    "10000", policy_rate >= 10000 ? "MET" : "NOT MET");
        using bench_support::kCpuTime;
        return std::vector<bench_support::Goal>{
            {"policy dispatches / direct initiations", policy_rate, direct_rate, 0.9, false,
             r.spread("BM_PolicyDispatch/1", kCpuTime), r.spread("BM_DirectInitiation/1", kCpuTime)},
            {"  the same without a logger", quiet_policy_rate, quiet_direct_rate, 0.9, false,
             r.spread("BM_PolicyDispatch/0", kCpuTime), r.spread("BM_DirectInitiation/0", kCpuTime)},
            {"policy dispatches / 10,000 per second", policy_rate, 10000, 1.0, false,
             r.spread("BM_PolicyDispatch/1", kCpuTime)},
            {"climb per level / stand-in turnaround", per_level_ns, stand_in_ns, 1.2, true,
             r.spread("BM_ClimbTenLevels", kCpuTime), r.spread("BM_StandInTurnaround", kCpuTime)},
        };
      });
}
