// Files, directories and byte locks on Windows: handles, and the last-error code in the error
// out-parameters.
#include "lib/platform/HXCFile.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <io.h>
#include <shlobj.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "lib/platform/HXCLogHook.h"
#include "lib/platform/windows/HXCWinSeam.h"

namespace {

// Lets callers pass null when they do not want the code. A code of 0 stands for success.
void set_err(int* err, DWORD code) {
  if (err != nullptr) *err = static_cast<int>(code);
}

HANDLE h(HXCHandle fd) { return static_cast<HANDLE>(fd); }

}  // namespace

// Turns Unix-style open flags into an access mode and a disposition. On failure *fd is
// INVALID_HANDLE_VALUE, not null, so callers must compare with that.
void HXCOpenFile(const char* path, int create, int rdonly, int wronly, int rdwr, int trunc,
                 int /*excl*/, int /*mode*/, HXCHandle* fd, int* err) {
  // The first flag set wins: rdonly before wronly before rdwr. With none of them the handle has
  // access 0, which allows attribute queries but no reading or writing.
  DWORD access = rdonly ? GENERIC_READ
                 : wronly ? GENERIC_WRITE
                 : rdwr   ? GENERIC_READ | GENERIC_WRITE
                          : 0;
  // create alone keeps the contents of an existing file, and create with trunc empties it. trunc
  // alone needs an existing file and write access, or the open fails.
  DWORD disposition = create && trunc ? CREATE_ALWAYS
                      : create        ? OPEN_ALWAYS
                      : trunc         ? TRUNCATE_EXISTING
                                      : OPEN_EXISTING;
  // Others may read and write the file while it is open, which leaves exclusion to HXCLockFile.
  // Without FILE_SHARE_DELETE it cannot be deleted or renamed meanwhile, and the null security
  // attributes keep the handle from being inherited by child processes.
  HANDLE f = CreateFileA(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  *fd = f;
  // The last error is read only on failure: a successful OPEN_ALWAYS or CREATE_ALWAYS on an
  // existing file leaves ERROR_ALREADY_EXISTS there.
  set_err(err, f == INVALID_HANDLE_VALUE ? GetLastError() : 0);
}

int HXCCloseFile(HXCHandle fd) { return CloseHandle(h(fd)); }
int HXCCloseHandle(HXCHandle handle) { return CloseHandle(h(handle)); }

// Returns nonzero for success, unlike the functions here that return 0 for it. At the end of a
// file a plain synchronous read still succeeds, with *nread 0.
int HXCReadFile(HXCHandle fd, void* buf, size_t count, long* nread, void* overlapped, int* err) {
  DWORD got = 0;
  BOOL ok = ReadFile(h(fd), buf, static_cast<DWORD>(count), &got,
                     static_cast<OVERLAPPED*>(overlapped));
  if (nread != nullptr) *nread = static_cast<long>(got);
  set_err(err, ok ? 0 : GetLastError());
  return ok;
}

int HXCWriteFile(HXCHandle fd, const void* buf, size_t count, long* nwritten, void* overlapped,
                 int* err) {
  DWORD put = 0;
  BOOL ok = WriteFile(h(fd), buf, static_cast<DWORD>(count), &put,
                      static_cast<OVERLAPPED*>(overlapped));
  if (nwritten != nullptr) *nwritten = static_cast<long>(put);
  set_err(err, ok ? 0 : GetLastError());
  return ok;
}

// Origin 1 is the current position, 2 the end, and anything else the start. In a file of 10 bytes,
// offset -3 from origin 2 gives position 7. On failure *pos is -1.
int HXCSetFilePosition(HXCHandle fd, long offset, int origin, long* pos, int* err) {
  DWORD method = origin == 1 ? FILE_CURRENT : origin == 2 ? FILE_END : FILE_BEGIN;
  DWORD at = SetFilePointer(h(fd), offset, nullptr, method);
  // INVALID_SET_FILE_POINTER is also a valid low part of a large position; only the last error
  // tells them apart.
  DWORD code = at == INVALID_SET_FILE_POINTER ? GetLastError() : NO_ERROR;
  if (pos != nullptr) *pos = code == NO_ERROR ? static_cast<long>(at) : -1L;
  set_err(err, code);
  return code == NO_ERROR ? 0 : -1;
}

// SetEndOfFile cuts at the file pointer, so the pointer has to be moved first, and it stays at
// length afterwards. A length past the end makes the file longer.
int HXCTruncateFile(HXCHandle fd, long length, int* err) {
  if (SetFilePointer(h(fd), length, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER ||
      !SetEndOfFile(h(fd))) {
    set_err(err, GetLastError());
    return -1;
  }
  set_err(err, 0);
  return 0;
}

// True for a directory as well as a file; HXCCheckDir tells them apart.
int HXCCheckFile(const char* path) {
  return path != nullptr && GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES ? 1 : 0;
}

int HXCCheckDir(const char* path) {
  if (path == nullptr) return 0;
  DWORD a = GetFileAttributesA(path);
  // INVALID_FILE_ATTRIBUTES has all bits set, the directory bit included, so it must be ruled out
  // before the bit is tested.
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0 ? 1 : 0;
}

int HXCCheckDirWrite(const char* /*path*/) { return 0; }

// GetBinaryTypeA succeeds only for executable images, so a script or a DLL gives 0.
int HXCCheckFileExecute(const char* path) {
  DWORD kind = 0;
  return path != nullptr && GetBinaryTypeA(path, &kind) ? 1 : 0;
}

// Opening with OPEN_ALWAYS would create an empty file for a size query of a missing one.
long HXCGetFileSize(const char* path) {
  if (path == nullptr) return -1;
  HANDLE f = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return -1;
  DWORD size = GetFileSize(f, nullptr);
  CloseHandle(f);
  return static_cast<long>(size);
}

// A null path counts as nothing to delete and succeeds. *err is written only on failure, so look
// at the return value first.
int HXCDeleteFile(const char* path, int* err) {
  if (path == nullptr) return 0;
  if (!DeleteFileA(path)) {
    set_err(err, GetLastError());
    return -1;
  }
  return 0;
}

// Removes an empty directory only. Unlike in HXCDeleteFile, a null path is an error here.
int HXCRemoveDir(const char* path, int* err) {
  if (path == nullptr || !RemoveDirectoryA(path)) {
    set_err(err, path == nullptr ? ERROR_INVALID_PARAMETER : GetLastError());
    return -1;
  }
  return 0;
}

// MoveFileA does not replace an existing file, so a taken newpath is a failure.
int HXCMoveFile(const char* oldpath, const char* newpath, int* err) {
  if (!MoveFileA(oldpath, newpath)) {
    set_err(err, GetLastError());
    return -1;
  }
  return 0;
}

int HXCCopyFile(const char* src, const char* dst, int fail_if_exists, int* err) {
  BOOL ok = CopyFileA(src, dst, fail_if_exists ? TRUE : FALSE);
  set_err(err, ok ? 0 : GetLastError());
  return ok;
}

// Made here rather than by the command interpreter, which would read the path's characters.
namespace {

// The file itself, never what a link points to: a link is opened as itself and refused.
HANDLE open_no_link(const char* path, DWORD access, DWORD disposition, int* err) {
  // err must not be null here, since it is written without a check. The reparse flag makes the
  // open stop at a link, so that the attributes read below are the link's own.
  HANDLE f = CreateFileA(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (f == INVALID_HANDLE_VALUE) {
    *err = static_cast<int>(GetLastError());
    return f;
  }
  // Through the seam: wine shows no reparse point (it follows a Unix link to its target).
  BY_HANDLE_FILE_INFORMATION info;
  // If the attributes cannot be read, the file is refused just like a link or a directory.
  if (!HXCWinSeamCalls().GetFileInformationByHandle(f, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    CloseHandle(f);
    *err = ERROR_CANT_RESOLVE_FILENAME;
    return INVALID_HANDLE_VALUE;
  }
  *err = 0;
  return f;
}

}  // namespace

void HXCOpenLockFile(const char* path, HXCHandle* fd, int* err) {
  // OPEN_ALWAYS makes a missing file and leaves an existing one's contents alone. A fresh handle
  // stands at position 0, which is why SetEndOfFile below empties the file.
  HANDLE f = open_no_link(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, err);
  // Emptied where no other process's lock is in the way; otherwise kept as it is.
  if (f != INVALID_HANDLE_VALUE) SetEndOfFile(f);
  *fd = f;
}

HXCHandle HXCOpenLockQuery(const char* path) {
  int err = 0;
  return open_no_link(path, GENERIC_READ, OPEN_EXISTING, &err);
}

// Makes one level only. Callers see errno rather than a last-error code: EEXIST when the name is
// taken, ENOENT for every other failure, such as a missing parent.
int HXCMakeOwnerDir(const char* path) {
  if (CreateDirectoryA(path, nullptr)) return 0;
  errno = GetLastError() == ERROR_ALREADY_EXISTS ? EEXIST : ENOENT;
  return -1;
}

int HXCMakeDir(const char* path) {
  if (path == nullptr || path[0] == '\0') return -1;
  std::string p(path);
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '\\' && p[i] != '/') continue;
    // Skips what is no directory of its own: the root separator, the one after a drive letter and
    // doubled ones. For C:\a\b, index 2 is skipped, index 4 makes C:\a, and the call after the
    // loop makes the whole path.
    if (i == 0 || p[i - 1] == ':' || p[i - 1] == '\\' || p[i - 1] == '/') continue;
    CreateDirectoryA(p.substr(0, i).c_str(), nullptr);
  }
  CreateDirectoryA(p.c_str(), nullptr);
  // The results of the single calls are ignored, because a parent that exists already makes its
  // call fail. What counts is whether a directory is there at the end, so a file of that name
  // gives -1.
  return HXCCheckDir(path) ? 0 : -1;
}

// Moves the contents of the directory into a new sibling and keeps the directory itself. Every
// path returns 0, so the log notes are the only sign of what happened.
int HXCMoveDirTs(const char* path) {
  if (path == nullptr || path[0] == '\0') return 0;
  char dir[516];
  snprintf(dir, sizeof dir, "%s", path);
  size_t len = strlen(dir);
  while (len > 1 && dir[len - 1] == '\\') dir[--len] = '\0';

  // Listed by the full path rather than by changing the current directory, which belongs to
  // the whole process.
  std::vector<std::string> entries;
  WIN32_FIND_DATAA found;
  std::string pattern = std::string(dir) + "\\*";
  HANDLE list = FindFirstFileA(pattern.c_str(), &found);
  if (list == INVALID_HANDLE_VALUE) return 0;
  // The names are collected before anything is moved, so the listing is not disturbed by its own
  // entries disappearing.
  do {
    if (strcmp(found.cFileName, ".") != 0 && strcmp(found.cFileName, "..") != 0)
      entries.emplace_back(found.cFileName);
  } while (FindNextFileA(list, &found));
  FindClose(list);
  if (entries.empty()) return 0;

  time_t now = time(nullptr);
  // The stamp is the time in seconds, or the process id if the clock gives no time. A directory
  // diag becomes, for example, diag.1700000000.
  long stamp = now == static_cast<time_t>(-1) ? static_cast<long>(GetCurrentProcessId())
                                              : static_cast<long>(now);
  char moved[560];
  snprintf(moved, sizeof moved, "%s.%ld", dir, stamp);
  // Fails when the stamped name is taken, for instance by a second move within the same second.
  // Nothing has been moved by then, so the directory goes on being used with its contents.
  if (!CreateDirectoryA(moved, nullptr)) {
    HXC_LOG_APP(SEV_NOTE, HXC_MSG_CATEGORY, 53020, "Cannot rename directory %s (reusing it)",
                dir);
    return 0;
  }
  for (const std::string& e : entries) {
    std::string from = std::string(dir) + "\\" + e;
    std::string to = std::string(moved) + "\\" + e;
    MoveFileA(from.c_str(), to.c_str());
  }
  HXC_LOG_APP(SEV_NOTE, HXC_MSG_CATEGORY, 52564,
              "Diagnostics directory moved to %s, please check its contents and contact "
              "Korvane Support",
              moved);
  return 0;
}

// Gives the folder of the running program, whatever path is passed. The trailing backslash is kept
// and the result counts the terminating zero: for C:\app\x.exe, out is "C:\app\" and the result 8.
int HXCRealPath(const char* /*path*/, char* out, size_t size) {
  char full[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, full, sizeof full);
  // GetModuleFileNameA returns the buffer size when the path was cut short, so that value is a
  // failure too.
  if (n == 0 || n >= sizeof full || out == nullptr) return -1;
  char* slash = strrchr(full, '\\');
  if (slash == nullptr) return -1;
  slash[1] = '\0';
  snprintf(out, size, "%s", full);
  return static_cast<int>(strlen(out)) + 1;
}

void HXCGetCurDir(char* buf, size_t len) {
  if (buf == nullptr || len == 0) return;
  if (GetCurrentDirectoryA(static_cast<DWORD>(len), buf) == 0) buf[0] = '\0';
}

// The result lives in one static buffer: it must not be freed, and the next call overwrites it.
// C:\d\a.txt gives "a.txt".
char* HXCBasename(char* path) {
  static char name[512];
  if (path == nullptr) return nullptr;
  char drive[_MAX_DRIVE], dirpart[_MAX_DIR], fname[_MAX_FNAME], ext[_MAX_EXT];
  if (_splitpath_s(path, drive, sizeof drive, dirpart, sizeof dirpart, fname, sizeof fname, ext,
                   sizeof ext) != 0)
    return nullptr;
  snprintf(name, sizeof name, "%s%s", fname, ext);
  return name;
}

// Names the running program, not the argument. The caller frees the result with delete[].
char* HXCCLIBasename(char* /*path*/) {
  char full[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, full, sizeof full);
  if (n == 0 || n >= sizeof full) return nullptr;
  const char* base = strrchr(full, '\\');
  base = base != nullptr ? base + 1 : full;
  size_t len = strlen(base);
  // The extension is dropped in any letter case, but a program called just ".exe" keeps its name.
  if (len > 4 && _stricmp(base + len - 4, ".exe") == 0) len -= 4;
  char* copy = new char[len + 1];
  memcpy(copy, base, len);
  copy[len] = '\0';
  return copy;
}

int HXCLockFile(HXCHandle fd, int op, int* err) {
  DWORD flags;
  switch (op) {
    case HXC_LOCK_SH: flags = 0; break;
    case HXC_LOCK_SH_NB: flags = LOCKFILE_FAIL_IMMEDIATELY; break;
    case HXC_LOCK_EX: flags = LOCKFILE_EXCLUSIVE_LOCK; break;
    case HXC_LOCK_EX_NB: flags = LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY; break;
    default: set_err(err, ERROR_INVALID_PARAMETER); return -1;
  }
  OVERLAPPED at{};
  if (!LockFileEx(h(fd), flags, 0, 1, 0, &at)) {
    set_err(err, GetLastError());
    return -1;
  }
  set_err(err, 0);
  return 0;
}

// The range has to be exactly the one HXCLockFile took: one byte at offset 0.
int HXCUnlockFile(HXCHandle fd, int* err) {
  OVERLAPPED at{};
  if (!UnlockFileEx(h(fd), 0, 1, 0, &at)) {
    set_err(err, GetLastError());
    return -1;
  }
  set_err(err, 0);
  return 0;
}

int get_user_homedir(char** /*home*/) { return 0; }

// Makes the folder if needed but not the file, which may be missing. On success the caller frees
// *path with delete[]; on failure *path is left untouched.
int get_passfile(char** path) {
  if (path == nullptr) return -1;
  char appdata[MAX_PATH];
  if (SHGetFolderPathA(nullptr, CSIDL_APPDATA | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT,
                       appdata) != S_OK)
    return -1;
  std::string dir = std::string(appdata) + "\\HXCONE";
  if (!HXCCheckDir(dir.c_str()) && HXCMakeDir(dir.c_str()) != 0) return -1;
  std::string file = dir + "\\hxconeprofile";
  *path = new char[file.size() + 1];
  memcpy(*path, file.c_str(), file.size() + 1);
  return 0;
}

// ---- Descriptors of the C runtime -----------------------------------------------------------

long long HXCPread(int fd, void* buf, size_t count, long long offset) {
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  // A negative offset is refused here, since the cast to unsigned below would turn it into a huge
  // position.
  if (h == INVALID_HANDLE_VALUE || offset < 0) {
    errno = EBADF;
    return -1;
  }
  // A read at an offset moves a synchronous handle's position: put it back after, so that the
  // descriptor's own reads go on where they were.
  LARGE_INTEGER here{};
  LARGE_INTEGER zero{};
  if (!SetFilePointerEx(h, zero, &here, FILE_CURRENT)) {
    errno = EINVAL;
    return -1;
  }
  OVERLAPPED at{};
  // The offset is split into two 32-bit halves: 0x100000005 gives Offset 5 and OffsetHigh 1.
  at.Offset = static_cast<DWORD>(static_cast<u64>(offset) & 0xFFFFFFFFu);
  at.OffsetHigh = static_cast<DWORD>(static_cast<u64>(offset) >> 32);
  DWORD got = 0;
  // ReadFile takes a 32-bit count, so a larger request is capped and comes back as a short read;
  // callers must go by the returned number of bytes.
  const DWORD want = count > 0x7FFFFFFFu ? 0x7FFFFFFFu : static_cast<DWORD>(count);
  const BOOL ok = ReadFile(h, buf, want, &got, &at);
  // Saved at once, because moving the position back may overwrite the last error.
  const DWORD e = GetLastError();
  SetFilePointerEx(h, here, nullptr, FILE_BEGIN);
  if (!ok) {
    // A read at an explicit offset at or past the end fails with this code. It is reported as 0
    // bytes, the usual sign of the end of the file.
    if (e == ERROR_HANDLE_EOF) return 0;
    errno = EIO;
    return -1;
  }
  return static_cast<long long>(got);
}

int HXCFchmod(int, unsigned) { return 0; }

// Probes by trying to take the byte that HXCLockFile uses and letting it go at once. Any failure
// to get it gives -1, and a lock held through another handle of the same process counts as well.
int HXCFileLockedByOther(HXCHandle fd) {
  OVERLAPPED at{};
  if (!LockFileEx(h(fd), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) return -1;
  UnlockFileEx(h(fd), 0, 1, 0, &at);
  return 0;
}
