/*
 * The library handle and the per-profile data objects behind it.
 *
 * A handle binds a profile directory to the objects that work on it. Those of one profile
 * directory live once per process in a data object: the local configuration, the credential
 * manager and the broker-administration context. Data objects are kept, reference counted, in
 * a table registered under DATA_OBJS_KEY and guarded by one process-wide data lock; two paths
 * naming the same directory (through a symbolic link, say) are the same data object, and every
 * initialisation for a directory that has one returns the handle that owns it with one more
 * reference. The data object of the default profile directory is never removed by a handle: it
 * lives until the library is finalised, and a later initialisation for it makes a new owner.
 *
 * Each handle owns its protocol object, TLS context and session cache; the session cache is
 * registered with the profile's credential manager for as long as it exists, and the
 * registration is taken back before the cache is freed. Members are written during
 * initialisation and termination only, except the TLS context and cache (under the handle's
 * thread lock) and the cached shared data object (under the data lock). The accessors take no
 * lock; a handle must not be terminated while another thread still uses it.
 *
 * Failures push records under library 11 (functions 239 and 300 to 302).
 */
#ifndef AT_CLIENT_HANDLE_H
#define AT_CLIENT_HANDLE_H

#include <openssl/ssl.h>

#include "client/api/at_credmgr_iface.h"
#include "client/api/at_protocol_iface.h"
#include "client/atconfig/atconfig.h"
#include "client/brokeradmin/atadmin.h"
#include "client/common/at_string.h"
#include "client/osd/at_os.h"
#include "client/utils/qlnsat_lock.h"
#include "qlnsat_init.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Broker types of a handle. */
enum {
    AT_BROKER_TYPE_NONE = 0,   /* the profile has no broker administration */
    AT_BROKER_TYPE_SHARED = 1, /* the handle works on the shared default profile */
    AT_BROKER_TYPE_OWN = 2     /* the handle's own profile is a broker profile */
};

/* Initialisation flags of qlnsAtInitEx. */
enum {
    AT_INIT_FORCE_FIPS = 1,
    AT_INIT_HOME_ONLY = 2,
    AT_INIT_IGNORE_STORED_FIPS = 4
};

/* Flags of at_client_get_ssl_ctx. */
enum {
    AT_SSLCTX_KEEP_CACHE = 2,   /* with cache parameters: keep the present cache */
    AT_SSLCTX_REBUILD_CACHE = 4 /* free the cache and start it again */
};

typedef struct at_ms_dataobj_s {
    at_string_t path;           /* the profile directory */
    atconfig_t *lcl_config;
    qlnsat_credmgr_t *credmgr;
    atadmin_t *admin;           /* null unless a broker profile */
    int refcount;
    struct at_client_handle_s *owner; /* the handle last made for it; null after it ended */
    int is_default;             /* the default profile's: stays until the library ends */
} at_ms_dataobj_t;

typedef struct at_client_handle_s {
    atconfig_t *gbl_config;     /* may be null */
    at_ms_dataobj_t *shared_obj; /* the default profile's object, cached on demand */
    at_ms_dataobj_t *own_obj;    /* the same as shared_obj for a handle without data dir */
    at_dirs_t dirs;              /* data_dir holds the validated profile directory */
    at_protocol_t *protocol;
    SSL_CTX *ssl_ctx;
    struct atssl_scache_s *scache;
    int broker_type;
    qlnsat_tlock_t tlock;        /* guards ssl_ctx and scache */
} at_client_handle_t;

/* Handle life */

/* Makes (or finds) the handle of a profile: 0 with *handle, or an error code with *handle null.
 * Takes one library reference, which a failure gives back. */
int at_client_api_init(at_client_handle_t **handle, const qlnsat_profile_t *profile,
                       unsigned int flags);
/* Drops one reference; the last (or force) frees the handle. 0. */
int at_client_api_terminate(at_client_handle_t *handle, int force);

/* Accessors (a null handle gives null or 0) */

