/*
 * Secure connections: mutually authenticated TLS over a socket the caller has already
 * connected or accepted. The caller drives the handshake (on a non-blocking socket by calling
 * the same function again with the same connection handle after 0x7011 / 0x7012), then reads,
 * writes and closes. The library never opens or closes the socket.
 *
 * Ownership: the connection belongs to the caller from the first handshake call that sets it
 * until a close function releases it and sets the caller's handle to null. The peer credential
 * (the peer's leaf certificate as PEM) is the caller's, freed with qlnsAtFree.
 *
 * A connection is used by one thread at a time; connections of one library handle share its
 * TLS context.
 */
#ifndef QLNSAT_SSLCONN_H
#define QLNSAT_SSLCONN_H

#include "qlnsat_cert.h"
#include "qlnsat_export.h"

QLNSAT_BEGIN_DECLS

typedef struct sslconn_s sslconn_t;

/* The connection information of the stateless mode (qlnsAtSecConnGetConnInfo and the other
 * ...ConnInfo functions): the record-layer state of a connection, handed between processes in
 * its serialised form. Its layout is the library's; callers hold it by pointer only and free it
 * with qlnsAtFree. */
typedef struct qlnsat_conn_info_s qlnsat_conn_info_t;

/* Service types (the service_type argument, taken modulo 32). */
enum {
    QLNSAT_SVC_MUTUAL = 0,      /* peer required and verified */
    QLNSAT_SVC_NO_VERIFY = 1,   /* encrypted, peer not verified */
    QLNSAT_SVC_NULL_CIPHER = 2, /* authenticated, not encrypted */
    QLNSAT_SVC_DH = 3,          /* Diffie-Hellman; anonymous without a credential */
    QLNSAT_SVC_OPTIONAL = 4     /* peer verified when it sends a certificate; failure tolerated */
};

/* Connection flags of the Ex functions. */
#define QLNSAT_CONN_NO_TRUST_REFRESH 0x1
#define QLNSAT_CONN_NO_SESSION 0x2
#define QLNSAT_CONN_RELOAD_SCACHE 0x4
/* The connection is made to be handed over later as connection information: TLS 1.0 with the
 * record-layer suites the stateless mode can carry (block ciphers in CBC mode or no cipher, with
 * an HMAC), no renegotiation, and a record-layer observer of its own. */
#define QLNSAT_CONN_STATELESS 0x8

/* Results of the TLS layer. */
#define QLNSAT_ERR_SSL_FAILED 0x7002
#define QLNSAT_ERR_SSL_RETRY 0x7003
#define QLNSAT_ERR_SSL_PEER_NOT_VERIFIED 0x7004
#define QLNSAT_ERR_SSL_SESSION_CLOSED 0x7005
#define QLNSAT_ERR_SSL_IO 0x7006
#define QLNSAT_ERR_SSL_NOCONN 0x7009
#define QLNSAT_ERR_SSL_REGISTER 0x700A
#define QLNSAT_ERR_SSL_CONTEXT 0x700C
#define QLNSAT_ERR_SSL_WANT_READ 0x7011
#define QLNSAT_ERR_SSL_WANT_WRITE 0x7012

/* One communication extension; only type 1 (server name indication) exists. */
#define QLNSAT_COMM_EXTN_SNI 1
typedef struct qlnsat_sni_request_s {
    int type;
    const char *server_name;
    int reserved;
    void *app_context;
} qlnsat_sni_request_t;
typedef int (*qlnsat_comm_extn_cb_t)(qlnsat_sni_request_t *request, void **at_handle,
                                     qlnsat_credential_t *credential, int reserved);
typedef struct qlnsat_comm_extn_s {
    int type;
    char *data;                     /* client: the server name to send */
    qlnsat_comm_extn_cb_t callback; /* server only */
    void *app_context;              /* server only */
} qlnsat_comm_extn_t;

QLNSAT_API int qlnsAtConnLibraryInit(void);
QLNSAT_API int qlnsAtConnLibraryShutdown(void);

QLNSAT_API int qlnsAtSecConnAccept(int fd, const qlnsat_credential_t credential,
                                   unsigned int service_type, sslconn_t **conn,
                                   qlnsat_credential_t *peer);
QLNSAT_API int qlnsAtSecConnAcceptEx(void *at_handle, int fd, const qlnsat_credential_t credential,
                                     unsigned int service_type, int flags, sslconn_t **conn,
                                     qlnsat_credential_t *peer);
QLNSAT_API int qlnsAtSecConnConnect(int fd, const qlnsat_credential_t credential,
                                    unsigned int service_type, sslconn_t **conn,
                                    qlnsat_credential_t *peer);
QLNSAT_API int qlnsAtSecConnConnectEx(void *at_handle, int fd,
                                      const qlnsat_credential_t credential,
                                      unsigned int service_type, const char *peer_name, int flags,
                                      sslconn_t **conn, qlnsat_credential_t *peer);

QLNSAT_API int qlnsAtSecConnAcceptWithCommExtn(void *at_handle, int fd,
                                               const qlnsat_credential_t credential,
                                               unsigned int service_type,
                                               qlnsat_comm_extn_t *extns, int count,
                                               int extn_flags, sslconn_t **conn,
                                               qlnsat_credential_t *peer);
QLNSAT_API int qlnsAtSecConnConnectWithCommExtn(void *at_handle, int fd,
                                                const qlnsat_credential_t credential,
                                                unsigned int service_type, const char *peer_name,
                                                qlnsat_comm_extn_t *extns, int count, int flags,
                                                sslconn_t **conn, qlnsat_credential_t *peer);

QLNSAT_API int qlnsAtSecConnRead(sslconn_t *conn, void *buffer, int n);
QLNSAT_API int qlnsAtSecConnWrite(sslconn_t *conn, const void *buffer, int n);
QLNSAT_API int qlnsAtSecConnReadEx(sslconn_t *conn, void *buffer, int n, int reserved, int *read);
QLNSAT_API int qlnsAtSecConnWriteEx(sslconn_t *conn, const void *buffer, int n, int *written);

QLNSAT_API int qlnsAtSecConnClose(sslconn_t **conn);
QLNSAT_API int qlnsAtSecConnCloseEx(sslconn_t **conn, int unidirectional);
QLNSAT_API int qlnsAtSecConnUnidirClose(sslconn_t **conn);
QLNSAT_API int qlnsAtDataPending(sslconn_t *conn);
QLNSAT_API int qlnsAtSecConnSetSocket(sslconn_t *conn, int fd);

QLNSAT_END_DECLS

#endif /* QLNSAT_SSLCONN_H */
