// Account names, process trees and privileges on Windows; see compat.h and compat_win.h.
#include <fcntl.h>
#include <io.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "lib/ehttpd/compat.h"
// After <windows.h>, which compat.h brings.
#include <tlhelp32.h>
#include "lib/ehttpd/qx_vector.h"
#include "lib/ehttpd/windows/win_text.h"
#include "lib/platform/windows/HXCWinSeam.h"

// The file is opened as its own entry (a link's target is never reached), and refused when
// that entry is a reparse point.
FILE* open_append_no_follow(const char* path) {
  wchar_t w[kWinPathMax];
  if (!win_path(path, w)) return nullptr;
  HANDLE h = CreateFileW(w, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  BY_HANDLE_FILE_INFORMATION info;
  if (!HXCWinSeamCalls().GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    CloseHandle(h);
    return nullptr;
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_APPEND | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    return nullptr;
  }
  FILE* f = _fdopen(fd, "ab");
  if (f == nullptr) _close(fd);  // the handle goes with the descriptor
  return f;
}

namespace {

constexpr DWORD kKillWaitMs = 300000;  // 5 minutes for each process to end

// ---- the trace ---------------------------------------------------------------------------

// Appends the line and a line feed to the file KILLPID_LOG_FILE names, opened for this line
// alone. A link at that path is not followed: nothing is written through it.
__attribute__((format(printf, 1, 2))) void killpid_log(const char* format, ...) {
  const char* file = getenv("KILLPID_LOG_FILE");
  if (file == nullptr || *file == '\0') return;
  FILE* f = open_append_no_follow(file);
  if (f == nullptr) return;
  char line[1024];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(line, sizeof line - 1, format, ap);
  va_end(ap);
  if (n >= 0) {
    size_t len = static_cast<size_t>(n) < sizeof line - 1 ? static_cast<size_t>(n) : sizeof line - 2;
    line[len++] = '\n';
    fwrite(line, 1, len, f);
  }
  fclose(f);
}

// ---- process snapshots -------------------------------------------------------------------

struct ProcessRow {
  DWORD pid;
  DWORD parent;
  std::string name;  // the executable's file name, UTF-8
};

// Every process of one snapshot; empty when none can be taken.
std::vector<ProcessRow> process_snapshot() {
  std::vector<ProcessRow> rows;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return rows;
  PROCESSENTRY32W pe{};
  pe.dwSize = sizeof pe;
  for (BOOL more = Process32FirstW(snap, &pe); more; more = Process32NextW(snap, &pe)) {
    char name[MAX_PATH * 3];
    if (!wide_to_utf8(pe.szExeFile, name, sizeof name)) name[0] = '\0';
    rows.push_back({pe.th32ProcessID, pe.th32ParentProcessID, name});
  }
  CloseHandle(snap);
  return rows;
}

bool pid_in_list(DWORD pid, qx_vector* list) {
  if (list == nullptr) return false;
  for (s32 i = 0; i < qx_vector_size(list); ++i) {
    const u32* id = static_cast<const u32*>(qx_vector_at(list, i));
    if (id != nullptr && *id == pid) return true;
  }
  return false;
}

bool in(const std::vector<DWORD>& list, DWORD pid) {
  for (DWORD p : list)
    if (p == pid) return true;
  return false;
}

// Appends the descendants of `pid` to `found`: its children of this pass, then theirs. The
// root never counts as its own descendant (a parent id the system gave to a later process).
void collect_child_processes(const std::vector<ProcessRow>& snap, DWORD root, DWORD pid,
                             qx_vector* exclude, std::vector<DWORD>& found) {
  size_t first = found.size();
  for (const ProcessRow& p : snap) {
    if (p.parent != pid || p.pid == root || pid_in_list(p.pid, exclude) || in(found, p.pid))
      continue;
    found.push_back(p.pid);
    killpid_log("process %s to be killed having PID %u \n", p.name.c_str(),
                static_cast<unsigned>(p.pid));
  }
  size_t last = found.size();
  for (size_t i = first; i < last; ++i) collect_child_processes(snap, root, found[i], exclude, found);
}

// Terminates the opened process with exit code 1 and traces the outcome; whether it was.
bool terminate_traced(HANDLE h, DWORD pid) {
  bool ok = TerminateProcess(h, 1) != 0;
  if (ok)
    killpid_log("killed process of PID %u successfully\n", static_cast<unsigned>(pid));
  else
    killpid_log("Failed to kill process of PID %u \n", static_cast<unsigned>(pid));
  return ok;
}

bool set_token_privilege(HANDLE token, const char* privilege, bool enable) {
  TOKEN_PRIVILEGES tp{};
  tp.PrivilegeCount = 1;
  tp.Privileges[0].Attributes = enable ? SE_PRIVILEGE_ENABLED : 0;
  if (!LookupPrivilegeValueA(nullptr, privilege, &tp.Privileges[0].Luid)) return false;
  SetLastError(ERROR_SUCCESS);
  return HXCWinSeamCalls().AdjustTokenPrivileges(token, FALSE, &tp, sizeof tp, nullptr,
                                                 nullptr) != 0 &&
         GetLastError() != ERROR_NOT_ALL_ASSIGNED;
}

// ---- account names -----------------------------------------------------------------------

// The account name of `sid` on this computer, in UTF-8, looked up with room for `name_max`
// characters and a domain of `domain_max`; false when the look-up fails.
bool lookup_account_name(PSID sid, DWORD name_max, DWORD domain_max, std::string& out) {
  std::vector<wchar_t> name(name_max + 1), domain(domain_max + 1);
  DWORD name_size = name_max + 1, domain_size = domain_max + 1;
  SID_NAME_USE use;
  if (!HXCWinSeamCalls().LookupAccountSidW(nullptr, sid, name.data(), &name_size, domain.data(),
                                           &domain_size, &use))
    return false;
  name[name_max] = L'\0';
  char utf8[512];
  if (!wide_to_utf8(name.data(), utf8, sizeof utf8)) return false;
  out = utf8;
  return true;
}

// The built-in administrator (relative id 500) of the local account domain.
bool lookup_domain_account_name(std::string& out) {
  LPBYTE buffer = nullptr;
  if (HXCWinSeamCalls().NetUserModalsGet(nullptr, 2, &buffer) != NERR_Success || buffer == nullptr)
    return false;
  PSID domain = reinterpret_cast<USER_MODALS_INFO_2*>(buffer)->usrmod2_domain_id;
  bool ok = false;
  if (domain != nullptr && IsValidSid(domain)) {
    UCHAR count = *GetSidSubAuthorityCount(domain);
    if (count < SID_MAX_SUB_AUTHORITIES) {
      std::vector<BYTE> sid(GetSidLengthRequired(static_cast<UCHAR>(count + 1)));
      PSID admin = sid.data();
      if (InitializeSid(admin, GetSidIdentifierAuthority(domain), static_cast<BYTE>(count + 1))) {
        for (UCHAR i = 0; i < count; ++i) *GetSidSubAuthority(admin, i) = *GetSidSubAuthority(domain, i);
        *GetSidSubAuthority(admin, count) = DOMAIN_USER_RID_ADMIN;
        ok = lookup_account_name(admin, 31, 15, out);
      }
    }
  }
  HXCWinSeamCalls().NetApiBufferFree(buffer);
  return ok;
}

// The built-in administrators group (S-1-5-32-544).
bool lookup_builtin_account_name(std::string& out) {
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID sid = nullptr;
  if (!AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0,
                                0, 0, 0, 0, 0, &sid))
    return false;
  bool ok = lookup_account_name(sid, 127, 127, out);
  FreeSid(sid);
  return ok;
}

}  // namespace

