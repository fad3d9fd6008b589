/*
 * The host UUID loader's one unit: the command interpreter of uuidLibraryControl and
 * uuidLibraryControlNew over a table of one library, the host UUID library, with its load
 * count. Every command runs under one mutex after a once-only set-up of the traces.
 */
#define _GNU_SOURCE 1

#include <dlfcn.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "client/api/autoload/loader_dll_entry.h"
#include "client/api/autoload/loader_open.h"
#include "client/api/autoload/loader_trace.h"
#include "uuid/api/autoload/uuidLibraryControl.h"
#include "uuid/api/include/os_uuid.h"

#define LC_UNIT "LibraryControl"
#define LC_PATH_SIZE 2048
#define LC_FULL_PATH 0x2u /* the row's name is already a full path */

/* The one row; this loader keeps no path in it. */
static loader_dll_entry std_dlls[1] = {
    {"libhostid_t.so", NULL, 0, NULL},
};
static loader_dll_entry *const dlls = std_dlls;

static const char separator_uuid[] = "/";
static const char lib_subdir[] = "/lib/";
static const char default_dir[] = "/etc/qx/uuid/lib/";

static unsigned int load_count;  /* loads handed out and not yet unloaded */
static void *uuid_terminate_sym; /* proof that the open file is the host UUID library */

static int uuid_api_dlevel;
static FILE *uuid_api_dfp;

static pthread_once_t loader_once = PTHREAD_ONCE_INIT;
static pthread_mutex_t loader_mon = PTHREAD_MUTEX_INITIALIZER;

#define LC_TRACE(level, ...)                                                                      \
    do {                                                                                          \
        if (uuid_api_dlevel >= (level))                                                           \
            qlnsat_loader_trace(uuid_api_dfp, LC_UNIT, __LINE__, __VA_ARGS__);                    \
    } while (0)

/* The trace level and stream. A set-user-id process takes neither from its environment: the
 * file would be any file its caller names. */
static void uuidLibraryControlInit(void)
{
    const char *level = secure_getenv("UUID_API_DEBUG_LEVEL");

    uuid_api_dlevel = level != NULL ? (int)strtol(level, NULL, 10) : 0;
    uuid_api_dfp = qlnsat_loader_trace_stream_private(uuid_api_dlevel,
                                                      secure_getenv("UUID_API_DEBUG_FILE"));
}

static const char *install_root(void)
{
    const char *root = secure_getenv("PKG_INSTALL_ROOT");

    return root != NULL && *root != '\0' ? root : NULL;
}

/* Joins up to five pieces into buf (LC_PATH_SIZE bytes); 0, or 17 when they would not fit. */
static int join(char *buf, const char *a, const char *b, const char *c, const char *d,
                const char *e)
{
    int n = snprintf(buf, LC_PATH_SIZE, "%s%s%s%s%s", a, b != NULL ? b : "", c != NULL ? c : "",
                     d != NULL ? d : "", e != NULL ? e : "");

    return n >= 0 && n < LC_PATH_SIZE ? 0 : UUID_ERR_INVALID_ARG;
}

/* Opens path under the loaders' rule. A privileged process opens absolute paths only: a bare
 * name or a relative path would be resolved by a search path or a working directory that its
 * caller chose. */
static void *open_library(const char *path, char *why, size_t why_size)
{
    if (path[0] != '/' && qlnsat_loader_privileged()) {
        snprintf(why, why_size, "%s is not an absolute path", path);
        return NULL;
    }
    return qlnsat_loader_dlopen(path, RTLD_NOW | RTLD_GLOBAL, why, why_size);
}

static void *find_terminate(void *handle)
{
    dlerror();
    return dlsym(handle, "uuid_terminate");
}

static const char *dl_error_text(void)
{
    const char *err = dlerror();

    return err != NULL ? err : "";
}

/* Hands out one more load of the open row. */
static int hand_out(void **handle)
{
    load_count++;
    *handle = dlls[0].handle;
    return 0;
}

static void forget_handle(loader_dll_entry *row)
{
    int c = dlclose(row->handle);

    if (c != 0)
        LC_TRACE(1, "dlclose error %d:%s", c, dl_error_text());
    row->handle = NULL;
}

static int uuidLibraryLoad(void **handle)
{
    loader_dll_entry *row = &dlls[0];
    char why[LC_PATH_SIZE + 128];
    const char *path;
    char *buf = NULL;
    int rc;

    if (load_count > 0)
        return hand_out(handle);
    if (row->handle != NULL) {
        LC_TRACE(3, "uuidLibraryLoad: %s ALREADY LOADED", row->name);
    } else {
        const char *root = install_root();

        path = row->name;
        if (!(row->flags & LC_FULL_PATH) && root != NULL) {
            LC_TRACE(1, "uuidLibraryLoad: install path is %s.", root);
            buf = malloc(LC_PATH_SIZE);
            if (buf == NULL)
                return UUID_ERR_NO_MEMORY;
            rc = join(buf, root, row->name, NULL, NULL, NULL);
            if (rc != 0) {
                free(buf);
                return rc;
            }
            path = buf;
        }
        LC_TRACE(3, "uuidLibraryLoad: loading %s.", path);
        row->handle = open_library(path, why, sizeof why);
        if (row->handle == NULL) {
            LC_TRACE(1, "uuidLibraryLoad: dlopen(%s) failed %s.", path, why);
            free(buf);
            return UUID_ERR_LOAD_LIBRARY;
        }
        free(buf);
    }
    uuid_terminate_sym = find_terminate(row->handle);
    if (uuid_terminate_sym != NULL)
        return hand_out(handle);
    LC_TRACE(1, "uuidLibraryLoad: dlsym(uuid_terminate) not found %s", dl_error_text());
    if (row->flags & LOADER_DLL_NEVER_UNLOAD)
        LC_TRACE(3, "uuidLibraryLoad: %s not unloaded.", row->name);
    else
        forget_handle(row);
    return UUID_ERR_NO_TERMINATE;
}

