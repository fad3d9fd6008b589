#define _GNU_SOURCE 1 /* open-file-description locks */
#define AT_ERR_SOURCE "qlnsatflock"
/*
 * The file lock (Unix): an open-file-description lock on the whole of a lock file, which
 * serialises processes and also every other lock record on the same file in this process (two
 * stores on one file, a store and a recovery): such locks belong to the record's own open of the
 * file, not to the process, so closing another descriptor of the file drops nothing either. A
 * child that inherits a record opens the file again before it locks, so parent and child never
 * share one lock.
 *
 * A lock held by another process is waited for, never taken away: record locks end with the
 * process that holds them, so a holder that dies frees the lock at once, while deleting the file
 * of a live holder would let two processes believe they hold it and lose the updates the lock
 * guards. A wait that lasts longer than the lock's limit fails and is logged.
 *
 * A lock file that was removed or replaced is opened afresh (and created again) before the next
 * operation, and a lock taken on a file that was replaced meanwhile is given back and taken on
 * the new one, so every holder holds it on the file that is now at the path.
 *
 * A record is used by one thread at a time (the stores pair it with a thread lock).
 */
#include "client/utils/qlnsat_lock.h"
#include "client/utils/qlnsat_lock_impl.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "client/common/at_alloc.h"
#include "client/common/at_error.h"
#include "client/osd/at_os.h"
#include "qlnsat_log.h"

#ifndef _WIN32
#define WARN_AFTER_MS 5000    /* a wait this long is logged once as a warning */
#define MAX_PAUSE_US 10000    /* polls are at most this far apart */

/* Microseconds on the monotonic clock: waits are measured finer than their millisecond
 * limits, so a limit is never reached early by rounding. */