char* get_admin_user(const char* name) {
  std::string found;
  return strdup(lookup_domain_account_name(found) ? found.c_str() : name);
}

char* get_admin_group(const char* name) {
  std::string group;
  if (!lookup_builtin_account_name(group)) group = name;
  char computer[MAX_COMPUTERNAME_LENGTH + 1] = "";
  DWORD size = sizeof computer;
  if (!GetComputerNameA(computer, &size)) computer[0] = '\0';
  char* out = static_cast<char*>(malloc(512));
  if (out == nullptr) abort();
  snprintf(out, 320, "%s\\%s", computer, group.c_str());
  return out;
}

int killprocesstree(unsigned long pid, qx_vector* exclude, int kill) {
  std::vector<ProcessRow> snap = process_snapshot();
  std::vector<DWORD> tree;
  DWORD root = static_cast<DWORD>(pid);
  collect_child_processes(snap, root, root, exclude, tree);
  int rc = 0;
  for (DWORD id : tree) {
    HANDLE h = OpenProcess(PROCESS_ALL_ACCESS, FALSE, id);
    if (h == nullptr) continue;
    terminate_traced(h, id);
    DWORD w = WaitForSingleObject(h, kKillWaitMs);
    CloseHandle(h);
    if (w == WAIT_TIMEOUT) {
      rc = 1;
      break;
    }
  }
  if (kill == 0) return rc;
  HANDLE h = OpenProcess(PROCESS_ALL_ACCESS, FALSE, root);
  if (h == nullptr) return rc;
  killpid_log("process to be killed having PID %u \n", static_cast<unsigned>(root));
  rc = terminate_traced(h, root) ? 0 : 2;
  if (WaitForSingleObject(h, kKillWaitMs) == WAIT_TIMEOUT) rc = 1;
  CloseHandle(h);
  return rc;
}

