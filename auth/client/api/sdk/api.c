/*
 * The loader interface's core (unit "api"): every program that authenticates links it and
 * calls the authentication API through it; no program links the library itself.
 *
 * On the first initialisation the core negotiates the API version against its version table,
 * finds and opens the loader library libqlnsat4L_t (install-path search), asks it with "Load"
 * for the library's handle, resolves the library's functions up to the negotiated version into
 * the symbol table (the rest on first use) and counts the load; qlnsAtTerminate drops it, the
 * last one sends "Unload" and clears the table. The generated forwarders (api_forward.h) look
 * functions up in the same table.
 *
 * Locking: one reader/writer monitor, api_mon, preferring writers, whose read side is a count
 * per thread (api_monitor.h). Forwarders hold it as
 * readers only while they look a function up and call the library with no lock held;
 * initialisation, termination and the configuration open and close take it as writers, and
 * every change of the load state happens under it. Lazily resolved addresses are stored under
 * the monitor's mutex. The monitor is not re-entrant: the library must not call back into a
 * forwarder while it initialises (the library binds its own calls directly for that reason).
 *
 * A library once loaded stays mapped for the rest of the process even after the last
 * termination (it is made non-deletable), so that a thread still inside one of its functions,
 * or holding an address looked up before, never runs into unmapped code. The next
 * initialisation loads it again through the loader library as usual.
 */
#define _GNU_SOURCE 1

#include <dlfcn.h>
#include <link.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "client/api/autoload/LibraryControl.h"
#include "client/api/autoload/loader_open.h"
#include "client/api/autoload/loader_trace.h"
#include "client/api/sdk/api_forward.h"
#include "client/api/sdk/api_internal.h"
#include "client/api/sdk/api_monitor.h"
#include "client/osd/at_os.h"
#include "qlnsat_api_fn.h"
#include "qlnsat_api_table.h"
#include "qlnsat_errors.h"

#define API_UNIT "api"
#define API_PATH_SIZE 2048
#define API_LOADER_DEFAULT "/opt/QLNSat/lib//libqlnsat4L_t.so"
/* Without a version record, functions above this number may be missing from the library. */
#define API_TOLERANCE_LIMIT 100

/* ---- process-wide state ------------------------------------------------------------------- */

typedef struct api_symtab_entry {
    const char *name;
    void *address; /* read and written atomically */
} api_symtab_entry;

typedef struct api_version_row {
    uint32_t major;
    uint32_t minor;
    uint32_t last_index;
} api_version_row;

static const api_version_row static_apitab[QLNSAT_API_VERSION_COUNT] = {
#define V(major, minor, last) {major, minor, last},
    QLNSAT_API_VERSIONS(V)
#undef V
};

static api_symtab_entry symtab[QLNSAT_API_COUNT + 1] = {
#define X(number, name, kind, major, minor) {#name, NULL},
    QLNSAT_API_FUNCTIONS(X)
#undef X
    {NULL, NULL}};

static unsigned static_load_count; /* read without the monitor by forwarders: atomic */
static unsigned static_loaded_api_index;
static void *api_dll_h;
static qlnsatLibraryControl_fn autoloader;
static char *g_kqr_home_dir;
static void *pinned_dll_h;

/* ---- tracing ------------------------------------------------------------------------------ */

#define API_TRACE(level, ...)                                                                     \
    do {                                                                                          \
        if (qlnsat_api_dlevel > (level) - 1)                                                      \
            qlnsat_loader_trace(qlnsat_api_dfp, API_UNIT, __LINE__, __VA_ARGS__);                 \
    } while (0)

void qlnsat_fwd_trace_call(const char *text)
{
    if (qlnsat_api_dlevel > 3) {
        flockfile(qlnsat_api_dfp);
        fputs(text, qlnsat_api_dfp);
        fputc('\n', qlnsat_api_dfp);
        funlockfile(qlnsat_api_dfp);
    }
}

/* ---- load state --------------------------------------------------------------------------- */

static unsigned load_count(void)
{
    return __atomic_load_n(&static_load_count, __ATOMIC_ACQUIRE);
}

static void set_load_count(unsigned n)
{
    __atomic_store_n(&static_load_count, n, __ATOMIC_RELEASE);
}

static void *symbol_address(unsigned number)
{
    return __atomic_load_n(&symtab[number].address, __ATOMIC_ACQUIRE);
}

static void set_symbol_address(unsigned number, void *address)
{
    __atomic_store_n(&symtab[number].address, address, __ATOMIC_RELEASE);
}

