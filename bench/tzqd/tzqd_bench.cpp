// The daemon's intake over TLS against the embedded server's fixed-answer handler, in one run.
//
// Two server children on the same test profile, each with the request gate on and the test
// PKI's client certificate listed for the admin role: one answers every POST of "/TZQ" with a
// fixed text (the server's own cost), the other runs the daemon's handler with the intake step
// after it, so that every request is parsed, checked and dispatched as a tool's operation
// ("-dump", which the daemon's own object type answers with nothing, and "-addtags"). The
// client certificate's cluster id is made the local cluster's UUID of the daemon child, so the
// tool's operations count as local.
//
// Clients of our own: 1, 16 and 64 threads, each connecting, handshaking, posting and reading
// the answer to the close, again and again. Rates are operations per second; p50/p99 are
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

std::string operation(const char* op) {
  return std::string("{\"OperationType\":\"") + op +
         "\",\"ObjectType\":\"Daemon\",\"CLIOperation\":1,\"ObjectNames\":[\"DBG_MSG\"]}";
}

struct Servers : bench_support::IntakeServers {
  Servers() : IntakeServers(daemon_testing::intake_handler, daemon_testing::child_model, true) {}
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

// which: 0 the fixed answer, 1 "-dump" through the intake, 2 "-addtags" through the intake.
void BM_Exchange(benchmark::State& state) {
  Servers& s = servers();
  if (!s.ok) {
    state.SkipWithError("servers not started (root and the test profile are needed)");
    return;
  }
  const int which = static_cast<int>(state.range(0));
  const int clients = static_cast<int>(state.range(1));
  const int port = which == 0 ? s.fixed.tls : s.daemon.tls;
  const std::string body = operation(which == 2 ? "-addtags" : "-dump");
  const char* expect = which == 0 ? "ExitCode" : which == 1 ? "error" : "Debug tags enabled are DBG_MSG";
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
  for (int which = 0; which < 3; ++which)
    for (int c : counts)
      benchmark::RegisterBenchmark("BM_Exchange", BM_Exchange)
          ->Args({which, c})
          ->Iterations(1)
          ->UseRealTime();
  std::vector<bench_support::RatePair> pairs;
  static std::vector<std::string> labels;
  for (int c : counts)
    for (int which : {1, 2})
      labels.push_back(std::string(which == 1 ? "-dump" : "-addtags") + " vs fixed answer, " +
                       std::to_string(c) + " clients");
  size_t k = 0;
  for (int c : counts)
    for (int which : {1, 2})
      pairs.push_back({labels[k++].c_str(), name(which, c), name(0, c), 0.9, ">= 0.9x"});
  signal(SIGPIPE, SIG_IGN);
  int status = bench_support::run_with_summary(argc, argv, pairs);
  delete g_servers;  // the server children end with it
  return status;
}
