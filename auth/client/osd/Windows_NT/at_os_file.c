/*
 * Files on Windows: every path is converted to UTF-16 and reaches the wide runtime or system
 * call; descriptors are never inherited by child processes (the Windows form of close-on-exec).
 */
#include <windows.h>

#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <wchar.h>

#include "client/common/at_alloc.h"
#include "client/osd/at_os.h"
#include "qlnsat_errors.h"
#include "qlnsat_log.h"

/* The error number of a failed conversion, for the callers that report errno-style numbers. */
static int conv_errno(int rc)
{
    return rc == QLNSAT_ERR_NOMEM ? ENOMEM : EINVAL;
}

int at_os_dup_stdfds(void)
{
    /* A Windows process has no numbered descriptors a library file could land on in place of a
     * standard stream: nothing to fill. */
    return 0;
}

/* Opens through the wide runtime and returns an errno number, 0 on success, with *fd at -1 on
   failure. _O_BINARY is added to the caller's flags, so no line-end translation takes place, and
   the mode is cut to the two permission bits _wopen knows. */
int open_cloexec(const char *path, int flags, mode_t mode, int *fd)
{
    wchar_t *w;
    int rc;

    *fd = -1;
    rc = at_os_to_wide(path, &w);
    if (rc != 0)
        return conv_errno(rc);
    *fd = _wopen(w, flags | _O_NOINHERIT | _O_BINARY, mode & (_S_IREAD | _S_IWRITE));
    /* A failed open must not be reported as 0, so an unset errno becomes EIO. The number is taken
       before LocalFree gets a chance to disturb it. */
    rc = *fd < 0 ? (errno != 0 ? errno : EIO) : 0;
    LocalFree(w);
    if (rc != 0)
        *fd = -1;
    return rc;
}

int at_os_open_nr(const char *path, int flags, int *fd)
{
    return open_cloexec(path, flags, 0, fd);
}

int at_os_open2_nr(const char *path, int flags, mode_t mode, int *fd)
{
    return open_cloexec(path, flags, mode, fd);
}

/* Turns an errno number into a library code for the _r functions. Numbers without a case of their
   own, EEXIST and an EINTR that outlasted the retries among them, become QLNSAT_ERR_FILEOPEN. */
static int map_open_error(int err)
{
    switch (err) {
    case 0:
        return 0;
    case EACCES:
        return QLNSAT_ERR_ACCESSDENIED;
    case ENOENT:
        return QLNSAT_ERR_NOTFOUND;
    case ENOSPC:
        return QLNSAT_ERR_NOSPACE;
    default:
        return QLNSAT_ERR_FILEOPEN;
    }
}

int at_os_open_r(const char *path, int flags, int *fd)
{
    int err = 0;
    int i;

    if (path == NULL || fd == NULL)
        return QLNSAT_ERR_INVALIDARG;
    for (i = 0; i < AT_OS_EINTR_RETRIES; i++) {
        err = open_cloexec(path, flags, 0, fd);
        if (err != EINTR)
            break;
        Sleep(100);
    }
    return map_open_error(err);
}

int at_os_open2_r(const char *path, int flags, mode_t mode, int *fd)
{
    int err = 0;
    int i;

    if (path == NULL || fd == NULL)
        return QLNSAT_ERR_INVALIDARG;
    for (i = 0; i < AT_OS_EINTR_RETRIES; i++) {
        err = open_cloexec(path, flags, mode, fd);
        /* EEXIST is retried here, unlike in at_os_open_r: with an exclusive create it means the
           file is still there, and it may be removed while this loop waits. If it stays, the
           caller gets QLNSAT_ERR_FILEOPEN. */
        if (err != EINTR && err != EEXIST)
            break;
        Sleep(100);
    }
    return map_open_error(err);
}

#define AT_FM_READ 1
#define AT_FM_WRITE 2
#define AT_FM_CREATE 4
#define AT_FM_TRUNC 8
#define AT_FM_EXCL 16

