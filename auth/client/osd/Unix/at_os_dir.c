/*
 * Directories and permissions of the operating-system layer (Unix).
 */
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "client/osd/at_os.h"
#include "qlnsat_errors.h"
#include "qlnsat_log.h"

int at_os_mkdir_i(const char *path)
{
    struct stat st;

    if (path == NULL || *path == '\0')
        return QLNSAT_ERR_KEYSTOREGEN;
    if (mkdir(path, 0700) == 0)
        return 0;
    if (errno == EEXIST && stat(path, &st) == 0 && S_ISDIR(st.st_mode))
        return 0;
    return QLNSAT_ERR_KEYSTOREGEN;
}

static int map_opendir_error(int err)
{
    switch (err) {
    case ENOTDIR:
        return QLNSAT_ERR_INVALIDARG;
    case ENOENT:
        return QLNSAT_ERR_NOTFOUND;
    case EACCES:
        return QLNSAT_ERR_ACCESSDENIED;
    case ENAMETOOLONG:
        return QLNSAT_ERR_NAMETOOLONG;
    default:
        return QLNSAT_ERR_FILEOPEN;
    }
}

int at_os_opendir_i(const char *path, DIR **dir)
{
    int fd = -1;
    int err;

    if (path == NULL || *path == '\0' || dir == NULL)
        return QLNSAT_ERR_INVALIDARG;
    *dir = NULL;
    /* Through the layer's open, so the directory's descriptor is close-on-exec too. */
    err = at_os_open_nr(path, O_RDONLY | O_DIRECTORY, &fd);
    if (err != 0)
        return map_opendir_error(err);
    *dir = fdopendir(fd);
    if (*dir == NULL) {
        err = errno;
        close(fd);
        return map_opendir_error(err);
    }
    return 0;
}

int at_os_readdir_i(DIR *dir, struct dirent *entry, struct dirent **result)
{
    struct dirent *e;

    if (dir == NULL || entry == NULL || result == NULL)
        return QLNSAT_ERR_INVALIDARG;
    /* readdir on a stream of its own is safe; readdir_r is deprecated. */
    errno = 0;
    e = readdir(dir);
    if (e == NULL) {
        *result = NULL;
        switch (errno) {
        case 0:
            return 0;
        case EBADF:
            return QLNSAT_ERR_INVALIDARG;
        case ENOENT:
            return QLNSAT_ERR_NOTFOUND;
        default:
            return QLNSAT_ERR_READ;
        }
    }
    entry->d_ino = e->d_ino;
    entry->d_off = e->d_off;
    entry->d_reclen = e->d_reclen;
    entry->d_type = e->d_type;
    strncpy(entry->d_name, e->d_name, sizeof entry->d_name - 1);
    entry->d_name[sizeof entry->d_name - 1] = '\0';
    *result = entry;
    return 0;
}

int at_os_closedir_i(DIR **dir)
{
    int rc;

    if (dir == NULL || *dir == NULL)
        return QLNSAT_ERR_INVALIDARG;
    /* closedir frees the stream whatever it reports: it is called once and the handle cleared. */
    rc = closedir(*dir);
    *dir = NULL;
    if (rc == 0 || errno == EINTR)
        return 0;
    return errno == EBADF ? QLNSAT_ERR_INVALIDARG : QLNSAT_ERR_CLOSE;
}

/* Empties the directory open on dfd (taken over and closed). Every step is relative to the
 * directory's descriptor and no link is followed, so a link inside the tree, or one swapped in
 * for a directory while the walk runs, is removed itself and what it points to stays. An entry
 * that disappears meanwhile is simply gone. */
