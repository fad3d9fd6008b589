/*
 * Paths and files of the host UUID code; see uuid_store.h.
 */
#define _GNU_SOURCE
#include "uuid/api/src/uuid_store.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "client/common/at_alloc.h"
#include "client/osd/at_os.h"
#include "qlnsat_errors.h"
#include "uuid/api/include/os_uuid.h"
#include "uuid/api/src/uuid_trace.h"

/* The temporary name beside each file; the host lock serialises its writers, so a name left by
 * a writer that died can be removed by the next one. */
#define UUID_TMP_SUFFIX ".tmp"

/* The empty default lets callers join the root in front of a directory without a special case: ""
   + "/etc" stays "/etc". */
static const char *install_root(void)
{
#if defined(__sun)
    const char *root = getenv("PKG_INSTALL_ROOT");
    if (root != NULL && *root != '\0')
        return root;
#endif
    return "";
}

/* The concatenation of the parts into out, or 1 when longer than UUID_PATH_MAX. */
static int join(char out[UUID_PATH_MAX + 1], const char *a, const char *b, const char *c)
{
    size_t la = strlen(a), lb = strlen(b), lc = strlen(c);

    /* The limit leaves room for the terminator: 1023 characters fill the buffer with its NUL, 1024
       are refused before anything is written. */
    if (la + lb + lc > UUID_PATH_MAX)
        return UUID_ERR_PATH_TOO_LONG;
    memcpy(out, a, la);
    memcpy(out + la, b, lb);
    memcpy(out + la + lb, c, lc + 1);
    return 0;
}

int reg_open_handle(const char *dir, char handle[UUID_PATH_MAX + 1])
{
    struct stat st;
    int rc = join(handle, install_root(), dir, "");

    if (rc != 0)
        return rc;
    /* stat follows symbolic links, so a link to a directory is accepted as well. */
    if (stat(handle, &st) != 0 || !S_ISDIR(st.st_mode))
        return UUID_ERR_NO_DIRECTORY;
    return 0;
}

int reg_key_path(const char *handle, const char *name, char path[UUID_PATH_MAX + 1])
{
    /* The slash is added even after a handle of "/", which gives "//.hostuuid"; Linux resolves
       that to the same file as "/.hostuuid". */
    return join(path, handle, "/", name);
}

int uuid_store_path(const char *dir, const char *name, char path[UUID_PATH_MAX + 1])
{
    /* The directory is built in a separate buffer because join copies with memcpy, whose source
       and destination must not overlap. */
    char d[UUID_PATH_MAX + 1];
    int rc = join(d, install_root(), dir, "");

    return rc != 0 ? rc : reg_key_path(d, name, path);
}

int uuid_store_read_file(const char *path, char **data, size_t *len)
{
    at_string_t p = {(char *)path, (int)strlen(path)};
    char *buf = NULL;
    int n = 0;
    int rc = at_os_read_file(&p, &buf, &n);

    *data = NULL;
    *len = 0;
    switch (rc) {
    case 0:
        break;
    case QLNSAT_ERR_FILESIZE:
        return UUID_ERR_SEEK;
    case QLNSAT_ERR_READ:
        return UUID_ERR_READ;
    case QLNSAT_ERR_NOMEM:
        return UUID_ERR_NO_MEMORY;
    /* Any other failure is reported as a file that cannot be opened, which uuid_xen_control_domain
       in turn reports as a missing inventory. */
    default:
        return UUID_ERR_OPEN;
    }
    if (n == 0) {
        at_free(buf);
        return UUID_ERR_EMPTY;
    }
    *data = malloc((size_t)n + 1);
    if (*data == NULL) {
        uuid_trace(UUID_TRACE_ERROR, "\treadFromFile: error malloc failed.\n");
        at_free(buf);
        return UUID_ERR_NO_MEMORY;
    }
    /* The data moves to a malloc block because callers release it with free, while buf has to go
       back through at_free. The extra byte is the terminating NUL. */
    memcpy(*data, buf, (size_t)n + 1);
    *len = (size_t)n;
    at_free(buf);
    return 0;
}

/* Compares the device and inode of the parent directory instead of its name, so another path to
   the same directory is recognised too. Without the variable, or for a relative path, nothing is
   refused. */
