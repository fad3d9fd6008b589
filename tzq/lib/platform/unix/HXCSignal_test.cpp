/*
 * Checks crash handling, crash callbacks, signal dispositions and alarms by provoking real signals
 * in child processes, then judging the wait status, the captured syslog lines and the files left
 * behind. The crash tests share a fixture that installs the handlers in a child, crashes it and
 * keeps the messages, the first of which carries the child's wait status. Children report through
 * exit codes, pipes or that status, because the parent cannot see changes to their globals. Tests
 * that capture syslog must look at the skip flag before the messages, since a skipped run gives
 * nothing to judge.
 */
#include "lib/platform/HXCSignal.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/platform/HXCSystem.h"
#include "lib/platform/unix/PlatformTesting.h"
#include "lib/platform/unix/SyslogCapture.h"

namespace {

// The files in `dir` whose names start with `prefix`.
std::vector<std::string> files_starting(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    // Searching backwards from position 0 can match only at the very start, so this is a
    // starts-with test: "stack_" accepts "stack_12_x.txt" but not "my_stack_12".
    if (name.rfind(prefix, 0) == 0) out.push_back(name);
  }
  return out;
}

// Uses lstat, so a symbolic link is reported itself and not its target. The mask drops the file
// type: a regular file's 0100600 becomes 0600. If the call fails, the zeroed struct gives 0.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// The syslog datagram that ends with `text`, or "".
std::string line_ending(const std::vector<std::string>& messages, const std::string& text) {
  // Comparing only the end lets callers ignore what stands in front of the text, such as the
  // priority and the process id. The first match wins.
  for (const auto& m : messages) {
    if (ends_with(m, text)) return m;
  }
  return "";
}

// The first message holds the child's wait status in decimal after seven leading characters. With
// no messages the result is -1, which WIFSIGNALED and WIFEXITED both reject, so the callers'
// assertions fail cleanly instead of reading a missing entry.
int wait_status(const std::vector<std::string>& messages) {
  return messages.empty() ? -1 : std::stoi(messages[0].substr(7));
}

// A real fault (not a raised signal): a write to a page that allows no access.
[[noreturn]] void segfault() {
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  *static_cast<volatile int*>(page) = 1;
  // Reached only if the write did not fault. It keeps the noreturn promise, and the child then
  // dies of SIGABRT, which the checks for SIGSEGV reject.
  abort();
}

// Deep recursion that the compiler keeps: each frame holds a buffer it reads back.
volatile bool g_deeper = true;
int recurse(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  // The addition runs after the inner call returns, so the call cannot be turned into a loop, and
  // the volatile buffer has to stay in the frame. At 512 bytes or more a frame, an 8 MiB stack is
  // used up within 16384 calls.
  return (g_deeper ? recurse(depth + 1) : 0) + frame[0];
}

