/*
 * The client transport: TCP (direct or through the port exchange), the TLS client handshake
 * with its retry loop, and the byte stream over the secure connection that the message
 * transport reads and writes.
 */
#define AT_ERR_SOURCE "at_client_transport"

#include "client/protocol/at_client_transport.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "client/api/at_client_config.h"
#include "client/api/at_client_handle.h"
#include "client/common/at_alloc.h"
#include "client/common/at_error.h"
#include "client/sslcomm/sslconn.h"
#include "qlnsat_log.h"

enum {
    FN_GET_TRANSPORT = 1,
    FN_GET_SESSION = 2,
    FN_CONNECT = 3,
    FN_SEND = 4,
    FN_READ = 5
};

#define PUT(fn, code, text) AT_ERR_PUT(AT_LIB_MSG, (fn), (code), (text))

/* ---- connection settings ---- */

static void read_int(at_client_handle_t *h, const char *key, int *field)
{
    int32_t v = 0;
    if (at_client_config_getval(h, NULL, key, ATCONFIG_VALUE_INTEGER, &v) == 0)
        *field = (int)v;
}

void at_client_transport_read_params(at_client_handle_t *h, qlnsat_sockopts_t *params)
{
    at_string_t iface = {NULL, 0};

    if (h == NULL || params == NULL)
        return;
    read_int(h, "ConnectTimeout", &params->connect_timeout);
    read_int(h, "BlockOnConnect", &params->block_on_connect);
    read_int(h, "ProtocolTimeout", &params->protocol_timeout);
    read_int(h, "PortRangeMin", &params->port_range_min);
    read_int(h, "PortRangeMax", &params->port_range_max);
    read_int(h, "SleepTime", &params->sleep_time);
    if (at_client_config_getval(h, NULL, "UseInterface", ATCONFIG_VALUE_STRING, &iface) == 0) {
        at_free(params->use_interface);
        params->use_interface = iface.str; /* the string's text, now the record's */
        iface.str = NULL;
    }
    at_strfini(&iface);
    /* A time-out of 0 would make a blocking socket wait without limit: nothing here may wait
     * forever, so such values mean the defaults. */
    if (params->connect_timeout <= 0)
        params->connect_timeout = AT_TRANSPORT_CONNECT_TIMEOUT;
    if (params->protocol_timeout <= 0)
        params->protocol_timeout = AT_TRANSPORT_PROTOCOL_TIMEOUT;
    if (params->sleep_time < 0)
        params->sleep_time = 0;
    params->block_on_connect = params->block_on_connect != 0;
}

/* ---- the stream over the secure connection ---- */

typedef struct tls_stream_s {
    at_client_transport_t *t;
    int want_write; /* the last would-block result asked for the socket to become writable */
} tls_stream_t;

static int stream_result(tls_stream_t *s, int r)
{
    if (r > 0)
        return r;
    if (r == SSLCOMM_ERR_EWB_READ || r == SSLCOMM_ERR_EWB_WRITE) {
        s->want_write = r == SSLCOMM_ERR_EWB_WRITE;
        errno = EAGAIN;
        return -1;
    }
    if (errno == 0 || errno == EAGAIN)
        errno = EIO;
    return -1;
}

static int stream_read(void *conn, void *buf, int n)
{
    tls_stream_t *s = conn;
    return stream_result(s, sslconn_recv(s->t->session, buf, n));
}

static int stream_write(void *conn, const void *buf, int n)
{
    tls_stream_t *s = conn;
    return stream_result(s, sslconn_send(s->t->session, buf, n));
}

static int stream_wait(void *conn, int for_write, int timeout_ms)
{
    tls_stream_t *s = conn;
    struct pollfd p;
    (void)for_write; /* TLS may need the other direction: the connection's own want counts */
    p.fd = s->t->sock;
    p.events = s->want_write ? POLLOUT : POLLIN;
    p.revents = 0;
    if (poll(&p, 1, timeout_ms) < 0 && errno != EINTR)
        return -1;
    return 0;
}

static const at_msg_stream_ops_t tls_stream_ops = {stream_read, stream_write, stream_wait};

/* The stream record lives in the transport's caller frame for one send or read. */
static at_msg_stream_t make_stream(tls_stream_t *s, at_client_transport_t *t)
{
    at_msg_stream_t st;
    s->t = t;
    s->want_write = 0;
    st.ops = &tls_stream_ops;
    st.conn = s;
    st.timeout = t->params.protocol_timeout;
    return st;
}

/* A blocking read returns only when the peer sends, and a peer sending a byte now and then
 * would keep it going for ever: while a packet moves the socket is non-blocking, so that every
 * wait goes through stream_wait with what is left of the packet's time-out. */
