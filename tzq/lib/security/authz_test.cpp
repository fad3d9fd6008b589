/*
 * Exercises role checks and the HTTP handlers that change roles and namespaces, using real access
 * files under a temporary directory. The fixture points a server context's document root at that
 * directory, so a role file written by a test is what is_authorized consults for a connection
 * built by hand. Handlers are called directly with a request body; the tests compare the answer's
 * status line and body, then the file text, the namespace option or the hook calls left behind.
 * Connections belong to the fixture and live until TearDown, which releases what the tests and the
 * checked code attached to them.
 */
#include "lib/security/authz.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/platform/unix/PlatformTesting.h"

namespace {

// A server context with the default namespace on a temporary document root, and connections
// made by hand.
class Roles : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    memset(&ctx, 0, sizeof ctx);
    // The list heads are set up after the memset, which would otherwise wipe them.
    ll_init(&ctx.connections);
    ll_init(&ctx.mime_types);
    ll_init(&ctx.registered_uris);
    ll_init(&ctx.namespaces);
    // ctx.root points into this member, so root must stay unchanged for as long as the context is
    // in use.
    root = dir.path();
    ctx.root = const_cast<char*>(root.c_str());
    info = init_auth_info(&ctx, "", nullptr);
  }
  void TearDown() override {
    // The fixture does not set perms itself; a vector found there was attached while the
    // connection was being checked, and it goes with the connection.
    for (conn* c : conns) {
      if (c->perms) qx_vector_destroy(c->perms);
      if (c->groups) qx_vector_destroy(c->groups);
      delete c;
    }
    free_auth_info(info);
    free_registered_uris(&ctx);
    // The head's next is read afresh on each turn, so an entry has to be unlinked before its
    // memory is freed.
    while (!ll_empty(&ctx.namespaces)) {
      llhead* lp = ctx.namespaces.next;
      ll_del(lp);
      free(LL_ENTRY(lp, nspace, link));
    }
  }

  // The user and role pointers are borrowed, so they must outlive the connection. Group names are
  // duplicated because the vector releases its elements with free. Without groups the field stays
  // null instead of holding an empty vector.
  conn* connection(const char* user, const char* role, std::vector<const char*> groups = {}) {
    conn* c = new conn();
    c->ctx = &ctx;
    c->ns = &ctx.default_ns;
    c->user_name = const_cast<char*>(user);
    c->role.ptr = role;
    c->role.len = static_cast<int>(strlen(role));
    c->method = 1;  // POST
    if (!groups.empty()) {
      c->groups = new_qx_vector(0, free);
      for (const char* g : groups) qx_vector_pushback(c->groups, strdup(g));
    }
    conns.push_back(c);
    return c;
  }

  // Each call makes a fresh connection, so the answer cannot come from what an earlier connection
  // had already settled.
  int allowed(const char* user, const char* role, std::vector<const char*> groups = {}) {
    return is_authorized(connection(user, role, groups));
  }

  // The result of mkdir is ignored so that a test can write the same role twice. A failed
  // ASSERT_TRUE leaves this helper alone; the calling test goes on.
  void role_file(const char* role, const std::string& text, mode_t mode = 0644) {
    mkdir((dir / role).c_str(), 0755);
    ASSERT_TRUE(write_text(dir / role + "/.dremxaccess", text, mode));
  }
  std::string role_text(const char* role) { return read_text(dir / role + "/.dremxaccess"); }

  // Runs a handler on a POST body as `user`; the answer's status line and body.
  std::string call(shttpd_callback_t h, const char* user, const std::string& body, int method = 1) {
    conn* c = connection(user, "admin");
    c->method = method;
    shttpd_arg arg{};
    // The argument takes a writable buffer, hence the copy. For an empty body &in[0] is still
    // valid and points at the terminator.
    std::string in = body;
    char out[2048] = {};
    arg.priv = c;
    arg.user_data = info;
    arg.in.buf = &in[0];
    arg.in.len = static_cast<int>(in.size());
    arg.out.buf = out;
    arg.out.len = sizeof out;
    h(&arg);
    // The handler is called once, so it has to finish its whole answer in that call.
    EXPECT_TRUE(arg.flags & SHTTPD_END_OF_OUTPUT);
    std::string answer(out, static_cast<size_t>(arg.out.num_bytes));
    const size_t eol = answer.find("\r\n");
    const size_t body_at = answer.find("\r\n\r\n");
    // An answer of "HTTP/1.1 200 OK", headers, a blank line and "Success\n" becomes "HTTP/1.1 200
    // OK|Success\n". Without a blank line the part after the bar is empty.
    return answer.substr(0, eol) + "|" + (body_at == std::string::npos ? "" : answer.substr(body_at + 4));
  }

  TempDir dir;
  std::string root;
  shttpd_ctx ctx;
  auth_info* info = nullptr;
  std::vector<conn*> conns;
};

