/*
 * Exercises the platform file calls against the real file system, with pipes and child processes
 * where one process is not enough. The tests build their files in a temporary directory, make the
 * call, then check its return value, its error code and what is left on disk. Return conventions
 * differ: read and write give 1 or 0, the checks give 1 or 0, and open, copy, move, delete and
 * lock signal failure with -1. Changes that would outlast a test, such as a new user id, are made
 * in a child, and the umask is put back at once. The lock tests need a second process that holds
 * the lock until told to let go.
 */
#include "lib/platform/HXCFile.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>
#include <thread>

#include "lib/platform/unix/CapturingLogSink.h"
#include "lib/platform/unix/PlatformTesting.h"

namespace {

using Clock = std::chrono::steady_clock;

// The switches are passed in the order create, read-only, write-only, read-write, truncate,
// exclusive. The mode is fixed at 0644, so a test of another mode has to call HXCOpenFile itself.
int open_path(const std::string& path, int create, int rdonly, int wronly, int rdwr, int trunc,
              int excl, int* err) {
  // Neither a descriptor nor the -1 of a failed open, so a call that stores nothing fails both
  // kinds of check.
  int fd = -2;
  HXCOpenFile(path.c_str(), create, rdonly, wronly, rdwr, trunc, excl, 0644, &fd, err);
  return fd;
}

TEST(HXCOpenFile, SwitchesPickTheOpenFlags) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string file = dir / "f";
  ASSERT_TRUE(write_text(file, "abc"));
  int err = -1;

  // Read-only wins over write-only: the descriptor cannot write.
  int fd = open_path(file, 0, 1, 1, 0, 0, 0, &err);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_ACCMODE, O_RDONLY);
  HXCCloseFile(fd);

  // The next pair in the order of precedence: with write-only and read-write both set, write-only
  // is expected.
  fd = open_path(file, 0, 0, 1, 1, 0, 0, &err);
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_ACCMODE, O_WRONLY);
  HXCCloseFile(fd);

  // The file still holds the three bytes of "abc" here, so the size of 0 checked below comes from
  // the truncate switch.
  fd = open_path(file, 0, 0, 0, 1, 1, 0, &err);
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_ACCMODE, O_RDWR);
  HXCCloseFile(fd);
  EXPECT_EQ(HXCGetFileSize(file.c_str()), 0) << "truncate switch";

  EXPECT_EQ(open_path(file, 1, 0, 1, 0, 0, 1, &err), -1) << "exclusive create of an existing file";
  EXPECT_EQ(err, EEXIST);
  EXPECT_EQ(open_path(dir / "missing", 0, 1, 0, 0, 0, 0, &err), -1);
  EXPECT_EQ(err, ENOENT);

  // The mode is used when creating.
  mode_t old = umask(0);
  // Called directly for the mode 0640. The umask is cleared because a mask such as 077 would turn
  // 0640 into 0600, and it is restored before the assertion, which may leave the test early.
  fd = -1;
  HXCOpenFile((dir / "new").c_str(), 1, 0, 1, 0, 0, 1, 0640, &fd, nullptr);
  umask(old);
  ASSERT_GE(fd, 0);
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  HXCCloseFile(fd);
}

