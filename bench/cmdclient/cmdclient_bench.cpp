// The command client's exchanges. 64 concurrent TLS POSTs to "/TZQ" per iteration: the client queue on one thread, driven as
// the daemon's loop drives it (setup_for_poll, one poll over the shared set, do_io), against
// libcurl's multi interface with the same client certificate and trust anchors. Both talk to
// the same embedded server child over the authentication library's TLS.
#include <curl/curl.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "lib/ehttpd/pollset.h"
#include "lib/ehttpd/tls_test_support.h"
#include "lib/httpc/HTTPClientQueue.h"
#include "lib/httpc/HTTPClientQxAT.h"
#include "lib/primitives/VList.h"
#include "support/rate_summary.h"

namespace {

using namespace ehttpd_test;

// Both BM_ClientQueue and BM_CurlMulti start this many exchanges per iteration; the two must stay
// equal for their rates to be comparable.
constexpr int kConcurrent = 64;
const char kBody[] = "{\"OperationType\": \"-ping\", \"ObjectType\": \"ObjectCache\"}";

// The constructor stops at the first step that fails and leaves ok false, which each benchmark
// tests before it touches url. The url can be built only after server.start, because it carries
// the server's TLS port.
struct Fixture {
  TempDir server_home, client_home;
  ServerChild server;
  std::string url;
  bool ok = false;
  Fixture() {
    const Profiles& p = profiles();
    if (!p.made || !server.start(p, server_home) || !host_credential(p, client_home)) return;
    url = "https://127.0.0.1:" + std::to_string(server.tls) + "/TZQ";
    create_poll_set();
    curl_global_init(CURL_GLOBAL_DEFAULT);
    ok = true;
  }
};

// Destroyed at exit, which stops the server child.
Fixture& fixture() {
  // Built on the first call and shared by the three benchmarks. Each calls fixture() before its
  // timed loop, so starting the server is not measured.
  static Fixture f;
  return f;
}

void BM_ClientQueue(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.ok) {
    state.SkipWithError("no server or credential");
    return;
  }
  HTTPClientQueue* q = HTTPClientQueue::instance();
  int64_t done = 0;
  for (auto _ : state) {
    std::vector<HTTPClient*> clients;
    for (int i = 0; i < kConcurrent; ++i) {
      auto* c = new HTTPClientQxAT(f.url.c_str(), &HostConfig::instance()->tzq_cred, kClusterUuid);
      c->set_post_data(kBody);
      q->add_httpc(c, 1);
      clients.push_back(c);
    }
    // The cap on turns keeps a client that never reaches a final state from holding the loop
    // forever; such a client is not counted below.
    for (int turns = 0; turns < 100000; ++turns) {
      bool running = false;
      for (HTTPClient* c : clients) {
        if (c->get_state() != HTTPClient::DONE && c->get_state() != HTTPClient::FAILED) running = true;
      }
      if (!running) break;
      // The order matters: setup_for_poll prepares the shared set, poll fills in its results, and
      // do_io acts on them. The 1000 ms limit lets a turn go on even when no descriptor becomes
      // ready.
      q->setup_for_poll();
      poll(poll_fd_set.fds, static_cast<nfds_t>(poll_fd_set.count), 1000);
      q->do_io();
    }
    for (HTTPClient* c : clients) {
      // The state is read before del_httpc, so the client is not touched after it leaves the
      // queue.
      if (c->get_state() == HTTPClient::DONE) ++done;
      q->del_httpc(c, 0);
    }
  }
  // Counts finished exchanges, not iterations: 10 iterations with every client DONE give 640
  // items.
  state.SetItemsProcessed(done);
}

// libcurl takes a return value other than the size it offered as a write error and fails the
// transfer, so the whole size is reported as consumed.
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

void BM_CurlMulti(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.ok) {
    state.SkipWithError("no server or credential");
    return;
  }
  const Profiles& p = profiles();
  std::string ca = p.file("ca.pem"), cert = p.file("client.pem"), key = p.file("client-key.pem");
  CURLM* multi = curl_multi_init();
  int64_t done = 0;
  for (auto _ : state) {
    std::vector<CURL*> handles;
    for (int i = 0; i < kConcurrent; ++i) {
      CURL* h = curl_easy_init();
      curl_easy_setopt(h, CURLOPT_URL, f.url.c_str());
      // libcurl keeps this pointer without copying the text, which is fine for a constant of
      // static lifetime. With no size option set, it measures the body with strlen.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, kBody);
      curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
      curl_easy_setopt(h, CURLOPT_SSLCERT, cert.c_str());
      curl_easy_setopt(h, CURLOPT_SSLKEY, key.c_str());
      // The daemon's certificate names its cluster, not a host: the chain is checked, the
      // name is not (as the product's client checks the principal instead).
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
      // The multi handle outlives the iterations and keeps a connection cache; without this option
      // later iterations could skip the connect and the handshake.
      curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
      curl_multi_add_handle(multi, h);
      handles.push_back(h);
    }
    int running = 1;
    while (running > 0) {
      curl_multi_perform(multi, &running);
      // Once nothing is running there is nothing to wait for; otherwise this sleeps until a
      // transfer has activity or 1000 ms pass.
      if (running > 0) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    CURLMsg* m;
    int left;
    // The messages are read before the handles are removed, since libcurl's message data does not
    // survive the removal.
    while ((m = curl_multi_info_read(multi, &left)) != nullptr) {
      if (m->msg == CURLMSG_DONE && m->data.result == CURLE_OK) ++done;
    }
    for (CURL* h : handles) {
      curl_multi_remove_handle(multi, h);
      curl_easy_cleanup(h);
    }
  }
  curl_multi_cleanup(multi);
  state.SetItemsProcessed(done);
}