static long long now_us(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

static int open_lock_file(qlnsat_flock_t *fl)
{
    struct stat st;
    int fd = -1;
    int err = EINTR;
    int i;

    for (i = 0; i < AT_OS_EINTR_RETRIES && err == EINTR; i++)
        err = at_os_open2_nr(fl->path.str, O_RDWR | O_CREAT, 0644, &fd);
    if (err != 0)
        return AT_ERR_PUT(AT_LIB_UTILS, 0, QLNSAT_ERR_FILEOPEN, "Unable to open lock file");
    if (fstat(fd, &st) != 0) {
        close(fd);
        return AT_ERR_PUT(AT_LIB_UTILS, 0, QLNSAT_ERR_FILEOPEN, "Unable to open lock file");
    }
    fl->fd = fd;
    fl->owner_pid = (int)getpid();
    fl->ino = (uint64_t)st.st_ino;
    fl->dev = (uint64_t)st.st_dev;
    return 0;
}

/* Whether the file at the path is no longer the one this record has open, or the record's open
 * was inherited from the process that made it. */
static int file_replaced(const qlnsat_flock_t *fl)
{
    struct stat st;

    if (fl->owner_pid != (int)getpid() || stat(fl->path.str, &st) != 0)
        return 1;
    return (uint64_t)st.st_ino != fl->ino || (uint64_t)st.st_dev != fl->dev;
}

static int re_init_lock(qlnsat_flock_t *fl)
{
    close(fl->fd);
    fl->fd = -1;
    return open_lock_file(fl);
}

/* Who holds a conflicting lock, for a log line: "process <pid>" for a lock of the older record
 * kind, "another holder" for one of an open file description, which names no process. */
static const char *holder_of(const qlnsat_flock_t *fl, short type, char *buf, size_t size)
{
    struct flock l;

    memset(&l, 0, sizeof l);
    l.l_type = type;
    l.l_whence = SEEK_SET;
    if (fcntl(fl->fd, F_OFD_GETLK, &l) == 0 && l.l_type != F_UNLCK && l.l_pid > 0)
        snprintf(buf, size, "process %d", (int)l.l_pid);
    else
        snprintf(buf, size, "another holder");
    return buf;
}

/* One record-lock operation on the whole file, polled until it succeeds or limit_ms have
 * passed while another process holds the lock. 0; QLNSAT_ERR_LOCKBUSY at the limit; -1 for a
 * command or type this function does not perform; QLNSAT_ERR_LOCKFAILED (record pushed) when
 * the file cannot be re-opened or the system refuses the call for another reason. */
static int lockop_fd(qlnsat_flock_t *fl, int cmd, short type, int limit_ms)
{
    long long start = now_us();
    long pause_us = 100;
    int warned = 0;

    if (cmd != F_SETLK && cmd != F_SETLKW)
        return -1;
    if (type != F_RDLCK && type != F_WRLCK && type != F_UNLCK)
        return -1;
    for (;;) {
        struct flock l;
        long long waited, waited_us;

        if (file_replaced(fl) && re_init_lock(fl) != 0)
            return AT_ERR_PUT(AT_LIB_UTILS, 0, QLNSAT_ERR_LOCKFAILED, "Failed to re-initialize lock");
        memset(&l, 0, sizeof l);
        l.l_type = type;
        l.l_whence = SEEK_SET;
        if (fcntl(fl->fd, cmd == F_SETLK ? F_OFD_SETLK : F_OFD_SETLKW, &l) == 0) {
            /* Replaced while this record waited: the lock is taken again on the new file. */
            if (type != F_UNLCK && file_replaced(fl)) {
                if (re_init_lock(fl) != 0)
                    return AT_ERR_PUT(AT_LIB_UTILS, 0, QLNSAT_ERR_LOCKFAILED,
                                      "Failed to re-initialize lock");
                continue;
            }
            return 0;
        }
        if (errno == EINTR) {
            at_os_sleep_i(10);
            continue;
        }
        if (errno != EACCES && errno != EAGAIN) {
            kqrlog_msg(1, "Record lock on %s failed; err %d\n", fl->path.str, errno);
            return AT_ERR_PUT(AT_LIB_UTILS, 0, QLNSAT_ERR_LOCKFAILED, "Unable to lock file");
        }
        waited_us = now_us() - start;
        waited = waited_us / 1000;
        if (waited_us >= (long long)limit_ms * 1000)
            return QLNSAT_ERR_LOCKBUSY;
        if (!warned && waited >= WARN_AFTER_MS) {
            char who[32];
            kqrlog_msg(2, "Waiting for lock file %s held by %s\n", fl->path.str,
                       holder_of(fl, type, who, sizeof who));
            warned = 1;
        }
        at_os_sleep_i(pause_us);
        if (pause_us < MAX_PAUSE_US)
            pause_us = pause_us * 2 > MAX_PAUSE_US ? MAX_PAUSE_US : pause_us * 2;
    }
}

static int usable(const qlnsat_flock_t *fl)
{
    return fl != NULL && fl->fd >= 0 && fl->path.str != NULL;
}

static int take(qlnsat_lock_t *lock, short type)
{
    qlnsat_flock_t *fl = (qlnsat_flock_t *)lock;
    int rc;

    if (!usable(fl))
        return AT_ERR_PUT(AT_LIB_UTILS, 0, QLNSAT_ERR_INVALIDARG, "lock NULL");
    rc = lockop_fd(fl, F_SETLK, type, fl->wait_limit_ms);
    if (rc == QLNSAT_ERR_LOCKBUSY) {
        char who[32];
        kqrlog_msg(1, "Lock file %s still held by %s after %d seconds; giving up\n",
                   fl->path.str, holder_of(fl, type, who, sizeof who), fl->wait_limit_ms / 1000);
        return AT_ERR_PUT(AT_LIB_UTILS, 0, QLNSAT_ERR_LOCKFAILED,
                          "Lock held by another process too long");
    }
    return rc;
}

static int try_take(qlnsat_lock_t *lock, short type)
{
    qlnsat_flock_t *fl = (qlnsat_flock_t *)lock;
    int rc;

    if (!usable(fl))
        return AT_ERR_PUT(AT_LIB_UTILS, 0, QLNSAT_ERR_INVALIDARG, "lock NULL");
    rc = lockop_fd(fl, F_SETLK, type, QLNSAT_FLOCK_TRY_LIMIT_MS);
    if (rc == QLNSAT_ERR_LOCKBUSY)
        return AT_ERR_PUT(AT_LIB_UTILS, 0, QLNSAT_ERR_LOCKBUSY, "Lock already locked");
    return rc;
}

static int flock_rlock(qlnsat_lock_t *lock)
{
    return take(lock, F_RDLCK);
}

static int flock_wlock(qlnsat_lock_t *lock)
{
    return take(lock, F_WRLCK);
}

static int flock_try_rlock(qlnsat_lock_t *lock)
{
    return try_take(lock, F_RDLCK);
}

static int flock_try_wlock(qlnsat_lock_t *lock)
{
    return try_take(lock, F_WRLCK);
}

static int flock_release(qlnsat_lock_t *lock)
{
    qlnsat_flock_t *fl = (qlnsat_flock_t *)lock;

    if (!usable(fl))
        return AT_ERR_PUT(AT_LIB_UTILS, 0, QLNSAT_ERR_INVALIDARG, "lock NULL");
    return lockop_fd(fl, F_SETLK, F_UNLCK, 0);
}

static int flock_fini(qlnsat_lock_t *lock)
{
    qlnsat_flock_t *fl = (qlnsat_flock_t *)lock;

    if (!usable(fl))
        return AT_ERR_PUT(AT_LIB_UTILS, 0, QLNSAT_ERR_INVALIDARG, "lock NULL");
    close(fl->fd);
    fl->fd = -1;
    at_strfini(&fl->path);
    return 0;
}

static const qlnsat_lock_method_t flock_method = {
    flock_rlock, flock_wlock, flock_try_rlock, flock_try_wlock, flock_release, flock_fini,
};

int qlnsat_flock_t_initialize(int reserved, qlnsat_flock_t *lock, const at_string_t *name,
                              const at_string_t *path)
{
    int rc;

    (void)reserved;
    (void)name;
    if (lock == NULL || at_verify_string(path) != 0 || path->len == 0)
        return AT_ERR_PUT(AT_LIB_UTILS, 0, QLNSAT_ERR_INVALIDARG,
                          "flock or lock_name or fqfn invalid");
    lock->method = &flock_method;
    lock->fd = -1;
    lock->wait_limit_ms = QLNSAT_FLOCK_WAIT_LIMIT_MS;
    rc = at_strinit(&lock->path, path->str);
    if (rc != 0)
        return AT_ERR_PUT(AT_LIB_UTILS, 0, rc, "Unable to copy lock file name");
    rc = open_lock_file(lock);
    if (rc != 0)
        at_strfini(&lock->path);
    return rc;
}

#else /* _WIN32 */
/*
 * The Windows file lock: LockFileEx on the first byte of the lock file. Locks belong to the
 * handle, and a file open here cannot be removed or replaced under it, so there is neither an
 * identity check nor a re-open. A lock file this process may not write is opened for reading
 * and locked all the same.
 */
#include <windows.h>

#include <io.h>

static HANDLE handle_of(const qlnsat_flock_t *fl)
{
    return (HANDLE)fl->handle;
}

static int usable(const qlnsat_flock_t *fl)
{
    return fl != NULL && fl->handle != NULL && fl->handle != INVALID_HANDLE_VALUE &&
           fl->path.str != NULL;
}

static int open_lock_file(qlnsat_flock_t *fl)
{
    wchar_t *w;
    HANDLE h;

    if (at_os_to_wide(fl->path.str, &w) != 0)
        return AT_ERR_PUT(AT_LIB_UTILS, 0, QLNSAT_ERR_FILEOPEN, "Unable to open lock file");
    h = CreateFileW(w, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL, NULL);
    if (h != INVALID_HANDLE_VALUE)
        CloseHandle(h);
    else if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ACCESS_DENIED) {
        LocalFree(w);
        return AT_ERR_PUT(AT_LIB_UTILS, 0, QLNSAT_ERR_FILEOPEN, "Unable to open lock file");
    }
    h = CreateFileW(w, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED)
        h = CreateFileW(w, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                        FILE_ATTRIBUTE_NORMAL, NULL);
    LocalFree(w);
    if (h == INVALID_HANDLE_VALUE)
        return AT_ERR_PUT(AT_LIB_UTILS, 0, QLNSAT_ERR_FILEOPEN, "Unable to open lock file");
    fl->handle = h;
    fl->owner_pid = (int)GetCurrentProcessId();
    return 0;
}

