/*
 * The authentication library's operating-system layer: the only place where the library touches
 * files, directories, permissions and user identities, so that one source serves every platform
 * (osd/Unix here; osd/Windows_NT replaces it).
 *
 * Suffixes: `_nr` calls once and returns the system's error number; `_r` retries a call cut
 * short by a signal (EINTR) up to 100 times and maps the error number onto the library's codes;
 * `_i` is the internal single-platform form. Functions with a suffix take NUL-terminated paths,
 * the others counted strings.
 *
 * Every descriptor the layer opens is close-on-exec, and before opening one the layer makes sure
 * descriptors 0 to 2 are occupied, so that no file of the library ever becomes a program's
 * standard input, output or error. No function keeps shared state; all are thread-safe.
 *
 * The descriptor functions and the install-path search (at_os_fd.c, at_os_path.c) neither log
 * nor push error records, so a program can link them without the rest of the library.
 */
#ifndef AT_OS_H
#define AT_OS_H

#include <dirent.h>
#include <stdio.h>
#include <sys/stat.h>
#include <stdint.h>
#include <sys/types.h>
#ifdef _WIN32
#include <time.h>
#include <wchar.h>
#endif

#include "client/common/at_string.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef _WIN32
/* The Windows layer (osd/Windows_NT): paths are UTF-8 and reach the file system as UTF-16;
 * protection is expressed with security descriptors, the superuser is an administrator. */
typedef int uid_t;
/* The flags of the Unix opens that have no Windows meaning: descriptors are made
 * non-inheritable by the layer itself, and a file symbolic link needs a privilege this library
 * never grants to those who could plant one. */
#ifndef O_NOFOLLOW
#define O_NOFOLLOW 0
#endif
#ifndef O_CLOEXEC
#define O_CLOEXEC 0
#endif
/* Windows has no set-user-id programs: the environment is the caller's own. */
#define secure_getenv getenv

/* A new zero-filled LocalAlloc copy (one extra character) of a UTF-8 text in UTF-16, and the
 * reverse; released with LocalFree. 0; 0x6002 null argument; 0x6003 no memory; 0x6067 the text
 * does not convert (nothing is kept). */
int at_os_to_wide(const char *text, wchar_t **wide);
int at_os_to_narrow(const wchar_t *wide, char **text);
char *at_os_getenv(const char *name); /* at_alloc copy, or null */
int at_os_strlen(const char *text);
/* Whether the caller's token may act as BUILTIN\Administrators (AccessCheck). */
int at_os_is_admin(void);
/* The caller's token (the thread's, else the process's) and its user SID in a zero-filled heap
 * block (at_os_free_security); null on failure. */
void *at_os_open_token(void);
void *at_os_get_token_user(void);
/* The SID of the machine's primary domain, or null when it is in none. */
void *at_os_get_domain_sid(void);
void at_os_free_security(void *block);
struct tm *at_os_gmtime(const time_t *t);
struct tm *at_os_localtime(const time_t *t);
time_t at_os_time(time_t *t);
struct tm *at_os_gmtime_r(const time_t *t, struct tm *out);
struct tm *at_os_localtime_r(const time_t *t, struct tm *out);
/* The fopen emulation: the file opened exclusively (no sharing) and not inherited. The access
 * and creation bits of a mode text; 0 or EINVAL. */
int at_os_parse_fopen_mode(const char *mode, int *access, int *creation, int *append,
                           int *binary);
int at_os_wfopen(const wchar_t *path, const char *mode, FILE **fp);
int at_os_close_handle(void *handle); /* 0 or 0x605A */
int at_os_wchdir(const wchar_t *path); /* 0 or -1 */
int at_os_wrmdir(const wchar_t *path); /* 0 or -1 */

/* The Windows loader under the Unix names the library calls. */
#define RTLD_LAZY 1
#define RTLD_NOW 2
#define RTLD_GLOBAL 4
#define RTLD_LOCAL 0
void *dlopen(const char *file, int mode);
void *dlsym(void *handle, const char *name);
int dlclose(void *handle);
char *dlerror(void);
#endif

#define AT_OS_EINTR_RETRIES 100

/* A status's modification time: seconds and nanoseconds (Windows keeps whole seconds). */
#ifdef _WIN32
#define AT_OS_ST_MTIME_SEC(st) ((long long)(st)->st_mtime)
#define AT_OS_ST_MTIME_NSEC(st) 0L
#else
#define AT_OS_ST_MTIME_SEC(st) ((long long)(st)->st_mtim.tv_sec)
#define AT_OS_ST_MTIME_NSEC(st) ((long)(st)->st_mtim.tv_nsec)
#endif

/* Files and descriptors */