int kill_processes_by_path(const char* part, qx_vector* exclude) {
  if (part == nullptr) return 0;
  DWORD self = GetCurrentProcessId();
  for (const ProcessRow& p : process_snapshot()) {
    // Never the calling process, whatever its path holds.
    if (p.pid == self || pid_in_list(p.pid, exclude)) continue;
    HANDLE mods = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, p.pid);
    if (mods == INVALID_HANDLE_VALUE) continue;
    MODULEENTRY32W me{};
    me.dwSize = sizeof me;
    char path[MAX_PATH * 3] = "";
    if (Module32FirstW(mods, &me) && !wide_to_utf8(me.szExePath, path, sizeof path)) path[0] = '\0';
    CloseHandle(mods);
    if (path[0] == '\0' || strstr(path, part) == nullptr) continue;
    HANDLE h = OpenProcess(PROCESS_ALL_ACCESS, FALSE, p.pid);
    if (h == nullptr) continue;
    killpid_log("process %s to be killed having PID %u \n", path, static_cast<unsigned>(p.pid));
    terminate_traced(h, p.pid);
    DWORD w = WaitForSingleObject(h, kKillWaitMs);
    CloseHandle(h);
    if (w == WAIT_TIMEOUT) return 1;
  }
  return 0;
}

unsigned long getprocessid(const char* name, int len) {
  if (name == nullptr || len < 0) return 0;
  for (const ProcessRow& p : process_snapshot())
    if (strncmp(p.name.c_str(), name, static_cast<size_t>(len)) == 0) return p.pid;
  return 0;
}

unsigned long getparentprocessid(unsigned long pid) {
  for (const ProcessRow& p : process_snapshot())
    if (p.pid == pid) return p.parent;
  return 0;
}

int enable_debug_privilege(int flag) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token))
    return 0;
  int set = set_token_privilege(token, "SeDebugPrivilege", flag != 0) ? 1 : 0;
  if (set) set_token_privilege(token, "SeTcbPrivilege", flag != 0);
  CloseHandle(token);
  return set;
}

void end_server_children(const char* text) {
  if (text == nullptr) return;
  DWORD own = GetCurrentProcessId();
  qx_vector* exclude = kill_exclusions(text, own);
  killprocesstree(own, exclude, 0);
  qx_vector_destroy(exclude);
}