static const char *dl_error_text(void)
{
    const char *e = dlerror();

    return e != NULL ? e : "";
}

/* Keeps the library mapped for the rest of the process (see the top of this file). */
static void pin_library(void *h)
{
    struct link_map *map = NULL;

    if (h == pinned_dll_h)
        return;
    if (dlinfo(h, RTLD_DI_LINKMAP, &map) != 0 || map == NULL || map->l_name == NULL ||
        map->l_name[0] == '\0')
        return;
    if (dlopen(map->l_name, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE) != NULL)
        pinned_dll_h = h;
}

/* Version negotiation: rewrites the record into the table's range and gives the last API
 * number of the version, or 0x6002 when no row matches. */
static int negotiate(qlnsat_version_t *version, unsigned *target)
{
    const api_version_row *first = &static_apitab[0];
    const api_version_row *last = &static_apitab[QLNSAT_API_VERSION_COUNT - 1];
    uint32_t lowest = UINT32_MAX, highest = 0;
    unsigned i;

    if (version->major > last->major || version->major < first->major) {
        API_TRACE(2, "autoloader 'Load'; unknown major version %d; truncating to %d",
                  (int)version->major, (int)last->major);
        version->major = last->major;
    }
    for (i = 0; i < QLNSAT_API_VERSION_COUNT; i++) {
        if (static_apitab[i].major != version->major)
            continue;
        if (lowest == UINT32_MAX)
            lowest = static_apitab[i].minor;
        highest = static_apitab[i].minor;
    }
    if (lowest != UINT32_MAX && (version->minor < lowest || version->minor > highest)) {
        API_TRACE(2, "autoloader 'Load'; unknown minor version %d; truncating to %d",
                  (int)version->minor, (int)highest);
        version->minor = highest;
    }
    for (i = 0; i < QLNSAT_API_VERSION_COUNT; i++) {
        if (static_apitab[i].major == version->major && static_apitab[i].minor == version->minor) {
            *target = static_apitab[i].last_index;
            return 0;
        }
    }
    API_TRACE(1, "autoloader 'Load'; unknown version %d.%d; allowed upto %d.%d",
              (int)version->major, (int)version->minor, (int)last->major, (int)last->minor);
    return QLNSAT_ERR_INVALIDARG;
}

/* Bulk resolution of first..last; *missing receives the number of a function the library
 * lacks (0x6016 then). */
static int qlnsatLoadSymbols(void *h, unsigned first, unsigned last, unsigned *missing)
{
    unsigned n;
    int rc = 0;

    if (first > QLNSAT_API_MAX_INDEX || last > QLNSAT_API_MAX_INDEX || last < first) {
        API_TRACE(1, "qlnsatLoadSymbols; Error : invalid range %d..%d; max allowed %d",
                  (int)first, (int)last, QLNSAT_API_MAX_INDEX);
        return QLNSAT_ERR_INVALIDARG;
    }
    if (h == NULL) {
        API_TRACE(1, "qlnsatLoadSymbols: Error : Invalid API DLL handle !!!!");
        return QLNSAT_ERR_INVALIDARG;
    }
    for (n = first; n <= last; n++) {
        void *address;

        if (symtab[n].name == NULL || symtab[n].name[0] == '\0' || symbol_address(n) != NULL)
            continue;
        dlerror();
        address = dlsym(h, symtab[n].name);
        if (address == NULL) {
            API_TRACE(1, "dlsym(%s) failed: %s", symtab[n].name, dl_error_text());
            *missing = n;
            rc = QLNSAT_ERR_NOTFOUND;
            break;
        }
        API_TRACE(4, "symbol %d (%s) => 0x%lx", (int)n, symtab[n].name,
                  (unsigned long)(uintptr_t)address);
        set_symbol_address(n, address);
        static_loaded_api_index = n;
    }
    API_TRACE(2, "qlnsatLoadSymbols: rc %d; current max api index %d", rc,
              (int)static_loaded_api_index);
    return rc;
}

/* A library may lack functions above the limit when no version was asked for. */
static int tolerated(int rc, const qlnsat_version_t *version, unsigned missing)
{
    return rc == QLNSAT_ERR_NOTFOUND && version == NULL && missing > API_TOLERANCE_LIMIT;
}

static void send_unload(void *h)
{
    char command[] = "Unload";

    /* The loader library only tests its second argument for null. */
    autoloader(command, (void **)h);
}

