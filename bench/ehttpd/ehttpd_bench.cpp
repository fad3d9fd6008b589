// The embedded HTTPS server side by side with CivetWeb in one run, and the TLS HTTP client side
// by side with libcurl's easy interface.
//
// Servers, each a child process of its own with one worker thread:
//   - ours: the embedded server over the authentication library's TLS, the host credential of a
//     test profile (RSA-2048, leaf and broker authority), a registered "/TZQ" handler; once with
//     the library's session cache as the profile leaves it and once with the cache started;
//   - CivetWeb (num_threads 1, as our server has one loop thread; the same rows also run
//     against CivetWeb as it is shipped, its default worker threads): the client credential of the same
//     test PKI as its server credential (CivetWeb cannot read the library's key store; the same
//     chain of leaf and broker authority, an RSA-2048 key), the PKI's authorities as its CA file,
//     client certificates required, the library's cipher list and TLS 1.2 as the floor, keep-alive
//     off; once with its session cache off and once with it on.
// Both answer a 1 KB JSON body with the same head ("Content-Length:", "Connection: close") and
// close: one request per connection.
//
// Clients of our own (OpenSSL, the test PKI's client certificate, its authorities as trust):
// 1, 16 and 64 connections, each a thread that connects, handshakes, posts 1 KB of JSON, reads
// the answer to the close and starts again. Full handshakes offer no session; resumed ones offer
// the session of the thread's last connection (the "reused" counter is the share that resumed).
// Rates are requests per second; p50/p99 are microseconds per whole connection. wrk drives the
// plain ports (a child process; its output is parsed). HTTPClientQxAT and libcurl post to our
// server one exchange at a time, each a new connection with a full handshake.
//
// Beside each load case, the CPU it cost per connection: the server child's (all its threads,
// read from its CPU clock) and this process's, which is the clients' (under wrk, the server's
// alone; -1 where a value is not measured).
//
// With --benchmark_min_time=0 (the test command's smoke run) every case runs briefly, with one
// connection (wrk with four).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <civetweb.h>
#include <curl/curl.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/sslcomm/sslctxmgr.h"
#include "lib/ehttpd/gate_test_support.h"
#include "lib/ehttpd/tls_test_support.h"
#include "lib/httpc/HTTPClientQxAT.h"
#include "qlnsat_scache.h"
#include "support/load_stats.h"
#include "support/rate_summary.h"

using namespace ehttpd_test;
using Clock = std::chrono::steady_clock;

namespace {

double g_seconds = 2.0;  // per case; the smoke run shortens it
bool g_smoke = false;    // the smoke run: one connection, wrk with a few

// 1024 bytes of JSON.
std::string json_kb(const char* op) {
  std::string s = std::string("{\"op\":\"") + op + "\",\"data\":\"";
  const std::string tail = "\"}";
  while (s.size() + tail.size() < 1024) s += static_cast<char>('a' + s.size() % 26);
  return s + tail;
}

const std::string& request_body() {
  static const std::string b = json_kb("bench");
  return b;
}
const std::string& answer_text() {
  static const std::string a = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(json_kb("answer").size()) +
                               "\r\nConnection: close\r\n\r\n" + json_kb("answer");
  return a;
}

// ---- Servers --------------------------------------------------------------------------------

// Our "/TZQ" handler: takes the body, then the 1 KB answer.
void our_handler(shttpd_arg* arg) {
  arg->in.num_bytes = arg->in.len;
  if (arg->flags & (SHTTPD_MORE_POST_DATA | SHTTPD_CONNECTION_ERROR)) return;
  shttpd_printf(arg, "%s", answer_text().c_str());
  arg->flags |= SHTTPD_END_OF_OUTPUT;
}

int civet_handler(mg_connection* conn, void*) {
  char buf[4096];
  while (mg_read(conn, buf, sizeof buf) > 0) {
  }
  const std::string& a = answer_text();
  mg_write(conn, a.data(), a.size());
  return 200;
}

// A server child serving until it is killed (and killed with its parent); the pipe says when
// its ports are open.
struct Child {
  pid_t pid = -1;
  int plain = free_port();
  int tls = free_port();

