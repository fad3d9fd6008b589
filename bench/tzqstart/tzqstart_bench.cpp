// The start of a Tessarine on its controller, in one process: the task, one subtask per member
// and the planning of every member, over a chain of groups (each the parent of the next) on one
// other cluster, so that only the bottom group is initiated and every other one waits for its
// child. The peer transport only counts. Goal: 1,000 groups take at most 12 times as long as
// 100 (the planning grows with the chain, not with its square).
//
// The start over 2, 5 and 10 clusters with the reachability prechecks, against one measured
// peer round trip per cluster, needs daemons of their own and is left to the multi-cluster
// harness.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "lib/common/Cluster.h"
#include "lib/common/Dependency.h"
#include "lib/common/ObjectCache.h"
#include "lib/common/ServiceGroup.h"
#include "lib/common/Subtask.h"
#include "lib/common/Task.h"
#include "lib/common/Tessarine.h"
#include "lib/common/VirtualMachine.h"
#include "lib/commoncmd/HostConfig.h"
#include "lib/config/HXCErrorMsg.h"
#include "lib/primitives/HashTable.h"
#include "lib/primitives/NVList.h"
#include "support/model_setup.h"
#include "support/goal_summary.h"

namespace {

long sends = 0;
bool count_send(TZQMsgStruct*, const char*, const char*) {
  ++sends;
  return true;
}

void setup_once() {
  static bool done = false;
  if (done) return;
  done = true;
  bench_support::setup_model("c0", "TASK_TIMEOUT=0\n");
  Task::init();
  Subtask::init();
  VirtualMachine::init();
  Cluster::set_peer_send(&count_send);
}

void clear_model() {
  NVList empty;
  ObjectCache::consume_snapshot(&empty);
  ObjectCache::consume_snapshot(&empty);
}

// The Tessarine "chain" of `n` groups on c1, controlled by c0, each group the parent of the
// next, all offline. With `on_machine`, c1 is one node on the virtual machine vm-1 and every
// group starts it.
void load_chain(int n, bool on_machine = false) {
  std::string s = R"({"Clusters": [{"ClusterUUID": "3e334e85-0000-4000-8000-9879af256d38", "Name": "c0"}, {"ClusterUUID": "e4774cdd-0000-4000-8000-a0793f86414e", "Name": "c1"}],)";
  if (on_machine) {
    s += R"("VirtualMachines": [{"Id": "vm-1", "Name": "dc:vm1", "Platform": "esx", "Type": "vmware"}],
      "Hosts": [{"ClusterUUID": "e4774cdd-0000-4000-8000-a0793f86414e", "NodeName": "n1", "HostID": "h1", "VirtualMachineID": "vm-1"}],)";
  }
  s += R"("ServiceGroups": [)";
  const std::string vm = on_machine ? R"(, "VMStart": "true")" : "";
  for (int g = 0; g < n; ++g) {
    s += std::string(g ? ", " : "") + R"({"GroupName": "g)" + std::to_string(g) + R"(", "ClusterName": "c1")" + vm + "}";
  }
  s += R"(], "Tessarines": [{"Name": "chain", "ControllerCluster": "c0", "ServiceGroupList": [)";
  for (int g = 0; g < n; ++g) s += std::string(g ? ", " : "") + "\"c1:g" + std::to_string(g) + "\"";
  s += R"(]}], "Dependencies": [)";
  for (int g = 0; g + 1 < n; ++g) {
    s += std::string(g ? ", " : "") + R"({"ParentSG": "c1:g)" + std::to_string(g) + R"(", "ChildSG": "c1:g)" +
         std::to_string(g + 1) + "\"}";
  }
  s += "]}";
  bool bad = false;
  NVList* snap = ObjectCache::extract_one_object(s.c_str(), &bad);
  ObjectCache::consume_snapshot(snap);
  delete snap;
  VList* groups = ServiceGroup::get_service_groups();
  for (VElem* v = groups->head(); v != nullptr; v = v->next()) {
    static_cast<ServiceGroup*>(v->getobject())->change_state(SG_OFFLINE, 0);
  }
  Tessarine::find("chain")->report_state();
}

void plan_chain_start(benchmark::State& state, bool on_machine) {
  setup_once();
  clear_model();
  const int n = static_cast<int>(state.range(0));
  load_chain(n, on_machine);
  Tessarine* t = Tessarine::find("chain");
  NVList options;
  options.append("TZQName", const_cast<char*>("chain"), 1);
  long subtasks = 0;
  for (auto _ : state) {
    HXCErrorMsg err;
    Task* task = t->start(&options, err, nullptr);
    if (task == nullptr) {
      state.SkipWithError("the start made no task");
      break;
    }
    state.PauseTiming();
    subtasks = task->get_subtasks_total();
    // The task ends as a flush would end it; its groups forget their subtasks.
    task->abort();
    t->task_end(task);
    state.ResumeTiming();
  }
  state.counters["subtasks"] = static_cast<double>(subtasks);
  state.counters["groups"] = n;
  clear_model();
}

void BM_PlanChainStart(benchmark::State& state) { plan_chain_start(state, false); }
// Every group also finds the machine's one subtask: that look-up must not grow with the
// subtasks of the groups planned before it.
void BM_PlanChainStartOnMachine(benchmark::State& state) { plan_chain_start(state, true); }

BENCHMARK(BM_PlanChainStart)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlanChainStartOnMachine)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return bench_support::run_with_goals(
      argc, argv, "Tessarine start: planning a chain of groups", [](const bench_support::GoalReporter& r) {
        const double small = r.cpu_ns("BM_PlanChainStart/100");
        const double large = r.cpu_ns("BM_PlanChainStart/1000");
        const double vm_small = r.cpu_ns("BM_PlanChainStartOnMachine/100");
        const double vm_large = r.cpu_ns("BM_PlanChainStartOnMachine/1000");
        std::printf("\n%-40s %14s\n", "case", "ms per start");
        std::printf("%-40s %14.4f\n", "chain of 100 groups", small / 1e6);
        std::printf("%-40s %14.4f\n", "chain of 1,000 groups", large / 1e6);
        std::printf("%-40s %14.4f\n", "chain of 100 groups on a machine", vm_small / 1e6);
        std::printf("%-40s %14.4f\n", "chain of 1,000 groups on a machine", vm_large / 1e6);
        std::printf("%-40s %14s\n", "start over 2, 5, 10 clusters", "needs the multi-cluster harness");
        return std::vector<bench_support::Goal>{
            {"1,000-group start time / 100-group start time", large, small, 12.0, true},
            {"the same, every group on a machine", vm_large, vm_small, 12.0, true},
        };
      });
}