static void clear_table(void)
{
    unsigned n;

    api_dll_h = NULL;
    for (n = 0; symtab[n].name != NULL; n++)
        set_symbol_address(n, NULL);
    free(g_kqr_home_dir);
    g_kqr_home_dir = NULL;
}

/* Drops one load; the last one unloads and clears the table. Writer lock held. */
static void qlnsatLibraryUnload(void)
{
    unsigned count = load_count();

    if (count > 0) {
        set_load_count(--count);
        if (count > 0) {
            API_TRACE(2, "qlnsatLibraryUnload: load count now %d", (int)count);
            return;
        }
        API_TRACE(1, "qlnsatLibraryUnload: unloading the API DLL");
        send_unload(api_dll_h);
    }
    API_TRACE(1, "qlnsatLibraryUnload: destroying the symbol table");
    clear_table();
}

static int open_autoloader(const qlnsat_profile_t *profile)
{
    char path[API_PATH_SIZE];
    char why[API_PATH_SIZE + 128];
    at_dirs_t dirs = {NULL, NULL, NULL, NULL};
    void *h;
    void *entry;
    int code = 0;

    if (profile != NULL) {
        dirs.home_dir = profile->kqr_home_dir;
        dirs.data_dir = profile->kqr_data_dir;
        dirs.catalog_dir = profile->kqr_catalog_dir;
        dirs.lib_path = profile->kqr_use_libpath;
    }
    if (!qlnsat_rmm_method_make_path_ex(RMM_PATH_LIBRARY, API_LOADER_DEFAULT, &dirs, sizeof path,
                                        path, &code)) {
        API_TRACE(1, "make_path(%s): %d", API_LOADER_DEFAULT, code);
        return code;
    }
    API_TRACE(3, "qlnsatLibraryLoad: loading %s", path);
    h = qlnsat_loader_dlopen(path, RTLD_NOW | RTLD_GLOBAL, why, sizeof why);
    if (h == NULL) {
        API_TRACE(1, "dlopen(%s) failed: %s", path, why);
        return QLNSAT_ERR_NOTFOUND;
    }
    dlerror();
    entry = dlsym(h, QLNSAT_LIBRARY_CONTROL_NAME);
    if (entry == NULL) {
        API_TRACE(1, "dlsym(%s) failed: %s", QLNSAT_LIBRARY_CONTROL_NAME, dl_error_text());
        dlclose(h);
        return QLNSAT_ERR_NOTFOUND;
    }
    autoloader = (qlnsatLibraryControl_fn)entry;
    return 0;
}

/* "Load", or "Load|" with the home directory and, when there is one, "|" and the library
 * path; the plain "Load" when the text cannot be made. The caller frees a non-null *owned. */
static char *load_command(const qlnsat_profile_t *profile, char *plain, char **owned)
{
    const char *home = profile != NULL ? profile->kqr_home_dir : NULL;
    const char *lib = profile != NULL ? profile->kqr_use_libpath : NULL;
    size_t size;

    *owned = NULL;
    if (home == NULL && lib == NULL)
        return plain;
    size = (home != NULL ? strlen(home) : 0) + (lib != NULL ? strlen(lib) : 0) + 7;
    *owned = malloc(size);
    if (*owned == NULL)
        return plain;
    snprintf(*owned, size, "Load|%s%s%s", home != NULL ? home : "", lib != NULL ? "|" : "",
             lib != NULL ? lib : "");
    return *owned;
}

/* Negotiates, loads when nothing is loaded, resolves and counts one load. Writer lock held. */
static int qlnsatLibraryLoad(qlnsat_version_t *version, const qlnsat_profile_t *profile)
{
    unsigned target = QLNSAT_API_MAX_INDEX;
    unsigned missing = 0;
    char plain[] = "Load";
    char *owned;
    char *command;
    void *h = NULL;
    int rc;

    if (version != NULL && (rc = negotiate(version, &target)) != 0)
        return rc;

    if (load_count() > 0) {
        if (static_loaded_api_index < target) {
            rc = qlnsatLoadSymbols(api_dll_h, static_loaded_api_index + 1, target, &missing);
            if (rc != 0 && !tolerated(rc, version, missing))
                return rc;
        }
        set_load_count(load_count() + 1);
        API_TRACE(2, "qlnsatLibraryLoad: load count now %d", (int)load_count());
        API_TRACE(2, "qlnsatLibraryLoad: current symbol count %d", (int)static_loaded_api_index);
        return 0;
    }

    if (autoloader == NULL && (rc = open_autoloader(profile)) != 0)
        return rc;

    API_TRACE(3, "qlnsatLibraryLoad: calling autoloader 'Load'");
    command = load_command(profile, plain, &owned);
    rc = autoloader(command, &h);
    free(owned);
    if (rc != 0) {
        API_TRACE(1, "autoloader 'Load' failed: %d", rc);
        return rc;
    }

    if (version != NULL)
        API_TRACE(3, "qlnsatLibraryLoad: Loading API version %d.%d", (int)version->major,
                  (int)version->minor);
    rc = qlnsatLoadSymbols(h, 0, target, &missing);
    if (rc != 0 && !tolerated(rc, version, missing)) {
        /* Give the loader library its load back, so that its count and ours agree. */
        send_unload(h);
        qlnsatLibraryUnload();
        return rc;
    }
    api_dll_h = h;
    pin_library(h);
    set_load_count(1);
    return 0;
}

