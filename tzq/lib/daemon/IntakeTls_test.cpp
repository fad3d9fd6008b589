// The intake behind the real server over TLS, with curl as the tool: a server child whose
// "/TZQ" handler is the daemon's, answering between its polls, the request gate on with the
// admin role over a local login ("root") and a client certificate that stands for another
// cluster (its principal opens with the cluster id "client").
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "lib/common/Cluster.h"
#include "lib/commoncmd/HostConfig.h"
#include "lib/daemon/DaemonTesting.h"
#include "lib/daemon/Intake.h"
#include "lib/ehttpd/base64.h"
#include "lib/ehttpd/gate_test_support.h"
#include "lib/ehttpd/tls_test_support.h"
#include "lib/primitives/HashTable.h"
#include "lib/primitives/Log.h"
#include "pki/qlns_testpki.h"

namespace {

namespace tp = qlns::testpki;
using namespace ehttpd_test;

class IntakeTls : public ::testing::Test {
 protected:
  void SetUp() override {
    if (getuid() != 0) GTEST_SKIP() << "needs root";
    ASSERT_TRUE(profiles().made);
    mkdir((root / "admin").c_str(), 0755);
    ASSERT_TRUE(write_text(root / "admin/.dremxaccess",
                           "root:user\nclient@tzq_domain@client.qx:user\n", 0644));
    ASSERT_TRUE(install_test_plugin(libs));
    server.env = {{"TESTPLUG_ACCEPT", "root:secret"}};
    server.lib_dir = libs.path();
    server.scratch = scratch.path();
    server.handler = daemon_testing::intake_handler;
    const std::string role_root = root.path();
    const std::string proxy = read_text(profiles().file("proxy.pem"));
    server.configure = [=](shttpd_ctx* ctx) {
      turn_gate_on(ctx, role_root, proxy);
      daemon_testing::child_model();
      bool exists = false;
      Cluster::create("client", "B", &exists);
    };
    ASSERT_TRUE(server.start(profiles(), home));
  }

  // curl's whole answer to a request of `body`.
  std::string curl(const std::string& body, bool as_cluster_b = false,
                   std::vector<std::string> extra = {}) {
    const Profiles& p = profiles();
    std::vector<std::string> argv{"curl", "-sS", "-i", "--cacert", p.file("ca.pem"), "-k"};
    if (as_cluster_b) {
      argv.insert(argv.end(), {"--cert", p.file("client.pem"), "--key", p.file("client-key.pem")});
    } else {
      char auth[64];
      const std::string pair = "root:secret";
      base64_encode(auth, sizeof auth, reinterpret_cast<const unsigned char*>(pair.data()), pair.size());
      argv.insert(argv.end(), {"-H", std::string("Authorization: Basic ") + auth});
    }
    const std::string file = scratch_body / "body";
    write_text(file, body);
    if (extra.empty()) argv.insert(argv.end(), {"--data-binary", "@" + file});
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("https://127.0.0.1:" + std::to_string(server.tls) + "/TZQ");
    return tp::run_tool(argv).out;
  }

  TempDir home, root, libs, scratch, scratch_body;
  ServerChild server;
};

const std::string kOk = "HTTP/1.1 200 OK\r\n\r\n";
const std::string kTags =
    "{\"OperationType\":\"-addtags\",\"ObjectType\":\"Daemon\",\"CLIOperation\":1,\"ObjectNames\":[\"DBG_5\"]}";

// Whether the answer's body holds a record numbered `id`.
bool has_id(const std::string& answer, int id) {
  if (answer.compare(0, kOk.size(), kOk) != 0) return false;
  for (int got : daemon_testing::Answer(answer.substr(kOk.size())).ids())
    if (got == id) return true;
  return false;
}

TEST_F(IntakeTls, AnswersCarryOnlyTheStatusLineAndAnArrayOfOneIsTheObject) {
  const std::string bare = curl(kTags);
  ASSERT_EQ(bare.compare(0, kOk.size(), kOk), 0) << bare;
  EXPECT_TRUE(has_id(bare, 30101)) << bare;
  EXPECT_EQ(curl("[" + kTags + "]"), bare);
}

TEST_F(IntakeTls, MalformedRequestsGetTheirErrors) {
  struct Row {
    std::string body;
    int id;
  } rows[] = {
      {"hello", 30066},
      {"[]", 30066},
      {"{\"OperationType\":\"-state\"}", 30067},
      {"{\"OperationType\":\"-state\",\"ObjectType\":\"Foo\",\"CLIOperation\":1}", 30069},
  };
  for (const Row& r : rows) {
    std::string answer = curl(r.body);
    EXPECT_EQ(answer.compare(0, kOk.size(), kOk), 0) << r.body << "\n" << answer;
    EXPECT_TRUE(has_id(answer, r.id)) << r.body << "\n" << answer;
  }
}

TEST_F(IntakeTls, OtherMethodsAndOversizedBodiesAreRefused) {
  EXPECT_EQ(curl("", false, {"-X", "GET"}), "HTTP/1.1 405 Method Not Allowed\r\n\r\n");
  std::string big(tzqd::kMaxBody + 1, ' ');
  std::string answer = curl(big);
  EXPECT_EQ(answer.rfind("HTTP/1.1 413 Request Entity Too Large\r\n\r\n", 0), 0u) << answer.substr(0, 200);
}

// A body past the common ceiling of a text (the size of a peer's snapshot of a large model)
// goes through the server and is answered.
TEST_F(IntakeTls, ABodyPastTheCommonCeilingIsAnswered) {
  const std::string answer = curl(kTags + std::string(3 * 262144, ' '));
  ASSERT_EQ(answer.compare(0, kOk.size(), kOk), 0) << answer.substr(0, 200);
  EXPECT_TRUE(has_id(answer, 30101)) << answer.substr(0, 200);
}

TEST_F(IntakeTls, AnotherClustersToolGetsItsViewsButNotTheLogTags) {
  std::string view = curl("{\"OperationType\":\"-state\",\"ObjectType\":\"Foo\",\"CLIOperation\":1}", true);
  EXPECT_TRUE(has_id(view, 30069)) << view;  // past the sender check
  std::string tags = curl(kTags, true);
  EXPECT_TRUE(has_id(tags, 30068)) << tags;
  EXPECT_NE(tags.find("User client does not have access"), std::string::npos) << tags;
}

}  // namespace