static int lock_byte(qlnsat_lock_t *lock, DWORD flags)
{
    qlnsat_flock_t *fl = (qlnsat_flock_t *)lock;
    OVERLAPPED ov;

    if (!usable(fl))
        return AT_ERR_PUT(AT_LIB_UTILS, 0, QLNSAT_ERR_INVALIDARG, "lock NULL");
    memset(&ov, 0, sizeof ov); /* byte 0 */
    if (LockFileEx(handle_of(fl), flags, 0, 1, 0, &ov))
        return 0;
    if ((flags & LOCKFILE_FAIL_IMMEDIATELY) && (GetLastError() == ERROR_LOCK_VIOLATION ||
                                                GetLastError() == ERROR_IO_PENDING))
        return AT_ERR_PUT(AT_LIB_UTILS, 0, QLNSAT_ERR_LOCKBUSY, "Lock already locked");
    kqrlog_msg(1, "Record lock on %s failed; err %d\n", fl->path.str, (int)GetLastError());
    return AT_ERR_PUT(AT_LIB_UTILS, 0, QLNSAT_ERR_LOCKFAILED, "Unable to lock file");
}

static int flock_rlock(qlnsat_lock_t *lock)
{
    return lock_byte(lock, 0);
}

static int flock_wlock(qlnsat_lock_t *lock)
{
    return lock_byte(lock, LOCKFILE_EXCLUSIVE_LOCK);
}