/* The path below a root in buf: <root>//lib//<name> (a full path), or without a root
 * /etc/qx/uuid/lib//<name>; 0 or 17. */
static int build_new_path(char *buf, const char *root, int *full)
{
    *full = root != NULL;
    if (root != NULL)
        return join(buf, root, separator_uuid, lib_subdir, separator_uuid, dlls[0].name);
    return join(buf, default_dir, separator_uuid, dlls[0].name, NULL, NULL);
}

static int uuidLibraryLoadNew(void **handle, const char *root)
{
    loader_dll_entry *row = &dlls[0];
    char why[LC_PATH_SIZE + 128];
    char *path;
    int full;
    int rc;

    if (load_count > 0)
        return hand_out(handle);
    path = malloc(LC_PATH_SIZE);
    if (path == NULL)
        return UUID_ERR_NO_MEMORY;
    rc = build_new_path(path, root, &full);
    if (rc != 0)
        goto out;
    if (row->handle != NULL) {
        LC_TRACE(3, "uuidLibraryLoadNew: %s ALREADY LOADED", path);
    } else {
        const char *pkg = full ? NULL : install_root();

        if (pkg != NULL) {
            size_t plen = strlen(pkg);
            size_t blen = strlen(path);

            LC_TRACE(1, " install path is(%s):", pkg);
            if (plen >= LC_PATH_SIZE - blen) {
                rc = UUID_ERR_INVALID_ARG;
                goto out;
            }
            memmove(path + plen, path, blen + 1);
            memcpy(path, pkg, plen);
        }
        LC_TRACE(3, "uuidLibraryLoadNew: loading %s", path);
        row->handle = open_library(path, why, sizeof why);
        if (row->handle == NULL) {
            LC_TRACE(1, "dlopen(%s) failed: %s", path, why);
            rc = UUID_ERR_LOAD_LIBRARY;
            goto out;
        }
    }
    uuid_terminate_sym = find_terminate(row->handle);
    if (uuid_terminate_sym != NULL) {
        rc = hand_out(handle);
        goto out;
    }
    LC_TRACE(1, "dlsym(uuid_terminate): not found: %s", dl_error_text());
    if (row->flags & LOADER_DLL_NEVER_UNLOAD)
        LC_TRACE(3, "uuidLibraryLoadNew: %s NOT UNLOADED", path);
    else
        forget_handle(row);
    rc = UUID_ERR_NO_TERMINATE;
out:
    free(path);
    return rc;
}

/* The last unload of the row: closes it unless it is never unloaded; named names the row in
 * the trace. */
static void close_row(const char *trace_name, const char *named)
{
    loader_dll_entry *row = &dlls[0];

    if (row->flags & LOADER_DLL_NEVER_UNLOAD)
        LC_TRACE(3, "%s: %s NOT UNLOADED", trace_name, named);
    else if (row->handle != NULL)
        forget_handle(row);
    uuid_terminate_sym = NULL;
}

/* Drops one load; 1 when it was the last and the caller is to close the row, else the answer
 * in *rc. */
static int count_down(void **handle, const char *trace_name, int *rc)
{
    *rc = 0;
    if (load_count == 0) {
        *rc = UUID_ERR_NOT_SUPPORTED;
        return 0;
    }
    load_count--;
    if (load_count > 0)
        return 0;
    if (handle == NULL) {
        LC_TRACE(1, "%s: error invalid handle!", trace_name);
        *rc = UUID_ERR_INVALID_ARG;
        return 0;
    }
    return 1;
}

static int uuidLibraryUnload(void **handle)
{
    int rc;

    if (count_down(handle, "uuidLibraryUnload", &rc))
        close_row("uuidLibraryUnload", dlls[0].name);
    return rc;
}

static int uuidLibraryUnloadNew(void **handle, const char *root)
{
    char *path;
    int full;
    int rc;

    if (!count_down(handle, "uuidLibraryUnloadNew", &rc))
        return rc;
    path = malloc(LC_PATH_SIZE);
    if (path == NULL)
        return UUID_ERR_NO_MEMORY;
    /* The path only names the row in the trace: one that would not fit is shown cut short. */
    build_new_path(path, root, &full);
    close_row("uuidLibraryUnloadNew", path);
    free(path);
    return 0;
}

static int run(const char *export_name, const char *command, void **handle, int below_root,
               const char *root)
{
    int rc;

    pthread_once(&loader_once, uuidLibraryControlInit);
    pthread_mutex_lock(&loader_mon);
    LC_TRACE(2, "%s(%s)", export_name, command != NULL ? command : "");
    if (command != NULL && strcmp(command, "Load") == 0) {
        if (handle == NULL)
            rc = UUID_ERR_INVALID_ARG;
        else
            rc = below_root ? uuidLibraryLoadNew(handle, root) : uuidLibraryLoad(handle);
    } else if (command != NULL && strcmp(command, "Unload") == 0) {
        rc = below_root ? uuidLibraryUnloadNew(handle, root) : uuidLibraryUnload(handle);
    } else {
        rc = UUID_ERR_NOT_SUPPORTED;
    }
    LC_TRACE(2, "%s(%s) => %d", export_name, command != NULL ? command : "", rc);
    pthread_mutex_unlock(&loader_mon);
    return rc;
}

int uuidLibraryControl(const char *command, void **handle)
{
    return run("uuidLibraryControl", command, handle, 0, NULL);
}

int uuidLibraryControlNew(const char *command, void **handle, const char *root)
{
    return run("uuidLibraryControlNew", command, handle, 1, root);
}
