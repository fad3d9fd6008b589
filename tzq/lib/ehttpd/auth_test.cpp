// Request authentication: the Base64 coding against RFC 4648, the principal and password
// helpers, and the gate in a server child on a plain and a TLS port with curl as the client.
// The server is the real authentication library reached through its loader over a test
// profile; the client certificate is the test PKI's "client" credential of domain
// "tzq_domain@client".
#include "lib/ehttpd/auth.h"

#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "lib/commoncmd/HostConfig.h"
#include "lib/ehttpd/base64.h"
#include "lib/ehttpd/embedded.h"
#include "lib/ehttpd/listeners.h"
#include "lib/ehttpd/options.h"
#include "lib/ehttpd/qx_vector.h"
#include "lib/ehttpd/shttpd.h"
#include "lib/ehttpd/gate_test_support.h"
#include "lib/ehttpd/tls_test_support.h"
#include "lib/platform/unix/PlatformTesting.h"
#include "lib/security/authz.h"
#include "pki/qlns_testpki.h"

namespace {

namespace tp = qlns::testpki;
using namespace ehttpd_test;

TEST(Base64, Rfc4648VectorsBothWays) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, coded] : vectors) {
    char text[16];
    EXPECT_EQ(static_cast<int>(strlen(coded)),
              base64_encode(text, sizeof text, reinterpret_cast<const unsigned char*>(plain), strlen(plain)));
    EXPECT_STREQ(coded, text);
    unsigned char bytes[16];
    const int n = base64_decode(bytes, sizeof bytes, coded, strlen(coded));
    EXPECT_EQ(std::string(plain), std::string(reinterpret_cast<char*>(bytes), static_cast<size_t>(n > 0 ? n : 0)));
  }
}

TEST(Base64, DecodingSkipsOuterBlanksAndRefusesWhatIsNotBase64) {
  unsigned char b[16];
  EXPECT_EQ(3, base64_decode(b, sizeof b, " \tZm9v\r\n", 8));
  EXPECT_EQ(-1, base64_decode(b, sizeof b, "Zm9", 3)) << "length not a multiple of four";
  EXPECT_EQ(-1, base64_decode(b, sizeof b, "Zm9\xc3", 4)) << "a byte above 127";
  EXPECT_EQ(-1, base64_decode(b, sizeof b, "Zm.v", 4)) << "outside the alphabet";
  EXPECT_EQ(-1, base64_decode(b, 2, "Zm9v", 4)) << "destination too small";
  char t[4];
  EXPECT_EQ(-1, base64_encode(t, sizeof t, reinterpret_cast<const unsigned char*>("f"), 1));
}

TEST(Principals, NamesUserPasswordsGroupsAndRoot) {
  auto uton = [](const char* t, const char* d, const char* n) {
    char* s = sec_uton(t, d, n);
    std::string out = s ? s : "(null)";
    free(s);
    return out;
  };
  EXPECT_EQ("alice", uton("localhost", "lh", "alice"));
  EXPECT_EQ("0f1e@tzq_domain@cfg.qx", uton("qx", "tzq_domain@cfg", "0f1e"));
  char user[64], password[64];
  parse_authorization("alice:se:cret", user, sizeof user, password, sizeof password);
  EXPECT_STREQ("alice", user);
  EXPECT_STREQ("se:cret", password);
  parse_authorization("bob", user, sizeof user, password, sizeof password);
  EXPECT_STREQ("bob", user);
  EXPECT_STREQ("", password);

  EXPECT_EQ(1, isRoot(nullptr, "root"));
  EXPECT_EQ(0, isRoot(nullptr, "no-such-user-here"));

  conn c{};
  EXPECT_EQ(0, get_groups(&c, "no-such-user-here"));
  EXPECT_EQ(nullptr, c.groups);
  ASSERT_EQ(1, get_groups(&c, "root"));
  ASSERT_NE(nullptr, c.groups);
  struct group* g = getgrgid(0);
  ASSERT_NE(nullptr, g);
  bool primary = false;
  for (s32 i = 0; i < qx_vector_size(c.groups); ++i)
    primary = primary || strcmp(static_cast<const char*>(qx_vector_at(c.groups, i)), g->gr_name) == 0;
  EXPECT_TRUE(primary) << "the primary group is among them";
  qx_vector_destroy(c.groups);
}

TEST(Principals, TheWorldRoleNeedsNoCredentialsAndAPrefixOfItDoes) {
  shttpd_ctx* ctx = shttpd_new_context();
  conn c{};
  c.ctx = ctx;
  c.role.ptr = "world";
  c.role.len = 5;
  EXPECT_EQ(1, check_authorization(&c, nullptr));
  for (const char* r : {"worl", "worlds"}) {
    c.role.ptr = r;
    c.role.len = static_cast<int>(strlen(r));
    EXPECT_EQ(0, check_authorization(&c, nullptr)) << r;
  }
  shttpd_fini(ctx);
}

