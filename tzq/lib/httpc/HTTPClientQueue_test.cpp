// The client queue driven as the daemon's loop drives it: setup_for_poll, one poll over the
// shared set (as the server's poll makes it), do_io; against a server child over the
// library's TLS.
#include "lib/httpc/HTTPClientQueue.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/ehttpd/pollset.h"
#include "lib/ehttpd/tls_test_support.h"
#include "lib/httpc/HTTPClientQxAT.h"
#include "lib/platform/unix/CapturingLogSink.h"
#include "lib/primitives/VList.h"

namespace {

using namespace ehttpd_test;

HTTPClientQueue* queue() { return HTTPClientQueue::instance(); }

// One turn of the loop, with the poll the server would make.
void turn(int milliseconds = 1000) {
  queue()->setup_for_poll();
  poll(poll_fd_set.fds, static_cast<nfds_t>(poll_fd_set.count), milliseconds);
  queue()->do_io();
}

HTTPClientQueueEntry* entry(int pos) {
  VElem* v = queue()->get_queue()->inquire(pos);
  return v != nullptr ? static_cast<HTTPClientQueueEntry*>(v->getptr()) : nullptr;
}

// A server child over the library's TLS; in the test's child, the credential and the poll set.
class HTTPClientQueueWithPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(profiles().made);
    ASSERT_TRUE(server.start(profiles(), server_home));
    url = "https://127.0.0.1:" + std::to_string(server.tls) + "/TZQ";
  }
  bool client_ready() {
    if (!host_credential(profiles(), client_home)) return false;
    create_poll_set();
    return true;
  }
  TempDir server_home, client_home;
  ServerChild server;
  std::string url;
};

std::string refused_url() { return "http://127.0.0.1:" + std::to_string(free_port()) + "/TZQ"; }

TEST(HTTPClientQueue, EndedClientsLeaveTheQueueUnlessKept) {
  int status = run_in_child([] {
    create_poll_set();
    CapturingLogSink sink;
    // A URL without a port fails in the constructor: it never takes a slot.
    HTTPClient* bad = new HTTPClient("https://127.0.0.1/TZQ");
    HTTPClient* refused = new HTTPClient(refused_url().c_str());
    refused->set_post_data("{}");
    HTTPClient* kept = new HTTPClient(refused_url().c_str());
    kept->set_post_data("{}");
    CHECK_OR(2, queue()->add_httpc(bad, 0) && queue()->add_httpc(refused, 0) &&
                    queue()->add_httpc(kept, 1));
    CHECK_OR(3, bad->get_state() == HTTPClient::FAILED);
    turn(0);
    CHECK_OR(4, entry(0)->hc == refused || entry(0)->hc == kept);
    for (int i = 0; i < 10 && queue()->get_queue()->count() > 1; ++i) turn();
    // The refusal ended the client; the kept one stays without polling.
    CHECK_OR(5, queue()->get_queue()->count() == 1 && entry(0)->hc == kept);
    CHECK_OR(6, kept->get_state() == HTTPClient::FAILED && entry(0)->poll_index == -1);
    CHECK_OR(7, queue()->del_httpc(kept, 0) && queue()->get_queue()->count() == 0);
    CHECK_OR(8, sink.app(32220).size() == 2);
    return 0;
  });
  EXPECT_TRUE(exited_zero(status)) << WEXITSTATUS(status);
}

