// The HTTP client against servers of our own on loopback (each a thread with one scripted
// connection), in both trees: on Windows over WinSock.
#include "lib/httpc/HTTPClient.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "lib/platform/HXCSocket.h"
#include "lib/platform/unix/CapturingLogSink.h"

namespace {

// The tests' own socket calls, on either platform.
using Sock = HTTPClientSocket;
#ifdef _WIN32
// Initialized at namespace scope, so WinSock is started before main runs a test that opens a
// socket.
const int winsock_ready = HXCSocketInit();
constexpr Sock kNoSock = INVALID_SOCKET;
int sock_read(Sock s, char* buf, size_t n) { return recv(s, buf, static_cast<int>(n), 0); }
int sock_write(Sock s, const char* buf, size_t n) { return send(s, buf, static_cast<int>(n), 0); }
void sock_close(Sock s) { closesocket(s); }
int sock_poll(pollfd* p, int ms) { return WSAPoll(p, 1, ms); }
void sock_nonblock(Sock s) {
  u_long on = 1;
  ioctlsocket(s, FIONBIO, &on);
}
#else
constexpr Sock kNoSock = -1;
ssize_t sock_read(Sock s, char* buf, size_t n) { return read(s, buf, n); }
ssize_t sock_write(Sock s, const char* buf, size_t n) { return write(s, buf, n); }
void sock_close(Sock s) { close(s); }
int sock_poll(pollfd* p, int ms) { return poll(p, 1, ms); }
void sock_nonblock(Sock s) { fcntl(s, F_SETFL, O_NONBLOCK); }
#endif

// A loopback listener whose one connection is handled by `serve` on a thread.
class TestServer {
 public:
  // Binds to port 0, so the system picks a free port, which getsockname then reads back. The
  // socket listens before the constructor returns, so a client may connect before the thread
  // reaches accept. With a null `serve` no thread starts, and connections stay in the backlog
  // unaccepted.
  explicit TestServer(std::function<void(Sock)> serve, int backlog = 1) {
    lsock_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    bind(lsock_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(lsock_, backlog);
    getsockname(lsock_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    if (serve) {
      thread_ = std::thread([this, serve] {
        Sock s = accept(lsock_, nullptr, nullptr);
        // The handler owns the accepted socket: the server does not close it, so `serve` or the
        // test must.
        if (s != kNoSock) serve(s);
      });
    }
  }
  ~TestServer() {
#ifdef _WIN32
    // WinSock ends a blocked accept only when its socket is closed.
    sock_close(lsock_);
    if (thread_.joinable()) thread_.join();
#else
    // Wakes a thread still blocked in accept. The descriptor is closed only after the join, so the
    // thread cannot touch a number that was already reused.
    shutdown(lsock_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    sock_close(lsock_);
#endif
  }
  int port() const { return port_; }
  // Waits until the connection's handler has returned.
  void join() {
    // After a join the thread is no longer joinable, so the destructor does not join it a second
    // time.
    if (thread_.joinable()) thread_.join();
  }
  std::string url(const std::string& path = "/TZQ") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  Sock lsock_;
  int port_;
  std::thread thread_;
};

// Reads the request head and a body of its Content-Length.
std::string read_request(Sock s) {
  std::string in;
  char buf[4096];
  // Stays npos until the blank line that ends the head has arrived, so the loop cannot stop inside
  // the head.
  size_t need = std::string::npos;
  while (need == std::string::npos || in.size() < need) {
    auto n = sock_read(s, buf, sizeof buf);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
    size_t end = in.find("\r\n\r\n");
    if (need == std::string::npos && end != std::string::npos) {
      size_t cl = in.find("Content-Length: ");
      // 4 skips the blank line and 16 is the length of "Content-Length: ". With the head's end
      // found at 100 and a length of 2, the whole request is 106 bytes.
      need = end + 4 + (cl != std::string::npos ? std::stoul(in.substr(cl + 16)) : 0);
    }
  }
  return in;
}

// Goes on after partial writes and gives up on an error, which is expected when the client refuses
// a long answer and closes early.
void write_all(Sock s, const std::string& text) {
  size_t off = 0;
  while (off < text.size()) {
    auto n = sock_write(s, text.data() + off, text.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// Takes ownership of the array the response getters return and frees it. A null, meaning no such
// part, becomes "(null)", so a comparison fails with readable text instead of crashing.
std::string text_of(char* t) {
  std::string s = t != nullptr ? t : "(null)";
  delete[] t;
  return s;
}

// Refusals differ by message number: 32201 for the overall form, 32202 for a port that cannot be
// found, 32203 for a port with a leading zero or above 65535, and 32204 for zero. The row with
// 02410 shows that the log prints the parsed number, 2410, not the text of the URL.
TEST(HTTPClient, ParsesItsUrlOrRefusesItWithTheRightMessage) {
  struct Row {
    const char* url;
    u32 msgnum;  // 0: accepted
    const char* text;
    const char* host;
    int port;
    const char* path;
  } rows[] = {
      {"https://[::1]:2410/TZQ", 0, "", "::1", 2410, "/TZQ"},
      {"http://127.0.0.1:2410/TZQ", 0, "", "127.0.0.1", 2410, "/TZQ"},
      {"http://host/TZQ", 32202, "Invalid format, Failed to get port from URI http://host/TZQ", "", 0, ""},
      {"http://127.0.0.1:02410/TZQ", 32203, "Port 2410 is invalid", "", 0, ""},
      {"http://127.0.0.1:70000/TZQ", 32203, "Port 70000 is invalid", "", 0, ""},
      {"http://127.0.0.1:0/TZQ", 32204, "Port 0 is invalid.Port should be greater than zero", "", 0, ""},
      {"ftp://host:1/x", 32201, "Invalid URI format ftp://host:1/x", "", 0, ""},
      {"http://host:80", 32201, "Invalid URI format http://host:80", "", 0, ""},
      {"http://[::1:2410/TZQ", 32202, "", "", 0, ""},
  };
  for (const Row& r : rows) {
    CapturingLogSink sink;
    HTTPClient c(r.url);
    if (r.msgnum == 0) {
      // The constructor already parses the URL and opens the socket, so an accepted client is in
      // CONNECTING before the test makes a call on it.
      EXPECT_EQ(c.get_state(), HTTPClient::CONNECTING) << r.url;
      EXPECT_STREQ(c.get_addr(), r.host) << r.url;
      EXPECT_EQ(c.get_port(), r.port) << r.url;
      EXPECT_STREQ(c.get_path(), r.path) << r.url;
      EXPECT_NE(c.get_fd(), kNoSock) << r.url;
      c.close_conn();
    } else {
      EXPECT_EQ(c.get_state(), HTTPClient::FAILED) << r.url;
      EXPECT_EQ(c.get_fd(), kNoSock) << r.url << ": no socket";
      auto got = sink.app(r.msgnum);
      ASSERT_EQ(got.size(), 1u) << r.url;
      // An empty text in a refused row means that only the message number is checked.
      if (*r.text != '\0') {
        EXPECT_EQ(got[0].text, r.text) << r.url;
      }
    }
  }
  HTTPClient none(nullptr);
  EXPECT_EQ(none.get_state(), HTTPClient::FAILED);
}

TEST(HTTPClient, ABodyLeavesInBuffersOf4096AfterTheHead) {
  std::string received;
  Sock server_sock = kNoSock;
  TestServer server([&](Sock s) { server_sock = s; });
  // A path that makes the head exactly 150 bytes.
  std::string head_rest = " HTTP/1.1\r\nContent-Length: 10000\r\nHost: 127.0.0.1:" +
                          std::to_string(server.port()) +
                          "\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\n";
  // 5 is "POST " and the last 1 is the leading slash; the rest is filled with 'p'. Head and body
  // then make 150 + 10000 = 10150 bytes, which leave as 4096 + 4096 + 1958.
  std::string path = "/" + std::string(150 - 5 - head_rest.size() - 1, 'p');
  HTTPClient c(server.url(path).c_str());
  c.set_post_data(std::string(10000, 'b').c_str());
  // The connect does not block: the socket turns writable when it has finished, and do_connect
  // then moves the state on. The loop is bounded so that a broken client fails the assertion below
  // instead of hanging.
  for (int i = 0; i < 100 && c.get_state() == HTTPClient::CONNECTING; ++i) {
    pollfd p{c.get_fd(), POLLOUT, 0};
    sock_poll(&p, 1000);
    c.do_connect();
  }
  ASSERT_EQ(c.get_state(), HTTPClient::CONNECTED);
  server.join();  // the server's end is known
  ASSERT_NE(server_sock, kNoSock);
  // Lets the read loop below end once the data at hand is drained; a blocking read would wait for
  // a buffer that the next do_write has yet to send.
  sock_nonblock(server_sock);
  std::vector<size_t> sends;
  // One do_write for each turn, drained before the next, so each entry in `sends` is the size of a
  // single buffer.
  for (int i = 0; i < 3; ++i) {
    c.do_write();
    char buf[16384];
    size_t got = 0;
    pollfd p{server_sock, POLLIN, 0};
    sock_poll(&p, 1000);
    // decltype is used because the read helper returns int on Windows and ssize_t elsewhere.
    for (decltype(sock_read(server_sock, buf, 1)) n; (n = sock_read(server_sock, buf, sizeof buf)) > 0;)
      got += static_cast<size_t>(n);
    sends.push_back(got);
  }
  EXPECT_EQ(sends, (std::vector<size_t>{4096, 4096, 1958}));
  EXPECT_FALSE(c.write_needed());
  sock_close(server_sock);
  // The peer closed after the whole request had gone out, so the end of the stream counts as a
  // finished exchange even without an answer.
  c.do_read();
  EXPECT_EQ(c.get_state(), HTTPClient::DONE);
}

TEST(HTTPClient, AnEmptyBodyIsSentWithLengthZeroAndEndsDone) {
  std::string request;
  TestServer server([&](Sock s) {
    request = read_request(s);
    write_all(s, "HTTP/1.1 200 OK\r\n\r\n{}");
    sock_close(s);
  });
  HTTPClient c(server.url().c_str());
  EXPECT_TRUE(c.blocking_rw(""));
  EXPECT_EQ(c.get_state(), HTTPClient::DONE);
  std::string host = "Host: 127.0.0.1:" + std::to_string(server.port());
  EXPECT_EQ(request, "POST /TZQ HTTP/1.1\r\nContent-Length: 0\r\n" + host +
                         "\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\n");
  EXPECT_EQ(text_of(c.get_response_headers()), "HTTP/1.1 200 OK");
  EXPECT_EQ(text_of(c.get_response_data()), "{}");
  // Five bytes hold four characters and the terminator: "{}" fits whole, while "HTTP/1.1 200 OK"
  // is cut to "HTTP".
  char small[5];
  c.get_response_data(small, sizeof small);
  EXPECT_STREQ(small, "{}");
  c.get_response_headers(small, sizeof small);
  EXPECT_STREQ(small, "HTTP");
}

// The answers of 300000 and 600000 characters have 19 more bytes of head. 300019 passes the
// default limit of 262144 but fits under kAnswerMaxBytes, and 600019 passes the 500000 set for its
// row. Without a Content-Length the close itself ends the answer; with one, a shorter body is a
// failure.
TEST(HTTPClient, HowTheServersCloseEndsTheExchange) {
  struct Row {
    const char* name;
    std::string answer;  // written after the request; "<none>" closes before reading
    unsigned long limit;  // 0: the client's own
    bool done;
  } rows[] = {
      {"close with nothing sent back", "", 0, true},
      {"an answer passing 262144 bytes", "HTTP/1.1 200 OK\r\n\r\n" + std::string(300000, 'a'), 0,
       false},
      {"the same under a limit set for answers about a model",
       "HTTP/1.1 200 OK\r\n\r\n" + std::string(300000, 'a'), HXCStrBuffer::kAnswerMaxBytes, true},
      {"an answer passing a limit that was set", "HTTP/1.1 200 OK\r\n\r\n" + std::string(600000, 'a'),
       500000, false},
      {"a body short of its Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", 0,
       false},
      {"a body of its Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", 0, true},
  };
  for (const Row& r : rows) {
    TestServer server([&](Sock s) {
      // The request is read to its end before the close, because closing a socket with unread data
      // can reset the connection and lose the answer.
      read_request(s);
      write_all(s, r.answer);
      sock_close(s);
    });
    HTTPClient c(server.url().c_str());
    if (r.limit != 0) c.set_answer_limit(r.limit);
    CapturingLogSink sink;
    EXPECT_EQ(c.blocking_rw("{\"op\":1}"), r.done) << r.name;
    EXPECT_EQ(c.get_fd(), kNoSock) << r.name;
    // A refused answer is a read failure the log names.
    EXPECT_EQ(sink.app(32223).size(), r.done ? 0u : 1u) << r.name;
    if (r.answer.empty()) {
      EXPECT_EQ(c.get_response_headers(), nullptr);
      EXPECT_EQ(c.get_response_data(), nullptr);
    }
    if (r.done && r.limit != 0) {
      char* body = c.get_response_data();
      // 19 is the length of "HTTP/1.1 200 OK" and its blank line, so the comparison covers the
      // body alone and would show a truncated one.
      EXPECT_EQ(body != nullptr ? std::string(body) : "", r.answer.substr(19)) << r.name;
      delete[] body;
    }
  }
}

TEST(HTTPClient, ACloseBeforeTheRequestIsCompleteFails) {
  TestServer server([](Sock s) { sock_close(s); });
  HTTPClient c(server.url().c_str());
  c.set_post_data("{}");
  for (int i = 0; i < 100 && c.get_state() == HTTPClient::CONNECTING; ++i) {
    pollfd p{c.get_fd(), POLLOUT, 0};
    sock_poll(&p, 1000);
    c.do_connect();
  }
  ASSERT_EQ(c.get_state(), HTTPClient::CONNECTED);
  CapturingLogSink sink;
  // do_write is never called, so the request is still unsent when the peer's close is read. That
  // makes this end FAILED, where the same close after a complete request gives DONE.
  for (int i = 0; i < 100 && c.get_state() == HTTPClient::CONNECTED; ++i) {
    pollfd p{c.get_fd(), POLLIN, 0};
    sock_poll(&p, 1000);
    c.do_read();
  }
  EXPECT_EQ(c.get_state(), HTTPClient::FAILED);
  EXPECT_EQ(sink.app(32223).size(), 1u);
  EXPECT_EQ(c.get_fd(), kNoSock);
}

TEST(HTTPClient, AFullBacklogEndsBlockingRwAfterOneConnectCycle) {
  TestServer server(nullptr, 0);
  // Fill the backlog: connections nobody accepts.
  std::vector<Sock> fillers;
  // The sockets do not block, so connect returns at once even when the queue is full; its result
  // does not matter here. They stay open until the checks are over to keep the backlog occupied.
  for (int i = 0; i < 8; ++i) {
    Sock s = socket(AF_INET, SOCK_STREAM, 0);
    sock_nonblock(s);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(server.port()));
    connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(s);
  }
  HTTPClient c(server.url().c_str());
  time_t before = time(nullptr);
  EXPECT_FALSE(c.blocking_rw("{}"));
  EXPECT_EQ(c.get_state(), HTTPClient::FAILED);
  // Two cycles leave room for time() counting in whole seconds, yet still catch a client that
  // keeps retrying.
  EXPECT_LE(time(nullptr) - before, 2 * HTTPClient::kCycleSeconds);
  for (Sock s : fillers) sock_close(s);
}

TEST(HTTPClient, AnExchangeThatDoesNotEndFailsAtItsDeadline) {
  // Static because the clock is set from a lambda without captures, which can still reach a static
  // variable. With the time moving at each look, the deadline passes without real waiting.
  static time_t now = 0;
  HTTPClient::clock = [] { return now += 100; };  // each look at the clock is 100 s later
  TestServer server([](Sock s) {
    read_request(s);
    // The answer never ends: the connection stays open until the client gives up.
    char c;
    // The read ends when the client closes its socket, which lets the thread finish and the
    // server's destructor join it.
    while (sock_read(s, &c, 1) > 0) {
    }
    sock_close(s);
  });
  HTTPClient c(server.url().c_str());
  EXPECT_FALSE(c.blocking_rw("{}"));
  EXPECT_EQ(c.get_state(), HTTPClient::FAILED);
  EXPECT_EQ(c.get_fd(), kNoSock);
  // The clock is shared by all clients in the process, so real time is put back for the tests that
  // follow.
  HTTPClient::clock = [] { return time(nullptr); };
}

TEST(HTTPClient, AConnectTestIsTrueOnlyWhenTheServerAcceptsTheConnection) {
  TestServer server([](Sock s) { sock_close(s); });
  HTTPClient up(server.url().c_str());
  // No request is set: the accepted connection alone is the success, and the client ends in DONE
  // with its socket closed.
  EXPECT_TRUE(up.check_connect_only());
  EXPECT_EQ(up.get_state(), HTTPClient::DONE);
  EXPECT_EQ(up.get_fd(), kNoSock);
  std::string dead;
  {
    // Takes a port the system has just handed out and gives it up again at the end of the block,
    // so that the connect below is refused.
    TestServer gone(nullptr);
    dead = gone.url();
  }  // nothing listens on that port any more
  CapturingLogSink sink;
  HTTPClient down(dead.c_str());
  down.set_log(false);
  EXPECT_FALSE(down.check_connect_only());
  EXPECT_EQ(down.get_state(), HTTPClient::FAILED);
  EXPECT_TRUE(sink.app(32220).empty()) << "set_log(false) keeps the connect failure quiet";
}

}  // namespace
