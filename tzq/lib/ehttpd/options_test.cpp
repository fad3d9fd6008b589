// The option table and file of the server's set-up, and the first steps of its security set-up.
#include "lib/ehttpd/options.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "lib/ehttpd/shttpd.h"
#include "lib/platform/unix/PlatformTesting.h"

namespace {

// A new context with the options of `file_text` applied (steps 1 to 6 of the set-up).
shttpd_ctx* applied(const TempDir& dir, const std::string& file_text) {
  write_text(dir / "embedx.conf", file_text);
  shttpd_ctx* ctx = shttpd_new_context();
  char* pending[NUM_OPTIONS] = {};
  apply_options(ctx, (dir / "embedx.conf").c_str(), pending);
  return ctx;
}

std::string host_name() {
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  return host;
}

TEST(Options, TheTableHasItsRowsInOrderAndIsSearchedBySwitchOrName) {
  const char* names[] = {"document_root", "index_files", "listen_ports", "list_directories",
                         "cgi_extensions", "cgi_interpreter", "cgi_envvar", "ssi_extensions",
                         "auth_realm", "access_log", "error_log", "pid_file", "mime_types",
                         "kqr_home", "var_dir", "put_auth", "aliases", "namespaces",
                         "io_buf_size", "inetd_mode", "daemon_mode", "noauth", "runtime_uid"};
  for (int i = 0; i < NUM_OPTIONS; ++i) EXPECT_STREQ(names[i], options[i].name) << i;
  EXPECT_EQ(0, options[NUM_OPTIONS].sw);
  EXPECT_EQ(&options[2], find_option('p', nullptr));
  EXPECT_EQ(&options[21], find_option(-1, "noauth"));
  EXPECT_EQ(nullptr, find_option(-1, "NOAUTH")) << "names are case-sensitive";
  EXPECT_EQ(nullptr, find_option('?', "foo"));
}

TEST(Options, FileLinesSetTheirOptionsAndDefaultsFillTheRest) {
  TempDir dir;
  shttpd_ctx* ctx = applied(dir,
                            "# a comment\n\nlisten_ports 2410 # c\nio_buf_size 8192\n"
                            "namespaces a=/x\nnamespaces a=/y\nauth_realm x\ninetd_mode 1x\n"
                            "list_directories zero");
  EXPECT_STREQ("2410 ", ctx->ports) << "blanks before the comment stay";
  EXPECT_EQ(8192u, ctx->io_buf_size);
  EXPECT_STREQ("a=/y", ctx->namesps) << "the last line wins";
  EXPECT_EQ(host_name(), ctx->auth_realm) << "the realm is the host name";
  EXPECT_EQ(1, ctx->inetd_mode) << "the leading number";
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
  apply_options(bare, (dir / "missing.conf").c_str(), pending);
  EXPECT_STREQ("5634", bare->ports);
  EXPECT_EQ(16384u, bare->io_buf_size);
  shttpd_fini(bare);
}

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
  EXPECT_DEATH(init_from_argc_argv((dir / "missing.conf").c_str(), 0, nullptr),
               "kqr home dir not specified");
  // The error log is opened by its setter, which runs before the security set-up stops.
  write_text(dir / "embedx.conf", "error_log " + (dir / "from_file.log") + "\n");
  EXPECT_DEATH(shttpd_init((dir / "embedx.conf").c_str(), "error_log",
                           (dir / "given.log").c_str(), "listen_ports", "1", nullptr),
               "kqr home dir not specified");
  EXPECT_TRUE(exists(dir / "from_file.log"));
  EXPECT_FALSE(exists(dir / "given.log"));
  EXPECT_EXIT(shttpd_init(nullptr, "foo", "1", nullptr), ::testing::ExitedWithCode(1),
              "shttpd_init: unknown variable \\[foo\\]");
}

TEST(OptionsDeathTest, UsageListsEveryOptionAndEnds) {
  EXPECT_EXIT(usage("tzqd"), ::testing::ExitedWithCode(1),
              "DREMXD version 1.0\nusage: tzqd \\[OPTIONS\\] \\[config_file\\]\n.*"
              "-A <htpasswd_file> <realm> <user> <passwd>\n-d <directory>\t\tWeb root directory "
              "\\(document_root\\)\n.*-A <0\\|1>\t\tNo Authentication mode \\(noauth\\)\n");
}

TEST(Options, NoauthIsWarnedAboutAtStartUp) {
  TempDir dir;
  testing::internal::CaptureStderr();
  shttpd_ctx* ctx = applied(dir, "noauth 1\n");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(1, ctx->noauth);
  EXPECT_NE(std::string::npos, err.find("noauth")) << err;
  shttpd_fini(ctx);
  testing::internal::CaptureStderr();
  ctx = applied(dir, "noauth 0\n");
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
  shttpd_fini(ctx);
}

TEST(Options, TheSecurityVariablesComeFromKqrHomeAndVarDir) {
  int status = run_in_child([] {
    shttpd_ctx* ctx = shttpd_new_context();
    ctx->kqr_home = strdup("/opt/kqr");
    ctx->var_dir = strdup("/v");
    set_security_env(ctx);
    if (strcmp(getenv("KQR_HOME_DIR"), "/opt/kqr") != 0) return 2;
    if (strcmp(getenv("FXQ_VAR_DIR"), "/v") != 0) return 3;
    if (strcmp(getenv("KQR_DATA_DIR"), "/v/sec") != 0) return 4;
    free(ctx->var_dir);
    ctx->var_dir = nullptr;
    set_security_env(ctx);
    if (strcmp(getenv("KQR_DATA_DIR"), "/var/opt/QLNSfxqh/sec") != 0) return 5;
    return 0;
  });
  EXPECT_TRUE(exited_zero(status)) << WEXITSTATUS(status);
}

TEST(Options, ALocalHostServerNameSelectsTheServersOwnCredential) {
  shttpd_ctx* ctx = shttpd_new_context();
  security_info sec{};
  char own[] = "own credential";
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
  ctx->sec = nullptr;
  ctx->at_handle = nullptr;
  shttpd_fini(ctx);
}

}  // namespace