// The word after the colon counts by its beginning and in either case, so "users x" makes a user
// entry and "GROUPS" a group entry. An empty name, a blank before the type and an unknown type
// fail.
TEST(AccessFile, LinesMakeUserAndGroupEntries) {
  struct Case {
    const char* line;
    int ok;
    const char* principal;
    int kind;
  } cases[] = {
      {"n:users x\n", 1, "n", AZ_USER},    {"n:group x\n", 1, "n", AZ_GROUP},
      {"n:GROUPS\n", 1, "n", AZ_GROUP},    {"a@d.qx:user\n", 1, "a@d.qx", AZ_USER},
      {"n:other\n", 0, "", 0},             {"n\n", 0, "", 0},
      {":user\n", 0, "", 0},               {"n: user\n", 0, "", 0},
      {"\n", 0, "", 0},                    {"a:b:user\n", 0, "", 0},
  };
  for (const Case& c : cases) {
    std::string p;
    // Starting at -1 shows whether a successful parse really stored the kind. After a failed parse
    // neither output is looked at.
    int kind = -1;
    EXPECT_EQ(c.ok, parse_access_line(c.line, &p, &kind)) << c.line;
    if (c.ok) {
      EXPECT_EQ(c.principal, p) << c.line;
      EXPECT_EQ(c.kind, kind) << c.line;
    }
  }
}

// Role names are matched with their case: "pub" is 0, while "Pub" gets 2, the same number as
// "TZQ".
TEST(AccessFile, RoleNumbers) {
  EXPECT_EQ(0, get_role_number("pub"));
  EXPECT_EQ(5, get_role_number("system"));
  EXPECT_EQ(2, get_role_number("TZQ"));
  EXPECT_EQ(2, get_role_number("Pub"));
}

TEST_F(Roles, WithoutFilesOnlyTheAdministratorHoldsRolesAndEveryoneHoldsPub) {
  EXPECT_STREQ("root", az_admin_user());
  for (const char* role : {"admin", "operator", "agent", "stgopr", "system", "TZQ", "pub"}) {
    EXPECT_EQ(1, allowed("root", role)) << role;
    // Membership in a group named like the administrator is worth as much as being that user; the
    // staff group below brings nothing beyond pub.
    EXPECT_EQ(1, allowed("u", role, {"root"})) << role;
    EXPECT_EQ(strcmp(role, "pub") == 0 ? 1 : 0, allowed("u", role, {"staff"})) << role;
  }
  EXPECT_EQ(1, allowed("a@d.qx", "pub"));
  // The administrator's name is matched whole and with its case, so neither "ROOT" nor a longer
  // name that begins with "root" passes.
  EXPECT_EQ(0, allowed("ROOT", "admin"));
  EXPECT_EQ(0, allowed("rootsvc", "admin"));
}

TEST_F(Roles, FileEntriesGrantTheirRoleAndAdminGrantsEveryRole) {
  // The lines "ignored" and "x:other" make no entry but do not end the reading either: the domain
  // entry after them still takes effect below.
  role_file("operator", "p:user\nstaff:group extra\nignored\nx:other\nA@D.QX:user\n");
  role_file("admin", "boss:user\n");
  EXPECT_EQ(1, allowed("p", "operator"));
  EXPECT_EQ(0, allowed("p2", "operator"));
  EXPECT_EQ(0, allowed("P", "operator"));          // local names keep their case
  EXPECT_EQ(1, allowed("a@d.qx", "operator"));     // domain principals do not
  EXPECT_EQ(1, allowed("u", "operator", {"staff"}));
  EXPECT_EQ(0, allowed("ignored", "operator"));
  EXPECT_EQ(0, allowed("x", "operator"));
  // boss is listed under admin alone, and no file exists for system or TZQ, so the admin entry is
  // what grants both.
  EXPECT_EQ(1, allowed("boss", "system"));
  EXPECT_EQ(1, allowed("boss", "TZQ"));
  EXPECT_EQ(0, allowed("p", "TZQ"));
  // A domain daemon is not granted through groups where the role lists none, nor for agent.
  role_file("agent", "staff:group\n");
  // Role, group and file are the same in both calls. The ending of the name decides: .qx is
  // refused, .qy is granted.
  EXPECT_EQ(0, allowed("d@x.qx", "agent", {"staff"}));
  EXPECT_EQ(1, allowed("d@x.qy", "agent", {"staff"}));
}