static void packet_io_begin(at_client_transport_t *t) { at_os_sock_set_blocking_mode(t->sock, 0); }

static void packet_io_end(at_client_transport_t *t) { at_os_sock_set_blocking_mode(t->sock, 1); }

int at_client_transport_send(at_client_transport_t *t, at_msgpacket_t *pkt)
{
    tls_stream_t s;
    at_msg_stream_t st;
    int rc;
    if (t == NULL || t->msg_transport == NULL || t->session == NULL)
        return PUT(FN_SEND, QLNSAT_ERR_INVALIDARG, "transport not connected");
    st = make_stream(&s, t);
    packet_io_begin(t);
    rc = t->msg_transport->methods->send_msg_packet(t->msg_transport, &st, pkt);
    packet_io_end(t);
    return rc;
}

int at_client_transport_read(at_client_transport_t *t, at_msgpacket_t **out)
{
    tls_stream_t s;
    at_msg_stream_t st;
    int rc;
    if (out != NULL)
        *out = NULL;
    if (t == NULL || t->msg_transport == NULL || t->session == NULL)
        return PUT(FN_READ, QLNSAT_ERR_INVALIDARG, "transport not connected");
    st = make_stream(&s, t);
    packet_io_begin(t);
    rc = t->msg_transport->methods->read_msg_packet(t->msg_transport, &st, out);
    packet_io_end(t);
    return rc;
}

/* ---- operations ---- */

static void close_connection(at_client_transport_t *t)
{
    /* The one-way close sends the close alert without waiting for the broker's (a broker that
     * went silent would hold finalize for the protocol time-out) and, unlike the exported
     * close, leaves the calling operation's error records on the stack. */
    if (t->session != NULL) {
        SSL *ssl = sslconn_getsslobject(t->session);
        if (ssl != NULL && SSL_is_init_finished(ssl))
            sslconn_unidirclose(t->session);
        sslconn_delete(t->session);
    }
    t->session = NULL;
    if (t->znx_flags & AT_TRANSPORT_ZNX_CLOSE) {
        /* The exchange handle holds the socket: closing it closes the socket. */
        int fd = -1;
        znxGetSocketHandle(t->znx_handle, &fd);
        znxClose(t->znx_handle, 1);
        if (fd == t->sock)
            t->sock = -1;
    }
    t->znx_handle = NULL;
    t->znx_flags = 0;
    if (t->sock >= 0)
        close(t->sock);
    t->sock = -1;
}

static int transport_finalize(at_client_transport_t *t)
{
    if (t == NULL)
        return 0;
    close_connection(t);
    if (t->msg_transport != NULL)
        t->msg_transport->methods->finalize(t->msg_transport);
    t->msg_transport = NULL;
    at_free(t->params.use_interface);
    at_free(t);
    return 0;
}

static sslconn_t *transport_get_session(at_client_transport_t *t)
{
    if (t == NULL || t->session == NULL) {
        PUT(FN_GET_SESSION, QLNSAT_ERR_NOTFOUND, "Invalid object state - session is null");
        return NULL;
    }
    return t->session;
}

static X509 *transport_get_peer_cert(at_client_transport_t *t)
{
    SSL *ssl = t != NULL && t->session != NULL ? sslconn_getsslobject(t->session) : NULL;
    return ssl != NULL ? SSL_get1_peer_certificate(ssl) : NULL;
}

static STACK_OF(X509) *transport_get_peer_cert_chain(at_client_transport_t *t)
{
    SSL *ssl = t != NULL && t->session != NULL ? sslconn_getsslobject(t->session) : NULL;
    return ssl != NULL ? SSL_get_peer_cert_chain(ssl) : NULL;
}

/* Milliseconds on the monotonic clock. */
static long long mono_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* The connection settings for the socket helpers: the waits of a connect go to the descriptor
 * (poll with what is left of the connect time-out), never to a pause before each poll. */
static qlnsat_sockopts_t descriptor_waits(const qlnsat_sockopts_t *o)
{
    qlnsat_sockopts_t d = *o;
    d.sleep_time = 0;
    return d;
}

/* Set when znxInitialize has succeeded in this process; a failure leaves it clear so that the
 * next connection tries again. Not locked: two first connections may both initialise, which
 * the exchange client allows. */
static int znx_initialized;

