// The Windows file operations of the web server's platform layer over wine's real files: the
// separator and length rules of every path, the entry check of my_open, directory listing in
// UTF-8 and the current directory.
#include <errno.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "WinTesting.h"
#include "lib/ehttpd/compat.h"

namespace {

using wintest::TempDir;

// Reads until _read returns 0 at the end of the file or -1 on an error; either way what was read
// so far is returned.
std::string read_fd(int fd) {
  std::string out;
  char buf[256];
  int n;
  while ((n = _read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

std::wstring wide(const std::string& utf8) {
  // A length of -1 makes the count include the terminator, which is why the string is shortened by
  // one at the end.
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, w.data(), n);
  w.resize(static_cast<size_t>(n - 1));
  return w;
}

// Each run collapses to one backslash whatever its mix, so a\/\/b becomes a\b. A run at the start
// or end also leaves one, so /x/ becomes \x\.
TEST(WinPath, SeparatorsBecomeSingleBackslashes) {
  struct Row {
    const char* in;
    const char* out;
  } rows[] = {
      {"C:/a//b\\\\c", "C:\\a\\b\\c"}, {"a\\/\\/b", "a\\b"},  {"/x/", "\\x\\"},
      {"C:\\", "C:\\"},                {"plain", "plain"},    {"", ""},
      {"d:\\\\\\e//", "d:\\e\\"},
  };
  for (const Row& r : rows) {
    char buf[64];
    // The separators are rewritten in place, so each literal is first copied into a writable
    // buffer.
    snprintf(buf, sizeof buf, "%s", r.in);
    fix_directory_separators(buf);
    EXPECT_STREQ(buf, r.out) << r.in;
  }
}

TEST(WinPath, MixedAndDoubledSeparatorsOpenTheFileBetweenThem) {
  TempDir tmp;
  ASSERT_TRUE(CreateDirectoryA(tmp.file("a").c_str(), nullptr));
  // CreateDirectoryA makes one level at a time, so "a" has to exist before "a\b".
  ASSERT_TRUE(CreateDirectoryA(tmp.file("a\\b").c_str(), nullptr));
  wintest::write_file(tmp.file("a\\b\\c"), "found");
  std::string mixed = tmp.path();
  // Turns the temporary path's own backslashes round as well, so the opened path holds single and
  // doubled separators of both kinds.
  std::replace(mixed.begin(), mixed.end(), '\\', '/');
  mixed += "/a//b\\\\c";
  int fd = my_open(mixed.c_str(), O_RDONLY, 0);
  ASSERT_GE(fd, 0) << mixed;
  EXPECT_EQ(read_fd(fd), "found");
  _close(fd);
}

// Real directories go through my_stat, while the table checks the converted text alone, so its
// paths need not exist.
TEST(WinPath, StatKeepsTheBackslashOfADriveRootAndDropsADirectorysTrailingOne) {
  TempDir tmp;
  struct stat st {};
  ASSERT_EQ(my_stat("C:\\", &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  ASSERT_TRUE(CreateDirectoryA(tmp.file("dir").c_str(), nullptr));
  struct Row {
    const char* in;
    const wchar_t* stated;
  } rows[] = {
      {"C:\\", L"C:\\"},          {"C:/", L"C:\\"},         {"C:\\dir\\", L"C:\\dir"},
      {"C:\\dir//\\", L"C:\\dir"}, {"C:\\dir", L"C:\\dir"}, {"dir\\", L"dir"},
      {"\\", L"\\"},
  };
  // "C:\dir//\" first becomes "C:\dir\" and then loses its last backslash, while "C:\" keeps its
  // own because a colon stands before it. A lone backslash stays too, as dropping it would leave
  // an empty path.
  for (const Row& r : rows) {
    wchar_t w[kWinPathMax];
    ASSERT_TRUE(win_stat_path(r.in, w)) << r.in;
    EXPECT_EQ(std::wstring(w), std::wstring(r.stated)) << r.in;
  }
  // Cleared before each directory check, so a mode left by the call before cannot satisfy it.
  st = {};
  ASSERT_EQ(my_stat((tmp.file("dir") + "\\").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  st = {};
  ASSERT_EQ(my_stat((tmp.file("dir") + "//").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  wintest::write_file(tmp.file("f"), "12345");
  ASSERT_EQ(my_stat(tmp.file("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 5);
  EXPECT_EQ(my_stat(tmp.file("missing").c_str(), &st), -1);
}

// In each refused case the system does find the file; my_open turns it down because the entry's
// long name differs from the last component it was given.
TEST(WinPath, OpenRefusesWildcardsAndShortAlternativeNames) {
  TempDir tmp;
  std::string name = tmp.file("a long file name.text");
  wintest::write_file(name, "x");
  int fd = my_open(name.c_str(), O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  _close(fd);
  // The find returns "a long file name.text", which is not equal to "a long*", so the open stops
  // before _wopen.
  EXPECT_EQ(my_open(tmp.file("a long*").c_str(), O_RDONLY, 0), -1);
  EXPECT_EQ(my_open(tmp.file("a long file name.tex?").c_str(), O_RDONLY, 0), -1);
  char short_name[MAX_PATH];
  DWORD n = GetShortPathNameA(name.c_str(), short_name, sizeof short_name);
  ASSERT_GT(n, 0u);
  ASSERT_LT(n, sizeof short_name);
  std::string s(short_name, n);
  // Where the volume makes no short names the call returns the long one, and the refusal below
  // would have nothing to test; the test then fails here instead.
  ASSERT_NE(s.substr(s.find_last_of('\\')), name.substr(name.find_last_of('\\')))
      << "no short name here to try";
  errno = 0;
  EXPECT_EQ(my_open(s.c_str(), O_RDONLY, 0), -1) << s;
  EXPECT_EQ(errno, ENOENT);
  // The same file by its own name in other case is its entry.
  std::string upper = tmp.file("A LONG FILE NAME.TEXT");
  fd = my_open(upper.c_str(), O_RDONLY, 0);
  EXPECT_GE(fd, 0);
  if (fd >= 0) _close(fd);
}

TEST(WinPath, PathsOf260BytesOrMoreAreRefusedWithNameTooLong) {
  TempDir tmp;
  struct stat st {};
  // The fill brings the whole path to 259 bytes: with a temporary path of 40 bytes, 40 + 1 + 218.
  // That is the longest path accepted, as 260 has to hold the terminator too.
  std::string at_limit = tmp.path() + "\\" + std::string(259 - tmp.path().size() - 1, 'n');
  ASSERT_EQ(at_limit.size(), 259u);
  errno = 0;
  EXPECT_EQ(my_mkdir(at_limit.c_str(), 0755), 0) << "259 bytes fit";
  std::string long_path = tmp.path() + "\\" + std::string(300 - tmp.path().size() - 1, 'p');
  ASSERT_EQ(long_path.size(), 300u);
  // Cut to 259 bytes it would name the directory just made.
  ASSERT_EQ(long_path.substr(0, 259).size(), 259u);
  // The calls run while the table is being filled, in the order written; the loop afterwards only
  // compares their answers.
  struct Row {
    const char* name;
    int answer;
  } rows[] = {
      {"my_open", my_open(long_path.c_str(), O_RDONLY, 0)},
      {"my_stat", my_stat(long_path.c_str(), &st)},
      {"my_mkdir", my_mkdir(long_path.c_str(), 0755)},
      {"my_remove", my_remove(long_path.c_str())},
      {"my_rename", my_rename(tmp.file("x").c_str(), long_path.c_str())},
  };
  for (const Row& r : rows) EXPECT_EQ(r.answer, -1) << r.name;
  // Set to 0 first, so that the code checked next must come from this call and not from one in the
  // table.
  errno = 0;
  EXPECT_EQ(my_open(long_path.c_str(), O_RDONLY, 0), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  errno = 0;
  EXPECT_EQ(opendir(long_path.c_str()), nullptr);
  EXPECT_EQ(errno, ENAMETOOLONG);
  RemoveDirectoryA(at_limit.c_str());
}

TEST(WinDir, ListsADirectoryOfThreeUtf8Names) {
  TempDir tmp;
  // The names mix plain letters with characters of two and of three UTF-8 bytes, so a conversion
  // through a single-byte code page would not bring them all back.
  const std::set<std::string> names = {"Z\xc3\xbcrich", "\xe6\x97\xa5\xe6\x9c\xac.txt",
                                       "na\xc3\xafve"};
  for (const std::string& n : names) {
    // The files are made by the wide call directly, so the listing is compared with names that did
    // not pass through the layer under test.
    HANDLE h = CreateFileW(wide(tmp.path() + "\\" + n).c_str(), GENERIC_WRITE, 0, nullptr,
                           CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << n;
    CloseHandle(h);
  }
  DIR* dir = opendir(tmp.path().c_str());
  ASSERT_NE(dir, nullptr);
  // A set, because the order in which the find returns entries depends on the file system.
  std::set<std::string> listed;
  while (struct dirent* e = readdir(dir))
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") listed.insert(e->d_name);
  EXPECT_EQ(listed, names);
  // A further call asks FindNextFileW again, which fails again, so a caller may read past the end
  // without harm to the DIR.
  EXPECT_EQ(readdir(dir), nullptr) << "the end stays the end";
  EXPECT_EQ(closedir(dir), 0);

  errno = 0;
  EXPECT_EQ(opendir(""), nullptr);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(opendir(nullptr), nullptr);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(opendir(tmp.file("missing").c_str()), nullptr);
  errno = 0;
  EXPECT_EQ(readdir(nullptr), nullptr);
  EXPECT_EQ(errno, EBADF);
  errno = 0;
  EXPECT_EQ(closedir(nullptr), -1);
  EXPECT_EQ(errno, EBADF);
}

// The current directory belongs to the whole process, so all three answers are collected first and
// checked only after the old directory is back; a failed assertion in between would leave later
// tests in the wrong place.
TEST(WinDir, CurrentDirectoryInUtf8WithAndWithoutABuffer) {
  TempDir tmp;
  std::string dir = tmp.path() + "\\\xc3\xa9t\xc3\xa9";
  ASSERT_TRUE(CreateDirectoryW(wide(dir).c_str(), nullptr));
  wchar_t before[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, before);
  ASSERT_TRUE(SetCurrentDirectoryW(wide(dir).c_str()));
  // One UTF-16 unit takes at most three bytes in UTF-8, so this holds any directory of up to
  // MAX_PATH units.
  char buf[MAX_PATH * 3];
  char* got = my_getcwd(buf, sizeof buf);
  char* copy = my_getcwd(nullptr, 0);
  char tiny[4];
  errno = 0;
  // Four units cannot hold the temporary path, so _wgetcwd itself fails and null comes back.
  char* cut = my_getcwd(tiny, sizeof tiny);
  int cut_errno = errno;
  SetCurrentDirectoryW(before);
  ASSERT_EQ(got, buf);
  EXPECT_EQ(std::string(buf), dir);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(std::string(copy), dir);
  free(copy);
  EXPECT_EQ(cut, nullptr) << "a directory longer than the buffer";
  (void)cut_errno;
}

TEST(WinFiles, ReparsePointsReadabilityAndFixedPaths) {
  TempDir tmp;
  wintest::write_file(tmp.file("f"), "x");
  EXPECT_FALSE(is_reparse_point(tmp.file("f").c_str()));
  // A missing file has no attributes to read, and the answer is false rather than an error.
  EXPECT_FALSE(is_reparse_point(tmp.file("missing").c_str()));
  EXPECT_TRUE(file_readable(tmp.file("f").c_str()));
  EXPECT_FALSE(file_readable(tmp.file("missing").c_str()));
  // Readable while another handle holds it open for writing with sharing.
  HANDLE held = CreateFileA(tmp.file("f").c_str(), GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  // Both sides must agree: the held handle shares reading, and file_readable in turn shares the
  // writing that handle already has.
  EXPECT_TRUE(file_readable(tmp.file("f").c_str()));
  CloseHandle(held);

  char windir[MAX_PATH];
  UINT n = GetWindowsDirectoryA(windir, sizeof windir);
  EXPECT_EQ(std::string(get_resolver_file_path()),
            std::string(windir, n) + "\\system32\\drivers\\etc\\fxq_resolv.conf");

  wintest::EnvGuard env;
  env.set("ALLUSERSPROFILE", "D:\\All Users");
  char var[64];
  EXPECT_STREQ(get_default_var_directory(var, sizeof var), "D:\\All Users\\QLNSfxqh");
  // ALLUSERSPROFILE is looked at first, so it has to go before ProgramData can decide the result.
  env.unset("ALLUSERSPROFILE");
  env.set("ProgramData", "E:\\PD");
  EXPECT_STREQ(get_default_var_directory(var, sizeof var), "E:\\PD\\QLNSfxqh");
}

TEST(WinLock, CriticalSectionIsTakenAgainByItsHolderAndHeldAgainstOthers) {
  os_critical_section_t cs;
  init_critical_section(&cs);
  enter_critical_section(&cs);
  enter_critical_section(&cs);
  // The try is made on a second thread because the holder itself would get in again, and with
  // TryEnterCriticalSection because a plain enter would block and the join would never return.
  auto other_gets_in = [&] {
    bool in = false;
    std::thread t([&] {
      in = TryEnterCriticalSection(&cs) != 0;
      if (in) LeaveCriticalSection(&cs);
    });
    t.join();
    return in;
  };
  // Two enters and one leave: the count falls from 2 to 1, so the section is still held.
  leave_critical_section(&cs);
  EXPECT_FALSE(other_gets_in()) << "released after one leave of two enters";
  leave_critical_section(&cs);
  EXPECT_TRUE(other_gets_in());
  destroy_critical_section(&cs);
}

}  // namespace