// A stand-in for "/usr/bin/gstack" inside the namespace: /usr/bin becomes a directory of links
// to the real programs (mounted elsewhere) plus a small script of our own.
bool fake_gstack(const std::string& root) {
  const std::string real = root + "/realbin";
  const std::string fake = root + "/fakebin";
  if (mkdir(real.c_str(), 0755) != 0 || mkdir(fake.c_str(), 0755) != 0) return false;
  // The real programs must get a second path before the last mount hides /usr/bin; the links made
  // below point to this path and so keep working afterwards.
  if (mount("/usr/bin", real.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
  DIR* d = opendir(real.c_str());
  if (d == nullptr) return false;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    // Leaving out an installed gstack keeps its name free for the script written below.
    if (name == "." || name == ".." || name == "gstack") continue;
    if (symlink((real + "/" + name).c_str(), (fake + "/" + name).c_str()) != 0) return false;
  }
  closedir(d);
  if (!write_text(fake + "/gstack", "#!/bin/sh\necho \"stack of process $1\"\n", 0755)) {
    return false;
  }
  // From here on a lookup in /usr/bin goes through the links. Where /bin is itself a link to
  // /usr/bin, even the script's own /bin/sh is found that way.
  return mount(fake.c_str(), "/usr/bin", nullptr, MS_BIND, nullptr) == 0;
}

// Fixture for one crash in a child: work_ is the child's working directory, where the output files
// land, home_ holds bin/tzq_diag, and scratch_ takes the mount points and link targets, so that
// searches of work_ see nothing but what the crash produced.
class CrashPath : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(work_.ok());
    ASSERT_EQ(mkdir((home_ / "bin").c_str(), 0755), 0);
  }
  void write_diag(mode_t mode) {
    // The script writes its argument to one stream and a fixed word to the other, so a test can
    // tell that the process id was passed and that both streams were kept.
    ASSERT_TRUE(write_text(home_ / "bin/tzq_diag",
                           "#!/bin/sh\necho \"diagnostics of $1\"\necho to-stderr >&2\n", mode));
  }
  // Runs `crash` in the capture child with the working directory and HXC_HOME set, the log
  // identity "crashtest" and the three handlers installed.
  void run(const std::function<void()>& crash, bool with_gstack = false) {
    const std::string dir = work_.path();
    const std::string home = home_.path();
    const std::string root = scratch_.path();
    // The last argument prepares /usr/bin. Without with_gstack it reports success and mounts
    // nothing, so the crash meets whatever the machine has installed.
    ASSERT_TRUE(capture_syslog(
        [&] {
          // Must come before the crash, as the stack and diagnostics files are looked for in this
          // directory. Exit code 90 marks a failure here and 91 a crash that returned; neither is
          // a death by signal, so the WIFSIGNALED assertions catch both.
          if (chdir(dir.c_str()) != 0) _exit(90);
          setenv("HXC_HOME", home.c_str(), 1);
          HXCInitEventLog("crashtest");
          HXCSigset(SIGSEGV, HXCSegvHandler);
          HXCSigset(SIGBUS, HXCBusHandler);
          HXCSigset(SIGABRT, HXCAbrtHandler);
          crash();
          _exit(91);
        },
        &messages_, &skipped_, [&] { return !with_gstack || fake_gstack(root); }));
  }
  std::string only(const std::string& prefix) {
    auto names = files_starting(work_.path(), prefix);
    // An empty string stands for no match as well as for several, so a non-empty result also
    // proves that the crash left a single file of that kind.
    return names.size() == 1 ? work_ / names[0] : "";
  }

  TempDir work_;
  TempDir home_;
  TempDir scratch_;
  std::vector<std::string> messages_;
  bool skipped_ = false;
};

TEST_F(CrashPath, ASegfaultLeavesItsLogLineStackAndDiagnosticsThenDiesOfTheSignal) {
  write_diag(0755);
  run(segfault, true);
  if (skipped_) GTEST_SKIP() << "no private mount namespace (needs root)";
  int status = wait_status(messages_);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);

  // LOG_DAEMON (24) with warning (4) and info (6); the identity carries the process id.
  std::string line = line_ending(messages_, "HXC WARNING Q-16-25-53022 Process received SIGSEGV");
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.rfind("<28>", 0), 0u) << line;
  // The searched text is 11 characters long: a space, the nine letters of the identity and the
  // bracket. The process id therefore starts at at + 11 and runs up to the closing bracket.
  size_t at = line.find(" crashtest[");
  ASSERT_NE(at, std::string::npos) << line;
  const std::string pid = line.substr(at + 11, line.find(']', at) - at - 11);
  EXPECT_FALSE(line_ending(messages_, "Q-16-25-53028 Beginning execution of the diagnostics "
                                      "script").empty());
  EXPECT_FALSE(line_ending(messages_, "Q-16-25-53029 Completed execution of the diagnostics "
                                      "script").empty());
  // Errno 2 is ENOENT, which would be logged if the stack program could not be found.
  EXPECT_TRUE(line_ending(messages_, "errno 2").empty()) << "gstack ran";

  const std::string stack = only("stack_" + pid + "_");
  ASSERT_FALSE(stack.empty());
  EXPECT_EQ(read_text(stack), "stack of process " + pid + "\n");
  EXPECT_EQ(mode_of(stack), 0600u);
  const std::string diag = work_ / ("tzq_diag_out_" + pid + ".txt");
  // Both streams arrive in one file, in the order the script wrote them.
  EXPECT_EQ(read_text(diag), "diagnostics of " + pid + "\nto-stderr\n");
  EXPECT_EQ(mode_of(diag), 0400u);
}

