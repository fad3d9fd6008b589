/*
 * Client of the port-sharing exchange: a local service on a broker host that listens on one
 * TCP port (1556 by default) and passes each connection to the service registered under the
 * service id the client names. The client sends "ack=<0|1>\nextension=<service id>\n\n" on a
 * TCP connection to the exchange and, when it asks for one, waits for a one-byte answer; from
 * then on the connection belongs to the service (TLS and the broker protocol follow on it).
 *
 * Self-contained: the operating system's sockets and this module's own process-wide values
 * only; it neither logs through the library nor pushes library error records. Failures are the
 * result -1 with the reason in errno. Trace lines go to standard output when the environment
 * variable ZNX_C_API_DEBUG holds a level from 1 to 4 (read once per process).
 *
 * A handle record is used by one thread at a time. Internal to the library: nothing here is
 * exported.
 */
#ifndef ZNX_C_H
#define ZNX_C_H

#include <netinet/in.h>
#include <stdint.h>
#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZNX_DEFAULT_PORT 1556
#define ZNX_SERVICE_ID_LEN 128

typedef int32_t znx_error_t;

/* The exchange handle; created by znxAllocSocket, owned by its caller until znxClose or
 * znxFree. */
typedef struct znx_socket_rec_s *znx_socket_t;

/* The name under which a service is registered: ends at the first NUL or at the end of the
 * field. */
typedef char znx_service_id_t[ZNX_SERVICE_ID_LEN];

/* An IPv4 or IPv6 address with its port, and the service id. */
typedef struct znx_inet_addr_storage_s {
    struct sockaddr_storage addr;
    znx_service_id_t service_id;
} znx_inet_addr_storage_t;

/* The IPv4-only form. */
typedef struct znx_inet_addr_s {
    struct sockaddr_in addr;
    znx_service_id_t service_id;
} znx_inet_addr_t;

/* Definite when tv_sec > 0 and tv_usec >= 0, or tv_sec == 0 and tv_usec > 0; any other value
 * means: wait without limit. */
typedef struct znx_timeout_s {
    int32_t tv_sec;
    int32_t tv_usec;
} znx_timeout_t;

/* Nothing to start on Unix: 0. The argument is ignored. */
znx_error_t znxInitialize(void *init_arg);
znx_error_t znxUnInitialize(void);

/* A new handle without a socket (*s); 0, or -1 with EINVAL (null s) or ENOMEM. */
znx_error_t znxAllocSocket(znx_socket_t *s);
/* Gives the handle an already connected socket and its blocking mode (1 blocking, 0 not). */
znx_error_t znxSetSocketHandle(znx_socket_t s, int handle, int is_blocking);
/* The handle's socket (-1 when none). */
znx_error_t znxGetSocketHandle(znx_socket_t s, int *handle);
/* The handle's blocking mode: 1 blocking, 0 non-blocking, -1 not yet known. */
int znxGetSocketMode(znx_socket_t s);

/* Connects to the exchange at the address when the handle has no socket yet, asks for the
 * service named in the address and, when reply_expected is non-zero, waits for the one-byte
 * answer (any value, 0 included, is the acknowledgement). A definite timeout bounds the
 * connect, the request and the wait together. -1 with errno: EINVAL (null handle or address,
 * empty service id), ECONNREFUSED (a pending connect failed), ETIME (time-out),
 * ECONNRESET (the exchange closed instead of answering), or the system's reason. On failure
 * the socket stays in the handle (znxClose with close_handle 1 closes it). */
znx_error_t znxConnectEx(znx_socket_t s, const znx_inet_addr_storage_t *remote_address,
                         int reply_expected, znx_timeout_t timeout);
/* The IPv4 form: -1 without touching errno when the host has no IPv4 loopback. */
znx_error_t znxConnect(znx_socket_t s, const znx_inet_addr_t *remote_address,
                       int reply_expected, znx_timeout_t timeout);

/* Not supported: -1 with ENOSYS. */
znx_error_t znxSetAddr(znx_inet_addr_t *znx_addr, const char *addr, uint16_t port,
                       const char *svcid);
/* Fills an address: the service id (at most 128 bytes of svcid), the address (null: the IPv4
 * loopback when it works, else ::1; a numeric IPv4 or IPv6 text; else the first address the
 * name resolves to) and the port. -1 with ENETUNREACH when the name does not resolve, EINVAL
 * for a null znx_addr. */
znx_error_t znxSetAddrEx(znx_inet_addr_storage_t *znx_addr, const char *addr, uint16_t port,
                         const char *svcid);

/* Closes the handle's socket only when close_handle is non-zero, and frees the handle; a null
 * handle is ignored. 0. */
znx_error_t znxClose(znx_socket_t s, int close_handle);
/* Frees a handle without closing anything. 0. */
znx_error_t znxFree(znx_socket_t pmem);

/* Whether a stream socket can be bound to 127.0.0.1 (tested once per process). */
int is_v4_loopback_enabled(void);
/* Clears O_NONBLOCK for a non-zero block, sets it for 0: 0, or -1. */
int block_socket(int sock, int block);
/* 1 blocking, 0 non-blocking, -1 when the flags cannot be read. */
int is_blocking_socket(int sock);
int get_errno(void);
void set_errno(int error);

#ifdef __cplusplus
}
#endif

#endif /* ZNX_C_H */
