/*
 * Client of the port-sharing exchange (Unix sockets). Waits use poll, so a descriptor of any
 * number can be waited on.
 */
#include "znx_c/znx_c.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

/* The handle record; the service-side fields (state, pipe) stay at their initial values in this
 * client. */
struct znx_socket_rec_s {
    int handle;          /* the connected socket; -1 when none */
    int state;           /* service-side protocol state; 0 */
    char pipe_addr[256]; /* service side only */
    int pipe_fd;         /* service side only; -1 when none */
    int socket_mode;     /* 1 blocking, 0 non-blocking, -1 not yet set */
};

/* Each form is its socket address plus the 128-byte service id: 128 + 128 and 16 + 128. A platform
   with other sizes stops at compile time. */
_Static_assert(sizeof(znx_inet_addr_storage_t) == 256, "address storage form is 256 bytes");
_Static_assert(sizeof(znx_inet_addr_t) == 144, "IPv4 address form is 144 bytes");

/* Set once per process on first use; concurrent first uses store the same value. */
static int znx_c_api_debug_level = -1;
/* -1 until tested, then 0 or 1 for the life of the process. */
static int znx_ipv4_loopback_enabled = -1;

static int debug_level(void)
{
    if (znx_c_api_debug_level < 0) {
        const char *v = getenv("ZNX_C_API_DEBUG");
        long level = 0;
        if (v != NULL && *v != '\0') {
            char *end = NULL;
            level = strtol(v, &end, 10);
            /* Text without a leading number, such as "abc", counts as 0, and so does a negative
               number; "9" becomes 4. Text after the digits is ignored. */
            if (end == v || level < 0)
                level = 0;
            else if (level > 4)
                level = 4;
        }
        /* The stored level is 0 or more, so the environment is not read again. */
        znx_c_api_debug_level = (int)level;
    }
    return znx_c_api_debug_level;
}

__attribute__((format(printf, 2, 3))) static void trace(int level, const char *format, ...)
{
    int saved = errno; /* a trace never changes the reason a caller reads */
    va_list ap;

    /* A line shows when the configured level is at least its own: level 1 shows only the
       connection steps, level 4 also the entry into each function. */
    if (debug_level() >= level) {
        fputs("ZNX C API -- ", stdout);
        va_start(ap, format);
        vfprintf(stdout, format, ap);
        va_end(ap);
        fputc('\n', stdout);
        fflush(stdout);
    }
    errno = saved;
}

/* Microseconds of the monotonic clock, so that setting the system time does not move a deadline. */
static long long mono_us(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

static int timeout_is_definite(znx_timeout_t t)
{
    return (t.tv_sec > 0 && t.tv_usec >= 0) || (t.tv_sec == 0 && t.tv_usec > 0);
}

/* Polls fd for the events until the deadline (microseconds of mono_us). 1 ready, 0 timed out,
 * -1 with errno. */
static int wait_until(int fd, short events, long long deadline)
{
    for (;;) {
        struct pollfd p;
        /* Worked out anew on each pass, so a wait interrupted by signals still ends at the same
           deadline. */
        long long left = deadline - mono_us();
        long long ms;
        int r;

        if (left <= 0)
            return 0;
        /* Rounded up: with 1 microsecond left this gives 1 ms, where 0 would make the loop spin.
           400001 microseconds give 401 ms. */
        ms = (left + 999) / 1000;
        p.fd = fd;
        p.events = events;
        p.revents = 0;
        /* poll takes an int, so a longer wait is cut into pieces; when one runs out the loop goes
           on with what is left. */
        r = poll(&p, 1, ms > 0x7fffffff ? 0x7fffffff : (int)ms);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return -1;
        /* Ready also covers an error or a hang-up on the descriptor, so callers still have to look
           at the outcome. On 0 the loop runs again and ends at the deadline check. */
        if (r > 0)
            return 1;
    }
}

/* An id that fills its field has no NUL, so its length must be bounded, and it is printed with
   "%.*s". */
static size_t service_id_length(const znx_service_id_t id)
{
    return strnlen(id, ZNX_SERVICE_ID_LEN);
}

int get_errno(void)
{
    return errno;
}

void set_errno(int error)
{
    errno = error;
}

int block_socket(int sock, int block)
{
    int flags = fcntl(sock, F_GETFL, 0);

    if (flags < 0)
        return -1;
    /* Only O_NONBLOCK changes; the other status flags are written back as read. */
    flags = block ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return fcntl(sock, F_SETFL, flags) < 0 ? -1 : 0;
}

int is_blocking_socket(int sock)
{
    int flags = fcntl(sock, F_GETFL, 0);

    if (flags < 0)
        return -1;
    return (flags & O_NONBLOCK) ? 0 : 1;
}

int is_v4_loopback_enabled(void)
{
    if (znx_ipv4_loopback_enabled < 0) {
        /* The probe must not disturb errno: znxConnect promises to leave it untouched when there
           is no IPv4 loopback. */
        int saved = errno;
        int enabled = 0;
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0) {
            struct sockaddr_in sa;
            memset(&sa, 0, sizeof sa);
            sa.sin_family = AF_INET;
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            /* Port 0 lets the system pick a free one, so a port in use cannot make the probe fail. */
            sa.sin_port = 0;
            enabled = bind(fd, (struct sockaddr *)&sa, sizeof sa) == 0;
            close(fd);
        }
        znx_ipv4_loopback_enabled = enabled;
        trace(1, enabled ? "IPv4 loopback is enabled" : "IPv4 loopback is not enabled");
        errno = saved;
    }
    return znx_ipv4_loopback_enabled;
}