TEST_F(CrashPath, WithoutTheStackProgramTheFailureIsLoggedAndTheRestStillRuns) {
  write_diag(0700);
  run([] {
    // The name mixes a slash with characters that are special to a shell. At 10 characters it fits
    // the 15 that Linux keeps of a thread name.
    prctl(PR_SET_NAME, "a;b/c $(x)");
    segfault();
  });
  if (skipped_) GTEST_SKIP() << "no private mount namespace (needs root)";
  int status = wait_status(messages_);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status;
  // The rest needs gstack to be absent. The check stands after the signal assertion so that the
  // death by SIGSEGV is tested on machines that have it too.
  if (access("/usr/bin/gstack", X_OK) == 0) GTEST_SKIP() << "a stack program is installed";
  std::string line = line_ending(
      messages_, "HXC ERROR Q-16-25-53025 Failed to dump stack for the process, errno 2");
  ASSERT_FALSE(line.empty());
  // 27 is LOG_DAEMON (24) plus error (3).
  EXPECT_EQ(line.rfind("<27>", 0), 0u) << line;
  // The name becomes one file-name component.
  const std::string stack = only("stack_");
  ASSERT_FALSE(stack.empty());
  // Only the slash is replaced, because it would otherwise split the path; the semicolon, the
  // space and the "$(x)" come through unchanged.
  EXPECT_TRUE(ends_with(stack, "_a;b_c $(x).txt")) << stack;
  EXPECT_EQ(read_text(stack), "cannot run /usr/bin/gstack, errno 2\n");
  // The diagnostics output must exist although the stack dump failed: one step's failure does not
  // stop the next.
  EXPECT_FALSE(only("tzq_diag_out_").empty());
}

TEST_F(CrashPath, AbortAndBusErrorsTakeTheSamePath) {
  struct Row {
    const char* name;
    int sig;
    const char* text;
  } rows[] = {{"abort", SIGABRT, "HXC WARNING Q-16-25-53024 Process received SIGABRT"},
              {"bus error", SIGBUS, "HXC WARNING Q-16-25-53023 Process received SIGBUS"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Starting each row empty keeps the lines of the row before from satisfying this one.
    messages_.clear();
    const int sig = r.sig;
    run([sig] {
      if (sig == SIGABRT) abort();
      // If the handler returned and the process lived on, the child would reach exit code 91 and
      // fail the WIFSIGNALED assertion.
      raise(sig);
    });
    if (skipped_) GTEST_SKIP() << "no private mount namespace (needs root)";
    int status = wait_status(messages_);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), r.sig);
    EXPECT_FALSE(line_ending(messages_, r.text).empty());
  }
}

TEST_F(CrashPath, AStackOverflowStillReachesTheHandler) {
  run([] {
    // Sets 8 << 20 = 8388608 bytes, so the recursion ends soon even where the inherited limit is
    // larger or unlimited.
    struct rlimit rl {8 << 20, 8 << 20};
    setrlimit(RLIMIT_STACK, &rl);
    recurse(0);
  });
  if (skipped_) GTEST_SKIP() << "no private mount namespace (needs root)";
  int status = wait_status(messages_);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status;
  // The signal alone proves little here: with no room on the stack for a handler, the kernel kills
  // the process with SIGSEGV as well. The log line shows that the handler ran, which takes an
  // alternate signal stack.
  EXPECT_FALSE(
      line_ending(messages_, "HXC WARNING Q-16-25-53022 Process received SIGSEGV").empty());
}

