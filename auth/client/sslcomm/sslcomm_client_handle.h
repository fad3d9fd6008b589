/*
 * The TLS part of library handles. at_client_make_ssl_ctx (at_credmgr_iface.h) binds a handle
 * to an at_tls_handle_t over the handle's local configuration and its own and the process's
 * shared credential manager, registers the resolver through which the exported connection
 * functions find that record, and makes the first bound handle the default one; the handle's
 * context is the record's shared context (one more reference). at_client_release_tls ends the
 * binding when the handle is freed. The bindings are kept under one process-wide lock.
 */
#ifndef SSLCOMM_CLIENT_HANDLE_H
#define SSLCOMM_CLIENT_HANDLE_H

#include "client/sslcomm/sslcomm_handle.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The TLS record bound to a library handle, or null when it has none. */
at_tls_handle_t *at_client_tls_handle(void *api_handle);
/* The library handle a TLS record is bound to, or null. */
void *at_client_tls_owner(const at_tls_handle_t *tls);

#ifdef __cplusplus
}
#endif

#endif /* SSLCOMM_CLIENT_HANDLE_H */
