// The atomic writer on Windows: a file replaced whole, nothing left beside it, and a failed or
// abandoned write leaving what stood there.
#include "lib/platform/HXCAtomicFile.h"

#include <gtest/gtest.h>
#include <io.h>

#include <cerrno>
#include <string>

#include "lib/platform/windows/WinTesting.h"

namespace {

using wintest::TempDir;

int entries(const std::string& dir) {
  int n = 0;
  _finddata_t found;
  const intptr_t h = _findfirst((dir + "\\*").c_str(), &found);
  if (h == -1) return 0;
  do {
    const std::string name = found.name;
    if (name != "." && name != "..") ++n;
  } while (_findnext(h, &found) == 0);
  _findclose(h);
  return n;
}

}  // namespace

TEST(HXCAtomicFile, ReplacesTheFileWholeAndLeavesNothingBeside) {
  TempDir dir;
  const std::string path = dir.file("index.msgcatmap");
  wintest::write_file(path, std::string(5000, 'o'));
  int err = -1;
  ASSERT_EQ(HXCWriteFileAtomic(path.c_str(), "new\r\n", 5, 0644, &err), 0);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(wintest::read_file(path), "new\r\n");
  EXPECT_EQ(entries(dir.path()), 1);
  // Into a folder that does not exist: nothing is made, the error told.
  EXPECT_EQ(HXCWriteFileAtomic(dir.file("missing\\x").c_str(), "x", 1, 0644, &err), -1);
  EXPECT_EQ(err, ENOENT);
}

TEST(HXCAtomicFile, AbandonedOrRefusedWriteKeepsWhatStoodThere) {
  TempDir dir;
  const std::string path = dir.file("catalog.bmc");
  wintest::write_file(path, "old");
  {
    HXCAtomicFile f;
    ASSERT_EQ(f.begin(path.c_str(), nullptr, 0644), 0);
    ASSERT_GE(f.fd(), 0);
    ASSERT_EQ(f.write("partial", 7), 0);
    // Dropped unfinished when it goes out of scope.
  }
  EXPECT_EQ(wintest::read_file(path), "old");
  EXPECT_EQ(entries(dir.path()), 1);
  HXCAtomicFile f;
  ASSERT_EQ(f.begin(path.c_str(), ".tmp", 0644), 0);
  ASSERT_EQ(f.write("new", 3), 0);
  EXPECT_EQ(f.commit(true), -2);  // must be new, and the path is taken
  EXPECT_EQ(f.error(), EEXIST);
  EXPECT_EQ(wintest::read_file(path), "old");
  EXPECT_EQ(entries(dir.path()), 1);
  ASSERT_EQ(f.begin(path.c_str(), ".tmp", 0644), 0);
  ASSERT_EQ(f.write("new", 3), 0);
  EXPECT_EQ(f.commit(), 0);
  EXPECT_EQ(wintest::read_file(path), "new");
}
