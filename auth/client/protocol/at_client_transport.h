/*
 * The client transport: one connection to an authentication broker, made directly over TCP or
 * through the port-sharing exchange, secured with the TLS client handshake (retried on
 * would-block results until the connect time-out), and then read and written packet by packet
 * through the message transport.
 *
 * A transport belongs to the proxy that made it and is used by one thread at a time. It owns
 * its secure connection, socket, exchange handle and message transport; finalize releases them
 * all and frees the record.
 */
#ifndef AT_CLIENT_TRANSPORT_H
#define AT_CLIENT_TRANSPORT_H

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "znx_c/znx_c.h"
#include "client/common/at_string.h"
#include "client/msgtransport/msg_transport.h"
#include "client/utils/at_sock.h"
#include "qlnsat_sslconn.h"

#ifdef __cplusplus
extern "C" {
#endif

struct at_client_handle_s;

/* Connect modes. Every mode but trust set-up verifies the broker: its certificate must be a
 * broker's, issued for the host dialled, over a chain of the library's type that verifies;
 * another server ends the connect with 0x6007 before anything is written. Mutual presents the
 * credential; public is for public information (the broker's clock and UUID); trust set-up
 * takes the broker's certificate and root unverified, to be confirmed by fingerprint. */
#define AT_CONNECT_MODE_ANON 0
#define AT_CONNECT_MODE_MUTUAL 1
#define AT_CONNECT_MODE_TRUST_SETUP 2

/* Exchange flags after a connection made through the port exchange; bit 0x2 makes finalize
 * close the exchange handle. */
#define AT_TRANSPORT_ZNX_CONNECTED 0x3
#define AT_TRANSPORT_ZNX_CLOSE 0x2

/* Defaults of the connection settings. */
#define AT_TRANSPORT_CONNECT_TIMEOUT 30
#define AT_TRANSPORT_PROTOCOL_TIMEOUT 120
#define AT_TRANSPORT_SLEEP_TIME 10

typedef struct at_client_transport_s at_client_transport_t;

typedef struct at_client_transport_methods_s {
    /* Closes the secure connection, the message transport, the socket and (flag 0x2) the
     * exchange handle, and frees the record; 0 (also for null). */
    int (*finalize)(at_client_transport_t *t);                                        /* 0 */
    /* The secure connection; null with 0x6016 pushed when there is none. */
    sslconn_t *(*get_session)(at_client_transport_t *t);                              /* 1 */
    /* Connects to host at port (or through the exchange at znx_port with service_id) and runs
     * the handshake in the mode; 0 or the failure's code. A failure leaves no socket, no
     * secure connection and no exchange handle behind. */
    int (*transport_connect)(at_client_transport_t *t, const at_string_t *host, int port,
                             int znx_port, const char *service_id, int mode,
                             const char *credential);                                 /* 2 */
    /* The broker's certificate: a new reference (X509_free), or null. */
    X509 *(*get_peer_cert)(at_client_transport_t *t);                                 /* 3 */
    /* The chain the broker sent; not owned; null when none. */
    STACK_OF(X509) *(*get_peer_cert_chain)(at_client_transport_t *t);                 /* 4 */
} at_client_transport_methods_t;

struct at_client_transport_s {
    struct at_client_handle_s *handle; /* set by the proxy before each connect; not owned */
    sslconn_t *session;                /* owned */
    int sock;                          /* -1 when none */
    int znx_flags;
    znx_socket_t znx_handle;
    const at_client_transport_methods_t *method;
    at_msg_transport_t *msg_transport; /* owned */
    qlnsat_sockopts_t params;          /* read from the configuration at each connect */
};

/* A new transport with the default settings and no connection; null after pushing 0x6003.
 * The first argument is ignored. */
at_client_transport_t *get_at_client_transport(void *ignored);
const at_client_transport_methods_t *get_at_client_transport_methods(void);

/* Reads the connection settings of the handle's client section into params; a value that
 * cannot be read leaves its field as it is. */
void at_client_transport_read_params(struct at_client_handle_s *h, qlnsat_sockopts_t *params);


/* One packet written or read over the secure connection (the message transport's send and
 * read over a stream of the TLS connection, the socket non-blocking meanwhile: would-block
 * results are waited for on the socket, and the whole packet, from its first byte to its last,
 * gets the protocol time-out). The results are the message transport's. */
int at_client_transport_send(at_client_transport_t *t, at_msgpacket_t *pkt);
int at_client_transport_read(at_client_transport_t *t, at_msgpacket_t **out);

#ifdef __cplusplus
}
#endif

#endif /* AT_CLIENT_TRANSPORT_H */
