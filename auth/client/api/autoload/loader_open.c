/*
 * Opening library files for the loaders; see loader_open.h for the rule.
 */
#define _GNU_SOURCE 1

#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/auxv.h>
#include <unistd.h>

#include "client/api/autoload/loader_open.h"
#include "client/osd/at_os.h"
#include "qlnsat_errors.h"

/* Asked afresh on each load, so a process that gives up root is treated as unprivileged from then
   on. AT_SECURE is set by the kernel at exec, for instance for set-user-id programs, and does not
   change later. */
int qlnsat_loader_privileged(void)
{
    return geteuid() == 0 || getauxval(AT_SECURE) != 0;
}

static void *open_checked(const char *path, int mode, char *why, size_t why_size)
{
    void *h;
    const char *err;

    /* Drops any earlier error, so that the text read after a failure belongs to this dlopen. */
    dlerror();
    h = dlopen(path, mode);
    if (h == NULL && why_size > 0) {
        err = dlerror();
        snprintf(why, why_size, "%s", err != NULL ? err : "");
    }
    return h;
}

void *qlnsat_loader_dlopen(const char *path, int mode, char *why, size_t why_size)
{
    char real[PATH_MAX];
    int rc;

    /* The text is empty unless the call fails; with a size of 0, why is not touched. */
    if (why_size > 0)
        why[0] = '\0';
    if (path == NULL || *path == '\0') {
        if (why_size > 0)
            snprintf(why, why_size, "no file name");
        return NULL;
    }
    if (!qlnsat_loader_privileged())
        return open_checked(path, mode, why, why_size);

    /* Only root may own the file and the directories above it. */
    rc = at_os_check_trusted_tree(path, (uid_t)-1, real, sizeof real);
    /* Opens the path filled in by the check, not the caller's, so the name opened is the one
       checked. */
    if (rc == 0)
        return open_checked(real, mode, why, why_size);
    if (why_size > 0) {
        if (rc == QLNSAT_ERR_NOTFOUND)
            snprintf(why, why_size, "%s: %s", path, strerror(ENOENT));
        else if (rc == QLNSAT_ERR_ACCESSDENIED)
            snprintf(why, why_size, "%s may be changed by others than root", real);
        else
            snprintf(why, why_size, "%s cannot be checked: 0x%x", path, (unsigned)rc);
    }
    return NULL;
}
