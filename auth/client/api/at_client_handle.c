/* Builds, shares and tears down library handles and gives access to what hangs on them.
   at_client_api_init resolves the profile directory and, under the data lock, returns the handle
   already owning that directory's data object or builds a new one; at_client_api_terminate takes a
   handle apart and also cleans up after a failed initialisation. at_client_get_ssl_ctx makes the
   TLS context and session cache under the handle's thread lock, and at_client_remove_scache drops
   both. The default profile's data object is looked up on demand and cached in the handle with
   atomic stores. */
#define AT_ERR_SOURCE "at_client_handle"
/*
 * Making and ending library handles, their accessors, and their TLS context and session cache.
 */
#include "client/api/at_client_handle.h"

#include <stdint.h>
#include <string.h>

#include <openssl/ssl.h>

#include "client/api/at_library.h"
#include "client/atconfig/atconfig_bootstrap.h"
#include "client/common/at_alloc.h"
#include "client/common/at_error.h"
#include "client/logging/at_log.h"
#include "qlnsat_api.h"
#include "qlnsat_library.h"

enum { FN_API_INIT = 239 };

#define RECORD(code, text) AT_ERR_PUT(AT_LIB_API, FN_API_INIT, (code), (text))
/* Cuts the pointer to the width of %x for the log; on a 64-bit platform the result identifies an
   object but is no usable address. */
#define PTR(p) ((unsigned int)(uintptr_t)(p))

/* Accessors */

static at_ms_dataobj_t *shared_of(const at_client_handle_t *h)
{
    /* Pairs with the release store in at_client_get_shared_context: a thread that sees the pointer
       also sees what was written to the object before it was published. */
    return __atomic_load_n(&h->shared_obj, __ATOMIC_ACQUIRE);
}

qlnsat_credmgr_t *at_client_get_cred_mgr_ctx(at_client_handle_t *h)
{
    return h != NULL && h->own_obj != NULL ? h->own_obj->credmgr : NULL;
}

atadmin_t *at_client_get_broker_admin_ctx(at_client_handle_t *h)
{
    return h != NULL && h->own_obj != NULL ? h->own_obj->admin : NULL;
}

atconfig_t *at_client_get_lcl_cfg_ctx(at_client_handle_t *h)
{
    return h != NULL && h->own_obj != NULL ? h->own_obj->lcl_config : NULL;
}

atconfig_t *at_client_get_shared_lcl_cfg_ctx(at_client_handle_t *h)
{
    at_ms_dataobj_t *s = h != NULL ? shared_of(h) : NULL;
    return s != NULL ? s->lcl_config : NULL;
}

atconfig_t *at_client_get_gbl_cfg_ctx(at_client_handle_t *h)
{
    return h != NULL ? h->gbl_config : NULL;
}

atconfig_t *at_client_get_config(void *handle)
{
    at_client_handle_t *h = handle;
    at_ms_dataobj_t *s;

    if (h == NULL)
        return NULL;
    if (h->own_obj != NULL && h->own_obj->lcl_config != NULL)
        return h->own_obj->lcl_config;
    /* Uses the shared object only if it is already cached; unlike at_client_get_shared_context,
       this does not create one. */
    s = shared_of(h);
    return s != NULL ? s->lcl_config : NULL;
}

at_ms_dataobj_t *at_client_get_shared_context(at_client_handle_t *h)
{
    at_ms_dataobj_t *obj = h != NULL ? shared_of(h) : NULL;
    char *dir;
    int is_default, rc;

    /* Without a handle there is nowhere to cache the object, so a call with null goes through path
       validation and the table each time. */
    if (obj != NULL)
        return obj;
    dir = at_ms_validate_path(NULL, &is_default);
    if (dir == NULL)
        return NULL;
    /* at_client_api_init gets here with the data lock already held, so the lock has to allow the
       same thread to take it twice. */
    if (at_ms_lock() != 0) {
        at_free(dir);
        return NULL;
    }
    rc = at_ms_dataobj_search(&obj, dir);
    if (rc == QLNSAT_ERR_NOTFOUND) {
        rc = at_ms_dataobj_init(&obj, dir, h != NULL ? h->gbl_config : atconfig_get_global_config());
        kqrlog_msg(QLNSAT_LOG_INFO, "(%s,%d)shared_obj=<%x>", AT_ERR_SOURCE, __LINE__, PTR(obj));
    }
    if (obj != NULL) {
        /* Set on a found object as well as on a new one, because the object may have been made
           earlier through an explicit path to the same directory. */
        obj->is_default = 1;
        if (h != NULL)
            __atomic_store_n(&h->shared_obj, obj, __ATOMIC_RELEASE);
    }
    at_ms_unlock();
    at_free(dir);
    return obj;
}