// The handler of the gated server: the principal the request came from.
void whoami(shttpd_arg* arg) {
  arg->in.num_bytes = arg->in.len;
  if (arg->flags & SHTTPD_MORE_POST_DATA) return;
  const char* u = shttpd_get_env(arg, "REMOTE_USER");
  shttpd_printf(arg, "HTTP/1.1 200 OK\r\n\r\nuser=%s", u != nullptr ? u : "(none)");
  arg->flags |= SHTTPD_END_OF_OUTPUT;
}

constexpr const char* kClientPrincipal = "client@tzq_domain@client.qx";

class Gate : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(profiles().made);
    mkdir((root / "admin").c_str(), 0755);
    // Basic logins of alice with "secret" pass the local host check.
    ASSERT_TRUE(install_test_plugin(libs));
    server.env = {{"TESTPLUG_ACCEPT", "alice:secret"}, {"TESTPLUG_GROUPS", "staff"},
                  {"KQR_LOG", "3:" + (logs / "library.log")}};
    server.lib_dir = libs.path();
    server.scratch = scratch.path();
    server.handler = whoami;
    const std::string error_log = log_path, role_root = root.path();
    // The server's own credential, with the proxy right, may check web credentials.
    const std::string proxy = read_text(profiles().file("proxy.pem"));
    server.configure = [=](shttpd_ctx* ctx) {
      turn_gate_on(ctx, role_root, proxy);
      ctx->error_log = fopen(error_log.c_str(), "a");
      setvbuf(ctx->error_log, nullptr, _IONBF, 0);
    };
    ASSERT_TRUE(server.start(profiles(), home));
  }
  void admins(const std::string& lines) { ASSERT_TRUE(write_text(root / "admin/.dremxaccess", lines, 0644)); }

  // curl's answer (headers and body) to a POST of "/TZQ"; TLS unless plain.
  std::string curl(std::vector<std::string> extra, bool plain = false, bool cert = false) {
    const Profiles& p = profiles();
    std::vector<std::string> argv{"curl", "-sS", "-i", "--data-binary", "ab"};
    if (!plain) {
      // The daemon's certificate names its cluster, not a host name: the chain is checked
      // against the authorities, the name is not.
      for (const char* a : {"--cacert"}) argv.push_back(a);
      argv.push_back(p.file("ca.pem"));
      argv.push_back("-k");
    }
    if (cert) {
      argv.insert(argv.end(), {"--cert", p.file("client.pem"), "--key", p.file("client-key.pem")});
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back((plain ? "http://127.0.0.1:" + std::to_string(server.plain)
                          : "https://127.0.0.1:" + std::to_string(server.tls)) + "/TZQ");
    tp::ToolResult r = tp::run_tool(argv);
    return r.out.empty() ? r.err : r.out;  // curl's own error when nothing was answered
  }
  // The test PKI's web credential as a browser behind the proxy presents it.
  static std::string web_cert_header() {
    const std::string web = read_text(profiles().file("web.pem"));
    std::vector<char> text(web.size() * 2 + 8);
    base64_encode(text.data(), text.size(), reinterpret_cast<const unsigned char*>(web.data()), web.size());
    return std::string("Authorization: X-Web-Cert ") + text.data();
  }
  std::string basic(const std::string& user_password) {
    char text[256];
    base64_encode(text, sizeof text, reinterpret_cast<const unsigned char*>(user_password.data()), user_password.size());
    return std::string("Authorization: Basic ") + text;
  }

  TempDir home, root, logs, libs, scratch;
  std::string log_path = logs / "error.log";
  ServerChild server;
};

std::string host_name() {
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  return host;
}

const std::string kForbidden = "HTTP/1.1 403 Forbidden\r\n\r\n403 Forbidden";

std::string challenge() {
  return "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"" + host_name() +
         "\"\r\n\r\n <html><head> <title>401 Authorization Required</title> </head><body> "
         "<h1>Authorization Required</h1> <p>This server could not verify that you are "
         "authorized to access the document requested.  Either you supplied the wrong "
         "credentials (e.g., bad password), or your browser doesn't understand how to supply "
         "the credentials required.</p> </body></html>\r\n";
}

TEST_F(Gate, ACertificateListedForTheRoleIsServedAndOnlyItCounts) {
  admins(std::string(kClientPrincipal) + ":user\n");
  EXPECT_EQ(std::string("HTTP/1.1 200 OK\r\n\r\nuser=") + kClientPrincipal, curl({}, false, true));
  // A password beside the certificate is not looked at.
  EXPECT_EQ(std::string("HTTP/1.1 200 OK\r\n\r\nuser=") + kClientPrincipal,
            curl({"-H", basic("alice:wrong")}, false, true));
}