/* Reads an fopen mode letter by letter into the arguments of CreateFileW. "r" gives GENERIC_READ
   with OPEN_EXISTING, "w+" gives both accesses with CREATE_ALWAYS, "a" gives GENERIC_WRITE with
   OPEN_ALWAYS and sets *append. Unknown letters are ignored. A null or empty mode returns EINVAL
   and leaves the outputs untouched. */
int at_os_parse_fopen_mode(const char *mode, int *access, int *creation, int *append,
                           int *binary)
{
    int bits = 0, plus = 0;
    const char *m;

    if (mode == NULL || *mode == '\0')
        return EINVAL;
    *append = 0;
    *binary = 0; /* text mode unless "b" */
    for (m = mode; *m != '\0'; m++) {
        switch (*m) {
        case 'r':
            /* A plus seen earlier has already asked for both directions, so a later r must not
               take writing away: "+r" ends as "r+" does. */
            if (!plus)
                bits = (bits & ~AT_FM_WRITE) | AT_FM_READ;
            break;
        case 'w':
            bits |= AT_FM_WRITE | AT_FM_CREATE | AT_FM_TRUNC;
            break;
        case 'a':
            bits |= AT_FM_WRITE | AT_FM_CREATE;
            *append = 1;
            break;
        case '+':
            plus = 1;
            bits |= AT_FM_READ | AT_FM_WRITE;
            break;
        case 'x':
            bits |= AT_FM_EXCL;
            break;
        case 'b':
            *binary = 1;
            break;
        case 't':
            *binary = 0;
            break;
        default:
            break;
        }
    }
    /* The tests run from the narrowest to the widest: "wx" carries CREATE, TRUNC and EXCL, so
       CREATE_NEW has to be tried before CREATE_ALWAYS, which would overwrite an existing file. */
    if ((bits & (AT_FM_CREATE | AT_FM_EXCL)) == (AT_FM_CREATE | AT_FM_EXCL))
        *creation = CREATE_NEW;
    else if ((bits & (AT_FM_CREATE | AT_FM_TRUNC)) == (AT_FM_CREATE | AT_FM_TRUNC))
        *creation = CREATE_ALWAYS;
    else if (bits & AT_FM_CREATE)
        *creation = OPEN_ALWAYS;
    else if (bits & AT_FM_TRUNC)
        *creation = TRUNCATE_EXISTING;
    else
        *creation = OPEN_EXISTING;
    if ((bits & (AT_FM_READ | AT_FM_WRITE)) == (AT_FM_READ | AT_FM_WRITE))
        *access = (int)(GENERIC_READ | GENERIC_WRITE);
    else if (bits & AT_FM_WRITE)
        *access = (int)GENERIC_WRITE;
    else
        *access = (int)GENERIC_READ;
    return 0;
}

/* Maps system error numbers to errno numbers, since at_os_wfopen opens with CreateFileW, which
   does not set errno. Sharing and lock violations become EACCES, so a file another stream holds
   open looks like a refused one. */
static int win_errno(DWORD e)
{
    switch (e) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return ENOMEM;
    default:
        return EIO;
    }
}

/* Builds the stream in three layers: a system handle, a runtime descriptor over it, and a FILE
   over that. Each layer takes over the one below, so a failure closes just the topmost one that
   exists. Returns an errno number; *fp stays NULL unless 0 is returned. */
