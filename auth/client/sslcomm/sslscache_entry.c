/*
 * The session cache's entry points for the library handle and the certificate stores.
 */
#include "client/sslcomm/sslscache.h"

int atssl_init_scache(struct at_client_handle_s *handle, SSL_CTX *ctx,
                      struct qlnsat_scache_params_s *params, struct atssl_scache_s **cache)
{
    return sslsess_cache_start(handle, ctx, params, cache);
}

int atssl_free_scache(struct at_client_handle_s *handle, struct atssl_scache_s **cache)
{
    return sslsess_cache_stop(handle, cache);
}

int atssl_delete_sessions(void *cache, X509 *cert, int flags)
{
    return sslsess_delete_cert_sessions(cache, cert, flags);
}
