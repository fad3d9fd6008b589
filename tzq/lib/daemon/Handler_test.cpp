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
#include "lib/primitives/HXCStrBuffer.h"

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

// A body past the common ceiling of a text (a peer's snapshot of a large model) is taken in
// whole, up to the intake's own limit.
TEST_F(HandlerTest, ABodyPastTheCommonCeilingIsTakenInWhole) {
  const std::string body = kTags + std::string(HXCStrBuffer::kMaxBytes * 2, ' ');
  FakeConnection fc(1, static_cast<long long>(body.size()));
  for (size_t at = 0; at < body.size(); at += 65536) {
    const std::string chunk = body.substr(at, 65536);
    EXPECT_EQ(fc.call(chunk, at + chunk.size() < body.size()), "");
    EXPECT_EQ(fc.consumed, static_cast<int>(chunk.size()));
    ASSERT_FALSE(fc.ended);
  }
  tzqd::answer_requests();
  std::string written;
  for (int i = 0; i < 100 && !fc.ended; ++i) written += fc.call("", false);
  ASSERT_TRUE(fc.ended);
  const std::string status = "HTTP/1.1 200 OK\r\n\r\n";
  ASSERT_EQ(written.compare(0, status.size(), status), 0) << written;
  EXPECT_EQ(daemon_testing::Answer(written.substr(status.size())).ids(), (std::vector<int>{30101}));
}

struct HandlerModelTest : ::testing::Test {
  model_testing::LogRecorder logs;
  model_testing::BusinessModelScope model;
  void TearDown() override {
    tzqd::release_intake();
    HXCStrBuffer::set_answer_max_bytes(HXCStrBuffer::kAnswerMaxBytes);
  }
  // The whole answer to `request` from root on this host.
  std::string ask(const std::string& request) {
    FakeConnection fc(1, static_cast<long long>(request.size()));
    fc.call(request, false);
    tzqd::answer_requests();
    std::string written;
    for (int i = 0; i < 100000 && !fc.ended; ++i) written += fc.call("", false, 65536);
    return written;
  }
};

// An answer that cannot be built (a dump past its builder's ceiling, lowered here to reach it
// with a small model) is its error record under a failure status, never "error" or a cut text
// under 200; the same dump under the answers' own ceiling is whole, under 200.
TEST_F(HandlerModelTest, AnAnswerThatCannotBeBuiltIsSentWithAFailureStatus) {
  std::string groups, members;
  for (int i = 0; i < 600; ++i) {
    groups += std::string(i != 0 ? ", " : "") + "{\"GroupName\": \"g" + std::to_string(i) +
              "\", \"ClusterName\": \"local\"}";
    members += std::string(i != 0 ? ", " : "") + "\"local:g" + std::to_string(i) + "\"";
  }
  model_testing::BusinessModelScope::snapshot(
      "{\"Clusters\": [{\"ClusterUUID\": \"e4774cdd-0000-4000-8000-a0793f86414e\", \"Name\": \"local\"}], \"ServiceGroups\": [" +
      groups + "], \"Tessarines\": [{\"Name\": \"X\", \"ServiceGroupList\": [" + members +
      "], \"ControllerCluster\": \"local\"}]}");
  const std::string dump =
      "{\"OperationType\":\"-dump\",\"ObjectType\":\"ObjectCache\",\"CLIOperation\":1}";
  HXCStrBuffer::set_answer_max_bytes(HXCStrBuffer::kMaxBytes);
  const std::string failed = ask(dump);
  const std::string status500 = "HTTP/1.1 500 Internal Server Error\r\n\r\n";
  ASSERT_EQ(failed.compare(0, status500.size(), status500), 0) << failed.substr(0, 200);
  daemon_testing::Answer record(failed.substr(status500.size()));
  EXPECT_EQ(record.ids(), (std::vector<int>{40129})) << failed;
  EXPECT_EQ(record.exit_code, -1) << "an error record without an exit code";

  HXCStrBuffer::set_answer_max_bytes(HXCStrBuffer::kAnswerMaxBytes);
  const std::string whole = ask(dump);
  const std::string status200 = "HTTP/1.1 200 OK\r\n\r\n";
  ASSERT_EQ(whole.compare(0, status200.size(), status200), 0) << whole.substr(0, 200);
  EXPECT_GT(whole.size(), HXCStrBuffer::kMaxBytes);
  EXPECT_NE(whole.find("\"local:g599\""), std::string::npos);
  EXPECT_EQ(whole.back(), '}');
  // Answers that are no failure keep their 200.
  const std::string tags = ask(kTags);
  EXPECT_EQ(tags.compare(0, status200.size(), status200), 0) << tags;
}

}  // namespace