int at_os_wfopen(const wchar_t *path, const char *mode, FILE **fp)
{
    SECURITY_ATTRIBUTES sa = {sizeof sa, NULL, FALSE};
    int access, creation, append, binary, fd, flags;
    HANDLE h;

    if (fp == NULL)
        return EINVAL;
    *fp = NULL;
    if (path == NULL || at_os_parse_fopen_mode(mode, &access, &creation, &append, &binary) != 0)
        return EINVAL;
    /* No sharing: while the stream is open, nobody else opens the file. */
    h = CreateFileW(path, (DWORD)access, 0, &sa, (DWORD)creation, FILE_ATTRIBUTE_NORMAL, NULL);
    if (h == INVALID_HANDLE_VALUE)
        return win_errno(GetLastError());
    /* INVALID_SET_FILE_POINTER is also a valid low half of a position, so the last error decides
       whether the move failed. */
    if (append && SetFilePointer(h, 0, NULL, FILE_END) == INVALID_SET_FILE_POINTER &&
        GetLastError() != NO_ERROR) {
        int err = win_errno(GetLastError());
        CloseHandle(h);
        return err;
    }
    flags = _O_NOINHERIT | (binary ? _O_BINARY : _O_TEXT) | (append ? _O_APPEND : 0);
    if (access == (int)GENERIC_READ)
        flags |= _O_RDONLY;
    else if (access == (int)GENERIC_WRITE)
        flags |= _O_WRONLY;
    else
        flags |= _O_RDWR;
    /* On success the descriptor owns the handle; CloseHandle is right only when this call has
       failed. */
    fd = _open_osfhandle((intptr_t)h, flags);
    if (fd < 0) {
        CloseHandle(h);
        return EMFILE;
    }
    *fp = _fdopen(fd, mode);
    if (*fp == NULL) {
        int err = errno != 0 ? errno : EINVAL;
        _close(fd); /* closes the handle too */
        return err;
    }
    return 0;
}

/* Wraps at_os_fopen_nr for callers used to fopen: the returned error number goes into errno and
   the result is the stream or NULL. */
FILE *fopen_cloexec(const char *path, const char *mode)
{
    FILE *fp = NULL;
    int err = at_os_fopen_nr(path, mode, &fp);

    if (err != 0)
        errno = err;
    return fp;
}

int at_os_fopen_nr(const char *path, const char *mode, FILE **fp)
{
    wchar_t *w;
    int rc;

    if (fp == NULL)
        return EINVAL;
    *fp = NULL;
    rc = at_os_to_wide(path, &w);
    if (rc != 0)
        return conv_errno(rc);
    rc = at_os_wfopen(w, mode, fp);
    LocalFree(w);
    return rc;
}

int at_os_fopen_r(const char *path, const char *mode, FILE **fp)
{
    int err = 0;
    int i;

    if (path == NULL || mode == NULL || fp == NULL)
        return QLNSAT_ERR_INVALIDARG;
    for (i = 0; i < AT_OS_EINTR_RETRIES; i++) {
        err = at_os_fopen_nr(path, mode, fp);
        if (err != EINTR)
            break;
        Sleep(100);
    }
    return map_open_error(err);
}

/* Fills the caller's struct stat field by field from the wide call's structure, after zeroing it.
   On a failed stat errno is set again after the cleanup, because at_os_stat logs it. */
int at_os_stat_i(const char *path, struct stat *st)
{
    struct _stat64i32 ws;
    wchar_t *w;
    int rc, i, err = 0;

    if (path == NULL || st == NULL)
        return QLNSAT_ERR_INVALIDARG;
    rc = at_os_to_wide(path, &w);
    if (rc != 0)
        return rc;
    for (i = 0; i < AT_OS_EINTR_RETRIES; i++) {
        if (_wstat64i32(w, &ws) == 0) {
            LocalFree(w);
            memset(st, 0, sizeof *st);
            st->st_dev = ws.st_dev;
            st->st_ino = ws.st_ino;
            st->st_mode = ws.st_mode;
            st->st_nlink = ws.st_nlink;
            st->st_uid = ws.st_uid;
            st->st_gid = ws.st_gid;
            st->st_rdev = ws.st_rdev;
            st->st_size = ws.st_size;
            st->st_atime = ws.st_atime;
            st->st_mtime = ws.st_mtime;
            st->st_ctime = ws.st_ctime;
            return 0;
        }
        err = errno;
        if (err != EINTR)
            break;
        Sleep(0);
    }
    LocalFree(w);
    errno = err;
    switch (err) {
    case ENOENT:
        return QLNSAT_ERR_NOTFOUND;
    case EACCES:
        return QLNSAT_ERR_ACCESSDENIED;
    default:
        return QLNSAT_ERR_STAT;
    }
}