TEST_F(CrashPath, AnUntrustedOrMissingScriptIsNotRun) {
  struct Row {
    const char* name;
    mode_t mode;  // 0: no script
  } rows[] = {{"missing", 0}, {"writable by the group", 0775}, {"not executable", 0644}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    messages_.clear();
    // Removes the script of the row before, so that the mode under test belongs to a newly made
    // file. On the first row there is nothing to remove and the failure is ignored.
    unlink((home_ / "bin/tzq_diag").c_str());
    if (r.mode != 0) write_diag(r.mode);
    run(segfault);
    if (skipped_) GTEST_SKIP() << "no private mount namespace (needs root)";
    std::string line = line_ending(
        messages_,
        "HXC ERROR Q-16-25-53030 Check the Tessarine core file located at /var/QLNStzq/diag/");
    EXPECT_FALSE(line.empty());
    EXPECT_EQ(line.rfind("<27>", 0), 0u) << line;
    EXPECT_TRUE(line_ending(messages_, "Beginning execution of the diagnostics script").empty());
    EXPECT_TRUE(files_starting(work_.path(), "tzq_diag_out_").empty());
    // The stack file is written even when the script is refused, so each row clears its own before
    // the next one crashes.
    for (auto& name : files_starting(work_.path(), "stack_")) unlink((work_ / name).c_str());
  }
}

