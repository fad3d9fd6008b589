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
 * per thread (see rmm_rw_monitor). Forwarders hold it as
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
#include <linux/membarrier.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "client/api/autoload/LibraryControl.h"
#include "client/api/autoload/loader_open.h"
#include "client/api/autoload/loader_trace.h"
#include "client/api/sdk/api_forward.h"
#include "client/api/sdk/api_internal.h"
#include "client/osd/at_os.h"
#include "qlnsat_api_fn.h"
#include "qlnsat_api_table.h"
#include "qlnsat_errors.h"

#define API_UNIT "api"
#define API_PATH_SIZE 2048
#define API_LOADER_DEFAULT "/opt/QLNSat/lib//libqlnsat4L_t.so"
/* Without a version record, functions above this number may be missing from the library. */
#define API_TOLERANCE_LIMIT 100

/* ---- the reader/writer monitor ------------------------------------------------------------ */

typedef enum { Mon_NoLock = 0, Mon_ReadLocked = 1, Mon_WriteLocked = 2 } rmm_lock_type_t;
typedef enum { RMM_False = 0, RMM_True = 1 } rmm_bool_t;

/* The read side is a count per thread, each in a cache line of its own (see the slot ownership
 * below): readers that meet no writer touch only their own line and read the writer word,
 * never a line that every caller writes. A writer counts itself in m_writers (queued or
 * holding) before it sums the slots, and a reader counts itself in its slot before it reads
 * m_writers; the writer's process-wide barrier (or, where the kernel has none, the readers'
 * sequentially consistent read-modify-writes) orders the two, so that one always sees the
 * other: a reader that finds a writer takes its count back and queues on the mutex behind it,
 * as later readers do until no writer is queued; a writer waits until the slots sum to 0. Only
 * the sum is meaningful: a read acquisition released on another thread leaves one slot up and
 * another down. */
#define RMM_READER_SLOTS 64

typedef struct rmm_reader_slot {
    int64_t count;
    char pad[64 - sizeof(int64_t)];
} __attribute__((aligned(64))) rmm_reader_slot;

typedef struct rmm_rw_monitor {
    pthread_mutex_t mutex;
    pthread_cond_t *condition;
    int32_t m_queued_writers;  /* under the mutex */
    rmm_lock_type_t m_lock_type; /* under the mutex: Mon_WriteLocked while a writer holds it */
    rmm_bool_t m_initialized;
    int32_t m_writers __attribute__((aligned(64))); /* queued plus holding; atomic */
    rmm_reader_slot slots[RMM_READER_SLOTS];
} rmm_rw_monitor;

static rmm_rw_monitor api_mon;
/* Readers waiting to enter (under the monitor's mutex): what a test watches to know that a
 * reader is held back, instead of guessing it from the time that passed. */
static int api_mon_waiting_readers;
static pthread_once_t api_once = PTHREAD_ONCE_INIT;

/* Slot ownership: a thread takes a free slot of its own on its first acquisition and gives it
 * back when it ends (the key's destructor); when none is free it uses the last one, which is
 * shared and changed only by atomic read-modify-write. Only its owner writes an owned slot. */
#define RMM_SHARED_SLOT (RMM_READER_SLOTS - 1)
static uint64_t mon_taken_slots; /* bit i: slot i owned; atomic */
static pthread_key_t mon_slot_key;
static int mon_slot_key_made;
/* Set when the kernel's process-wide barrier is registered: a writer then makes every thread of
 * the process pass a full barrier after it has counted itself, and a reader's own slot needs no
 * fence of its own between its count and its reading of the writer word. */
static int mon_asymmetric;
static __thread int mon_slot = -1;

static void mon_thread_ends(void *value)
{
    int i = (int)(intptr_t)value - 1;

    mon_slot = RMM_SHARED_SLOT; /* a later acquisition of this thread no longer owns it */
    if (i >= 0 && i < RMM_SHARED_SLOT &&
        __atomic_load_n(&api_mon.slots[i].count, __ATOMIC_RELAXED) == 0)
        __atomic_fetch_and(&mon_taken_slots, ~((uint64_t)1 << i), __ATOMIC_RELEASE);
}