qlnsat_credmgr_t *at_client_get_shared_cred_mgr_ctx(at_client_handle_t *h)
{
    /* May create the default profile's data object as a side effect, which
       at_client_get_cred_mgr_ctx does not do for the handle's own. */
    at_ms_dataobj_t *s = at_client_get_shared_context(h);
    return s != NULL ? s->credmgr : NULL;
}

atadmin_t *at_client_get_shared_broker_admin_ctx(at_client_handle_t *h)
{
    at_ms_dataobj_t *s = at_client_get_shared_context(h);
    return s != NULL ? s->admin : NULL;
}

atadmin_t *at_client_get_broker_admin_ctx_by_type(at_client_handle_t *h)
{
    if (h == NULL)
        return NULL;
    if (h->broker_type == AT_BROKER_TYPE_OWN)
        return at_client_get_broker_admin_ctx(h);
    if (h->broker_type == AT_BROKER_TYPE_SHARED)
        return at_client_get_shared_broker_admin_ctx(h);
    return NULL;
}

int at_client_get_broker_type(at_client_handle_t *h, int *type)
{
    if (h == NULL || type == NULL)
        return QLNSAT_ERR_INVALIDARG;
    *type = h->broker_type;
    return 0;
}

int at_client_set_broker_type(at_client_handle_t *h, int type)
{
    /* AT_BROKER_TYPE_NONE is refused too; at_client_api_init assigns it when the data object has
       no administration context. */
    if (h == NULL || (type != AT_BROKER_TYPE_SHARED && type != AT_BROKER_TYPE_OWN)) {
        kqrlog_msg(QLNSAT_LOG_ERROR, "handle : broker type is (%x|%d) \n", PTR(h), type);
        return QLNSAT_ERR_INVALIDARG;
    }
    h->broker_type = type;
    return 0;
}

at_dirs_t *at_ms_get_atdirs(at_client_handle_t *h)
{
    return h != NULL ? &h->dirs : NULL;
}

const at_dirs_t *at_client_handle_get_dirs(void *handle)
{
    return at_ms_get_atdirs(handle);
}

struct atssl_scache_s *at_client_get_ssl_scache(at_client_handle_t *h)
{
    return h->scache;
}

/* TLS context and session cache */

int fn_delete_sessions_cb(void *cache, X509 *cert, int flags)
{
    return atssl_delete_sessions(cache, cert, flags);
}

/* Tells the profile's credential manager which cache its stores are to clean (none: null). */
static int register_scache(at_client_handle_t *h)
{
    qlnsat_credmgr_t *cm = at_client_get_cred_mgr_ctx(h);

    /* A manager without this hook counts as success, so the session cache can be used without
       being registered. */
    if (cm == NULL || cm->method == NULL || cm->method->set_session_cache_cb_data == NULL)
        return 0;
    return cm->method->set_session_cache_cb_data(cm, h->scache,
                                                 h->scache != NULL ? fn_delete_sessions_cb : NULL);
}

/* Takes the registration back, then frees the cache: the stores never hold a freed one. */
static void drop_scache(at_client_handle_t *h)
{
    struct atssl_scache_s *old = h->scache;

    if (old == NULL)
        return;
    /* register_scache reads h->scache, so the member must be null before the call; otherwise the
       old cache would be registered once more just before it is freed. */
    h->scache = NULL;
    register_scache(h);
    atssl_free_scache(h, &old);
}

/* The context in *ctx with one more reference for the caller. */
static int hand_out(SSL_CTX *made, SSL_CTX **ctx)
{
    SSL_CTX_up_ref(made);
    *ctx = made;
    return 0;
}