/* Reads the whole file into a fresh block from at_alloc, which then belongs to the caller, and
   puts a terminator after the data that *len does not count. *buf stays NULL and *len 0 on
   failures past the argument check. */
int at_os_read_file(const at_string_t *path, char **buf, int *len)
{
    int fd = -1;
    int err = 0;
    long long size;
    char *data;
    int got = 0;
    int i;

    if (at_verify_string(path) != 0 || buf == NULL || len == NULL)
        return QLNSAT_ERR_INVALIDARG;
    *buf = NULL;
    *len = 0;
    for (i = 0; i < AT_OS_EINTR_RETRIES; i++) {
        /* The last error is cleared so that an old ERROR_TOO_MANY_OPEN_FILES cannot cause a retry;
           just that error is tried again. */
        SetLastError(0);
        err = at_os_open_nr(path->str, _O_RDONLY | _O_BINARY, &fd);
        if (err == 0 || GetLastError() != ERROR_TOO_MANY_OPEN_FILES)
            break;
    }
    if (err != 0) {
        kqrlog_msg(1, "Failed to open file (%s); err %d\n", path->str, err);
        return QLNSAT_ERR_FILEOPEN;
    }
    size = _lseeki64(fd, 0, SEEK_END);
    if (size < 0 || _lseeki64(fd, 0, SEEK_SET) < 0) {
        _close(fd);
        return QLNSAT_ERR_FILESIZE;
    }
    /* The size plus one for the terminator must fit an int: 2147483646 bytes still do, 2147483647
       do not. */
    if (size >= INT_MAX) {
        _close(fd);
        return QLNSAT_ERR_NOMEM;
    }
    data = at_alloc((int)size + 1);
    if (data == NULL) {
        _close(fd);
        return QLNSAT_ERR_NOMEM;
    }
    /* _read may return less than asked, so the loop continues from got until the measured size is
       reached; bytes appended after the measurement are left out. */
    while (got < (int)size) {
        int n = _read(fd, data + got, (unsigned)((int)size - got));
        if (n < 0) {
            _close(fd);
            at_free(data);
            return QLNSAT_ERR_READ;
        }
        if (n == 0)
            break; /* the file became shorter: keep what was there */
        got += n;
    }
    _close(fd);
    data[got] = '\0';
    *buf = data;
    *len = got;
    return 0;
}

/* Gives two numbers that together name the file itself, whatever path led to it: the volume serial
   number and the 64-bit file index. An index of high half 1 and low half 2 becomes 4294967298. */
int at_os_file_identity(const char *path, const struct stat *st, uint64_t *dev, uint64_t *ino)
{
    BY_HANDLE_FILE_INFORMATION info;
    wchar_t *w;
    HANDLE h;
    DWORD err;
    int rc;

    (void)st;
    if (path == NULL || dev == NULL || ino == NULL)
        return QLNSAT_ERR_INVALIDARG;
    rc = at_os_to_wide(path, &w);
    if (rc != 0)
        return rc;
    /* No access asked: the identity is read even of a file open elsewhere without sharing. */
    h = CreateFileW(w, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL);
    /* Saved before LocalFree, which may change the last error. */
    err = GetLastError();
    LocalFree(w);
    if (h == INVALID_HANDLE_VALUE)
        return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND ? QLNSAT_ERR_NOTFOUND
               : err == ERROR_ACCESS_DENIED                              ? QLNSAT_ERR_ACCESSDENIED
                                                                         : QLNSAT_ERR_STAT;
    if (!GetFileInformationByHandle(h, &info)) {
        CloseHandle(h);
        return QLNSAT_ERR_STAT;
    }
    CloseHandle(h);
    *dev = info.dwVolumeSerialNumber;
    *ino = ((uint64_t)info.nFileIndexHigh << 32) | info.nFileIndexLow;
    return 0;
}