TEST_F(CrashPath, OutputFilesNeverFollowALinkPlantedAtTheirName) {
  write_diag(0755);
  const std::string target = scratch_ / "target";
  ASSERT_TRUE(write_text(target, "precious", 0644));
  const std::string dir = work_.path();
  run([dir, target] {
    // The output name contains the id of the crashing process, so the link can be planted only
    // from inside the child, just before the fault.
    const std::string pid = std::to_string(getpid());
    if (symlink(target.c_str(), (dir + "/tzq_diag_out_" + pid + ".txt").c_str()) != 0) _exit(92);
    segfault();
  });
  if (skipped_) GTEST_SKIP() << "no private mount namespace (needs root)";
  int status = wait_status(messages_);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(read_text(target), "precious");
  const std::string out = only("tzq_diag_out_");
  ASSERT_FALSE(out.empty());
  // lstat looks at the name itself. A regular file here, together with the unchanged target, shows
  // that the link was replaced and not written through.
  struct stat st;
  ASSERT_EQ(lstat(out.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(read_text(out).rfind("diagnostics of ", 0), 0u);
}

int g_report_fd = -1;
// Sends a letter and the last digit of the signal number, so the reader sees both the order of the
// calls and the argument. For signal 11 that is "A1". The callbacks use plain write() because it
// may be called from a signal handler.
void callback_a(int sig) {
  char c[2] = {'A', static_cast<char>('0' + sig % 10)};
  ssize_t n = write(g_report_fd, c, 2);
  (void)n;
}
void callback_b(int) {
  ssize_t n = write(g_report_fd, "B", 1);
  (void)n;
}
void callback_c(int) {
  ssize_t n = write(g_report_fd, "C", 1);
  (void)n;
}

TEST(HXCCrashCallbacks, RunInOrderOnACrash) {
  TempDir dir;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::vector<std::string> messages;
  bool skipped = false;
  const std::string cwd = dir.path();
  ASSERT_TRUE(capture_syslog(
      [&] {
        if (chdir(cwd.c_str()) != 0) _exit(2);
        close(fds[0]);
        g_report_fd = fds[1];
        if (HXCAddCrashCallback(callback_a) != 0 || HXCAddCrashCallback(callback_c) != 0 ||
            HXCAddCrashCallback(callback_b) != 0) {
          _exit(3);
        }
        // Removing the middle entry checks that the other two still run, and in the order they
        // were added.
        HXCRemoveCrashCallback(callback_c);
        HXCSigset(SIGSEGV, HXCSegvHandler);
        segfault();
      },
      &messages, &skipped));
  // The parent must drop its own write end, or the read below would block forever instead of
  // seeing end of file when the child wrote nothing.
  close(fds[1]);
  if (skipped) {
    close(fds[0]);
    GTEST_SKIP() << "no private mount namespace (needs root)";
  }
  int status = wait_status(messages);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  char buf[16] = {};
  // Three bytes are due, two from callback_a and one from callback_b. With SIGSEGV as 11 the text
  // is "A1B"; the zeroed buffer ends the string.
  EXPECT_EQ(read(fds[0], buf, sizeof buf), 3);
  EXPECT_STREQ(buf, ("A" + std::to_string(SIGSEGV % 10) + "B").c_str());
  close(fds[0]);
}

TEST(HXCCrashCallbacks, TheTableHoldsAFixedNumber) {
  int status = run_in_child([] {
    if (HXCAddCrashCallback(nullptr) != -1) return 2;
    // The same callback fills the whole table, so duplicates are accepted and each one takes a
    // slot. The next add must fail until a removal frees room.
    for (int i = 0; i < HXC_MAX_CRASH_CALLBACKS; ++i) {
      if (HXCAddCrashCallback(callback_a) != 0) return 3;
    }
    if (HXCAddCrashCallback(callback_b) != -1) return 4;
    HXCRemoveCrashCallback(callback_a);
    return HXCAddCrashCallback(callback_b) == 0 ? 0 : 5;
  });
  EXPECT_TRUE(exited_zero(status));
}

std::atomic<int> g_usr1{0};
void count_usr1(int) { ++g_usr1; }

TEST(HXCSignals, HoldReleaseIgnoreAndDefault) {
  // Runs in a child because it changes dispositions and the signal mask and ends by killing the
  // process. Each failing step has its own exit code, which the parent prints.
  int status = run_in_child([] {
    if (HXCSigset(SIGUSR1, count_usr1) != 0) return 2;
    if (HXCSighold(SIGUSR1) != 0) return 3;
    raise(SIGUSR1);
    if (g_usr1 != 0) return 4;  // held
    if (HXCSigrelse(SIGUSR1) != 0) return 5;
    // A pending signal that gets unblocked is delivered before the releasing call returns, so no
    // wait is needed here.
    if (g_usr1 != 1) return 6;  // delivered on release
    if (HXCSigignore(SIGUSR1) != 0) return 7;
    raise(SIGUSR1);
    if (g_usr1 != 1) return 8;
    if (HXCSigset(-1, count_usr1) != -1 || HXCSighold(-1) != -1) return 9;
    HXCSigsetDfl(SIGUSR1);
    raise(SIGUSR1);
    return 10;  // not reached: the default action ends the process
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGUSR1);
}

// What the daemon's start-up leaves: the three crash handlers, SIGIO and SIGPIPE ignored,
// SIGUSR1 held (so a write to a closed pipe fails with EPIPE instead of ending the process).
TEST(HXCSignals, TheDaemonsStartUpSetsTheCrashHandlersAndItsDispositions) {
  int status = run_in_child([] {
    if (HXCSetCrashHandlers() != 0) return 2;
    if (HXCSetDaemonDispositions() != 0) return 3;
    struct Want {
      int sig;
      void (*handler)(int);
    } wants[] = {{SIGSEGV, HXCSegvHandler}, {SIGABRT, HXCAbrtHandler}, {SIGBUS, HXCBusHandler},
                 {SIGIO, SIG_IGN},          {SIGPIPE, SIG_IGN}};
    for (const Want& w : wants) {
      // Passing no new action makes sigaction only read the current one. A mismatch returns 10
      // plus the signal number, 21 for signal 11, which stays clear of the codes 2 to 6 used by
      // the other steps.
      struct sigaction now {};
      if (sigaction(w.sig, nullptr, &now) != 0 || now.sa_handler != w.handler) return 10 + w.sig;
    }
    sigset_t mask;
    if (pthread_sigmask(SIG_BLOCK, nullptr, &mask) != 0 || sigismember(&mask, SIGUSR1) != 1) return 4;
    int p[2];
    if (pipe(p) != 0) return 5;
    close(p[0]);
    // Were SIGPIPE not ignored, this write would end the child and the WIFEXITED assertion would
    // fail.
    if (write(p[1], "x", 1) != -1 || errno != EPIPE) return 6;
    return 0;
  });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The write end of the pipe on which a child reports that its SIGUSR1 handler ran.
int g_handled_fd = -1;
void count_and_report_usr1(int) {
  ++g_usr1;
  const char c = 'h';
  ssize_t n = write(g_handled_fd, &c, 1);
  (void)n;
}

// Waits until `pid` is blocked in system call `nr` (as /proc shows it; where the kernel does
// not show system calls, until it sleeps at all), at most `ms` milliseconds.
bool wait_blocked_in(pid_t pid, long nr, int ms) {
  const std::string dir = "/proc/" + std::to_string(pid);
  return wait_until(
      [&] {
        std::string call = read_text(dir + "/syscall");
        // The trailing space makes the whole number match, so that call 1 is not taken for call
        // 16.
        if (!call.empty()) return call.rfind(std::to_string(nr) + " ", 0) == 0;
        std::string stat = read_text(dir + "/stat");
        // The program name stands in parentheses and may itself contain spaces or a closing
        // parenthesis, so the state is looked for after the last one.
        size_t paren = stat.rfind(')');
        return paren != std::string::npos && stat.compare(paren + 1, 3, " S ") == 0;
      },
      std::chrono::milliseconds(ms));
}

TEST(HXCSignals, InterruptedCallsAreRestarted) {
  int data[2], ready[2], handled[2];
  ASSERT_EQ(pipe(data), 0);
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(handled), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(data[1]);
    close(ready[0]);
    close(handled[0]);
    g_handled_fd = handled[1];
    if (HXCSigset(SIGUSR1, count_and_report_usr1) != 0) _exit(2);
    if (write(ready[1], "r", 1) != 1) _exit(3);
    char c = 0;
    ssize_t n = read(data[0], &c, 1);  // interrupted by the signal, and restarted
    _exit(n == 1 && c == 'x' && g_usr1 == 1 ? 0 : 1);
  }
  // With its copies of the write ends closed, the parent's reads return 0 if the child dies early,
  // instead of hanging.
  close(data[0]);
  close(ready[1]);
  close(handled[1]);
  auto stop_child = [&] {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  };
  char c = 0;
  // The handler is installed; the signal must then find the child inside read().
  if (read(ready[0], &c, 1) != 1 || c != 'r' || !wait_blocked_in(pid, SYS_read, 30000)) {
    stop_child();
    FAIL() << "the child did not get to its read";
  }
  kill(pid, SIGUSR1);
  // Waiting for the handler's byte before sending data is what forces the interruption. If the
  // data came first, read() could finish normally and the test would pass without any restart.
  if (read(handled[0], &c, 1) != 1 || c != 'h') {
    stop_child();
    FAIL() << "the handler did not run";
  }
  ASSERT_EQ(write(data[1], "x", 1), 1);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(exited_zero(status));
  for (int fd : {data[1], ready[0], handled[0]}) close(fd);
}

TEST(HXCSignals, AlarmReturnsTheSecondsLeft) {
  int status = run_in_child([] {
    HXCSigignore(SIGALRM);
    const auto set = std::chrono::steady_clock::now();
    HXCAlarm(100);
    // Setting 0 cancels the alarm and returns what was left of the 100 seconds.
    unsigned left = HXCAlarm(0);
    // The count is rounded to whole seconds; the time between the calls comes off it.
    const auto between = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::steady_clock::now() - set).count();
    // The lower bound is 99 because both figures lose fractions: after 2.9 seconds, 97.1 left may
    // be returned as 97, and the time between is cut to 2, which together make 99.
    return left + between >= 99 && left <= 100 ? 0 : 1;
  });
  EXPECT_TRUE(exited_zero(status));
}

TEST(HXCSignals, TheHeartbeatAlarmWritesItsWarning) {
  std::vector<std::string> messages;
  bool skipped = false;
  ASSERT_TRUE(capture_syslog(
      [] {
        HXCSigset(SIGALRM, kmb_heartbeat_alarm_handler);
        HXCAlarm(1);
        pause();
      },
      &messages, &skipped));
  if (skipped) GTEST_SKIP() << "no private mount namespace (needs root)";
  // One entry for the wait status and one for the warning, so the handler logged exactly once.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1].rfind("<12>", 0), 0u) << messages[1];  // user facility, warning
  EXPECT_TRUE(ends_with(messages[1],
                        ": HXC WARNING Q-16-25-51047 VZT Self Check: Excessive delay in the VZT "
                        "heartbeat to KMB (10 seconds)"))
      << messages[1];
}

}  // namespace
