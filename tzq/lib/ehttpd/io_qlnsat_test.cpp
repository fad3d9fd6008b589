// The TLS class against peers no one here wrote (openssl s_client) and a client of our own that
// feeds the handshake one byte per server round. The server side is the real authentication
// library reached through its loader, with the host credential of a test profile; each case
// runs in a child process of its own (the host configuration is a process-wide singleton).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "lib/commoncmd/HostConfig.h"
#include "lib/ehttpd/embedded.h"
#include "lib/ehttpd/listeners.h"
#include "lib/ehttpd/pollset.h"
#include "lib/ehttpd/shttpd.h"
#include "lib/platform/unix/PlatformTesting.h"
#include "pki/qlns_testpki.h"
#include "lib/ehttpd/tls_test_support.h"

namespace {

namespace tp = qlns::testpki;
using namespace ehttpd_test;

std::string read_to_close(int s) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(s, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST(TlsListener, PlainAndTlsPortsServeAndSClientCompletesWithAndWithoutACertificate) {
  const Profiles& p = profiles();
  ASSERT_TRUE(p.made);
  TempDir home;
  ServerChild server;
  ASSERT_TRUE(server.start(p, home));

  int s = connect_loopback(server.plain);
  ASSERT_GE(s, 0);
  ASSERT_EQ(write(s, kRequest, sizeof kRequest - 1), static_cast<ssize_t>(sizeof kRequest - 1));
  EXPECT_EQ(read_to_close(s), "HTTP/1.1 200 OK\r\n\r\nserved");
  close(s);

  std::string target = "127.0.0.1:" + std::to_string(server.tls);
  tp::ToolResult anonymous = tp::openssl(
      {"s_client", "-connect", target, "-CAfile", p.file("ca.pem"), "-verify_return_error",
       "-quiet", "-ign_eof"},
      kRequest);
  EXPECT_NE(anonymous.out.find("HTTP/1.1 200 OK\r\n\r\nserved"), std::string::npos)
      << anonymous.out << anonymous.err;
  tp::ToolResult with_cert = tp::openssl(
      {"s_client", "-connect", target, "-CAfile", p.file("ca.pem"), "-cert", p.file("client.pem"),
       "-key", p.file("client-key.pem"), "-verify_return_error", "-quiet", "-ign_eof"},
      kRequest);
  EXPECT_NE(with_cert.out.find("HTTP/1.1 200 OK\r\n\r\nserved"), std::string::npos)
      << with_cert.out << with_cert.err;

  // Plain bytes on the TLS port: the handshake fails and the connection closes unanswered.
  s = connect_loopback(server.tls);
  ASSERT_GE(s, 0);
  ASSERT_EQ(write(s, kRequest, sizeof kRequest - 1), static_cast<ssize_t>(sizeof kRequest - 1));
  EXPECT_EQ(read_to_close(s), "");
  close(s);
}

// A connected pair of loopback TCP sockets (the library's secure connections are TCP's).
bool tcp_pair(int sv[2]) {
  int l = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 1) != 0) return false;
  getsockname(l, reinterpret_cast<sockaddr*>(&a), &n);
  sv[1] = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(sv[1], reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
  sv[0] = accept(l, nullptr, nullptr);
  close(l);
  return sv[0] >= 0;
}

// Moves every byte from one descriptor to another; the count moved.
size_t pump(int from, int to, size_t most) {
  char buf[16384];
  size_t want = most < sizeof buf ? most : sizeof buf;
  ssize_t n = read(from, buf, want);
  if (n == 0) shutdown(to, SHUT_WR);
  if (n <= 0) return 0;
  ssize_t off = 0;
  while (off < n) {
    ssize_t w = write(to, buf + off, static_cast<size_t>(n - off));
    if (w <= 0) break;
    off += w;
  }
  return static_cast<size_t>(n);
}

TEST(TlsListener, AHandshakeFedOneBytePerRoundCompletes) {
  const Profiles& p = profiles();
  ASSERT_TRUE(p.made);
  TempDir home;
  int status = run_in_child([&] {
    signal(SIGPIPE, SIG_IGN);
    CHECK_OR(2, host_credential(p, home));
    shttpd_ctx* ctx = shttpd_new_context();
    ctx->noauth = 1;
    shttpd_register_uri(ctx, "/TZQ", answer_ok, nullptr);
    create_poll_set();
    // client <-> a | relay | b <-> server
    int cs[2], ss[2];
    CHECK_OR(3, tcp_pair(cs));
    CHECK_OR(4, tcp_pair(ss));
    for (int fd : {cs[1], ss[1]}) fcntl(fd, F_SETFL, O_NONBLOCK);
    fcntl(cs[0], F_SETFL, O_NONBLOCK);
    shttpd_poll(ctx, 0);  // the server's clock is set before the accept
    shttpd_add_socket(ctx, ss[0], 0);

    SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
    CHECK_OR(5, SSL_CTX_load_verify_locations(cctx, p.file("ca.pem").c_str(), nullptr) == 1);
    SSL_CTX_set_verify(cctx, SSL_VERIFY_PEER, nullptr);
    SSL* ssl = SSL_new(cctx);
    SSL_set_fd(ssl, cs[0]);
    int rounds = 0;
    int done = 0;
    std::string request = kRequest, answer;
    size_t sent = 0;
    for (; rounds < 100000; ++rounds) {
      if (!done) {
        int r = SSL_connect(ssl);
        if (r == 1) {
          done = rounds;
        } else if (SSL_get_error(ssl, r) != SSL_ERROR_WANT_READ &&
                   SSL_get_error(ssl, r) != SSL_ERROR_WANT_WRITE) {
          ERR_print_errors_fp(stderr);
          return 6;
        }
      } else {
        if (sent < request.size()) {
          int w = SSL_write(ssl, request.data() + sent, static_cast<int>(request.size() - sent));
          if (w > 0) sent += static_cast<size_t>(w);
        }
        char buf[256];
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n > 0) answer.append(buf, static_cast<size_t>(n));
        if (n <= 0 && SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN) break;
        if (n <= 0 && SSL_get_error(ssl, n) == SSL_ERROR_SYSCALL) break;
      }
      // One byte of the client's towards the server per round; the server's bytes all back.
      pump(cs[1], ss[1], done ? 16384 : 1);
      pump(ss[1], cs[1], 16384);
      shttpd_poll(ctx, 0);
    }
    CHECK_OR(7, done > 100);  // the client's hello alone is longer than 100 bytes
    CHECK_OR(8, answer == "HTTP/1.1 200 OK\r\n\r\nserved");
    SSL_free(ssl);
    SSL_CTX_free(cctx);
    shttpd_fini(ctx);
    return 0;
  });
  EXPECT_TRUE(exited_zero(status)) << WEXITSTATUS(status);
}

}  // namespace
