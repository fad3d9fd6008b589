/*
 * The atomic file writer (Unix): the one way the tree replaces a file that holds state.
 * Temporary file beside the target, fsync, rename, fsync of the directory; see at_os.h.
 *
 * The business-services side compiles this source into its platform layer too, so it needs
 * nothing of the library but the descriptor functions (at_os_fd.c) and a log function:
 * AT_OS_ATOMIC_LOG, the library log unless the build names another one with the same
 * (level, format, ...) form. Its texts are plain allocations, never handed to a caller.
 */
#define _GNU_SOURCE /* mkostemp, renameat2 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "client/osd/at_os.h"
#include "qlnsat_errors.h"

#ifdef _WIN32
/* The Windows build compiles this writer too. There the temporary file is a plain new file
 * (no links to refuse), its protection comes from its folder's security descriptor rather than
 * mode bits, the data is flushed with _commit and the rename is a write-through move, which
 * also makes the directory entry durable. */
#include <io.h>
#include <windows.h>
#define O_NOFOLLOW 0
#define fsync _commit
#define fchmod(fd, mode) ((void)(fd), (void)(mode), 0)
#define geteuid() 0
#define getegid() 0
#define fchown(fd, uid, gid) ((void)(fd), (void)(uid), (void)(gid), 0)
static int win_mkostemp(char *tmpl, int flags)
{
    int fd = -1, err;

    (void)flags;
    if (_mktemp_s(tmpl, strlen(tmpl) + 1) != 0)
        return -1;
    err = at_os_open2_nr(tmpl, O_RDWR | O_CREAT | O_EXCL, 0600, &fd);
    if (err != 0)
        errno = err;
    return fd;
}
#define mkostemp win_mkostemp
#define O_CLOEXEC 0
static int win_move(const char *from, const char *to, int replace)
{
    wchar_t *wf = NULL, *wt = NULL;
    int rc = -1;

    if (at_os_to_wide(from, &wf) == 0 && at_os_to_wide(to, &wt) == 0) {
        if (MoveFileExW(wf, wt, MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0)))
            rc = 0;
        else
            errno = GetLastError() == ERROR_ALREADY_EXISTS || GetLastError() == ERROR_FILE_EXISTS
                        ? EEXIST
                        : EACCES;
    }
    if (wf != NULL)
        LocalFree(wf);
    if (wt != NULL)
        LocalFree(wt);
    return rc;
}
#define rename(from, to) win_move(from, to, 1)
#define renameat2(d1, from, d2, to, flags) win_move(from, to, 0)
#endif

#ifndef AT_OS_ATOMIC_LOG
#include "qlnsat_log.h"
#define AT_OS_ATOMIC_LOG kqrlog_msg
#else
int AT_OS_ATOMIC_LOG(int level, const char *format, ...);
#endif

static at_os_atomic_hook_t test_hook;

void at_os_atomic_set_test_hook(at_os_atomic_hook_t hook)
{
    test_hook = hook;
}

static char *join(const char *a, const char *b)
{
    size_t la = strlen(a), lb = strlen(b);
    char *s;

    if (la + lb + 1 > 0x7fffffff)
        return NULL;
    s = malloc(la + lb + 1);
    if (s != NULL) {
        memcpy(s, a, la);
        memcpy(s + la, b, lb + 1);
    }
    return s;
}

static void finish(at_os_atomic_file_t *af)
{
    free(af->path);
    free(af->tmp_path);
    af->path = NULL;
    af->tmp_path = NULL;
    af->fd = -1;
}

#ifndef _WIN32
/* The directory part of a path, "." when it has none. */
static char *dir_of(const char *path)
{
    const char *slash = strrchr(path, '/');
    char *d;
    int n;

    if (slash == NULL)
        return join(".", "");
    n = slash == path ? 1 : (int)(slash - path);
    d = malloc((size_t)n + 1);
    if (d != NULL) {
        memcpy(d, path, (size_t)n);
        d[n] = '\0';
    }
    return d;
}
#endif

static int create_named(at_os_atomic_file_t *af, mode_t mode)
{
    int err = EINTR;
    int i;

    if (unlink(af->tmp_path) != 0 && errno != ENOENT) {
        af->err = errno;
        AT_OS_ATOMIC_LOG(1, "Failed to remove leftover temporary file (%s); err %d\n", af->tmp_path, af->err);
        return QLNSAT_ERR_FILEDELETE;
    }
    for (i = 0; i < AT_OS_EINTR_RETRIES && err == EINTR; i++)
        err = at_os_open2_nr(af->tmp_path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode, &af->fd);
    if (err != 0) {
        af->err = err > 0 ? err : EMFILE;
        AT_OS_ATOMIC_LOG(1, "Failed to create temporary file (%s); err %d\n", af->tmp_path, err);
        return QLNSAT_ERR_FILEOPEN;
    }
    return 0;
}

