/*
 * The handle's TLS context as the library handle sees it while the TLS layer's handle binding
 * is not part of the build. A handle still gets a context, but one that trusts no certificate
 * and insists on verifying its peer, so nothing made with it can ever complete a handshake. The
 * TLS layer's definitions replace these (these are weak); the session cache has no stand-in.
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