/* The symbol of an API number, resolved on first use. Monitor held (reader or writer). */
static void *qlnsatGetSymbol(unsigned number, const char *name)
{
    void *address;

    if (number > QLNSAT_API_MAX_INDEX)
        return NULL;
    address = symbol_address(number);
    if (address != NULL)
        return address;
    if (name == NULL || strcmp(name, symtab[number].name) != 0 || api_dll_h == NULL)
        return NULL;
    dlerror();
    address = dlsym(api_dll_h, name);
    if (address == NULL) {
        API_TRACE(1, "dlsym(%s) failed: %s", name, dl_error_text());
        return NULL;
    }
    pthread_mutex_lock(&api_mon.mutex);
    set_symbol_address(number, address);
    API_TRACE(4, "symbol %d (%s) => 0x%lx", (int)number, name, (unsigned long)(uintptr_t)address);
    pthread_mutex_unlock(&api_mon.mutex);
    return address;
}

/* ---- initialisation and termination ------------------------------------------------------- */

static int qlnsAtInit_S(qlnsat_version_t *version, void **handle, const qlnsat_profile_t *profile,
                        unsigned flags, unsigned reserved1, unsigned reserved2, const char *caller)
{
    qlnsat_profile_t copy = {NULL, NULL, NULL, NULL};
    void *fn;
    int rc;

    api_once_init();
    mon_write(caller);
    API_TRACE(1, "AtInit version {%d,%d}", version != NULL ? (int)version->major : 0,
              version != NULL ? (int)version->minor : 0);

    /* The first home directory stays in force until the library is unloaded. */
    if (g_kqr_home_dir == NULL) {
        const char *home = profile != NULL ? profile->kqr_home_dir : NULL;

        if (home == NULL || *home == '\0')
            home = secure_getenv("KQR_HOME_DIR");
        if (home != NULL && *home != '\0' && (g_kqr_home_dir = strdup(home)) == NULL) {
            rc = QLNSAT_ERR_NOMEM;
            API_TRACE(1, "qlnsAtInit(S): load failed %d", rc);
            goto out;
        }
    }
    copy.kqr_home_dir = g_kqr_home_dir;
    if (profile != NULL) {
        copy.kqr_data_dir = profile->kqr_data_dir;
        copy.kqr_catalog_dir = profile->kqr_catalog_dir;
        copy.kqr_use_libpath = profile->kqr_use_libpath;
    }

    rc = qlnsatLibraryLoad(version, &copy);
    if (rc != 0) {
        API_TRACE(1, "qlnsAtInit(S): load failed %d", rc);
        goto out;
    }
    fn = qlnsatGetSymbol(QLNSAT_API_NUM_qlnsAtInitEx, "qlnsAtInitEx");
    if (fn != NULL) {
        qlnsat_fwd_trace_call("Calling qlnsAtInitEx");
        rc = ((qlnsat_fn_qlnsAtInitEx)fn)(version, handle, &copy, flags, reserved1, reserved2);
    } else {
        fn = qlnsatGetSymbol(QLNSAT_API_NUM_qlnsAtInit, "qlnsAtInit");
        qlnsat_fwd_trace_call("Calling qlnsAtInit");
        rc = fn != NULL ? ((qlnsat_fn_qlnsAtInit)fn)(version, handle) : QLNSAT_ERR_NOTFOUND;
    }
    if (rc != 0) {
        qlnsatLibraryUnload();
        API_TRACE(1, "qlnsAtInit(S): initialize failed %d", rc);
    }
out:
    mon_release(caller);
    return rc;
}