int at_client_get_ssl_ctx(at_client_handle_t *h, struct qlnsat_scache_params_s *params,
                          int flags, SSL_CTX **ctx)
{
    /* With null params and flags 0 this is 1; with params and flags 0 it is 0; with params and
       AT_SSLCTX_KEEP_CACHE (2) it is 1 again. With both flags (6) it is 0, since the rebuild flag
       wins. */
    int keep = (params == NULL || (flags & AT_SSLCTX_KEEP_CACHE)) &&
               !(flags & AT_SSLCTX_REBUILD_CACHE);
    SSL_CTX *made;
    int rc;

    if (h == NULL || ctx == NULL)
        return QLNSAT_ERR_INVALIDARG;
    *ctx = NULL;
    /* The reference is taken under the handle lock: at_client_remove_scache frees the handle's
     * own reference under the write lock, never between our look and our reference. */
    if (keep) {
        if (QLNSAT_RLOCK(&h->tlock) != 0)
            return AT_ERR_PUT(AT_LIB_API, 0, QLNSAT_ERR_LOCKFAILED, "Unable to lock the handle");
        made = h->ssl_ctx;
        if (made != NULL)
            hand_out(made, ctx);
        QLNSAT_RELEASE(&h->tlock);
        /* The lock is already released, so made serves only as a null test here; the caller's
           reference was taken under the lock. */
        if (made != NULL)
            return 0;
    }
    if (QLNSAT_WLOCK(&h->tlock) != 0)
        return AT_ERR_PUT(AT_LIB_API, 0, QLNSAT_ERR_LOCKFAILED, "Unable to lock the handle");
    made = h->ssl_ctx;
    /* Checked again because another thread may have made the context between the release of the
       read lock and the taking of the write lock. */
    if (made != NULL && keep) {
        hand_out(made, ctx);
        QLNSAT_RELEASE(&h->tlock);
        return 0;
    }
    /* Only the cache is dropped when a context exists. The context stays, so references handed out
       earlier still name the same one as the handle's. */
    if (made != NULL) {
        drop_scache(h);
    } else {
        made = at_client_make_ssl_ctx(h);
        if (made == NULL) {
            QLNSAT_RELEASE(&h->tlock);
            return AT_ERR_PUT(AT_LIB_API, 0, AT_TLS_ERR_CONTEXT, "Unable to create ssl context");
        }
        __atomic_store_n(&h->ssl_ctx, made, __ATOMIC_RELEASE);
    }
    hand_out(made, ctx);
    /* Null after drop_scache, so a rebuild goes on to start a new cache; a cache still present is
       kept as it is. */
    if (h->scache != NULL) {
        QLNSAT_RELEASE(&h->tlock);
        return 0;
    }
    rc = atssl_init_scache(h, made, params, &h->scache);
    if (rc == QLNSAT_ERR_NOTFOUND || rc == AT_TLS_ERR_NOCACHE) {
        kqrlog_msg(QLNSAT_LOG_INFO, "SSL session cache not in use");
        at_err_clear();
        h->scache = NULL;
        rc = 0;
    } else if (rc != 0) {
        /* Differs from the case above only in the log level: TLS works without a session cache, so
           the error is cleared and the call succeeds. */
        kqrlog_msg(QLNSAT_LOG_ERROR, "Failed to initialize SSL session cache; err %d", rc);
        at_err_clear();
        h->scache = NULL;
        rc = 0;
    } else {
        rc = register_scache(h);
        /* A cache the credential manager did not accept is not kept, because the stores could not
           remove sessions from it. The context stays in the handle even though the call fails. */
        if (rc != 0) {
            AT_ERR_PUT(AT_LIB_API, 0, rc, "set_session_cache_cb_data");
            drop_scache(h);
        }
    }
    QLNSAT_RELEASE(&h->tlock);
    /* Gives back the reference hand_out took for the caller, not the handle's own. */
    if (rc != 0) {
        SSL_CTX_free(*ctx);
        *ctx = NULL;
    }
    return rc;
}

void at_client_remove_scache(at_client_handle_t *h)
{
    SSL_CTX *ctx;

    if (h == NULL || h->scache == NULL)
        return;
    if (QLNSAT_WLOCK(&h->tlock) != 0)
        return;
    drop_scache(h);
    /* SSL_CTX_free drops just the handle's reference, so callers still holding one can go on using
       the context. The next at_client_get_ssl_ctx makes a new one. */
    ctx = h->ssl_ctx;
    __atomic_store_n(&h->ssl_ctx, NULL, __ATOMIC_RELEASE);
    SSL_CTX_free(ctx);
    QLNSAT_RELEASE(&h->tlock);
}

