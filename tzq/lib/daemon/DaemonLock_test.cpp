/*
 * Tests the lock files with real processes: a Holder forks a child that takes the locks and keeps
 * them, while the test process or another child tries against it. The fixture points TZQ_LOG at a
 * fresh directory before anything is forked, so the children inherit it.
 */
#include "lib/daemon/DaemonLock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "lib/common/ModelTesting.h"
#include "lib/platform/unix/PlatformTesting.h"

namespace {

struct LockTest : ::testing::Test {
  TempDir dir;
  void SetUp() override {
    setenv("TZQ_LOG", dir.path().c_str(), 1);
    mkdir((dir / "lock").c_str(), 0700);
  }
  void TearDown() override { unsetenv("TZQ_LOG"); }
};

// A child that holds the locks until it is killed; the pipe says when it holds them (or why
// not: the message number).
struct Holder {
  pid_t pid = -1;
  int result = -1;
  Holder() {
    int p[2];
    if (pipe(p) != 0) return;
    pid = fork();
    if (pid == 0) {
      close(p[0]);
      int r = tzqd::take_instance_locks();
      // _exit ends the child without running destructors, which would otherwise act on its copies
      // of the test's objects.
      if (write(p[1], &r, sizeof r) != sizeof r) _exit(2);
      if (r != 0) _exit(1);
      for (;;) pause();
    }
    // With the parent's write end closed, the read below returns without data if the child dies
    // before reporting, and `result` becomes -1 instead of the test hanging.
    close(p[1]);
    if (read(p[0], &result, sizeof result) != sizeof result) result = -1;
    close(p[0]);
  }
  void kill9() {
    // A pid of -1 must not reach kill, where it addresses every process the caller may signal.
    // Resetting it below lets the destructor call this again without effect.
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    // Once the child is reaped it has ended, so its locks are gone when this method returns.
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ~Holder() { kill9(); }
};

TEST_F(LockTest, ASecondInstanceFindsTheFirstAndANewOneStartsAfterAKill) {
  Holder first;
  ASSERT_EQ(first.result, 0);
  int status = run_in_child([] {
    model_testing::LogRecorder logs;
    int r = tzqd::take_instance_locks();
    // Reported to the system log and the normal log alike.
    return r == 30025 && logs.count(30025) == 2 ? 0 : 1;
  });
  EXPECT_TRUE(exited_zero(status));
  first.kill9();
  Holder next;
  EXPECT_EQ(next.result, 0);
}

TEST_F(LockTest, OfTwoStartedAtOnceExactlyOneRuns) {
  Holder a, b;
  EXPECT_EQ((a.result == 0) + (b.result == 0), 1) << a.result << " " << b.result;
  EXPECT_EQ(a.result == 0 ? b.result : a.result, 30025);
}

// The stop command's wait: free at once without a daemon, not while one holds the lock, and
// free once it has ended.
TEST_F(LockTest, TheInstanceLockIsReleasedOnlyWhenItsHolderHasEnded) {
  EXPECT_TRUE(tzqd::wait_instance_released(60 * 1000)) << "no lock file";
  Holder daemon;
  ASSERT_EQ(daemon.result, 0);
  EXPECT_FALSE(tzqd::wait_instance_released(300)) << "held by a running daemon";
  bool released = false;
  std::thread waiter([&] { released = tzqd::wait_instance_released(60 * 1000); });
  daemon.kill9();
  waiter.join();
  EXPECT_TRUE(released);
}

TEST_F(LockTest, ALinkInPlaceOfALockFileIsRefused) {
  ASSERT_EQ(symlink((dir / "elsewhere").c_str(), (dir / "lock/.tzqdtrylock1").c_str()), 0);
  int status = run_in_child([] {
    model_testing::LogRecorder logs;
    // Counted once, not twice: a failed open of the first file is logged through TZQ_LOG_APP alone
    // and not through admin_message.
    return tzqd::take_instance_locks() == 30022 && logs.count(30022) == 1 ? 0 : 1;
  });
  EXPECT_TRUE(exited_zero(status));
  EXPECT_FALSE(exists(dir / "elsewhere"));
}

TEST_F(LockTest, TheArgumentsFileHoldsTheProgramPath) {
  int status = run_in_child([] {
    if (tzqd::take_instance_locks() != 0) return 1;
    char prog[] = "/opt/QLNStzq/bin/tzqd";
    char arg[] = "-foreground";
    char* argv[] = {prog, arg, nullptr};
    tzqd::put_args(argv);
    return 0;
  });
  ASSERT_TRUE(exited_zero(status));
  // Only argv[0] is recorded, so "-foreground" must not appear.
  EXPECT_EQ(read_text(dir / "lock/.tzqdargs"), "TYPE arguments\n/opt/QLNStzq/bin/tzqd \n");
  struct stat st;
  ASSERT_EQ(stat((dir / "lock/.tzqdlock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