// A broker may issue local-host credentials for any host; only one for this host names a
// local user here. Root listed for the role is served under the first, the other is asked
// again, logged, and never becomes root.
TEST_F(Gate, ALocalHostCertificateNamesALocalUserOnlyWhenIssuedForThisHost) {
  admins("root:user\n");
  const Profiles& p = profiles();
  auto with = [&](const std::string& name) {
    return curl({"--cert", p.file(name + ".pem"), "--key", p.file(name + "-key.pem")});
  };
  EXPECT_EQ(challenge(), with("lhc-elsewhere"));
  const std::string log = read_text(log_path);
  EXPECT_NE(std::string::npos, log.find("local-host credential of [root] for host [elsewhere.example] refused from "
                                        "127.0.0.1"))
      << log;
  EXPECT_EQ("HTTP/1.1 200 OK\r\n\r\nuser=root", with("lhc-here"));
}

TEST_F(Gate, ACertificateNotListedIsForbidden) {
  admins("someone@else.qx:user\n");
  EXPECT_EQ(kForbidden, curl({}, false, true));
}

TEST_F(Gate, WithoutCredentialsTheChallengeIsSent) {
  EXPECT_EQ(challenge(), curl({}));
  EXPECT_EQ(challenge(), curl({}, true)) << "also on the plain port";
  EXPECT_EQ(challenge(), curl({"-H", "Authorization: Negotiate abcdefghijk"})) << "another scheme";
}

TEST_F(Gate, BadBasicValuesAreAskedAgainAndBasicOnThePlainPortIsForbidden) {
  EXPECT_EQ(challenge(), curl({"-H", "Authorization: Basic abc"})) << "too short";
  EXPECT_EQ(challenge(), curl({"-H", "Authorization: Basic !!!!!!!!"})) << "not Base64";
  EXPECT_EQ(challenge(), curl({"-H", basic(std::string(60, 'a') + ":1234")})) << "64 decoded bytes";
  EXPECT_EQ(challenge(), curl({"-H", basic(":secret")})) << "an empty user";
  EXPECT_EQ(kForbidden, curl({"-u", "alice:secret"}, true));
}

TEST_F(Gate, AFailedLoginIsLoggedWithTheUserAndPeerButNotThePassword) {
  admins("alice:user\n");
  EXPECT_EQ(challenge(), curl({"-u", "alice:guessed"}));
  const std::string log = read_text(log_path);
  EXPECT_NE(std::string::npos, log.find("login failed for user [alice] from 127.0.0.1")) << log;
  EXPECT_EQ(std::string::npos, log.find("guessed")) << log;
}

// A user name is the peer's text: its line ends cannot start a forged line of the error log.
TEST_F(Gate, AFailedLoginCannotForgeALogLine) {
  EXPECT_EQ(challenge(), curl({"-H", basic("x\r\n[Sun] [error] forged:pw")}));
  const std::string log = read_text(log_path);
  EXPECT_NE(std::string::npos, log.find("login failed for user [x\\x0d\\x0a[Sun] [error] forged] from 127.0.0.1"))
      << log;
  EXPECT_EQ(std::string::npos, log.find("\n[Sun]")) << log;
  EXPECT_EQ(std::string::npos, log.find('\r')) << log;
}

// The Retry-After seconds of a 429 answer; 0 for any other answer.
int retry_after(const std::string& answer) {
  if (answer.rfind("HTTP/1.1 429 Too Many Requests\r\n", 0) != 0) return 0;
  const size_t at = answer.find("\r\nRetry-After: ");
  return at == std::string::npos ? 0 : atoi(answer.c_str() + at + 15);
}