/* Handle life */

int at_client_api_terminate(at_client_handle_t *h, int force)
{
    qlnsat_credmgr_t *cm;
    struct atssl_scache_s *cache;

    if (h == NULL)
        return 0;
    /* Kept before the data object may be forgotten: the manager outlives a default profile's
     * handle and must not keep the cache freed below. */
    cm = at_client_get_cred_mgr_ctx(h);
    /* A positive count means other initialisations still hold this handle, so nothing is freed
       yet; with force the count is 0 and the teardown goes ahead. */
    if (at_ms_athandle_fini(h, force) > 0)
        return 0;
    /* drop_scache would not do here: it finds the manager through own_obj, which
       at_ms_athandle_fini may have set to null. The manager saved above is used instead, and the
       registration still ends before the cache is freed. */
    cache = h->scache;
    h->scache = NULL;
    if (cache != NULL) {
        if (cm != NULL && cm->method != NULL && cm->method->set_session_cache_cb_data != NULL)
            cm->method->set_session_cache_cb_data(cm, NULL, NULL);
        atssl_free_scache(h, &cache);
    }
    if (h->protocol != NULL) {
        if (h->protocol->method != NULL && h->protocol->method->protocol_finalize != NULL)
            h->protocol->method->protocol_finalize(h->protocol);
        else
            at_free(h->protocol);
        h->protocol = NULL;
    }
    SSL_CTX_free(h->ssl_ctx);
    h->ssl_ctx = NULL;
    at_client_release_tls(h);
    __atomic_store_n(&h->shared_obj, NULL, __ATOMIC_RELEASE);
    at_ms_free_atdirs(h);
    at_ms_dataobj_free(h->own_obj);
    h->own_obj = NULL;
    /* A handle that failed early in at_client_api_init still has a zeroed lock, which must not be
       finalised. */
    if (h->tlock.method != NULL)
        qlnsat_tlock_t_finalize(0, &h->tlock);
    at_free(h);
    return 0;
}

static const char *text_or_null(const char *s)
{
    return s != NULL ? s : "<null>";
}

