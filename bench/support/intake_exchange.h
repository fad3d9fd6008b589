// Clients of our own for the daemon's intake over TLS: each exchange connects to the loopback
// port, handshakes with the test PKI's client certificate, posts one "/TZQ" request and reads
// the answer to the close; a load runs that again and again from several threads for a time.
// Used by the benchmarks that set the daemon's intake beside the fixed-answer server.
#ifndef QLNS_BENCH_SUPPORT_INTAKE_EXCHANGE_H
#define QLNS_BENCH_SUPPORT_INTAKE_EXCHANGE_H

#include <benchmark/benchmark.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "lib/daemon/DaemonTesting.h"
#include "lib/ehttpd/gate_test_support.h"
#include "lib/ehttpd/tls_test_support.h"
#include "support/load_stats.h"

namespace bench_support {

using ehttpd_test::connect_loopback;
using ehttpd_test::profiles;
using Load = LoadResult;

inline SSL_CTX* client_ctx() {
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    SSL_CTX_load_verify_locations(c, profiles().file("ca.pem").c_str(), nullptr);
    SSL_CTX_use_certificate_chain_file(c, profiles().file("client.pem").c_str());
    SSL_CTX_use_PrivateKey_file(c, profiles().file("client-key.pem").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    return c;
  }();
  return ctx;
}

// One exchange on a new connection; true when the answer began with the status line and
// held `expect`.
inline bool exchange(int port, const std::string& request, const char* expect) {
  int s = connect_loopback(port);
  if (s < 0) return false;
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  SSL* ssl = SSL_new(client_ctx());
  SSL_set_fd(ssl, s);
  bool ok = SSL_connect(ssl) == 1 &&
            SSL_write(ssl, request.data(), static_cast<int>(request.size())) == static_cast<int>(request.size());
  std::string answer;
  char buf[4096];
  int n;
  while (ok && (n = SSL_read(ssl, buf, sizeof buf)) > 0) answer.append(buf, static_cast<size_t>(n));
  ok = ok && answer.rfind("HTTP/1.1 200 OK\r\n\r\n", 0) == 0 && answer.find(expect) != std::string::npos;
  if (ok) SSL_set_shutdown(ssl, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
  SSL_free(ssl);
  close(s);
  return ok;
}

inline Load run_load(int port, const std::string& body, const char* expect, int clients, double seconds) {
  const std::string request = "POST /TZQ HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  std::vector<Load> per(static_cast<size_t>(clients));
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      Load& r = per[static_cast<size_t>(i)];
      while (std::chrono::steady_clock::now() < end || r.done + r.failed == 0) {
        const auto t0 = std::chrono::steady_clock::now();
        bool ok = exchange(port, request, expect);
        const auto t1 = std::chrono::steady_clock::now();
        if (!ok) {
          ++r.failed;
          continue;
        }
        ++r.done;
        r.micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      }
    });
  }
  for (std::thread& t : threads) t.join();
  return merge(per, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

// The load's counters on the run: the rate, the failures and the exchange times; a load of
// nothing but failures is the run's error.
inline void report_load(benchmark::State& state, Load& r) {
  if (r.failed > 0 && r.done == 0) {
    state.SkipWithError("every exchange failed");
    return;
  }
  state.counters["items_per_second"] = static_cast<double>(r.done) / r.seconds;
  state.counters["failed"] = static_cast<double>(r.failed);
  state.counters["p50_us"] = percentile(r.micros, 0.5);
  state.counters["p99_us"] = percentile(r.micros, 0.99);
}

// The fixed answer the daemon's intake is set beside: what the web server does when a handler
// only answers.
inline void fixed_answer(shttpd_arg* arg) {
  arg->in.num_bytes = arg->in.len;
  if (arg->flags & SHTTPD_MORE_POST_DATA) return;
  shttpd_printf(arg, "HTTP/1.1 200 OK\r\n\r\n{\"ErrorMessages\" : [], \"ExitCode\" : 0}");
  arg->flags |= SHTTPD_END_OF_OUTPUT;
}

// Two server children with the request gate on (the test PKI's client certificate as
// "client@tzq_domain@client.qx", role "user"): `fixed` answers at once, `daemon` runs
// `daemon_handler` over the model `daemon_model` makes in the child. With `client_is_local`
// the daemon child's local cluster is the client certificate's cluster.
struct IntakeServers {
  TempDir home_a, home_b, root, libs, scratch_a, scratch_b;
  ehttpd_test::ServerChild fixed, daemon;
  bool ok = false;
  IntakeServers(shttpd_callback_t daemon_handler, void (*daemon_model)(), bool client_is_local) {
    if (!profiles().made || getuid() != 0) return;
    mkdir((root / "admin").c_str(), 0755);
    write_text(root / "admin/.dremxaccess", "client@tzq_domain@client.qx:user\n", 0644);
    if (!ehttpd_test::install_test_plugin(libs)) return;
    if (client_is_local) write_text(profiles().file("hostA") + "/clusteruuidfile", "client\n");
    const std::string role_root = root.path();
    for (ehttpd_test::ServerChild* s : {&fixed, &daemon}) s->lib_dir = libs.path();
    fixed.configure = [=](shttpd_ctx* ctx) {
      ehttpd_test::turn_gate_on(ctx, role_root);
      daemon_testing::child_model();
    };
    daemon.configure = [=](shttpd_ctx* ctx) {
      ehttpd_test::turn_gate_on(ctx, role_root);
      daemon_model();
    };
    fixed.scratch = scratch_a.path();
    daemon.scratch = scratch_b.path();
    fixed.handler = fixed_answer;
    daemon.handler = daemon_handler;
    ok = fixed.start(profiles(), home_a) && daemon.start(profiles(), home_b);
  }
};

}  // namespace bench_support

#endif