znx_error_t znxInitialize(void *init_arg)
{
    (void)init_arg;
    trace(4, "znxInitialize");
    return 0;
}

znx_error_t znxUnInitialize(void)
{
    trace(4, "znxUnInitialize");
    return 0;
}

znx_error_t znxAllocSocket(znx_socket_t *s)
{
    struct znx_socket_rec_s *rec;

    trace(4, "znxAllocSocket");
    if (s == NULL) {
        errno = EINVAL;
        return -1;
    }
    rec = (struct znx_socket_rec_s *)calloc(1, sizeof *rec);
    if (rec == NULL) {
        *s = NULL;
        errno = ENOMEM;
        return -1;
    }
    /* calloc left 0 here, which is a valid descriptor; znxConnectEx opens a socket only when it
       finds -1. */
    rec->handle = -1;
    rec->state = 0;
    rec->pipe_fd = -1;
    rec->socket_mode = -1;
    *s = rec;
    return 0;
}

znx_error_t znxSetSocketHandle(znx_socket_t s, int handle, int is_blocking)
{
    trace(4, "znxSetSocketHandle");
    if (s == NULL) {
        errno = EINVAL;
        return -1;
    }
    /* A descriptor already in the record is replaced without being closed. With a handle set,
       znxConnectEx skips the connect and only sends the request. */
    s->handle = handle;
    s->socket_mode = is_blocking;
    return 0;
}

znx_error_t znxGetSocketHandle(znx_socket_t s, int *handle)
{
    trace(4, "znxGetSocketHandle");
    if (s == NULL || handle == NULL) {
        errno = EINVAL;
        return -1;
    }
    *handle = s->handle;
    return 0;
}

int znxGetSocketMode(znx_socket_t s)
{
    trace(4, "znxGetSocketMode");
    return s != NULL ? s->socket_mode : -1;
}

/* Connects the handle's new socket, within the deadline when there is one. 0, or -1 with errno;
 * the socket stays in the handle either way. */