// Three conditions are tried, each on a role of its own: a group-writable file, a directory that
// others may write to, and a symbolic link in place of the file.
TEST_F(Roles, UntrustedRoleFilesAreNotRead) {
  role_file("operator", "p:user\n", 0664);
  EXPECT_EQ(0, allowed("p", "operator"));
  role_file("system", "p:user\n");
  // A separate chmod is used because the mode given to mkdir is cut by the umask.
  ASSERT_EQ(0, chmod((dir / "system").c_str(), 0777));
  EXPECT_EQ(0, allowed("p", "system"));
  // The directory is made by hand, since role_file would put a regular file where the link has to
  // go.
  mkdir((dir / "stgopr").c_str(), 0755);
  write_text(dir / "elsewhere", "p:user\n");
  ASSERT_EQ(0, symlink((dir / "elsewhere").c_str(), (dir / "stgopr/.dremxaccess").c_str()));
  EXPECT_EQ(0, allowed("p", "stgopr"));
  // The same file, once trusted, is read.
  role_file("operator", "p:user\n", 0644);
  EXPECT_EQ(1, allowed("p", "operator"));
}

// The 0666 file is not read, so the grant starts from an empty list. The new text holds q alone,
// and p's line is dropped instead of being carried into a file that will be read.
TEST_F(Roles, GrantRewritesAnUntrustedFileAsTheDaemonsOwn) {
  role_file("operator", "p:user\n", 0666);
  EXPECT_EQ(0, allowed("p", "operator"));
  EXPECT_EQ("HTTP/1.1 200 OK|Success\n", call(az_grant, "root", "role=operator&user=q&type=user"));
  struct stat st;
  ASSERT_EQ(0, stat((dir / "operator/.dremxaccess").c_str(), &st));
  EXPECT_EQ(0644u, st.st_mode & 0777);
  EXPECT_EQ("q:user\n", role_text("operator"));
  EXPECT_EQ(1, allowed("q", "operator"));
  EXPECT_EQ(0, allowed("p", "operator"));
}

TEST_F(Roles, ChangedFileTakesEffectOnTheNextConnection) {
  role_file("operator", "p:user\n");
  conn* kept = connection("p", "operator");
  // This first check must come before the file is rewritten, because it settles the answer that
  // the connection keeps.
  EXPECT_EQ(1, is_authorized(kept));
  role_file("operator", "q:user\n");  // same size, maybe the same second
  EXPECT_EQ(0, allowed("p", "operator"));
  EXPECT_EQ(1, allowed("q", "operator"));
  // p is no longer in the file, yet the connection authorized earlier keeps its role; the fresh
  // connections above saw the change.
  EXPECT_EQ(1, is_authorized(kept));
}

