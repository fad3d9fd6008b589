// The server core with request parsing and the handler interface: raw requests go in over
// socket pairs handed to shttpd_add_socket, each answer is read byte for byte to the close.
#include "lib/ehttpd/shttpd.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "lib/ehttpd/embedded.h"
#include "lib/ehttpd/listeners.h"
#include "lib/ehttpd/log.h"
#include "lib/ehttpd/parse.h"
#include "lib/ehttpd/pollset.h"
#include "lib/ehttpd/tls_test_support.h"
#include "lib/platform/unix/PlatformTesting.h"

namespace {

// The standard error of the process while it lives, redirected into a file.
class CapturingStderr {
 public:
  CapturingStderr() {
    // Whatever is still buffered belongs to the old target and has to leave before descriptor 2 is
    // switched.
    fflush(stderr);
    saved_ = dup(2);
    char tmpl[] = "/tmp/shttpd_stderr.XXXXXX";
    fd_ = mkstemp(tmpl);
    // The name goes at once; the file lives on through its descriptors and disappears with the
    // last of them, even if the test dies.
    unlink(tmpl);
    dup2(fd_, 2);
  }
  ~CapturingStderr() {
    // Flushed before descriptor 2 is restored, so late output still lands in the file and not on
    // the real standard error.
    fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    close(fd_);
  }
  std::string text() {
    fflush(stderr);
    std::string out;
    char buf[4096];
    ssize_t n;
    // Descriptor 2 shares this file offset, being a duplicate. Reading to the end leaves the
    // offset there again, so later output is appended and text() can be called more than once.
    lseek(fd_, 0, SEEK_SET);
    while ((n = read(fd_, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  int saved_ = -1;
  int fd_ = -1;
};

// Time as the server sees it, moved by hand so that deadlines of minutes need no waiting. It is
// not reset between tests: only differences count.
time_t fake_now = 1000000;
time_t fake_clock() { return fake_now; }

// What the test handler saw and does.
struct Echo {
  std::string body;        // every byte consumed
  std::vector<unsigned> flags;  // the flags of each call
  int calls = 0;
  // When false, the handler reports nothing as taken, so the body stays in the connection's buffer
  // and fills it up.
  bool consume = true;
  bool finish_when_done = true;  // finish once the declared body is in
  std::string remote_addr;
  size_t answer_size = 0;  // a long answer of this many bytes, written as space allows
  size_t written = 0;
};

// Plays the application behind the URI and is called repeatedly for one request, keeping its
// progress in Echo. With `answer_size` set it streams that many bytes as output space allows;
// otherwise it collects the body and echoes it once complete. The closing call with
// SHTTPD_CONNECTION_ERROR is only recorded, because there is nobody left to answer.
void echo_handler(shttpd_arg* arg) {
  auto* e = static_cast<Echo*>(arg->user_data);
  e->calls++;
  e->flags.push_back(arg->flags);
  if (arg->flags & SHTTPD_CONNECTION_ERROR) return;
  if (e->calls == 1) {
    const char* a = shttpd_get_env(arg, "REMOTE_ADDR");
    e->remote_addr = a != nullptr ? a : "(null)";
  }
  if (e->consume) {
    e->body.append(arg->in.buf, static_cast<size_t>(arg->in.len));
    // Tells the server how many input bytes were taken.
    arg->in.num_bytes = arg->in.len;
  }
  if (e->answer_size > 0) {
    // Later calls continue the same answer, so the status line goes out with the first one only.
    if (e->calls == 1) shttpd_printf(arg, "HTTP/1.1 200 OK\r\n\r\n");
    // `out.num_bytes` counts what is already in the output, the status line included, and
    // `written` carries the total across calls.
    while (e->written < e->answer_size && arg->out.num_bytes < arg->out.len) {
      arg->out.buf[arg->out.num_bytes++] = 'x';
      e->written++;
    }
    if (e->written >= e->answer_size) arg->flags |= SHTTPD_END_OF_OUTPUT;
    return;
  }
  // The flag is clear once the whole declared body has arrived; answering earlier would echo only
  // a part.
  if (e->finish_when_done && !(arg->flags & SHTTPD_MORE_POST_DATA)) {
    shttpd_printf(arg, "HTTP/1.1 200 OK\r\n\r\n%s", e->body.c_str());
    arg->flags |= SHTTPD_END_OF_OUTPUT;
  }
}

class Server : public ::testing::Test {
 protected:
  void SetUp() override {
    real_clock = shttpd_clock;
    shttpd_clock = fake_clock;
    ctx = shttpd_new_context();
    // Without this, and with no gate installed, requests would be answered 403.
    ctx->noauth = 1;
    // Tests add sockets before their first shttpd_poll, which would otherwise be what creates the
    // set; a socket needs a slot there as soon as it is added.
    create_poll_set();
  }
  // The clock is the process's: a server of a later test (a forked one too) must not stand still.
  void TearDown() override {
    // Ends the connections still open, which may call the handler once more; `echo` is a member of
    // the fixture and still alive then.
    shttpd_fini(ctx);
    shttpd_clock = real_clock;
  }

  time_t (*real_clock)(void) = nullptr;

  // A connected pair: the server's end becomes a connection, the peer's end is returned.
  int connect_pair() {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // A new connection takes its birth time and idle deadline from `current_time`, which only
    // shttpd_poll refreshes. Left stale after a move of `fake_now`, it would make the connection
    // look old at its first step.
    current_time = fake_now;
    shttpd_add_socket(ctx, sv[0], 1);
    return sv[1];
  }

  // Runs server steps until the peer sees the close; what it read.
  std::string drain(int peer, int max_rounds = 2000) {
    std::string got;
    // Server and peer share this thread, so a blocking read would wait for an answer the server
    // never gets to write.
    fcntl(peer, F_SETFL, O_NONBLOCK);
    for (int round = 0; round < max_rounds; ++round) {
      shttpd_poll(ctx, 5);
      char buf[65536];
      for (;;) {
        ssize_t n = read(peer, buf, sizeof buf);
        if (n > 0) {
          got.append(buf, static_cast<size_t>(n));
          continue;
        }
        if (n == 0) {
          close(peer);
          return got;
        }
        break;
      }
    }
    close(peer);
    // The marker makes any comparison with an expected answer fail when the server did not close
    // in time. The peer is closed on this path too, so callers must not close it.
    return got + "<no close>";
  }

  // Writes the whole request before the server runs, so it has to fit the socket's buffer; a
  // longer one would block here for good.
  std::string exchange(const std::string& request) {
    int peer = connect_pair();
    EXPECT_EQ(write(peer, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    return drain(peer);
  }

  // A one-byte POST on the peer's end comes back from the echo handler, which saw the peer as
  // 127.0.0.1.
  void expect_echo_from_loopback(int peer) {
    std::string req = "POST /TZQ HTTP/1.1\r\nContent-Length: 1\r\n\r\nq";
    ASSERT_EQ(write(peer, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    EXPECT_EQ(drain(peer), "HTTP/1.1 200 OK\r\n\r\nq");
    EXPECT_EQ(echo.remote_addr, "127.0.0.1");
  }

  int connections() const {
    int n = 0;
    // The list is a ring through the context's head, so the walk ends on coming back to it; an
    // empty list gives 0.
    for (llhead* lp = ctx->connections.next; lp != &ctx->connections; lp = lp->next) n++;
    return n;
  }

  shttpd_ctx* ctx = nullptr;
  Echo echo;
};

std::string error_answer(int status, const std::string& reason) {
  std::string s = std::to_string(status) + " " + reason;
  return "HTTP/1.1 " + s + "\r\n\r\n" + s;
}

TEST_F(Server, AnswersEachRawRequestByteForByteThenCloses) {
  shttpd_register_uri(ctx, "/TZQ", echo_handler, &echo);
  struct Row {
    const char* name;
    std::string request;
    std::string answer;
  } rows[] = {
      {"POST with a body reaches the handler",
       "POST /TZQ HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", "HTTP/1.1 200 OK\r\n\r\nhello"},
      {"HTTP/1.0 passes", "POST /TZQ HTTP/1.0\r\nContent-Length: 2\r\n\r\nab",
       "HTTP/1.1 200 OK\r\n\r\nab"},
      {"HTTP/0.9 passes", "POST /TZQ HTTP/0.9\r\nContent-Length: 2\r\n\r\nab",
       "HTTP/1.1 200 OK\r\n\r\nab"},
      {"HTTP/2.0", "POST /TZQ HTTP/2.0\r\n\r\n", error_answer(505, "HTTP version not supported")},
      {"a query", "POST /TZQ?x=1 HTTP/1.1\r\n\r\n",
       error_answer(400, "query not support in embedded dremxd")},
      {"an empty query", "POST /TZQ? HTTP/1.1\r\n\r\n",
       error_answer(400, "query not support in embedded dremxd")},
      {"lower case", "POST /tzq HTTP/1.1\r\n\r\n",
       error_answer(400, "uri has to be /TZQ in embedded dremxd")},
      {"a trailing slash", "POST /TZQ/ HTTP/1.1\r\n\r\n",
       error_answer(400, "uri has to be /TZQ in embedded dremxd")},
      {"a built-in URI", "GET /world/ping HTTP/1.1\r\n\r\n",
       error_answer(400, "uri has to be /TZQ in embedded dremxd")},
      {"a 15-byte block", "GET /  HTTP/1\n\n", error_answer(400, "Bad request")},
      {"a TAB", "POST /TZQ HTTP/1.1\r\nA:\tb\r\n\r\n", error_answer(400, "Bad request")},
      {"a NUL", std::string("POST /TZQ HTTP/1.1\r\nA: \0b\r\n\r\n", 29),
       error_answer(400, "Bad request")},
      {"lower-case method", "get /TZQ HTTP/1.1\r\n\r\n", error_answer(501, "Method Not Implemented")},
      {"GETX is no GET", "GETX /TZQ HTTP/1.1\r\n\r\n", error_answer(501, "Method Not Implemented")},
      {"a bad version", "POST /TZQ HTTP/1.1x\r\n\r\n", error_answer(400, "Bad HTTP version")},
      {"LF LF ends the block", "POST /TZQ HTTP/1.1\nContent-Length: 1\n\nz",
       "HTTP/1.1 200 OK\r\n\r\nz"},
      {"content-length in lower case", "POST /TZQ HTTP/1.1\r\ncontent-length: 3\r\n\r\nabc",
       "HTTP/1.1 200 OK\r\n\r\nabc"},
      {"no byte beyond the declared length is taken",
       "POST /TZQ HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcdef", "HTTP/1.1 200 OK\r\n\r\nabc"},
      {"two lengths", "POST /TZQ HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 5\r\n\r\nabcde",
       error_answer(400, "Bad request")},
      {"two equal lengths", "POST /TZQ HTTP/1.1\r\nContent-Length: 2\r\ncontent-length: 2\r\n\r\nab",
       error_answer(400, "Bad request")},
      {"a length without its blank", "POST /TZQ HTTP/1.1\r\nContent-Length: 2\r\nContent-Length:9\r\n\r\nab",
       error_answer(400, "Bad request")},
      {"a length and an encoding",
       "POST /TZQ HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\nab",
       error_answer(400, "Bad request")},
      {"a header that only starts like the length",
       "POST /TZQ HTTP/1.1\r\nContent-Length: 2\r\nContent-Length-X: 5\r\n\r\nab", "HTTP/1.1 200 OK\r\n\r\nab"},
  };
  for (const Row& r : rows) {
    // The handler appends to the body and counts its calls, so leftovers of one row would spoil
    // the next. Assigning in place keeps the address that was registered.
    echo = Echo{};
    EXPECT_EQ(exchange(r.request), r.answer) << r.name;
    EXPECT_EQ(connections(), 0) << r.name;
  }
}

TEST_F(Server, AHeaderBlockFillingTheBufferIsTooBig) {
  // A head without its closing blank line, longer than the default buffer: the server can neither
  // parse it nor make room for more.
  std::string big = "POST /TZQ HTTP/1.1\r\n" + std::string(16384, 'a');
  int peer = connect_pair();
  fcntl(peer, F_SETFL, O_NONBLOCK);
  size_t off = 0;
  std::string got;
  // Writing and serving alternate because the socket may not take the whole block at once. The
  // loop stops at the first bytes of the answer, not at the close.
  for (int round = 0; round < 200 && got.empty(); ++round) {
    if (off < big.size()) {
      ssize_t n = write(peer, big.data() + off, big.size() - off);
      if (n > 0) off += static_cast<size_t>(n);
    }
    shttpd_poll(ctx, 5);
    char buf[4096];
    ssize_t n = read(peer, buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, error_answer(400, "Request is too big"));
  close(peer);
}

TEST_F(Server, WithoutAHandlerPostIsAnInternalErrorAndPutABadMethod) {
  EXPECT_EQ(exchange("POST /TZQ HTTP/1.1\r\n\r\n"), error_answer(500, "Internal Error"));
  // PUT is recognised as a method but not served, hence a reason other than the "Method Not
  // Implemented" of unknown names. The trailing blank belongs to the reason.
  EXPECT_EQ(exchange("PUT /TZQ HTTP/1.1\r\n\r\n"), error_answer(501, "Bad method "));
}

TEST_F(Server, WithAuthenticationOnAndNoGateEveryRequestIsForbidden) {
  ctx->noauth = 0;
  shttpd_register_uri(ctx, "/TZQ", echo_handler, &echo);
  EXPECT_EQ(exchange("POST /TZQ HTTP/1.1\r\n\r\n"), error_answer(403, "Forbidden"));
  EXPECT_EQ(echo.calls, 0);
}

TEST_F(Server, ALongAnswerLeavesOverSeveralCalls) {
  echo.answer_size = 40000;
  shttpd_register_uri(ctx, "/TZQ", echo_handler, &echo);
  std::string got = exchange("POST /TZQ HTTP/1.1\r\n\r\n");
  // Compared inside EXPECT_TRUE so that a failure prints the size and the first 40 bytes instead
  // of two strings of 40,000.
  EXPECT_TRUE(got == "HTTP/1.1 200 OK\r\n\r\n" + std::string(40000, 'x'))
      << got.size() << " bytes: " << got.substr(0, 40);
  EXPECT_GE(echo.calls, 3);
}

// The namespace of each request the handler saw.
std::vector<std::string> seen_namespaces;
void namespace_handler(shttpd_arg* arg) {
  // `priv` leads from the handler's argument back to its connection, where the request's namespace
  // is kept.
  auto* c = static_cast<conn*>(arg->priv);
  seen_namespaces.push_back(c->ns != nullptr ? c->ns->name : "(none)");
  shttpd_printf(arg, "HTTP/1.1 200 OK\r\n\r\n");
  arg->flags |= SHTTPD_END_OF_OUTPUT;
}

TEST_F(Server, TheNamespaceComesFromTheUriAloneNotFromTheHeader) {
  nspace admin{{nullptr, nullptr}, "admin", "/srv/admin", nullptr};
  nspace tzq{{nullptr, nullptr}, "TZQ", "/srv/tzq", nullptr};
  ll_add_tail(&ctx->namespaces, &admin.link);
  shttpd_register_uri(ctx, "/TZQ", namespace_handler, nullptr);
  seen_namespaces.clear();
  EXPECT_EQ(exchange("POST /TZQ HTTP/1.1\r\nX-FXQ-Namespace: admin\r\n\r\n"),
            "HTTP/1.1 200 OK\r\n\r\n");
  EXPECT_EQ(seen_namespaces, (std::vector<std::string>{"fxq"}));
  // A namespace named like the URI's segment takes it: what is left is no "/TZQ".
  ll_add_tail(&ctx->namespaces, &tzq.link);
  EXPECT_EQ(exchange("POST /TZQ HTTP/1.1\r\n\r\n"),
            error_answer(400, "uri has to be /TZQ in embedded dremxd"));
  // These entries live on the test's stack, while shttpd_fini frees whatever is left in the list,
  // so both must be unlinked before the test ends. The checks before this point are EXPECTs, since
  // an early return would skip the unlinking.
  ll_del(&tzq.link);
  ll_del(&admin.link);
}

// The root of the namespace each request was authorised in.
std::vector<std::string> gated_roots;
// An authorisation gate that lets requests through (1) and notes the root they were judged under.
int recording_gate(conn* c) {
  gated_roots.push_back(c->ns != nullptr && c->ns->root != nullptr ? c->ns->root : "(none)");
  return 1;
}

TEST_F(Server, AConfiguredDefaultNamespaceRootHoldsForEveryRequest) {
  // What the namespaces option's "fxq=/srv/f" entry leaves in the context.
  ctx->root = strdup("/srv/doc");  // the context's own
  ctx->default_ns.name = "fxq";
  ctx->default_ns.root = "/srv/f";
  ctx->noauth = 0;
  ctx->authorize = recording_gate;
  shttpd_register_uri(ctx, "/TZQ", namespace_handler, nullptr);
  gated_roots.clear();
  // Asked twice, because a first request that altered the shared default namespace would show only
  // in the second.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(exchange("POST /TZQ HTTP/1.1\r\n\r\n"), "HTTP/1.1 200 OK\r\n\r\n");
  EXPECT_EQ(gated_roots, (std::vector<std::string>{"/srv/f", "/srv/f"}));
  // Without such an entry the default namespace is rooted at the document root.
  ctx->default_ns.root = nullptr;
  EXPECT_EQ(exchange("POST /TZQ HTTP/1.1\r\n\r\n"), "HTTP/1.1 200 OK\r\n\r\n");
  EXPECT_EQ(gated_roots.back(), "/srv/doc");
}

TEST_F(Server, ABodyIsOfferedPieceByPieceAndFlag8WhenItFillsTheBuffer) {
  // Set before connecting: a connection takes its buffer size when it is made and keeps it.
  ctx->io_buf_size = 128;
  echo.consume = false;
  echo.finish_when_done = false;
  shttpd_register_uri(ctx, "/TZQ", echo_handler, &echo);
  int peer = connect_pair();
  // The head is 42 bytes and stays in the buffer with the unconsumed body. Two pieces bring it to
  // 102 bytes, and of the third only 26 fit below 128. The last 4 body bytes cannot be read, so
  // the body never completes.
  std::string head = "POST /TZQ HTTP/1.1\r\nContent-Length: 90\r\n\r\n";
  ASSERT_EQ(write(peer, head.data(), head.size()), static_cast<ssize_t>(head.size()));
  for (int piece = 0; piece < 3; ++piece) {
    std::string bytes(30, static_cast<char>('a' + piece));
    ASSERT_EQ(write(peer, bytes.data(), bytes.size()), 30);
    for (int i = 0; i < 3; ++i) shttpd_poll(ctx, 5);
  }
  // Nothing consumed: the third piece fills the buffer of 128 bytes; flag 4 all along.
  ASSERT_FALSE(echo.flags.empty());
  EXPECT_TRUE(echo.flags.front() & SHTTPD_MORE_POST_DATA);
  EXPECT_TRUE(echo.flags.back() & SHTTPD_POST_BUFFER_FULL);
  EXPECT_TRUE(echo.flags.back() & SHTTPD_MORE_POST_DATA);
  EXPECT_FALSE(echo.flags.front() & SHTTPD_POST_BUFFER_FULL);
  close(peer);
}

TEST_F(Server, AnUnfinishedBodyKeepsFlag4UntilTheDeadlineThenOneLastCall) {
  echo.finish_when_done = true;
  shttpd_register_uri(ctx, "/TZQ", echo_handler, &echo);
  int peer = connect_pair();
  std::string req = "POST /TZQ HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc";
  ASSERT_EQ(write(peer, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  for (int i = 0; i < 5; ++i) shttpd_poll(ctx, 5);
  ASSERT_GT(echo.calls, 0);
  // With 3 of 10 bytes in, no call may see the body as complete; the echo handler would answer at
  // once if one did.
  for (unsigned f : echo.flags) EXPECT_TRUE(f & SHTTPD_MORE_POST_DATA);
  // The bytes were read at the old time and the idle deadline is 300 s later; the connection ends
  // only when that lies strictly in the past, so 301 is the first whole second that does it.
  fake_now += 301;
  shttpd_poll(ctx, 5);
  EXPECT_EQ(connections(), 0);
  EXPECT_EQ(echo.flags.back() & SHTTPD_CONNECTION_ERROR, static_cast<unsigned>(SHTTPD_CONNECTION_ERROR));
  // The handler must learn of the broken connection exactly once, or it could release its state
  // twice.
  int last_calls = 0;
  for (unsigned f : echo.flags) last_calls += (f & SHTTPD_CONNECTION_ERROR) ? 1 : 0;
  EXPECT_EQ(last_calls, 1);
  close(peer);
}

// Once the request head is in, the connection is idle 300 s after its last byte.
TEST_F(Server, ASilentConnectionClosesAfter300SecondsAndAByteMovesTheDeadline) {
  echo.consume = false;
  shttpd_register_uri(ctx, "/TZQ", echo_handler, &echo);
  const std::string head = "POST /TZQ HTTP/1.1\r\nContent-Length: 10\r\n\r\n";
  int peer = connect_pair();
  ASSERT_EQ(write(peer, head.data(), head.size()), static_cast<ssize_t>(head.size()));
  shttpd_poll(ctx, 5);
  // Still within the first deadline. Reading the byte at 250 s moves the deadline from 300 to 550
  // s after the accept, which the two steps below approach from either side.
  fake_now += 250;
  ASSERT_EQ(write(peer, "P", 1), 1);
  shttpd_poll(ctx, 5);
  EXPECT_EQ(connections(), 1);
  fake_now += 299;  // 549 s after the accept, 299 after the byte
  shttpd_poll(ctx, 5);
  EXPECT_EQ(connections(), 1);
  fake_now += 2;  // 551
  shttpd_poll(ctx, 5);
  EXPECT_EQ(connections(), 0);
  close(peer);
  int silent = connect_pair();
  ASSERT_EQ(write(silent, head.data(), head.size()), static_cast<ssize_t>(head.size()));
  shttpd_poll(ctx, 5);
  // Exactly on the deadline the connection still stands, as the deadline has to be smaller than
  // the current time to count as passed.
  fake_now += 300;
  shttpd_poll(ctx, 5);
  EXPECT_EQ(connections(), 1) << "not before 300 s have passed";
  fake_now += 1;
  shttpd_poll(ctx, 5);
  EXPECT_EQ(connections(), 0);
  close(silent);
}

// The request head has one deadline from the accept on: bytes that trickle in do not move it.
TEST_F(Server, ARequestHeadNotWholeInTimeEndsItsConnectionHoweverItTrickles) {
  shttpd_register_uri(ctx, "/TZQ", echo_handler, &echo);
  // 0 stands for the default; 3 checks that a configured value is used.
  for (int timeout : {0, 3}) {
    SCOPED_TRACE(timeout);
    ctx->request_timeout = timeout;
    const int limit = timeout > 0 ? timeout : DEFAULT_REQUEST_TIMEOUT;
    int peer = connect_pair();
    // One byte a second renews the idle deadline but not that of the head. After `limit` seconds
    // the age equals the limit and the connection is kept; one second more exceeds it. With a
    // timeout of 3 it lives at 1, 2 and 3 s and is gone at 4.
    for (int second = 0; second < limit; ++second) {
      fake_now += 1;
      ASSERT_EQ(write(peer, "P", 1), 1);
      shttpd_poll(ctx, 5);
      EXPECT_EQ(connections(), 1) << "at " << second + 1 << " s";
    }
    fake_now += 1;
    ASSERT_EQ(write(peer, "O", 1), 1);
    shttpd_poll(ctx, 5);
    EXPECT_EQ(connections(), 0);
    close(peer);
  }
  // A head that came in time is served, whenever its body ends within the idle deadline.
  ctx->request_timeout = 2;
  int peer = connect_pair();
  const std::string head = "POST /TZQ HTTP/1.1\r\nContent-Length: 1\r\n\r\n";
  ASSERT_EQ(write(peer, head.data(), head.size()), static_cast<ssize_t>(head.size()));
  shttpd_poll(ctx, 5);
  // Far beyond the 2 s for the head, yet below the 300 s of the idle deadline, the only one left
  // once the head has been parsed.
  fake_now += 100;
  ASSERT_EQ(write(peer, "q", 1), 1);
  EXPECT_EQ(drain(peer), "HTTP/1.1 200 OK\r\n\r\nq");
}

TEST_F(Server, RemoteAddrOfAnIpv4PeerIsDotted) {
  shttpd_register_uri(ctx, "/TZQ", echo_handler, &echo);
  int l = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t alen = sizeof a;
  // The bind left the port to the system; this fetches the one chosen, which the connect needs.
  getsockname(l, reinterpret_cast<sockaddr*>(&a), &alen);
  listen(l, 1);
  int peer = socket(AF_INET, SOCK_STREAM, 0);
  // Succeeds before anyone accepts: the kernel completes the connection in the listening socket's
  // backlog, so one thread can play both ends.
  ASSERT_EQ(connect(peer, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  int s = accept(l, nullptr, nullptr);
  close(l);
  current_time = fake_now;
  shttpd_add_socket(ctx, s, 1);
  expect_echo_from_loopback(peer);
}

// What the listener accepts: a connection that cannot block the loop, is not inherited by a
// program the process runs, and knows its peer.
TEST_F(Server, AnAcceptedConnectionIsNonBlockingClosedOnExecAndKnowsItsPeer) {
  shttpd_register_uri(ctx, "/TZQ", echo_handler, &echo);
  int port = ehttpd_test::free_port();
  std::string ports = std::to_string(port) + "u";
  // Has to come from malloc, since shttpd_fini frees it.
  ctx->ports = strdup(ports.c_str());
  open_listening_ports(ctx);
  int peer = ehttpd_test::connect_loopback(port);
  ASSERT_GE(peer, 0);
  for (int round = 0; round < 200 && connections() == 0; ++round) shttpd_poll(ctx, 5);
  ASSERT_EQ(connections(), 1);
  // Looked at before the exchange below, which ends the connection and gives its record back.
  conn* c = LL_ENTRY(ctx->connections.next, conn, link);
  EXPECT_TRUE(fcntl(c->rem.chan.sock, F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(fcntl(c->rem.chan.sock, F_GETFD) & FD_CLOEXEC);
  expect_echo_from_loopback(peer);
}

// A request that is there when its connection is accepted is read and answered in the same
// pass of the loop, without another wait in poll().
TEST_F(Server, ARequestWaitingAtTheAcceptIsAnsweredInTheSamePass) {
  shttpd_register_uri(ctx, "/TZQ", echo_handler, &echo);
  int port = ehttpd_test::free_port();
  std::string ports = std::to_string(port) + "u";
  ctx->ports = strdup(ports.c_str());
  open_listening_ports(ctx);
  int peer = ehttpd_test::connect_loopback(port);
  ASSERT_GE(peer, 0);
  std::string req = "POST /TZQ HTTP/1.1\r\nContent-Length: 1\r\n\r\nq";
  ASSERT_EQ(write(peer, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  // A single step has to accept, read, answer and close. The new socket was not part of this poll,
  // so the server marks it readable itself; if it waited for another poll, the connection would
  // still be counted below.
  shttpd_poll(ctx, 30000);  // the listener is ready at once
  EXPECT_EQ(connections(), 0);
  fcntl(peer, F_SETFL, O_NONBLOCK);
  char buf[256];
  ssize_t n = read(peer, buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "HTTP/1.1 200 OK\r\n\r\nq");
  close(peer);
}

// Connection records are used again: nothing of an earlier connection (a request cut short, a
// request of another buffer size) reaches the next one.
TEST_F(Server, AConnectionAfterOthersStartsClean) {
  shttpd_register_uri(ctx, "/TZQ", echo_handler, &echo);
  struct Row {
    const char* name;
    size_t buf_size;  // 0: the default
    std::string request, answer;
  };
  const std::string post = "POST /TZQ HTTP/1.1\r\nContent-Length: 1\r\n\r\n";
  const Row rows[] = {
      {"a request cut short", 0, "POST /TZQ HTTP/1.1\r\nContent-Len", ""},
      {"the next one whole", 0, post + "a", "HTTP/1.1 200 OK\r\n\r\na"},
      {"a smaller buffer", 4096, post + "b", "HTTP/1.1 200 OK\r\n\r\nb"},
      {"a header block filling the smaller one", 4096, std::string(5000, 'G'),
       error_answer(400, "Request is too big")},
      {"the default again", 0, post + "c", "HTTP/1.1 200 OK\r\n\r\nc"},
  };
  // The order of rows matters. A record freed at one buffer size is kept for the next connection
  // of that size, so the second row can get the record the cut-short request left behind. Freeing
  // a 4,096-byte record drops the kept ones of the default size, and the last row goes back to
  // that size.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    echo = Echo{};
    ctx->io_buf_size = r.buf_size;
    int peer = connect_pair();
    ASSERT_EQ(write(peer, r.request.data(), r.request.size()), static_cast<ssize_t>(r.request.size()));
    if (r.answer.empty()) {
      // Lets the server take in the partial head before the peer closes, so the record really
      // holds leftovers when it is released.
      for (int i = 0; i < 3; ++i) shttpd_poll(ctx, 5);
      close(peer);
      for (int round = 0; round < 200 && connections() > 0; ++round) shttpd_poll(ctx, 5);
      EXPECT_EQ(connections(), 0);
      continue;
    }
    EXPECT_EQ(drain(peer), r.answer);
    EXPECT_EQ(connections(), 0);
  }
}

TEST_F(Server, WithEverySlotInUseTheNextConnectionIsClosedAndOthersServed) {
  // Fill the set up to its limit with placeholder descriptors, then free one slot for the
  // connection that is served.
  // poll() takes no more slots than the process may have descriptors.
  rlimit lim{};
  // Kept so the process's limit can be put back at the end for the tests that follow.
  getrlimit(RLIMIT_NOFILE, &lim);
  rlimit raised{POLL_SET_MAX + 256, POLL_SET_MAX + 256};
  if (setrlimit(RLIMIT_NOFILE, &raised) != 0) GTEST_SKIP() << "cannot raise the descriptor limit";
  int filler = open("/dev/null", O_RDONLY);
  // The same descriptor may sit in many slots; they only have to be occupied. The loop ends when
  // no slot is given any more.
  while (get_poll_index(filler) >= 0) {
  }
  ASSERT_EQ(poll_fd_set.size, POLL_SET_MAX);
  CapturingStderr err;
  int refused = connect_pair();
  EXPECT_NE(err.text().find("add_socket: get_poll_index: maximum connections reached\n"),
            std::string::npos);
  char c;
  // End of file without a single byte: a connection that finds no slot gets no HTTP answer.
  EXPECT_EQ(read(refused, &c, 1), 0) << "closed at once";
  close(refused);
  EXPECT_EQ(connections(), 0);
  // Gives back the slots from 100 on; the first 100 go on holding the filler, so the request below
  // is served next to them.
  for (int i = 100; i < POLL_SET_MAX; ++i) put_poll_index(i);
  shttpd_register_uri(ctx, "/TZQ", echo_handler, &echo);
  EXPECT_EQ(exchange("POST /TZQ HTTP/1.1\r\nContent-Length: 1\r\n\r\nq"), "HTTP/1.1 200 OK\r\n\r\nq");
  close(filler);
  setrlimit(RLIMIT_NOFILE, &lim);
}

// In a child of its own: the listener and the exhausted descriptor table are the process's.
TEST_F(Server, WithDescriptorsExhaustedAcceptDoesNotSpinAndServesAgainAfterwards) {
  // The body's return value becomes the child's exit status. Each failing step has its own number,
  // which the final check prints.
  int status = run_in_child([&] {
    shttpd_register_uri(ctx, "/TZQ", echo_handler, &echo);
    int port = ehttpd_test::free_port();
    std::string ports = std::to_string(port) + "u";
    ctx->ports = strdup(ports.c_str());
    open_listening_ports(ctx);
    shttpd_poll(ctx, 0);  // holds the spare descriptor
    // Created while descriptors are still to be had; below, connecting needs no new one.
    int refused = socket(AF_INET, SOCK_STREAM, 0);
    auto err = std::make_unique<CapturingStderr>();  // its file is opened while there are some
    std::vector<int> taken;
    for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;) taken.push_back(fd);
    if (errno != EMFILE) return 2;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(refused, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 3;
    // The accept fails with EMFILE. The server then closes its spare descriptor, accepts the
    // pending connection with the number that became free, closes it and takes the spare again.
    shttpd_poll(ctx, 1000);
    std::string logged = err->text();
    err.reset();
    if (logged.find("accept: " + std::string(strerror(EMFILE)) + ": connection closed") ==
        std::string::npos)
      return 4;
    char c;
    if (read(refused, &c, 1) != 0) return 5;  // the pending connection was accepted and closed
    close(refused);
    // Nothing is pending any more: the listening socket no longer wakes the loop.
    pollfd p{poll_fd_set.fds[poll_fd_set.lp[0].pos].fd, POLLIN, 0};
    // With a timeout of 0 this only asks: a connection still pending would make the listener
    // readable and return 1, and the server loop would then wake again and again.
    if (poll(&p, 1, 0) != 0) return 6;
    // Given back so that the second half can show the server accepting and answering normally
    // again.
    for (int fd : taken) close(fd);
    int peer = ehttpd_test::connect_loopback(port);
    if (peer < 0) return 7;
    std::string req = "POST /TZQ HTTP/1.1\r\nContent-Length: 1\r\n\r\nq";
    if (write(peer, req.data(), req.size()) != static_cast<ssize_t>(req.size())) return 8;
    return drain(peer) == "HTTP/1.1 200 OK\r\n\r\nq" ? 0 : 9;
  });
  EXPECT_TRUE(exited_zero(status)) << "check " << WEXITSTATUS(status);
}

TEST(Handlers, PatternsMatchWithoutBacktracking) {
  struct Row {
    const char* pattern;
    const char* uri;
    int match;
  } rows[] = {
      {"/a*c", "/abc", 1},       {"/a*c", "/abcbc", 0}, {"/admin/*", "/admin/x/y", 1},
      {"/TZQ", "/TZQ", 1},       {"/TZQ", "/TZQ/", 0},  {"/a**", "/abc", 1},
      {"/a*d", "/abc", 0},       {"*", "", 1},
  };
  // A star runs to the first occurrence of the character after it and never tries a later one. In
  // "/abcbc" the star of "/a*c" covers the first b, c matches, and the remaining "bc" makes it 0,
  // where a backtracking matcher would say 1.
  for (const Row& r : rows) {
    EXPECT_EQ(match_regexp(r.pattern, r.uri), r.match) << r.pattern << " " << r.uri;
  }
}

TEST(Handlers, FormVariablesAreFoundWholeAndDecoded) {
  char v[32];
  const char* t1 = "ba=1&a=2";
  // The name has to match as a whole: the a that ends "ba" is passed over, and the value is 2, not
  // 1. The result is the value's length, or -1 when the name is absent.
  EXPECT_EQ(shttpd_get_var("a", t1, static_cast<int>(strlen(t1)), v, sizeof v), 1);
  EXPECT_STREQ(v, "2");
  const char* t2 = "a=x%20y+z";
  // Names are compared without regard to case, and both "%20" and "+" become blanks, so the
  // decoded value has 5 characters.
  EXPECT_EQ(shttpd_get_var("A", t2, static_cast<int>(strlen(t2)), v, sizeof v), 5);
  EXPECT_STREQ(v, "x y z");
  EXPECT_EQ(shttpd_get_var("c", t1, static_cast<int>(strlen(t1)), v, sizeof v), -1);
  char small[4];
  // "%41" becomes A; the cut-off "%4" is no escape and is copied as it stands. The 3 characters
  // and the closing NUL just fill the 4 bytes, which is also why "abcdef" is cut to 3.
  EXPECT_EQ(url_decode("%41%4", 5, small, sizeof small), 3);
  EXPECT_STREQ(small, "A%4");
  EXPECT_EQ(url_decode("abcdef", 6, small, sizeof small), 3);
}

TEST(Handlers, PrintfCutsToTheFreeSpaceLessOne) {
  char out[8];
  shttpd_arg arg{};
  arg.out = ubuf{out, 8, 0};
  EXPECT_EQ(shttpd_printf(&arg, "%s", "0123456789"), 7u);
  EXPECT_EQ(arg.out.num_bytes, 7);
  EXPECT_EQ(shttpd_printf(&arg, "x"), 0u) << "one byte left: nothing fits beside the NUL";
  // Two bytes are free again. shttpd_printf_str fills both, so unlike shttpd_printf it keeps none
  // back for a NUL.
  arg.out.num_bytes = 6;
  EXPECT_EQ(shttpd_printf_str(&arg, "abcdef"), 2u);
  EXPECT_EQ(shttpd_printf_str(&arg, "z"), 0u);
}

// The access log of the fixture's context, read back.
class AccessLog : public Server {
 protected:
  void SetUp() override {
    // Comes first because it creates the context the log is attached to.
    Server::SetUp();
    char tmpl[] = "/tmp/shttpd_access.XXXXXX";
    int fd = mkstemp(tmpl);
    path_ = tmpl;
    ctx->access_log = fdopen(fd, "w");
    shttpd_register_uri(ctx, "/TZQ", echo_handler, &echo);
  }
  void TearDown() override {
    // Closes the log through shttpd_fini, which may still log connections left open, so the file
    // is removed only afterwards.
    Server::TearDown();
    unlink(path_.c_str());
  }
  std::string text() {
    // The server writes through the same buffered stream; without the flush the file could still
    // be empty when it is read here.
    fflush(ctx->access_log);
    FILE* f = fopen(path_.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
  }
  std::string path_;
};

bool ends_with(const std::string& s, const std::string& end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

TEST_F(AccessLog, AFinishedPostWithoutOptionalHeadersUsesTheDefaults) {
  std::string answer = exchange("POST /TZQ HTTP/1.1\r\nContent-Length: 2\r\n\r\nab");
  ASSERT_EQ(answer, "HTTP/1.1 200 OK\r\n\r\nab");
  std::string line = text();
  EXPECT_EQ(line.find("- - - ["), 0u) << line << " (no peer address, no user)";
  EXPECT_NE(line.find(" +0000] \"POST /TZQ HTTP/1.1 "), std::string::npos) << line;
  // The logged size covers the whole answer with its status line: 15 bytes, 4 for the line ends
  // and 2 of body make 21.
  std::string tail = "op=unknown from=- namespace=fxq\" 200 " + std::to_string(answer.size()) + " - -\n";
  EXPECT_TRUE(ends_with(line, tail)) << line;
}

TEST_F(AccessLog, AGetWritesNothing) {
  exchange("GET /TZQ HTTP/1.1\r\n\r\n");
  EXPECT_EQ(text(), "");
}

TEST_F(AccessLog, HeaderValuesAreEscapedSoNoneStartsALine) {
  // The bare carriage returns do not end a header line here, so they reach the logged values and
  // have to be escaped there. The namespace header is logged as sent, although it does not choose
  // the request's namespace.
  exchange("POST /TZQ HTTP/1.1\r\nUser-Agent: a\rb\"c\\d\r\nReferer: r\r\n"
           "X-FXQ-Operation: op\rX\r\nX-FXQ-Namespace: ns\r\nX-FXQ-OnBehalf-Ip: 10.0.0.1\r\n\r\n");
  std::string line = text();
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
  EXPECT_EQ(line.find('\r'), std::string::npos) << line;
  EXPECT_TRUE(ends_with(line, "op=op\\x0dX from=10.0.0.1 namespace=ns\" 200 19 \"r\" \"a\\x0db\\\"c\\\\d\"\n"))
      << line;
}

TEST(AccessLine, TheUserIsTheAuthenticatedPrincipalAndAnOnBehalfUserAnExtraField) {
  shttpd_ctx* ctx = shttpd_new_context();
  // Built by hand and never linked into the context's list. shttpd_fini therefore does not
  // disconnect it, which would free its request, here an array on the stack.
  conn c{};
  c.ctx = ctx;
  c.method = 1;
  c.status = 200;
  char request[] = "POST /TZQ HTTP/1.1";
  c.request = request;
  const char* user = "alice@corp.qx";
  const char* obu = "mallory\nfake line";
  c.ch.user.v_vec = vec{user, static_cast<int>(strlen(user))};
  c.ch.obu.v_vec = vec{obu, static_cast<int>(strlen(obu))};
  char line[1024] = {};
  FILE* f = fmemopen(line, sizeof line, "w");
  log_access(f, &c);
  // What was logged reaches `line` only when the stream is flushed or closed.
  fclose(f);
  std::string text = line;
  EXPECT_EQ(text.find("- - alice@corp.qx ["), 0u) << text;
  EXPECT_TRUE(ends_with(text, " - - obu=\"mallory\\x0afake line\"\n")) << text;
  c.ch.user.v_vec = vec{nullptr, 0};
  // Cleared so that nothing of the first line can be taken for part of the second.
  memset(line, 0, sizeof line);
  f = fmemopen(line, sizeof line, "w");
  log_access(f, &c);
  fclose(f);
  EXPECT_EQ(std::string(line).find("- - - ["), 0u) << "an on-behalf user alone is no user: " << line;
  shttpd_fini(ctx);
}

TEST(ErrorLog, ALoggedErrorOfAConnectionGoesToItsErrorLog) {
  shttpd_ctx* ctx = shttpd_new_context();
  char buf[1024] = {};
  // The context owns this stream and shttpd_fini closes it, so the test only flushes it and `buf`
  // has to outlive the context.
  ctx->error_log = fmemopen(buf, sizeof buf, "w");
  conn c{};
  c.ctx = ctx;
  c.sa.u.sin.sin_family = AF_INET;
  c.sa.u.sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  char request[] = "POST /TZQ HTTP/1.1";
  c.request = request;
  current_time = 0;
  elog(E_LOG, &c, "bad %d", 7);
  fflush(ctx->error_log);
  std::string line = buf;
  // Guards the index below: were nothing logged, the test stops here. The date between the
  // brackets is not compared.
  ASSERT_GT(line.size(), 2u);
  EXPECT_EQ(line[0], '[');
  EXPECT_TRUE(ends_with(line, "] [error] [client 127.0.0.1] \"POST /TZQ HTTP/1.1\" bad 7\n")) << line;
  shttpd_fini(ctx);
}

// A fatal error does not return to its caller, so it runs in a child process. Without a connection
// its message goes to standard error, where EXPECT_EXIT looks for it.
TEST(ErrorLog, AFatalErrorEndsTheProcessWithStatus1) {
  EXPECT_EXIT(elog(E_FATAL, nullptr, "fatal"), ::testing::ExitedWithCode(1), "fatal");
}

}  // namespace
