/*
 * The loader library's one unit: the command interpreter of qlnsatLibraryControl over a table
 * of two libraries, the authentication library (row 0, counted) and the administration library
 * (row 1, opened on request, closed with the last unload of row 0).
 *
 * Built twice: threaded (libqlnsat4L_t.so, rows of the threaded libraries, every command
 * under one mutex after a once-only set-up) and single-threaded (QLNSAT_LC_SINGLE_THREADED:
 * libqlnsat4L.so, rows of the single-threaded libraries, no mutex, the set-up guarded by a
 * done flag).
 */
#define _GNU_SOURCE 1

#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifndef QLNSAT_LC_SINGLE_THREADED
#include <pthread.h>
#endif

#include "client/api/autoload/LibraryControl.h"
#include "client/api/autoload/loader_dll_entry.h"
#include "client/api/autoload/loader_open.h"
#include "client/api/autoload/loader_trace.h"
#include "client/osd/at_os.h"
#include "qlnsat_errors.h"

#define LC_UNIT "LibraryControl"
#define LC_PATH_SIZE 2048

/* Rows: name is the installed path (the install-path search's input), path where the library
 * was opened (null while not open). */
#ifdef QLNSAT_LC_SINGLE_THREADED
static loader_dll_entry std_dlls[2] = {
    {"/opt/QLNSat/lib//libqlnsat.so", NULL, 0, NULL},
    {"/opt/QLNSat/lib//libqlnsatadmin.so", NULL, 0, NULL},
};
#else
static loader_dll_entry std_dlls[2] = {
    {"/opt/QLNSat/lib//libqlnsat_t.so", NULL, 0, NULL},
    {"/opt/QLNSat/lib//libqlnsatadmin_t.so", NULL, 0, NULL},
};
#endif
static loader_dll_entry *const dlls = std_dlls;

static uint32_t load_count; /* loads of row 0 handed out */
/* The directories of the current command (pointing into its text); empty between commands. */
static at_dirs_t g_profile;

static int qlnsat_api_dlevel;
static FILE *qlnsat_api_dfp;

#ifdef QLNSAT_LC_SINGLE_THREADED
static int init_done;
#else
static pthread_once_t loader_once = PTHREAD_ONCE_INIT;
static pthread_mutex_t loader_mon = PTHREAD_MUTEX_INITIALIZER;
#endif

#define LC_TRACE(level, ...)                                                                      \
    do {                                                                                          \
        if (qlnsat_api_dlevel >= (level))                                                         \
            qlnsat_loader_trace(qlnsat_api_dfp, LC_UNIT, __LINE__, __VA_ARGS__);                  \
    } while (0)

/* The trace level and stream. The environment may name any file to append to, so a
 * set-user-id process does not take it from there. */
static void qlnsatLibraryControlInit(void)
{
    const char *level = secure_getenv("QLNSat_API_DEBUG_LEVEL");

    qlnsat_api_dlevel = level != NULL ? (int)strtol(level, NULL, 10) : 0;
    qlnsat_api_dfp = qlnsat_loader_trace_stream(qlnsat_api_dlevel,
                                                secure_getenv("QLNSat_API_DEBUG_FILE"));
}

/* Opens row r or hands out its handle again; a row that is open is reused whatever the count
 * says (it stays open after a refused last unload, and row 1 is never counted), so a library
 * is never opened twice over and no handle is lost. */
