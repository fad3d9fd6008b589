/*
 * The install-path search: where every component of the authentication side finds its installed
 * libraries and programs. Files are named as installed ("/opt/QLNSat/lib/...") and placed under
 * the library path, the home directory or the install directory of the install-location file.
 *
 * The two environment variables choose code that is loaded and run, so a set-user-id or
 * set-group-id process ignores them (secure_getenv), and loaders check what they found with
 * at_os_check_trusted_file.
 */
#define _GNU_SOURCE 1

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <unistd.h>

#include "client/osd/at_os.h"
#include "qlnsat_errors.h"
#if defined(AT_SUNOS)
#include <fcntl.h>

#include "client/common/at_alloc.h"
#include "client/osd/Unix/SunOS/at_os_fdgets.h"
#endif

#define INSTALL_PREFIX AT_OS_DEFAULT_INSTALL_DIR "/"
#define MAX_DIR_LEN 2048  /* directories this long or longer are refused */
#define MAX_REL_LEN 1023  /* the longest file name taken with a library path */
#define MAX_LINE_LEN 2047 /* the longest line read from the install-location file */

static int is_sep(char c)
{
    return c == ' ' || c == '\t' || c == '=';
}

/* For a "ProductInstallDir" line of the install-location file: 1 with *value pointing at its
 * value inside line (cut there; empty when the line names none). 0 for any other line. */
static int install_dir_line(char *line, char **value)
{
    char *p = line, *key;
    size_t n;

    if (line[0] == '#')
        return 0;
    while (is_sep(*p))
        p++;
    key = p;
    while (*p != '\0' && *p != '\n' && !is_sep(*p))
        p++;
    n = (size_t)(p - key);
    if (n != strlen("ProductInstallDir") || strncmp(key, "ProductInstallDir", n) != 0)
        return 0;
    while (is_sep(*p))
        p++;
    *value = p;
    while (*p != '\0' && !is_sep(*p))
        p++;
    *p = '\0';
    n = strlen(*value);
    if (n > 0 && (*value)[n - 1] == '\n')
        (*value)[n - 1] = '\0';
    return 1;
}

/* Copies the named directory, or the default for an empty name, into dir. */
static int copy_install_dir(const char *value, char *dir, size_t size)
{
    size_t n = strlen(value);

    if (n == 0)
        value = AT_OS_DEFAULT_INSTALL_DIR;
    else if (n >= MAX_DIR_LEN || n >= size)
        return QLNSAT_ERR_NOMEM;
    strcpy(dir, value);
    return 0;
}

#if defined(AT_SUNOS)
/* The Solaris build reads the install-location file through a descriptor, one line at a time
 * with my_fd_gets (at_os_fdgets.c), so an empty line ends the reading. The install directory
 * of the first "ProductInstallDir" line, or the default, as a new at_alloc text in *out. */
int get_install_dir(char **out)
{
    char line[MAX_LINE_LEN + 1];
    const char *found = AT_OS_DEFAULT_INSTALL_DIR;
    char *value = NULL;
    int fd = -1;
    size_t n;

    if (at_os_open_nr(AT_OS_INSTALL_LOC_FILE, O_RDONLY, &fd) == 0) {
        while (my_fd_gets(fd, line, sizeof line) > 0) {
            if (install_dir_line(line, &value)) {
                if (value[0] != '\0')
                    found = value;
                break;
            }
        }
        close(fd);
    }
    n = strlen(found);
    *out = at_alloc(n + 1);
    if (*out == NULL)
        return QLNSAT_ERR_NOMEM;
    memcpy(*out, found, n + 1);
    return 0;
}

static int read_install_dir(char *dir, size_t size)
{
    struct stat st;
    char *found = NULL;
    int rc;

    if (at_os_stat_i(AT_OS_INSTALL_LOC_FILE, &st) != 0)
        return QLNSAT_ERR_NOTFOUND;
    rc = get_install_dir(&found);
    if (rc == 0)
        rc = copy_install_dir(found, dir, size);
    at_free(found);
    return rc;
}
#else
/* The install directory named by the first "ProductInstallDir" line of the install-location
 * file, copied into dir; the default when the file cannot be read or names none. */
