// The program's command line and start-up, run as the program over a temporary tree.
#include "cmd/tzqd/tzqd.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/platform/unix/PlatformTesting.h"

namespace {

// The result of one run. Status keeps the raw wait status, and its starting value of -1 does not
// decode as a normal exit. A run whose pipe could not be made therefore gives code() -1, as does a
// program ended by a signal, and neither can match an expected 0 or 1.
struct Outcome {
  int status = -1;
  std::string output;  // standard output and error together
  int code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
};

// Runs the program with `args` and the tree's TZQ_* variables (none with `default_env`: the
// program's own defaults), plus `env`, as `uid`.
Outcome run_tzqd(const TempDir& tree, const std::vector<std::string>& args,
             const std::vector<std::string>& env = {}, uid_t uid = 0, bool default_env = false) {
  Outcome r;
  int out[2];
  if (pipe(out) != 0) return r;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(out[1], 2);
    // The pipe is made without close-on-exec, so both original descriptors are closed by hand. The
    // program keeps the write end only as its descriptors 1 and 2.
    close(out[0]);
    close(out[1]);
    std::vector<std::string> vars = {"TZQ_LOG=" + (tree / "log"), "TZQ_CONF=" + (tree / "conf"),
                                     "TZQ_HOME=" + (tree / "home"), "TZQ_DIAG=" + (tree / "diag"),
                                     "PATH=/usr/bin:/bin"};
    // Only PATH is left, so the program has to fall back on its own directories.
    if (default_env) vars = {"PATH=/usr/bin:/bin"};
    vars.insert(vars.end(), env.begin(), env.end());
    // The pointers refer into the strings of vars, which must stay alive and unchanged from here
    // until execve. The same holds for words and argv below.
    std::vector<char*> envp;
    for (std::string& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::vector<std::string> words = {TZQD_BIN};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    // The group goes first, because a process that has given up root may no longer change its
    // group. Exit codes 99 here and 98 after a failed execve stand apart from the 0 and 1 the
    // tests expect of the program.
    if (uid != 0 && (setgid(uid) != 0 || setuid(uid) != 0)) _exit(99);
    execve(TZQD_BIN, argv.data(), envp.data());
    _exit(98);
  }
  // The read loop ends only when no write end is open, so the parent must drop its own copy first.
  // Reading to the end before waitpid also keeps a program with much output from blocking on a
  // full pipe while the parent waits for it.
  close(out[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) r.output.append(buf, static_cast<size_t>(n));
  close(out[0]);
  waitpid(pid, &r.status, 0);
  return r;
}

struct TzqdCommandLine : ::testing::Test {
  TempDir tree;
  void SetUp() override {
    if (getuid() != 0) GTEST_SKIP() << "needs root";
    // Some tests run the program as uid 65534, which must be able to pass through the tree's top
    // directory.
    chmod(tree.path().c_str(), 0755);
    for (const char* d : {"log", "log/log", "log/lock", "conf", "home"}) mkdir((tree / d).c_str(), 0755);
    mkdir((tree / "diag").c_str(), 01777);
    // mkdir's mode is cut by the umask, for example 01777 to 01755 under 022, so the mode is set
    // again to let every user write here.
    chmod((tree / "diag").c_str(), 01777);
  }
};

const char kUsage[] = "Usage:";
const char kUsageText[] = "\ttzqd \n\ttzqd -help\n\ttzqd -version\n";

// Each row runs the program once and looks for its text anywhere in the output. A plain extra word
// after "-help" still gives the usage with code 0, but a second option or a non-ASCII word is an
// error. "-vers" is taken as the version request, while "-verify" is unknown.
TEST_F(TzqdCommandLine, RefusesBadCommandLinesWithTheirMessages) {
  struct Row {
    std::vector<std::string> args;
    int code;
    std::string shows;
  } rows[] = {
      {{"-help", "x"}, 0, kUsageText},
      {{"-help", "-version"}, 1, "Q-16-25-30018 Invalid number of arguments specified"},
      {{"-version", "-foreground"}, 1, "Q-16-25-30019 Invalid number of arguments specified"},
      {{"-verify"}, 1, "Q-16-25-30528 Unknown option: -verify"},
      {{"-stop", "-foreground"}, 1, "Q-16-25-30015 Invalid arguments"},
      {{"-help", "caf\xc3\xa9"}, 1, "Q-16-25-30012 Cannot complete the task"},
      {std::vector<std::string>(1025, "x"), 1, "Q-16-25-30304 Argument count limit exceeded"},
      {{"-vers"}, 0, "Q-16-25-30004 Tessarines version information:"},
  };
  for (const Row& r : rows) {
    Outcome run = run_tzqd(tree, r.args);
    // Only the first two words label a failure, which keeps the row of 1025 words readable.
    const std::string name = r.args.empty() ? "" : r.args[0] + (r.args.size() > 1 ? " " + r.args[1] : "");
    EXPECT_EQ(run.code(), r.code) << name << "\n" << run.output;
    EXPECT_NE(run.output.find(r.shows), std::string::npos) << name << "\n" << run.output;
    if (r.shows != kUsageText && r.code == 1) {
      EXPECT_NE(run.output.find(kUsage), std::string::npos) << name;
    }
  }
  // 1024 words after the program name are still within the limit.
  Outcome most = run_tzqd(tree, [] { std::vector<std::string> v(1024, "x"); v[0] = "-help"; return v; }());
  // The limit is tested from both sides: 1025 words fail in the table above, and 1024 pass here.
  // The first word is "-help" so that the accepted run ends at once with code 0.
  EXPECT_EQ(most.code(), 0) << most.output;
}

// The usage and the version are for any user, also in the default environment, whose
// directories such a user cannot make; running the daemon is the superuser's.
TEST_F(TzqdCommandLine, UsageAndVersionPrintForEveryUserButOnlyRootMayRunIt) {
  for (bool default_env : {false, true}) {
    SCOPED_TRACE(default_env ? "default environment" : "the tree's environment");
    Outcome help = run_tzqd(tree, {"-help"}, {}, 65534, default_env);
    EXPECT_EQ(help.code(), 0) << help.output;
    EXPECT_NE(help.output.find(kUsageText), std::string::npos) << help.output;
    // 30016 is the message that the user must be root, so its absence shows that the usage is not
    // held up by that check.
    EXPECT_EQ(help.output.find("30016"), std::string::npos) << help.output;
    Outcome version = run_tzqd(tree, {"-version"}, {}, 65534, default_env);
    EXPECT_EQ(version.code(), 0) << version.output;
    EXPECT_NE(version.output.find("Q-16-25-30004 Tessarines version information:"), std::string::npos)
        << version.output;
    Outcome twice = run_tzqd(tree, {"-help", "-version"}, {}, 65534, default_env);
    EXPECT_EQ(twice.code(), 1) << twice.output;
    EXPECT_NE(twice.output.find("Q-16-25-30018 Invalid number of arguments specified"), std::string::npos)
        << twice.output;
  }
  Outcome run = run_tzqd(tree, {"-foreground"}, {}, 65534);
  EXPECT_EQ(run.code(), 1) << run.output;
  EXPECT_NE(run.output.find("Q-16-25-30016 Command failed. The user must be root."), std::string::npos)
      << run.output;
  // An unknown option is reported as such to an ordinary user too.
  Outcome bogus = run_tzqd(tree, {"-bogus"}, {}, 65534);
  EXPECT_EQ(bogus.code(), 1);
  EXPECT_NE(bogus.output.find("Q-16-25-30528 Unknown option: -bogus"), std::string::npos) << bogus.output;
}

// The mixed case of "LocalHost" shows that the name is refused whatever its capitals. The run ends
// before the credential step, whose failure would print 30059, yet still prints the closing
// message 30056 and exits with 1.
TEST_F(TzqdCommandLine, ANodeCalledLocalhostStopsTheStartUp) {
  Outcome run = run_tzqd(tree, {"-foreground"}, {"HXCONE_LOCAL_NAME=LocalHost"});
  EXPECT_EQ(run.code(), 1) << run.output;
  EXPECT_NE(run.output.find("Q-16-25-30053 Tessarines Daemon node name retrieval failed"), std::string::npos);
  EXPECT_EQ(run.output.find("30059"), std::string::npos);
  EXPECT_NE(run.output.find("Q-16-25-30056 Tessarines Daemon exited gracefully"), std::string::npos);
}

// With an acceptable node name the start-up gets as far as the credential, which this tree does
// not hold. The lines are searched for one by one, so their order is not checked.
TEST_F(TzqdCommandLine, WithoutACredentialTheDaemonEndsAfterItsStartUpLines) {
  Outcome run = run_tzqd(tree, {"-foreground"}, {"HXCONE_LOCAL_NAME=node1"});
  EXPECT_EQ(run.code(), 1) << run.output;
  for (const char* line : {"Q-16-25-30043 Tessarines Daemon started",
                           "Q-16-25-30044 Tessarines Daemon startup arguments = -foreground",
                           "Q-16-25-30054 Tessarines Daemon starting on: node1",
                           "Q-16-25-30059 Failed to get credential for tzqd, Exiting...",
                           "Q-16-25-30056 Tessarines Daemon exited gracefully"})
    EXPECT_NE(run.output.find(line), std::string::npos) << line << "\n" << run.output;
  // In the foreground the arguments file is made but stays empty.
  ASSERT_TRUE(exists(tree / "log/lock/.tzqdargs"));
  EXPECT_EQ(read_text(tree / "log/lock/.tzqdargs"), "");
}

// Calls setProductEnv directly, in a child each time, so that the changed variables do not reach
// the other tests. The triggers variable is cleared first so that an inherited value cannot decide
// the result.
TEST(TzqdEnvironment, TriggersDirectoryFollowsTheHome) {
  int status = run_in_child([] {
    unsetenv("TZQ_HOME");
    unsetenv("HXCONE_TRIGGERS_DIR");
    tzqd::setProductEnv();
    return std::string(getenv("HXCONE_TRIGGERS_DIR")) == "/opt/QLNStzq/bin/triggers" ? 0 : 1;
  });
  EXPECT_TRUE(exited_zero(status));
  // With a home of "/srv/tzq" the triggers directory becomes "/srv/tzq/bin/triggers", and a
  // TZQ_CONF that is already set is not overwritten.
  status = run_in_child([] {
    setenv("TZQ_HOME", "/srv/tzq", 1);
    unsetenv("HXCONE_TRIGGERS_DIR");
    setenv("TZQ_CONF", "/kept", 1);
    tzqd::setProductEnv();
    return std::string(getenv("HXCONE_TRIGGERS_DIR")) == "/srv/tzq/bin/triggers" &&
                   std::string(getenv("TZQ_CONF")) == "/kept" &&
                   std::string(getenv("HXCONE_NUMTHREADS")) == "2"
               ? 0
               : 1;
  });
  EXPECT_TRUE(exited_zero(status));
}

}  // namespace