TEST_F(HTTPClientQueueWithPeer, APeerExchangePassesItsStatesOverTurns) {
  int status = run_in_child([&] {
    CHECK_OR(2, client_ready());
    auto* a = new HTTPClientQxAT(url.c_str(), &HostConfig::instance()->tzq_cred, kClusterUuid);
    auto* b = new HTTPClientQxAT(url.c_str(), &HostConfig::instance()->tzq_cred, kClusterUuid);
    a->set_post_data("{\"n\":1}");
    b->set_post_data("{\"n\":2}");
    queue()->add_httpc(a, 0);
    queue()->add_httpc(b, 1);
    std::vector<HTTPClient::ST> seen{a->get_state()};
    int slot_a = -1;
    for (int i = 0; i < 200 && queue()->get_queue()->count() == 2; ++i) {
      queue()->setup_for_poll();
      if (slot_a < 0) slot_a = entry(0)->poll_index;
      // Two clients to one peer, each with a slot of its own.
      CHECK_OR(3, entry(0)->poll_index != entry(1)->poll_index || entry(0)->poll_index < 0);
      poll(poll_fd_set.fds, static_cast<nfds_t>(poll_fd_set.count), 1000);
      queue()->do_io();
      if (queue()->get_queue()->count() == 2 && seen.back() != a->get_state()) {
        seen.push_back(a->get_state());
      }
    }
    // `a` ended and went; the kept `b` ended as well by then or ends in the next turns.
    CHECK_OR(4, queue()->get_queue()->count() == 1 && entry(0)->hc == b);
    // The removed client's slot went back: it is among the next free slots (the kept `b`
    // may have ended in the same turn and given its slot back as well).
    int first = get_poll_index(0), second = get_poll_index(0);
    CHECK_OR(7, slot_a >= 0 && (first == slot_a || second == slot_a));
    put_poll_index(first);
    put_poll_index(second);
    for (int i = 0; i < 200 && b->get_state() != HTTPClient::DONE; ++i) turn();
    CHECK_OR(5, b->get_state() == HTTPClient::DONE);
    std::string order;
    for (HTTPClient::ST st : seen) order += std::to_string(st) + " ";
    fprintf(stderr, "states: %s\n", order.c_str());
    // Connecting, handshaking, connected: in this order (DONE is seen by its removal). A
    // handshake that finishes within the turn its connection completed skips the middle one.
    auto rank = [](HTTPClient::ST st) {
      return st == HTTPClient::CONNECTING ? 0 : st == HTTPClient::SSL_CONNECTING ? 1
             : st == HTTPClient::SSL_CONNECTED ? 2 : -1;
    };
    bool ordered = true, connected = false;
    for (size_t i = 0; i < seen.size(); ++i) {
      if (rank(seen[i]) < 0 || (i > 0 && rank(seen[i]) <= rank(seen[i - 1]))) ordered = false;
      if (seen[i] == HTTPClient::SSL_CONNECTED) connected = true;
    }
    CHECK_OR(6, ordered && connected && seen.front() == HTTPClient::CONNECTING);
    queue()->del_httpc(b, 0);
    return 0;
  });
  EXPECT_TRUE(exited_zero(status)) << WEXITSTATUS(status);
}

TEST_F(HTTPClientQueueWithPeer, WithThePollSetFullAClientWaitsForASlot) {
  int status = run_in_child([&] {
    CHECK_OR(2, client_ready());
    // poll() takes every slot of the set: the process must be allowed that many descriptors.
    rlimit rl{POLL_SET_MAX + 64, POLL_SET_MAX + 64};
    CHECK_OR(77, enough_descriptors(rl.rlim_cur) || setrlimit(RLIMIT_NOFILE, &rl) == 0);
    CapturingLogSink sink;
    int quiet[2];
    CHECK_OR(6, pipe(quiet) == 0);  // a descriptor that never becomes ready
    std::vector<int> taken;
    for (int i; (i = get_poll_index(quiet[0])) >= 0;) taken.push_back(i);
    CHECK_OR(3, static_cast<int>(taken.size()) == POLL_SET_MAX);
    auto* c = new HTTPClientQxAT(url.c_str(), &HostConfig::instance()->tzq_cred, kClusterUuid);
    c->set_post_data("{}");
    queue()->add_httpc(c, 1);
    HTTPClient::ST before = c->get_state();
    for (int i = 0; i < 3; ++i) turn(0);
    CHECK_OR(4, entry(0)->poll_index == -1 && c->get_state() == before);
    put_poll_index(taken.back());
    taken.pop_back();
    for (int i = 0; i < 200 && c->get_state() != HTTPClient::DONE; ++i) turn();
    if (c->get_state() != HTTPClient::DONE) {
      fprintf(stderr, "state %d slot %d\n", c->get_state(), entry(0)->poll_index);
      for (auto& r : sink.take()) fprintf(stderr, "%u %s\n", r.msgnum, r.text.c_str());
    }
    CHECK_OR(5, c->get_state() == HTTPClient::DONE);
    queue()->del_httpc(c, 0);
    for (int i : taken) put_poll_index(i);
    close(quiet[0]);
    close(quiet[1]);
    return 0;
  });
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "descriptor limit";
  EXPECT_TRUE(exited_zero(status)) << WEXITSTATUS(status);
}

TEST(HTTPClientQueue, AStalledPeerIsGivenUpAtTheDeadline) {
  int status = run_in_child([] {
    create_poll_set();
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(l, 1);
    getsockname(l, reinterpret_cast<sockaddr*>(&a), &n);
    std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/TZQ";
    static time_t now = 1000;
    HTTPClient::clock = [] { return now; };
    HTTPClient* c = new HTTPClient(url.c_str());
    c->set_post_data("{}");
    queue()->add_httpc(c, 0);
    for (int i = 0; i < 5; ++i) turn(10);
    CHECK_OR(2, queue()->get_queue()->count() == 1 && entry(0)->poll_index >= 0);
    now += HTTPClient::kDeadlineSeconds;
    turn(10);
    CHECK_OR(3, queue()->get_queue()->count() == 0);
    close(l);
    return 0;
  });
  EXPECT_TRUE(exited_zero(status)) << WEXITSTATUS(status);
}