/* The exchange path: 0 with t->sock connected through the exchange, else 0x6006. */
static int connect_through_exchange(at_client_transport_t *t, const char *host, int znx_port,
                                    const char *service_id)
{
    znx_inet_addr_storage_t storage;
    qlnsat_sockaddr_t peer;
    znx_socket_t zh = NULL;
    znx_timeout_t tmo;
    qlnsat_sockopts_t waits = descriptor_waits(&t->params);
    int fd = -1, handle_fd = -1;

    kqrlog_msg(3, "Will try znx port now");
    if (!znx_initialized) {
        if (znxInitialize(NULL) != 0) {
            kqrlog_msg(1, "Unable to initialize ZNX\n");
            goto failed;
        }
        znx_initialized = 1;
    }
    memset(&storage, 0, sizeof storage);
    strncpy(storage.service_id, service_id, ZNX_SERVICE_ID_LEN - 1);
    if (znxAllocSocket(&zh) != 0) {
        kqrlog_msg(1, "Failed to allocate znx_handle\n");
        goto failed;
    }
    memset(&peer, 0, sizeof peer);
    if (at_sockaddr_connect_hostname(host, znx_port, &waits, &peer, &fd) != 0) {
        znxFree(zh);
        goto failed;
    }
    if (znxSetSocketHandle(zh, fd, t->params.block_on_connect) == -1) {
        kqrlog_msg(1, "Failed to set socket handle with the input sockfd\n");
        znxClose(zh, 1);
        goto failed;
    }
    at_sockaddr_conv_s(&peer, &storage.addr);
    tmo.tv_sec = t->params.connect_timeout;
    tmo.tv_usec = 0;
    if (znxConnectEx(zh, &storage, 1, tmo) == 0 && znxGetSocketHandle(zh, &handle_fd) == 0 &&
        handle_fd == fd) {
        t->sock = fd;
        t->znx_handle = zh;
        t->znx_flags = AT_TRANSPORT_ZNX_CONNECTED;
        kqrlog_msg(3, "znx connect succeeded. ZNXPort = %d, ZNX_ServiceID = %s", znx_port,
                   service_id);
        return 0;
    }
    kqrlog_msg(1, "Failed (znxConnect) to connect to %s %d\n", host, znx_port);
    znxClose(zh, 1);
failed:
    kqrlog_msg(3, "znx connect failed. rc = %d, host = %s, ZNXPort = %d, ZNX_ServiceID = %s\n", -1,
               host, znx_port, service_id);
    return PUT(FN_CONNECT, QLNSAT_ERR_CONNECT, "ZNX connect failed");
}

/* Waits until the socket can move what the handshake asked for (rc: want-read, want-write or
 * a retry), at most until the deadline and, when the sleep time is set, at most that long
 * before the next attempt. 0 to try again, else the deadline has passed or the socket failed. */
static int handshake_wait(const at_client_transport_t *t, int rc, long long start,
                          long long deadline)
{
    struct pollfd p;
    long long now = mono_ms();
    long long left = deadline - now;
    int r;

    p.fd = t->sock;
    /* A retry that names no direction waits for the broker's next record. */
    p.events = rc == QLNSAT_ERR_SSL_WANT_WRITE ? POLLOUT : POLLIN;
    p.revents = 0;
    kqrlog_msg(3, "polling socket %d for events %d; start %d, current %d, timeout %d\n", t->sock,
               (int)p.events, (int)(start / 1000), (int)(now / 1000), t->params.connect_timeout);
    if (left <= 0) {
        kqrlog_msg(3, "poll timedout on socket %d", t->sock);
        return 1;
    }
    if (t->params.sleep_time > 0 && left > t->params.sleep_time)
        left = t->params.sleep_time;
    r = poll(&p, 1, (int)left);
    if (r < 0)
        return errno == EINTR ? 0 : -1;
    /* Readable or writable, an error or a hang-up: the next attempt reads what it is. Nothing
     * yet: the next attempt finds that again and the deadline ends the loop. */
    return 0;
}

/* Every broker connection names whom it expects: a broker's certificate, over a chain that
 * verifies, issued for the host that was dialled; a server that is not it ends the handshake
 * before anything is written. Only trust set-up connects without verifying the broker: what it
 * takes from it is confirmed by the root's fingerprint, not by the connection. */
