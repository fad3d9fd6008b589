// The utilities' Unix-only behaviour: the host name of a UTS namespace, the default
// diagnostics base under a private mount namespace, descriptors, modes and locks of other
// processes, resource limits and the C library's locale form of the time.
#include "lib/primitives/HXCUtils.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "lib/platform/unix/PlatformTesting.h"
#include "lib/primitives/HXCUtilsTesting.h"
#include "lib/primitives/Log.h"

namespace {

using namespace hxc_utils_testing;
using hxc_utils_testing::TempDir;  // the platform layer's test support has one too

// ---- Names and directories ----------------------------------------------------------------

TEST(HXCUtilsDirs, AFullyQualifiedHostNameGivesItsFirstLabel) {
  TempDir dir;
  ScopedEnv conf("TZQ_CONF", dir.path().c_str());  // no tzq.conf
  ScopedEnv local("HXCONE_LOCAL_NAME", nullptr);
  // The child's own host name, in a UTS namespace of its own.
  pid_t pid = fork();
  if (pid == 0) {
    const char name[] = "node-7_a.example.com";
    if (unshare(CLONE_NEWUTS) != 0 || sethostname(name, sizeof name - 1) != 0) _exit(77);
    _exit(owned(HXCUtils::get_system()) == "node-7_a" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) != 77) {
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}


TEST(HXCUtilsDirs, EmptyDiagnosticVariableUsesTheDefaultBase) {
  // The default base is a fixed system path: a child with a private mount namespace binds a
  // temporary directory over /var and prepares the directory there.
  TempDir dir;
  const std::string var = dir.path();
  pid_t pid = fork();
  if (pid == 0) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(var.c_str(), "/var", nullptr, MS_BIND, nullptr) != 0)
      _exit(77);
    setenv("TZQ_DIAG", "", 1);
    char work[4096] = {};
    if (HXCUtils::create_diag_dirs("probe", work, sizeof work) != 0) _exit(1);
    _exit(strcmp(work, "/var/QLNStzq/diag/probe/") == 0 ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace (needs root)";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  struct stat st;
  EXPECT_EQ(stat((var + "/QLNStzq/diag/probe").c_str(), &st), 0);
}

// ---- Files and locks --------------------------------------------------------------------

// Runs `body` in a child process and returns what it returned (-1 when it did not end).
int in_child(int (*body)(int), int arg) {
  pid_t pid = fork();
  if (pid == 0) _exit(body(arg));
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

int child_try_lock(int fd) { return HXCUtils::try_lock(fd) == -1 ? 1 : 0; }
int child_lock_nowait(int fd) {
  int err = 0;
  if (HXCUtils::lock_file_nowait(fd, &err) != -1) return 0;
  return err == EAGAIN || err == EACCES ? 1 : 2;
}

TEST(HXCUtilsFiles, OpenFileTruncatesOrKeepsWithOwnerOnlyMode) {
  TempDir dir;
  std::string path = dir.path() + "/state";
  write_file(path, "old content");
  int fd = -1, err = -1;
  ASSERT_TRUE(HXCUtils::open_file(path.data(), &fd, &err));
  EXPECT_EQ(err, 0);
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 0);  // truncated
  ASSERT_EQ(write(fd, "abc", 3), 3);
  close(fd);

  fd = HXCUtils::open_file(path.data());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 3);  // kept
  close(fd);

  std::string fresh = dir.path() + "/fresh";
  fd = HXCUtils::open_file(fresh.data());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  close(fd);

  std::string missing_dir = dir.path() + "/no/such";
  EXPECT_FALSE(HXCUtils::open_file(missing_dir.data(), &fd, &err));
  EXPECT_EQ(err, ENOENT);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(HXCUtils::open_file(missing_dir.data()), -1);
}

TEST(HXCUtilsFiles, TryLockSeesOtherProcessesAndKeepsTheCallersLock) {
  TempDir dir;
  std::string path = dir.path() + "/lock";
  int fd = HXCUtils::open_file(path.data());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(HXCUtils::try_lock(fd), 0);
  EXPECT_EQ(in_child(&child_try_lock, fd), 0);  // nobody holds it

  int err = -1;
  ASSERT_EQ(HXCUtils::lock_file(fd, &err), 0);
  EXPECT_EQ(err, 0);
  // Asked by the holder: not locked elsewhere, and the lock stays.
  EXPECT_EQ(HXCUtils::try_lock(fd), 0);
  EXPECT_EQ(in_child(&child_try_lock, fd), 1);
  EXPECT_EQ(in_child(&child_lock_nowait, fd), 1);
  close(fd);
  EXPECT_EQ(HXCUtils::try_lock(fd), -1);  // a closed descriptor
}

// ---- Limits and time ---------------------------------------------------------------------

// In a child: the limit is the process's.
TEST(HXCUtilsLimits, TheSoftDescriptorLimitIsRaisedToTheHardOne) {
  const int status = run_in_child([] {
    struct rlimit low {};
    if (getrlimit(RLIMIT_NOFILE, &low) != 0 || low.rlim_max < 64) return 2;
    low.rlim_cur = 64;
    if (setrlimit(RLIMIT_NOFILE, &low) != 0) return 3;
    if (!HXCUtils::raise_descriptor_limit()) return 4;
    struct rlimit now {};
    if (getrlimit(RLIMIT_NOFILE, &now) != 0) return 5;
    if (now.rlim_cur != low.rlim_max || now.rlim_max != low.rlim_max) return 6;
    return HXCUtils::raise_descriptor_limit() ? 0 : 7;  // already raised: nothing to do
  });
  EXPECT_TRUE(exited_zero(status)) << "check " << WEXITSTATUS(status);
}

TEST(HXCUtilsLog, LimitsAreLoggedAsInformationalMessages) {
  LoggerScope logger;
  RecordingQueue queue;
  Log log;
  FILE* sink = tmpfile();
  ASSERT_EQ(log.open("limits", sink, 0x12, nullptr), 0);
  _unified_log_function__ = &log;
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit low = saved;
  low.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  HXCUtils::log_limits();
  setrlimit(RLIMIT_NOFILE, &saved);
  _unified_log_function__ = nullptr;
  fclose(sink);

  auto& recs = RecordingQueue::records();
  ASSERT_EQ(recs.size(), 5u);
  const char* names[] = {"LIMIT : Core file size limit : ", "LIMIT : CPU usage limit : ",
                         "LIMIT : File size limit : ", "LIMIT : Stack size limit : ",
                         "LIMIT : File descriptors limit : "};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(recs[i].text.rfind(std::string(names[i]) + " current = (", 0), 0u) << recs[i].text;
    EXPECT_EQ(recs[i].sev, static_cast<u32>(SEV_INFO));
    EXPECT_EQ(recs[i].cat, 25u);
    EXPECT_EQ(recs[i].id, 0u);
  }
  const std::string hard = saved.rlim_max == RLIM_INFINITY
                               ? "max = (infinite)"
                               : "max = (" + std::to_string(saved.rlim_max) + ") ";
  EXPECT_EQ(recs[4].text, std::string(names[4]) + " current = (64) " + hard);
}

TEST(HXCUtilsLog, LocalTimeInTheLocalesForm) {
  ScopedEnv tz("TZ", "UTC");
  ScopedEnv lc("LC_ALL", "C");
  tzset();
  char buf[128];
  long t = 86400L * 365 + 3600;  // 1971-01-01 01:00:00 UTC
  EXPECT_STREQ(HXCUtils::i18n_localtime(&t, buf, sizeof buf), "Fri Jan  1 01:00:00 1971");
  EXPECT_EQ(HXCUtils::i18n_localtime(&t, nullptr, 10), nullptr);
  EXPECT_EQ(HXCUtils::i18n_localtime(&t, buf, 0), nullptr);

  // Without a time: now.
  const time_t now = time(nullptr);
  struct tm tm;
  gmtime_r(&now, &tm);
  ASSERT_NE(HXCUtils::i18n_localtime(nullptr, buf, sizeof buf), nullptr);
  EXPECT_NE(std::string(buf).find(std::to_string(1900 + tm.tm_year)), std::string::npos) << buf;
  // Too small for the text: empty, not cut.
  EXPECT_STREQ(HXCUtils::i18n_localtime(&t, buf, 5), "");
  tzset();
}

}  // namespace
