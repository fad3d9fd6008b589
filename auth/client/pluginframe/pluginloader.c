/*
 * The plug-in table, the record of loaded plug-in files and get_authenticate_t.
 */
#define _GNU_SOURCE 1
#define AT_ERR_SOURCE "pluginloader"

#include "client/pluginframe/pluginloader.h"

#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <link.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "client/common/at_alloc.h"
#include "client/common/at_error.h"
#include "client/common/at_vector.h"
#include "client/pluginframe/authenticate_api.h"
#include "client/pluginframe/genericplugin.h"
#include "client/pluginframe/plugin_deps.h"
#include "client/utils/qlnsat_lock.h"
#include "qlnsat_errors.h"
#include "qlnsat_log.h"

typedef struct plib_row_s {
    const char *domain_type;
    const char *base_name;
} plib_row_t;

static const plib_row_t plibs[] = {
#ifdef _WIN32
    {"localhost", "ntdomcheck"},
    {"nt", "ntdomcheck"},
    {"gssapi", "gsscheck"},
#else
    {"localhost", "hostcheck"},
    {"pam", "pamcheck"},
    {"gssapi", "gsscheck"},
#endif
};

#define PLUGIN_DIR "/opt/QLNSat/lib//"
#define PLUGIN_PREFIX "lib"
#define PLUGIN_EXT ".so"
#ifdef AT_SINGLE_THREADED
#define PLUGIN_BUILD_SUFFIX ""
#define OTHER_BUILD_SONAME "libqlnsat_t.so"
#else
#define PLUGIN_BUILD_SUFFIX "_t"
#define OTHER_BUILD_SONAME "libqlnsat.so"
#endif

/* The loaded plug-in files: handles[i] was opened for names[i] (the table's own text). */
static struct {
    at_vector_t *handles;
    at_vector_t *names;
    qlnsat_lock_t *lock;
} plugin_handles;

const char *plugin_base_name(const char *domain_type)
{
    if (domain_type == NULL)
        return NULL;
    for (size_t i = 0; i < sizeof plibs / sizeof plibs[0]; i++) {
        if (strcmp(plibs[i].domain_type, domain_type) == 0)
            return plibs[i].base_name;
    }
    return NULL;
}

int setup_plugins_lock(void)
{
    qlnsat_lock_args_t args;

    if (plugin_handles.lock != NULL)
        return 0;
    memset(&args, 0, sizeof args);
    args.kind = QLNSAT_LOCK_KIND_TLOCK;
    memset(&plugin_handles, 0, sizeof plugin_handles);
    plugin_handles.lock = lock_new(&args);
    if (plugin_handles.lock == NULL)
        return AT_ERR_PUT(AT_LIB_PLUGIN, 0, QLNSAT_ERR_NOMEM, "Unable to create plugins lock");
    return 0;
}

/* A symbol that the plug-in file itself defines; null for one that it lacks, even when a
 * library it depends on happens to export that name. */
static void *plugin_symbol(void *dl, const char *name)
{
    struct link_map *own = NULL, *found = NULL;
    Dl_info info;
    void *sym = dlsym(dl, name);

    if (sym == NULL || dlinfo(dl, RTLD_DI_LINKMAP, &own) != 0 ||
        dladdr1(sym, &info, (void **)&found, RTLD_DL_LINKMAP) == 0 || found != own)
        return NULL;
    return sym;
}

int unload_plugins_dlls(void)
{
    qlnsat_lock_t *lock = plugin_handles.lock;
    int n;

    if (lock != NULL)
        QLNSAT_WLOCK(lock);
    n = plugin_handles.handles != NULL ? at_vector_size(plugin_handles.handles) : 0;
    for (int i = 0; i < n; i++) {
        void *dl = at_vector_get(plugin_handles.handles, i);
        qlnsat_plugin_term_fn term;
        if (dl == NULL)
            continue;
        term = (qlnsat_plugin_term_fn)plugin_symbol(dl, QLNSAT_PLUGIN_TERM_SYMBOL);
        if (term != NULL)
            term();
        dlclose(dl);
    }
    at_vector_fini(plugin_handles.handles, 0);
    at_vector_fini(plugin_handles.names, 0); /* the names are the table's */
    plugin_handles.handles = NULL;
    plugin_handles.names = NULL;
    plugin_handles.lock = NULL;
    if (lock != NULL) {
        QLNSAT_RELEASE(lock);
        QLNSAT_LOCK_FINI(lock);
        at_free(lock);
    }
    return 0;
}

/* The account that owns the library's own file: plug-ins it may load are those that no one
 * else but root could have put in place. (uid_t)-1 when it cannot be told. */
static uid_t library_owner(void)
{
    struct link_map *map = NULL;
    struct stat st;
    Dl_info info;
    const char *file;

    if (dladdr1((void *)&library_owner, &info, (void **)&map, RTLD_DL_LINKMAP) == 0 ||
        map == NULL)
        return (uid_t)-1;
    /* The main program's entry has no name. */
    file = map->l_name[0] != '\0' ? map->l_name : "/proc/self/exe";
    if (stat(file, &st) != 0)
        return (uid_t)-1;
    return st.st_uid;
}

static void log_open_failure(const char *path, const char *reason)
{
    kqrlog_msg(QLNSAT_LOG_ERROR, "Failed to open %s; err (%s)", path, reason);
}

/* The checks a file must pass before it is opened: its whole directory tree, then its
 * dependencies. 1 with the path to open in real; 0 when refused (logged). */