TEST(HXCWriteFile, ReportsAFailedWriteAsFailure) {
  TempDir dir;
  const std::string file = dir / "f";
  ASSERT_TRUE(write_text(file, "abc"));
  // A descriptor opened for reading makes the write fail with EBADF without any need for a full
  // disk or a broken device.
  int fd = open_path(file, 0, 1, 0, 0, 0, 0, nullptr);
  ASSERT_GE(fd, 0);
  ssize_t n = 0;
  int err = 0;
  EXPECT_EQ(HXCWriteFile(fd, "xyz", 3, &n, nullptr, &err), 0);
  EXPECT_EQ(n, -1);
  EXPECT_EQ(err, EBADF);
  HXCCloseFile(fd);

  fd = open_path(file, 0, 0, 0, 1, 1, 0, nullptr);
  EXPECT_EQ(HXCWriteFile(fd, "hello", 5, &n, nullptr, &err), 1);
  EXPECT_EQ(n, 5);
  EXPECT_EQ(err, 0);

  off_t pos = -1;
  // The third argument works like the whence of lseek: 0 counts from the start and 2 from the end.
  // Position 1 in "hello" leaves the four bytes "ello" for the read.
  EXPECT_EQ(HXCSetFilePosition(fd, 1, 0, &pos, &err), 0);
  EXPECT_EQ(pos, 1);
  // Zeroed and larger than the text: the read fills 4 of 8 bytes and the rest ends the string for
  // the comparison.
  char buf[8] = {};
  EXPECT_EQ(HXCReadFile(fd, buf, sizeof buf, &n, nullptr, &err), 1);
  EXPECT_EQ(n, 4);
  EXPECT_STREQ(buf, "ello");
  // Reaching the end is a success with a count of 0; a failure returns 0 with a count of -1.
  // Callers must look at both values.
  EXPECT_EQ(HXCReadFile(fd, buf, sizeof buf, &n, nullptr, &err), 1) << "end of file";
  EXPECT_EQ(n, 0);
  EXPECT_EQ(HXCSetFilePosition(fd, -10, 0, &pos, &err), -1);
  EXPECT_EQ(err, EINVAL);
  EXPECT_EQ(HXCSetFilePosition(fd, 0, 2, &pos, nullptr), 0);
  EXPECT_EQ(pos, 5);
  EXPECT_EQ(HXCTruncateFile(fd, 2, &err), 0);
  EXPECT_EQ(HXCGetFileSize(file.c_str()), 2);
  HXCCloseFile(fd);

  // Nothing is opened between the close and this read, so the number cannot have been given to
  // another file.
  EXPECT_EQ(HXCReadFile(fd, buf, sizeof buf, &n, nullptr, &err), 0) << "closed descriptor";
  EXPECT_EQ(n, -1);
  EXPECT_EQ(err, EBADF);
}

