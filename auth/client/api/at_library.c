/* Keeps one process-wide count of library references: the first library_init runs the start-up
   steps of api_library_init in order, and the last library_fini tears down through
   api_library_fini, both under g_init_mutex. The OpenSSL lock table is not a static here but an
   entry in the named-object registry, so setup_locks needs the registry running and
   at_locking_callback looks the table up on each call. FIPS switching has its own mutex and a
   replaceable pair of operations; at_fips_apply ends the process when a wanted mode is refused,
   while at_fips_try_enter only reports it. */
#define AT_ERR_SOURCE "at_library"
/*
 * Library initialisation and termination, the OpenSSL lock table and the FIPS switch.
 */
#include "client/api/at_library.h"

#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include "client/api/at_client_config.h"
#include "client/common/at_alloc.h"
#include "client/common/at_error.h"
#include "client/common/at_vector.h"
#include "client/credmgr/at_cert.h"
#include "client/logging/at_log.h"
#include "client/osd/at_os.h"
#include "client/pluginframe/pluginloader.h"
#include "client/utils/at_object_manager.h"
#include "client/utils/at_sock.h"
#include "client/utils/at_utils.h"
#include "client/utils/qlnsat_lock.h"
#include "qlnsat_api.h"
#include "qlnsat_library.h"

enum { FN_LOCKS_CLEANUP = 800, FN_INIT = 802, FN_FINI = 803, FN_SETUP_LOCKS = 805 };

#define RECORD(fn, code, text) AT_ERR_PUT(AT_LIB_INIT, (fn), (code), (text))

/* One mutex for the whole process, never destroyed: a lock object that the last library_fini
 * destroyed could still be waited on by a thread entering library_init. */
static pthread_mutex_t g_init_mutex = PTHREAD_MUTEX_INITIALIZER;
/* Guarded by g_init_mutex; zero means the next library_init runs the full start-up. */
static int g_init_count;

/* Fed to the random generator once per initialisation; its earlier content only adds to it. */
static uint32_t g_seed_block[256];

int at_library_refcount(void)
{
    int n;

    pthread_mutex_lock(&g_init_mutex);
    n = g_init_count;
    pthread_mutex_unlock(&g_init_mutex);
    return n;
}

/* The mutex stays held through api_library_init, so a second thread waits for the start-up to
   finish instead of returning into a half-started library. The count becomes 1 only on success;
   after a failure it is still 0 and the next call tries again. */
int library_init(void)
{
    int rc;

    if (pthread_mutex_lock(&g_init_mutex) != 0)
        return RECORD(FN_INIT, QLNSAT_ERR_LOCKFAILED, "Unable to take the initialisation lock");
    if (g_init_count > 0) {
        g_init_count++;
        rc = 0;
    } else {
        rc = api_library_init();
        if (rc == 0)
            g_init_count = 1;
    }
    pthread_mutex_unlock(&g_init_mutex);
    return rc;
}

/* A non-null force drops all references at once: with a count of 3, null leaves 2 and tears
   nothing down, while force sets 0 and tears down. The count is 0 before api_library_fini runs, so
   even if that fails the next library_init starts from the beginning. */
int library_fini(void *force)
{
    int rc = 0;

    if (pthread_mutex_lock(&g_init_mutex) != 0)
        return RECORD(FN_FINI, QLNSAT_ERR_LOCKFAILED, "Unable to take the initialisation lock");
    if (g_init_count <= 0) {
        /* More ends than starts: nothing is initialised, and the count stays at zero. */
        pthread_mutex_unlock(&g_init_mutex);
        return RECORD(FN_FINI, QLNSAT_ERR_STATE, "library not initialized");
    }
    g_init_count--;
    if (force != NULL || g_init_count == 0) {
        g_init_count = 0;
        rc = api_library_fini();
    }
    pthread_mutex_unlock(&g_init_mutex);
    return rc;
}

/* Lock table */

int locks_cleanup(void *stack)
{
    at_vector_t *v = stack;
    qlnsat_lock_t *l;

    if (v == NULL)
        return RECORD(FN_LOCKS_CLEANUP, QLNSAT_ERR_INVALIDARG, "obj is NULL");
    /* Locks go in last-to-first order. One without a method table or fini operation has only its
       memory freed. */
    while ((l = at_vector_pop(v)) != NULL) {
        if (l->method != NULL && l->method->fini != NULL)
            QLNSAT_LOCK_FINI(l);
        at_free(l);
    }
    at_vector_fini(v, 0);
    return 0;
}

/* Null when the table is not registered or the key cannot be built; the search's return code is
   not needed, because data stays null unless an entry is found. */
static at_vector_t *lock_table(void)
{
    at_string_t key = {NULL, 0};
    void *data = NULL;

    if (at_strinit(&key, LOCKS_KEY) != 0)
        return NULL;
    object_manager_search(&key, &data);
    at_strfini(&key);
    return data;
}

