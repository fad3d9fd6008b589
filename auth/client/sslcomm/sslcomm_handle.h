/*
 * The part of a library handle that the TLS layer uses: the handle's configuration (TLS
 * settings below "Security\Authentication\Client"), the credential sources that hand the layer
 * its own key and its trust anchors, an optional trust refresh, the shared TLS context and the
 * hook for the session cache.
 *
 * The credential manager of a profile implements at_tls_credsrc_ops_t; the library handle
 * embeds one at_tls_handle_t, calls at_tls_handle_init when it is made and at_tls_handle_fini
 * when it is terminated, and registers a resolver so that the exported functions, which take
 * the caller's handle pointer, reach it. Tests fill the record directly.
 *
 * Thread safety: at_tls_get_context may be called from several threads; a context is
 * read-only once made, and one built again replaces it for later connections only. The
 * credential sources lock themselves.
 */
#ifndef SSLCOMM_HANDLE_H
#define SSLCOMM_HANDLE_H

#include <openssl/ssl.h>
#include <pthread.h>

#include "client/atconfig/atconfig.h"
#include "client/common/at_string.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Kinds of own private key, chosen from the own certificate's type. */
enum { AT_TLS_KEY_USER = 0, AT_TLS_KEY_ROOT_BROKER = 1, AT_TLS_KEY_AUTH_BROKER = 2 };

/* What the TLS layer needs of a credential manager. Results are 0 or a library code unless
 * said otherwise; texts go into the caller's string, keys are new references. */
typedef struct at_tls_credsrc_ops_s {
    int (*get_trusted_store_directory)(void *self, at_string_t *out);
    /* 1 when the system default trust directory is trusted too, 0 when not, or a code */
    int (*get_use_system_default_trust_dir)(void *self);
    int (*get_sys_store_directory)(void *self, at_string_t *out);
    /* ValidAfterExpiry in seconds (0 when absent) */
    int (*get_clock_skew_tolerance)(void *self);
    int (*get_privkey)(void *self, int kind, EVP_PKEY **out);
    /* The path of the local-host credential file of (owner, domain) when the file belongs to
     * owner; a code otherwise. Null slot: local-host peers are never verified. */
    int (*check_LHC_owner)(void *self, const char *owner, const char *domain, at_string_t *path);
} at_tls_credsrc_ops_t;

typedef struct at_tls_credsrc_s {
    const at_tls_credsrc_ops_t *ops; /* null: no credential manager */
    void *self;
} at_tls_credsrc_t;

struct at_tls_handle_s;
struct sslconn_s;

/* The hook a session cache fills later: the context is handed over once it is made, and
 * connections ask for the cache's mode (0: off); a client connection is offered a cached
 * session for its peer name before its first handshake step (offer may be null). */
typedef struct at_tls_scache_hook_s {
    void *cache;
    int (*mode)(void *cache);
    void (*context_made)(void *cache, SSL_CTX *ctx);
    int (*offer)(struct at_tls_handle_s *h, struct sslconn_s *conn, const char *peer_name);
} at_tls_scache_hook_t;

typedef struct at_tls_handle_s {
    atconfig_t *config;              /* the handle's local configuration; may be null */
    at_tls_credsrc_t credmgr;        /* the profile's own credential manager */
    at_tls_credsrc_t shared_credmgr; /* the machine-wide one (local-host credentials) */
    /* Runs a trust refresh; null: none. 0 on success. */
    int (*refresh_trust)(struct at_tls_handle_s *h);
    at_tls_scache_hook_t scache;
    /* private below */
    pthread_mutex_t lock;
    void *cred_cache; /* own credentials already decoded, with their keys */
    int initialized;
} at_tls_handle_t;

/* Set-up and tear-down by the library handle; fini forgets the kept context (connections that
 * still use it keep their own references). */
int at_tls_handle_init(at_tls_handle_t *h);
void at_tls_handle_fini(at_tls_handle_t *h);

/* The handle's context getter: the handle's kept context (sslctxhandler_get_cached_ctx: built
 * again for the next connection whenever its trust, settings or session cache changed) with one
 * new reference for the caller, or 0x700C when it cannot be made. */
int at_tls_get_context(at_tls_handle_t *h, int flags, SSL_CTX **out);

/* Maps the handle pointer of the exported functions to its TLS part; without a resolver the
 * pointer is taken to be an at_tls_handle_t itself. */
typedef at_tls_handle_t *(*at_tls_handle_resolver_t)(void *api_handle);
void at_tls_set_handle_resolver(at_tls_handle_resolver_t fn);
at_tls_handle_t *at_tls_resolve_handle(void *api_handle);

/* The process's first initialised handle, used by connections made without one. */
void at_tls_set_default_handle(at_tls_handle_t *h);
at_tls_handle_t *at_tls_default_handle(void);

#ifdef __cplusplus
}
#endif

#endif /* SSLCOMM_HANDLE_H */
