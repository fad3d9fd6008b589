// The "/TZQ" handler called as the server calls it: a connection of our own with its method,
// declared length, principal and peer address, the body in chunks, a small output buffer.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "lib/common/ModelTesting.h"
#include "lib/daemon/DaemonTesting.h"
#include "lib/daemon/Intake.h"
#include "lib/ehttpd/defs.h"
#include "lib/ehttpd/embedded.h"

namespace {

struct FakeConnection {
  conn c{};
  std::string user;
  explicit FakeConnection(int method, long long length, const char* principal = "root") {
    c.method = method;  // 0 GET, 1 POST
    c.ch.cl.v_big_int = length;
    if (principal != nullptr) {
      user = principal;
      c.ch.user.v_vec.ptr = user.c_str();
      c.ch.user.v_vec.len = static_cast<int>(user.size());
    }
    c.sa.u.sin.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &c.sa.u.sin.sin_addr);
  }
  ~FakeConnection() { free(c.user_name); }

  // One handler call with `chunk` as the input and `room` bytes of output space; what it wrote.
  std::string call(const std::string& chunk, bool more, int room = 4096, bool error = false) {
    std::string out(static_cast<size_t>(room), '\0');
    std::string in = chunk;
    shttpd_arg arg{};
    arg.priv = &c;
    arg.in = {in.data(), static_cast<int>(in.size()), 0};
    arg.out = {out.data(), room, 0};
    arg.flags = (more ? SHTTPD_MORE_POST_DATA : 0) | (error ? SHTTPD_CONNECTION_ERROR : 0);
    tzqd::process_tzq(&arg);
    ended = (arg.flags & SHTTPD_END_OF_OUTPUT) != 0;
    consumed = arg.in.num_bytes;
    return out.substr(0, static_cast<size_t>(arg.out.num_bytes));
  }
  bool ended = false;
  int consumed = 0;
};

struct HandlerTest : ::testing::Test {
  model_testing::LogRecorder logs;
  model_testing::ModelScope model;
  void TearDown() override { tzqd::release_intake(); }
};

const std::string kTags =
    "[{\"OperationType\":\"-addtags\",\"ObjectType\":\"Daemon\",\"CLIOperation\":1,\"ObjectNames\":[\"DBG_4\"]}]";

TEST_F(HandlerTest, TheAnswerFollowsTheBareStatusLineInPiecesAndEndsTheConnection) {
  FakeConnection fc(1, static_cast<long long>(kTags.size()));
  EXPECT_EQ(fc.call(kTags.substr(0, 10), true), "");
  EXPECT_EQ(fc.consumed, 10);
  EXPECT_EQ(fc.call(kTags.substr(10), false), "");
  EXPECT_FALSE(fc.ended);
  EXPECT_EQ(fc.call("", false), "");  // not answered yet
  tzqd::answer_requests();
  std::string written;
  for (int i = 0; i < 100 && !fc.ended; ++i) written += fc.call("", false, 32);
  ASSERT_TRUE(fc.ended);
  const std::string status = "HTTP/1.1 200 OK\r\n\r\n";
  ASSERT_EQ(written.compare(0, status.size(), status), 0) << written;
  daemon_testing::Answer a(written.substr(status.size()));
  EXPECT_EQ(a.exit_code, 0) << written;
  EXPECT_EQ(a.ids(), (std::vector<int>{30101}));
}

TEST_F(HandlerTest, OtherMethodsAndOversizedBodiesAreRefusedBeforeBuffering) {
  FakeConnection get(0, 0);
  EXPECT_EQ(get.call("", false), "HTTP/1.1 405 Method Not Allowed\r\n\r\n");
  EXPECT_TRUE(get.ended);
  FakeConnection big(1, static_cast<long long>(tzqd::kMaxBody) + 1);
  EXPECT_EQ(big.call("{", true), "HTTP/1.1 413 Request Entity Too Large\r\n\r\n");
  EXPECT_TRUE(big.ended);
  tzqd::answer_requests();
  EXPECT_EQ(tzqd::queued_operations(), 0u);
}

TEST_F(HandlerTest, ARequestWithoutAPrincipalIsClosedWithoutAnAnswer) {
  FakeConnection anonymous(1, 2, nullptr);
  EXPECT_EQ(anonymous.call("{}", false), "");
  EXPECT_TRUE(anonymous.ended);
}

TEST_F(HandlerTest, ABodyLongerThanDeclaredIsCutAndAConnectionErrorDropsTheRequest) {
  FakeConnection fc(1, 2);
  fc.call("{}trailing", false);
  tzqd::answer_requests();
  std::string written;
  for (int i = 0; i < 10 && !fc.ended; ++i) written += fc.call("", false);
  EXPECT_NE(written.find("30067"), std::string::npos) << written;

  FakeConnection dropped(1, static_cast<long long>(kTags.size()));
  dropped.call(kTags, false);
  dropped.call("", false, 4096, true);
  tzqd::answer_requests();  // nothing left to answer, nothing touched that was freed
  EXPECT_EQ(dropped.call("", false), "");
}

}  // namespace
