/*
 * Checks the security text functions with literal inputs and expected results, and the default
 * broker lookup with resolver files written to temporary directories. Functions that return a new
 * text are wrapped so that the text is freed as it is compared. Cases that change the environment
 * or the mounts run in a child process, whose exit status brings the verdict back, so the test
 * process itself stays unchanged.
 */
#include "lib/security/securi.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>

#include <string>

#include "lib/platform/unix/PlatformTesting.h"

namespace {

// The length is tested first because an absent part has a null start, from which no string may be
// built.
std::string part(const qx_utstring& u) { return u.len ? std::string(u.str, u.len) : ""; }

std::string taken(char* s) {
  std::string out = s ? s : "<none>";
  free(s);
  return out;
}

TEST(SecurityUri, ReadsSchemesAuthoritiesAndPaths) {
  struct Case {
    const char* text;
    int type;
    const char* broker;
    int port;
    const char* user;
    const char* domain;
    const char* dtype;
  } cases[] = {
      {"qxss:///u/d/t", 1, "", 0, "u", "d", "t"},
      {"qxss://localhost:99/u/d/t", 1, "localhost", 0, "u", "d", "t"},
      {"qxss://b.example:4711/u/d/t", 1, "b.example", 4711, "u", "d", "t"},
      {"qxss://b:x/u", 1, "b", 0, "u", "", ""},
      {"https://b/u//t", 2, "b", 0, "u", "", "t"},
      {"fxq://b", 3, "b", 0, "", "", ""},
      {"os://n", 0, "", 0, "n", "", ""},
      {"plain", 0, "", 0, "plain", "", ""},
  };
  for (const Case& c : cases) {
    qx_security_info s;
    ASSERT_EQ(&s, qx_uri_to_security(c.text, &s));
    // This compares pointers, not characters: the record must refer to the caller's text itself.
    EXPECT_EQ(c.text, s.url);
    EXPECT_EQ(c.type, s.auth_type) << c.text;
    EXPECT_EQ(c.broker, part(s.broker)) << c.text;
    EXPECT_EQ(c.port, s.port) << c.text;
    EXPECT_EQ(c.user, part(s.user)) << c.text;
    EXPECT_EQ(c.domain, part(s.domain_name)) << c.text;
    EXPECT_EQ(c.dtype, part(s.domain_type)) << c.text;
    EXPECT_EQ(0u, s.password.len);
  }
  qx_security_info s;
  EXPECT_EQ(nullptr, qx_uri_to_security(nullptr, &s));
}

TEST(SecurityUri, WritesKindOneAndOtherKinds) {
  // The port 99 disappears along with localhost, and the third slash is the one written before the
  // user.
  EXPECT_EQ("qxss:///u/d/t", taken(qx_security_to_uri(1, "localhost", 99, "u", "d", "t")));
  EXPECT_EQ("qxss://b:7/u/d/t", taken(qx_security_to_uri(1, "b", 7, "u", "d", "t")));
  EXPECT_EQ("qxss://b/u", taken(qx_security_to_uri(1, "b", 0, "u", nullptr, nullptr)));
  EXPECT_EQ("u", taken(qx_security_to_uri(0, "b", 7, "u", "d", "t")));
}

TEST(SecurityUri, ReadsDomainForm) {
  qx_domain_info d;
  ASSERT_EQ(&d, qx_uri_to_domain("qxss://host:88/x", &d));
  EXPECT_EQ("qxss", part(d.qualifier));
  EXPECT_EQ("host", part(d.domain));
  EXPECT_EQ(88, d.port);
  // "qxss:/host" has a colon but no "://" after the scheme, and "host" has no colon at all.
  EXPECT_EQ(nullptr, qx_uri_to_domain("qxss:/host", &d));
  EXPECT_EQ(nullptr, qx_uri_to_domain("host", &d));
}

TEST(SecurityUri, ComparesWithAndWithoutHosts) {
  // The last argument 1 is QX_SEC_CMP_HOST: the hosts count but the ports do not. With 0, further
  // down, b and c:9 compare equal because the paths match.
  EXPECT_EQ(1, qx_isequal_sec_uri("qxss://b:1/u/d/t", "qxss://b:2/u/d/t", 1));
  EXPECT_EQ(0, qx_isequal_sec_uri("qxss://b/u/d/t", "qxss://c/u/d/t", 1));
  EXPECT_EQ(0, qx_isequal_sec_uri("qxss://b/u/d/t", "qxss://b/v/d/t", 1));
  EXPECT_EQ(1, qx_isequal_sec_uri("os://n", "n", 1));
  EXPECT_EQ(1, qx_isequal_sec_uri("qxss://b/u/d/t", "qxss://c:9/u/d/t", 0));
  EXPECT_EQ(0, qx_isequal_sec_uri("qxss://b/u/d/t", "qxss://b/u/d/x", 0));
  EXPECT_EQ(0, qx_isequal_sec_uri("a", nullptr, 0));
  const char* same = "x";
  EXPECT_EQ(1, qx_isequal_sec_uri(same, same, 0));
}

TEST(SecurityUri, OverlayTakesMissingPartsFromTheDefault) {
  // The user text gives only u; broker, port, domain and type come from the default.
  EXPECT_EQ("qxss://b:7/u/d/t", taken(qx_sec_overlay("qxss://b:7/x/d/t", "qxss:///u")));
  // The default's port 7 is used even though the broker is the user's own.
  EXPECT_EQ("qxss://c:7/u/d/t", taken(qx_sec_overlay("qxss://b:7/x/d/t", "qxss://c/u")));
  // "local" is a beginning of "localhost" and so counts as local: port, domain and type of the
  // default are left out.
  EXPECT_EQ("qxss://local/u//localhost", taken(qx_sec_overlay("qxss://b:7/x/d/t", "qxss://local/u")));
  EXPECT_EQ("qxss:///u//localhost", taken(qx_sec_overlay("qxss:///x/d/t", "qxss:///u")));
  EXPECT_EQ("n", taken(qx_sec_overlay("os://m", "os://n")));
  EXPECT_EQ("m", taken(qx_sec_overlay("os://m", "")));
}

// Domains one and two both count as primary, since "trueish" begins with "true"; three does not.
const char kResolv[] =
    "[domains]\none = x;\nthree = x;\ntwo = x;\n"
    "[one]\nprimary = true;\nprimary_broker = \"qxss://b1/u/one/qx\";\n"
    "[three]\nprimary = false;\nprimary_broker = \"qxss://b3/u/three/qx\";\n"
    "[two]\nprimary = trueish;\nprimary_broker = \"qxss://b2/u/two/qx\";\n";

TEST(SecurityUri, DefaultUserIsTheLastPrimaryDomainsBroker) {
  TempDir dir;
  write_text(dir / "r.conf", kResolv);
  // The broker of one is taken first, three is passed over, and two then replaces it, giving b2.
  EXPECT_EQ("qxss://b2/u/two/qx", taken(get_default_user((dir / "r.conf").c_str())));
  EXPECT_EQ("<none>", taken(get_default_user((dir / "missing").c_str())));
  // The section header is not closed, so the file cannot be opened as a resolver file and there is
  // no result.
  write_text(dir / "bad.conf", "[domains\n");
  EXPECT_EQ("<none>", taken(get_default_user((dir / "bad.conf").c_str())));
  const int status = run_in_child([&] {
    // Set in the child, the variable cannot reach the other tests.
    setenv("FXQ_RESOLV", (dir / "r.conf").c_str(), 1);
    return taken(get_default_user(nullptr)) == "qxss://b2/u/two/qx" ? 0 : 1;
  });
  EXPECT_TRUE(exited_zero(status));
}

TEST(SecurityUri, DefaultUserReadsTheFixedResolverFile) {
  TempDir dir;
  ASSERT_EQ(0, mkdir((dir / "default").c_str(), 0755));
  write_text(dir / "default/fxq_resolv.conf", kResolv);
  const int status = run_in_child([&] {
    // Mounting needs privileges that the test may lack; exit status 77 tells the parent to skip
    // instead of fail.
    if (unshare(CLONE_NEWNS) != 0) return 77;
    // Mounts must be private before the bind mount is made, or it could spread to the parent's
    // namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
    if (mount((dir / "default").c_str(), "/etc/default", nullptr, MS_BIND, nullptr) != 0) return 77;
    // The variable would take precedence over the fixed path that is to be tested here.
    unsetenv("FXQ_RESOLV");
    return taken(get_default_user(nullptr)) == "qxss://b2/u/two/qx" ? 0 : 1;
  });
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace";
  EXPECT_TRUE(exited_zero(status));
}

}  // namespace