static int read_install_dir(char *dir, size_t size)
{
    struct stat st;
    char line[MAX_LINE_LEN + 1];
    FILE *fp = NULL;
    char *value = NULL;
    int found = 0;

    if (at_os_stat_i(AT_OS_INSTALL_LOC_FILE, &st) != 0)
        return QLNSAT_ERR_NOTFOUND;
    if (at_os_fopen_nr(AT_OS_INSTALL_LOC_FILE, "r", &fp) == 0) {
        while (!found && fgets(line, sizeof line, fp) != NULL)
            found = install_dir_line(line, &value);
        fclose(fp);
    }
    return copy_install_dir(found ? value : "", dir, size);
}
#endif

/* 'lib//x' and 'lib/a/b/x' both become 'lib/x': a home directory holds its files one level
 * deep. */
static void flatten(char *rel)
{
    char *first = strchr(rel, '/');
    char *last = strrchr(rel, '/');

    if (first != NULL && last != first)
        memmove(first, last, strlen(last) + 1);
}

static int fail(int *code, int rc)
{
    if (code != NULL)
        *code = rc;
    return 0;
}

int qlnsat_rmm_method_make_path_ex(RMMMethodPathType_t kind, const char *path,
                                   const at_dirs_t *dirs, int size, char *buf, int *code)
{
    const char *libpath, *home = NULL;
    char base[MAX_DIR_LEN];
    char rel[MAX_DIR_LEN + MAX_REL_LEN];
    const char *dir;
    size_t n;

    if (code != NULL)
        *code = 0;
    if (kind != RMM_PATH_LIBRARY && kind != RMM_PATH_EXECUTABLE && kind != RMM_PATH_LIBRARY_ALT)
        return fail(code, QLNSAT_ERR_INVALIDARG);
    if (path == NULL || buf == NULL || size <= 0)
        return fail(code, QLNSAT_ERR_INVALIDARG);
    if (strlen(path) >= (size_t)size)
        return fail(code, QLNSAT_ERR_NOMEM);

    libpath = (dirs != NULL && dirs->lib_path != NULL) ? dirs->lib_path
                                                       : secure_getenv("KQR_USE_LIBPATH");
    if (kind != RMM_PATH_EXECUTABLE)
        home = (dirs != NULL && dirs->home_dir != NULL) ? dirs->home_dir
                                                        : secure_getenv("KQR_HOME_DIR");

    if (libpath != NULL && *libpath != '\0') {
        const char *slash = strrchr(path, '/');
        const char *name = slash != NULL ? slash + 1 : path;
        if (strlen(name) > MAX_REL_LEN)
            return fail(code, QLNSAT_ERR_NOMEM);
        strcpy(rel, name);
        dir = libpath;
    } else {
        const char *end;
        if (home != NULL && *home != '\0') {
            if (strlen(home) >= MAX_DIR_LEN)
                return fail(code, QLNSAT_ERR_NOMEM);
            strcpy(base, home);
        } else {
            int rc = read_install_dir(base, sizeof base);
            if (rc != 0)
                return fail(code, rc);
        }
        n = strlen(base);
        if (n > 0 && base[n - 1] == '/')
            base[n - 1] = '\0';
        if (strncmp(path, INSTALL_PREFIX, strlen(INSTALL_PREFIX)) != 0)
            return fail(code, QLNSAT_ERR_INVALIDARG);
        path += strlen(INSTALL_PREFIX);
        end = strchr(path, ' ');
        n = end != NULL ? (size_t)(end - path) : strlen(path);
        if (n >= sizeof rel)
            return fail(code, QLNSAT_ERR_NOMEM);
        memcpy(rel, path, n);
        rel[n] = '\0';
        dir = base;
    }
    if (home != NULL && *home != '\0')
        flatten(rel);

    if (strlen(dir) + 1 + strlen(rel) + 1 > (size_t)size)
        return fail(code, QLNSAT_ERR_NOMEM);
    strcpy(buf, dir);
    strcat(buf, "/");
    strcat(buf, rel);
    return 1;
}