qlnsat_credmgr_t *at_client_get_cred_mgr_ctx(at_client_handle_t *h);
atadmin_t *at_client_get_broker_admin_ctx(at_client_handle_t *h);
atconfig_t *at_client_get_lcl_cfg_ctx(at_client_handle_t *h);
atconfig_t *at_client_get_shared_lcl_cfg_ctx(at_client_handle_t *h);
atconfig_t *at_client_get_gbl_cfg_ctx(at_client_handle_t *h);
/* The own data object's configuration, else the cached shared one's. */
atconfig_t *at_client_get_config(void *handle);
/* The default profile's data object, found or made (with no reference added) and cached in the
 * handle; h may be null. */
at_ms_dataobj_t *at_client_get_shared_context(at_client_handle_t *h);
qlnsat_credmgr_t *at_client_get_shared_cred_mgr_ctx(at_client_handle_t *h);
atadmin_t *at_client_get_shared_broker_admin_ctx(at_client_handle_t *h);
atadmin_t *at_client_get_broker_admin_ctx_by_type(at_client_handle_t *h);
int at_client_get_broker_type(at_client_handle_t *h, int *type);
/* Only 1 and 2 are accepted (0x6002 otherwise, the type unchanged). */
int at_client_set_broker_type(at_client_handle_t *h, int type);
at_dirs_t *at_ms_get_atdirs(at_client_handle_t *h);
/* The directory record for the install-path search of a handle given as an opaque pointer. */
const at_dirs_t *at_client_handle_get_dirs(void *handle);
struct atssl_scache_s *at_client_get_ssl_scache(at_client_handle_t *h);

/* TLS context and session cache */

/* The handle's TLS context in *ctx, made on first use together with the session cache, with a
 * reference of the caller's own (SSL_CTX_free it when done): at_client_remove_scache may free
 * the handle's reference at any time. With cache parameters (and not AT_SSLCTX_KEEP_CACHE) or
 * with AT_SSLCTX_REBUILD_CACHE the cache is started again and the context stays. A cache that
 * cannot be started leaves the handle without one (0 is returned). 0; 0x6002; 0x700C the
 * context cannot be made; the registration's code (*ctx null on every failure). */
int at_client_get_ssl_ctx(at_client_handle_t *h, struct qlnsat_scache_params_s *params,
                          int flags, SSL_CTX **ctx);
/* Frees the session cache and the TLS context when the handle has a cache. */
void at_client_remove_scache(at_client_handle_t *h);
/* The callback the certificate stores call with the registered cache. */
int fn_delete_sessions_cb(void *cache, X509 *cert, int flags);

/* Data-object table */

int at_ms_dhash_init(void);
/* Registry cleanup of the table: frees every data object and the data lock. */
int at_ms_dhash_fini(void *table);
/* The validated profile directory of a data directory (null or empty: the default one) as a
 * new block, or null; *is_default tells which. */
char *at_ms_validate_path(const char *data_dir, int *is_default);
/* The data object of the path (0x6016 when none; 0x6303; the registry's code). */
int at_ms_dataobj_search(at_ms_dataobj_t **out, const char *path);
/* The owning handle of the path's data object with one more reference (null owner: none); with
 * a null path the first object's. 0; 0x6016; 0x6303; the registry's code. */
int at_ms_get_athandle(at_client_handle_t **out, const char *path);
/* A new data object for the profile directory, added to the table (an object already there for
 * the same directory is returned instead). */
int at_ms_dataobj_init(at_ms_dataobj_t **out, const char *profile_dir, atconfig_t *gbl_config);
int at_ms_dataobj_free(at_ms_dataobj_t *obj);
/* Drops the handle's reference to its data object; the references left (0 with force). When
 * none are left the handle's link to the object ends: an object that stays in the table (the
 * default profile's, or one another handle owns) is forgotten (own_obj null), any other is taken
 * out of the table for the handle to free. */
int at_ms_athandle_fini(at_client_handle_t *h, int force);
int at_ms_set_atdirs(at_client_handle_t *h, const qlnsat_profile_t *profile,
                     const char *profile_dir);
void at_ms_free_atdirs(at_client_handle_t *h);

/* The data lock, taken across a look-up and a creation so that one profile directory never gets
 * two data objects. 0 or 0x6303. */
int at_ms_lock(void);
void at_ms_unlock(void);

#ifdef __cplusplus
}
#endif

#endif /* AT_CLIENT_HANDLE_H */
