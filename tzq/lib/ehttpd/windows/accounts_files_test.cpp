// The server's file stamps, role-file rule and account look-ups on Windows, under wine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "WinTesting.h"
#include "lib/ehttpd/compat.h"
#include "lib/platform/windows/HXCWinSeam.h"

namespace {

using wintest::TempDir;

// Sets the file's modification time to `ticks` 100-ns units after 1601-01-01.
bool set_write_time(const std::string& path, unsigned long long ticks) {
  // Only the attribute-writing right is asked for, which is all SetFileTime needs.
  HANDLE h = CreateFileA(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  // FILETIME takes the low 32 bits first and the high 32 bits second, the reverse of how
  // get_file_stamp joins them again.
  FILETIME t{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  const bool ok = SetFileTime(h, nullptr, nullptr, &t) != 0;
  CloseHandle(h);
  return ok;
}

// A change a tenth of a microsecond later is a change: the stamp keeps the file time's grain,
// finer than the runtime's stat gives, so a role file written twice in one second is read again.
TEST(FileStamp, KeepsTheFileTimesGrainTheSizeAndTheFilesId) {
  TempDir tmp;
  const std::string f = tmp.file("admin.access");
  wintest::write_file(f, "alice:user\n");
  // 2020-01-01 00:00:00 UTC, 1577836800 s after 1970.
  const unsigned long long base = (1577836800ULL + 11644473600ULL) * 10000000ULL;
  // Five ticks past the whole second: get_file_stamp divides by 10000000 and takes off
  // 11644473600, which leaves 1577836800 s, and the remainder 5 times 100 gives 500 ns.
  ASSERT_TRUE(set_write_time(f, base + 5));
  const file_stamp a = get_file_stamp(f.c_str(), true);
  ASSERT_TRUE(a.exists);
  EXPECT_EQ(1577836800, a.sec);
  EXPECT_EQ(500, a.nsec);
  // "alice:user" and its line feed are 5 + 1 + 4 + 1 = 11 bytes.
  EXPECT_EQ(11, a.size);
  ASSERT_TRUE(set_write_time(f, base + 6));
  // The file is no link, so asking without following must reach the same file and give the same
  // id.
  const file_stamp b = get_file_stamp(f.c_str(), false);
  EXPECT_EQ(a.sec, b.sec);
  EXPECT_EQ(600, b.nsec);
  EXPECT_EQ(a.id, b.id) << "the same file";
  wintest::write_file(tmp.file("other"), "x");
  EXPECT_NE(a.id, get_file_stamp(tmp.file("other").c_str(), true).id);
  // A directory opens here only because get_file_stamp passes FILE_FLAG_BACKUP_SEMANTICS;
  // CreateFileW refuses directories without it.
  EXPECT_TRUE(get_file_stamp(tmp.path().c_str(), true).exists) << "a directory has a stamp";
  EXPECT_FALSE(get_file_stamp(tmp.file("missing").c_str(), true).exists);
}

// Both cases return a null FILE, so only the refusal text tells a missing file from one that was
// turned down.
TEST(RoleFiles, AreNotTrustedYetAndTheRefusalSaysWhyUnlessTheFileIsAbsent) {
  TempDir tmp;
  const std::string f = tmp.file("admin.access");
  // Starts non-null, so the null seen after the first call must have been stored by
  // open_trusted_file.
  const char* why = "unset";
  EXPECT_EQ(nullptr, open_trusted_file(tmp.path().c_str(), f.c_str(), &why));
  EXPECT_EQ(nullptr, why) << "an absent file is no refusal";
  wintest::write_file(f, "alice:user\n");
  EXPECT_EQ(nullptr, open_trusted_file(tmp.path().c_str(), f.c_str(), &why));
  ASSERT_NE(nullptr, why);
  EXPECT_STREQ("not used: the owner of a role file is not checked on this system", why);
}

// The name is asked of the system rather than written out as "Administrator", because the account
// can be renamed or localised.
TEST(ServerAccounts, TheSuperuserIsTheAdministratorWithoutRegardToCase) {
  std::string user, group;
  get_admin_names(&user, &group);
  ASSERT_FALSE(user.empty());
  EXPECT_FALSE(group.empty());
  std::string upper = user;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  EXPECT_TRUE(is_superuser_account(user.c_str()));
  EXPECT_TRUE(is_superuser_account(upper.c_str()));
  EXPECT_FALSE(is_superuser_account("alice"));
  EXPECT_FALSE(is_superuser_account(nullptr));
}

// Wine answers the same groups for any name, so the query is scripted through the seam.
struct GroupScript {
  // What the latest scripted query was given, and how often a buffer was handed back; the tests
  // read these to check the arguments and the freeing.
  std::wstring asked;
  DWORD flags = 0;
  int frees = 0;
} group_script;

// Stands in for the system's group query and knows one account, "alice", at level 0. Any other
// request leaves the buffer null, so get_account_groups has nothing to free on that path.
NET_API_STATUS WINAPI scripted_groups(LPCWSTR, LPCWSTR user, DWORD level, DWORD flags,
                                      LPBYTE* buffer, DWORD, LPDWORD read, LPDWORD total) {
  group_script.asked = user;
  group_script.flags = flags;
  *buffer = nullptr;
  if (level != 0 || wcscmp(user, L"alice") != 0) return NERR_UserNotFound;
  // Static, because the rows hold bare pointers to these names and are read after this function
  // has returned.
  static wchar_t users[] = L"Users", other[] = L"Gr\u00fcppe";
  auto* rows = new LOCALGROUP_USERS_INFO_0[2];
  rows[0].lgrui0_name = users;
  rows[1].lgrui0_name = other;
  *buffer = reinterpret_cast<LPBYTE>(rows);
  *read = *total = 2;
  return NERR_Success;
}

// Must release with the array form, since scripted_groups allocates the rows with new[].
NET_API_STATUS WINAPI scripted_free(LPVOID buffer) {
  ++group_script.frees;
  delete[] static_cast<LOCALGROUP_USERS_INFO_0*>(buffer);
  return NERR_Success;
}

TEST(ServerAccounts, GroupsAreTheAccountsLocalGroupsDirectAndIndirectAsUtf8) {
  HXCWinSeam calls{};
  calls.NetUserGetLocalGroups = scripted_groups;
  calls.NetApiBufferFree = scripted_free;
  // Must come before the first look-up, because get_account_groups takes its calls from the seam
  // each time it runs.
  HXCWinSeamScope scope(calls);
  // The record is a global, so it is reset here to count frees from zero.
  group_script = GroupScript{};
  std::vector<std::string> groups;
  ASSERT_TRUE(get_account_groups("alice", 16, &groups));
  // The umlaut U+00FC comes back as the two UTF-8 bytes C3 BC.
  EXPECT_EQ((std::vector<std::string>{"Users", "Gr\xc3\xbcppe"}), groups);
  EXPECT_EQ(L"alice", group_script.asked);
  EXPECT_EQ(static_cast<DWORD>(LG_INCLUDE_INDIRECT), group_script.flags);
  EXPECT_EQ(1, group_script.frees);
  groups.clear();
  // The script still reports two rows; the loop in get_account_groups stops after row 0 because 1
  // < 1 is false.
  ASSERT_TRUE(get_account_groups("alice", 1, &groups));
  EXPECT_EQ(std::vector<std::string>{"Users"}, groups) << "at most `max` groups";
  groups.clear();
  EXPECT_FALSE(get_account_groups("bob", 16, &groups));
  EXPECT_TRUE(groups.empty());
  // The byte FF never occurs in UTF-8, so the name fails to convert and no query is made.
  EXPECT_FALSE(get_account_groups("\xff", 16, &groups)) << "not UTF-8";
}

}  // namespace