static int create_unique(at_os_atomic_file_t *af)
{
    if (at_os_dup_stdfds() != 0) {
        af->err = EMFILE;
        return QLNSAT_ERR_FILEOPEN;
    }
    af->fd = mkostemp(af->tmp_path, O_CLOEXEC);
    if (af->fd < 0) {
        af->err = errno;
        AT_OS_ATOMIC_LOG(1, "Failed to create temporary file (%s); err %d\n", af->tmp_path, af->err);
        return QLNSAT_ERR_FILEOPEN;
    }
    return 0;
}

/* The mode and owner the new file takes over from the one it replaces (see
 * at_os_atomic_begin_keep_i); 0, or -1 with af->err when they cannot be given. */
static int keep_from(at_os_atomic_file_t *af, const struct stat *old, mode_t keep_mask,
                     int keep_owner)
{
    /* Owner first: a change of owner may clear set-id bits, which the mode then restores. */
    if (keep_owner && (old->st_uid != geteuid() || old->st_gid != getegid()) &&
        fchown(af->fd, old->st_uid, old->st_gid) != 0) {
        af->err = errno;
        AT_OS_ATOMIC_LOG(1, "Failed to set the owner of (%s); err %d\n", af->tmp_path, af->err);
        return -1;
    }
    if (fchmod(af->fd, old->st_mode & keep_mask & 07777) != 0) {
        af->err = errno;
        AT_OS_ATOMIC_LOG(1, "Failed to set the mode of (%s); err %d\n", af->tmp_path, af->err);
        return -1;
    }
    return 0;
}

/* What the begin calls share once their arguments are checked: the temporary file is tmp_a
 * followed by tmp_b, created under that name (named) or made unique. With an old file's status
 * the new one takes its mode (within keep_mask) and, with keep_owner, its owner. */
static int begin(at_os_atomic_file_t *af, const char *path, const char *tmp_a, const char *tmp_b,
                 int named, mode_t mode, const struct stat *old, mode_t keep_mask, int keep_owner)
{
    int rc;

    af->path = join(path, "");
    af->tmp_path = join(tmp_a, tmp_b);
    if (af->path == NULL || af->tmp_path == NULL) {
        af->err = ENOMEM;
        finish(af);
        return QLNSAT_ERR_NOMEM;
    }
    rc = named ? create_named(af, mode) : create_unique(af);
    /* Exactly the mode asked for, whatever the umask or mkostemp chose. */
    if (rc == 0 && old == NULL && fchmod(af->fd, mode) != 0) {
        af->err = errno;
        AT_OS_ATOMIC_LOG(1, "Failed to set the mode of (%s); err %d\n", af->tmp_path, af->err);
        rc = QLNSAT_ERR_FILEOPEN;
    }
    if (rc == 0 && old != NULL && keep_from(af, old, keep_mask, keep_owner) != 0)
        rc = QLNSAT_ERR_FILEOPEN;
    if (rc != 0) {
        if (af->fd >= 0) {
            close(af->fd);
            unlink(af->tmp_path);
        }
        finish(af);
    }
    return rc;
}

/* A record that holds nothing yet; 0, or 0x6002 without a record. */
static int clear(at_os_atomic_file_t *af)
{
    if (af == NULL)
        return QLNSAT_ERR_INVALIDARG;
    af->fd = -1;
    af->path = NULL;
    af->tmp_path = NULL;
    af->err = 0;
    return 0;
}

static int bad_args(at_os_atomic_file_t *af)
{
    af->err = EINVAL;
    return QLNSAT_ERR_INVALIDARG;
}

int at_os_atomic_begin_i(at_os_atomic_file_t *af, const char *path, const char *suffix,
                         mode_t mode)
{
    if (clear(af) != 0)
        return QLNSAT_ERR_INVALIDARG;
    if (path == NULL || *path == '\0' || (suffix != NULL && *suffix == '\0'))
        return bad_args(af);
    return begin(af, path, path, suffix != NULL ? suffix : ".XXXXXX", suffix != NULL, mode, NULL,
                 0, 0);
}

int at_os_atomic_begin_keep_i(at_os_atomic_file_t *af, const char *path, const char *suffix,
                              mode_t new_mode, mode_t keep_mask, int keep_owner)
{
    struct stat old;
    int rc;

    if (clear(af) != 0)
        return QLNSAT_ERR_INVALIDARG;
    if (path == NULL || *path == '\0' || (suffix != NULL && *suffix == '\0'))
        return bad_args(af);
    do {
        rc = stat(path, &old);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0 && errno != ENOENT) {
        af->err = errno;
        AT_OS_ATOMIC_LOG(1, "Failed to read the status of (%s); err %d\n", path, af->err);
        return QLNSAT_ERR_FILEOPEN;
    }
    return begin(af, path, path, suffix != NULL ? suffix : ".XXXXXX", suffix != NULL, new_mode,
                 rc == 0 ? &old : NULL, keep_mask, keep_owner);
}