static int empty_at(int dfd)
{
    DIR *d = fdopendir(dfd);
    int rc = 0;

    if (d == NULL) {
        close(dfd);
        return QLNSAT_ERR_FILEOPEN;
    }
    for (;;) {
        struct dirent *e;
        struct stat st;

        errno = 0;
        e = readdir(d);
        if (e == NULL) {
            if (errno != 0)
                rc = QLNSAT_ERR_READ;
            break;
        }
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT)
                continue;
            rc = errno == EACCES ? QLNSAT_ERR_ACCESSDENIED : QLNSAT_ERR_STAT;
            break;
        }
        if (S_ISDIR(st.st_mode)) {
            int sub = openat(dirfd(d), e->d_name,
                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) {
                if (errno == ENOENT)
                    continue;
                if (errno == ELOOP || errno == ENOTDIR) {
                    /* Replaced by a link or a file since it was examined. */
                    if (unlinkat(dirfd(d), e->d_name, 0) != 0 && errno != ENOENT) {
                        rc = -1;
                        break;
                    }
                    continue;
                }
                rc = map_opendir_error(errno);
                break;
            }
            rc = empty_at(sub);
            if (rc != 0)
                break;
            if (unlinkat(dirfd(d), e->d_name, AT_REMOVEDIR) != 0 && errno != ENOENT) {
                rc = -1;
                break;
            }
        } else if (unlinkat(dirfd(d), e->d_name, 0) != 0 && errno != ENOENT) {
            rc = -1;
            break;
        }
    }
    if (closedir(d) != 0 && rc == 0 && errno != EINTR)
        rc = QLNSAT_ERR_CLOSE;
    return rc;
}

static int is_link(const char *path)
{
    struct stat st;
    return lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}

int at_os_emptydir_i(const char *path)
{
    int fd = -1;
    int err;

    if (path == NULL || *path == '\0')
        return QLNSAT_ERR_INVALIDARG;
    /* A link named as the directory would empty whatever it points to. */
    err = at_os_open_nr(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, &fd);
    if (err == ELOOP || (err == ENOTDIR && is_link(path))) {
        kqrlog_msg(1, "Refusing to empty (%s): it is a symbolic link\n", path);
        return QLNSAT_ERR_INVALIDARG;
    }
    if (err != 0)
        return err == -1 ? QLNSAT_ERR_FILEOPEN : map_opendir_error(err);
    return empty_at(fd);
}

int at_os_rmdir_i(const char *path)
{
    struct stat st;
    int rc;

    if (path == NULL || *path == '\0')
        return QLNSAT_ERR_INVALIDARG;
    /* A link named as the directory to remove is not followed into its target. */
    if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode))
        return -1;
    rc = at_os_emptydir_i(path);
    if (rc != 0)
        return rc;
    return rmdir(path) == 0 ? 0 : -1;
}

int at_os_chmod_i(const char *path, mode_t mode)
{
    int i;

    if (path == NULL)
        return QLNSAT_ERR_INVALIDARG;
    for (i = 0; i < AT_OS_EINTR_RETRIES; i++) {
        if (chmod(path, mode) == 0)
            return 0;
        if (errno != EINTR)
            break;
    }
    switch (errno) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
    case ENOLINK:
        return QLNSAT_ERR_INVALIDARG;
    default:
        return QLNSAT_ERR_SYSCALL;
    }
}

int at_os_chmod(const at_string_t *path, mode_t mode)
{
    int rc;

    if (at_verify_string(path) != 0)
        return QLNSAT_ERR_INVALIDARG;
    rc = at_os_chmod_i(path->str, mode);
    if (rc != 0)
        kqrlog_msg(1, "Failed to change mode on (%s) to (%d); err %d \n", path->str, (int)mode,
                   errno);
    return rc;
}

int at_os_set_file_perms(const at_string_t *path, int kind, int flags)
{
    mode_t mode = 0;

    if (at_verify_string(path) != 0)
        return QLNSAT_ERR_INVALIDARG;
    if (kind != AT_OS_PERM_FILE)
        return QLNSAT_ERR_NOTSUPPORTED;
    if (flags & 1)
        mode |= 0700;
    if (flags & 2)
        mode |= 0444;
    if (chmod(path->str, mode) != 0) {
        kqrlog_msg(1, "chmod failed on file %s; err %d\n", path->str, errno);
        return QLNSAT_ERR_SYSCALL;
    }
    return 0;
}

int at_os_setacl(const at_string_t *path)
{
    struct stat st;
    int rc;

    if (at_verify_string(path) != 0)
        return QLNSAT_ERR_INVALIDARG;
    rc = at_os_stat_i(path->str, &st);
    if (rc != 0)
        return rc;
    return at_os_chmod_i(path->str, S_ISDIR(st.st_mode) ? 0700 : 0600);
}
