// Files, directories, whole-file locks and paths.
//
// Descriptors are plain integers. Functions shaped like Win32 calls return 1 for success and
// 0 for failure and put errno into an error out-parameter (0 after success); the others return
// 0 or -1 and, when given an error pointer, store errno on failure and 0 on success unless
// noted. Paths are texts of at most 4095 characters. Nothing here keeps state, so every call is
// thread-safe; record locks exclude processes, not the threads of one process.
#pragma once

#ifdef _WIN32

// Windows: handles in place of descriptors, the last-error code in the error out-parameters.
// A lock covers the first byte of the file.
#include <sys/types.h>

#include <cstddef>

#include "lib/platform/HXCTypes.h"

constexpr int HXC_LOCK_SH = 1;
constexpr int HXC_LOCK_SH_NB = 2;
constexpr int HXC_LOCK_EX = 4;
constexpr int HXC_LOCK_EX_NB = 8;

// Shared read and write access. Create and truncate: CREATE_ALWAYS; create: OPEN_ALWAYS;
// truncate: TRUNCATE_EXISTING; neither: OPEN_EXISTING. `excl` and `mode` are not used.
void HXCOpenFile(const char* path, int create, int rdonly, int wronly, int rdwr, int trunc,
                 int excl, int mode, HXCHandle* fd, int* err);
int HXCCloseFile(HXCHandle fd);    // non-zero on success
int HXCCloseHandle(HXCHandle h);  // the same for any handle
// The count type of HXCReadFile and HXCWriteFile.
typedef long HXCIoCount;
// One call each; non-zero on success; `*err` the last-error code or 0.
int HXCReadFile(HXCHandle fd, void* buf, size_t count, long* nread, void* overlapped, int* err);
int HXCWriteFile(HXCHandle fd, const void* buf, size_t count, long* nwritten, void* overlapped,
                 int* err);
// 0 with the new position in `*pos` (may be null), or -1 with `*pos` all ones.
int HXCSetFilePosition(HXCHandle fd, long offset, int origin, long* pos, int* err);
int HXCTruncateFile(HXCHandle fd, long length, int* err);

int HXCCheckFile(const char* path);
int HXCCheckDir(const char* path);
int HXCCheckDirWrite(const char* path);  // 0
int HXCCheckFileExecute(const char* path);
// The size (low 32 bits), or -1 when the file cannot be opened; a missing file stays missing.
long HXCGetFileSize(const char* path);

int HXCDeleteFile(const char* path, int* err);  // 0 also for null
int HXCRemoveDir(const char* path, int* err);
int HXCMoveFile(const char* oldpath, const char* newpath, int* err);
// The system copy; non-zero on success.
int HXCCopyFile(const char* src, const char* dst, int fail_if_exists, int* err);
// Makes the directory and its missing parents in-process. 0 when it exists afterwards, else -1.
int HXCMakeDir(const char* path);
// Moves the contents of a used diagnostics directory into "<path>.<seconds>" (notice 52564),
// the directory itself staying; notice 53020 when that directory cannot be made. 0.
int HXCMoveDirTs(const char* path);

int HXCRealPath(const char* path, char* out, size_t size);
void HXCGetCurDir(char* buf, size_t len);
char* HXCBasename(char* path);
char* HXCCLIBasename(char* path);

// 0, or -1 with the error code; any other code than the four gives error 87.
int HXCLockFile(HXCHandle fd, int op, int* err);
int HXCUnlockFile(HXCHandle fd, int* err);

int get_user_homedir(char** home);  // nothing to do: 0
// A new[] text: the user's application-data folder, "\HXCONE" (made when missing) and
// "\hxconeprofile". 0, or -1.
int get_passfile(char** path);
#else  // Unix

#include <sys/types.h>

#include <cstddef>

#include "lib/platform/HXCTypes.h"

// Lock operation codes of `HXCLockFile`. A lock always covers the whole file.
constexpr int HXC_LOCK_SH = 1;     // shared, waiting
constexpr int HXC_LOCK_SH_NB = 2;  // shared, failing at once when held
constexpr int HXC_LOCK_EX = 4;     // exclusive, waiting
constexpr int HXC_LOCK_EX_NB = 8;  // exclusive, failing at once when held

// Opens `path`. create gives O_CREAT; read-only gives O_RDONLY, else write-only O_WRONLY, else
// read-write O_RDWR; truncate O_TRUNC; exclusive O_EXCL; `mode` is used only when creating.
// `*fd` is the descriptor or -1; `*err` (may be null) errno or 0.
void HXCOpenFile(const char* path, int create, int rdonly, int wronly, int rdwr, int trunc,
                 int excl, mode_t mode, int* fd, int* err);
void HXCCloseFile(int fd);

// The count type of HXCReadFile and HXCWriteFile.
typedef ssize_t HXCIoCount;

// Reads once. `*nread` is the count read, -1 on failure. 1, or 0 with errno in `*err`.
// `overlapped` is not used on Unix.
int HXCReadFile(int fd, void* buf, size_t count, ssize_t* nread, void* overlapped, int* err);

// Writes all `count` bytes (repeating after a partial write or an interruption). `*nwritten`
// is the count written, -1 when nothing could be written. 1 when everything was written;
// 0 with errno in `*err` otherwise. `overlapped` is not used on Unix.
int HXCWriteFile(int fd, const void* buf, size_t count, ssize_t* nwritten, void* overlapped,
                 int* err);

// Moves the file offset (origin 0 start, 1 current, 2 end). 0 with the new position in `*pos`
// (may be null), or -1.
int HXCSetFilePosition(int fd, off_t offset, int origin, off_t* pos, int* err);
int HXCTruncateFile(int fd, off_t length, int* err);