void at_locking_callback(int mode, int n, const char *file, int line)
{
    at_vector_t *v = lock_table();
    qlnsat_lock_t *l;

    (void)file;
    (void)line;
    if (v == NULL || n < 0 || n >= at_vector_size(v))
        return;
    l = at_vector_get(v, n);
    /* The lock bit is tested first, so without it the read bit has no effect: mode 5 (lock and
       read) takes a shared lock, 9 (lock and write) an exclusive one, and 6 (unlock and read)
       releases. */
    if (!(mode & CRYPTO_LOCK))
        QLNSAT_RELEASE(l);
    else if (mode & CRYPTO_READ)
        QLNSAT_RLOCK(l);
    else
        QLNSAT_WLOCK(l);
}

#ifndef AT_SINGLE_THREADED
/* Fits locks_cleanup to the registry's callback type, which has no way to return its code. */
static void locks_cleanup_cb(void *data, void *user_data)
{
    (void)user_data;
    locks_cleanup(data);
}

/* Builds one read-write lock for each number OpenSSL reports and registers the table. Once
   registration succeeds the registry owns both the table and the cleanup record; until then the
   failed path frees them. */
static int setup_locks(void)
{
    at_object_cleanup_data *cleanup = NULL;
    qlnsat_lock_args_t args;
    at_string_t key = {NULL, 0};
    at_vector_t *v = NULL;
    int i, rc;

    /* An earlier initialisation that failed after this step left the table in place. */
    if (lock_table() != NULL)
        return 0;
    at_err_clear();
    memset(&args, 0, sizeof args);
    args.kind = QLNSAT_LOCK_KIND_RW;
    if (at_vector_new(&v) != 0)
        return RECORD(FN_SETUP_LOCKS, QLNSAT_ERR_NOMEM, "Unable to alloc lock");
    for (i = 0; i < CRYPTO_num_locks(); i++) {
        qlnsat_lock_t *l = lock_new(&args);
        if (l == NULL || at_vector_push(v, l) != 0) {
            /* A lock that was created but not pushed is out of reach of locks_cleanup, so it is
               released here. */
            if (l != NULL) {
                QLNSAT_LOCK_FINI(l);
                at_free(l);
            }
            rc = RECORD(FN_SETUP_LOCKS, QLNSAT_ERR_NOMEM, "Unable to alloc lock");
            goto failed;
        }
    }
    cleanup = at_calloc(sizeof *cleanup, NULL);
    if (cleanup == NULL) {
        rc = RECORD(FN_SETUP_LOCKS, QLNSAT_ERR_NOMEM, "Unable to alloc at_object_cleanup_data");
        goto failed;
    }
    cleanup->callback = locks_cleanup_cb;
    rc = at_strinit(&key, LOCKS_KEY);
    if (rc == 0)
        rc = object_manager_register(&key, v, cleanup);
    at_strfini(&key);
    if (rc != 0) {
        RECORD(FN_SETUP_LOCKS, rc, "setup_locks");
        goto failed;
    }
    return 0;
failed:
    at_free(cleanup);
    locks_cleanup(v);
    return rc;
}
#endif

/* Initialisation */

static void ignore_sigpipe(void)
{
    struct sigaction sa;

    memset(&sa, 0, sizeof sa);
    /* With the signal ignored, a write to a closed connection fails with EPIPE instead of killing
       the process. api_library_fini does not restore the earlier handling. */
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGPIPE, &sa, NULL);
}

static void seed_random(void)
{
    char name[128];
    uint32_t pid = (uint32_t)at_sys_get_current_pid();
    uint32_t now;
    size_t i, j, len;

    for (i = 0; i < sizeof g_seed_block / sizeof g_seed_block[0]; i++)
        g_seed_block[i] ^= pid;
    /* The call is told of 127 bytes, so this last zero ends the string even if the name fills
       them. When no name is available, the empty string makes the name loop below add nothing. */
    name[sizeof name - 1] = '\0';
    if (utils_get_effective_user_name(name, (int)sizeof name - 1) != 0)
        name[0] = '\0';
    len = strlen(name);
    /* Each character is sign-extended before the XOR, so byte 0xE9 enters as 0xFFFFFFE9; the name
       "ab" changes each word by 0x61 ^ 0x62 = 0x03. */
    for (i = 0; i < sizeof g_seed_block / sizeof g_seed_block[0]; i++)
        for (j = 0; j < len; j++)
            g_seed_block[i] ^= (uint32_t)(int32_t)(signed char)name[j];
    now = (uint32_t)time(NULL);
    for (i = 0; i < sizeof g_seed_block / sizeof g_seed_block[0]; i++)
        g_seed_block[i] ^= now;
    RAND_add(g_seed_block, (int)sizeof g_seed_block, 1024.0);
}

/* Needs a local rc and returns from the enclosing function on the first failure, without undoing
   the steps before it. */
#define STEP(call)                                              \
    do {                                                        \
        rc = (call);                                            \
        if (rc != 0)                                            \
            return RECORD(FN_INIT, rc, "library_init_internal"); \
    } while (0)