static int connect_exchange(znx_socket_t s, const znx_inet_addr_storage_t *ra, int definite,
                            long long deadline)
{
    int v4 = ra->addr.ss_family == AF_INET;
    /* The length must match the family and not the size of the storage. Any family other than
       AF_INET is handled as IPv6. */
    socklen_t len = v4 ? (socklen_t)sizeof(struct sockaddr_in)
                       : (socklen_t)sizeof(struct sockaddr_in6);
    int switched = 0;
    int fd;
    int err;
    int r;

    trace(1, v4 ? "Connecting using IPv4 socket" : "Connecting using IPv6 socket");
    fd = socket(v4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    trace(1, "Connecting to exchange with service id %.*s", (int)service_id_length(ra->service_id),
          ra->service_id);
    /* Stored before the connect, so that the socket of a failed attempt is still reachable through
       the handle and can be closed with it. */
    s->handle = fd;
    s->socket_mode = 1;
    /* A blocking connect could not be ended at the deadline, so the socket is made non-blocking
       for the time of the connect; switched records that this has to be undone. */
    if (definite && is_blocking_socket(fd) == 1 && block_socket(fd, 0) == 0)
        switched = 1;

    if (connect(fd, (const struct sockaddr *)&ra->addr, len) == 0) {
        if (switched)
            block_socket(fd, 1);
        return 0;
    }
    /* Kept because block_socket makes system calls that may overwrite errno. */
    err = errno;
    if (err != EINPROGRESS && err != EAGAIN) {
        if (switched)
            block_socket(fd, 1);
        errno = err;
        return -1;
    }
    if (!definite)
        return 0; /* goes on without waiting */

    /* The socket becomes ready when the connect has ended, whether it succeeded or failed. */
    r = wait_until(fd, POLLIN | POLLOUT, deadline);
    err = errno;
    if (switched)
        block_socket(fd, 1);
    if (r > 0) {
        int soerr = 0;
        socklen_t sl = sizeof soerr;
        /* SO_ERROR holds the outcome of the pending connect. Whatever the system's reason was, the
           caller gets ECONNREFUSED. */
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl) != 0)
            return -1;
        if (soerr != 0) {
            errno = ECONNREFUSED;
            return -1;
        }
        return 0;
    }
    if (r < 0) {
        errno = err;
        return -1;
    }
    trace(1, "Connection timeout");
    errno = ETIME;
    return -1;
}