int qlnsat_rmm_method_make_path(RMMMethodPathType_t kind, const char *path, int size, char *buf,
                                int *code)
{
    return qlnsat_rmm_method_make_path_ex(kind, path, NULL, size, buf, code);
}

int at_os_check_trusted_file(const char *path)
{
    struct stat st;
    int rc;

    if (path == NULL || *path == '\0')
        return QLNSAT_ERR_INVALIDARG;
    rc = at_os_stat_i(path, &st);
    if (rc != 0)
        return rc;
    if (!S_ISREG(st.st_mode) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return QLNSAT_ERR_ACCESSDENIED;
    if (st.st_uid == 0)
        return 0;
    if (st.st_uid == geteuid() && getauxval(AT_SECURE) == 0)
        return 0;
    return QLNSAT_ERR_ACCESSDENIED;
}

static int trusted_owner(uid_t uid, uid_t trusted_uid)
{
    return uid == 0 || (trusted_uid != (uid_t)-1 && uid == trusted_uid);
}

/* One component of a resolved path: never a link (the path was resolved; a component that has
 * become a link since is refused), of the wanted kind, trusted owner, safe permissions. */
static int check_trusted_entry(const char *path, int is_dir, uid_t trusted_uid)
{
    struct stat st;
    int tries = 0;

    while (lstat(path, &st) != 0) {
        if (errno == EINTR && ++tries < AT_OS_EINTR_RETRIES)
            continue;
        if (errno == ENOENT || errno == ENOTDIR)
            return QLNSAT_ERR_NOTFOUND;
        return errno == EACCES ? QLNSAT_ERR_ACCESSDENIED : QLNSAT_ERR_STAT;
    }
    if (is_dir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
        return QLNSAT_ERR_ACCESSDENIED;
    if (!trusted_owner(st.st_uid, trusted_uid))
        return QLNSAT_ERR_ACCESSDENIED;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !(is_dir && (st.st_mode & S_ISVTX) != 0))
        return QLNSAT_ERR_ACCESSDENIED;
    return 0;
}

static void copy_out(char *buf, size_t size, const char *text)
{
    size_t n = strlen(text);

    if (n >= size)
        n = size - 1;
    memcpy(buf, text, n);
    buf[n] = '\0';
}

int at_os_check_trusted_tree(const char *path, uid_t trusted_uid, char *resolved, size_t size)
{
    char *real;
    char *slash;
    int rc;

    if (path == NULL || *path == '\0' || resolved == NULL || size == 0)
        return QLNSAT_ERR_INVALIDARG;
    *resolved = '\0';
    rc = at_os_stat_i(path, &(struct stat){0});
    if (rc != 0)
        return rc;
    real = realpath(path, NULL);
    if (real == NULL)
        return errno == ENOENT ? QLNSAT_ERR_NOTFOUND : QLNSAT_ERR_ACCESSDENIED;
    if (strlen(real) >= size) {
        free(real);
        return QLNSAT_ERR_NOMEM;
    }
    strcpy(resolved, real);
    rc = check_trusted_entry(real, 0, trusted_uid);
    /* Each directory from the file's own up to the root: whoever may change one of them may
     * put another file in the checked one's place. */
    for (slash = strrchr(real, '/'); rc == 0 && slash != NULL; slash = strrchr(real, '/')) {
        if (slash == real)
            slash[1] = '\0';
        else
            *slash = '\0';
        rc = check_trusted_entry(real, 1, trusted_uid);
        if (slash == real)
            break;
    }
    if (rc != 0)
        copy_out(resolved, size, real);
    free(real);
    return rc;
}