TEST_F(Roles, GrantAdminRemovesTheNameFromTheLesserRoles) {
  // Every role gets an empty file first, so that each later comparison reads a file that exists;
  // three of them are then filled.
  for (const char* r : {"pub", "operator", "agent", "stgopr", "system", "admin"}) role_file(r, "");
  role_file("operator", "n:user\nkeep:user\n");
  role_file("pub", "n:user\n");
  role_file("agent", "n:user\n");
  // Admin covers the other roles, so the grant takes n out of operator, pub and agent. Other names
  // stay: operator goes from n and keep to keep alone.
  EXPECT_EQ("HTTP/1.1 200 OK|Success\n", call(az_grant, "root", "role=admin&user=n&type=user"));
  EXPECT_EQ("n:user\n", role_text("admin"));
  EXPECT_EQ("keep:user\n", role_text("operator"));
  EXPECT_EQ("*:user\n", role_text("pub"));  // the built-in entry is written with the others
  EXPECT_EQ("", role_text("agent"));
  EXPECT_EQ(1, allowed("n", "system"));
  // A grant of what is held already changes nothing.
  EXPECT_EQ("HTTP/1.1 200 OK|Success\n", call(az_grant, "root", "role=operator&user=n&type=user"));
  EXPECT_EQ("keep:user\n", role_text("operator"));
  // Only the administrator's own name is exempt.
  EXPECT_EQ("HTTP/1.1 200 OK|Success\n", call(az_grant, "root", "role=operator&user=rootsvc%40d.qx&type=user"));
  EXPECT_EQ("keep:user\nrootsvc@d.qx:user\n", role_text("operator"));
  EXPECT_EQ("HTTP/1.1 200 OK|Success\n", call(az_grant, "root", "role=operator&user=root&type=user"));
  EXPECT_EQ("keep:user\nrootsvc@d.qx:user\n", role_text("operator"));
  EXPECT_EQ("HTTP/1.1 200 OK|Success\n", call(az_grant, "root", "role=operator&user=staff&type=group"));
  EXPECT_EQ("keep:user\nrootsvc@d.qx:user\nstaff:group\n", role_text("operator"));
  // Deny removes the exact entry; a holder through admin keeps the role.
  EXPECT_EQ("HTTP/1.1 200 OK|Success\n", call(az_deny, "root", "role=operator&user=keep&type=user"));
  EXPECT_EQ("rootsvc@d.qx:user\nstaff:group\n", role_text("operator"));
  // n has no line in operator, so there is nothing to remove; the request still succeeds.
  EXPECT_EQ("HTTP/1.1 200 OK|Success\n", call(az_deny, "root", "role=operator&user=n&type=user"));
  EXPECT_EQ(1, allowed("n", "operator"));
}

TEST_F(Roles, HandlersRefuseBadRequests) {
  role_file("operator", "p:user\n");
  const std::string before = role_text("operator");
  // Decoded, the name is "a", a line break and "*:user". Written as it stands it would put a
  // second entry line into the file, so the check has to apply to the decoded text.
  EXPECT_EQ("HTTP/1.1 400 Error: Bad params|Error: Bad params",
            call(az_grant, "root", "role=operator&user=a%0A*%3Auser&type=user"));
  EXPECT_EQ("HTTP/1.1 400 Error: Bad params|Error: Bad params",
            call(az_grant, "root", "role=operator&user=a%20b&type=user"));
  EXPECT_EQ(before, role_text("operator"));
  EXPECT_EQ("HTTP/1.1 400 Error: Unknown principal type|Error: Unknown principal type",
            call(az_grant, "root", "role=operator&user=a&type=host"));
  EXPECT_EQ("HTTP/1.1 400 Unknown Role|Unknown Role", call(az_deny, "root", "role=operator&user=a&type=host"));
  EXPECT_EQ("HTTP/1.1 400 Error: User name and Type not specified|Error: User name and Type not specified",
            call(az_grant, "root", "role=operator&user=a"));
  EXPECT_EQ("HTTP/1.1 400 Inappropriate method|Inappropriate method",
            call(az_grant, "root", "role=operator&user=a&type=user", 0));
  // p holds operator through the file but not admin, and that is not enough to grant even
  // operator.
  EXPECT_EQ("HTTP/1.1 403 Forbidden|Forbidden", call(az_grant, "p", "role=operator&user=a&type=user"));
  EXPECT_EQ(before, role_text("operator"));
  // This handler answers a user without admin, and a method other than POST.
  EXPECT_EQ("HTTP/1.1 200 OK|root\n", call(get_adm_gp, "p", "", 0));
}