/* Fills each of descriptors 0 to 2 that is closed with "/dev/null" (read-only). 0, or -1 when
 * "/dev/null" cannot be opened. */
int at_os_dup_stdfds(void);
/* at_os_dup_stdfds, then open with O_CLOEXEC (mode used when flags create). 0 with *fd; -1 when
 * the standard descriptors cannot be filled; else the error number with *fd -1. */
int open_cloexec(const char *path, int flags, mode_t mode, int *fd);
int at_os_open_nr(const char *path, int flags, int *fd);
int at_os_open2_nr(const char *path, int flags, mode_t mode, int *fd);
/* 0; EACCES 0x6059; ENOENT 0x6016; ENOSPC 0x6069; anything else 0x601C. */
int at_os_open_r(const char *path, int flags, int *fd);
/* As at_os_open_r with a mode; 100 ms between retries. */
int at_os_open2_r(const char *path, int flags, mode_t mode, int *fd);
/* fopen with its descriptor close-on-exec; null on failure (errno set). */
FILE *fopen_cloexec(const char *path, const char *mode);
int at_os_fopen_nr(const char *path, const char *mode, FILE **fp);
/* 0; ENOENT 0x6016; EACCES 0x6059; ENOSPC 0x6069; anything else 0x601C. */
int at_os_fopen_r(const char *path, const char *mode, FILE **fp);
/* fclose once (the stream is gone after any result). 0; ENOENT 0x6016; ENOSPC 0x6069; other
 * 0x606A. */
int at_os_fclose_i(FILE *fp);
int at_os_fseek_i(FILE *fp, long offset, int whence);
/* stat with EINTR retried: 0; ENOENT 0x6016; EACCES 0x6059; other 0x606B. */
int at_os_stat_i(const char *path, struct stat *st);

/* The whole file in a new at_alloc block with a NUL after the data; *len without the NUL.
 * 0x6002 null arguments; 0x601C cannot be opened; 0x607D size unknown; 0x606F read error;
 * 0x6003 no memory. A file that shrinks while it is read gives what was there. */
int at_os_read_file(const at_string_t *path, char **buf, int *len);
/* Which file a path names, for telling a replaced file from the one seen before: the device and
 * inode of its stat result st on Unix; on Windows, whose stat has no inode, the volume serial
 * number and the file index of the file itself. 0, or the stat codes above. */
int at_os_file_identity(const char *path, const struct stat *st, uint64_t *dev, uint64_t *ino);
/* at_os_stat_i, logging a failure. */
int at_os_stat(const at_string_t *path, struct stat *st);
int at_os_remove(const at_string_t *path); /* remove(): 0 or -1 */
int at_os_rename_i(const char *from, const char *to); /* 0 or 0x607C */
int at_os_rename(const at_string_t *from, const at_string_t *to); /* logs a failure */
int at_os_chdir_i(const char *path);                   /* 0 or -1 */
/* Equal texts are the same file; otherwise both are resolved with realpath and compared; a path
 * that cannot be resolved is not the same. 0 with *same; 0x6002 null argument; 0x6003. */
int at_os_is_same_file(const at_string_t *a, const at_string_t *b, int *same);
const char *at_os_get_error_message(int err);
int at_sys_get_current_pid(void);
int at_is_windows(void);
int at_os_sleep_i(long usec);
int at_os_sleep(long usec);

/* Atomic replacement of state files (at_os_atomic.c)
 *
 * Every file that holds state (configuration, stores, keys, the host UUID, session files) is
 * replaced, never rewritten in place: the new content goes into a temporary file in the same
 * directory, which is flushed to the disk and renamed over the file, and the directory is then
 * flushed too. A reader, or a process that dies half-way, sees the old file or the new one,
 * never a mixture; a temporary file left by a writer that died is removed by the next one.
 *
 * A writer that names a fixed suffix must serialise the writers of the path (the stores do it
 * with their file lock): a second writer removes the first one's temporary file. A null suffix
 * picks a unique temporary name and needs no serialisation (a dying writer then leaves its file
 * behind). Paths are NUL-terminated. These functions log failures at level 1 and push no
 * error records. */

typedef struct at_os_atomic_file_s {
    int fd;         /* the open temporary file; -1 when none */
    char *path;     /* the file to replace */
    char *tmp_path; /* the temporary file */
    int err;        /* the system error number of the last failure, 0 before any */
} at_os_atomic_file_t;

/* Creates the temporary file (path + suffix, or a unique name for a null suffix) exclusively,
 * not following a link, with exactly the given mode; a leftover file of that name is removed
 * first. 0; 0x6002 bad arguments; 0x6003 no memory; 0x601B leftover cannot be removed; 0x601C
 * cannot be created. On failure nothing is left open. */