static int handshake(at_client_transport_t *t, const char *host, int mode, const char *credential)
{
    const qlnsat_sockopts_t *o = &t->params;
    long long start = mono_ms();
    long long deadline = start + (long long)o->connect_timeout * 1000;
    sslconn_expect_t expect;
    int verify = mode != AT_CONNECT_MODE_TRUST_SETUP;
    int rc;

    expect.broker = 1;
    expect.host = host;
    kqrlog_msg(3, "establishing secure channel");
    for (;;) {
        qlnsat_credential_t peer = NULL;
        rc = sslConnectExpect(at_tls_resolve_handle(t->handle), t->sock,
                              credential,
                              sslconn_mask_of(verify ? QLNSAT_SVC_MUTUAL : QLNSAT_SVC_NO_VERIFY),
                              NULL, verify ? &expect : NULL, NULL, 0,
                              QLNSAT_CONN_NO_TRUST_REFRESH | QLNSAT_CONN_NO_SESSION, &t->session,
                              &peer);
        if (peer != NULL)
            at_free(peer);
        /* As the exported connect does: the secure layer's records go to the log, no further. */
        if (rc != 0)
            utils_report_sslerr();
        at_err_clear();
        if (rc == 0) {
            at_os_sock_set_blocking_mode(t->sock, 1);
            at_os_sock_set_timeout(t->sock, o->protocol_timeout);
            kqrlog_msg(3, "qlnsAtSecConnConnectEx successful");
            return 0;
        }
        if (o->block_on_connect ||
            (rc != QLNSAT_ERR_SSL_RETRY && rc != QLNSAT_ERR_SSL_WANT_READ &&
             rc != QLNSAT_ERR_SSL_WANT_WRITE))
            break;
        if (handshake_wait(t, rc, start, deadline) != 0)
            break;
    }
    kqrlog_msg(1, "Error connecting at ssl (qlnsAtSecConnConnectEx)");
    if (rc == QLNSAT_ERR_SSL_FAILED)
        rc = QLNSAT_ERR_CONNECT;
    else if (rc == QLNSAT_ERR_SSL_PEER_NOT_VERIFIED)
        rc = QLNSAT_ERR_CERTVERIFY;
    return PUT(FN_CONNECT, rc, "Error connecting at ssl (qlnsAtSecConnConnectEx) ");
}

static int transport_connect(at_client_transport_t *t, const at_string_t *host, int port,
                             int znx_port, const char *service_id, int mode,
                             const char *credential)
{
    const char *hs;
    int rc;

    if (t == NULL || t->msg_transport == NULL)
        return PUT(FN_CONNECT, QLNSAT_ERR_INVALIDARG, "client transport");
    hs = host != NULL && at_conststr(host) != NULL ? at_conststr(host) : "";
    kqrlog_msg(3, "Connecting to broker host %s", hs);
    /* A transport holds one connection: an earlier one is let go first. */
    close_connection(t);
    at_client_transport_read_params(t->handle, &t->params);

    if (znx_port != 0 && service_id != NULL && service_id[0] != '\0') {
        rc = connect_through_exchange(t, hs, znx_port, service_id);
        if (rc != 0)
            return rc;
    } else {
        qlnsat_sockopts_t waits = descriptor_waits(&t->params);
        int fd = -1;
        rc = at_sockaddr_connect_hostname(hs, port, &waits, NULL, &fd);
        if (rc != 0) {
            kqrlog_msg(1, "connect failed rc = %d, host = %s, port = %d\n", rc, hs, port);
            if (fd >= 0)
                close(fd);
            return PUT(FN_CONNECT, QLNSAT_ERR_CONNECT, "connect failed");
        }
        t->sock = fd;
        kqrlog_msg(3, "connect succeeded. Host = %s, Port = %d\n", hs, port);
    }
    rc = handshake(t, hs, mode, credential);
    if (rc != 0)
        close_connection(t);
    return rc;
}

static const at_client_transport_methods_t transport_methods = {
    transport_finalize,   transport_get_session,         transport_connect,
    transport_get_peer_cert, transport_get_peer_cert_chain,
};

const at_client_transport_methods_t *get_at_client_transport_methods(void)
{
    return &transport_methods;
}

at_client_transport_t *get_at_client_transport(void *ignored)
{
    at_client_transport_t *t;
    (void)ignored;
    t = at_calloc((int)sizeof *t, NULL);
    if (t == NULL) {
        PUT(FN_GET_TRANSPORT, QLNSAT_ERR_NOMEM, "Unable to alloc auth");
        return NULL;
    }
    t->method = &transport_methods;
    t->sock = -1;
    t->params.connect_timeout = AT_TRANSPORT_CONNECT_TIMEOUT;
    t->params.protocol_timeout = AT_TRANSPORT_PROTOCOL_TIMEOUT;
    t->params.sleep_time = AT_TRANSPORT_SLEEP_TIME;
    t->msg_transport = get_at_msg_transport();
    if (t->msg_transport == NULL) {
        at_free(t);
        PUT(FN_GET_TRANSPORT, QLNSAT_ERR_NOMEM, "Message Transport is NULL");
        return NULL;
    }
    return t;
}