int at_os_atomic_begin_tmp_i(at_os_atomic_file_t *af, const char *path, const char *tmp_path,
                             mode_t mode)
{
    if (clear(af) != 0)
        return QLNSAT_ERR_INVALIDARG;
    if (path == NULL || *path == '\0' || tmp_path == NULL || *tmp_path == '\0' ||
        strcmp(path, tmp_path) == 0)
        return bad_args(af);
    return begin(af, path, tmp_path, "", 1, mode, NULL, 0, 0);
}

int at_os_atomic_begin_tmp_unique_i(at_os_atomic_file_t *af, const char *path,
                                    const char *tmp_prefix, mode_t mode)
{
    if (clear(af) != 0)
        return QLNSAT_ERR_INVALIDARG;
    if (path == NULL || *path == '\0' || tmp_prefix == NULL || *tmp_prefix == '\0')
        return bad_args(af);
    return begin(af, path, tmp_prefix, ".XXXXXX", 0, mode, NULL, 0, 0);
}

int at_os_atomic_write(at_os_atomic_file_t *af, const void *data, size_t len)
{
    const char *p = data;

    if (af == NULL || af->fd < 0 || (data == NULL && len > 0)) {
        if (af != NULL)
            af->err = EINVAL;
        return QLNSAT_ERR_INVALIDARG;
    }
    while (len > 0) {
        ssize_t n = write(af->fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            af->err = n < 0 ? errno : ENOSPC;
            AT_OS_ATOMIC_LOG(1, "Failed to write to (%s); err %d\n", af->tmp_path, n < 0 ? errno : 0);
            return QLNSAT_ERR_FILEWRITE;
        }
        p += n;
        len -= (size_t)n;
    }
    return 0;
}

/* After the rename the new name lives in the directory's blocks: without this a crash can
 * bring back the old file, or none, although the caller was told the change is stored. */
static void sync_dir(const char *path)
{
#ifdef _WIN32
    (void)path; /* the write-through move has made the entry durable */
#else
    char *dir = dir_of(path);
    int fd = -1;

    if (dir == NULL)
        return;
    if (at_os_open_nr(dir, O_RDONLY | O_DIRECTORY, &fd) == 0) {
        if (fsync(fd) != 0 && errno != EINVAL)
            AT_OS_ATOMIC_LOG(2, "Failed to flush directory (%s); err %d\n", dir, errno);
        close(fd);
    }
    free(dir);
#endif
}

static int commit(at_os_atomic_file_t *af, int no_replace)
{
    int rc = 0;
    int moved;

    if (af == NULL || af->fd < 0) {
        if (af != NULL)
            af->err = EINVAL;
        return QLNSAT_ERR_INVALIDARG;
    }
    if (fsync(af->fd) != 0) {
        af->err = errno;
        AT_OS_ATOMIC_LOG(1, "Failed to flush (%s); err %d\n", af->tmp_path, af->err);
        rc = QLNSAT_ERR_FILEWRITE;
    }
    if (close(af->fd) != 0 && rc == 0 && errno != EINTR) {
        af->err = errno;
        AT_OS_ATOMIC_LOG(1, "Failed to close (%s); err %d\n", af->tmp_path, af->err);
        rc = QLNSAT_ERR_FILEWRITE;
    }
    af->fd = -1;
    if (rc == 0 && test_hook != NULL)
        test_hook(af->tmp_path, af->path);
    if (rc == 0) {
        /* A file that appeared meanwhile is refused, not replaced. */
        moved = no_replace ? renameat2(AT_FDCWD, af->tmp_path, AT_FDCWD, af->path, RENAME_NOREPLACE)
                           : rename(af->tmp_path, af->path);
        if (moved != 0) {
            af->err = errno;
            AT_OS_ATOMIC_LOG(1, "Failed to rename (%s) to (%s); err %d\n", af->tmp_path, af->path,
                             af->err);
            rc = QLNSAT_ERR_RENAME;
        }
    }
    if (rc == 0)
        sync_dir(af->path);
    else
        unlink(af->tmp_path);
    finish(af);
    return rc;
}

int at_os_atomic_commit(at_os_atomic_file_t *af)
{
    return commit(af, 0);
}

int at_os_atomic_commit_new(at_os_atomic_file_t *af)
{
    return commit(af, 1);
}

void at_os_atomic_abort(at_os_atomic_file_t *af)
{
    if (af == NULL || af->tmp_path == NULL)
        return;
    if (af->fd >= 0)
        close(af->fd);
    unlink(af->tmp_path);
    finish(af);
}

int at_os_write_file_atomic_i(const char *path, const void *data, size_t len, mode_t mode)
{
    at_os_atomic_file_t af;
    int rc = at_os_atomic_begin_i(&af, path, NULL, mode);

    if (rc != 0)
        return rc;
    rc = at_os_atomic_write(&af, data, len);
    if (rc != 0) {
        at_os_atomic_abort(&af);
        return rc;
    }
    return at_os_atomic_commit(&af);
}
