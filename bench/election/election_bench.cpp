// Controller heartbeats through the daemon's intake over TLS against the embedded server's
// fixed-answer handler, in one run.
//
// Two server children on the same test profile, each with the request gate on and the test
// PKI's client certificate listed for the admin role: one answers every POST of "/TZQ" with a
// fixed text (the server's own cost), the other runs the daemon's handler with the intake step,
// the queued peer operations and the turn's heartbeat checks after it, so that every
// "-controller-hb" is parsed, its sender checked (the client certificate's cluster is the
// Tessarine's controller "A", the child's local cluster its standby), acknowledged, checked
// against the controller roles and carried out as the main loop does.
//
// Clients of our own: 1, 16 and 64 threads, each connecting, handshaking, posting and reading
// the answer to the close, again and again. Rates are heartbeats per second; p50/p99 are
// microseconds per whole exchange. Goal: the daemon's rate at least 0.9 of the fixed answer's.
// With --benchmark_min_time=0 (the smoke run) every case runs briefly with one client.
#include <benchmark/benchmark.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "lib/common/Cluster.h"
#include "lib/common/ObjectCache.h"
#include "lib/common/ServiceGroup.h"
#include "lib/common/Tessarine.h"
#include "lib/daemon/DaemonTesting.h"
#include "lib/daemon/Intake.h"
#include "lib/ehttpd/gate_test_support.h"
#include "lib/ehttpd/tls_test_support.h"
#include "lib/primitives/HashTable.h"
#include "lib/primitives/Log.h"
#include "support/intake_exchange.h"
#include "support/load_stats.h"
#include "support/rate_summary.h"

namespace {

using namespace ehttpd_test;

bool g_smoke = false;
double g_seconds = 3.0;

// The heartbeat the controller "A" sends to its standby.
const char* kHeartbeat =
    "{\"OperationType\":\"-controller-hb\",\"ObjectType\":\"ObjectCache\",\"SourceCluster\":\"A\","
    "\"SourceSystem\":\"a1\",\"SourceMajorVersion\":100,\"SourceMaintVersion\":0}";

// The daemon child's model: the client certificate's cluster "client" is "A", the controller
// of "shop", and the local cluster its standby.
void heartbeat_model() {
  daemon_testing::child_model();
  ServiceGroup::init();
  Tessarine::init();
  // A snapshot takes only UUIDs: the cluster of the certificate's name is registered first and
  // stays while the snapshot's first sweep passes.
  bool exists = false;
  Cluster* a = Cluster::create("client", "A", &exists);
  if (a != nullptr && a->add_ip("127.0.0.2")) a->cluster_vip_available();
  const char* snapshot = R"({"Clusters": [{"ClusterUUID": "3e7e122b-0000-4000-8000-f08f48432c96", "Name": "local"}],
    "ServiceGroups": [{"GroupName": "web", "ClusterName": "A"}, {"GroupName": "app", "ClusterName": "local"}],
    "Tessarines": [{"Name": "shop", "ServiceGroupList": ["A:web", "local:app"],
                    "ControllerClusterList": [{"Name": "A", "value": 1}, {"Name": "local", "value": 2}]}]})";
  bool bad = false;
  NVList* s = ObjectCache::extract_one_object(snapshot, &bad);
  ObjectCache::consume_snapshot(s);
  delete s;
  ObjectCache::DaemonSteps steps = ObjectCache::get_daemon_steps();
  steps.received_controller_heartbeat = [](Cluster* sender) { sender->received_controller_heartbeat(); };
  ObjectCache::set_daemon_steps(steps);
}

// The intake as a loop turn has it: the answers, the queued operations, the heartbeat checks.
void heartbeat_handler(shttpd_arg* arg) {
  tzqd::process_tzq(arg);
  tzqd::answer_requests();
  tzqd::process_message_queue();
  Cluster::check_hb_status();
  Cluster::heartbeat_with_controllers();
}

struct Servers : bench_support::IntakeServers {
  Servers() : IntakeServers(heartbeat_handler, heartbeat_model, false) {}
};

Servers* g_servers = nullptr;
Servers& servers() {
  if (g_servers == nullptr) g_servers = new Servers();
  return *g_servers;
}

using Load = bench_support::LoadResult;
using bench_support::percentile;

Load run_load(int port, const std::string& body, const char* expect, int clients) {
  return bench_support::run_load(port, body, expect, clients, g_seconds);
}

// which: 0 the fixed answer, 1 "-controller-hb" through the intake.
void BM_Exchange(benchmark::State& state) {
  Servers& s = servers();
  if (!s.ok) {
    state.SkipWithError("servers not started (root and the test profile are needed)");
    return;
  }
  const int which = static_cast<int>(state.range(0));
  const int clients = static_cast<int>(state.range(1));
  const int port = which == 0 ? s.fixed.tls : s.daemon.tls;
  const std::string body = kHeartbeat;
  // The heartbeat's answer is the object cache's "-ack".
  const char* expect = which == 0 ? "ExitCode" : "\"-ack\"";
  Load r;
  for (auto _ : state) r = run_load(port, body, expect, clients);
  bench_support::report_load(state, r);
}

std::string name(int which, int clients) {
  return "BM_Exchange/" + std::to_string(which) + "/" + std::to_string(clients);
}

}  // namespace

int main(int argc, char** argv) {
  g_smoke = bench_support::smoke_run(argc, argv);
  if (g_smoke) g_seconds = 0.2;
  std::vector<int> counts = g_smoke ? std::vector<int>{1} : std::vector<int>{1, 16, 64};
  for (int which = 0; which < 2; ++which)
    for (int c : counts)
      benchmark::RegisterBenchmark("BM_Exchange", BM_Exchange)
          ->Args({which, c})
          ->Iterations(1)
          ->UseRealTime();
  std::vector<bench_support::RatePair> pairs;
  static std::vector<std::string> labels;
  for (int c : counts) labels.push_back("-controller-hb vs fixed answer, " + std::to_string(c) + " clients");
  size_t k = 0;
  for (int c : counts) pairs.push_back({labels[k++].c_str(), name(1, c), name(0, c), 0.9, ">= 0.9x"});
  signal(SIGPIPE, SIG_IGN);
  int status = bench_support::run_with_summary(argc, argv, pairs);
  delete g_servers;  // the server children end with it
  return status;
}
