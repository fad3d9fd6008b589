// The option table and file of the server's set-up, and the first steps of its security set-up.
#include "lib/ehttpd/options.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "hostroot/private_host_root.h"
#include "lib/ehttpd/shttpd.h"
#include "lib/ehttpd/tls_test_support.h"
#include "lib/platform/unix/PlatformTesting.h"

namespace {

// A new context with the options of `file_text` applied (steps 1 to 6 of the set-up).
shttpd_ctx* applied(const TempDir& dir, const std::string& file_text) {
  // The text goes through a real file, so the tests cover the reading of lines as well as the
  // setters. The caller releases the context with shttpd_fini.
  write_text(dir / "embedx.conf", file_text);
  shttpd_ctx* ctx = shttpd_new_context();
  // All slots start out null, so values can come only from the file or the table's defaults.
  char* pending[NUM_OPTIONS] = {};
  apply_options(ctx, (dir / "embedx.conf").c_str(), pending);
  return ctx;
}

// Asks the system in the same way as set_realm does, so the expected realm follows the machine
// that the test runs on.
std::string host_name() {
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  return host;
}

// Holds the row order fixed, since the setters run in it, and checks NUM_OPTIONS against the
// table: the row at that index must be the one with switch 0 that ends the searches.
TEST(Options, TheTableHasItsRowsInOrderAndIsSearchedBySwitchOrName) {
  const char* names[] = {"document_root", "index_files", "listen_ports", "list_directories",
                         "cgi_extensions", "cgi_interpreter", "cgi_envvar", "ssi_extensions",
                         "auth_realm", "access_log", "error_log", "pid_file", "mime_types",
                         "kqr_home", "var_dir", "put_auth", "aliases", "namespaces",
                         "io_buf_size", "inetd_mode", "daemon_mode", "noauth", "runtime_uid",
                         "peer_connections", "request_timeout"};
  for (int i = 0; i < NUM_OPTIONS; ++i) EXPECT_STREQ(names[i], options[i].name) << i;
  EXPECT_EQ(0, options[NUM_OPTIONS].sw);
  // With a null name only the switch is compared, and strcmp must not be reached.
  EXPECT_EQ(&options[2], find_option('p', nullptr));
  EXPECT_EQ(&options[21], find_option(-1, "noauth"));
  EXPECT_EQ(nullptr, find_option(-1, "NOAUTH")) << "names are case-sensitive";
  EXPECT_EQ(nullptr, find_option('?', "foo"));
}

TEST(Options, FileLinesSetTheirOptionsAndDefaultsFillTheRest) {
  TempDir dir;
  // The last line has no newline on purpose, to cover a file that ends without one. Values with a
  // comment behind them, a repeated option and texts that are not pure numbers are mixed in.
  shttpd_ctx* ctx = applied(dir,
                            "# a comment\n\nlisten_ports 2410 # c\nio_buf_size 8192\n"
                            "namespaces a=/x\nnamespaces a=/y\nauth_realm x\ninetd_mode 1x\n"
                            "peer_connections 8\nrequest_timeout 3\n"
                            "list_directories zero");
  EXPECT_STREQ("2410 ", ctx->ports) << "blanks before the comment stay";
  EXPECT_EQ(8192u, ctx->io_buf_size);
  EXPECT_STREQ("a=/y", ctx->namesps) << "the last line wins";
  EXPECT_EQ(host_name(), ctx->auth_realm) << "the realm is the host name";
  EXPECT_EQ(1, ctx->inetd_mode) << "the leading number";
  EXPECT_EQ(8, ctx->peer_connections);
  EXPECT_EQ(3, ctx->request_timeout);
  // The default is 1, so a 0 shows that the line was applied and not ignored.
  EXPECT_EQ(0, ctx->dirlist) << "a value that is no number";
  EXPECT_STREQ("index.html, index.htm, index.pl, index.cgi", ctx->index_files);
  EXPECT_STREQ(".shtml .shtm", ctx->ssi_extensions);
  EXPECT_EQ(nullptr, ctx->kqr_home);
  char cwd[2048];
  ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
  EXPECT_STREQ(cwd, ctx->root) << "no document root: the working directory";
  shttpd_fini(ctx);

  // No file at all: the defaults.
  shttpd_ctx* bare = shttpd_new_context();
  char* pending[NUM_OPTIONS] = {};
  // The file is never created, so read_option_file returns without touching the pending values.
  apply_options(bare, (dir / "missing.conf").c_str(), pending);
  EXPECT_STREQ("5634", bare->ports);
  EXPECT_EQ(16384u, bare->io_buf_size);
  EXPECT_EQ(64, bare->peer_connections);
  EXPECT_EQ(10, bare->request_timeout);
  shttpd_fini(bare);
}

// A fatal error ends the process with status 1, so each row runs in a child of its own. The
// messages are regular expressions, which is why the brackets and parentheses are escaped. The
// third row fails because the value may not begin with "#", leaving sscanf with the name alone.
TEST(OptionsDeathTest, MalformedLinesAndUnknownNamesEndTheProcess) {
  TempDir dir;
  struct Row {
    const char* file;
    const char* message;
  } rows[] = {
      {"listen_ports\n", "init_ctx: bad line: \\[listen_ports\\]"},
      {"   \n", "init_ctx: bad line: \\[   \\]"},
      {"listen_ports #2410\n", "init_ctx: bad line: \\[listen_ports #2410\\]"},
      {"foo 1\n", "set_option: unknown variable \\[foo\\]"},
      // Table order: the MIME file is loaded before kqr_home is looked at.
      {"mime_types /nonexistent/mime.types\n", "set_mime_types: fopen\\(/nonexistent/mime.types\\)"},
      {"error_log /nonexistent/dir/e.log\n", "cannot open log file /nonexistent/dir/e.log: "},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.file);
    EXPECT_EXIT(applied(dir, r.file), ::testing::ExitedWithCode(1), r.message);
  }
}

