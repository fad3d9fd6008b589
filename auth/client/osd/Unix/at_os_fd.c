/*
 * Descriptors and streams of the operating-system layer (Unix). Nothing here logs or pushes
 * error records: the install-path search and the loaders use these functions without the rest of
 * the library.
 */
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "client/osd/at_os.h"
#include "qlnsat_errors.h"

/* Opens descriptors and streams close-on-exec, first filling any closed descriptor among 0, 1 and
   2, so that a file opened here cannot become standard input, output or error by accident. The
   descriptor opens share open_cloexec and the stream opens share fopen_cloexec. Functions ending
   in _nr try once and hand back a raw error number, while those ending in _r repeat on EINTR and
   translate the outcome into a QLNSAT code. The sleep serves as the pause between such retries,
   with a negative time counting as zero. */
int at_os_sleep_i(long usec)
{
    struct timespec ts;

    if (usec < 0)
        usec = 0;
    /* 1500000 microseconds become 1 second and 500000000 nanoseconds; nanosleep rejects a tv_nsec
       of a full second or more. A signal ends the sleep early with -1. */
    ts.tv_sec = usec / 1000000;
    ts.tv_nsec = (usec % 1000000) * 1000;
    return nanosleep(&ts, NULL);
}

int at_os_sleep(long usec)
{
    return at_os_sleep_i(usec);
}

int at_os_dup_stdfds(void)
{
    int nullfd = -1;
    int fd;

    for (fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        if (nullfd < 0) {
            /* Lands on the lowest closed descriptor, which is this one. */
            nullfd = open("/dev/null", O_RDONLY);
            if (nullfd < 0)
                return -1;
            if (nullfd == fd)
                continue;
        }
        if (dup2(nullfd, fd) < 0) {
            if (nullfd > 2)
                close(nullfd);
            return -1;
        }
    }
    /* A nullfd of 0 to 2 now serves as a standard descriptor itself and must stay open. */
    if (nullfd > 2)
        close(nullfd);
    return 0;
}

/* Returns 0, the errno value of the failed open, or -1 when the standard descriptors could not be
   filled. The -1 is no errno value, and at_os_emptydir_i tests for it separately. */
int open_cloexec(const char *path, int flags, mode_t mode, int *fd)
{
    *fd = -1;
    if (at_os_dup_stdfds() != 0)
        return -1;
    /* Close-on-exec from the start: a fork and exec in another thread must never inherit it. */
    *fd = open(path, flags | O_CLOEXEC, mode);
    if (*fd < 0) {
        int err = errno;
        *fd = -1;
        return err != 0 ? err : EIO;
    }
    return 0;
}

int at_os_open_nr(const char *path, int flags, int *fd)
{
    return open_cloexec(path, flags, 0, fd);
}

int at_os_open2_nr(const char *path, int flags, mode_t mode, int *fd)
{
    return open_cloexec(path, flags, mode, fd);
}

/* The default also takes the -1 of open_cloexec and an EINTR that outlasted the retries. */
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

static int open_retrying(const char *path, int flags, mode_t mode, int *fd, long pause_us)
{
    int err = 0;
    int i;

    if (path == NULL || fd == NULL)
        return QLNSAT_ERR_INVALIDARG;
    for (i = 0; i < AT_OS_EINTR_RETRIES; i++) {
        err = open_cloexec(path, flags, mode, fd);
        if (err != EINTR)
            break;
        if (pause_us > 0)
            at_os_sleep_i(pause_us);
    }
    return map_open_error(err);
}

int at_os_open_r(const char *path, int flags, int *fd)
{
    return open_retrying(path, flags, 0, fd, 0);
}

int at_os_open2_r(const char *path, int flags, mode_t mode, int *fd)
{
    return open_retrying(path, flags, mode, fd, 100000);
}

FILE *fopen_cloexec(const char *path, const char *mode)
{
    char m[16];

    /* The 16 bytes hold at most 14 characters of mode, the added "e" and the terminator. */
    if (path == NULL || mode == NULL || strlen(mode) > sizeof m - 2) {
        errno = EINVAL;
        return NULL;
    }
    if (at_os_dup_stdfds() != 0)
        return NULL;
    /* "e": the descriptor is opened close-on-exec. */
    strcpy(m, mode);
    strcat(m, "e");
    return fopen(path, m);
}

int at_os_fopen_nr(const char *path, const char *mode, FILE **fp)
{
    if (fp == NULL)
        return EINVAL;
    /* Cleared so that a stale error number is not returned; a failure that sets none becomes EIO. */
    errno = 0;
    *fp = fopen_cloexec(path, mode);
    if (*fp == NULL)
        return errno != 0 ? errno : EIO;
    return 0;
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
    }
    return map_open_error(err);
}

int at_os_stat_i(const char *path, struct stat *st)
{
    int i;

    if (path == NULL || st == NULL)
        return QLNSAT_ERR_INVALIDARG;
    for (i = 0; i < AT_OS_EINTR_RETRIES; i++) {
        if (stat(path, st) == 0)
            return 0;
        if (errno != EINTR)
            break;
    }
    /* errno is left as stat set it, because at_os_stat logs it after this returns. */
    switch (errno) {
    case ENOENT:
        return QLNSAT_ERR_NOTFOUND;
    case EACCES:
        return QLNSAT_ERR_ACCESSDENIED;
    default:
        return QLNSAT_ERR_STAT;
    }
}
