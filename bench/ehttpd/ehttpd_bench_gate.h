// The request gate on: included by ehttpd_bench.cpp (inside its unnamed namespace, after its
// servers, clients and load cases), which calls gate_servers() with the other children,
// register_gate_rows() and add_gate_pairs().
//
// Our server with authentication on, as the daemon serves "/TZQ": every request's client
// certificate is read into its principal (the library's details of the peer credential) and
// checked against the "admin" role file, which lists it; the session cache is started so that
// the resumed rows compare with CivetWeb's cached server, which verifies the same client
// certificates. Basic logins per second: each a new TLS connection without a client
// certificate whose password goes through the library's local host check, answered by the test
// plug-in (in a private host root, as the tests run it), then the role check.
// It needs "lib/ehttpd/gate_test_support.h", included at the top of that file.
#pragma once

struct GateServers {
  TempDir home, root, libs, scratch;
  ServerChild ours;
  bool ok = false;
  GateServers() {
    mkdir((root / "admin").c_str(), 0755);
    write_text(root / "admin/.dremxaccess", "client@tzq_domain@client.qx:user\nalice:user\n", 0644);
    if (!profiles().made || !install_test_plugin(libs)) return;
    ours.env = {{"TESTPLUG_ACCEPT", "alice:secret"}, {"TESTPLUG_GROUPS", "staff"}};
    ours.lib_dir = libs.path();
    ours.scratch = scratch.path();
    ours.handler = our_handler;
    const std::string role_root = root.path();
    ours.configure = [role_root](shttpd_ctx* ctx) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);  // the child ends with the benchmark
      qlnsat_scache_params_t params{nullptr, 1, -1, QLNSAT_SCACHE_MEMORY};
      if (qlnsAtSessionCacheInit(HostConfig::instance()->sec_handle, &params, 0) != 0) _exit(6);
      turn_gate_on(ctx, role_root);
    };
    ok = ours.start(profiles(), home);
  }
};

GateServers& gate_servers() {
  static GateServers* s = new GateServers();
  return *s;
}

// range(0): connections.
void BM_FullGate(benchmark::State& state) {
  if (!gate_servers().ok) return state.SkipWithError("the gated server did not start");
  for (auto _ : state) {
    LoadResult r = run_load(gate_servers().ours.tls, static_cast<int>(state.range(0)), false, gate_servers().ours.pid);
    report(state, r);
  }
}

void BM_ResumedGate(benchmark::State& state) {
  if (!gate_servers().ok) return state.SkipWithError("the gated server did not start");
  for (auto _ : state) {
    LoadResult r = run_load(gate_servers().ours.tls, static_cast<int>(state.range(0)), true, gate_servers().ours.pid);
    report(state, r);
  }
}

// One login after another, each on a new connection with a full handshake.
void BM_BasicLogins(benchmark::State& state) {
  if (!gate_servers().ok) return state.SkipWithError("the gated server did not start");
  std::string url = "https://127.0.0.1:" + std::to_string(gate_servers().ours.tls) + "/TZQ";
  std::string ca = profiles().file("ca.pem");
  CURL* h = curl_easy_init();
  size_t got = 0;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);  // the certificate names a cluster
  curl_easy_setopt(h, CURLOPT_USERPWD, "alice:secret");
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, request_body().c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &got);
  size_t done = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(g_seconds);
    while (Clock::now() < end) {
      long status = 0;
      const CURLcode rc = curl_easy_perform(h);
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
      if (rc != CURLE_OK || status != 200) {
        state.SkipWithError(rc != CURLE_OK ? curl_easy_strerror(rc) : "login refused");
        curl_easy_cleanup(h);
        return;
      }
      ++done;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  state.SetItemsProcessed(static_cast<int64_t>(done));
  curl_easy_cleanup(h);
}

void register_gate_rows() {
  for (int conns : conn_counts())
    benchmark::RegisterBenchmark("BM_FullGate", BM_FullGate)->Arg(conns)->Iterations(1)->UseManualTime();
  for (int conns : conn_counts())
    benchmark::RegisterBenchmark("BM_ResumedGate", BM_ResumedGate)->Arg(conns)->Iterations(1)->UseManualTime();
  benchmark::RegisterBenchmark("BM_BasicLogins", BM_BasicLogins)->Iterations(1)->UseManualTime();
}

void add_gate_pairs(std::vector<bench_support::RatePair>& out, std::vector<std::string>& labels) {
  for (int conns : conn_counts()) {
    labels.push_back("gate on: full handshakes, " + std::to_string(conns) + " conn");
    out.push_back({labels.back().c_str(), "BM_FullGate/" + std::to_string(conns),
                   name("BM_Full", kCivet, conns), 1.0, ">= 1.0x CivetWeb"});
  }
  for (int conns : conn_counts()) {
    labels.push_back("gate on: resumed, " + std::to_string(conns) + " conn");
    out.push_back({labels.back().c_str(), "BM_ResumedGate/" + std::to_string(conns),
                   name("BM_Resumed", kCivet, conns), 1.2, ">= 1.2x CivetWeb"});
  }
  out.push_back({"gate on: Basic logins over TLS, 1 conn", "BM_BasicLogins", "", 0, nullptr});
}
