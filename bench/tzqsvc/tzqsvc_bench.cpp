// One `tzqsvc -flush` from start to exit, its configuration holding 500 service groups, beside
// the curl program posting the same request body with the same client certificate and key;
// both are answered by the same embedded server child on port 2410 over the authentication
// library's TLS, in a network namespace of the benchmark's own (so it needs root; without it
// both runs are skipped). Goal: tzqsvc takes at most 1.5 times as long as curl.
#include <sched.h>

#include <string>

#include "lib/commoncmd/CommandTesting.h"
#include "lib/ehttpd/tls_test_support.h"
#include "support/goal_summary.h"
#include "support/program_run.h"

namespace {

using namespace ehttpd_test;

const char kBody[] =
    "{\"OperationType\" : \"-flush\",\n\"ObjectType\" : \"Tessarine\",\n"
    "\"IsOperationList\" : 0,\n\"CLIOperation\" : 1,\n\"ObjectNames\" : [\"shop\"],\n"
    "\"SourceCluster\" : \"B\"}";

void flushed(shttpd_arg* arg) {
  arg->in.num_bytes = arg->in.len;
  if (arg->flags & SHTTPD_MORE_POST_DATA) return;
  shttpd_printf(arg,
                "HTTP/1.1 200 OK\r\n\r\n[{\"ExitCode\": 0, \"ErrorMessages\": [{\"Severity\": "
                "0, \"CategoryId\": 25, \"MessageId\": 40261, \"Message\": \"Flushed\"}]}]");
  arg->flags |= SHTTPD_END_OF_OUTPUT;
}

// "tzqmain.json" naming the local cluster, with a snapshot of 500 service groups.
std::string big_config() {
  std::string groups;
  for (int i = 0; i < 500; ++i) {
    if (i > 0) groups += ",\n";
    groups += "{\"Name\": \"B:sg" + std::to_string(i) +
              "\", \"State\": 4, \"Tessarine\": \"shop\", \"Nodes\": [\"n1\", \"n2\"]}";
  }
  return "{\"TargetClusterName\": \"B\", \"Snapshot\": {\"Clusters\": [{\"Name\": \"B\", "
         "\"IsLocal\": 1, \"ClusterAddresses\": [\"127.0.0.1\"]}], \"ServiceGroups\": [" +
         groups + "]}}";
}

struct Fixture {
  TempDir server_home, client_home;
  ServerChild server;
  std::string body_file;
  bool ok = false;
  Fixture() {
    const Profiles& p = profiles();
    server.tls = 2410;
    server.handler = flushed;
    if (!p.made || !server.start(p, server_home) || !host_credential(p, client_home)) return;
    write_text(p.file("hostA") + "/clusteruuidfile", std::string(kClusterUuid) + "\n");
    write_text(client_home / "tzqmain.json", big_config());
    body_file = client_home / "body.json";
    write_text(body_file, kBody);
    ok = bench_support::run_program({TZQSVC_BIN, "-flush", "shop"});
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_TzqsvcFlush(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.ok) {
    state.SkipWithError("no network of our own, server or credential");
    return;
  }
  for (auto _ : state) {
    if (!bench_support::run_program({TZQSVC_BIN, "-flush", "shop"})) {
      state.SkipWithError("tzqsvc failed");
      return;
    }
  }
}

// The same with a configuration of the local cluster's name alone: what the 500 groups cost.
void BM_TzqsvcFlushSmallConfig(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.ok) {
    state.SkipWithError("no network of our own, server or credential");
    return;
  }
  write_text(f.client_home / "tzqmain.json", "{\"TargetClusterName\": \"B\"}");
  for (auto _ : state) {
    if (!bench_support::run_program({TZQSVC_BIN, "-flush", "shop"})) {
      state.SkipWithError("tzqsvc failed");
      break;
    }
  }
  write_text(f.client_home / "tzqmain.json", big_config());
}

void BM_CurlFlush(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.ok) {
    state.SkipWithError("no network of our own, server or credential");
    return;
  }
  const Profiles& p = profiles();
  // The daemon's certificate names its cluster, not a host, so curl checks no name (-k).
  std::vector<std::string> args = {"/usr/bin/curl",
                                   "-s",
                                   "-f",
                                   "-k",
                                   "--cert",
                                   p.file("client.pem"),
                                   "--key",
                                   p.file("client-key.pem"),
                                   "--data-binary",
                                   "@" + f.body_file,
                                   "https://127.0.0.1:2410/TZQ"};
  for (auto _ : state) {
    if (!bench_support::run_program(args)) {
      state.SkipWithError("curl failed");
      return;
    }
  }
}

BENCHMARK(BM_TzqsvcFlush)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TzqsvcFlushSmallConfig)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlFlush)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Port 2410 of a network of our own, so that nothing else on the machine is in the way.
  if (unshare(CLONE_NEWNET) != 0 || !cmd_testing::loopback_up()) {
    std::printf("bench_tzqsvc: no network namespace of its own (root needed); skipped\n");
    return 0;
  }
  int rc = bench_support::run_with_goals(
      argc, argv, "tzqsvc -flush with 500 service groups", [](const auto& r) {
        const auto* ours = r.find("BM_TzqsvcFlush/");
        const auto* curl = r.find("BM_CurlFlush");
        return std::vector<bench_support::Goal>{{"tzqsvc -flush vs curl, start to exit (time)",
                                                 ours ? ours->real_ns : 0, curl ? curl->real_ns : 0,
                                                 1.5, true}};
      });
  fflush(nullptr);
  return rc;
}
