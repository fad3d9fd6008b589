/*
 * The handle's TLS context and session cache as the library handle sees them while the TLS
 * layer's handle binding and session cache are not part of the build. A handle still gets a
 * context, but one that trusts no certificate and insists on verifying its peer, so nothing
 * made with it can ever complete a handshake; no session cache is started. The TLS layer's
 * definitions replace these (these are weak).
 */
#include <openssl/ssl.h>

#include "client/api/at_credmgr_iface.h"
#include "client/common/at_error.h"
#include "qlnsat_errors.h"

__attribute__((weak)) SSL_CTX *at_client_make_ssl_ctx(struct at_client_handle_s *handle)
{
    SSL_CTX *ctx = SSL_CTX_new(TLS_method());

    (void)handle;
    if (ctx == NULL) {
        AT_ERR_PUT(AT_LIB_SSL, 0, QLNSAT_ERR_TLSINIT, "ssl context creation failed");
        return NULL;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, NULL);
    return ctx;
}

__attribute__((weak)) void at_client_release_tls(struct at_client_handle_s *handle)
{
    (void)handle; /* nothing is kept for a handle here */
}

__attribute__((weak)) int atssl_init_scache(struct at_client_handle_s *handle, SSL_CTX *ctx,
                                            struct qlnsat_scache_params_s *params,
                                            struct atssl_scache_s **cache)
{
    (void)handle;
    (void)ctx;
    (void)params;
    if (cache != NULL)
        *cache = NULL;
    return AT_TLS_ERR_NOCACHE;
}

__attribute__((weak)) int atssl_free_scache(struct at_client_handle_s *handle,
                                            struct atssl_scache_s **cache)
{
    (void)handle;
    if (cache != NULL)
        *cache = NULL; /* none is ever started here */
    return 0;
}

__attribute__((weak)) int atssl_delete_sessions(void *cache, X509 *cert, int flags)
{
    (void)cache;
    (void)cert;
    (void)flags;
    return 0;
}
