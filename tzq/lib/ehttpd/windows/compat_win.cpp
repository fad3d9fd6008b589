// Locks, descriptor settings, file and directory operations, paths and symbol look-up on
// Windows; see compat_win.h.
#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <wchar.h>

#include <string>

#include "lib/ehttpd/compat.h"
#include "lib/ehttpd/windows/win_text.h"
#include "lib/platform/HXCSocket.h"

// Initialise before the first enter, and destroy only when no thread holds or waits for the
// section. A holder that entered twice must leave twice before another thread gets in.
void init_critical_section(os_critical_section_t* cs) { InitializeCriticalSection(cs); }
void enter_critical_section(os_critical_section_t* cs) { EnterCriticalSection(cs); }
void leave_critical_section(os_critical_section_t* cs) { LeaveCriticalSection(cs); }
void destroy_critical_section(os_critical_section_t* cs) { DeleteCriticalSection(cs); }

// Folds every non-zero answer of the socket layer into the -1 that Unix-style callers test for.
int set_non_blocking_mode(int fd) {
  return HXCSocketSetNonBlock(static_cast<HXCSocketT>(fd), nullptr) == 0 ? 0 : -1;
}

// The number is taken as a Win32 handle value, not looked up as a runtime descriptor, so it suits
// a socket but not what my_open returns. With the inherit flag cleared, a child started with
// handle inheritance does not receive it.
void set_close_on_exec(int fd) {
  SetHandleInformation(reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd)), HANDLE_FLAG_INHERIT, 0);
}

// ---- paths -------------------------------------------------------------------------------

bool win_path(const char* path, wchar_t (&wide)[kWinPathMax]) {
  char narrow[kWinPathMax];
  // The false argument keeps a trailing backslash, unlike win_stat_path. On refusal errno is
  // already set, so it is not touched here.
  if (!windows_path_text(path, false, narrow)) return false;
  // UTF-16 never needs more units than UTF-8 needs bytes, so a text that passed the length check
  // fails here for its encoding, not its size.
  if (!utf8_to_wide(narrow, wide, kWinPathMax)) {
    errno = EINVAL;
    return false;
  }
  return true;
}

bool path_matches_entry(const wchar_t* path) {
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileW(path, &found);
  if (find == INVALID_HANDLE_VALUE) return false;
  FindClose(find);
  // A directory passes before the name is compared, so the comparison below concerns plain files
  // only.
  if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return true;
  // Finds the text after the last backslash or colon. For "C:\d\a*" that is "a*"; the find may
  // return "abc.txt", the two differ, and the wildcard is turned down.
  const wchar_t* last = path;
  for (const wchar_t* p = path; *p != L'\0'; ++p)
    if (*p == L'\\' || *p == L':') last = p + 1;
  return _wcsicmp(found.cFileName, last) == 0;
}

// ---- files ---------------------------------------------------------------------------------

bool win_stat_path(const char* path, wchar_t (&wide)[kWinPathMax]) {
  char narrow[kWinPathMax];
  // The true argument drops trailing backslashes, because the runtime's stat fails on a directory
  // written as "C:\dir\".
  if (!windows_path_text(path, true, narrow)) return false;
  if (!utf8_to_wide(narrow, wide, kWinPathMax)) {
    errno = EINVAL;
    return false;
  }
  return true;
}

int my_stat(const char* path, struct stat* st) {
  wchar_t w[kWinPathMax];
  if (!win_stat_path(path, w)) return -1;
  struct _stat64i32 s;
  if (_wstat64i32(w, &s) != 0) return -1;
  // Reached only after the stat succeeded, so a failed call leaves the caller's record as it was.
  // The fields are copied one by one because the two structures are distinct types.
  memset(st, 0, sizeof *st);
  st->st_dev = s.st_dev;
  st->st_ino = s.st_ino;
  st->st_mode = s.st_mode;
  st->st_nlink = s.st_nlink;
  st->st_uid = s.st_uid;
  st->st_gid = s.st_gid;
  st->st_rdev = s.st_rdev;
  st->st_size = s.st_size;
  st->st_atime = s.st_atime;
  st->st_mtime = s.st_mtime;
  st->st_ctime = s.st_ctime;
  return 0;
}

int my_open(const char* path, int flags, int /*mode*/) {
  wchar_t w[kWinPathMax];
  if (!win_path(path, w)) return -1;
  // The check runs whatever the flags are, so a name with no entry ends in ENOENT even with
  // O_CREAT.
  if (!path_matches_entry(w)) {
    errno = ENOENT;
    return -1;
  }
  // Bytes as on Unix: no text-mode translation of line ends.
  return _wopen(w, flags | _O_BINARY, _S_IREAD | _S_IWRITE);
}

int my_remove(const char* path) {
  wchar_t w[kWinPathMax];
  return win_path(path, w) ? _wremove(w) : -1;
}

// Both paths must convert before anything is renamed. Unlike the POSIX call, _wrename fails when
// the target already exists.
int my_rename(const char* from, const char* to) {
  wchar_t wf[kWinPathMax], wt[kWinPathMax];
  return win_path(from, wf) && win_path(to, wt) ? _wrename(wf, wt) : -1;
}

int my_mkdir(const char* path, int /*mode*/) {
  wchar_t w[kWinPathMax];
  return win_path(path, w) ? _wmkdir(w) : -1;
}

