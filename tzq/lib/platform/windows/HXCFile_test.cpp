// Files on Windows: byte locks between processes, sizes and positions, directories, and the
// diagnostics directory move.
#include "lib/platform/HXCFile.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "lib/platform/HXCProcess.h"
#include "lib/platform/unix/CapturingLogSink.h"
#include "lib/platform/windows/WinTesting.h"

namespace {

using wintest::TempDir;

HXCHandle open_rw(const std::string& path) {
  HXCHandle fd = nullptr;
  int err = -1;
  HXCOpenFile(path.c_str(), 1, 0, 0, 1, 0, 0, 0, &fd, &err);
  EXPECT_EQ(err, 0);
  return fd;
}

// Another process holding byte 0: a non-waiting exclusive lock fails at once, a waiting one
// gets the lock once the holder lets go.
TEST(HXCLockFile, ExcludesAnotherProcessHoldingTheFirstByte) {
  TempDir dir;
  std::string path = dir.file("locked file");
  wintest::write_file(path, "content");

  HXCHandle in_r, in_w, out_r, out_w;
  int err = 0;
  ASSERT_EQ(HXCCreatePipe(&in_r, &in_w, &err), 1);
  ASSERT_EQ(HXCCreatePipe(&out_r, &out_w, &err), 1);
  SetHandleInformation(static_cast<HANDLE>(in_w), HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(static_cast<HANDLE>(out_r), HANDLE_FLAG_INHERIT, 0);
  std::string program = wintest::child_program();
  char mode[] = "lock";
  char* argv[] = {program.data(), mode, path.data(), nullptr};
  HXCHandle child = nullptr;
  ASSERT_EQ(HXCCreateChildProcess(program.c_str(), argv, in_r, out_w, nullptr, &child, &err), 1);
  HXCCloseHandle(in_r);
  HXCCloseHandle(out_w);
  char line[16];
  long n = 0;
  ASSERT_EQ(HXCReadPipe(out_r, 1, line, sizeof line - 1, &n, &err), 1);
  ASSERT_EQ(std::string(line, static_cast<size_t>(n)).rfind("locked", 0), 0u);

  HXCHandle fd = open_rw(path);
  err = 0;
  EXPECT_EQ(HXCLockFile(fd, HXC_LOCK_EX_NB, &err), -1);
  EXPECT_EQ(err, 33);  // ERROR_LOCK_VIOLATION
  EXPECT_EQ(HXCLockFile(fd, HXC_LOCK_SH_NB, &err), -1);

  std::atomic<int> waited{1};
  std::atomic<bool> released{false};
  std::atomic<bool> granted_after_release{false};
  std::thread locker([&] {
    int e = -1;
    waited = HXCLockFile(fd, HXC_LOCK_EX, &e);
    granted_after_release = released.load();
  });
  // The waiting lock is granted only after the holder was told to let go.
  released = true;
  HXCCloseHandle(in_w);  // the holder releases and ends
  EXPECT_EQ(WaitForSingleObject(static_cast<HANDLE>(child), 30000), WAIT_OBJECT_0);
  locker.join();
  EXPECT_EQ(waited.load(), 0);
  EXPECT_TRUE(granted_after_release.load());
  EXPECT_EQ(HXCUnlockFile(fd, &err), 0);
  EXPECT_EQ(err, 0);
  HXCCloseHandle(child);
  HXCCloseHandle(out_r);
  HXCCloseFile(fd);
}

TEST(HXCLockFile, UnknownCodeGivesError87AndLocksNothing) {
  TempDir dir;
  std::string path = dir.file("f");
  wintest::write_file(path, "x");
  HXCHandle fd = open_rw(path);
  HXCHandle other = open_rw(path);
  int err = 0;
  EXPECT_EQ(HXCLockFile(fd, 3, &err), -1);
  EXPECT_EQ(err, 87);
  // Nothing was locked: the second handle gets the byte.
  EXPECT_EQ(HXCLockFile(other, HXC_LOCK_EX_NB, &err), 0);
  EXPECT_EQ(HXCUnlockFile(other, &err), 0);
  HXCCloseFile(fd);
  HXCCloseFile(other);
}

TEST(HXCGetFileSize, MissingFileGivesMinusOneAndStaysMissing) {
  TempDir dir;
  std::string path = dir.file("absent");
  EXPECT_EQ(HXCGetFileSize(path.c_str()), -1);
  EXPECT_EQ(HXCCheckFile(path.c_str()), 0);
  wintest::write_file(path, "12345");
  EXPECT_EQ(HXCGetFileSize(path.c_str()), 5);
}

TEST(HXCSetFilePosition, ReportsMovesAndFailures) {
  TempDir dir;
  std::string path = dir.file("f");
  wintest::write_file(path, "0123456789");
  HXCHandle fd = open_rw(path);
  long pos = 0;
  int err = -1;
  EXPECT_EQ(HXCSetFilePosition(fd, -3, 2, &pos, &err), 0);
  EXPECT_EQ(pos, 7);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(HXCSetFilePosition(fd, -100, 0, &pos, &err), -1);
  EXPECT_EQ(pos, -1);
  EXPECT_EQ(err, 131);  // ERROR_NEGATIVE_SEEK
  EXPECT_EQ(HXCTruncateFile(fd, 4, &err), 0);
  HXCCloseFile(fd);
  EXPECT_EQ(HXCGetFileSize(path.c_str()), 4);
}

TEST(HXCMakeDir, MakesParentsAndTakesAnyCharacterLiterally) {
  TempDir dir;
  std::string deep = dir.file("a & b\\%PATH%\\c\"d");
  // A quote cannot be in a Windows name: the call fails, and says so.
  EXPECT_EQ(HXCMakeDir(deep.c_str()), -1);
  deep = dir.file("a & b\\%PATH%\\c^d (e)");
  EXPECT_EQ(HXCMakeDir(deep.c_str()), 0);
  EXPECT_EQ(HXCCheckDir(deep.c_str()), 1);
  EXPECT_EQ(HXCCheckDir(dir.file("a & b").c_str()), 1);
  EXPECT_EQ(HXCMakeDir(deep.c_str()), 0);  // exists already
  std::string file = dir.file("plain");
  wintest::write_file(file, "x");
  EXPECT_EQ(HXCMakeDir(file.c_str()), -1);  // a file is there
}

// The daemon's lock files: made or emptied, never handed to children, opened again under
// another process's lock; the query opens only what is there.
TEST(HXCOpenLockFile, MakesOrEmptiesTheFileAndKeepsTheHandleFromChildren) {
  wintest::TempDir dir;
  const std::string path = dir.file(".tzqdlock");
  HXCHandle fd = HXC_NO_HANDLE;
  int err = -1;
  EXPECT_EQ(HXCOpenLockQuery(path.c_str()), HXC_NO_HANDLE);
  EXPECT_EQ(GetFileAttributesA(path.c_str()), INVALID_FILE_ATTRIBUTES) << "the query made it";
  HXCOpenLockFile(path.c_str(), &fd, &err);
  ASSERT_NE(fd, HXC_NO_HANDLE);
  EXPECT_EQ(err, 0);
  DWORD flags = 0;
  ASSERT_TRUE(GetHandleInformation(fd, &flags));
  EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
  HXCIoCount n = 0;
  ASSERT_EQ(HXCWriteFile(fd, "old arguments", 13, &n, nullptr, &err), 1);
  ASSERT_EQ(HXCLockFile(fd, HXC_LOCK_EX_NB, &err), 0);

  // Another opener while the first holds its lock: opened all the same, and it sees the lock.
  HXCHandle again = HXC_NO_HANDLE;
  HXCOpenLockFile(path.c_str(), &again, &err);
  ASSERT_NE(again, HXC_NO_HANDLE) << err;
  HXCHandle query = HXCOpenLockQuery(path.c_str());
  ASSERT_NE(query, HXC_NO_HANDLE);
  EXPECT_EQ(HXCFileLockedByOther(query), -1);
  HXCCloseFile(again);
  ASSERT_EQ(HXCUnlockFile(fd, &err), 0);
  HXCCloseFile(fd);
  EXPECT_EQ(HXCFileLockedByOther(query), 0);
  HXCCloseFile(query);

  // Unlocked, the next open empties it.
  wintest::write_file(path, "left by an older daemon");
  HXCOpenLockFile(path.c_str(), &fd, &err);
  ASSERT_NE(fd, HXC_NO_HANDLE);
  HXCCloseFile(fd);
  EXPECT_EQ(wintest::read_file(path), "");

  // A folder in the file's place is refused.
  CreateDirectoryA(dir.file("folder").c_str(), nullptr);
  HXCOpenLockFile(dir.file("folder").c_str(), &fd, &err);
  EXPECT_EQ(fd, HXC_NO_HANDLE);
  EXPECT_NE(err, 0);
}

TEST(HXCMakeOwnerDir, MakesOneFolderAndNeverOverSomethingThere) {
  wintest::TempDir dir;
  const std::string d = dir.file("own");
  ASSERT_EQ(HXCMakeOwnerDir(d.c_str()), 0);
  EXPECT_EQ(HXCCheckDir(d.c_str()), 1);
  errno = 0;
  EXPECT_EQ(HXCMakeOwnerDir(d.c_str()), -1);
  EXPECT_EQ(errno, EEXIST);
  errno = 0;
  EXPECT_EQ(HXCMakeOwnerDir(dir.file("missing\\own").c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST(HXCMoveDirTs, MovesTheContentsIntoAStampedDirectoryAndKeepsTheDirectory) {
  CapturingLogSink sink;
  TempDir dir;
  std::string diag = dir.file("diag");
  ASSERT_EQ(HXCMakeDir(diag.c_str()), 0);
  wintest::write_file(diag + "\\one", "1");
  wintest::write_file(diag + "\\two", "22");
  EXPECT_EQ(HXCMoveDirTs((diag + "\\\\").c_str()), 0);

  EXPECT_EQ(HXCCheckDir(diag.c_str()), 1);
  EXPECT_EQ(HXCCheckFile((diag + "\\one").c_str()), 0);
  auto notes = sink.app(52564);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].level, static_cast<u32>(SEV_NOTE));
  const std::string prefix = "Diagnostics directory moved to ";
  ASSERT_EQ(notes[0].text.rfind(prefix, 0), 0u);
  std::string moved = notes[0].text.substr(prefix.size());
  moved = moved.substr(0, moved.find(", please check"));
  ASSERT_EQ(moved.rfind(diag + ".", 0), 0u) << moved;
  EXPECT_GT(atol(moved.c_str() + diag.size() + 1), 1600000000L);
  EXPECT_EQ(wintest::read_file(moved + "\\one"), "1");
  EXPECT_EQ(wintest::read_file(moved + "\\two"), "22");

  // An empty directory is left alone.
  EXPECT_EQ(HXCMoveDirTs(diag.c_str()), 0);
  EXPECT_EQ(sink.app(52564).size(), 1u);
}

TEST(HXCMoveDirTs, StampedDirectoryThatCannotBeMadeWrites53020) {
  CapturingLogSink sink;
  TempDir dir;
  std::string diag = dir.file("diag");
  ASSERT_EQ(HXCMakeDir(diag.c_str()), 0);
  wintest::write_file(diag + "\\one", "1");
  // A read-only directory would still take a new entry on wine; a file in the way of every
  // stamp of the next seconds cannot.
  long now = static_cast<long>(time(nullptr));
  for (long s = now; s < now + 30; ++s)
    wintest::write_file(diag + "." + std::to_string(s), "in the way");
  EXPECT_EQ(HXCMoveDirTs(diag.c_str()), 0);
  EXPECT_EQ(sink.app(52564).size(), 0u);
  ASSERT_EQ(sink.app(53020).size(), 1u);
  EXPECT_EQ(sink.app(53020)[0].text, "Cannot rename directory " + diag + " (reusing it)");
  EXPECT_EQ(wintest::read_file(diag + "\\one"), "1");
}

TEST(get_passfile, NamesTheProfileInTheApplicationDataFolder) {
  char* path = nullptr;
  ASSERT_EQ(get_passfile(&path), 0);
  std::string p = path;
  delete[] path;
  const std::string tail = "\\HXCONE\\hxconeprofile";
  ASSERT_GT(p.size(), tail.size());
  EXPECT_EQ(p.substr(p.size() - tail.size()), tail);
  std::string folder = p.substr(0, p.size() - strlen("\\hxconeprofile"));
  EXPECT_EQ(HXCCheckDir(folder.c_str()), 1);
  // The folder is made when missing: gone again, it is made again.
  ASSERT_TRUE(RemoveDirectoryA(folder.c_str()));
  ASSERT_EQ(get_passfile(&path), 0);
  delete[] path;
  EXPECT_EQ(HXCCheckDir(folder.c_str()), 1);
  RemoveDirectoryA(folder.c_str());
  EXPECT_EQ(get_passfile(nullptr), -1);
}

}  // namespace
