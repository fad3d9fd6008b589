/*
 * The TLS context of a library handle and the verification of peers: the context is built
 * from the handle's TLS settings and trust directories; verify_callback decides each
 * certificate of a peer's chain, retrying failures against a store built for the moment
 * (JITVerify) from the trusted and system directories or, for a local-host peer, from its
 * local-host credential file.
 */
#ifndef SSLCTXMGR_H
#define SSLCTXMGR_H

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "client/sslcomm/sslcomm_handle.h"

#ifdef __cplusplus
extern "C" {
#endif

#define AT_CLIENT_SECTION "Security\\Authentication\\Client"
#define AT_SSL_SECTION "SSL"
#define AT_TRUST_REFRESH_SECTION "TrustRefresh"
#define AT_DEFAULT_CIPHER_SUITE "HIGH:MEDIUM:!eNULL:!aNULL:!SSLv2"

/* A new context, or null (0x606D pushed). h may be null: defaults, no trust directory. */
SSL_CTX *sslctxhandler_getctxobject(at_tls_handle_t *h);

/* The context for the connections of h: those made with h (at_tls_get_context) and those made
 * without a handle of their own, for which h is the process's default handle (may be null);
 * with one new reference for the caller, or null (0x606D pushed). One context per handle is
 * kept and shared by these connections (the credential goes on each connection's TLS object,
 * from the handle's decoded credentials); it is built again, for the next connection, as soon as anything it was built from differs: the trust directories and
 * each file in them, OpenSSL's default trust file and directories, the start or end of the
 * handle's session cache (whose callbacks it carries), or the settings (cipher suite, AllowV2,
 * the use and place of the system trust directory), which are read again whenever the handle's
 * or the global configuration file changed. Safe to call from several threads. */
SSL_CTX *sslctxhandler_get_cached_ctx(at_tls_handle_t *h);
/* The session counters of every context kept for h so far, summed: connect, connect_good,
 * accept, accept_good and hits (SSL_CTX_sess_...); zeros when none is kept. A connection still
 * running on a context when it is replaced is counted only as far as it had come. */
void sslctxhandler_session_counters(at_tls_handle_t *h, long counters[5]);
/* Forgets the contexts kept for h (at_tls_handle_fini); connections keep their references. */
void sslctxhandler_forget_cached_ctx(at_tls_handle_t *h);
/* The 16-byte digest of the trust and settings a kept context was built with, for binding a
 * session to it; zeros for any other context (one made for a single connection). */
void sslctxhandler_trust_digest(const SSL_CTX *ctx, unsigned char digest[16]);

/* 0 registers the library's ex_data slots (0 or -1); 1, 2, 3 the SSL, SSL_CTX and
 * SSL_SESSION slots (-1 when not registered); anything else -1. */
int sslutl_get_at_data_index(int query);

int verify_callback(int ok, X509_STORE_CTX *store_ctx);
int JITVerify(at_tls_handle_t *h, X509 *cert, STACK_OF(X509) *untrusted, int skip_refresh,
              int conn_flags);
/* JITVerify that also hands out, when it verified the certificate, the chain it verified
 * through (the certificate first, the trust anchor last; freed with sk_X509_pop_free), else
 * null. chain may be null. */
int JITVerifyChain(at_tls_handle_t *h, X509 *cert, STACK_OF(X509) *untrusted, int skip_refresh,
                   int conn_flags, STACK_OF(X509) **chain);
int chk_refresh(at_tls_handle_t *h);

/* Settings below AT_CLIENT_SECTION\section: type 0 text (result an at_string_t *), type 1
 * dword (result an int *). */
int atssl_get_keyval(at_tls_handle_t *h, const char *section, const char *name, int type,
                     void *result);
int atssl_set_keyval(at_tls_handle_t *h, const char *section, const char *name, int type,
                     const void *value);
int atssl_check_n_set_intval(at_tls_handle_t *h, const char *section, const char *name,
                             int defval);

int my_credmgr_get_trusted_store_directory(at_tls_handle_t *h, at_string_t *out);
int my_credmgr_get_use_system_default_trust_dir(at_tls_handle_t *h);
int my_certstore_get_sys_def_certstore_directory(at_tls_handle_t *h, at_string_t *out);
int my_credmgr_get_clock_skew_tolerance(at_tls_handle_t *h);

/* Adds every certificate of the PEM files of dir to store (store files are named by the old
 * subject hash, which OpenSSL's hashed lookup does not use). 0, or -1 when dir cannot be
 * listed. */
int sslutl_load_cert_dir(X509_STORE *store, const char *dir);

#ifdef __cplusplus
}
#endif

#endif /* SSLCTXMGR_H */