int at_os_atomic_begin_i(at_os_atomic_file_t *af, const char *path, const char *suffix,
                         mode_t mode);
/* As at_os_atomic_begin_i with the temporary file named in full (it must lie in the same
 * directory as path, and its writers be serialised as for a fixed suffix), for stores whose
 * temporary names must not share the prefix of the files they replace. */
int at_os_atomic_begin_tmp_i(at_os_atomic_file_t *af, const char *path, const char *tmp_path,
                             mode_t mode);
/* As at_os_atomic_begin_tmp_i with a unique temporary name: tmp_prefix followed by six
 * characters mkostemp picks, so that no one who can write to the directory can take the name
 * first; the writers need no serialisation (a dying writer leaves its file behind). */
int at_os_atomic_begin_tmp_unique_i(at_os_atomic_file_t *af, const char *path,
                                    const char *tmp_prefix, mode_t mode);
/* As at_os_atomic_begin_i for a file that keeps what it was: when the path names a file (read
 * through a link; the rename then replaces the link, never the file it names), the temporary
 * file gets that file's permission bits within keep_mask and, with keep_owner, its owner and
 * group; otherwise exactly new_mode. 0x601C also when the old file's status cannot be read. */
int at_os_atomic_begin_keep_i(at_os_atomic_file_t *af, const char *path, const char *suffix,
                              mode_t new_mode, mode_t keep_mask, int keep_owner);
/* Appends all of the bytes: 0, or 0x6068. */
int at_os_atomic_write(at_os_atomic_file_t *af, const void *data, size_t len);
/* Flushes and closes the temporary file, renames it over the path and flushes the directory.
 * 0; 0x6068 the flush or close failed; 0x607C the rename failed. The temporary file is removed
 * on failure; either way the record is finished with. */
int at_os_atomic_commit(at_os_atomic_file_t *af);
/* As at_os_atomic_commit for a file that must not exist yet: a file that appeared at the path
 * meanwhile stays, and the result is 0x607C with err EEXIST. */
int at_os_atomic_commit_new(at_os_atomic_file_t *af);
/* Closes and removes the temporary file (nothing for a finished record). */
void at_os_atomic_abort(at_os_atomic_file_t *af);
/* Begin (unique temporary name), write and commit in one call. */
int at_os_write_file_atomic_i(const char *path, const void *data, size_t len, mode_t mode);

/* Test seam: a function called by at_os_atomic_commit after the temporary file is complete and
 * before it is renamed, so that a test can stop or kill the writer at that point. Null (the
 * default) calls nothing. Internal to the library. */
typedef void (*at_os_atomic_hook_t)(const char *tmp_path, const char *path);
void at_os_atomic_set_test_hook(at_os_atomic_hook_t hook);

/* Directories and permissions */

/* mkdir with mode 0700; an existing directory counts as success. 0 or 0x6020. */
int at_os_mkdir_i(const char *path);
int at_os_mkdir(const at_string_t *path); /* logs a failure */
/* 0 with *dir; 0x6002 null or empty path or ENOTDIR; ENOENT 0x6016; EACCES 0x6059;
 * ENAMETOOLONG 0x606E; other 0x601C. */
int at_os_opendir_i(const char *path, DIR **dir);
/* The next entry copied into *entry and *result = entry, or *result = null at the end. 0;
 * 0x6002 null arguments or EBADF; ENOENT 0x6016; other 0x606F. */
int at_os_readdir_i(DIR *dir, struct dirent *entry, struct dirent **result);
/* closedir once; *dir is cleared. 0; 0x6002 null or EBADF; other 0x606A. */
int at_os_closedir_i(DIR **dir);
/* Removes everything inside the directory. A symbolic link is never followed: path itself being
 * one gives 0x6002 (logged) and nothing is removed; a link below it is removed, not what it
 * points to. 0, the first failure (-1 for a removal that fails), or an open/stat/close code. */
int at_os_emptydir_i(const char *path);
/* at_os_emptydir_i, then rmdir: the first failure, or rmdir's 0 / -1. A symbolic link is not
 * followed: it is not emptied and rmdir fails. */
int at_os_rmdir_i(const char *path);
/* chmod with EINTR retried: 0; ENOENT, ENOTDIR, ENAMETOOLONG, ENOLINK 0x6002; other 0x605A. */
int at_os_chmod_i(const char *path, mode_t mode);
int at_os_chmod(const at_string_t *path, mode_t mode); /* logs a failure */
/* Only kind 3 (file permissions): mode 0700 for flag bit 0 plus 0444 for flag bit 1. 0; 0x6002
 * null path; 0x6001 other kind; 0x605A chmod failed (logged). */