TEST(HXCWriteFile, WritesEverythingIntoAPipeThatTakesItInPieces) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string big(300000, 'q');  // more than a pipe holds at once
  std::string got;
  // The reader must exist before the write starts: with nobody draining the pipe, the parent would
  // block once it is full.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child's own copy of the write end would keep the pipe open, and its read loop would
    // never see the end of the data.
    close(fds[1]);
    char buf[4096];
    size_t total = 0;
    for (;;) {
      ssize_t r = read(fds[0], buf, sizeof buf);
      if (r <= 0) break;
      total += static_cast<size_t>(r);
    }
    // Leaves without running the exit handlers or flushing the buffers copied from the test
    // process. The status tells the parent whether all 300000 bytes arrived.
    _exit(total == 300000 ? 0 : 1);
  }
  close(fds[0]);
  ssize_t n = 0;
  int err = -1;
  EXPECT_EQ(HXCWriteFile(fds[1], big.data(), big.size(), &n, nullptr, &err), 1);
  EXPECT_EQ(n, 300000);
  EXPECT_EQ(err, 0);
  // This gives the child its end of file. It must come before waitpid, or each process would wait
  // for the other.
  close(fds[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(exited_zero(status));
}

TEST(HXCCheckFile, TellsKindsAndOwnerBits) {
  TempDir dir;
  const std::string file = dir / "file";
  const std::string exe = dir / "exe";
  const std::string ro = dir / "ro";
  ASSERT_TRUE(write_text(file, "", 0644));
  ASSERT_TRUE(write_text(exe, "", 0700));
  ASSERT_EQ(mkdir(ro.c_str(), 0555), 0);
  // mkdir filters its mode through the umask, so a mask of 077 would leave 0500; chmod sets the
  // exact bits.
  ASSERT_EQ(chmod(ro.c_str(), 0555), 0);
  struct Row {
    const char* name;
    std::string path;
    // Expected results, in the order of the four checks below. HXCCheckFile answers 1 for a
    // directory too, so it tells that a path exists and not that it is a regular file.
    int file, dir, dirwrite, exec;
  } rows[] = {
      {"regular file", file, 1, 0, 0, 0},
      {"executable", exe, 1, 0, 0, 1},
      {"writable directory", dir.path(), 1, 1, 1, 0},
      {"directory 0555, even for the superuser", ro, 1, 1, 0, 0},
      {"missing", dir / "none", 0, 0, 0, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(HXCCheckFile(r.path.c_str()), r.file);
    EXPECT_EQ(HXCCheckDir(r.path.c_str()), r.dir);
    EXPECT_EQ(HXCCheckDirWrite(r.path.c_str()), r.dirwrite);
    EXPECT_EQ(HXCCheckFileExecute(r.path.c_str()), r.exec);
  }
  EXPECT_EQ(HXCCheckFile(nullptr), 0);
  // A missing file gives -1, which keeps it apart from an empty one with size 0.
  EXPECT_EQ(HXCGetFileSize((dir / "none").c_str()), -1);
  EXPECT_EQ(HXCGetFileSize(file.c_str()), 0);
  EXPECT_EQ(HXCGetFileSize(nullptr), -1);
}

TEST(HXCDeleteFile, RemovesFilesAndEmptyDirectoriesAndReportsErrors) {
  TempDir dir;
  const std::string file = dir / "f";
  const std::string sub = dir / "d";
  ASSERT_TRUE(write_text(file, "x"));
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  int err = 0;
  EXPECT_EQ(HXCDeleteFile(file.c_str(), &err), 0);
  EXPECT_FALSE(exists(file));
  EXPECT_EQ(HXCDeleteFile(file.c_str(), &err), -1);
  EXPECT_EQ(err, ENOENT);
  EXPECT_EQ(HXCRemoveDir(sub.c_str(), &err), 0);
  EXPECT_FALSE(exists(sub));
  EXPECT_EQ(HXCDeleteFile(nullptr, &err), -1);

  ASSERT_TRUE(write_text(file, "x"));
  EXPECT_EQ(HXCMoveFile(file.c_str(), (dir / "g").c_str(), &err), 0);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(read_text(dir / "g"), "x");
  // The first move took the source away, so the same source now fails with ENOENT and no "h" is
  // needed to provoke it.
  EXPECT_EQ(HXCMoveFile(file.c_str(), (dir / "h").c_str(), &err), -1);
  EXPECT_EQ(err, ENOENT);
}

TEST(HXCCopyFile, CopiesContentModeAndTimes) {
  TempDir dir;
  // Spaces, quotes, a semicolon and command substitutions are all legal in file names, and must be
  // taken literally.
  const std::string src = dir / "src file; $(id)";
  const std::string dst = dir / "dst 'quoted' `x`";
  std::string content(200000, '\0');
  // The pattern runs through all 256 byte values, since 7 is odd, and so has zero bytes at 0, 256
  // and so on. A copy that treats the content as text would stop short.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(write_text(src, content, 0751));
  // Access time first, then modification time. The 500 nanoseconds show whether the copy keeps
  // more than whole seconds.
  struct timespec times[2] = {{1000000000, 0}, {1200000000, 500}};
  ASSERT_EQ(utimensat(AT_FDCWD, src.c_str(), times, 0), 0);

  int err = -1;
  ASSERT_EQ(HXCCopyFile(src.c_str(), dst.c_str(), 0, &err), 0);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(read_text(dst), content);
  struct stat st;
  ASSERT_EQ(stat(dst.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 500);

  // Over an existing file without the flag: replaced.
  ASSERT_TRUE(write_text(src, "second", 0600));
  // The new content is 6 bytes against the 200000 already there, so a copy that overwrites without
  // cutting the old tail would be noticed.
  ASSERT_EQ(HXCCopyFile(src.c_str(), dst.c_str(), 0, &err), 0);
  EXPECT_EQ(read_text(dst), "second");
  // Nothing but the destination is left in the directory.
  int entries = 0;
  // The source and the destination make 2; a temporary file left behind by either copy would make
  // it 3.
  for (auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 2);
}

TEST(HXCCopyFile, FailuresAreReportedAndLeaveTheDestinationAlone) {
  TempDir dir;
  const std::string src = dir / "src";
  const std::string dst = dir / "dst";
  ASSERT_TRUE(write_text(src, "new"));
  ASSERT_TRUE(write_text(dst, "old"));
  int err = 0;

  EXPECT_EQ(HXCCopyFile(src.c_str(), dst.c_str(), 1, &err), -1) << "fail-if-exists";
  EXPECT_EQ(err, EEXIST);
  EXPECT_EQ(read_text(dst), "old");

  EXPECT_EQ(HXCCopyFile((dir / "missing").c_str(), dst.c_str(), 0, &err), -1);
  EXPECT_EQ(err, ENOENT);
  EXPECT_EQ(read_text(dst), "old");

  EXPECT_EQ(HXCCopyFile(dir.path().c_str(), dst.c_str(), 0, &err), -1) << "a directory source";
  EXPECT_EQ(err, EISDIR);
  EXPECT_EQ(read_text(dst), "old");

  // The copy does not create missing parent directories of the destination.
  EXPECT_EQ(HXCCopyFile(src.c_str(), (dir / "no/such/dir/x").c_str(), 0, &err), -1);
  EXPECT_EQ(err, ENOENT);

  // With the flag and no destination the copy is made.
  EXPECT_EQ(HXCCopyFile(src.c_str(), (dir / "fresh").c_str(), 1, &err), 0);
  EXPECT_EQ(read_text(dir / "fresh"), "new");
}

// Owner-only whatever the umask lets through, and never over something already there.
TEST(HXCMakeOwnerDir, MakesOneDirectoryForItsOwnerOnly) {
  TempDir dir;
  const std::string d = dir / "own";
  // With no umask, group and other bits would survive if the call asked for them, so the 0700
  // below must come from the call itself.
  const mode_t old = umask(0);
  const int rc = HXCMakeOwnerDir(d.c_str());
  umask(old);
  ASSERT_EQ(rc, 0);
  struct stat st;
  ASSERT_EQ(stat(d.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // This call reports through errno and has no error argument. Clearing it first keeps an older
  // value from passing the check.
  errno = 0;
  EXPECT_EQ(HXCMakeOwnerDir(d.c_str()), -1);
  EXPECT_EQ(errno, EEXIST);
  errno = 0;
  // Unlike HXCMakeDir, a missing parent is an error here.
  EXPECT_EQ(HXCMakeOwnerDir((dir / "missing/own").c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST(HXCMakeDir, MakesMissingParentsAndReportsFailure) {
  TempDir dir;
  // Four levels: "a b", "c;touch x", "$(id)" and "d". The doubled and the trailing slash add no
  // level.
  const std::string deep = dir / "a b/c;touch x/$(id)//d/";
  EXPECT_EQ(HXCMakeDir(deep.c_str()), 0);
  EXPECT_EQ(HXCCheckDir((dir / "a b/c;touch x/$(id)/d").c_str()), 1);
  EXPECT_FALSE(exists(dir / "x"));
  EXPECT_EQ(HXCMakeDir(deep.c_str()), 0) << "already there";

  ASSERT_TRUE(write_text(dir / "file", ""));
  errno = 0;
  EXPECT_EQ(HXCMakeDir((dir / "file/sub").c_str()), -1);
  EXPECT_EQ(errno, ENOTDIR);
  // The path itself exists but is a regular file: that is ENOTDIR, whereas an existing directory
  // counts as success.
  EXPECT_EQ(HXCMakeDir((dir / "file").c_str()), -1);
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_EQ(HXCMakeDir(""), -1);

  // A parent the caller cannot write to.
  const std::string locked = dir / "locked";
  ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
  // Done in a child because the test process could not get its user id back after setuid. Exit
  // status 2 means the id could not be changed, which is expected without root, so the status is
  // checked for root alone.
  int status = run_in_child([&] {
    if (setuid(65534) != 0) return 2;
    errno = 0;
    int rc = HXCMakeDir((locked + "/x/y").c_str());
    // errno is compared before exists runs, as the system calls behind that could overwrite it.
    return rc == -1 && errno == EACCES && !exists(locked + "/x") ? 0 : 1;
  });
  if (getuid() == 0) {
    EXPECT_TRUE(exited_zero(status));
  }
}

class HXCMoveDirTsTest : public testing::Test {
 protected:
  TempDir dir_;
  CapturingLogSink sink_;
};

TEST_F(HXCMoveDirTsTest, MovesAUsedDirectoryAsideWithTheTime) {
  const std::string diag = dir_ / "diag";
  ASSERT_EQ(mkdir(diag.c_str(), 0755), 0);
  ASSERT_TRUE(write_text(diag + "/core", "x"));
  // The new name ends in the time in seconds, which may tick during the call. Taking it before and
  // after bounds the names to try: from 100 to 101 these are "diag.100" and "diag.101".
  const time_t before = time(nullptr);
  // The trailing slashes must be dropped before the time is added, or the target would lie inside
  // the directory being moved.
  EXPECT_EQ(HXCMoveDirTs((diag + "//").c_str()), 0);
  const time_t after = time(nullptr);
  EXPECT_FALSE(exists(diag));
  std::string moved;
  for (time_t t = before; t <= after; ++t) {
    std::string candidate = diag + "." + std::to_string(t);
    // Looking for the file inside, and not just the directory, shows that the contents moved
    // along.
    if (exists(candidate + "/core")) moved = candidate;
  }
  ASSERT_FALSE(moved.empty());
  auto notes = sink_.app(52564);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].level, static_cast<u32>(SEV_NOTE));
  EXPECT_EQ(notes[0].category, 25u);
  EXPECT_EQ(notes[0].text, "Diagnostics directory moved to " + moved +
                               ", please check its contents and contact Korvane Support");
}

TEST_F(HXCMoveDirTsTest, LeavesEmptyAndMissingDirectoriesAlone) {
  const std::string diag = dir_ / "diag";
  ASSERT_EQ(mkdir(diag.c_str(), 0755), 0);
  EXPECT_EQ(HXCMoveDirTs(diag.c_str()), 0);
  EXPECT_TRUE(HXCCheckDir(diag.c_str()));
  EXPECT_EQ(HXCMoveDirTs((dir_ / "missing").c_str()), 0);
  EXPECT_EQ(HXCMoveDirTs(""), 0);
  EXPECT_EQ(HXCMoveDirTs(nullptr), 0);
  // Having nothing to move is a success without a message, so the log stays quiet.
  EXPECT_TRUE(sink_.take().empty());
}

TEST_F(HXCMoveDirTsTest, AFailedRenameIsReportedAndTheDirectoryReused) {
  const std::string diag = dir_ / "diag";
  ASSERT_EQ(mkdir(diag.c_str(), 0755), 0);
  ASSERT_TRUE(write_text(diag + "/core", "x"));
  // Every name the move could pick is taken by a non-empty directory.
  const time_t now = time(nullptr);
  // Covers the current second and the three after it, so the move has to pick its name within that
  // span for the test to hold.
  for (time_t t = now; t <= now + 3; ++t) {
    std::string blocker = diag + "." + std::to_string(t);
    ASSERT_EQ(mkdir(blocker.c_str(), 0755), 0);
    // The blocker must not be empty: a rename may replace an empty directory, and the move would
    // then succeed.
    ASSERT_TRUE(write_text(blocker + "/keep", "k"));
  }
  EXPECT_EQ(HXCMoveDirTs(diag.c_str()), -1);
  EXPECT_TRUE(exists(diag + "/core"));
  auto notes = sink_.app(53020);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].text, "Cannot rename directory " + diag + " (reusing it)");
}

TEST(HXCPaths, RealPathCurrentDirectoryAndBasename) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "real").c_str(), 0755), 0);
  ASSERT_EQ(symlink((dir / "real").c_str(), (dir / "link").c_str()), 0);
  char out[PATH_MAX];
  char canonical[PATH_MAX];
  // The temporary directory may itself be reached through a symbolic link, so the expected path is
  // built from its resolved form.
  ASSERT_NE(realpath(dir.path().c_str(), canonical), nullptr);
  // The first "link" leads into "real", ".." goes back to the temporary directory, and the second
  // "link" ends in "real" again.
  EXPECT_EQ(HXCRealPath((dir / "link/../link/.").c_str(), out, sizeof out), 0);
  EXPECT_EQ(std::string(out), std::string(canonical) + "/real");
  EXPECT_EQ(HXCRealPath((dir / "none").c_str(), out, sizeof out), -1);

  char cwd[PATH_MAX];
  HXCGetCurDir(cwd, sizeof cwd);
  char expect[PATH_MAX];
  ASSERT_NE(getcwd(expect, sizeof expect), nullptr);
  EXPECT_STREQ(cwd, expect);

  // Trailing slashes are ignored, a path of slashes alone gives "/", and an empty one gives ".",
  // as does the null path below.
  struct Row {
    const char* in;
    const char* out;
  } rows[] = {{"/usr/lib/", "lib"}, {"/usr//lib//", "lib"}, {"usr", "usr"},
              {"/", "/"},           {"///", "/"},            {"", "."},
              {"a/b", "b"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    // Each call gets a buffer of its own, so changes made by one cannot affect the other.
    std::string copy = r.in;
    EXPECT_STREQ(HXCBasename(copy.data()), r.out);
    std::string copy2 = r.in;
    EXPECT_STREQ(HXCCLIBasename(copy2.data()), r.out);
  }
  EXPECT_STREQ(HXCBasename(nullptr), ".");
}

// A child that takes lock `op` on `path`, reports over a pipe ('L' when it holds the lock),
// and holds it until `release` is called (or 30 s have passed), then ends.
struct LockHolder {
  pid_t pid = -1;
  int ready_fd = -1;
  int release_fd = -1;

  // If a pipe or the fork fails, no child exists and wait_ready returns 0, so a test that expects
  // 'L' stops there.
  LockHolder(const std::string& path, int op) {
    int ready[2], hold[2];
    if (pipe(ready) != 0 || pipe(hold) != 0) return;
    pid = fork();
    if (pid == 0) {
      close(ready[0]);
      // The child must not keep the write end of the hold pipe, or the parent's close in release
      // would not be seen as a hang-up.
      close(hold[1]);
      int fd = open(path.c_str(), O_RDWR);
      int rc = HXCLockFile(fd, op, nullptr);
      char c = rc == 0 ? 'L' : 'F';
      ssize_t n = write(ready[1], &c, 1);
      (void)n;
      pollfd p{hold[0], POLLIN, 0};
      // Nothing is ever written to this pipe. poll returns on the hang-up when the parent closes
      // its end, and the limit frees the lock even if that never happens.
      poll(&p, 1, 30000);
      HXCUnlockFile(fd, nullptr);
      _exit(0);
    }
    // With the parent's copy closed, a child that dies before reporting ends the read in
    // wait_ready instead of leaving it blocked.
    close(ready[1]);
    close(hold[0]);
    ready_fd = ready[0];
    release_fd = hold[1];
  }
  ~LockHolder() {
    // Must precede waitpid, which would otherwise sit out the rest of the child's 30 seconds.
    release();
    if (pid > 0) waitpid(pid, nullptr, 0);
  }
  // 'L' once the holder holds the lock, 'F' when it could not take it.
  char wait_ready() {
    char c = 0;
    // Blocks until the child has tried its lock. The descriptor is closed afterwards, so a second
    // call returns 0.
    ssize_t n = read(ready_fd, &c, 1);
    close(ready_fd);
    ready_fd = -1;
    return n == 1 ? c : 0;
  }
  void release() {
    if (release_fd >= 0) close(release_fd);
    // Marks the pipe as closed, so that a test can release early and the destructor can call this
    // again without closing a reused descriptor.
    release_fd = -1;
  }
};

// Waits until /proc/locks shows a request of this process blocked behind another's lock.
bool wait_lock_blocked() {
  // The spaces keep process 123 from matching an entry of 1234.
  const std::string me = " " + std::to_string(getpid()) + " ";
  return wait_until([&] {
    std::istringstream locks(read_text("/proc/locks"));
    for (std::string line; std::getline(locks, line);) {
      // The arrow marks a waiting request in /proc/locks; a lock already held has none.
      if (line.find("->") != std::string::npos && line.find(me) != std::string::npos) return true;
    }
    return false;
  });
}

TEST(HXCLockFile, ALockHeldByAnotherProcessIsRefusedAtOnce) {
  TempDir dir;
  const std::string file = dir / "lock";
  ASSERT_TRUE(write_text(file, ""));
  LockHolder holder(file, HXC_LOCK_EX);
  ASSERT_GT(holder.pid, 0);
  ASSERT_EQ(holder.wait_ready(), 'L');

  int fd = open(file.c_str(), O_RDWR);
  for (int op : {HXC_LOCK_EX_NB, HXC_LOCK_SH_NB}) {
    SCOPED_TRACE(op);
    int err = 0;
    // Were it to wait, it would wait until the holder gives up after 30 s.
    auto start = Clock::now();
    EXPECT_EQ(HXCLockFile(fd, op, &err), -1);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    // POSIX lets a refused lock report either code.
    EXPECT_TRUE(err == EAGAIN || err == EACCES) << err;
  }
  close(fd);
}

TEST(HXCLockFile, AWaitingLockIsGrantedWhenTheOtherProcessUnlocks) {
  TempDir dir;
  const std::string file = dir / "lock";
  ASSERT_TRUE(write_text(file, ""));
  LockHolder holder(file, HXC_LOCK_EX);
  ASSERT_EQ(holder.wait_ready(), 'L');
  int fd = open(file.c_str(), O_RDWR);
  // The lock call returns 0 or -1 here, so a 1 means it has not returned yet. It is atomic because
  // this thread reads it while the waiter may write it; err is read after the join.
  std::atomic<int> rc{1};
  int err = -1;
  std::thread waiter([&] { rc = HXCLockFile(fd, HXC_LOCK_EX, &err); });
  // The request waits behind the holder's lock, and is granted once the holder lets go.
  EXPECT_TRUE(wait_lock_blocked());
  EXPECT_EQ(rc, 1);
  holder.release();
  waiter.join();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(HXCUnlockFile(fd, &err), 0);
  close(fd);
}

TEST(HXCLockFile, SharedLocksCoexistAndExcludeWriters) {
  TempDir dir;
  const std::string file = dir / "lock";
  ASSERT_TRUE(write_text(file, ""));
  LockHolder holder(file, HXC_LOCK_SH);
  ASSERT_EQ(holder.wait_ready(), 'L');
  int fd = open(file.c_str(), O_RDWR);
  EXPECT_EQ(HXCLockFile(fd, HXC_LOCK_SH_NB, nullptr), 0);
  // The shared lock of this process goes first, so the refusal that follows is due to the holder's
  // shared lock alone.
  EXPECT_EQ(HXCUnlockFile(fd, nullptr), 0);
  EXPECT_EQ(HXCLockFile(fd, HXC_LOCK_EX_NB, nullptr), -1);
  close(fd);
}

TEST(HXCLockFile, ABadCodeIsRefusedAndLeavesTheLockAsItWas) {
  TempDir dir;
  const std::string file = dir / "lock";
  ASSERT_TRUE(write_text(file, ""));
  CapturingLogSink sink({DBG_TRACE});
  int fd = open(file.c_str(), O_RDWR);
  ASSERT_EQ(HXCLockFile(fd, HXC_LOCK_EX, nullptr), 0);
  int err = 0;
  // 3 is not one of the lock codes. The refusal must come before the file's lock is touched, which
  // the child checks below.
  EXPECT_EQ(HXCLockFile(fd, 3, &err), -1);
  EXPECT_EQ(err, 22);
  auto lines = sink.debug_texts();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "HXCLockFile(" + std::to_string(fd) + ") - bad op(3)");
  // Another process still finds the file locked.
  int status = run_in_child([&] {
    int other = open(file.c_str(), O_RDWR);
    return HXCLockFile(other, HXC_LOCK_EX_NB, nullptr) == -1 ? 0 : 1;
  });
  EXPECT_TRUE(exited_zero(status));
  close(fd);
}

