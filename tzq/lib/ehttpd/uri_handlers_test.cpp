// The built-in handlers, called directly with a connection made by hand, and "/world/ping"
// over a socket, where the dispatch admits only "/TZQ".
#include "lib/ehttpd/uri_handlers.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "lib/ehttpd/options.h"
#include "lib/ehttpd/pollset.h"
#include "lib/ehttpd/shttpd.h"
#include "lib/platform/unix/PlatformTesting.h"
#include "lib/security/authz.h"

namespace {

// A context with the role tables on a temporary root and a connection of `user` over a
// socket pair, so that the address look-ups have a socket.
struct Handlers {
  TempDir root;
  shttpd_ctx* ctx = shttpd_new_context();
  conn* c = static_cast<conn*>(calloc(1, sizeof(conn)));
  int peer = -1;
  Handlers(const char* user = "root", int method = 1) {
    ctx->root = strdup(root.path().c_str());
    ctx->auth = init_auth_info(ctx, "", nullptr);
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    peer = sv[1];
    c->ctx = ctx;
    c->ns = &ctx->default_ns;
    c->rem.chan.sock = sv[0];
    c->user_name = user != nullptr ? strdup(user) : nullptr;
    c->method = method;
  }
  ~Handlers() {
    close(c->rem.chan.sock);
    close(peer);
    free(c->user_name);
    if (c->perms) qx_vector_destroy(c->perms);
    free(c);
    shttpd_fini(ctx);
  }
  std::string call(shttpd_callback_t h) {
    shttpd_arg arg{};
    char out[8192] = {};
    arg.priv = c;
    arg.out.buf = out;
    arg.out.len = sizeof out;
    h(&arg);
    EXPECT_TRUE(arg.flags & SHTTPD_END_OF_OUTPUT);
    return std::string(out, static_cast<size_t>(arg.out.num_bytes));
  }
};

TEST(BuiltIns, PingAndStartAnswer200) {
  Handlers h;
  EXPECT_EQ("HTTP/1.1 200 OK\r\n\r\n", h.call(ping_call));
  testing::internal::CaptureStderr();
  EXPECT_EQ("HTTP/1.1 200 OK\r\n\r\n", h.call(my_cb));
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("In my_cb ... : "));
}