#define AT_OS_PERM_FILE 3
int at_os_set_file_perms(const at_string_t *path, int kind, int flags);
/* Restricts a path to its owner: 0700 for a directory, 0600 for anything else. */
int at_os_setacl(const at_string_t *path);

/* Users */

typedef struct qlnsat_os_userinfo_s {
    int uid;
    int gid;
    char *name; /* "root" for uid 0, whatever the password database says */
    char *home;
} qlnsat_os_userinfo_t;

/* The password-database entry of uid in one at_alloc root (one at_free releases it). 0;
 * 0x6002 null output; 0x6016 no entry; 0x6003 no memory; -5 EINTR, -2 EFAULT, -3 EINVAL,
 * -4 ERANGE, else the error number. */
int at_get_os_userinfo(int uid, qlnsat_os_userinfo_t **info);
/* 0 when the file's owner is named user (byte-wise); the stat failure ("Failed to stat %s err
 * %d\n" logged); the lookup failure; 0x600A ("Invalid LHC file %s; owned by %s expected %s\n"
 * logged). */
#ifdef _WIN32
/* 0 when the path's owner has the account and domain names given (ignoring case); 0x600A
 * ("check_owner failed for %s; [%s;%s] [%s;%s]\n" logged); 0x6002; 0x601C a lookup failed. */
int at_os_check_owner(const at_string_t *path, const at_string_t *user,
                      const at_string_t *domain);
#else
int at_os_check_owner(const at_string_t *path, const at_string_t *user);
#endif

/* Install-path search */

/* Kinds of installed file. */
typedef enum {
    RMM_PATH_LIBRARY = 0,    /* given as "/opt/QLNSat/lib/..." */
    RMM_PATH_EXECUTABLE = 3, /* given as "/opt/QLNSat/bin/..."; the home directory is not used */
    RMM_PATH_LIBRARY_ALT = 4 /* treated as a library */
} RMMMethodPathType_t;

/* The directories of a library handle; each may be null. */
typedef struct at_dirs_s {
    char *home_dir;
    char *data_dir;
    char *catalog_dir;
    char *lib_path;
} at_dirs_t;

#define AT_OS_INSTALL_LOC_FILE "/etc/qx/wqn/QLNSat.loc"
#define AT_OS_DEFAULT_INSTALL_DIR "/opt/QLNSat"

/* Where an installed file is found: the library path (dirs, else KQR_USE_LIBPATH) with the
 * file's last component; else the home directory (dirs, else KQR_HOME_DIR; not for
 * executables) or the install directory of AT_OS_INSTALL_LOC_FILE ("ProductInstallDir"; default
 * "/opt/QLNSat") with the part of the path after "/opt/QLNSat/". In a set-user-id or
 * set-group-id process the two environment variables are ignored. 1 with the path in buf; 0 with
 * *code: 0x6002 bad kind, bad arguments or a path outside "/opt/QLNSat/"; 0x6003 too long;
 * 0x6016 no install-location file. */
int qlnsat_rmm_method_make_path_ex(RMMMethodPathType_t kind, const char *path,
                                   const at_dirs_t *dirs, int size, char *buf, int *code);
int qlnsat_rmm_method_make_path(RMMMethodPathType_t kind, const char *path, int size, char *buf,
                                int *code);

/* Whether a file found this way may be loaded or run: it must be a regular file (links are
 * followed), not writable by group or others, and owned by root or, outside set-user-id and
 * set-group-id processes, by the effective user. 0; 0x6016 missing; 0x6059 refused; other stat
 * codes. Every loader of libraries, plug-ins or programs checks with it before loading. */
int at_os_check_trusted_file(const char *path);

/* Whether a file may be loaded into the process, judged by its whole path: the path is resolved
 * (links followed) into resolved (size bytes), and the file there and every directory above it
 * must be owned by root or by trusted_uid ((uid_t)-1 for none) and not writable by group or
 * others; a directory with the sticky bit may be, since no one else can then remove or rename
 * what it holds. The file must be a regular file and each directory a directory. Loading the
 * resolved path then takes exactly what was checked. 0 with the resolved path; 0x6016 missing;
 * 0x6059 refused, with the refused file or directory in resolved; 0x6002 bad arguments; 0x6003
 * the resolved path does not fit; other stat codes.
 * On Windows the path is made absolute with links and junctions followed ("C:\dir\file" or
 * "\\server\share\dir\file"), and the file and every directory above it up to the drive's or
 * share's root must be owned by Administrators or SYSTEM with no entry of its access list
 * letting anyone else write; trusted_uid has no meaning there and is ignored. */
int at_os_check_trusted_tree(const char *path, uid_t trusted_uid, char *resolved, size_t size);

#ifdef __cplusplus
}
#endif

#endif /* AT_OS_H */