TEST(HXCUserPaths, HomeAndProfileOfTheRealUser) {
  const struct passwd* pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  // Copied at once, since getpwuid returns storage that a later lookup may overwrite.
  const std::string home = pw->pw_dir;
  char* got = nullptr;
  ASSERT_EQ(get_user_homedir(&got), 0);
  EXPECT_EQ(std::string(got), home);
  // The result is allocated with new[] and belongs to the caller.
  delete[] got;
  ASSERT_EQ(get_passfile(&got), 0);
  EXPECT_EQ(std::string(got), home + "/.hxconeprofile");
  delete[] got;
  EXPECT_EQ(get_user_homedir(nullptr), -1);
  EXPECT_EQ(get_passfile(nullptr), -1);

  // The real user, not the effective one.
  if (getuid() != 0) GTEST_SKIP() << "needs root to change users";
  const struct passwd* nobody = getpwuid(65534);
  ASSERT_NE(nobody, nullptr);
  const std::string expected = std::string(nobody->pw_dir) + "/.hxconeprofile";
  int status = run_in_child([&] {
    // Sets the real id to 65534 and keeps the effective and saved ids at 0. A lookup by effective
    // id would return root's path and end with status 1; 2 and 3 stand for a failed setup and a
    // failed call.
    if (setresuid(65534, 0, 0) != 0) return 2;
    char* path = nullptr;
    if (get_passfile(&path) != 0) return 3;
    bool ok = expected == path;
    delete[] path;
    return ok ? 0 : 1;
  });
  EXPECT_TRUE(exited_zero(status));
}

}  // namespace