// One request as `do_command` makes it, split into its phases: the credential set-up
// (`init_cred`), the connect and TLS handshake, and the request and answer; p50 and p99 of
// each in microseconds.
void BM_DoCommandPhases(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.ok) {
    state.SkipWithError("no server or credential");
    return;
  }
  using clock = std::chrono::steady_clock;
  auto us = [](clock::time_point a, clock::time_point b) {
    return std::chrono::duration<double, std::micro>(b - a).count();
  };
  std::vector<double> cred, handshake, exchange;
  for (auto _ : state) {
    auto t0 = clock::now();
    HostConfig* hc = HostConfig::instance();
    if (!hc->init_cred()) {
      state.SkipWithError("init_cred failed");
      return;
    }
    auto t1 = clock::now();
    HTTPClientQxAT c(f.url.c_str(), &hc->tzq_cred, kClusterUuid);
    c.set_post_data(kBody);
    c.do_connect();
    // Until SSL_CONNECTED is seen, t2 equals t1; if the loop never observes that state, the
    // handshake counts as 0 and the whole time falls to the exchange.
    auto t2 = t1;
    bool connected = false;
    while (c.get_state() != HTTPClient::DONE && c.get_state() != HTTPClient::FAILED) {
      // POLLOUT is asked for only when there is something to write: an idle socket is nearly
      // always writable, and poll would return at once on every turn.
      pollfd p{c.get_fd(), static_cast<short>(POLLIN | (c.write_needed() ? POLLOUT : 0)), 0};
      if (poll(&p, 1, 1000) <= 0) continue;
      // Errors and hang-ups go to do_read as well, so that the client can notice them and change
      // state.
      if (p.revents & (POLLIN | POLLERR | POLLHUP)) c.do_read();
      // do_read may just have finished or failed the client, so the state is checked again before
      // writing.
      if (c.get_state() != HTTPClient::DONE && c.get_state() != HTTPClient::FAILED &&
          (p.revents & POLLOUT)) {
        c.do_write();
      }
      // The flag fixes t2 at the first sight of the state; later turns in the same state would
      // otherwise move it forward.
      if (!connected && c.get_state() == HTTPClient::SSL_CONNECTED) {
        connected = true;
        t2 = clock::now();
      }
    }
    auto t3 = clock::now();
    if (c.get_state() != HTTPClient::DONE) {
      state.SkipWithError("exchange failed");
      return;
    }
    cred.push_back(us(t0, t1));
    handshake.push_back(us(t1, t2));
    exchange.push_back(us(t2, t3));
  }
  // Sorts its own copy and takes the element at the truncated rank. With 100 samples, p50 is index
  // 49 (0.5 * 99 = 49.5) and p99 is index 98 (98.01); no samples give 0.
  auto pct = [](std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
  };
  state.counters["cred_p50_us"] = pct(cred, 0.5);
  state.counters["cred_p99_us"] = pct(cred, 0.99);
  state.counters["handshake_p50_us"] = pct(handshake, 0.5);
  state.counters["handshake_p99_us"] = pct(handshake, 0.99);
  state.counters["exchange_p50_us"] = pct(exchange, 0.5);
  state.counters["exchange_p99_us"] = pct(exchange, 0.99);
  state.SetItemsProcessed(static_cast<int64_t>(cred.size()));
}

// Real time is used because the thread sleeps in poll while the server child works, and CPU time
// would leave that waiting out.
BENCHMARK(BM_DoCommandPhases)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ClientQueue)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlMulti)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  int rc = bench_support::run_with_summary(
      argc, argv,
      {{"64 concurrent TLS exchanges (queue vs curl multi)", "BM_ClientQueue", "BM_CurlMulti",
        0.9, ">= 0.9x"},
       {"do_command requests (phases in its counters)", "BM_DoCommandPhases", "", 0, nullptr}});
  fflush(nullptr);
  return rc;
}