TEST(OptionsDeathTest, WithoutKqrHomeTheSetUpAbortsAndTheFileBeatsTheGivenValues) {
  TempDir dir;
  // kqr_home has no default, so without a file the set-up gets through all the setters and then
  // aborts in set_security_env.
  EXPECT_DEATH(init_from_argc_argv((dir / "missing.conf").c_str(), 0, nullptr),
               "kqr home dir not specified");
  // The error log is opened by its setter, which runs before the security set-up stops.
  write_text(dir / "embedx.conf", "error_log " + (dir / "from_file.log") + "\n");
  // error_log is given twice. The file's value replaces the caller's while both are still pending,
  // so the setter runs once and only from_file.log comes into being.
  EXPECT_DEATH(shttpd_init((dir / "embedx.conf").c_str(), "error_log",
                           (dir / "given.log").c_str(), "listen_ports", "1", nullptr),
               "kqr home dir not specified");
  EXPECT_TRUE(exists(dir / "from_file.log"));
  EXPECT_FALSE(exists(dir / "given.log"));
  // The name is looked up while the arguments are being read, so the process ends before any
  // option is applied.
  EXPECT_EXIT(shttpd_init(nullptr, "foo", "1", nullptr), ::testing::ExitedWithCode(1),
              "shttpd_init: unknown variable \\[foo\\]");
}

TEST(OptionsDeathTest, UsageListsEveryOptionAndEnds) {
  // The ".*" parts pass over the rows in between, so the test holds the heading and two of the
  // rows fixed and lets others be added.
  EXPECT_EXIT(usage("tzqd"), ::testing::ExitedWithCode(1),
              "DREMXD version 1.0\nusage: tzqd \\[OPTIONS\\] \\[config_file\\]\n.*"
              "-A <htpasswd_file> <realm> <user> <passwd>\n-d <directory>\t\tWeb root directory "
              "\\(document_root\\)\n.*-A <0\\|1>\t\tNo Authentication mode \\(noauth\\)\n");
}

TEST(Options, NoauthIsWarnedAboutAtStartUp) {
  TempDir dir;
  // The warning is written while the options are being applied, so the capture has to begin before
  // that.
  testing::internal::CaptureStderr();
  shttpd_ctx* ctx = applied(dir, "noauth 1\n");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(1, ctx->noauth);
  EXPECT_NE(std::string::npos, err.find("noauth")) << err;
  shttpd_fini(ctx);
  // Nothing at all may be written this time, so any other message during the set-up would fail the
  // test too.
  testing::internal::CaptureStderr();
  ctx = applied(dir, "noauth 0\n");
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
  shttpd_fini(ctx);
}

