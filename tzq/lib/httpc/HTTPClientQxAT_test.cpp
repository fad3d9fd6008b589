// The TLS client end to end: posting JSON to the embedded server's "/TZQ" handler over the
// authentication library's TLS (the library through its loader on both ends, test-profile
// credentials), curl with a client certificate against the same server, and openssl s_server
// with a chain of an authority the client does not trust.
#include "lib/httpc/HTTPClientQxAT.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "lib/ehttpd/tls_test_support.h"
#include "lib/platform/unix/CapturingLogSink.h"
#include "pki/qlns_testpki.h"

namespace {

using namespace ehttpd_test;
namespace tp = qlns::testpki;

// Answers with the JSON body it received, once the declared body is in.
void echo_json(shttpd_arg* arg) {
  auto* got = static_cast<std::string*>(arg->state);
  if (got == nullptr) arg->state = got = new std::string;
  if (arg->flags & SHTTPD_CONNECTION_ERROR) {
    delete got;
    arg->state = nullptr;
    return;
  }
  got->append(arg->in.buf, static_cast<size_t>(arg->in.len));
  arg->in.num_bytes = arg->in.len;
  if (arg->flags & SHTTPD_MORE_POST_DATA) return;
  shttpd_printf(arg, "HTTP/1.1 200 OK\r\n\r\n{\"echo\":%s}", got->c_str());
  arg->flags |= SHTTPD_END_OF_OUTPUT;
  delete got;
  arg->state = nullptr;
}

std::string text_of(char* t) {
  std::string s = t != nullptr ? t : "(null)";
  delete[] t;
  return s;
}

TEST(HTTPClientQxAT, PostsJsonToTheTzqHandlerOverTheLibrarysTls) {
  const Profiles& p = profiles();
  ASSERT_TRUE(p.made);
  TempDir server_home, client_home;
  ServerChild server;
  server.handler = echo_json;
  ASSERT_TRUE(server.start(p, server_home));
  std::string url = "https://127.0.0.1:" + std::to_string(server.tls) + "/TZQ";
  int status = run_in_child([&] {
    CHECK_OR(2, host_credential(p, client_home));
    HostConfig* hc = HostConfig::instance();
    {
      HTTPClientQxAT c(url.c_str(), &hc->tzq_cred, kClusterUuid);
      CHECK_OR(3, c.blocking_rw("{\"op\":\"ping\"}"));
      CHECK_OR(4, c.get_state() == HTTPClient::DONE);
      CHECK_OR(5, text_of(c.get_response_headers()) == "HTTP/1.1 200 OK");
      CHECK_OR(6, text_of(c.get_response_data()) == "{\"echo\":{\"op\":\"ping\"}}");
      CHECK_OR(7, c.get_peer_credential() != nullptr);
    }
    {
      // The server's credential names another cluster: the client does not talk to it.
      CapturingLogSink sink;
      HTTPClientQxAT c(url.c_str(), &hc->tzq_cred, "11111111-2222-3333-4444-555555555555");
      CHECK_OR(8, !c.blocking_rw("{}"));
      CHECK_OR(9, c.get_state() == HTTPClient::FAILED && c.get_fd() == -1);
      CHECK_OR(10, sink.app(32224).size() == 1);
    }
    return 0;
  });
  EXPECT_TRUE(exited_zero(status)) << WEXITSTATUS(status);
}

TEST(HTTPClientQxAT, CurlWithAClientCertificateGetsTheSameAnswer) {
  const Profiles& p = profiles();
  ASSERT_TRUE(p.made);
  TempDir server_home;
  ServerChild server;
  server.handler = echo_json;
  ASSERT_TRUE(server.start(p, server_home));
  std::string url = "https://127.0.0.1:" + std::to_string(server.tls) + "/TZQ";
  // The daemon's certificate names its cluster, not a host name, so curl checks the chain
  // against the authorities but not the name.
  tp::ToolResult r = tp::run_tool({"curl", "-sS", "--cacert", p.file("ca.pem"), "--cert",
                                   p.file("client.pem"), "--key", p.file("client-key.pem"),
                                   "--resolve", "daemon:" + std::to_string(server.tls) + ":127.0.0.1",
                                   "-k", "--data-binary", "{\"op\":\"ping\"}", url});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"echo\":{\"op\":\"ping\"}}") << r.err;
}