int at_os_stat(const at_string_t *path, struct stat *st)
{
    int rc;

    if (at_verify_string(path) != 0)
        return QLNSAT_ERR_INVALIDARG;
    rc = at_os_stat_i(path->str, st);
    if (rc != 0)
        kqrlog_msg(1, "Failed to stat file (%s); err %d \n", path->str, errno);
    return rc;
}

int at_os_remove(const at_string_t *path)
{
    wchar_t *w;
    int rc;

    if (at_verify_string(path) != 0 || at_os_to_wide(path->str, &w) != 0)
        return -1;
    rc = _wremove(w) == 0 ? 0 : -1;
    LocalFree(w);
    return rc;
}

/* Replaces an existing target, and falls back to copy and delete when the two paths lie on
   different volumes. ERROR_ACCESS_DENIED is retried because another process may hold the target
   for a moment; other errors end the loop. */
int at_os_rename_i(const char *from, const char *to)
{
    wchar_t *wf = NULL, *wt = NULL;
    int rc = QLNSAT_ERR_RENAME;
    int i;

    if (at_os_to_wide(from, &wf) != 0 || at_os_to_wide(to, &wt) != 0)
        goto out;
    for (i = 0; i < AT_OS_EINTR_RETRIES; i++) {
        if (MoveFileExW(wf, wt,
                        MOVEFILE_WRITE_THROUGH | MOVEFILE_COPY_ALLOWED |
                            MOVEFILE_REPLACE_EXISTING)) {
            rc = 0;
            break;
        }
        if (GetLastError() != ERROR_ACCESS_DENIED)
            break;
        Sleep(0);
    }
out:
    if (wf != NULL)
        LocalFree(wf);
    if (wt != NULL)
        LocalFree(wt);
    return rc;
}

int at_os_rename(const at_string_t *from, const at_string_t *to)
{
    int rc;

    if (at_verify_string(from) != 0 || at_verify_string(to) != 0)
        return QLNSAT_ERR_INVALIDARG;
    rc = at_os_rename_i(from->str, to->str);
    if (rc != 0)
        kqrlog_msg(1, "Failed to rename (%s) to (%s); err %d \n", from->str, to->str,
                   (int)GetLastError());
    return rc;
}

int at_os_wchdir(const wchar_t *path)
{
    return (path != NULL && _wchdir(path) == 0) ? 0 : -1;
}

int at_os_wrmdir(const wchar_t *path)
{
    return (path != NULL && _wrmdir(path) == 0) ? 0 : -1;
}

int at_os_chdir_i(const char *path)
{
    wchar_t *w;
    int rc;

    if (at_os_to_wide(path, &w) != 0)
        return -1;
    rc = at_os_wchdir(w);
    LocalFree(w);
    return rc;
}

/* The answer is in *same; the return value tells just whether the arguments were usable. Equal
   strings, letter case aside, settle it without the file system; otherwise both are made absolute
   and compared, so "a.txt" and ".\a.txt" match. */
int at_os_is_same_file(const at_string_t *a, const at_string_t *b, int *same)
{
    char fa[MAX_PATH], fb[MAX_PATH];

    if (at_verify_string(a) != 0 || at_verify_string(b) != 0 || same == NULL)
        return QLNSAT_ERR_INVALIDARG;
    *same = 0;
    if (a->len == b->len && _strnicmp(a->str, b->str, (size_t)a->len) == 0) {
        *same = 1;
        return 0;
    }
    if (_fullpath(fa, a->str, sizeof fa) != NULL && _fullpath(fb, b->str, sizeof fb) != NULL)
        *same = strcmp(fa, fb) == 0;
    return 0;
}

int at_os_close_handle(void *handle)
{
    return CloseHandle((HANDLE)handle) ? 0 : QLNSAT_ERR_SYSCALL;
}