TEST_F(Roles, NamespacesAreAddedAndRemovedThroughTheOption) {
  {
    // The option is read by init_auth_info, and the fixture passed an empty one, so a second
    // context is needed to try a filled one.
    shttpd_ctx c2;
    memset(&c2, 0, sizeof c2);
    ll_init(&c2.connections);
    ll_init(&c2.registered_uris);
    ll_init(&c2.namespaces);
    c2.root = ctx.root;
    // Blank and empty items are skipped, and "c" without a root makes no namespace. The item "fxq"
    // sets the root of the default namespace.
    auth_info* other = init_auth_info(&c2, "a=/x, ,b=/y,,fxq=/f,c", nullptr);
    ASSERT_NE(nullptr, find_namespace(&c2, "a"));
    EXPECT_STREQ("/y", find_namespace(&c2, "b")->root);
    EXPECT_EQ(nullptr, find_namespace(&c2, "c"));
    // The default namespace is part of the context itself and must not be on the list, whose
    // entries are freed below.
    EXPECT_EQ(&c2.default_ns, find_namespace(&c2, "fxq"));
    EXPECT_STREQ("/f", c2.default_ns.root);
    EXPECT_NE(nullptr, is_registered_uri(&c2, "/admin/security/grant"));
    free_auth_info(other);
    free_registered_uris(&c2);
    while (!ll_empty(&c2.namespaces)) {
      llhead* lp = c2.namespaces.next;
      ll_del(lp);
      free(LL_ENTRY(lp, nspace, link));
    }
  }
  // The option text and the context's list are separate records. Both are filled here so that they
  // agree before the handlers change them.
  info->namespaces = "a=/x,b=/y";
  add_namespace_to_map(&ctx, "a", "/x");
  add_namespace_to_map(&ctx, "b", "/y");

  EXPECT_EQ("HTTP/1.1 400 Cannot add default namespace|Cannot add default namespace",
            call(add_namespace, "root", "namespace=fxq&document_root=/z"));
  EXPECT_EQ("HTTP/1.1 400 Namespace is already configured|Namespace is already configured",
            call(add_namespace, "root", "namespace=a&document_root=/z"));
  EXPECT_EQ("HTTP/1.1 400 Required parameters not specified|Required parameters not specified",
            call(add_namespace, "root", "namespace=c"));
  // %2C is a comma, which separates items in the option text, so a name holding one would read
  // back as two items.
  EXPECT_EQ("HTTP/1.1 400 Error: Bad params|Error: Bad params",
            call(add_namespace, "root", "namespace=c%2Cd&document_root=/z"));
  // Success here also shows that the two refused requests above left no namespace c behind.
  EXPECT_EQ("HTTP/1.1 200 OK|Success\n", call(add_namespace, "root", "namespace=c&document_root=/z"));
  EXPECT_EQ("a=/x,b=/y,c=/z", info->namespaces);
  ASSERT_NE(nullptr, find_namespace(&ctx, "c"));
  EXPECT_EQ("HTTP/1.1 400 Cannot remove default namespace|Cannot remove default namespace",
            call(remove_namespace, "root", "namespace=fxq"));
  EXPECT_EQ("HTTP/1.1 400 Namespace not configured|Namespace not configured",
            call(remove_namespace, "root", "namespace=q"));
  EXPECT_EQ("HTTP/1.1 200 OK|Success\n", call(remove_namespace, "root", "namespace=a"));
  // The first item goes together with the comma after it, and the others keep their order.
  EXPECT_EQ("b=/y,c=/z", info->namespaces);
  EXPECT_EQ(nullptr, find_namespace(&ctx, "a"));
  EXPECT_EQ("HTTP/1.1 400 Inappropriate method|Inappropriate method",
            call(remove_namespace, "root", "namespace=b", 0));
}

TEST_F(Roles, ResetAndCleanupCallTheServersHooks) {
  struct Seen {
    int resets = 0;
    std::string removed;
  } seen;
  // Lambdas without captures convert to plain function pointers, so the counters have to travel
  // through hooks.arg.
  info->hooks.set_security_info = [](shttpd_ctx*, void* a) {
    ++static_cast<Seen*>(a)->resets;
    return 0;
  };
  info->hooks.cred_cache_remove = [](shttpd_ctx*, const char* uri, void* a) {
    static_cast<Seen*>(a)->removed = uri;
  };
  info->hooks.arg = &seen;
  EXPECT_EQ("HTTP/1.1 200 OK|Success\n", call(at_switch, "root", ""));
  EXPECT_EQ("HTTP/1.1 200 OK|Success\n", call(at_cred_cleanup, "root", "sec_uri=qxss%3A%2F%2Fb%2Fu"));
  EXPECT_EQ(1, seen.resets);
  EXPECT_EQ("qxss://b/u", seen.removed);
  EXPECT_EQ("HTTP/1.1 403 Forbidden|Forbidden", call(at_switch, "p", ""));
  // The refused request must not reach the hook, so the count is still 1.
  EXPECT_EQ(1, seen.resets);
}

}  // namespace
