// The server's account look-ups and file stamps on Windows, and its trust rule for role files.
#include "lib/ehttpd/compat.h"

#include <lm.h>
#include <string.h>
#include <wchar.h>

#include "lib/ehttpd/windows/win_text.h"
#include "lib/platform/windows/HXCWinSeam.h"

namespace {

constexpr long long kTicksPerSecond = 10000000;  // FILETIME counts 100-ns ticks
// Seconds from 1601-01-01, where FILETIME starts, to 1970-01-01.
constexpr long long kEpochSeconds = 11644473600LL;

std::string owned_text(char* copy, const char* fallback) {
  std::string s = copy != nullptr ? copy : fallback;
  free(copy);
  return s;
}

}  // namespace

file_stamp get_file_stamp(const char* path, bool follow) {
  file_stamp s{};
  wchar_t wide[kWinPathMax];
  if (!win_stat_path(path, wide)) return s;
  // No access is asked for: the handle only reads the file's attributes.
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  HANDLE h = CreateFileW(wide, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return s;
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileInformationByHandle(h, &info)) {
    const long long ticks = (static_cast<long long>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                            info.ftLastWriteTime.dwLowDateTime;
    s.exists = true;
    s.sec = ticks / kTicksPerSecond - kEpochSeconds;
    s.nsec = static_cast<long>(ticks % kTicksPerSecond) * 100;
    s.size = (static_cast<long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    s.id = (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  }
  CloseHandle(h);
  return s;
}

// Who owns a file and who else may write it are not read back here yet, so no role file is
// trusted: the built-in entries alone decide (the administrator's, and everyone for "pub").
FILE* open_trusted_file(const char* dir, const char* file, const char** refusal) {
  *refusal = nullptr;
  if (!get_file_stamp(dir, false).exists || !get_file_stamp(file, false).exists) return nullptr;
  *refusal = "not used: the owner of a role file is not checked on this system";
  return nullptr;
}

void get_admin_names(std::string* user, std::string* group) {
  *user = owned_text(get_admin_user("Administrator"), "Administrator");
  *group = owned_text(get_admin_group("Administrators"), "Administrators");
}

bool is_superuser_account(const char* name) {
  std::string user, group;
  get_admin_names(&user, &group);
  return name != nullptr && _stricmp(name, user.c_str()) == 0;
}

bool get_account_groups(const char* name, int max, std::vector<std::string>* groups) {
  wchar_t wide[257];  // an account name has at most 256 characters
  if (name == nullptr || !utf8_to_wide(name, wide, sizeof wide / sizeof wide[0])) return false;
  LOCALGROUP_USERS_INFO_0* rows = nullptr;
  DWORD read = 0, total = 0;
  const HXCWinSeam& calls = HXCWinSeamCalls();
  if (calls.NetUserGetLocalGroups(nullptr, wide, 0, LG_INCLUDE_INDIRECT,
                                  reinterpret_cast<BYTE**>(&rows), MAX_PREFERRED_LENGTH, &read,
                                  &total) != NERR_Success) {
    if (rows != nullptr) calls.NetApiBufferFree(rows);
    return false;
  }
  for (DWORD i = 0; i < read && static_cast<int>(i) < max; ++i) {
    if (char* g = wide_to_utf8_dup(rows[i].lgrui0_name)) groups->push_back(owned_text(g, ""));
  }
  calls.NetApiBufferFree(rows);
  return true;
}