TEST(Options, TheSecurityVariablesComeFromKqrHomeAndVarDir) {
  // The variables would stay set for the rest of the process, so they are set in a child and
  // cannot reach other tests. The results 2 to 5 tell which check failed.
  int status = run_in_child([] {
    shttpd_ctx* ctx = shttpd_new_context();
    // The fields own their texts, and one of them is freed below, so they need heap copies and not
    // literals.
    ctx->kqr_home = strdup("/opt/kqr");
    ctx->var_dir = strdup("/v");
    set_security_env(ctx);
    if (strcmp(getenv("KQR_HOME_DIR"), "/opt/kqr") != 0) return 2;
    if (strcmp(getenv("FXQ_VAR_DIR"), "/v") != 0) return 3;
    if (strcmp(getenv("KQR_DATA_DIR"), "/v/sec") != 0) return 4;
    // With var_dir cleared the default directory is used. The second call must also replace the
    // value that the first one left in the environment.
    free(ctx->var_dir);
    ctx->var_dir = nullptr;
    set_security_env(ctx);
    if (strcmp(getenv("KQR_DATA_DIR"), "/var/opt/QLNSfxqh/sec") != 0) return 5;
    return 0;
  });
  EXPECT_TRUE(exited_zero(status)) << WEXITSTATUS(status);
}

// These names go past both the cache and the domain file, so the test needs neither the library
// nor any set-up. Between them they cover another case with a suffix, the exact name, no name and
// an empty one.
TEST(Options, ALocalHostServerNameSelectsTheServersOwnCredential) {
  shttpd_ctx* ctx = shttpd_new_context();
  security_info sec{};
  char own[] = "own credential";
  // The callback only hands the pointers on, so a local array and the address of an int are enough
  // to recognise them by.
  sec.cred = own;
  ctx->sec = &sec;
  int handle_mark = 0;
  ctx->at_handle = &handle_mark;
  for (const char* name : {"LOCALHOST.example", "localhost", static_cast<const char*>(nullptr), ""}) {
    qlnsat_sni_request_t req{QLNSAT_COMM_EXTN_SNI, name, 0, ctx};
    void* handle = nullptr;
    qlnsat_credential_t cred = nullptr;
    EXPECT_EQ(0, sni_callback(&req, &handle, &cred, 0));
    EXPECT_EQ(&handle_mark, handle) << (name ? name : "(none)");
    EXPECT_EQ(own, cred);
  }
  // Both pointers lead to local variables. They have to be taken out before shttpd_fini, which
  // would otherwise pass sec to free_security_info and free memory that did not come from malloc.
  ctx->sec = nullptr;
  ctx->at_handle = nullptr;
  shttpd_fini(ctx);
}

}  // namespace