static int flock_try_rlock(qlnsat_lock_t *lock)
{
    return lock_byte(lock, LOCKFILE_FAIL_IMMEDIATELY);
}

static int flock_try_wlock(qlnsat_lock_t *lock)
{
    return lock_byte(lock, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY);
}

static int flock_release(qlnsat_lock_t *lock)
{
    qlnsat_flock_t *fl = (qlnsat_flock_t *)lock;
    OVERLAPPED ov;

    if (!usable(fl))
        return AT_ERR_PUT(AT_LIB_UTILS, 0, QLNSAT_ERR_INVALIDARG, "lock NULL");
    memset(&ov, 0, sizeof ov);
    UnlockFileEx(handle_of(fl), 0, 1, 0, &ov);
    return 0;
}

static int flock_fini(qlnsat_lock_t *lock)
{
    qlnsat_flock_t *fl = (qlnsat_flock_t *)lock;

    if (!usable(fl))
        return AT_ERR_PUT(AT_LIB_UTILS, 0, QLNSAT_ERR_INVALIDARG, "lock NULL");
    CloseHandle(handle_of(fl));
    fl->handle = INVALID_HANDLE_VALUE;
    at_strfini(&fl->path);
    return 0;
}

static const qlnsat_lock_method_t flock_method = {
    flock_rlock, flock_wlock, flock_try_rlock, flock_try_wlock, flock_release, flock_fini,
};

int qlnsat_flock_t_initialize(int reserved, qlnsat_flock_t *lock, const at_string_t *name,
                              const at_string_t *path)
{
    int rc;

    (void)reserved;
    (void)name;
    if (lock == NULL || at_verify_string(path) != 0 || path->len == 0)
        return AT_ERR_PUT(AT_LIB_UTILS, 0, QLNSAT_ERR_INVALIDARG,
                          "flock or lock_name or fqfn invalid");
    lock->method = &flock_method;
    lock->fd = -1;
    lock->handle = INVALID_HANDLE_VALUE;
    lock->wait_limit_ms = QLNSAT_FLOCK_WAIT_LIMIT_MS;
    rc = at_strinit(&lock->path, path->str);
    if (rc != 0)
        return AT_ERR_PUT(AT_LIB_UTILS, 0, rc, "Unable to copy lock file name");
    rc = open_lock_file(lock);
    if (rc != 0)
        at_strfini(&lock->path);
    return rc;
}
#endif /* _WIN32 */

int qlnsat_flock_t_finalize(int reserved, qlnsat_flock_t *lock)
{
    (void)reserved;
    return qlnsat_lock_finalize_record(AT_ERR_SOURCE, (qlnsat_lock_t *)lock, "lock NULL",
                                       "qlnsat_flock_t finalize failed");
}

struct flock_names {
    const at_string_t *name;
    const at_string_t *path;
};

static int init_flock(void *record, const void *ctx)
{
    const struct flock_names *n = ctx;
    return qlnsat_flock_t_initialize(0, record, n->name, n->path);
}

qlnsat_lock_t *flock_new(const at_string_t *name, const at_string_t *path)
{
    struct flock_names n = {name, path};
    return qlnsat_lock_make(AT_ERR_SOURCE, sizeof(qlnsat_flock_t), init_flock, &n,
                            "Unable to alloc qlnsat_flock_t", "qlnsat_flock_t initialize failed");
}