/* Does no counting or locking itself; library_init calls it with g_init_mutex held. The registry
   must be up before setup_locks, which registers the table in it. */
int api_library_init(void)
{
    int rc;

    if (OPENSSL_init_ssl(0, NULL) != 1)
        return QLNSAT_ERR_TLSINIT;
    rc = sslutl_get_at_data_index(0);
    if (rc != 0)
        return rc;
    STEP(LOGINIT());
    STEP(object_manager_initialize());
    STEP(at_sock_startup());
    STEP(at_ms_dhash_init());
#ifndef AT_SINGLE_THREADED
    STEP(setup_locks());
    /* OpenSSL 3 keeps its own locks and thread ids; the table stays for callers of the
     * callback, and the calls below are what an older OpenSSL would need. */
    CRYPTO_set_locking_callback(at_locking_callback);
#endif
    STEP(register_OIDs());
    ignore_sigpipe();
    seed_random();
    STEP(setup_plugins_lock());
    return 0;
}

/* Stops at the first step that fails and returns its code, leaving the later steps undone. The log
   is closed last, so the steps before it can still write to it. */
int api_library_fini(void)
{
    int rc;

#if !defined(AT_SUNOS)
    /* The Solaris build leaves the certificate extensions registered. */
    rc = unregister_OIDs();
    if (rc != 0)
        return RECORD(FN_FINI, rc, "library_fini");
#endif
#ifndef AT_SINGLE_THREADED
    /* Withdrawn before the registry is finalised, since that frees the locks the callback uses. */
    CRYPTO_set_locking_callback(NULL);
#endif
    rc = object_manager_finalize();
    if (rc != 0)
        return RECORD(FN_FINI, rc, "library_fini");
    unload_plugins_dlls();
    /* OpenSSL 3 releases its tables, strings and thread state by itself; cleaning them up here
     * would forbid the next initialisation. */
    LOGFINI();
    return 0;
}

/* FIPS mode */

static int fips_is_on(void)
{
    return EVP_default_properties_is_fips_enabled(NULL);
}

static int fips_enter(void)
{
    /* The base provider adds the key encoders and decoders that the FIPS provider lacks. The
       provider handles are not kept, so nothing here unloads them again. */
    if (OSSL_PROVIDER_load(NULL, "fips") == NULL || OSSL_PROVIDER_load(NULL, "base") == NULL)
        return 0;
    return EVP_default_properties_enable_fips(NULL, 1) == 1;
}

static const at_fips_ops_t g_openssl_fips = {fips_is_on, fips_enter};
static const at_fips_ops_t *g_fips = &g_openssl_fips;
static pthread_mutex_t g_fips_mutex = PTHREAD_MUTEX_INITIALIZER;

void at_fips_set_test_ops(const at_fips_ops_t *ops)
{
    /* Takes no lock, so switch the operations only while no other thread is in the FIPS functions. */
    g_fips = ops != NULL ? ops : &g_openssl_fips;
}

int at_fips_try_enter(void)
{
    int on;

    /* Check and entry share one mutex hold, so two threads cannot both find the mode off and load
       the providers twice. */
    pthread_mutex_lock(&g_fips_mutex);
    on = g_fips->is_on() || g_fips->enter();
    pthread_mutex_unlock(&g_fips_mutex);
    if (!on)
        ERR_clear_error();
    return on;
}

void at_fips_apply(at_client_handle_t *h, unsigned int flags)
{
    int32_t stored = 0;
    int wanted;

    /* An unreadable setting counts as off, and its error is cleared so that it does not linger as
       a failure of the handle's initialisation. */
    if (get_fips_mode(h, &stored) != 0) {
        kqrlog_msg(QLNSAT_LOG_INFO, "fips mode could not be retrieved from the registry file\n");
        at_err_clear();
        stored = 0;
    }
    /* The force flag beats everything else, and the ignore flag discards only the stored setting:
       stored 1 with ignore gives 0, stored 1 with both flags gives 1. */
    wanted = (flags & AT_INIT_FORCE_FIPS) || (!(flags & AT_INIT_IGNORE_STORED_FIPS) && stored);
    if (!wanted) {
        kqrlog_msg(QLNSAT_LOG_INFO, "*** NOT IN FIPS MODE ***\n");
        /* A handle that does not want FIPS never switches it off, so a process already in the mode
           stays in it. */
        return;
    }
    pthread_mutex_lock(&g_fips_mutex);
    if (!g_fips->is_on() && !g_fips->enter()) {
        ERR_load_crypto_strings();
        ERR_print_errors_fp(stderr);
        fputs("*** Exiting since fips mode failed***\n", stderr);
        fflush(stderr);
        exit(1);
    }
    pthread_mutex_unlock(&g_fips_mutex);
    kqrlog_msg(QLNSAT_LOG_INFO, "*** IN FIPS MODE ***\n");
    kqrlog_msg(QLNSAT_LOG_INFO,
               "Calling OpenSSL_add_all_algorithms to add FIPS supported algorithms\n");
    OPENSSL_add_all_algorithms_noconf();
}