TEST(BuiltIns, TheWorldPathsAreRegisteredInOrderButTheDispatchAdmitsOnlyTzq) {
  shttpd_ctx* ctx = shttpd_new_context();
  ctx->noauth = 1;
  init_world_uris(ctx);
  init_admin_uris(ctx);
  const char* paths[] = {"/world/getvitals", "/world/ping", "/world/start", "/admin/config/kill"};
  llhead* lp = ctx->registered_uris.next;
  for (const char* p : paths) {
    ASSERT_NE(lp, &ctx->registered_uris);
    EXPECT_STREQ(p, LL_ENTRY(lp, registered_uri, link)->uri);
    lp = lp->next;
  }
  create_poll_set();
  int sv[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
  shttpd_poll(ctx, 0);  // the server's clock is set before the accept
  shttpd_add_socket(ctx, sv[0], 1);
  const char req[] = "GET /world/ping HTTP/1.1\r\n\r\n";
  ASSERT_EQ(static_cast<ssize_t>(sizeof req - 1), write(sv[1], req, sizeof req - 1));
  std::string got;
  for (int i = 0; i < 200; ++i) {
    shttpd_poll(ctx, 5);
    char buf[512];
    ssize_t n = recv(sv[1], buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    if (n == 0) break;
  }
  close(sv[1]);
  EXPECT_EQ("HTTP/1.1 400 uri has to be /TZQ in embedded dremxd\r\n\r\n400 uri has to be /TZQ in embedded dremxd", got);
  shttpd_fini(ctx);
}

// The vitals report with "/etc/default" bound to `etc_default` in a private mount namespace;
// what the child saw goes to `out`. The store gives the domains in its own (sorted) order.
int vitals_in_namespace(const TempDir& etc_default, const std::string& out) {
  return run_in_child([&] {
    if (unshare(CLONE_NEWNS) != 0) return 77;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
    if (mount(etc_default.path().c_str(), "/etc/default", nullptr, MS_BIND, nullptr) != 0) return 77;
    unsetenv("LC_ALL");
    unsetenv("LC_CTYPE");
    setenv("LANG", "de\"DE", 1);
    Handlers h;
    return write_text(out, h.call(vitals_call)) ? 0 : 2;
  });
}

// A domain name cannot hold a double quote in the section-file language; a backslash shows the
// escaping.
TEST(BuiltIns, TheVitalsReportListsTheDomainsOfTheDomainFileEscaped) {
  TempDir etc, work;
  write_text(etc / "tzq.conf",
             "[domains]\nd\\1 = 1;\nd2 = 1;\n\n[d\\1]\nprimary_broker = \"qxss://b1/u/d1/qx\";\n"
             "admin_url = \"https://a1\";\n\n[d2]\nother = x;\n");
  const int status = vitals_in_namespace(etc, work / "out");
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace";
  ASSERT_TRUE(exited_zero(status));
  const std::string v = read_text(work / "out");
  EXPECT_EQ(0u, v.find("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\n\"VERSION\" :  \"1\",\n\"LOCAL_NAME\" : \""));
  EXPECT_NE(std::string::npos, v.find("\"LOCALE\" : \"de\\\"DE\",\n\"DOMAIN_MODE\" : \"FALSE\",\n\"QUIESCE_MODE\" : \"RUNNING\",\n\"OSNAME\" : \"Linux\",\n")) << v;
  EXPECT_NE(std::string::npos,
            v.find("\"DOMAINS\" : {\n    \"d2\" : {\n        \"primary_broker\" : \"UNKNOWN\"\n        },\n"
                   "    \"d\\\\1\" : {\n        \"admin_url\" : \"https://a1\",\n"
                   "        \"primary_broker\" : \"qxss://b1/u/d1/qx\"\n        }\n    }\n}\n"))
      << v;
  // Without a section "domains" the object is empty.
  write_text(etc / "tzq.conf", "[other]\nk = v;\n");
  ASSERT_TRUE(exited_zero(vitals_in_namespace(etc, work / "out")));
  EXPECT_NE(std::string::npos, read_text(work / "out").find("\"DOMAINS\" : {\n    }\n}\n"));
}

TEST(BuiltIns, KillChildrenNeedsQuiesceModeAPostAndAnAdmin) {
  Handlers h;
  EXPECT_EQ(0u, h.call(kill_children)
                    .find("HTTP/1.1 400 Dremxd should be in quiesce mode before the children can be killed\r\n"));
  h.ctx->quiesce_mode = 1;
  h.c->method = 0;  // GET
  EXPECT_NE(std::string::npos, h.call(kill_children).find("400 Inappropriate method"));
  Handlers other("alice");
  other.ctx->quiesce_mode = 1;
  EXPECT_NE(std::string::npos, other.call(kill_children).find("403 Forbidden"));
}

TEST(BuiltIns, KillChildrenSignalsOnlyTheDaemonsOwnChildren) {
  // The "daemon" is a child process of its own with a process group of its own: it starts a
  // child, and a second process joins its group without being its child.
  int ready[2], report[2];
  ASSERT_EQ(0, pipe(ready));
  ASSERT_EQ(0, pipe(report));
  pid_t daemon = fork();
  if (daemon == 0) {
    setpgid(0, 0);
    pid_t child = fork();
    if (child == 0) {
      pause();
      _exit(0);
    }
    char go;
    if (read(ready[0], &go, 1) != 1) _exit(2);  // the outsider has joined the group
    int rc;
    {
      Handlers h;
      h.ctx->quiesce_mode = 1;
      signal(SIGHUP, SIG_IGN);  // the daemon itself is not in the list
      rc = h.call(kill_children) == "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n" ? 0 : 3;
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!(WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP)) rc = 4;
    if (write(report[1], "x", 1) != 1) rc = 5;
    _exit(rc);
  }
  pid_t outsider = fork();
  if (outsider == 0) {
    setpgid(0, daemon);
    pause();
    _exit(0);
  }
  setpgid(outsider, daemon);
  ASSERT_EQ(1, write(ready[1], "g", 1));
  char done;
  ASSERT_EQ(1, read(report[0], &done, 1));
  int status = 0;
  waitpid(daemon, &status, 0);
  EXPECT_TRUE(exited_zero(status)) << WEXITSTATUS(status);
  EXPECT_EQ(0, waitpid(outsider, nullptr, WNOHANG)) << "the outsider in the group still runs";
  kill(outsider, SIGKILL);
  waitpid(outsider, nullptr, 0);
  for (int fd : {ready[0], ready[1], report[0], report[1]}) close(fd);
}

TEST(BuiltIns, FileExistsWhenItsStatusCanBeRead) {
  TempDir dir;
  write_text(dir / "f", "");
  EXPECT_TRUE(file_exists((dir / "f").c_str()));
  EXPECT_TRUE(file_exists(dir.path().c_str()));
  EXPECT_FALSE(file_exists((dir / "missing").c_str()));
}

}  // namespace