static int take_reader_slot(void)
{
    uint64_t taken = __atomic_load_n(&mon_taken_slots, __ATOMIC_RELAXED);
    for (;;) {
        uint64_t free_bits = ~taken & (((uint64_t)1 << RMM_SHARED_SLOT) - 1);
        int i;

        if (free_bits == 0 || !mon_slot_key_made) {
            mon_slot = RMM_SHARED_SLOT;
            break;
        }
        i = __builtin_ctzll(free_bits);
        if (__atomic_compare_exchange_n(&mon_taken_slots, &taken, taken | ((uint64_t)1 << i), 0,
                                        __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
            if (pthread_setspecific(mon_slot_key, (void *)(intptr_t)(i + 1)) != 0) {
                __atomic_fetch_and(&mon_taken_slots, ~((uint64_t)1 << i), __ATOMIC_RELEASE);
                mon_slot = RMM_SHARED_SLOT;
            } else {
                mon_slot = i;
            }
            break;
        }
    }
    return mon_slot;
}

#define MON_INLINE static inline __attribute__((always_inline))

MON_INLINE int reader_slot_index(void)
{
    return mon_slot >= 0 ? mon_slot : take_reader_slot();
}

/* Counts this thread in (d 1) or out (d -1) on its slot. Out is a release: what the reader did
 * inside is seen by the writer that finds the slots at 0. */
MON_INLINE void slot_add(int i, int64_t d)
{
    int64_t *c = &api_mon.slots[i].count;

    if (i == RMM_SHARED_SLOT || !mon_asymmetric) {
        __atomic_fetch_add(c, d, __ATOMIC_SEQ_CST);
        return;
    }
    __atomic_store_n(c, __atomic_load_n(c, __ATOMIC_RELAXED) + d, __ATOMIC_RELEASE);
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
}

/* After a writer has counted itself: no reader may still count itself in unseen by the writer
 * while it reads the writer word as 0. */
static void mon_writer_barrier(void)
{
    if (mon_asymmetric)
        syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
}


/* glibc's assertion report; <assert.h> declares it only without NDEBUG. */
extern void __assert_fail(const char *assertion, const char *file, unsigned int line,
                          const char *function) __attribute__((__noreturn__));

/* A broken invariant stops the process with the platform's assertion report, naming the
 * expression, the unit, the line and the API function that called. */
#define MON_CHECK(expr, caller)                                                                   \
    do {                                                                                          \
        if (!(expr))                                                                              \
            __assert_fail(#expr, API_UNIT, __LINE__, caller);                                     \
    } while (0)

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

static int qlnsat_api_dlevel;
static FILE *qlnsat_api_dfp;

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

static int parse_level(const char *text)
{
    long v = text != NULL ? strtol(text, NULL, 10) : 0;

    return v > 1000 ? 1000 : v < -1000 ? -1000 : (int)v;
}

/* ---- once-only set-up --------------------------------------------------------------------- */

/* The trace level and file come from the environment; a set-user-id process does not take
 * them from there (they would let its caller append to any file). */
static void qlnsatOnceInit(void)
{
    const char *kqr_log = secure_getenv("KQR_LOG");
    char *copy = NULL;
    const char *file = NULL;
    pthread_cond_t *cond;

    if (kqr_log != NULL) {
        char *colon;

        copy = strdup(kqr_log);
        qlnsat_api_dlevel = parse_level(kqr_log);
        if (copy != NULL && (colon = strchr(copy, ':')) != NULL && colon[1] != '\0')
            file = colon + 1;
    } else {
        qlnsat_api_dlevel = parse_level(secure_getenv("QLNSat_API_DEBUG_LEVEL"));
        file = secure_getenv("QLNSat_API_DEBUG_FILE");
    }
    qlnsat_api_dfp = qlnsat_loader_trace_stream(qlnsat_api_dlevel, file);
    free(copy);

    MON_CHECK((&api_mon)->m_initialized == RMM_False, "qlnsatOnceInit");
    if (pthread_mutex_init(&api_mon.mutex, NULL) != 0)
        return;
    cond = malloc(sizeof *cond);
    if (cond == NULL || pthread_cond_init(cond, NULL) != 0) {
        free(cond);
        pthread_mutex_destroy(&api_mon.mutex);
        return;
    }
    api_mon.condition = cond;
    api_mon.m_lock_type = Mon_NoLock;
    api_mon.m_queued_writers = 0;
    api_mon.m_writers = 0;
    mon_slot_key_made = pthread_key_create(&mon_slot_key, mon_thread_ends) == 0;
    mon_asymmetric =
        syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
    __atomic_store_n(&api_mon.m_initialized, RMM_True, __ATOMIC_RELEASE);
}

static inline void api_once_init(void)
{
    if (__atomic_load_n(&api_mon.m_initialized, __ATOMIC_ACQUIRE) != RMM_True)
        pthread_once(&api_once, qlnsatOnceInit);
}

/* ---- monitor operations ------------------------------------------------------------------- */

/* Readers inside, over all slots (a reader on its way in or out may count for a moment). */
static int64_t mon_reader_sum(void)
{
    int64_t n = 0;
    int i;

    for (i = 0; i < RMM_READER_SLOTS; i++)
        n += __atomic_load_n(&api_mon.slots[i].count, __ATOMIC_SEQ_CST);
    return n;
}

/* A reader that left (or gave up entering) while a writer is counted: the writer may be waiting
 * for the slots to sum to 0. */
static void mon_wake_writer(void)
{
    pthread_mutex_lock(&api_mon.mutex);
    pthread_cond_broadcast(api_mon.condition);
    pthread_mutex_unlock(&api_mon.mutex);
}

/* A reader that met a writer (waiting or holding): it queues behind it on the mutex. */
static __attribute__((noinline)) void mon_read_queued(int slot, const char *caller)
{
    slot_add(slot, -1);
    pthread_mutex_lock(&api_mon.mutex);
    pthread_cond_broadcast(api_mon.condition);
    MON_CHECK((&api_mon)->m_queued_writers >= 0, caller);
    api_mon_waiting_readers++;
    while (api_mon.m_lock_type == Mon_WriteLocked || api_mon.m_queued_writers > 0)
        pthread_cond_wait(api_mon.condition, &api_mon.mutex);
    api_mon_waiting_readers--;
    MON_CHECK((&api_mon)->m_lock_type != Mon_WriteLocked, caller);
    MON_CHECK((&api_mon)->m_queued_writers == 0, caller);
    /* No writer can count itself before the mutex is released: the count is seen by it. */
    slot_add(slot, 1);
    pthread_mutex_unlock(&api_mon.mutex);
}

MON_INLINE void mon_read(const char *caller)
{
    int slot;

    MON_CHECK((&api_mon)->m_initialized == RMM_True, caller);
    slot = reader_slot_index();
    slot_add(slot, 1);
    if (__builtin_expect(__atomic_load_n(&api_mon.m_writers, __ATOMIC_SEQ_CST) != 0, 0))
        mon_read_queued(slot, caller);
}

static void mon_write(const char *caller)
{
    MON_CHECK((&api_mon)->m_initialized == RMM_True, caller);
    pthread_mutex_lock(&api_mon.mutex);
    api_mon.m_queued_writers++;
    __atomic_fetch_add(&api_mon.m_writers, 1, __ATOMIC_SEQ_CST);
    mon_writer_barrier();
    while (api_mon.m_lock_type == Mon_WriteLocked || mon_reader_sum() != 0)
        pthread_cond_wait(api_mon.condition, &api_mon.mutex);
    api_mon.m_queued_writers--;
    MON_CHECK((&api_mon)->m_lock_type == Mon_NoLock, caller);
    __atomic_store_n(&api_mon.m_lock_type, Mon_WriteLocked, __ATOMIC_SEQ_CST);
    pthread_mutex_unlock(&api_mon.mutex);
}

/* A read release that takes its slot below 0 released nothing this thread holds: unless
 * another thread's acquisition is inside (a release made for it), nothing is held at all. */
static __attribute__((noinline)) void mon_check_unheld_release(int slot, const char *caller)
{
    pthread_mutex_lock(&api_mon.mutex);
    if (mon_reader_sum() < 0 && api_mon.m_lock_type != Mon_WriteLocked) {
        slot_add(slot, 1);
        MON_CHECK((&api_mon)->m_lock_type != Mon_NoLock, caller);
    }
    pthread_mutex_unlock(&api_mon.mutex);
}

static __attribute__((noinline)) void mon_release_writer(void)
{
    pthread_mutex_lock(&api_mon.mutex);
    __atomic_store_n(&api_mon.m_lock_type, Mon_NoLock, __ATOMIC_SEQ_CST);
    __atomic_fetch_sub(&api_mon.m_writers, 1, __ATOMIC_SEQ_CST);
    pthread_cond_broadcast(api_mon.condition);
    pthread_mutex_unlock(&api_mon.mutex);
}

MON_INLINE void mon_release(const char *caller)
{
    MON_CHECK((&api_mon)->m_initialized == RMM_True, caller);
    /* While a writer holds the monitor no reader does: a release then is the writer's. */
    if (__atomic_load_n(&api_mon.m_lock_type, __ATOMIC_SEQ_CST) != Mon_WriteLocked) {
        int slot = reader_slot_index();
        slot_add(slot, -1);
        if (__builtin_expect(__atomic_load_n(&api_mon.slots[slot].count, __ATOMIC_RELAXED) < 0, 0))
            mon_check_unheld_release(slot, caller);
        if (__builtin_expect(__atomic_load_n(&api_mon.m_writers, __ATOMIC_SEQ_CST) != 0, 0))
            mon_wake_writer();
        return;
    }
    mon_release_writer();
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

void qlnsat_api_mon_read(const char *caller)
{
    api_once_init();
    mon_read(caller);
}

void qlnsat_api_mon_write(const char *caller)
{
    api_once_init();
    mon_write(caller);
}

void qlnsat_api_mon_release(const char *caller)
{
    mon_release(caller);
}

void qlnsat_api_mon_counts(int *readers, int *queued_writers, int *lock_type)
{
    api_once_init();
    pthread_mutex_lock(&api_mon.mutex);
    *readers = (int)mon_reader_sum();
    *queued_writers = api_mon.m_queued_writers;
    *lock_type = api_mon.m_lock_type == Mon_WriteLocked ? (int)Mon_WriteLocked
                 : *readers > 0                          ? (int)Mon_ReadLocked
                                                         : (int)Mon_NoLock;
    pthread_mutex_unlock(&api_mon.mutex);
}

int qlnsat_api_mon_waiting_readers(void)
{
    int n;

    api_once_init();
    pthread_mutex_lock(&api_mon.mutex);
    n = api_mon_waiting_readers;
    pthread_mutex_unlock(&api_mon.mutex);
    return n;
}
