// What one peer may take of the server, on the wire: curl and raw loopback sockets against a
// server child on a plain and a TLS port (the real authentication library's TLS).
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/ehttpd/tls_test_support.h"
#include "lib/platform/unix/PlatformTesting.h"
#include "pki/qlns_testpki.h"

namespace {

namespace tp = qlns::testpki;
using namespace ehttpd_test;

// curl's answer (headers and body) to a POST of "ab" to "/TZQ", from `source` (a loopback
// address); TLS unless plain.
std::string curl(const ServerChild& server, std::vector<std::string> extra, bool plain,
                 const char* source = "127.0.0.1") {
  std::vector<std::string> argv{"curl", "-sS", "-i", "--max-time", "30", "--interface", source,
                                "--data-binary", "ab"};
  if (!plain) argv.insert(argv.end(), {"--cacert", profiles().file("ca.pem"), "-k"});
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back((plain ? "http://127.0.0.1:" + std::to_string(server.plain)
                        : "https://127.0.0.1:" + std::to_string(server.tls)) + "/TZQ");
  tp::ToolResult r = tp::run_tool(argv);
  return r.out + r.err;
}

// A loopback connection from 127.0.0.1 started without waiting for it to complete, or -1.
int start_connect(int port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    close(s);
    return -1;
  }
  return s;
}

// The descriptors a process holds.
int open_descriptors(pid_t pid) {
  std::error_code ec;
  int n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec))
    ++n;
  return n;
}

class PeerLimits : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(profiles().made); }
  TempDir home;
  ServerChild server;
};

TEST_F(PeerLimits, TwoLengthsOrALengthBesideAnEncodingAreRefused) {
  ASSERT_TRUE(server.start(profiles(), home));
  const std::string bad = "HTTP/1.1 400 Bad request\r\n\r\n400 Bad request";
  for (bool plain : {true, false}) {
    SCOPED_TRACE(plain ? "plain" : "TLS");
    EXPECT_EQ("HTTP/1.1 200 OK\r\n\r\nserved", curl(server, {}, plain));
    EXPECT_EQ(bad, curl(server, {"-H", "Content-Length: 2", "-H", "Content-Length: 7"}, plain));
    EXPECT_EQ(bad, curl(server, {"-H", "Transfer-Encoding: chunked", "-H", "Content-Length: 2"}, plain));
  }
}

// Far more idle connections from one address than the server has descriptors: those beyond
// the address's share are closed, and a client on another address is served at once.
TEST_F(PeerLimits, AThousandIdleConnectionsOfOneAddressLeaveAnotherServed) {
  constexpr int kIdle = 1000;
  ASSERT_TRUE(enough_descriptors(kIdle + 64));
  // A server with fewer descriptors than the idle connections would take.
  server.configure = [](shttpd_ctx*) {
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = 256;
    setrlimit(RLIMIT_NOFILE, &rl);
  };
  ASSERT_TRUE(server.start(profiles(), home));
  const int before = open_descriptors(server.pid);
  std::vector<int> idle;
  for (int i = 0; i < kIdle; ++i) {
    int s = start_connect(i % 2 == 0 ? server.tls : server.plain);
    ASSERT_GE(s, 0) << i;
    idle.push_back(s);
  }
  EXPECT_EQ("HTTP/1.1 200 OK\r\n\r\nserved", curl(server, {}, false, "127.0.0.2"));
  EXPECT_EQ("HTTP/1.1 200 OK\r\n\r\nserved", curl(server, {}, true, "127.0.0.2"));
  // The server holds no more than one address's share of them (and a few descriptors of its
  // own opened since: the spare one, what its TLS library opens at a first accept).
  EXPECT_LE(open_descriptors(server.pid) - before, 64 + 8);
  for (int s : idle) close(s);
}

// Bytes that trickle in do not keep a connection whose request head is not whole in time.
TEST_F(PeerLimits, ATricklingRequestHeadIsCutAtItsDeadline) {
  server.configure = [](shttpd_ctx* ctx) { ctx->request_timeout = 2; };
  ASSERT_TRUE(server.start(profiles(), home));
  for (int port : {server.plain, server.tls}) {
    SCOPED_TRACE(port == server.plain ? "plain" : "TLS");
    int s = connect_loopback(port);
    ASSERT_GE(s, 0);
    const std::string head = "POST /TZQ HTTP/1.1\r\nX-Slow: ";
    bool closed = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (size_t sent = 0; !closed && std::chrono::steady_clock::now() < deadline;) {
      // One more byte every fifth of a second, while waiting for the server to close.
      const char c = sent < head.size() ? head[sent] : 'x';
      if (send(s, &c, 1, MSG_NOSIGNAL) == 1) ++sent;
      pollfd p{s, POLLIN, 0};
      if (poll(&p, 1, 200) > 0) {
        char buf[256];
        const ssize_t n = read(s, buf, sizeof buf);
        closed = n == 0 || (n < 0 && errno == ECONNRESET);
      }
    }
    EXPECT_TRUE(closed);
    close(s);
  }
}

}  // namespace