  template <class Serve>
  bool start(Serve serve) {
    int ready[2];
    if (pipe(ready) != 0) return false;
    pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      close(ready[0]);
      signal(SIGPIPE, SIG_IGN);
      serve(*this, ready[1]);
      _exit(5);
    }
    close(ready[1]);
    char c = 0;
    bool ok = read(ready[0], &c, 1) == 1;
    close(ready[0]);
    return ok;
  }
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

void say_ready(int fd) {
  if (write(fd, "r", 1) != 1) _exit(4);
  close(fd);
}

bool start_ours(Child& c, const TempDir& home, bool cache) {
  return c.start([&](Child& self, int ready) {
    if (!host_credential(profiles(), home)) _exit(3);
    if (cache) {
      qlnsat_scache_params_t params{nullptr, 1, -1, QLNSAT_SCACHE_MEMORY};
      if (qlnsAtSessionCacheInit(HostConfig::instance()->sec_handle, &params, 0) != 0) _exit(6);
    }
    shttpd_ctx* ctx = shttpd_new_context();
    ctx->noauth = 1;
    std::string ports = std::to_string(self.plain) + "u, " + std::to_string(self.tls);
    ctx->ports = strdup(ports.c_str());
    shttpd_register_uri(ctx, "/TZQ", our_handler, nullptr);
    open_listening_ports(ctx);
    say_ready(ready);
    for (;;) shttpd_poll(ctx, 1000);
  });
}

// CivetWeb's credential: key and chain in one file, as it reads them.
std::string civet_pem(const TempDir& dir) {
  std::string path = dir / "civetweb.pem";
  write_text(path, read_text(profiles().file("client-key.pem")) + read_text(profiles().file("client.pem")), 0600);
  return path;
}

// `shipped`: CivetWeb's own default worker threads instead of one.
bool start_civetweb(Child& c, const TempDir& dir, bool cache, bool shipped = false) {
  std::string pem = civet_pem(dir);
  return c.start([&](Child& self, int ready) {
    if (dlopen(CIVETWEB_SSL_SHIM, RTLD_NOW | RTLD_GLOBAL) == nullptr) _exit(7);
    mg_init_library(MG_FEATURES_TLS);
    std::string ports = "127.0.0.1:" + std::to_string(self.plain) + ",127.0.0.1:" + std::to_string(self.tls) + "s";
    std::string chain = profiles().file("client.pem"), ca = profiles().file("ca.pem");
    const char* options[] = {"listening_ports", ports.c_str(),
                             "enable_keep_alive", "no",
                             "ssl_certificate", pem.c_str(),
                             "ssl_certificate_chain", chain.c_str(),
                             "ssl_ca_file", ca.c_str(),
                             "ssl_verify_peer", "yes",
                             "ssl_protocol_version", "4",  // TLS 1.2 and later
                             "ssl_cipher_list", AT_DEFAULT_CIPHER_SUITE,
                             "ssl_cache_timeout", cache ? "300" : "-1",
                             shipped ? nullptr : "num_threads", "1",  // shipped: the list ends here
                             nullptr};
    mg_callbacks cb{};
    cb.log_message = [](const mg_connection*, const char* m) {
      fprintf(stderr, "civetweb: %s\n", m);
      return 1;
    };
    mg_context* ctx = mg_start(&cb, nullptr, options);
    if (ctx == nullptr) _exit(3);
    mg_set_request_handler(ctx, "/TZQ", civet_handler, nullptr);
    say_ready(ready);
    for (;;) pause();
  });
}

const char* civetweb_default_threads() {
  for (const mg_option* o = mg_get_valid_options(); o != nullptr && o->name != nullptr; ++o)
    if (strcmp(o->name, "num_threads") == 0) return o->default_value;
  return "?";
}

struct Servers {
  TempDir dir, our_home, our_cache_home;
  Child ours, ours_cache, civet, civet_cache, shipped, shipped_cache;
  bool ok = false;
  Servers() {
    ok = profiles().made && start_ours(ours, our_home, false) &&
         start_ours(ours_cache, our_cache_home, true) && start_civetweb(civet, dir, false) &&
         start_civetweb(civet_cache, dir, true) && start_civetweb(shipped, dir, false, true) &&
         start_civetweb(shipped_cache, dir, true, true);
  }
};

Servers& servers() {
  static Servers* s = new Servers();
  return *s;
}

// ---- Our OpenSSL client ---------------------------------------------------------------------

SSL_CTX* client_ctx() {
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(c, AT_DEFAULT_CIPHER_SUITE);
    SSL_CTX_load_verify_locations(c, profiles().file("ca.pem").c_str(), nullptr);
    SSL_CTX_use_certificate_chain_file(c, profiles().file("client.pem").c_str());
    SSL_CTX_use_PrivateKey_file(c, profiles().file("client-key.pem").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    return c;
  }();
  return ctx;
}

const std::string& request_text() {
  static const std::string r = "POST /TZQ HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                               "Content-Length: " + std::to_string(request_body().size()) + "\r\n\r\n" +
                               request_body();
  return r;
}

std::mutex g_seen_mu;
std::map<int, std::string> g_negotiated;  // port -> "TLSv1.3 TLS_AES_256_GCM_SHA384"

// One connection: handshake (offering *session when there is one), the request, the answer to
// the close. Keeps the connection's last session in *session when `keep`.
bool one_exchange(int port, SSL_SESSION** session, bool keep, bool* reused) {
  int s = connect_loopback(port);
  if (s < 0) return false;
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  SSL* ssl = SSL_new(client_ctx());
  SSL_set_fd(ssl, s);
  if (session != nullptr && *session != nullptr) SSL_set_session(ssl, *session);
  bool ok = SSL_connect(ssl) == 1;
  if (ok) {
    *reused = SSL_session_reused(ssl) == 1;
    const std::string& r = request_text();
    ok = SSL_write(ssl, r.data(), static_cast<int>(r.size())) == static_cast<int>(r.size());
  }
  size_t got = 0;
  char buf[4096];
  bool head_ok = false;
  int n;
  while (ok && (n = SSL_read(ssl, buf, sizeof buf)) > 0) {
    if (got == 0) head_ok = n >= 12 && memcmp(buf, "HTTP/1.1 200", 12) == 0;
    got += static_cast<size_t>(n);
  }
  ok = ok && head_ok && got == answer_text().size();
  if (ok && keep) {
    SSL_SESSION* latest = SSL_get1_session(ssl);
    if (latest != nullptr && SSL_SESSION_is_resumable(latest)) {
      if (*session != nullptr) SSL_SESSION_free(*session);
      *session = latest;
    } else if (latest != nullptr) {
      SSL_SESSION_free(latest);
    }
  }
  if (ok) {
    std::lock_guard<std::mutex> g(g_seen_mu);
    if (!g_negotiated.count(port))
      g_negotiated[port] = std::string(SSL_get_version(ssl)) + " " + SSL_get_cipher_name(ssl);
  }
  // A connection that ended normally: its session stays resumable after the free.
  if (ok) SSL_set_shutdown(ssl, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
  SSL_free(ssl);
  close(s);
  return ok;
}

using bench_support::LoadResult;
using bench_support::percentile;

// CPU seconds a process has spent, all its threads (this one's own when pid is 0); -1 when
// its clock cannot be read.
double cpu_seconds(pid_t pid) {
  clockid_t id = CLOCK_PROCESS_CPUTIME_ID;
  if (pid > 0 && clock_getcpuclockid(pid, &id) != 0) return -1;
  timespec ts{};
  if (clock_gettime(id, &ts) != 0) return -1;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// What a load run cost in CPU: the server child's and this process's (the clients'), per
// connection made, the untimed first connections of a resumed run included.
struct CpuSplit {
  double server_ms = -1, client_ms = -1;
};

CpuSplit g_last_cpu;  // of the last run_load

LoadResult run_load(int port, int conns, bool resume, pid_t server = 0) {
  std::vector<LoadResult> per(static_cast<size_t>(conns));
  const double server0 = server > 0 ? cpu_seconds(server) : -1, client0 = cpu_seconds(0);
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(g_seconds);
  std::vector<std::thread> threads;
  for (int i = 0; i < conns; ++i) {
    threads.emplace_back([&, i] {
      LoadResult& r = per[static_cast<size_t>(i)];
      SSL_SESSION* session = nullptr;
      bool first = false;
      if (resume) one_exchange(port, &session, true, &first);  // the first session, not timed
      for (;;) {
        const auto t0 = Clock::now();
        if (t0 >= end && r.done + r.failed > 0) break;  // every connection measures once
        bool reused = false;
        bool ok = one_exchange(port, resume ? &session : nullptr, resume, &reused);
        const auto t1 = Clock::now();
        if (!ok) {
          ++r.failed;
          continue;
        }
        ++r.done;
        r.reused += reused;
        r.micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      }
      if (session != nullptr) SSL_SESSION_free(session);
    });
  }
  for (std::thread& t : threads) t.join();
  LoadResult all = bench_support::merge(per, std::chrono::duration<double>(Clock::now() - start).count());
  const double server1 = server > 0 ? cpu_seconds(server) : -1, client1 = cpu_seconds(0);
  const double made = static_cast<double>(all.done + all.failed + (resume ? conns : 0));
  g_last_cpu = CpuSplit{};
  if (made > 0 && server0 >= 0 && server1 >= 0) g_last_cpu.server_ms = (server1 - server0) * 1e3 / made;
  if (made > 0 && client0 >= 0 && client1 >= 0) g_last_cpu.client_ms = (client1 - client0) * 1e3 / made;
  return all;
}

// Which server a case runs against.
enum Which { kOurs = 0, kCivet = 1, kCivetShipped = 2 };

Child& server_of(int which, bool cache) {
  Servers& s = servers();
  if (which == kOurs) return cache ? s.ours_cache : s.ours;
  if (which == kCivetShipped) return cache ? s.shipped_cache : s.shipped;
  return cache ? s.civet_cache : s.civet;
}

void report(benchmark::State& state, LoadResult& r) {
  state.SetIterationTime(r.seconds);
  state.SetItemsProcessed(static_cast<int64_t>(r.done));
  state.counters["p50_us"] = percentile(r.micros, 0.50);
  state.counters["p99_us"] = percentile(r.micros, 0.99);
  state.counters["failed"] = static_cast<double>(r.failed);
  state.counters["reused"] = r.done ? static_cast<double>(r.reused) / static_cast<double>(r.done) : 0;
  if (g_last_cpu.server_ms >= 0) state.counters["srv_cpu_ms"] = g_last_cpu.server_ms;
  if (g_last_cpu.client_ms >= 0) state.counters["cli_cpu_ms"] = g_last_cpu.client_ms;
  if (r.done == 0) state.SkipWithError("no request completed");
}

// range(0): server; range(1): connections.
void BM_Full(benchmark::State& state) {
  if (!servers().ok) return state.SkipWithError("servers did not start");
  for (auto _ : state) {
    Child& server = server_of(static_cast<int>(state.range(0)), false);
    LoadResult r = run_load(server.tls, static_cast<int>(state.range(1)), false, server.pid);
    report(state, r);
  }
}

void BM_Resumed(benchmark::State& state) {
  if (!servers().ok) return state.SkipWithError("servers did not start");
  for (auto _ : state) {
    Child& server = server_of(static_cast<int>(state.range(0)), true);
    LoadResult r = run_load(server.tls, static_cast<int>(state.range(1)), true, server.pid);
    report(state, r);
  }
}

// ---- wrk on the plain ports -----------------------------------------------------------------

struct WrkResult {
  double requests = 0, seconds = 0, p50_us = 0, p99_us = 0;
  std::string errors;
};

double wrk_time_us(const std::string& t) {
  double v = atof(t.c_str());
  if (t.find("us") != std::string::npos) return v;
  if (t.find("ms") != std::string::npos) return v * 1e3;
  if (t.find("m") != std::string::npos) return v * 60e6;
  return v * 1e6;  // "s"
}

WrkResult run_wrk(int port, int conns, int seconds) {
  WrkResult w;
  TempDir dir;
  std::string script = dir / "post.lua";
  write_text(script, "wrk.method = \"POST\"\nwrk.body = '" + request_body() +
                         "'\nwrk.headers[\"Content-Type\"] = \"application/json\"\n");
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/TZQ";
  std::string c = std::to_string(conns), d = std::to_string(seconds) + "s";
  std::string t = std::to_string(std::min(conns, 4));
  const char* argv[] = {WRK_PROGRAM, "-t", t.c_str(), "-c", c.c_str(), "-d", d.c_str(),
                        "--latency", "-s", script.c_str(), url.c_str(), nullptr};
  int out[2];
  if (pipe(out) != 0) return w;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  pid_t pid;
  int rc = posix_spawn(&pid, WRK_PROGRAM, &fa, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while (rc == 0 && (n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  if (rc == 0) waitpid(pid, nullptr, 0);
  // "  123456 requests in 3.00s, 12.34MB read", "     50%  1.23ms", "     99%  4.56ms"
  size_t at = text.find(" requests in ");
  if (at != std::string::npos) {
    size_t b = text.rfind('\n', at);
    w.requests = atof(text.c_str() + (b == std::string::npos ? 0 : b + 1));
    w.seconds = atof(text.c_str() + at + strlen(" requests in "));
  }
  for (auto [label, slot] : {std::pair<const char*, double*>{" 50% ", &w.p50_us}, {" 99% ", &w.p99_us}}) {
    size_t p = text.find(label);
    if (p == std::string::npos) continue;
    size_t e = text.find('\n', p);
    std::string v = text.substr(p + strlen(label), e - p - strlen(label));
    v.erase(0, v.find_first_not_of(' '));
    *slot = wrk_time_us(v);
  }
  for (const char* err : {"Socket errors:", "Non-2xx or 3xx responses:"}) {
    size_t p = text.find(err);
    if (p != std::string::npos) w.errors += text.substr(p, text.find('\n', p) - p) + "; ";
  }
  return w;
}

void BM_PlainWrk(benchmark::State& state) {
  if (!servers().ok) return state.SkipWithError("servers did not start");
  const int conns = static_cast<int>(state.range(1));
  for (auto _ : state) {
    Child& server = server_of(static_cast<int>(state.range(0)), false);
    const double server0 = cpu_seconds(server.pid);
    WrkResult w = run_wrk(server.plain, conns, std::max(1, static_cast<int>(g_seconds + 0.5)));
    const double server1 = cpu_seconds(server.pid);
    if (w.seconds <= 0) {
      state.SkipWithError("wrk gave no result");
      break;
    }
    state.SetIterationTime(w.seconds);
    state.SetItemsProcessed(static_cast<int64_t>(w.requests));
    state.counters["p50_us"] = w.p50_us;
    state.counters["p99_us"] = w.p99_us;
    // The server's CPU per request: on a loaded machine a steadier measure than the rate.
    if (w.requests > 0 && server0 >= 0 && server1 >= 0)
      state.counters["srv_cpu_ms"] = (server1 - server0) * 1e3 / w.requests;
    if (!w.errors.empty()) state.SetLabel(w.errors);
  }
}

// ---- HTTPClientQxAT against libcurl on our server -------------------------------------------

TempDir& client_home() {
  static TempDir* d = new TempDir();
  return *d;
}

bool client_credential() {
  static bool ok = host_credential(profiles(), client_home());
  return ok;
}

void BM_ClientQxAT(benchmark::State& state) {
  if (!servers().ok || !client_credential()) return state.SkipWithError("no server or credential");
  std::string url = "https://127.0.0.1:" + std::to_string(servers().ours.tls) + "/TZQ";
  const std::string& body = request_body();
  size_t done = 0;
  for (auto _ : state) {
    const auto end = Clock::now() + std::chrono::duration<double>(g_seconds);
    const auto start = Clock::now();
    while (Clock::now() < end) {
      HTTPClientQxAT c(url.c_str(), &HostConfig::instance()->tzq_cred, kClusterUuid);
      if (!c.blocking_rw(body.c_str()) || c.get_state() != HTTPClient::DONE) {
        state.SkipWithError("exchange failed");
        return;
      }
      ++done;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  state.SetItemsProcessed(static_cast<int64_t>(done));
}

size_t discard(char*, size_t size, size_t n, void* got) {
  *static_cast<size_t*>(got) += size * n;
  return size * n;
}

void BM_ClientLibcurl(benchmark::State& state) {
  if (!servers().ok) return state.SkipWithError("servers did not start");
  std::string url = "https://127.0.0.1:" + std::to_string(servers().ours.tls) + "/TZQ";
  std::string ca = profiles().file("ca.pem"), cert = profiles().file("client.pem"),
              key = profiles().file("client-key.pem");
  CURL* h = curl_easy_init();
  size_t got = 0;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(h, CURLOPT_SSLCERT, cert.c_str());
  curl_easy_setopt(h, CURLOPT_SSLKEY, key.c_str());
  // The daemon's certificate names its cluster, not a host: the chain is checked, not the name.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_CIPHER_LIST, AT_DEFAULT_CIPHER_SUITE);
  curl_easy_setopt(h, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  // A new connection and a full handshake for every exchange, as the client makes them.
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, request_body().c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(request_body().size()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &got);
  size_t done = 0;
  for (auto _ : state) {
    const auto end = Clock::now() + std::chrono::duration<double>(g_seconds);
    const auto start = Clock::now();
    while (Clock::now() < end) {
      got = 0;
      long status = 0;
      CURLcode rc = curl_easy_perform(h);
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
      if (rc != CURLE_OK || status != 200 || got != json_kb("answer").size()) {
        state.SkipWithError(curl_easy_strerror(rc));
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

// ---- Registration and the summary -----------------------------------------------------------

const std::vector<int>& conn_counts() {
  static const std::vector<int> full{1, 16, 64}, smoke{1};
  return g_smoke ? smoke : full;
}
int wrk_conns() { return g_smoke ? 4 : 64; }

std::string name(const char* f, int which, int conns) {
  return std::string(f) + "/" + std::to_string(which) + "/" + std::to_string(conns);
}

#include "ehttpd/ehttpd_bench_gate.h"  // the rows with the request gate on

void register_all() {
  // Interleaved so that both servers see the same machine state.
  for (int conns : conn_counts())
    for (int which : {kOurs, kCivet, kCivetShipped})
      benchmark::RegisterBenchmark("BM_Full", BM_Full)->Args({which, conns})->Iterations(1)->UseManualTime();
  for (int conns : conn_counts())
    for (int which : {kOurs, kCivet, kCivetShipped})
      benchmark::RegisterBenchmark("BM_Resumed", BM_Resumed)->Args({which, conns})->Iterations(1)->UseManualTime();
  for (int which : {kOurs, kCivet, kCivetShipped})
    benchmark::RegisterBenchmark("BM_PlainWrk", BM_PlainWrk)->Args({which, wrk_conns()})->Iterations(1)->UseManualTime();
  benchmark::RegisterBenchmark("BM_ClientQxAT", BM_ClientQxAT)->Iterations(1)->UseManualTime();
  benchmark::RegisterBenchmark("BM_ClientLibcurl", BM_ClientLibcurl)->Iterations(1)->UseManualTime();
  register_gate_rows();
}

std::vector<bench_support::RatePair> pairs() {
  static std::vector<std::string> labels;
  std::vector<bench_support::RatePair> out;
  labels.reserve(32);
  for (int conns : conn_counts()) {
    labels.push_back("full handshakes, " + std::to_string(conns) + " conn");
    out.push_back({labels.back().c_str(), name("BM_Full", kOurs, conns), name("BM_Full", kCivet, conns), 1.0,
                   ">= 1.0x CivetWeb"});
  }
  for (int conns : conn_counts()) {
    labels.push_back("resumed, " + std::to_string(conns) + " conn");
    out.push_back({labels.back().c_str(), name("BM_Resumed", kOurs, conns), name("BM_Resumed", kCivet, conns),
                   1.2, ">= 1.2x CivetWeb"});
  }
  labels.push_back("plain port under wrk, " + std::to_string(wrk_conns()) + " conn");
  out.push_back({labels.back().c_str(), name("BM_PlainWrk", kOurs, wrk_conns()),
                 name("BM_PlainWrk", kCivet, wrk_conns()), 1.5, ">= 1.5x CivetWeb"});
  // The same rows against CivetWeb as it is shipped (its default worker threads): shown, no goal.
  for (int conns : conn_counts()) {
    labels.push_back("full handshakes, " + std::to_string(conns) + " conn, CivetWeb as shipped");
    out.push_back({labels.back().c_str(), name("BM_Full", kOurs, conns), name("BM_Full", kCivetShipped, conns), 0,
                   nullptr});
  }
  for (int conns : conn_counts()) {
    labels.push_back("resumed, " + std::to_string(conns) + " conn, CivetWeb as shipped");
    out.push_back({labels.back().c_str(), name("BM_Resumed", kOurs, conns),
                   name("BM_Resumed", kCivetShipped, conns), 0, nullptr});
  }
  labels.push_back("plain port under wrk, " + std::to_string(wrk_conns()) + " conn, CivetWeb as shipped");
  out.push_back({labels.back().c_str(), name("BM_PlainWrk", kOurs, wrk_conns()),
                 name("BM_PlainWrk", kCivetShipped, wrk_conns()), 0, nullptr});
  out.push_back({"HTTPClientQxAT vs libcurl easy, exchanges", "BM_ClientQxAT", "BM_ClientLibcurl", 0.95,
                 ">= 0.95x libcurl"});
  add_gate_pairs(out, labels);
  return out;
}

// The rate summary, and beside it the latencies, the resumed share and the p99 goal.
class Reporter : public bench_support::RateSummaryReporter {
 public:
  Reporter() : RateSummaryReporter(pairs()) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      std::string n = r.run_name.function_name;
      if (!r.run_name.args.empty()) n += "/" + r.run_name.args;
      for (const char* c : {"p50_us", "p99_us", "reused", "srv_cpu_ms", "cli_cpu_ms"}) {
        auto it = r.counters.find(c);
        if (it != r.counters.end()) extra_[n][c] = it->second.value;
      }
    }
    RateSummaryReporter::ReportRuns(runs);
  }

  void Print() const {
    PrintSummary();
    std::printf("\n%-30s %10s %10s %10s %10s %8s %8s\n", "latency (us per connection)", "ours p50",
                "ours p99", "civet p50", "civet p99", "ours re", "civet re");
    for (const char* f : {"BM_Full", "BM_Resumed", "BM_PlainWrk"}) {
      for (int conns : conn_counts()) {
        auto a = extra_.find(name(f, kOurs, conns)), b = extra_.find(name(f, kCivet, conns));
        if (std::string(f) == "BM_PlainWrk") {
          a = extra_.find(name(f, kOurs, wrk_conns()));
          b = extra_.find(name(f, kCivet, wrk_conns()));
          if (conns != conn_counts()[0]) continue;
          conns = wrk_conns();
        }
        if (a == extra_.end() || b == extra_.end()) continue;
        auto get = [](const std::map<std::string, double>& m, const char* k) {
          auto it = m.find(k);
          return it == m.end() ? -1.0 : it->second;
        };
        auto share = [&](const std::map<std::string, double>& m) {
          double v = get(m, "reused");
          char t[16];
          if (v < 0) return std::string("-");
          snprintf(t, sizeof t, "%.2f", v);
          return std::string(t);
        };
        std::printf("%-30s %10.0f %10.0f %10.0f %10.0f %8s %8s\n",
                    (std::string(f + 3) + ", " + std::to_string(conns) + " conn").c_str(),
                    get(a->second, "p50_us"), get(a->second, "p99_us"), get(b->second, "p50_us"),
                    get(b->second, "p99_us"), share(a->second).c_str(), share(b->second).c_str());
      }
    }
    PrintCpu();
    auto a = extra_.find(name("BM_Full", kOurs, 64)), b = extra_.find(name("BM_Full", kCivet, 64));
    if (a != extra_.end() && b != extra_.end()) {
      double ours = a->second.at("p99_us"), theirs = b->second.at("p99_us");
      std::printf("full handshakes p99 at 64 conn: ours/CivetWeb %.2f, goal <= 1.0x CivetWeb: %s\n",
                  theirs > 0 ? ours / theirs : 0, ours <= theirs ? "met" : "not met");
    }
    std::printf("CivetWeb: num_threads 1 in the goal rows; as shipped (its default) %s\n",
                civetweb_default_threads());
    std::lock_guard<std::mutex> g(g_seen_mu);
    Servers& s = servers();
    for (auto& [port, what] : g_negotiated) {
      const char* who = port == s.ours.tls ? "ours" : port == s.ours_cache.tls ? "ours (cache)"
                        : port == gate_servers().ours.tls ? "ours (gate on)"
                        : port == s.civet.tls ? "CivetWeb" : port == s.civet_cache.tls ? "CivetWeb (cache)"
                        : port == s.shipped.tls ? "CivetWeb as shipped" : "CivetWeb as shipped (cache)";
      std::printf("negotiated with %s: %s\n", who, what.c_str());
    }
  }

 private:
  // Where a connection's time goes: CPU of the server child and of the clients (this process)
  // per connection, for our server (gate off and on) and CivetWeb on the same rows.
  void PrintCpu() const {
    auto get = [&](const std::string& run, const char* k) {
      auto it = extra_.find(run);
      if (it == extra_.end()) return -1.0;
      auto v = it->second.find(k);
      return v == it->second.end() ? -1.0 : v->second;
    };
    std::printf("\n%-30s %10s %10s %10s %10s %10s %10s\n", "CPU (ms per connection)", "ours srv",
                "ours cli", "gate srv", "gate cli", "civet srv", "civet cli");
    for (const char* f : {"BM_Full", "BM_Resumed", "BM_PlainWrk"}) {
      const bool wrk = std::string(f) == "BM_PlainWrk";
      for (int conns : wrk ? std::vector<int>{wrk_conns()} : conn_counts()) {
        const std::string ours = name(f, kOurs, conns), civet = name(f, kCivet, conns),
                          gate = std::string(f) + "Gate/" + std::to_string(conns);
        if (get(ours, "srv_cpu_ms") < 0 && get(civet, "srv_cpu_ms") < 0) continue;
        std::printf("%-30s %10.3f %10.3f %10.3f %10.3f %10.3f %10.3f\n",
                    (std::string(f + 3) + ", " + std::to_string(conns) + " conn").c_str(),
                    get(ours, "srv_cpu_ms"), get(ours, "cli_cpu_ms"), get(gate, "srv_cpu_ms"),
                    get(gate, "cli_cpu_ms"), get(civet, "srv_cpu_ms"), get(civet, "cli_cpu_ms"));
      }
    }
  }

  std::map<std::string, std::map<std::string, double>> extra_;
};

}  // namespace

int main(int argc, char** argv) {
  if (bench_support::smoke_run(argc, argv)) g_seconds = 0.1, g_smoke = true;
  signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  servers();  // the children start before any thread of this process
  gate_servers();
  register_all();
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  reporter.Print();
  delete &servers();
  return 0;
}