int at_client_api_init(at_client_handle_t **out, const qlnsat_profile_t *profile,
                       unsigned int flags)
{
    at_client_handle_t *h = NULL, *found = NULL;
    at_ms_dataobj_t *existing = NULL;
    SSL_CTX *ctx = NULL;
    char *dir;
    int is_default = 0, locked = 0;
    int rc;

    if (out == NULL)
        return RECORD(QLNSAT_ERR_INVALIDARG, "handle NULL");
    *out = NULL;
    rc = library_init();
    if (rc != 0)
        return RECORD(rc, "at_client_api_init");
    /* Runs before any profile configuration is known; logging is configured again below, once the
       data object supplies its local configuration. */
    ConfigureClientLogging(NULL, NULL, 1);
    dir = at_ms_validate_path(profile != NULL ? profile->kqr_data_dir : NULL, &is_default);
    if (dir == NULL) {
        RECORD(QLNSAT_ERR_PROFILEUSER, "Failed to validate the profile directory");
        /* The reference taken above goes back with the failure. */
        library_fini(NULL);
        return QLNSAT_ERR_PROFILEUSER;
    }
    kqrlog_msg(QLNSAT_LOG_INFO, "Initializing AT ");
    kqrlog_msg(QLNSAT_LOG_INFO, "(%s,%d) KQR_HOME_DIR = %s", AT_ERR_SOURCE, __LINE__,
               text_or_null(profile != NULL ? profile->kqr_home_dir : NULL));
    kqrlog_msg(QLNSAT_LOG_INFO, "(%s,%d) KQR_DATA_DIR = %s", AT_ERR_SOURCE, __LINE__, dir);
    kqrlog_msg(QLNSAT_LOG_INFO, "(%s,%d) KQR_USE_LIBPATH = %s", AT_ERR_SOURCE, __LINE__,
               text_or_null(profile != NULL ? profile->kqr_use_libpath : NULL));
    kqrlog_msg(QLNSAT_LOG_INFO, "(%s,%d) KQR_CATALOG_DIR=%s", AT_ERR_SOURCE, __LINE__,
               text_or_null(profile != NULL ? profile->kqr_catalog_dir : NULL));

    /* The look-up and, when needed, the whole making of the handle under the data lock: two
     * threads opening the same directory at once end up with the same data object and handle,
     * and no thread is handed a handle that is not complete yet. */
    rc = at_ms_lock();
    if (rc != 0) {
        RECORD(rc, "at_client_api_init");
        goto failed;
    }
    /* The failure path can be reached with or without the data lock, and this tells it whether to
       unlock. */
    locked = 1;
    rc = at_ms_get_athandle(&found, dir);
    if (rc == 0 && found != NULL) {
        /* The library reference from library_init is kept on this path too, so each successful
           call holds one, whether the handle is new or found. */
        at_ms_unlock();
        at_free(dir);
        kqrlog_msg(QLNSAT_LOG_INFO, "Successfully Initialized AT ");
        *out = found;
        return 0;
    }
    /* An object without a live handle (the default profile's) got the new handle's reference;
     * otherwise there is none for the directory yet. */
    if (rc == 0)
        at_ms_dataobj_search(&existing, dir);
    at_err_clear();
    /* Zeroed memory is what lets at_client_api_terminate take apart a handle at any stage of its
       making. */
    h = at_calloc(sizeof *h, NULL);
    if (h == NULL) {
        /* The reference was counted for a handle that now will not exist, and terminating a null
           handle below would not give it back. */
        if (existing != NULL)
            existing->refcount--;
        rc = RECORD(QLNSAT_ERR_NOMEM, "Unable to alloc at_client_handle_t");
        goto failed;
    }
    h->gbl_config = atconfig_get_global_config();
    if (h->gbl_config == NULL)
        kqrlog_msg(QLNSAT_LOG_INFO, "Operating with no global config. It's not an error");
    /* For the default directory this also fills shared_obj, so own_obj and shared_obj name the
       same object. If it yields nothing, the object found above is used, and failing that a new
       one is made. */
    if (is_default)
        h->own_obj = at_client_get_shared_context(h);
    if (h->own_obj == NULL)
        h->own_obj = existing;
    if (h->own_obj == NULL) {
        rc = at_ms_dataobj_init(&h->own_obj, dir, h->gbl_config);
        if (rc != 0) {
            RECORD(rc, "at_client_api_init");
            goto failed;
        }
    }
    /* Later initialisations for this directory find the handle through this link. */
    h->own_obj->owner = h;
    ConfigureClientLogging(NULL, h->own_obj->lcl_config, 0);
    h->protocol = get_at_protocol();
    /* Without an administration context the type is 0 for any profile; with one, the default
       profile gives 1 and an explicit directory gives 2. */
    if (h->own_obj->admin == NULL)
        h->broker_type = AT_BROKER_TYPE_NONE;
    else
        h->broker_type = is_default ? AT_BROKER_TYPE_SHARED : AT_BROKER_TYPE_OWN;
    rc = at_ms_set_atdirs(h, profile, dir);
    if (rc != 0) {
        RECORD(rc, "Unable to copy the handle's directories");
        goto failed;
    }
    /* Has to come before at_client_get_ssl_ctx, which takes this lock. */
    rc = qlnsat_tlock_t_initialize(0, &h->tlock);
    if (rc != 0) {
        RECORD(rc, "at_client_api_init");
        goto failed;
    }
    /* The context and, when configured, the session cache, which is registered with the
     * profile's credential manager as it is made. */
    rc = at_client_get_ssl_ctx(h, NULL, 0, &ctx);
    if (rc != 0) {
        RECORD(rc, "at_client_api_init");
        goto failed;
    }
    SSL_CTX_free(ctx); /* the handle keeps its own */
    at_fips_apply(h, flags);
    at_ms_unlock();
    at_free(dir);
    kqrlog_msg(QLNSAT_LOG_INFO, "Successfully Initialized AT ");
    *out = h;
    return 0;
failed:
    /* Forced, so the reference count cannot keep a half-built handle alive, and done before the
       data lock is released, so that no other thread finds it through the table meanwhile. A null
       handle is ignored. */
    at_client_api_terminate(h, 1);
    if (locked)
        at_ms_unlock();
    at_free(dir);
    library_fini(NULL);
    return rc;
}

qlnsat_credmgr_t *credmgr_get_process_shared(void)
{
    /* With no handle to cache in, each call looks the default profile's object up and makes it if
       there is none. */
    return at_client_get_shared_cred_mgr_ctx(NULL);
}
