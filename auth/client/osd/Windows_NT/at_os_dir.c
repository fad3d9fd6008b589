/*
 * Directories and file protection on Windows. Protection is a security descriptor set through
 * the security seam (at_os_security.c); the mode bits of the Unix layer have no meaning here.
 */
#include <windows.h>

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <wchar.h>

#include "client/osd/at_os.h"
#include "qlnsat_errors.h"
#include "qlnsat_log.h"

/* Creates, lists, empties, removes and changes the mode of directories and files named by narrow
   paths. Emptying and removing call each other: at_os_emptydir_i hands real subdirectories to
   at_os_rmdir_i, which empties one and then deletes it, so a tree goes from its leaves upward. A
   listing runs through open, read until the result is NULL, then close, which also clears the
   caller's handle. Removal reports failure as a plain -1, which at_os_emptydir_i can pass on
   beside its QLNSAT_ERR codes. */
int at_os_mkdir_i(const char *path)
{
    struct stat st;
    wchar_t *w;
    int made;

    if (path == NULL || *path == '\0' || at_os_to_wide(path, &w) != 0)
        return QLNSAT_ERR_KEYSTOREGEN;
    made = _wmkdir(w) == 0;
    LocalFree(w);
    if (made)
        return 0;
    /* An existing directory counts as success, so the call can be repeated. EEXIST alone is not
       enough, because a plain file of the same name raises it too; the stat tells the two apart. */
    if (errno == EEXIST && at_os_stat_i(path, &st) == 0 && S_ISDIR(st.st_mode))
        return 0;
    return QLNSAT_ERR_KEYSTOREGEN;
}

int at_os_opendir_i(const char *path, DIR **dir)
{
    if (path == NULL || *path == '\0' || dir == NULL)
        return QLNSAT_ERR_INVALIDARG;
    *dir = opendir(path);
    if (*dir != NULL)
        return 0;
    switch (errno) {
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

int at_os_readdir_i(DIR *dir, struct dirent *entry, struct dirent **result)
{
    struct dirent *e;

    if (dir == NULL || entry == NULL || result == NULL)
        return QLNSAT_ERR_INVALIDARG;
    /* readdir returns NULL both at the end and on failure, and leaves errno alone at the end, so
       errno must be zero beforehand or an old error would be taken for a read failure. */
    errno = 0;
    e = readdir(dir);
    if (e == NULL) {
        *result = NULL;
        switch (errno) {
        case 0:
        case ENOENT: /* the end of the listing */
            return 0;
        case EBADF:
            return QLNSAT_ERR_INVALIDARG;
        default:
            return QLNSAT_ERR_READ;
        }
    }
    *entry = *e;
    *result = entry;
    return 0;
}

int at_os_closedir_i(DIR **dir)
{
    int rc;

    if (dir == NULL || *dir == NULL)
        return QLNSAT_ERR_INVALIDARG;
    /* The caller's pointer is cleared whatever closedir answers, so a second close gets
       QLNSAT_ERR_INVALIDARG instead of reusing the stream. */
    rc = closedir(*dir);
    *dir = NULL;
    return rc == 0 ? 0 : QLNSAT_ERR_CLOSE;
}

int at_os_emptydir_i(const char *path)
{
    WIN32_FIND_DATAW fd;
    wchar_t *w = NULL, *pattern;
    size_t n;
    HANDLE h;
    int rc = 0;

    if (path == NULL || *path == '\0')
        return QLNSAT_ERR_INVALIDARG;
    /* Through the wide calls, as every path: the names below may be anything UTF-16 holds. */
    rc = at_os_to_wide(path, &w);
    if (rc != 0)
        return rc;
    n = wcslen(w);
    /* Three extra characters hold the backslash, the star and the terminator: for "C:\a", n is 4
       and 7 are allocated. */
    pattern = LocalAlloc(LPTR, (n + 3) * sizeof(wchar_t));
    if (pattern == NULL) {
        LocalFree(w);
        return QLNSAT_ERR_NOMEM;
    }
    memcpy(pattern, w, n * sizeof(wchar_t));
    wcscpy(pattern + n, L"\\*");
    h = FindFirstFileW(pattern, &fd);
    LocalFree(pattern);
    if (h == INVALID_HANDLE_VALUE) {
        rc = GetLastError() == ERROR_FILE_NOT_FOUND ? 0 : QLNSAT_ERR_FILEOPEN;
        LocalFree(w);
        return rc;
    }
    do {
        wchar_t *entry;
        char *narrow = NULL;

        /* These two name the directory itself and its parent; following them would recurse without
           end or leave the tree. The continue still evaluates the loop condition, which fetches
           the next entry. */
        if (wcscmp(fd.cFileName, L".") == 0 || wcscmp(fd.cFileName, L"..") == 0)
            continue;
        entry = LocalAlloc(LPTR, (n + wcslen(fd.cFileName) + 2) * sizeof(wchar_t));
        if (entry == NULL) {
            rc = QLNSAT_ERR_NOMEM;
            break;
        }
        memcpy(entry, w, n * sizeof(wchar_t));
        entry[n] = L'\\';
        wcscpy(entry + n + 1, fd.cFileName);
        if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            /* A junction or symbolic link to a directory is removed, never walked into. */
            if (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
                rc = RemoveDirectoryW(entry) ? 0 : -1;
            else if ((rc = at_os_to_narrow(entry, &narrow)) == 0)
                rc = at_os_rmdir_i(narrow);
        } else {
            rc = _wremove(entry) == 0 ? 0 : -1;
        }
        if (narrow != NULL)
            LocalFree(narrow);
        LocalFree(entry);
        if (rc == QLNSAT_ERR_NOTFOUND)
            rc = 0;
    } while (rc == 0 && FindNextFileW(h, &fd));
    FindClose(h);
    LocalFree(w);
    return rc;
}

int at_os_rmdir_i(const char *path)
{
    wchar_t *w;
    int rc;

    if (path == NULL || *path == '\0' || at_os_to_wide(path, &w) != 0)
        return -1;
    /* at_os_wrmdir deletes only an empty directory, so the contents go first; a failure there
       leaves the directory itself in place. */
    rc = at_os_emptydir_i(path) == 0 ? at_os_wrmdir(w) : -1;
    LocalFree(w);
    return rc;
}

int at_os_chmod_i(const char *path, mode_t mode)
{
    wchar_t *w;
    int rc;

    if (path == NULL)
        return QLNSAT_ERR_INVALIDARG;
    if (at_os_to_wide(path, &w) != 0)
        return QLNSAT_ERR_INVALIDARG;
    /* Only the read-only attribute follows the owner's write bit. */
    rc = _wchmod(w, (mode & 0200) ? (_S_IREAD | _S_IWRITE) : _S_IREAD);
    LocalFree(w);
    if (rc == 0)
        return 0;
    return errno == ENOENT || errno == ENAMETOOLONG ? QLNSAT_ERR_INVALIDARG : QLNSAT_ERR_SYSCALL;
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