int uuid_store_machine_path(const char *path)
{
    char dir[UUID_PATH_MAX + 1];
    const char *list = getenv(UUID_TEST_GUARD_VARIABLE);
    const char *slash = strrchr(path, '/');
    struct stat st;
    size_t n;

    if (list == NULL || *list == '\0' || path[0] != '/' || slash == NULL)
        return 0;
    /* For "/etc/.hostuuid" the slash is at offset 4 and dir becomes "/etc"; for "/.hostuuid" it is
       at 0, so one character is kept to give "/". */
    n = slash == path ? 1 : (size_t)(slash - path);
    if (n > UUID_PATH_MAX)
        return 0;
    memcpy(dir, path, n);
    dir[n] = '\0';
    if (stat(dir, &st) != 0)
        return 0;
    /* Each pair is compared as soon as it is parsed, so those ahead of a malformed one still
       count. With "8:2,8:131", a directory on device 8 with inode 131 matches in the second round. */
    while (*list != '\0') {
        char *end = NULL;
        unsigned long long dev, ino;

        errno = 0;
        dev = strtoull(list, &end, 10);
        if (errno != 0 || end == list || *end != ':')
            return 0;
        list = end + 1;
        ino = strtoull(list, &end, 10);
        if (errno != 0 || end == list || (*end != ',' && *end != '\0'))
            return 0;
        list = *end == ',' ? end + 1 : end;
        if ((unsigned long long)st.st_dev == dev && (unsigned long long)st.st_ino == ino) {
            fprintf(stderr, "host UUID: refusing to write %s, in a directory of the machine "
                            "itself, under the test suite\n", path);
            return 1;
        }
    }
    return 0;
}

/* On success the temporary file stays open and the caller owes it a commit or an abort; on failure
   there is nothing left to drop. */
int uuid_store_begin(at_os_atomic_file_t *af, const char *path, const void *head, size_t head_len,
                     const void *body, size_t body_len)
{
    int rc;

    /* The guard comes before at_os_atomic_begin_i, so a refused path does not even get a temporary
       file. */
    if (uuid_store_machine_path(path))
        return UUID_ERR_OPEN;
    rc = at_os_atomic_begin_i(af, path, UUID_TMP_SUFFIX, UUID_FILE_MODE);
    if (rc != 0)
        return rc == QLNSAT_ERR_NOMEM ? UUID_ERR_NO_MEMORY : UUID_ERR_OPEN;
    if (at_os_atomic_write(af, head, head_len) != 0 || at_os_atomic_write(af, body, body_len) != 0) {
        at_os_atomic_abort(af);
        return UUID_ERR_WRITE;
    }
    return 0;
}

int uuid_store_commit(at_os_atomic_file_t *af)
{
    return at_os_atomic_commit(af) == 0 ? 0 : UUID_ERR_WRITE;
}

int uuid_store_write_file(const char *path, const void *data, size_t len)
{
    at_os_atomic_file_t af;
    int rc = uuid_store_begin(&af, path, "", 0, data, len);

    return rc != 0 ? rc : uuid_store_commit(&af);
}

/* On success the caller owns *value and must free it; on failure it is NULL and *len is 0. */
int reg_uuid_get_string_value(const char *path, char **value, size_t *len)
{
    static const char name[] = UUID_VALUE_NAME ":";
    char *data = NULL;
    size_t n = 0;
    char *hit;
    int rc = uuid_store_read_file(path, &data, &n);

    *value = NULL;
    *len = 0;
    if (rc != 0)
        return rc;
    /* memmem, not strstr: a NUL written into the file must not hide what follows it. */
    hit = memmem(data, n, name, sizeof name - 1);
    if (hit == NULL) {
        free(data);
        return UUID_ERR_EMPTY;
    }
    *len = n - (size_t)(hit - data) - (sizeof name - 1);
    /* Shifting the value to the start of the block lets the caller free the pointer it gets; the
       ranges can overlap, hence memmove. For "OS_UUID:{ab}", n is 12 and the name 8, so *len is 4
       and 5 bytes move, NUL included. */
    memmove(data, hit + sizeof name - 1, *len + 1);
    *value = data;
    return 0;
}

/* Only prepares the file: the old value stays readable until uuid_store_commit. */
int reg_uuid_set_string_value(at_os_atomic_file_t *af, const char *path, const char *value,
                              size_t len)
{
    static const char name[] = UUID_VALUE_NAME ":";

    return uuid_store_begin(af, path, name, sizeof name - 1, value, len);
}

int uuid_store_exists(const char *path)
{
    struct stat st;

    /* lstat makes a dangling symbolic link count as existing. Of the errors, only ENOENT and
       ENOTDIR prove absence; one such as EACCES yields 1, so an unreachable file is not taken for
       a missing one. */
    return lstat(path, &st) == 0 || (errno != ENOENT && errno != ENOTDIR);
}