// 1 when the path exists (any kind), else 0.
int HXCCheckFile(const char* path);
// 1 when the path is a directory, else 0.
int HXCCheckDir(const char* path);
// 1 when the path is a directory whose owner-write bit is set (the bit, not access), else 0.
int HXCCheckDirWrite(const char* path);
// 1 when the path is a regular file whose owner-execute bit is set, else 0.
int HXCCheckFileExecute(const char* path);
// The size in bytes, or -1 for null or a path that cannot be examined.
off_t HXCGetFileSize(const char* path);

// Removes a file or an empty directory. -1 for null; else 0 or -1 (error set only on failure).
int HXCDeleteFile(const char* path, int* err);
int HXCRemoveDir(const char* path, int* err);
// Renames. 0 or -1.
int HXCMoveFile(const char* oldpath, const char* newpath, int* err);

// Copies `src` to `dst` in-process, keeping the source's permission bits and times (and its
// owner when the caller may set it). With `fail_if_exists` set an existing destination is
// refused with EEXIST. 0, or -1 with errno: a partial copy is removed again.
int HXCCopyFile(const char* src, const char* dst, int fail_if_exists, int* err);

// Creates the directory and any missing parents (mode 0777 less the umask). 0 when the
// directory exists afterwards, -1 with errno (ENOTDIR when a component is not a directory).
int HXCMakeDir(const char* path);

// Moves a used diagnostics directory aside to "<path>.<seconds>" (trailing slashes removed)
// and writes notice 52564, or notice 53020 when the rename fails. 0 when nothing needed moving
// or the move worked, -1 when the rename failed.
int HXCMoveDirTs(const char* path);

// The absolute path with links, "." and ".." resolved into `out` (PATH_MAX bytes). 0 or -1.
int HXCRealPath(const char* path, char* out, size_t size);
// The working directory into `buf` (empty text when it cannot be read).
void HXCGetCurDir(char* buf, size_t len);
// The last component of `path` (POSIX basename: trailing slashes ignored, "/" for the root,
// "." for null or empty). May modify `path`; the result points into it or to a constant.
char* HXCBasename(char* path);
char* HXCCLIBasename(char* path);

// Takes the lock given by `op` (see the HXC_LOCK codes). 0, or -1 with errno: EAGAIN or
// EACCES when a non-waiting code finds the file locked; EINVAL (22) for any other code, which
// also writes a debug line and leaves existing locks alone.
int HXCLockFile(int fd, int op, int* err);
// Releases the process's lock on the whole file. 0, or -1.
int HXCUnlockFile(int fd, int* err);

// A new[] copy of the real user's home directory. 0, or -1 for null or a missing entry.
int get_user_homedir(char** home);
// A new[] text: the home directory, "/" and ".hxconeprofile". 0, or -1.
int get_passfile(char** path);
#endif  // Unix

// ---- Both platforms -----------------------------------------------------------------------

#include <fcntl.h>

// The text logs' folder below the log directory, and their files' ending (".txt" on Windows,
// where a file's ending picks the program that shows it).
#ifdef _WIN32
constexpr const char* HXC_LOG_SUBDIR = "\\log\\";
constexpr const char* HXC_LOG_SUFFIX = ".txt";
#else
constexpr const char* HXC_LOG_SUBDIR = "/log/";
constexpr const char* HXC_LOG_SUFFIX = ".log";
#endif

// Open flags of files the process keeps to itself: never inherited by children; on Windows
// also binary, so that what is written is what the file holds.
#ifdef _WIN32
constexpr int HXC_O_CLOEXEC = O_NOINHERIT | O_BINARY;
constexpr int HXC_O_NOFOLLOW = 0;  // the runtime's open has no links to follow
#else
constexpr int HXC_O_CLOEXEC = O_CLOEXEC;
constexpr int HXC_O_NOFOLLOW = O_NOFOLLOW;
#endif

// Opens the lock file `path` that a process keeps open for its life: read-write, made
// owner-only (0600 on Unix) when missing, emptied, never through a link (refused with ELOOP
// on Unix, error 1921 on Windows) and not inherited by children. A file that another
// process's lock keeps from being emptied (EAGAIN of a mandatory lock on Unix; on Windows a
// failed truncation) is opened as it is. `*fd` is the handle or HXC_NO_HANDLE, `*err` errno
// or the last-error code, 0 on success.
void HXCOpenLockFile(const char* path, HXCHandle* fd, int* err);
// Opens an existing file read-only to ask about its locks, never through a link, not
// inherited; creates nothing. HXC_NO_HANDLE when it cannot be opened.
HXCHandle HXCOpenLockQuery(const char* path);
// Makes one directory (not its parents) that only its owner may use: mode 0700 on Unix; on
// Windows the folder takes its parent's access list. 0, or -1 with errno (EEXIST when
// something of that name is there already).
int HXCMakeOwnerDir(const char* path);
// Reads up to `count` bytes of descriptor `fd` at `offset`, the file position staying where
// it was. The count read (0 at the end), or -1 with errno.
long long HXCPread(int fd, void* buf, size_t count, long long offset);
// Sets the permission bits of an open descriptor: 0 or -1 with errno. Windows files have no
// such bits (access follows the folder's list): 0.
int HXCFchmod(int fd, unsigned mode);
// -1 when another process holds a lock on `fd`'s file that an exclusive `HXCLockFile` would
// wait for, else 0. On Unix the caller's own locks are left as they are and do not count; on
// Windows a lock the caller holds through the same handle counts as well.
int HXCFileLockedByOther(HXCHandle fd);
