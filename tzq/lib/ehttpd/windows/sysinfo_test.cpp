// System information, account names and privileges of the Windows platform layer, through the
// seam of what wine does not reproduce (HXCWinSeam.h) with scripted answers, and the parts wine
// gives for real.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/ehttpd/compat.h"
#include "lib/ehttpd/windows/sysinfo.h"
#include "lib/platform/windows/HXCWinSeam.h"

namespace {

// ---- the scripted version queries ---------------------------------------------------------

struct VersionScript {
  bool extended_ok = true;
  bool plain_ok = true;
  DWORD platform = VER_PLATFORM_WIN32_NT;
  DWORD major = 0, minor = 0;
  BYTE product_type = VER_NT_WORKSTATION;
  WORD suite = 0;
};
// The scripted function receives no context argument, so its answers come from this global, which
// release_for sets before each query.
VersionScript version_script;

BOOL WINAPI scripted_version(LPOSVERSIONINFOA info) {
  const VersionScript& s = version_script;
  // The size set by the caller is the one sign of which record it wants, so the two queries can be
  // made to fail independently.
  bool extended = info->dwOSVersionInfoSize == sizeof(OSVERSIONINFOEXA);
  if (extended ? !s.extended_ok : !s.plain_ok) return FALSE;
  info->dwPlatformId = s.platform;
  info->dwMajorVersion = s.major;
  info->dwMinorVersion = s.minor;
  // Neither the product nor the edition table reads the build number, so one fixed value serves
  // every row.
  info->dwBuildNumber = 7601;
  if (extended) {
    // These fields lie beyond the plain record, so they are written just when the caller announced
    // the larger size.
    auto* ex = reinterpret_cast<OSVERSIONINFOEXA*>(info);
    ex->wProductType = s.product_type;
    ex->wSuiteMask = s.suite;
  }
  return TRUE;
}

// Runs one scripted system through the whole path: win_os_release asks for product and edition,
// which call scripted_version through the seam. It uses win_os_release because get_qxsysinfo keeps
// its first answer for the life of the process.
std::string release_for(const VersionScript& s) {
  version_script = s;
  HXCWinSeam calls{};
  calls.GetVersionExA = scripted_version;
  // The scope has to be alive while win_os_release runs, since that is when the seam's calls are
  // fetched.
  HXCWinSeamScope scope(calls);
  char out[256];
  win_os_release(out, sizeof out);
  return out;
}

// Both queries succeed and the platform is NT unless a test changes those members afterwards.
VersionScript version(DWORD major, DWORD minor, BYTE type, WORD suite = 0) {
  VersionScript s;
  s.major = major;
  s.minor = minor;
  s.product_type = type;
  s.suite = suite;
  return s;
}

constexpr BYTE kWorkstation = VER_NT_WORKSTATION;
constexpr BYTE kServer = VER_NT_SERVER;
constexpr BYTE kDc = VER_NT_DOMAIN_CONTROLLER;

TEST(WinSysInfo, ReleaseTextsOfTheVersionTables) {
  // The personal bit set here does not reach the code under test, because scripted_version
  // withholds the suite from a plain query. The expected edition is therefore "UNKNOWN" and not
  // "Home Edition".
  VersionScript plain_only = version(5, 1, kWorkstation, VER_SUITE_PERSONAL);
  plain_only.extended_ok = false;
  VersionScript neither = version(6, 1, kServer);
  // With both queries failing, the 6.1 in the script must not show: the result is "Windows" alone,
  // without a hyphen.
  neither.extended_ok = neither.plain_ok = false;
  // Major 4 would match the NT row of the product table, so this row proves that the platform is
  // checked before the version.
  VersionScript not_nt = version(4, 10, kWorkstation);
  not_nt.platform = VER_PLATFORM_WIN32_WINDOWS;
  struct Row {
    const char* name;
    VersionScript v;
    const char* release;
  } rows[] = {
      {"6.1 server", version(6, 1, kServer), "Microsoft Windows Server 2008 R2"},
      {"6.1 domain controller", version(6, 1, kDc), "Microsoft Windows Server 2008 R2"},
      {"6.1 workstation", version(6, 1, kWorkstation), "Microsoft Windows Server 2008 R2-UNKNOWN"},
      {"6.2 server", version(6, 2, kServer), "UNKNOWN-Server 4.0"},
      {"6.2 workstation", version(6, 2, kWorkstation), "UNKNOWN-UNKNOWN"},
      {"5.2 server, web", version(5, 2, kServer, 0x400),
       "Microsoft Windows Server 2003-Web Edition"},
      {"5.2 server, web and more", version(5, 2, kServer, 0x410),
       "Microsoft Windows Server 2003-Standard Edition"},
      {"5.2 server, enterprise", version(5, 2, kServer, VER_SUITE_ENTERPRISE),
       "Microsoft Windows Server 2003-Enterprise Edition"},
      {"5.2 server, datacenter", version(5, 2, kServer, VER_SUITE_DATACENTER | 0x2),
       "Microsoft Windows Server 2003-Datacenter Edition"},
      {"6.0 domain controller", version(6, 0, kDc, VER_SUITE_DATACENTER),
       "Microsoft Windows Server 2008-Datacenter Edition"},
      {"6.0 server", version(6, 0, kServer), "Microsoft Windows Server 2008-Standard Edition"},
      {"6.0 workstation, personal", version(6, 0, kWorkstation, VER_SUITE_PERSONAL),
       "Microsoft Windows Vista-Home"},
      {"5.1 workstation, personal", version(5, 1, kWorkstation, VER_SUITE_PERSONAL),
       "Microsoft Windows XP-Home Edition"},
      {"5.1 workstation", version(5, 1, kWorkstation), "Microsoft Windows XP-Professional"},
      {"5.0 server, enterprise", version(5, 0, kServer, VER_SUITE_ENTERPRISE),
       "Microsoft Windows 2000-Advanced Server"},
      {"5.0 server", version(5, 0, kServer), "Microsoft Windows 2000-Server"},
      {"4.0 workstation", version(4, 0, kWorkstation), "Microsoft Windows NT-Workstation 4.0"},
      {"4.0 server, enterprise", version(4, 0, kServer, VER_SUITE_ENTERPRISE),
       "Microsoft Windows NT-Server 4.0 Enterprise Edition"},
      {"plain record only", plain_only, "Microsoft Windows XP-UNKNOWN"},
      {"no record", neither, "Windows"},
      {"not NT", not_nt, "Windows"},
  };
  // The row's name is added to a failure message, and EXPECT_EQ lets the remaining rows run after
  // a mismatch.
  for (const Row& r : rows) EXPECT_EQ(release_for(r.v), r.release) << r.name;
}

TEST(WinSysInfo, ProcessorTypesAndTheRecordOfThisSystem) {
  // The codes are written as numbers, so the test also pins the values behind the
  // PROCESSOR_ARCHITECTURE names.
  EXPECT_STREQ(win_cpu_type(0), "x86");
  EXPECT_STREQ(win_cpu_type(6), "IA64");
  EXPECT_STREQ(win_cpu_type(9), "x64");
  EXPECT_STREQ(win_cpu_type(5), "UNKNOWN");
  EXPECT_STREQ(win_cpu_type(0xFFFF), "UNKNOWN");
  qxsysinfo info{};
  ASSERT_EQ(get_qxsysinfo(&info), 0);
  EXPECT_STREQ(info.osname, "Windows");
  EXPECT_STREQ(info.cputype, "x64");  // a 64-bit build runs on a 64-bit system only
  // No seam is set here, so the release text depends on the system running the test and can be
  // checked just for not being empty.
  EXPECT_GT(strlen(info.osrelease), 0u);
}

// ---- scripted account look-ups ------------------------------------------------------------

struct AccountScript {
  bool modals_ok = true;
  std::vector<BYTE> domain;  // the domain SID NetUserModalsGet gives
  std::wstring sid_text;     // the one SID the look-up knows, as S-1-...
  std::wstring answer;       // its name
  // Counts calls of scripted_free, so a test can tell whether the buffer from scripted_modals was
  // given back.
  int frees = 0;
};
AccountScript account;

// Builds a binary SID. The authority is a six-byte big-endian number, so a small value goes in its
// last byte; authority 5 with {21, 11, 22, 33} becomes S-1-5-21-11-22-33.
std::vector<BYTE> sid_bytes(BYTE authority, std::vector<DWORD> subs) {
  std::vector<BYTE> sid(GetSidLengthRequired(static_cast<UCHAR>(subs.size())));
  SID_IDENTIFIER_AUTHORITY a = {{0, 0, 0, 0, 0, authority}};
  InitializeSid(sid.data(), &a, static_cast<BYTE>(subs.size()));
  for (size_t i = 0; i < subs.size(); ++i) *GetSidSubAuthority(sid.data(), static_cast<DWORD>(i)) = subs[i];
  return sid;
}

// Answers just the request for the local machine (null server) at level 2, the level whose record
// carries the domain SID; other arguments fail as a denied access would.
NET_API_STATUS WINAPI scripted_modals(LPCWSTR server, DWORD level, LPBYTE* buffer) {
  if (!account.modals_ok || server != nullptr || level != 2) return ERROR_ACCESS_DENIED;
  // The record and the SID it points to share one block, so the single LocalFree in scripted_free
  // releases both.
  auto* block = static_cast<BYTE*>(LocalAlloc(LPTR, sizeof(USER_MODALS_INFO_2) + account.domain.size()));
  auto* info = reinterpret_cast<USER_MODALS_INFO_2*>(block);
  memcpy(block + sizeof *info, account.domain.data(), account.domain.size());
  info->usrmod2_domain_id = block + sizeof *info;
  *buffer = block;
  return NERR_Success;
}

NET_API_STATUS WINAPI scripted_free(LPVOID buffer) {
  ++account.frees;
  LocalFree(buffer);
  return NERR_Success;
}

// Knows exactly one SID. The binary SID is turned back into text and compared with
// account.sid_text, so a test states the expected SID in readable form and a wrongly built one
// fails as unmapped.
BOOL WINAPI scripted_lookup(LPCWSTR system, PSID sid, LPWSTR name, LPDWORD name_size, LPWSTR domain,
                            LPDWORD domain_size, PSID_NAME_USE use) {
  // Stands for the SID's text form, which advapi32's string conversion gives.
  std::wstring text = L"S-1-" + std::to_wstring(GetSidIdentifierAuthority(sid)->Value[5]);
  // Sub-authorities are appended in order, so an added relative ID appears as the last number,
  // such as "-500".
  for (UCHAR i = 0; i < *GetSidSubAuthorityCount(sid); ++i)
    text += L"-" + std::to_wstring(*GetSidSubAuthority(sid, i));
  // The sizes count wide characters including the terminator: "Administratoren" has 15 letters and
  // needs room for 16.
  if (system != nullptr || text != account.sid_text || account.answer.size() + 1 > *name_size ||
      *domain_size < 1) {
    SetLastError(ERROR_NONE_MAPPED);
    return FALSE;
  }
  wcscpy(name, account.answer.c_str());
  // The domain is left empty, so the computer name expected in the group test cannot have come
  // from this look-up.
  domain[0] = L'\0';
  *use = SidTypeUser;
  return TRUE;
}

HXCWinSeam account_calls() {
  HXCWinSeam calls{};
  calls.NetUserModalsGet = scripted_modals;
  calls.NetApiBufferFree = scripted_free;
  calls.LookupAccountSidW = scripted_lookup;
  return calls;
}

TEST(WinAccounts, AdministratorIsRelativeId500OfTheLocalAccountDomain) {
  account = AccountScript{};
  // The script gives the domain SID without a relative ID; the look-up matches only if the code
  // under test appends 500 to it.
  account.domain = sid_bytes(5, {21, 11, 22, 33});
  account.sid_text = L"S-1-5-21-11-22-33-500";
  account.answer = L"Verwalter\u00e4";
  HXCWinSeamScope scope(account_calls());
  char* name = get_admin_user("root");
  // The wide answer must come back as UTF-8: U+00E4 becomes the two bytes C3 A4.
  EXPECT_STREQ(name, "Verwalter\xc3\xa4");
  free(name);
  // Checked before the next look-up, because the counter runs on through the later calls in this
  // test.
  EXPECT_EQ(account.frees, 1) << "the domain record is given back";

  // The script now knows 501 while the code still asks for 500, so the look-up itself fails
  // although the domain query succeeds.
  account.sid_text = L"S-1-5-21-11-22-33-501";
  name = get_admin_user("root");
  EXPECT_STREQ(name, "root") << "a failed look-up gives the name back";
  free(name);
  // Here the earlier step fails: without a domain SID there is nothing to look up, and the given
  // name is returned again.
  account.modals_ok = false;
  name = get_admin_user("root");
  EXPECT_STREQ(name, "root");
  free(name);
}

TEST(WinAccounts, AdministratorsGroupIsNamedWithTheComputerName) {
  account = AccountScript{};
  // This SID is the same on every Windows system, so account.domain can stay empty.
  account.sid_text = L"S-1-5-32-544";
  account.answer = L"Administratoren";
  char computer[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD size = sizeof computer;
  ASSERT_TRUE(GetComputerNameA(computer, &size));
  HXCWinSeamScope scope(account_calls());
  char* group = get_admin_group("root");
  EXPECT_EQ(std::string(group), std::string(computer) + "\\Administratoren");
  free(group);
  // The look-up of 544 now fails. The given name replaces the group's name, but the computer name
  // still stands before it.
  account.sid_text = L"S-1-5-32-545";
  group = get_admin_group("root");
  EXPECT_EQ(std::string(group), std::string(computer) + "\\root");
  free(group);
}

// ---- scripted privilege adjustments -------------------------------------------------------

struct PrivilegeScript {
  bool debug_assigned = true;
  std::vector<std::string> asked;  // privilege, then "+" or "-"
};
PrivilegeScript privileges;

// LUID values are assigned by the system, so each known name is looked up and both halves are
// compared; "?" marks a privilege the test does not expect.
std::string privilege_name(const LUID& luid) {
  for (const char* n : {"SeDebugPrivilege", "SeTcbPrivilege"}) {
    LUID l;
    if (LookupPrivilegeValueA(nullptr, n, &l) && l.LowPart == luid.LowPart &&
        l.HighPart == luid.HighPart)
      return n;
  }
  return "?";
}

BOOL WINAPI scripted_adjust(HANDLE, BOOL disable_all, PTOKEN_PRIVILEGES state, DWORD, PTOKEN_PRIVILEGES,
                            PDWORD) {
  // Refuses "disable all" and lists of several privileges, so each entry in asked stands for one
  // call.
  if (disable_all || state->PrivilegeCount != 1) return FALSE;
  std::string name = privilege_name(state->Privileges[0].Luid);
  privileges.asked.push_back(name + (state->Privileges[0].Attributes & SE_PRIVILEGE_ENABLED ? "+" : "-"));
  // The call succeeds even when the privilege is not held, as the real one does, and reports that
  // through the last error. It is set at the end because the name look-up above may change it.
  SetLastError(name == "SeDebugPrivilege" && !privileges.debug_assigned ? ERROR_NOT_ALL_ASSIGNED
                                                                         : ERROR_SUCCESS);
  return TRUE;
}

// The argument chooses between enabling and disabling, and both return 1 on success; the recorded
// list also fixes the order of the two requests.
TEST(WinPrivileges, DebugThenTcbAndOnlyAnAssignedDebugPrivilegeCounts) {
  HXCWinSeam calls{};
  calls.AdjustTokenPrivileges = scripted_adjust;
  HXCWinSeamScope scope(calls);
  privileges = PrivilegeScript{};
  EXPECT_EQ(enable_debug_privilege(1), 1);
  EXPECT_EQ(privileges.asked, (std::vector<std::string>{"SeDebugPrivilege+", "SeTcbPrivilege+"}));
  privileges = PrivilegeScript{};
  EXPECT_EQ(enable_debug_privilege(0), 1);
  EXPECT_EQ(privileges.asked, (std::vector<std::string>{"SeDebugPrivilege-", "SeTcbPrivilege-"}));
  privileges = PrivilegeScript{};
  privileges.debug_assigned = false;
  EXPECT_EQ(enable_debug_privilege(1), 0) << "not all assigned is not set";
  // After the debug privilege is refused, no request for SeTcbPrivilege may follow.
  EXPECT_EQ(privileges.asked, (std::vector<std::string>{"SeDebugPrivilege+"}));
}

}  // namespace
