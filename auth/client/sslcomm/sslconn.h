/*
 * The secure-connection object and the handshake drivers behind the exported qlnsAtSecConn...
 * functions. A connection binds one SSL object to the handle's shared context (or a private
 * one), the caller's credential and a service type; it is used by one thread at a time.
 */
#ifndef SSLCONN_H
#define SSLCONN_H

#include <openssl/ssl.h>

#include "client/sslcomm/sslcomm_handle.h"
#include "qlnsat_sslconn.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Internal step results (mapped by the drivers to the API's codes). */
enum {
    SSLCOMM_ERR_EWB_READ = -2,
    SSLCOMM_ERR_EWB_WRITE = -3,
    SSLCOMM_ERR_BAD_SESSION_HANDLE = 4,
    SSLCOMM_ERR_BAD_SOCKET = 5,
    SSLCOMM_ERR_NO_PEER_CERT = 6,
    SSLCOMM_ERR_SESSION_CLOSED = 7,
    SSLCOMM_ERR_IO = 8,
    SSLCOMM_ERR_QLNS_VERIFY_FAIL = 13,
    SSLCOMM_ERR_PRIVKEY = 17,
    SSLCOMM_ERR_SET_CIPHER_LIST = 18,
    SSLCOMM_ERR_SET_FD = 19,
    SSLCOMM_ERR_DH = 20
};

/* Client session record: what the session cache offered for this connection (filled by the
 * session cache when it exists). */
typedef struct sslconn_csinfo_s {
    char *peer_key;
    int peer_key_len;
    unsigned char session_id[32];
    unsigned int session_id_len;
    SSL_SESSION *session;
    void *cache_node;
} sslconn_csinfo_t;

struct sslconn_s {
    at_tls_handle_t *handle;
    SSL_CTX *context;
    int context_is_shared;
    SSL *tls;
    X509 *peer_cert;
    int service_mask;
    int peer_not_verified;
    int key_kind;
    int lhc;
    sslconn_csinfo_t *csinfo;
    int registered;
    qlnsat_comm_extn_t *extns;
    unsigned int extn_count;
    int flags;
    int is_client;
    int role_set; /* accept or connect state given to the TLS object */
    STACK_OF(X509) *jit_chain; /* the chain a just-in-time verification of the peer verified
                                * through (owned), else null */
    unsigned long ticket_generation; /* the session cache's ticket material this handshake
                                      * has checked (0: none yet) */
};

sslconn_t *sslconn_new(at_tls_handle_t *h, int flags, int *rc);
void sslconn_delete(sslconn_t *c);
int sslconn_initialize(sslconn_t *c, const char *credential, int mask, qlnsat_comm_extn_t *ex,
                       unsigned int count, int flags, int client);
int sslconn_masktoservice(sslconn_t *c);
int sslconn_setfd(sslconn_t *c, int fd);
int sslconn_accept(sslconn_t *c);
int sslconn_connect(sslconn_t *c);
int sslconn_recv(sslconn_t *c, void *buf, int n);
int sslconn_send(sslconn_t *c, const void *buf, int n);
int sslconn_close(sslconn_t *c);
int sslconn_unidirclose(sslconn_t *c);
int sslconn_getpeercertificate(sslconn_t *c, qlnsat_credential_t *peer);
sslconn_t *sslconn_get_ex_data(SSL *tls);
/* Frees the handle's decoded own credentials (at_tls_handle_fini). */
void sslconn_free_cred_cache(at_tls_handle_t *h);

int sslAccept(at_tls_handle_t *h, int fd, const char *credential, int mask,
              qlnsat_comm_extn_t *ex, unsigned int count, int flags, sslconn_t **conn,
              qlnsat_credential_t *peer);
int sslConnect(at_tls_handle_t *h, int fd, const char *credential, int mask, const char *peer_name,
               qlnsat_comm_extn_t *ex, unsigned int count, int flags, sslconn_t **conn,
               qlnsat_credential_t *peer);
/* What a client asks of the server beyond verification: a broker or root-broker certificate,
 * and a certificate naming the host it dialled (subject alternative name, else common name). */
typedef struct sslconn_expect_s {
    int broker;       /* non-zero: the leaf must be an authentication or root broker's */
    const char *host; /* null: any host */
} sslconn_expect_t;

/* sslConnect with the expected server identity; a server that is not it gives 0x7004. */
int sslConnectExpect(at_tls_handle_t *h, int fd, const char *credential, int mask,
                     const char *peer_name, const sslconn_expect_t *expect,
                     qlnsat_comm_extn_t *ex, unsigned int count, int flags, sslconn_t **conn,
                     qlnsat_credential_t *peer);

int sslPending(sslconn_t *c);

/* The preparation of the TLS object of a connection made with QLNSAT_CONN_STATELESS, run once
 * the socket is attached and before the first handshake step; registered by the
 * connection-information module, which is the one that knows what that mode needs. Without a
 * registered preparation such a connection is refused. The function returns 0 or a code. */
typedef int (*sslconn_stateless_prep_fn)(SSL *tls);
void sslconn_set_stateless_prep(sslconn_stateless_prep_fn fn);

/* Accessors; sslconn_getfd gives 4 without TLS object. */
SSL *sslconn_getsslobject(sslconn_t *c);
X509 *sslconn_peercertificate(sslconn_t *c);
int sslconn_getservicemask(sslconn_t *c);
int sslconn_getfd(sslconn_t *c);

/* The session cache records the session it offered for a client connection (one reference of
 * the session is taken over) and forgets it again. 0, or 0x6002 / 0x6003. */
int sslconn_set_csinfo(sslconn_t *c, SSL_SESSION *session, void *cache_node);
int sslconn_remove_csinfo(sslconn_t *c);

/* Frees the calling thread's OpenSSL state when it stops using the library. */
int sslRemoveState(void *thread_id);

/* The server-name callback of every context (acts only for connections given an extension). */
int qlnsat_comm_extn_sni_callback(SSL *tls, int *alert, void *arg);

/* The service mask of a service type (taken modulo 32). */
static inline int sslconn_mask_of(unsigned int service_type) { return 1 << (service_type % 32); }

#ifdef __cplusplus
}
#endif

#endif /* SSLCONN_H */