int qlnsAtInitEx(qlnsat_version_t *version, void **handle, const qlnsat_profile_t *profile,
                 unsigned int flags, unsigned int reserved1, unsigned int reserved2)
{
    return qlnsAtInit_S(version, handle, profile, flags, reserved1, reserved2, "qlnsAtInitEx");
}

int qlnsAtInit(qlnsat_version_t *version, void **handle)
{
    return qlnsAtInit_S(version, handle, NULL, 0, 0, 0, "qlnsAtInit");
}

/* Ends a context and drops its load; answers what the library answered. */
int qlnsAtTerminate(void *handle)
{
    void *fn;
    int rc;

    if (handle == NULL)
        return 0;
    api_once_init();
    mon_write("qlnsAtTerminate");
    if (load_count() == 0) {
        mon_release("qlnsAtTerminate");
        return QLNSAT_ERR_NOTFOUND;
    }
    fn = qlnsatGetSymbol(QLNSAT_API_NUM_qlnsAtTerminate, "qlnsAtTerminate");
    qlnsat_fwd_trace_call("Calling qlnsAtTerminate");
    rc = fn != NULL ? ((qlnsat_fn_qlnsAtTerminate)fn)(handle) : QLNSAT_ERR_NOTFOUND;
    if (rc != 0)
        API_TRACE(1, "qlnsAtTerminate(S): uninitialize failed %d", rc);
    qlnsatLibraryUnload();
    mon_release("qlnsAtTerminate");
    return rc;
}

/* ---- the forwarders' steps ---------------------------------------------------------------- */

void qlnsat_fwd_autoinit(void **own)
{
    void *context = NULL;

    if (load_count() != 0)
        return;
    if (qlnsAtInit_S(NULL, &context, NULL, 0, 0, 0, "qlnsAtInit_S") == 0 && own != NULL)
        *own = context;
}

void *qlnsat_fwd_lookup(unsigned number, const char *name)
{
    void *fn = NULL;

    api_once_init();
    mon_read(name);
    if (api_dll_h != NULL) {
        fn = number <= QLNSAT_API_MAX_INDEX ? symbol_address(number) : NULL;
        if (fn == NULL)
            fn = qlnsatGetSymbol(number, name);
    }
    mon_release(name);
    return fn;
}

int qlnsat_fwd_regopen(unsigned number, const char *name, void **fn)
{
    int rc;

    api_once_init();
    mon_write(name);
    rc = qlnsatLibraryLoad(NULL, NULL);
    if (rc != 0) {
        API_TRACE(1, "_WQNRegOpen: load failed %d", rc);
        mon_release(name);
        return rc;
    }
    *fn = qlnsatGetSymbol(number, name);
    mon_release(name);
    return *fn != NULL ? 0 : QLNSAT_ERR_NOTFOUND;
}

int qlnsat_fwd_regclose_begin(unsigned number, const char *name, void **fn)
{
    api_once_init();
    mon_write(name);
    *fn = load_count() != 0 ? qlnsatGetSymbol(number, name) : NULL;
    if (*fn == NULL) {
        mon_release(name);
        return QLNSAT_ERR_NOTFOUND;
    }
    return 0;
}

void qlnsat_fwd_regclose_end(void)
{
    qlnsatLibraryUnload();
    mon_release("_WQNRegClose");
}

/* ---- the tests' view ---------------------------------------------------------------------- */

void qlnsat_api_state(qlnsat_api_state_t *out)
{
    api_once_init();
    mon_read("qlnsat_api_state");
    out->load_count = load_count();
    out->loaded_api_index = static_loaded_api_index;
    out->library_loaded = api_dll_h != NULL;
    out->autoloader_set = autoloader != NULL;
    out->home_dir = g_kqr_home_dir;
    mon_release("qlnsat_api_state");
}

const char *qlnsat_api_symbol_name(unsigned number)
{
    return number <= QLNSAT_API_COUNT ? symtab[number].name : NULL;
}

int qlnsat_api_symbol_resolved(unsigned number)
{
    return number < QLNSAT_API_COUNT && symbol_address(number) != NULL;
}

int qlnsat_api_version_row(unsigned i, unsigned *major, unsigned *minor, unsigned *last_index)
{
    if (i >= QLNSAT_API_VERSION_COUNT)
        return 0;
    *major = static_apitab[i].major;
    *minor = static_apitab[i].minor;
    *last_index = static_apitab[i].last_index;
    return 1;
}

