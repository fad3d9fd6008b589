// The server over Winsock: a real listening port on the loopback, a client socket of the
// test, and the kill handler behind the dispatch, served by the server's own loop.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "lib/ehttpd/listeners.h"
#include "lib/ehttpd/pollset.h"
#include "lib/ehttpd/shttpd.h"
#include "lib/ehttpd/uri_handlers.h"
#include "lib/platform/HXCSocket.h"

namespace {

const int winsock_ready = HXCSocketInit();

// A port nothing listens on now: bound to the loopback by the system's choice, then freed.
int free_port() {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof sa;
  int port = -1;
  if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
    port = ntohs(sa.sin_port);
  closesocket(s);
  return port;
}

class WinServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, winsock_ready);
    ctx = shttpd_new_context();
    ctx->noauth = 1;
    create_poll_set();
    port = free_port();
    ASSERT_GT(port, 0);
    ctx->ports = strdup((std::to_string(port) + "u").c_str());
    open_listening_ports(ctx);
  }
  void TearDown() override { shttpd_fini(ctx); }

  // Sends the request over a fresh loopback connection and runs the server's loop until the
  // server closes it (30 s at most): everything the client read.
  std::string exchange(const std::string& request) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<u_short>(port));
    if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      closesocket(s);
      return "<no connect>";
    }
    send(s, request.data(), static_cast<int>(request.size()), 0);
    u_long on = 1;
    ioctlsocket(s, FIONBIO, &on);
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      shttpd_poll(ctx, 5);
      char buf[4096];
      const int n = recv(s, buf, sizeof buf, 0);
      if (n > 0) {
        got.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || WSAGetLastError() != WSAEWOULDBLOCK) {
        closesocket(s);
        return got;
      }
    }
    closesocket(s);
    return got + "<no close>";
  }

  shttpd_ctx* ctx = nullptr;
  int port = -1;
};

std::string error_answer(const std::string& status, const std::string& message) {
  return "HTTP/1.1 " + status + " " + message + "\r\nContent-Type: text/plain\r\n\r\n" + message;
}

TEST_F(WinServer, TheKillHandlerAnswersAGetWith400OverALoopbackPort) {
  shttpd_register_uri(ctx, "/TZQ", kill_children, nullptr);
  ctx->quiesce_mode = 1;
  EXPECT_EQ(error_answer("400", "Inappropriate method"),
            exchange("GET /TZQ HTTP/1.1\r\nHost: localhost\r\n\r\n"));
}

TEST_F(WinServer, TheKillHandlerRefusesOutsideQuiesceModeAndAPostOfNoAdministrator) {
  shttpd_register_uri(ctx, "/TZQ", kill_children, nullptr);
  const std::string post = "POST /TZQ HTTP/1.1\r\nContent-Length: 9\r\n\r\nexclude=1";
  EXPECT_EQ(error_answer("400", "Dremxd should be in quiesce mode before the children can be killed"),
            exchange(post));
  ctx->quiesce_mode = 1;
  EXPECT_EQ(error_answer("403", "Forbidden"), exchange(post));
}

TEST_F(WinServer, TheDispatchAnswersOtherPathsAndQueriesItself) {
  shttpd_register_uri(ctx, "/TZQ", kill_children, nullptr);
  EXPECT_EQ("HTTP/1.1 400 uri has to be /TZQ in embedded dremxd\r\n\r\n"
            "400 uri has to be /TZQ in embedded dremxd",
            exchange("GET /world/ping HTTP/1.1\r\n\r\n"));
  EXPECT_EQ("HTTP/1.1 400 query not supported in embedded dremxd\r\n\r\n"
            "400 query not supported in embedded dremxd",
            exchange("GET /TZQ?exclude=1 HTTP/1.1\r\n\r\n"));
}

}  // namespace