char* my_getcwd(char* buf, int size) {
  // Without a buffer the size is ignored and the result is a heap copy that the caller must free.
  if (buf == nullptr) {
    wchar_t* cwd = _wgetcwd(nullptr, 0);
    if (cwd == nullptr) return nullptr;
    char* copy = wide_to_utf8_dup(cwd);
    free(cwd);
    return copy;
  }
  if (size <= 0) {
    errno = EINVAL;
    return nullptr;
  }
  // The size counts UTF-16 units here, terminator included; a longer directory makes _wgetcwd
  // fail, and null is returned.
  std::wstring cwd(static_cast<size_t>(size), L'\0');
  if (_wgetcwd(cwd.data(), size) == nullptr) return nullptr;
  if (!wide_to_utf8(cwd.c_str(), buf, static_cast<size_t>(size))) errno = ERANGE;
  return buf;
}

bool is_reparse_point(const char* path) {
  wchar_t w[kWinPathMax];
  if (!win_path(path, w)) return false;
  DWORD attrs = GetFileAttributesW(w);
  // The failure value has every bit set, so without the first test a missing file would pass for a
  // reparse point. The attributes are those of the link itself, not of its target.
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

bool file_readable(const char* path) {
  wchar_t w[kWinPathMax];
  if (!win_path(path, w)) return false;
  // Sharing everything keeps this probe from failing merely because another handle has the file
  // open for writing. A directory answers false, since it cannot be opened without
  // FILE_FLAG_BACKUP_SEMANTICS.
  HANDLE h = CreateFileW(w, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  CloseHandle(h);
  return true;
}

char* get_default_var_directory(char* buf, size_t size) {
  if (size == 0) return buf;
  const char* base = getenv("ALLUSERSPROFILE");
  // Without it, the folder Windows gives that variable by default.
  if (base == nullptr || *base == '\0') base = getenv("ProgramData");
  if (base == nullptr || *base == '\0') base = "C:\\ProgramData";
  // A result too long for the buffer is cut but still terminated.
  snprintf(buf, size, "%s\\QLNSfxqh", base);
  return buf;
}

const char* get_resolver_file_path() {
  // The static string is built on the first call and lives until the program ends, so the returned
  // pointer stays valid and must not be freed.
  static const std::string path = [] {
    char dir[MAX_PATH];
    UINT n = GetWindowsDirectoryA(dir, sizeof dir);
    // The call returns 0 on failure and the needed size when the buffer is too small, so only a
    // value between the two is a length.
    std::string p = n > 0 && n < sizeof dir ? std::string(dir, n) : std::string("C:\\Windows");
    return (p + "\\system32\\drivers\\etc\\fxq_resolv.conf").substr(0, MAX_PATH - 1);
  }();
  return path.c_str();
}

void* my_dlsym(void* handle, const char* name) {
  // A null handle means the program's own executable; unlike dlsym, the other loaded modules are
  // not searched.
  HMODULE m = handle != nullptr ? static_cast<HMODULE>(handle) : GetModuleHandleW(nullptr);
  return reinterpret_cast<void*>(GetProcAddress(m, name));
}

// ---- directories ---------------------------------------------------------------------------

struct DIR {
  HANDLE find;
  WIN32_FIND_DATAW current;
  bool started;         // the entry of the opening find was taken
  struct dirent entry;  // empty until the first entry was delivered
};

DIR* opendir(const char* name) {
  if (name == nullptr || *name == '\0') {
    errno = EINVAL;
    return nullptr;
  }
  // The two added bytes count towards the path limit. A name that already ends in a separator is
  // fine, because win_path reduces the run to one backslash.
  std::string pattern = std::string(name) + "/*";
  wchar_t w[kWinPathMax];
  if (!win_path(pattern.c_str(), w)) return nullptr;
  // Zeroed memory gives the state readdir starts from: nothing taken yet and an empty entry.
  DIR* dir = static_cast<DIR*>(calloc(1, sizeof(DIR)));
  if (dir == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  dir->find = FindFirstFileW(w, &dir->current);
  if (dir->find == INVALID_HANDLE_VALUE) {
    errno = GetLastError() == ERROR_PATH_NOT_FOUND || GetLastError() == ERROR_FILE_NOT_FOUND
                ? ENOENT
                : EACCES;
    free(dir);
    return nullptr;
  }
  return dir;
}

// The returned record lies inside the DIR, so the next readdir overwrites it and closedir frees
// it.
struct dirent* readdir(DIR* dir) {
  if (dir == nullptr || dir->find == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return nullptr;
  }
  // The first entry came with the find that opened the directory. A name longer than the
  // entry holds in UTF-8 is passed over rather than cut into another name.
  for (;;) {
    // On the first pass started is false, so no further find is made and the entry found by
    // opendir is used. The end of the listing returns null without setting errno.
    if (dir->started && !FindNextFileW(dir->find, &dir->current)) return nullptr;
    dir->started = true;
    if (wide_to_utf8(dir->current.cFileName, dir->entry.d_name, sizeof dir->entry.d_name))
      return &dir->entry;
  }
}

int closedir(DIR* dir) {
  if (dir == nullptr || dir->find == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return -1;
  }
  FindClose(dir->find);
  dir->find = INVALID_HANDLE_VALUE;
  free(dir);
  return 0;
}