// openssl s_server with a chain of its own authority, answering with a canned text. The port
// is picked before the server binds it, so another program may take it in between: the server
// then ends, and is started again on a new port.
struct UntrustedServer {
  pid_t pid = -1;
  int port = -1;
  bool start(const Profiles& p) {
    std::string cert = p.file("untrusted.pem"), key = p.file("untrusted-key.pem");
    for (int attempt = 0; attempt < 8; ++attempt) {
      port = free_port();
      std::string port_text = std::to_string(port);
      const char* argv[] = {"openssl", "s_server", "-accept", port_text.c_str(), "-cert",
                            cert.c_str(), "-key", key.c_str(), "-quiet", nullptr};
      if (posix_spawnp(&pid, "openssl", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
        return false;
      if (wait_listening()) return true;
      if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
      }
    }
    return false;
  }
  // Ready once the port is listening (the kernel's tables, so no probe takes a connection);
  // false when the server ended first (it is reaped), or after a minute.
  bool wait_listening() {
    char hex[16];
    snprintf(hex, sizeof hex, ":%04X ", port);
    bool ended = false;
    const bool listening = wait_until([&] {
      if (waitpid(pid, nullptr, WNOHANG) == pid) {
        ended = true;
        pid = -1;
        return true;
      }
      for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        FILE* f = fopen(table, "r");
        char line[512];
        while (f != nullptr && fgets(line, sizeof line, f) != nullptr) {
          std::string l = line;
          size_t at = l.find(hex);
          if (at != std::string::npos && at < 40 && l.find(" 0A ") != std::string::npos) {
            fclose(f);
            return true;
          }
        }
        if (f != nullptr) fclose(f);
      }
      return false;
    });
    return listening && !ended;
  }
  ~UntrustedServer() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

TEST(HTTPClientQxAT, AnUntrustedServerChainFailsWith32224AndClosesTheSocket) {
  const Profiles& p = profiles();
  ASSERT_TRUE(p.made);
  TempDir client_home;
  UntrustedServer server;
  ASSERT_TRUE(server.start(p));
  std::string url = "https://127.0.0.1:" + std::to_string(server.port) + "/TZQ";
  int status = run_in_child([&] {
    CHECK_OR(2, host_credential(p, client_home));
    CapturingLogSink sink;
    HTTPClientQxAT c(url.c_str(), &HostConfig::instance()->tzq_cred);
    CHECK_OR(3, !c.blocking_rw("{}"));
    CHECK_OR(4, c.get_state() == HTTPClient::FAILED);
    CHECK_OR(5, c.get_fd() == -1);
    CHECK_OR(6, sink.app(32224).size() == 1);
    return 0;
  });
  EXPECT_TRUE(exited_zero(status)) << WEXITSTATUS(status);
}

TEST(HTTPClientQxAT, AStalledHandshakeFailsAtTheDeadline) {
  const Profiles& p = profiles();
  ASSERT_TRUE(p.made);
  TempDir client_home;
  // A listener that takes the connection and never answers the handshake.
  int l = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(l, 1), 0);
  getsockname(l, reinterpret_cast<sockaddr*>(&a), &n);
  std::string url = "https://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/TZQ";
  int status = run_in_child([&] {
    CHECK_OR(2, host_credential(p, client_home));
    static time_t now = 0;
    HTTPClient::clock = [] { return now += 100; };  // each look at the clock is 100 s later
    HTTPClientQxAT c(url.c_str(), &HostConfig::instance()->tzq_cred);
    CHECK_OR(3, !c.blocking_rw("{}"));
    CHECK_OR(4, c.get_state() == HTTPClient::FAILED && c.get_fd() == -1);
    return 0;
  });
  EXPECT_TRUE(exited_zero(status)) << WEXITSTATUS(status);
  close(l);
}

}  // namespace