// A loopback listener that answers each of its connections, once the request came, with
// `answer` ("": it keeps silent) and closes; it serves on its own thread until it goes.
struct AnsweringPeer {
  explicit AnsweringPeer(std::string answer_text) : answer(std::move(answer_text)) {
    listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener, 4);
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &n);
    url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/TZQ";
    if (answer.empty()) return;
    server = std::thread([this] {
      for (int c; (c = accept(listener, nullptr, nullptr)) >= 0;) {
        std::string got;
        char buf[512];
        for (ssize_t r; got.find("{}") == std::string::npos && (r = read(c, buf, sizeof buf)) > 0;) got.append(buf, r);
        ssize_t w = write(c, answer.data(), answer.size());
        (void)w;
        close(c);
      }
    });
  }
  ~AnsweringPeer() {
    shutdown(listener, SHUT_RDWR);  // ends the accept
    if (server.joinable()) server.join();
    close(listener);
  }
  std::string answer;
  int listener = -1;
  std::string url;
  std::thread server;
};

// A sender's hook hears once why its exchange did not deliver the request: no connection, an
// error status, no answer by the deadline; a delivered request, or a client without a hook,
// tells nobody.
TEST(HTTPClientQueue, AFailedExchangeTellsItsHookOnceWithTheReason) {
  struct Case {
    const char* name;
    const char* answer;  // null: nothing listens; "": a peer that keeps silent
    std::string want;    // prefix of the reason; "": no call
  } cases[] = {
      {"refused", nullptr, "Error connecting to TZQ daemon on 127.0.0.1. "},
      {"error status", "HTTP/1.1 403 Forbidden\r\n\r\n", "The daemon on 127.0.0.1 answered with status 403"},
      {"no status", "garbage\r\n\r\n", "The daemon on 127.0.0.1 gave no answer with a status"},
      {"silent past the deadline", "", "No answer from 127.0.0.1 within 300 seconds"},
      {"delivered", "HTTP/1.1 200 OK\r\n\r\n-ack", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int status = run_in_child([&] {
      create_poll_set();
      std::unique_ptr<AnsweringPeer> peer;
      std::string url = refused_url();
      if (c.answer != nullptr) {
        peer = std::make_unique<AnsweringPeer>(c.answer);
        url = peer->url;
      }
      static time_t now = 1000;
      HTTPClient::clock = [] { return now; };
      std::vector<std::string> heard;
      HTTPClient* watched = new HTTPClient(url.c_str());
      watched->set_post_data("{}");
      HTTPClient* unwatched = new HTTPClient(url.c_str());
      unwatched->set_post_data("{}");
      queue()->add_httpc(watched, 0, [&heard](const char* why) { heard.emplace_back(why); });
      queue()->add_httpc(unwatched, 0);
      for (int i = 0; i < 50 && queue()->get_queue()->count() > 0; ++i) {
        turn(100);
        if (c.answer != nullptr && *c.answer == '\0' && i == 5) now += HTTPClient::kDeadlineSeconds;
      }
      CHECK_OR(2, queue()->get_queue()->count() == 0);
      if (c.want.empty()) {
        CHECK_OR(3, heard.empty());
      } else {
        if (heard.size() != 1) fprintf(stderr, "heard %zu\n", heard.size());
        CHECK_OR(4, heard.size() == 1 && heard[0].rfind(c.want, 0) == 0);
      }
      return 0;
    });
    EXPECT_TRUE(exited_zero(status)) << WEXITSTATUS(status);
  }
}

TEST_F(HTTPClientQueueWithPeer, ARefusedHandshakeTellsTheHookTheTlsFailure) {
  int status = run_in_child([&] {
    CHECK_OR(2, client_ready());
    // The server is a daemon of another cluster than the one asked for.
    auto* c = new HTTPClientQxAT(url.c_str(), &HostConfig::instance()->tzq_cred, "11111111-2222-3333-4444-555555555555");
    c->set_post_data("{}");
    std::vector<std::string> heard;
    queue()->add_httpc(c, 0, [&heard](const char* why) { heard.emplace_back(why); });
    for (int i = 0; i < 100 && queue()->get_queue()->count() > 0; ++i) turn();
    CHECK_OR(3, heard.size() == 1 && heard[0].rfind("Secure connect to 127.0.0.1 failed. ", 0) == 0);
    return 0;
  });
  EXPECT_TRUE(exited_zero(status)) << WEXITSTATUS(status);
}

}  // namespace
