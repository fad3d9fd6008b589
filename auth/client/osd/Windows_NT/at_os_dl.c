/*
 * dlopen and its companions over the Windows loader. In an administrator process only a file
 * that administrators own and nobody else may write is loaded (at_os_check_trusted_file).
 */
#include <windows.h>

#include <assert.h>
#include <errno.h>
#include <stdio.h>

#include "client/osd/at_os.h"
#include "qlnsat_log.h"

void *dlopen(const char *file, int mode)
{
    HMODULE h;
    int rc;

    assert(mode & RTLD_NOW);
    (void)mode;
    if (file == NULL) {
        errno = ERROR_INVALID_PARAMETER;
        return NULL;
    }
    /* Only an administrator's process is worth taking over with a planted library. */
    rc = at_os_is_admin() ? at_os_check_trusted_file(file) : 0;
    if (rc != 0) {
        kqrlog_msg(1, "Refusing to load (%s): not a trusted file; err 0x%x\n", file, rc);
        errno = rc == 0x6016 ? ERROR_MOD_NOT_FOUND : ERROR_ACCESS_DENIED;
        return NULL;
    }
    h = LoadLibraryExA(file, NULL, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (h == NULL)
        errno = (int)GetLastError();
    return (void *)h;
}

void *dlsym(void *handle, const char *name)
{
    FARPROC p = GetProcAddress((HMODULE)handle, name);

    if (p == NULL)
        errno = (int)GetLastError();
    return (void *)p;
}

int dlclose(void *handle)
{
    if (FreeLibrary((HMODULE)handle))
        return 0;
    errno = (int)GetLastError();
    return -1;
}

char *dlerror(void)
{
    static char text[16];

    snprintf(text, sizeof text, "%d", errno);
    return text;
}
