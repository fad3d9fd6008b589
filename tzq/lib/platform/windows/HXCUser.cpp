// Users, privileges, memory, error texts, console password input and system control on
// Windows.
#include "lib/platform/HXCSystem.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Whether the local Administrators group is present and enabled in `token`. 0, or -1.
int admin_group_in(HANDLE token, int* present, int* enabled) {
  // The SID built here is S-1-5-32-544, the well-known local Administrators group. It is the same
  // on every machine, whereas the group's name changes with the system's language.
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID admins = nullptr;
  if (!AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0,
                                0, 0, 0, 0, &admins)) {
    return -1;
  }
  DWORD len = 0;
  // Called without a buffer, this only puts the needed size into `len`. If `len` stays 0 the
  // groups cannot be read and the result is -1. `present` and `enabled` are written only on a
  // match, so the caller must zero them first.
  GetTokenInformation(token, TokenGroups, nullptr, 0, &len);
  std::vector<unsigned char> data(len);
  int rc = -1;
  if (len > 0 && GetTokenInformation(token, TokenGroups, data.data(), len, &len)) {
    rc = 0;
    const TOKEN_GROUPS* groups = reinterpret_cast<const TOKEN_GROUPS*>(data.data());
    for (DWORD i = 0; i < groups->GroupCount; ++i) {
      if (!EqualSid(groups->Groups[i].Sid, admins)) continue;
      *present = 1;
      // A token filtered by User Account Control still lists the group but without this attribute,
      // so presence alone does not mean administrator rights.
      if (groups->Groups[i].Attributes & SE_GROUP_ENABLED) *enabled = 1;
    }
  }
  FreeSid(admins);
  return rc;
}

// The real tokens: the thread's impersonation token when it has one, else the process's.
int system_admin_group(int* impersonating, int* present, int* enabled) {
  HANDLE token = nullptr;
  *impersonating = OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token) ? 1 : 0;
  if (!*impersonating && !OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return -1;
  const int rc = admin_group_in(token, present, enabled);
  CloseHandle(token);
  return rc;
}

std::atomic<HXCAdminGroupSource> g_admin_source{system_admin_group};

// Enables `name` in the process token. True when the system reports no error.
bool enable_privilege(const char* name) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return false;
  TOKEN_PRIVILEGES tp{};
  tp.PrivilegeCount = 1;
  tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  // AdjustTokenPrivileges reports success even when the account does not hold the privilege; only
  // the last error (ERROR_NOT_ALL_ASSIGNED) tells. It must therefore be read straight after the
  // call, before CloseHandle.
  bool ok = LookupPrivilegeValueA(nullptr, name, &tp.Privileges[0].Luid) &&
            AdjustTokenPrivileges(token, FALSE, &tp, sizeof tp, nullptr, nullptr) &&
            GetLastError() == ERROR_SUCCESS;
  CloseHandle(token);
  return ok;
}

// Returns 1 when the request was accepted and 0 on failure, the reverse of the 0 and -1 used by
// HXCSetPrivilege and HXCGetPass. The privilege comes first because ExitWindowsEx is refused
// without it.
int shut_down(int* err, int force, UINT how) {
  if (!enable_privilege("SeShutdownPrivilege") ||
      !ExitWindowsEx(how | (force ? EWX_FORCE : 0), SHTDN_REASON_MAJOR_OTHER)) {
    if (err != nullptr) *err = static_cast<int>(GetLastError());
    return 0;
  }
  if (err != nullptr) *err = 0;
  return 1;
}

// With step "get console mode" and code 6 the text is "Cannot get console mode 0x6". A short
// buffer truncates it.
void put_error(char* errbuf, size_t errsize, const char* step, DWORD code) {
  if (errbuf != nullptr && errsize > 0) snprintf(errbuf, errsize, "Cannot %s 0x%lx", step, code);
}

}  // namespace

// Returns the source that was in force, so a caller can put it back; null selects the system's own
// tokens again.
HXCAdminGroupSource HXCSetAdminGroupSource(HXCAdminGroupSource source) {
  return g_admin_source.exchange(source != nullptr ? source : system_admin_group);
}

// 0 means administrator and 1 means not. A source that fails also gives 1, so an unreadable token
// never counts as privileged.
int HXCIsUserRoot() {
  int impersonating = 0, present = 0, enabled = 0;
  if (g_admin_source.load()(&impersonating, &present, &enabled) != 0) return 1;
  return present && enabled ? 0 : 1;
}

bool HXCRunsPrivileged() { return HXCIsUserRoot() == 0; }