static int plugin_file_acceptable(const char *path, char *real, size_t size)
{
    char reason[PATH_MAX + 128];
    int needs = 0;
    int rc = at_os_check_trusted_tree(path, library_owner(), real, size);

    if (rc == QLNSAT_ERR_NOTFOUND) {
        log_open_failure(path, at_os_get_error_message(ENOENT));
        return 0;
    }
    if (rc == QLNSAT_ERR_ACCESSDENIED) {
        snprintf(reason, sizeof reason,
                 "%s may be changed by others than root and the library's owner", real);
        log_open_failure(path, reason);
        return 0;
    }
    if (rc != 0) {
        snprintf(reason, sizeof reason, "cannot be checked: 0x%x", (unsigned)rc);
        log_open_failure(path, reason);
        return 0;
    }
    rc = plugin_file_needs(real, OTHER_BUILD_SONAME, &needs);
    if (rc != 0) {
        snprintf(reason, sizeof reason, "not a shared object of this machine: 0x%x",
                 (unsigned)rc);
        log_open_failure(real, reason);
        return 0;
    }
    if (needs) {
        log_open_failure(real, "built for the library's other build, " OTHER_BUILD_SONAME);
        return 0;
    }
    return 1;
}

/* Finds, checks, opens and initialises the plug-in file of base and records it. Called with
 * the plug-in lock held. The open handle, or null when the generic object must serve. */
static void *load_plugin(const char *base, void *handle)
{
    char name[AT_PLUGIN_NAME_MAX];
    char path[AT_PLUGIN_PATH_MAX];
    char real[PATH_MAX];
    qlnsat_plugin_init_fn init;
    void *dl;
    int code = 0;
    int rc;

    if (snprintf(name, sizeof name, "%s%s%s%s%s", PLUGIN_DIR, PLUGIN_PREFIX, base,
                 PLUGIN_BUILD_SUFFIX, PLUGIN_EXT) >= (int)sizeof name) {
        kqrlog_msg(QLNSAT_LOG_ERROR, "make_path error: %d", QLNSAT_ERR_NOMEM);
        return NULL;
    }
    if (!qlnsat_rmm_method_make_path_ex(RMM_PATH_LIBRARY, name,
                                        at_client_handle_get_dirs(handle), sizeof path, path,
                                        &code)) {
        kqrlog_msg(QLNSAT_LOG_ERROR, "make_path error: %d", code);
        return NULL;
    }
    kqrlog_msg(QLNSAT_LOG_INFO, "got path: %s", path);
    if (!plugin_file_acceptable(path, real, sizeof real))
        return NULL;

    /* Local scope: the plug-in's symbols never join the process's global scope, so none of
     * them can stand in for one of the library's, and a plug-in's own dependency on its build
     * of the library does not put that build where other code would bind to it. */
    dl = dlopen(real, RTLD_NOW | RTLD_LOCAL);
    if (dl == NULL) {
        const char *err = dlerror();
        log_open_failure(real, err != NULL ? err : "");
        return NULL;
    }
    init = (qlnsat_plugin_init_fn)plugin_symbol(dl, QLNSAT_PLUGIN_INIT_SYMBOL);
    if (init != NULL) {
        rc = init(NULL, NULL, NULL);
        if (rc != 0) {
            kqrlog_msg(QLNSAT_LOG_ERROR, "Failed to initialize %s; err (%d)", real, rc);
            dlclose(dl);
            return NULL;
        }
    }
    if (at_vector_push(plugin_handles.handles, dl) != 0) {
        dlclose(dl);
        return NULL;
    }
    if (at_vector_push(plugin_handles.names, (void *)base) != 0) {
        qlnsat_plugin_term_fn term =
            (qlnsat_plugin_term_fn)plugin_symbol(dl, QLNSAT_PLUGIN_TERM_SYMBOL);
        at_vector_pop(plugin_handles.handles);
        if (term != NULL)
            term();
        dlclose(dl);
        return NULL;
    }
    return dl;
}

/* The open plug-in file of base, loading it on first use; null when the generic object must
 * serve. */
static void *plugin_handle_for(const char *base, void *handle)
{
    void *dl = NULL;
    int n, i;

    if (plugin_handles.lock == NULL) {
        kqrlog_msg(QLNSAT_LOG_ERROR, "plugins lock not set up; %s not loaded", base);
        return NULL;
    }
    QLNSAT_WLOCK(plugin_handles.lock);
    if (plugin_handles.handles == NULL && at_vector_new(&plugin_handles.handles) != 0)
        goto out;
    if (plugin_handles.names == NULL && at_vector_new(&plugin_handles.names) != 0)
        goto out;
    n = at_vector_size(plugin_handles.names);
    for (i = 0; i < n; i++) {
        if (strcmp((const char *)at_vector_get(plugin_handles.names, i), base) == 0)
            break;
    }
    if (i < n)
        dl = at_vector_get(plugin_handles.handles, i);
    else
        dl = load_plugin(base, handle);
out:
    QLNSAT_RELEASE(plugin_handles.lock);
    return dl;
}

authenticate_t *get_authenticate_t(const char *domain_type, void *handle)
{
    const char *base = plugin_base_name(domain_type);
    authenticate_t *auth;
    void *dl = base != NULL ? plugin_handle_for(base, handle) : NULL;

    if (dl != NULL) {
        qlnsat_plugin_get_auth_fn get =
            (qlnsat_plugin_get_auth_fn)plugin_symbol(dl, QLNSAT_PLUGIN_GET_AUTH_SYMBOL);
        if (get == NULL) {
            kqrlog_msg(QLNSAT_LOG_ERROR, "plug-in %s does not export %s", base,
                       QLNSAT_PLUGIN_GET_AUTH_SYMBOL);
            return NULL;
        }
        auth = get(handle);
    } else {
        auth = get_authentication(handle);
    }
    if (auth != NULL)
        auth_initialize(auth, NULL);
    return auth;
}
