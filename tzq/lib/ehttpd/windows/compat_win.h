// The records of the embedded web server's platform layer on Windows, and the operations only
// this platform has: process trees ended by id, directory listing over the wide find
// functions, and the path rules every file operation applies.
//
// Paths are UTF-8. Before any wide call a path gets its separators normalised (every "/"
// becomes "\", a run of separators one backslash); a path of 260 bytes or more is refused with
// ENAMETOOLONG, never cut into another file's name. The process operations trace each step to
// the file KILLPID_LOG_FILE names (appended, a link there is not followed); without it nothing
// is written. Called from the server's loop thread only.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <stddef.h>
#include <stdlib.h>

#include "lib/ehttpd/path_text.h"

struct qx_vector;

// No program of this system runs set-user-id here, so the environment is its own.
inline char* secure_getenv(const char* name) { return getenv(name); }
inline void explicit_bzero(void* p, size_t n) { SecureZeroMemory(p, n); }

// The critical section of Win32 (the holder may enter again).
typedef CRITICAL_SECTION os_critical_section_t;

// A started child: its process id alone.
struct process_ctx {
  DWORD pid;
};

struct qxsysinfo {
  char osname[256];
  char osrelease[256];
  char cputype[256];
};

// The dispatch's answer to a URI with a query, as this build spells it.
constexpr const char* kQueryNotSupportedText = "query not supported in embedded dremxd";

// The path as the wide calls receive it (windows_path_text, path_text.h); false with errno
// ENAMETOOLONG (260 bytes or more) or EINVAL (not UTF-8).
bool win_path(const char* path, wchar_t (&wide)[kWinPathMax]);
// win_path for my_stat: trailing backslashes go as well, except one after a colon (the root of
// a drive keeps its backslash).
bool win_stat_path(const char* path, wchar_t (&wide)[kWinPathMax]);
// Whether the wide find of `path` finds an entry that is a directory or whose name equals the
// path's last component without regard to case (no wildcard, no short alternative name).
bool path_matches_entry(const wchar_t* path);

// Ends the descendants of `pid` (children before grandchildren) that are not in `exclude` (a
// vector of separately allocated 32-bit ids), waiting at most 5 minutes for each, and `pid`
// itself when `kill` is non-zero. 0 all done, 1 a wait ran out, 2 `pid` was not terminated.
int killprocesstree(unsigned long pid, qx_vector* exclude, int kill);
// Ends every process not in `exclude` whose executable's full path contains `part`; 1 when a
// wait ran out, else 0.
int kill_processes_by_path(const char* part, qx_vector* exclude);
// Enables (flag non-zero) or disables the debug privilege, then the TCB one; 1 when the debug
// privilege was set.
int enable_debug_privilege(int flag);
// The Windows directory followed by "\system32\drivers\etc\fxq_resolv.conf", computed once.
const char* get_resolver_file_path();

bool is_reparse_point(const char* path);
// Whether the file opens for reading with full sharing.
bool file_readable(const char* path);

// The POSIX directory calls over the wide find functions; names are UTF-8.
struct dirent {
  char d_name[kWinPathMax];
};
struct DIR;
DIR* opendir(const char* name);
struct dirent* readdir(DIR* dir);
int closedir(DIR* dir);
