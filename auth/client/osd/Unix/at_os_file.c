/*
 * Whole-file reading, status, renaming and the small process helpers of the operating-system
 * layer (Unix). Failures that the callers only pass on are logged here at level 1, where the
 * path and the system's error number are known.
 */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "client/common/at_alloc.h"
#include "client/osd/at_os.h"
#include "qlnsat_errors.h"
#include "qlnsat_log.h"

/* Reads a file into one allocated, zero-terminated buffer and wraps status, rename and other
   system calls for callers that hold at_string_t paths. Functions taking at_string_t check it with
   at_verify_string before using its text. The status and rename wrappers then call a plain-string
   function ending in _i and log its failure, so errno has to survive from the system call to the
   log line. A buffer returned by the reader belongs to the caller and comes from at_alloc. */
int at_os_read_file(const at_string_t *path, char **buf, int *len)
{
    int fd = -1;
    int err = 0;
    off_t size;
    char *data;
    int got = 0;
    int i;

    if (at_verify_string(path) != 0 || buf == NULL || len == NULL)
        return QLNSAT_ERR_INVALIDARG;
    *buf = NULL;
    *len = 0;
    for (i = 0; i < AT_OS_EINTR_RETRIES; i++) {
        err = at_os_open_nr(path->str, O_RDONLY, &fd);
        if (err != EINTR)
            break;
        at_os_sleep_i(100);
    }
    if (err != 0) {
        kqrlog_msg(1, "Failed to open file (%s); err %d\n", path->str, err);
        return QLNSAT_ERR_FILEOPEN;
    }
    size = lseek(fd, 0, SEEK_END);
    if (size < 0 || lseek(fd, 0, SEEK_SET) < 0) {
        close(fd);
        return QLNSAT_ERR_FILESIZE;
    }
    /* Keeps size + 1 within an int: the largest size accepted is INT_MAX - 1, which leaves room
       for the terminator. */
    if (size >= INT_MAX) {
        close(fd);
        return QLNSAT_ERR_NOMEM;
    }
    data = at_alloc((int)size + 1);
    if (data == NULL) {
        close(fd);
        return QLNSAT_ERR_NOMEM;
    }
    /* read may deliver less than asked, so the loop goes on from got. It stops at the size
       measured above, and bytes appended to the file since then are not read. */
    while (got < (int)size) {
        ssize_t n = read(fd, data + got, (size_t)((int)size - got));
        if (n < 0) {
            if (errno == EINTR) {
                at_os_sleep_i(100);
                continue;
            }
            close(fd);
            at_free(data);
            return QLNSAT_ERR_READ;
        }
        if (n == 0)
            break; /* the file became shorter: keep what was there */
        got += (int)n;
    }
    close(fd);
    data[got] = '\0';
    *buf = data;
    *len = got;
    return 0;
}

/* Device and inode numbers identify a file only as a pair, since inode numbers repeat across file
   systems. */
int at_os_file_identity(const char *path, const struct stat *st, uint64_t *dev, uint64_t *ino)
{
    (void)path;
    if (st == NULL || dev == NULL || ino == NULL)
        return QLNSAT_ERR_INVALIDARG;
    *dev = (uint64_t)st->st_dev;
    *ino = (uint64_t)st->st_ino;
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
    if (at_verify_string(path) != 0)
        return -1;
    return remove(path->str) == 0 ? 0 : -1;
}

int at_os_rename_i(const char *from, const char *to)
{
    if (from == NULL || to == NULL)
        return QLNSAT_ERR_RENAME;
    return rename(from, to) == 0 ? 0 : QLNSAT_ERR_RENAME;
}

int at_os_rename(const at_string_t *from, const at_string_t *to)
{
    int rc;

    if (at_verify_string(from) != 0 || at_verify_string(to) != 0)
        return QLNSAT_ERR_INVALIDARG;
    rc = at_os_rename_i(from->str, to->str);
    if (rc != 0)
        kqrlog_msg(1, "Failed to rename (%s) to (%s); err %d \n", from->str, to->str, errno);
    return rc;
}

int at_os_chdir_i(const char *path)
{
    return (path != NULL && chdir(path) == 0) ? 0 : -1;
}

/* The answer goes to *same and the return value reports errors only. A path that cannot be
   resolved gives 0 in *same with a return of 0. Two hard links to one file count as different,
   because resolved names are compared, not inodes. */
int at_os_is_same_file(const at_string_t *a, const at_string_t *b, int *same)
{
    char *ra, *rb;

    if (at_verify_string(a) != 0 || at_verify_string(b) != 0 || same == NULL)
        return QLNSAT_ERR_INVALIDARG;
    *same = 0;
    /* Equal texts are the same file without a look at the file system, so this holds even for a
       path that does not exist. */
    if (a->len == b->len && memcmp(a->str, b->str, (size_t)a->len) == 0) {
        *same = 1;
        return 0;
    }
    /* realpath needs PATH_MAX bytes when the caller supplies the buffer. */
    ra = malloc(PATH_MAX);
    rb = malloc(PATH_MAX);
    if (ra == NULL || rb == NULL) {
        free(ra);
        free(rb);
        return QLNSAT_ERR_NOMEM;
    }
    if (realpath(a->str, ra) != NULL && realpath(b->str, rb) != NULL)
        *same = strcmp(ra, rb) == 0;
    free(ra);
    free(rb);
    return 0;
}

const char *at_os_get_error_message(int err)
{
    return strerror(err);
}

int at_sys_get_current_pid(void)
{
    return (int)getpid();
}

int at_is_windows(void)
{
    return 0;
}