namespace {

// Runs `body` in a child with "/etc/default" bound to `etc_default` in a private mount
// namespace; 77 when that cannot be made.
int with_etc_default(const TempDir& etc_default, const std::function<int()>& body) {
  return run_in_child([&] {
    // The mount below is then seen only by this child. Making the namespace needs privileges that
    // the test may not have, so a failure returns 77 and the caller skips.
    if (unshare(CLONE_NEWNS) != 0) return 77;
    // Mounts can be shared between namespaces. Turning them all private first keeps the bind mount
    // from spreading to the rest of the system.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
    if (mount(etc_default.path().c_str(), "/etc/default", nullptr, MS_BIND, nullptr) != 0) return 77;
    return body();
  });
}

TEST(DomainCredentials, TheDomainFileNamesTheBrokerAndTheHint) {
  TempDir etc;
  // Each domain gets one step further in find_domain: d1 has no primary broker, d2 has a broker
  // but no data directory, and d3 has both. d0, asked for below, is not listed at all.
  write_text(etc / "tzq.conf",
             "[domains]\nd1 = 1;\nd2 = 1;\nd3 = 1;\n\n[d1]\nother = x;\n\n"
             "[d2]\nprimary_broker = \"qxss://b2:2821/u2/d2/qx\";\n\n"
             "[d3]\nprimary_broker = \"qxss://b3/u3/d3/qx\";\nkqr_data_dir = /nonexistent/data;\n");
  const int status = with_etc_default(etc, [] {
    // The starting text shows whether a call has written to the hint.
    char hint[256] = "untouched";
    qlnsat_credential_t* creds = nullptr;
    void* handle = nullptr;
    if (get_agent_credentials_for_domain("d0", &creds, &handle, hint) != -1) return 2;
    if (get_agent_credentials_for_domain("d1", &creds, &handle, hint) != -1 ||
        strcmp(hint, "untouched") != 0)
      return 3;  // no primary broker: passed over
    if (get_agent_credentials_for_domain("d2", &creds, &handle, hint) != -1 ||
        strcmp(hint, "qxss://b2:2821/u2/d2/qx") != 0)
      return 4;  // no data directory: no broker taken, the hint given
    // A broker and data directory: the library is asked (here it cannot start).
    if (get_agent_credentials_for_domain("d3", &creds, &handle, hint) != -1 ||
        strcmp(hint, "qxss://b3/u3/d3/qx") != 0 || creds != nullptr || handle != nullptr)
      return 5;
    qlnsat_credential_t cred = nullptr;
    // The same d2, now found by its broker text: the domain matches, but without a data directory
    // there is still no login.
    if (get_credentials_for_domain("qxss://b2:2821/u2/d2/qx", &cred, &handle) != -1) return 6;
    return 0;
  });
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace";
  EXPECT_TRUE(exited_zero(status)) << WEXITSTATUS(status);

  // An empty directory laid over "/etc/default" hides any real file, and the call must answer -1
  // instead of ending the process.
  TempDir none;
  EXPECT_TRUE(exited_zero(with_etc_default(none, [] {
    char hint[256] = "";
    qlnsat_credential_t* creds = nullptr;
    void* handle = nullptr;
    return get_agent_credentials_for_domain("d1", &creds, &handle, hint) == -1 ? 0 : 2;
  })));
}

TEST(DomainCredentialsDeathTest, ASyntaxErrorInTheDomainFileEndsTheProcess) {
  TempDir etc;
  // The section name is not closed, so parse_open fails.
  write_text(etc / "tzq.conf", "[domains\n");
  // The child inherits descriptor 2, so the capture has to start before the child is made.
  testing::internal::CaptureStderr();
  const int status = with_etc_default(etc, [] {
    char hint[256] = "";
    qlnsat_credential_t* creds = nullptr;
    void* handle = nullptr;
    get_agent_credentials_for_domain("d1", &creds, &handle, hint);
    // Reached only when the call comes back; the parent then sees status 0 where it expects 1.
    return 0;
  });
  const std::string err = testing::internal::GetCapturedStderr();
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_NE(std::string::npos, err.find("Syntax error in /etc/default/tzq.conf")) << err;
}

TEST(Options, ALibraryThatCannotStartAbortsTheSetUp) {
  TempDir empty, var;
  testing::internal::CaptureStderr();
  const int status = run_in_child([&] {
    // The variable is set in the child only, so the other tests keep their library path.
    setenv("KQR_USE_LIBPATH", empty.path().c_str(), 1);
    shttpd_ctx* ctx = shttpd_new_context();
    // Without kqr_home the child would abort earlier, in set_security_env. Both aborts raise the
    // same signal, which is why the message is checked as well.
    ctx->kqr_home = strdup(empty.path().c_str());
    ctx->var_dir = strdup(var.path().c_str());
    init_security(ctx);
    return 0;
  });
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status;
  EXPECT_NE(std::string::npos, err.find("Error initializing QLNS AT")) << err;
}

}  // namespace

namespace {

// The security set-up over a test profile (its data directory as var_dir + "/sec") in a private
// host root: the library starts, the server's own local host credential is made, and the
// domain list of the local plug-in names this host.
TEST(Options, TheSecuritySetUpReachesTheLibraryAndNamesTheLocalDomain) {
  const ehttpd_test::Profiles& p = ehttpd_test::profiles();
  ASSERT_TRUE(p.made);
  TempDir var, scratch, logs;
  // set_security_env makes the data directory out of var_dir and "/sec", so a link of that name
  // leads the library to the test profile.
  ASSERT_EQ(0, symlink(p.file("hostA").c_str(), (var / "sec").c_str()));
  testing::internal::CaptureStderr();
  const int status = run_in_child([&] {
    qlns::testprofile::use_profiles(p.dir / "p", QLNSAT_LIB_DIR);
    setenv("KQR_LOG", ("3:" + (logs / "library.log")).c_str(), 1);
    if (!enter_private_host_root(scratch.path())) return 77;
    shttpd_ctx* ctx = shttpd_new_context();
    ctx->kqr_home = strdup("/opt/QLNSat");
    ctx->var_dir = strdup(var.path().c_str());
    init_security(ctx);
    // A result of 2 means that the record is incomplete, and 3 that its domain does not begin with
    // this host's name.
    if (ctx->sec == nullptr || ctx->sec->cred == nullptr || ctx->sec->lh_domain == nullptr) return 2;
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    // The qualified name begins with the host's own name.
    return strncasecmp(ctx->sec->lh_domain, host, strlen(host)) == 0 ? 0 : 3;
  });
  const std::string err = testing::internal::GetCapturedStderr();
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private host root";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << err;
  EXPECT_EQ(std::string::npos, err.find("Cannot get list of domains")) << err;
  EXPECT_EQ(std::string::npos, err.find("Cannot get credential for service")) << err;
}

}  // namespace