// The caller owns the copy and releases it with delete[]; null means the name could not be had.
char* HXCGetPlatformUser() {
  char name[257];
  DWORD len = sizeof name;
  if (!GetUserNameA(name, &len)) return nullptr;
  name[sizeof name - 1] = '\0';
  char* copy = new char[strlen(name) + 1];
  strcpy(copy, name);
  return copy;
}

// Points to a static buffer, so unlike the result of HXCGetPlatformUser it must not be deleted.
char* HXCGetUserLoginName() {
  static char empty[1] = "";
  return empty;
}

int HXCSetPrivilege() { return enable_privilege("SeDebugPrivilege") ? 0 : -1; }

int HXCRestartSystem(int* err, int force) { return shut_down(err, force, EWX_REBOOT); }
int HXCShutdownSystem(int* err, int force) { return shut_down(err, force, EWX_POWEROFF); }

int HXCGetMemoryLoad() {
  MEMORYSTATUSEX m{};
  // The call fails unless the structure's size is set beforehand. A failure is returned as 0, the
  // same as a load of 0 percent.
  m.dwLength = sizeof m;
  return GlobalMemoryStatusEx(&m) ? static_cast<int>(m.dwMemoryLoad) : 0;
}

int HXCGetLastError() { return static_cast<int>(GetLastError()); }

int HXCGetLastErrorText(int code, char* buf, size_t size) {
  if (code == 0 || buf == nullptr || size == 0) return -1;
  // Inserts are ignored because no arguments are passed for them. A text too long for the buffer
  // makes the call fail, giving -1, rather than being cut.
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                 static_cast<DWORD>(code), 0, buf,
                                 static_cast<DWORD>(size > 0xFFFF ? 0xFFFF : size), nullptr);
  return n > 0 ? 0 : -1;
}

int HXCGetPass(const char* prompt, char* pass, size_t passsize, char* errbuf, size_t errsize,
               int* err) {
  // Takes the error code before any other call can replace it, and clears the caller's buffer so
  // that no earlier content passes for a password.
  auto fail = [&](const char* step) {
    const DWORD code = GetLastError();
    put_error(errbuf, errsize, step, code);
    if (err != nullptr) *err = static_cast<int>(code);
    if (pass != nullptr && passsize > 0) SecureZeroMemory(pass, passsize);
    return -1;
  };
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  if (in == INVALID_HANDLE_VALUE || in == nullptr) return fail("get input handle");
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == INVALID_HANDLE_VALUE || out == nullptr) return fail("get output handle");
  DWORD mode = 0;
  // Fails for a pipe or a file, so redirected input is refused before the prompt is written.
  if (!GetConsoleMode(in, &mode)) return fail("get console mode");
  // Only echo is switched off. From here on the console keeps this changed mode after the function
  // ends, so each later exit has to set `mode` again.
  if (!SetConsoleMode(in, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT))) return fail("set console mode");
  DWORD written = 0;
  const char* p = prompt != nullptr ? prompt : "";
  if (!WriteFile(out, p, static_cast<DWORD>(strlen(p)), &written, nullptr)) {
    SetConsoleMode(in, mode);
    return fail("write to console");
  }
  std::string kept;
  // In line mode Enter arrives as two characters: for "ab" the loop reads a, b, CR (ends = 1), LF
  // (ends = 2) and stops. Stopping at the CR would leave the LF for the next reader.
  int ends = 0;
  for (;;) {
    char c = 0;
    DWORD got = 0;
    if (!ReadFile(in, &c, 1, &got, nullptr) || got == 0) {
      SecureZeroMemory(kept.data(), kept.size());
      SetConsoleMode(in, mode);
      return fail("read from console");
    }
    if (c == '\t') continue;
    if (c == '\r' || c == '\n') {
      if (++ends == 2) break;
      continue;
    }
    // Characters past 4095 are read and dropped, so the loop still reaches the line end.
    if (kept.size() < 4095) kept.push_back(c);
  }
  if (!SetConsoleMode(in, mode)) {
    SecureZeroMemory(kept.data(), kept.size());
    return fail("reset console mode");
  }
  if (pass != nullptr && passsize > 0) {
    // One byte is kept for the terminator: with passsize 8 and ten characters typed, n is 7 and
    // the call still returns 0.
    const size_t n = kept.size() < passsize - 1 ? kept.size() : passsize - 1;
    memcpy(pass, kept.data(), n);
    pass[n] = '\0';
  }
  // The string's destructor frees its memory without clearing it, and a plain memset here could be
  // optimised away.
  SecureZeroMemory(kept.data(), kept.size());
  if (err != nullptr) *err = 0;
  return 0;
}