static int qlnsatLibraryLoad(int r, void **handle)
{
    loader_dll_entry *row = &dlls[r];
    char why[LC_PATH_SIZE + 128];
    char *buf;
    void *h;
    int code = 0;
    int rc = 0;

    if (row->handle != NULL) {
        *handle = row->handle;
        LC_TRACE(3, "qlnsatLibraryLoad: library %d already loaded", r);
        if (r == 0)
            load_count++;
        return 0;
    }
    buf = malloc(LC_PATH_SIZE);
    if (buf == NULL) {
        rc = QLNSAT_ERR_NOMEM;
        goto out;
    }
    if (!qlnsat_rmm_method_make_path_ex(RMM_PATH_LIBRARY, row->name, &g_profile, LC_PATH_SIZE,
                                        buf, &code)) {
        LC_TRACE(1, "make_path(%s): %d", row->name, code);
        rc = code;
        goto out;
    }
    LC_TRACE(3, "qlnsatLibraryLoad: loading %s", buf);
    h = qlnsat_loader_dlopen(buf, RTLD_NOW | RTLD_GLOBAL, why, sizeof why);
    if (h == NULL) {
        LC_TRACE(1, "dlopen(%s) failed: %s", buf, why);
        rc = QLNSAT_ERR_NOTFOUND;
        goto out;
    }
    row->handle = h;
    row->path = buf;
    buf = NULL;
    if (r == 0)
        load_count++;
    *handle = h;
out:
    LC_TRACE(1, "qlnsatLibraryLoad: Library %d; load_count = %d", r, (int)load_count);
    free(buf);
    return rc;
}

static int qlnsatLibraryUnload(void **handle)
{
    int rc = 0;
    int r;

    if (load_count == 0) {
        rc = QLNSAT_ERR_NOTSUPPORTED;
        goto out;
    }
    load_count--;
    if (load_count > 0)
        goto out;
    if (handle == NULL) {
        rc = QLNSAT_ERR_INVALIDARG;
        goto out;
    }
    for (r = 1; r >= 0; r--) {
        loader_dll_entry *row = &dlls[r];
        int c;

        if (row->handle == NULL)
            continue;
        if (row->flags & LOADER_DLL_NEVER_UNLOAD) {
            LC_TRACE(3, "qlnsatLibraryUnload: %s NOT UNLOADED", row->path);
            continue;
        }
        c = dlclose(row->handle);
        if (c != 0) {
            const char *err = dlerror();
            LC_TRACE(1, "dlclose error %d:%s", c, err != NULL ? err : "");
        }
        row->handle = NULL;
        LC_TRACE(3, "qlnsatLibraryUnload: unloaded %s", row->path);
        free(row->path);
        row->path = NULL;
    }
out:
    LC_TRACE(3, "qlnsatLibraryUnLoad: current load count = %d", (int)load_count);
    return rc;
}

static int dispatch(char *command, void **handle)
{
    char *bar;

    if (command == NULL)
        return QLNSAT_ERR_NOTSUPPORTED;
    if (strcmp(command, "Load") == 0)
        return handle != NULL ? qlnsatLibraryLoad(0, handle) : QLNSAT_ERR_INVALIDARG;
    bar = strchr(command, '|');
    if (bar != NULL) {
        char *home = bar + 1;
        char *second = strchr(home, '|');

        if (second != NULL) {
            *second = '\0';
            if (second[1] != '\0')
                g_profile.lib_path = second + 1;
        }
        /* An empty text names nothing, so the environment is asked as without it. */
        if (*home != '\0')
            g_profile.home_dir = home;
        return handle != NULL ? qlnsatLibraryLoad(0, handle) : QLNSAT_ERR_INVALIDARG;
    }
    if (strcmp(command, "LoadAdmin") == 0)
        return handle != NULL ? qlnsatLibraryLoad(1, handle) : QLNSAT_ERR_INVALIDARG;
    if (strcmp(command, "Unload") == 0)
        return qlnsatLibraryUnload(handle);
    return QLNSAT_ERR_NOTSUPPORTED;
}

int qlnsatLibraryControl(char *command, void **handle)
{
    int rc;

#ifdef QLNSAT_LC_SINGLE_THREADED
    if (!init_done) {
        qlnsatLibraryControlInit();
        init_done = 1;
    }
#else
    pthread_once(&loader_once, qlnsatLibraryControlInit);
    pthread_mutex_lock(&loader_mon);
#endif
    LC_TRACE(2, "qlnsatLibraryControl(%s)", command != NULL ? command : "");
    memset(&g_profile, 0, sizeof g_profile);
    rc = dispatch(command, handle);
    memset(&g_profile, 0, sizeof g_profile);
    LC_TRACE(2, "qlnsatLibraryControl(%s) => %d", command != NULL ? command : "", rc);
#ifndef QLNSAT_LC_SINGLE_THREADED
    pthread_mutex_unlock(&loader_mon);
#endif
    return rc;
}