// After failed logins an address is held back, longer after each, without the password being
// looked at; another address logs in at once, and a right login after the hold clears it.
TEST_F(Gate, FailedLoginsHoldBackTheirAddressAndNoOther) {
  admins("alice:user\n");
  const std::vector<std::string> right = {"-u", "alice:secret"}, wrong = {"-u", "alice:guessed"};
  const std::vector<std::string> other = {"-u", "alice:secret", "--interface", "127.0.0.2"};
  // This test opens some hundreds of TLS connections in a row; on a loaded machine curl has
  // been seen to lose one at its connect, before a byte went over it. Such a connection is
  // tried again (and counted): what is checked is each answer.
  int lost = 0;
  auto curl = [&](const std::vector<std::string>& args) {
    std::string got;
    for (int i = 0; i < 3; ++i) {
      got = this->curl(args);
      if (got.rfind("HTTP/", 0) == 0) break;
      ++lost;
    }
    return got;
  };
  // Wrong passwords until the hold is long enough to be seen on a loaded machine.
  int held = 0, failures = 0;
  const auto holds_until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (held < 4 && std::chrono::steady_clock::now() < holds_until) {
    const std::string got = curl(wrong);
    held = retry_after(got);
    if (held == 0) {
      ASSERT_EQ(challenge(), got);
      ++failures;
    }
    EXPECT_LE(held, 30);
  }
  ASSERT_GE(held, 4) << "after " << failures << " failed logins";
  // Holds of 1 and 2 s come first: a 4-s hold needs three failures at least (more when a
  // loaded machine let a hold end between two attempts).
  EXPECT_GE(failures, 3);
  const std::string got = curl(right);
  EXPECT_GE(retry_after(got), 1) << "the right password is not tried while held: " << got;
  EXPECT_EQ(std::string::npos, got.find("user=alice"));
  EXPECT_EQ("HTTP/1.1 200 OK\r\n\r\nuser=alice", curl(other)) << "another address";
  // Once the hold ends the right password passes and the address starts again from 1 s.
  std::string served;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline && retry_after(served = curl(right)) > 0) {
  }
  EXPECT_EQ("HTTP/1.1 200 OK\r\n\r\nuser=alice", served);
  EXPECT_EQ(challenge(), curl(wrong));
  EXPECT_LE(retry_after(curl(wrong)), 1);
  const std::string log = read_text(log_path);
  size_t lines = 0;
  for (size_t at = 0; (at = log.find("login failed for user [alice]", at)) != std::string::npos; ++at) ++lines;
  EXPECT_LE(lines, static_cast<size_t>(failures + 2)) << "held logins never reach the check";
  EXPECT_LE(lost, 3) << "connections lost at their connect";
}

TEST_F(Gate, ABasicLoginOverTlsPassesWhenTheUserHoldsTheRole) {
  admins("alice:user\n");
  EXPECT_EQ("HTTP/1.1 200 OK\r\n\r\nuser=alice", curl({"-u", "alice:secret"})) << read_text(logs / "library.log");
  // "domain\\user" logs in to that domain; without one, to the local host domain. The library
  // names the domain it was asked for in its log.
  EXPECT_EQ("HTTP/1.1 200 OK\r\n\r\nuser=alice", curl({"-u", "d\\alice:secret"}));
  const std::string lib_log = read_text(logs / "library.log");
  EXPECT_NE(std::string::npos, lib_log.find("user name [alice] domain name [lhd]"));
  EXPECT_NE(std::string::npos, lib_log.find("user name [alice] domain name [d]"));
  // A proven user without the role.
  admins("bob:user\n");
  EXPECT_EQ(kForbidden, curl({"-u", "alice:secret"}));
}

// A web credential is as good as a password to whoever reads it off the wire: like Basic, it
// is refused on the plain port, even for a principal that holds the role. Over TLS it is
// checked against the connection's own credential, which in this PKI has no proxy right, so
// the test authority's web credential is asked again there.
TEST_F(Gate, AWebCredentialOnThePlainPortIsForbidden) {
  const std::string header = web_cert_header();
  admins("webuser@tzq_domain@web.qx:user\n");
  EXPECT_EQ(kForbidden, curl({"-H", header}, true));
  EXPECT_EQ(challenge(), curl({"-H", header}));
}

// Connection after connection, each certificate proves its own principal, however often the
// other came before it.
TEST_F(Gate, EachCredentialKeepsItsOwnPrincipalAcrossConnections) {
  admins(std::string(kClientPrincipal) + ":user\nalice:user\n");
  struct Row {
    const char* name;
    bool cert;
    const char* user;
  };
  const Row rows[] = {{"certificate", true, kClientPrincipal},
                      {"password", false, "alice"},
                      {"certificate again", true, kClientPrincipal},
                      {"password again", false, "alice"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string got = r.cert ? curl({}, false, true) : curl({"-u", "alice:secret"});
    EXPECT_EQ(std::string("HTTP/1.1 200 OK\r\n\r\nuser=") + r.user, got);
  }
  // A principal taken off the list is refused on its next connection.
  admins("alice:user\n");
  EXPECT_EQ(kForbidden, curl({}, false, true));
}

TEST_F(Gate, AnInvalidWebCredentialIsAskedAgain) {
  char text[64];
  base64_encode(text, sizeof text, reinterpret_cast<const unsigned char*>("no credential"), 13);
  EXPECT_EQ(challenge(), curl({"-H", std::string("Authorization: X-Web-Cert ") + text}));
}

}  // namespace