znx_error_t znxConnectEx(znx_socket_t s, const znx_inet_addr_storage_t *remote_address,
                         int reply_expected, znx_timeout_t timeout)
{
    /* The literal counts 18 characters and its NUL, so with the 128 bytes of the longest id the
       buffer has 147 bytes. The longest request is 146 characters and is not cut. */
    char request[sizeof "ack=1\nextension=\n\n" + ZNX_SERVICE_ID_LEN];
    int definite;
    long long deadline = 0;
    int n;
    ssize_t sent;
    unsigned char ack;
    ssize_t got;
    int err;

    trace(4, "znxConnect_Ex");
    if (s == NULL || remote_address == NULL || remote_address->service_id[0] == '\0') {
        errno = EINVAL;
        return -1;
    }
    definite = timeout_is_definite(timeout);
    /* One deadline for connect, request and answer: what one step uses up is missing for the next.
       The cast keeps the product from overflowing 32 bits, which it would from 2148 seconds on. */
    if (definite)
        deadline = mono_us() + (long long)timeout.tv_sec * 1000000 + timeout.tv_usec;

    if (s->handle == -1 && connect_exchange(s, remote_address, definite, deadline) != 0)
        return -1;

    /* When the connect has used up the time, no request is sent. */
    if (definite && deadline - mono_us() <= 0) {
        errno = ETIME;
        return -1;
    }

    n = snprintf(request, sizeof request, "ack=%d\nextension=%.*s\n\n", reply_expected ? 1 : 0,
                 (int)service_id_length(remote_address->service_id), remote_address->service_id);
    /* MSG_NOSIGNAL turns a connection closed by the peer into an error result instead of a
       SIGPIPE, which would by default end the process. */
    do
        sent = send(s->handle, request, (size_t)n, MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    if (sent != n)
        return -1;
    if (!reply_expected)
        return 0;

    /* The mode is read from the socket itself and replaces what znxSetSocketHandle was told; it is
       the mode given back after the wait. */
    n = is_blocking_socket(s->handle);
    if (n < 0)
        return -1;
    s->socket_mode = n;
    /* With a non-blocking socket and no time limit, recv would return at once instead of waiting
       for the answer. */
    if (block_socket(s->handle, 1) != 0)
        return -1;

    if (definite) {
        int r = wait_until(s->handle, POLLIN, deadline);
        if (r <= 0) {
            /* Saved before block_socket can change it; it matters only for r < 0, as a time-out
               sets ETIME itself. */
            err = errno;
            block_socket(s->handle, s->socket_mode);
            if (r < 0) {
                errno = err;
                return -1;
            }
            trace(1, "No ack received ");
            errno = ETIME;
            return -1;
        }
    }

    /* Exactly one byte is read, because anything after it already belongs to the service. */
    do
        got = recv(s->handle, &ack, 1, 0);
    while (got < 0 && errno == EINTR);
    if (got == 1) /* any byte is the acknowledgement */
        return block_socket(s->handle, s->socket_mode) == 0 ? 0 : -1;
    block_socket(s->handle, s->socket_mode);
    /* Covers both the end of the connection and a failed recv, whose own reason is replaced. */
    errno = ECONNRESET;
    return -1;
}

znx_error_t znxConnect(znx_socket_t s, const znx_inet_addr_t *remote_address, int reply_expected,
                       znx_timeout_t timeout)
{
    znx_inet_addr_storage_t storage;

    trace(4, "znxConnect");
    /* Comes before the argument checks, so without an IPv4 loopback even a null handle gives -1
       with errno unchanged. */
    if (!is_v4_loopback_enabled())
        return -1;
    if (s == NULL || remote_address == NULL || remote_address->service_id[0] == '\0') {
        errno = EINVAL;
        return -1;
    }
    /* The IPv4 address fills only 16 of the 128 address bytes; the rest must be defined. The id is
       copied as a whole field since it may have no NUL. */
    memset(&storage, 0, sizeof storage);
    memcpy(&storage.addr, &remote_address->addr, sizeof remote_address->addr);
    memcpy(storage.service_id, remote_address->service_id, ZNX_SERVICE_ID_LEN);
    return znxConnectEx(s, &storage, reply_expected, timeout);
}

znx_error_t znxSetAddr(znx_inet_addr_t *znx_addr, const char *addr, uint16_t port,
                       const char *svcid)
{
    (void)znx_addr;
    (void)addr;
    (void)port;
    (void)svcid;
    trace(4, "znxSetAddr");
    errno = ENOSYS;
    return -1;
}

znx_error_t znxSetAddrEx(znx_inet_addr_storage_t *znx_addr, const char *addr, uint16_t port,
                         const char *svcid)
{
    struct sockaddr_in *v4;
    struct sockaddr_in6 *v6;
    struct addrinfo *res = NULL;

    trace(4, "znxSetAddrEx");
    if (znx_addr == NULL) {
        errno = EINVAL;
        return -1;
    }
    /* Cleared first, so a shorter id leaves no tail of an earlier one. A null svcid leaves the id
       empty, which znxConnectEx refuses with EINVAL. */
    memset(znx_addr->service_id, 0, ZNX_SERVICE_ID_LEN);
    if (svcid != NULL)
        memcpy(znx_addr->service_id, svcid, strnlen(svcid, ZNX_SERVICE_ID_LEN));
    memset(&znx_addr->addr, 0, sizeof znx_addr->addr);
    if (addr == NULL)
        addr = is_v4_loopback_enabled() ? "127.0.0.1" : "::1";

    /* Two views of the same storage; the family written on success tells which one holds. */
    v4 = (struct sockaddr_in *)&znx_addr->addr;
    v6 = (struct sockaddr_in6 *)&znx_addr->addr;
    if (inet_pton(AF_INET, addr, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        return 0;
    }
    if (inet_pton(AF_INET6, addr, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        return 0;
    }
    /* Only the first result is looked at. It must be IPv4 or IPv6 and fit the storage, or the name
       counts as unreachable. */
    if (getaddrinfo(addr, NULL, NULL, &res) != 0 || res == NULL ||
        res->ai_addrlen > sizeof znx_addr->addr ||
        (res->ai_family != AF_INET && res->ai_family != AF_INET6)) {
        if (res != NULL)
            freeaddrinfo(res);
        memset(&znx_addr->addr, 0, sizeof znx_addr->addr);
        errno = ENETUNREACH;
        return -1;
    }
    memcpy(&znx_addr->addr, res->ai_addr, res->ai_addrlen);
    /* The lookup was made without a service name, so the port still has to be filled in, at the
       place its family has for it. */
    if (res->ai_family == AF_INET)
        v4->sin_port = htons(port);
    else
        v6->sin6_port = htons(port);
    freeaddrinfo(res);
    return 0;
}

znx_error_t znxClose(znx_socket_t s, int close_handle)
{
    trace(4, "znxClose");
    if (s == NULL)
        return 0;
    if (s->pipe_fd >= 0)
        close(s->pipe_fd);
    /* With close_handle 0 the descriptor stays open and belongs to the caller, who has to fetch it
       with znxGetSocketHandle before the record is freed. */
    if (close_handle && s->handle >= 0)
        close(s->handle);
    free(s);
    return 0;
}

znx_error_t znxFree(znx_socket_t pmem)
{
    trace(4, "znxFree");
    free(pmem);
    return 0;
}
