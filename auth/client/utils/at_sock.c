/* Opens stream connections to a named host and sets socket options, with separate Windows and
   POSIX versions of the socket calls. at_sockaddr_connect_hostname resolves the host and passes
   the addresses in turn to connect_one, which creates a socket, applies the options and, in
   non-blocking mode, alternates connect with at_os_sock_poll until it is connected, fails or runs
   out of time. A few macros let connect_one serve both platforms. On Windows at_sock_startup must
   succeed before sockets are used, and it stores its Winsock data in the object registry, which
   therefore has to be initialised earlier. */
#define AT_ERR_SOURCE "at_sock"
/*
 * Host connection and socket options (Unix).
 */
#include "client/utils/at_sock.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#ifndef _WIN32
#include <netinet/in.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>
#endif

#include "client/common/at_alloc.h"
#include "client/common/at_error.h"
#include "client/osd/at_os.h"
#include "client/utils/at_object_manager.h"
#include "qlnsat_errors.h"
#include "qlnsat_log.h"

#define HOSTNAME_SIZE 1024

int at_sockaddr_get_local_hostname(char *buf, int size)
{
    if (buf == NULL || size <= 0 || gethostname(buf, (size_t)size) != 0)
        return -1;
    /* gethostname need not terminate a name that it had to cut short, so the last byte is forced
       to zero. */
    buf[size - 1] = '\0';
    return 0;
}

int at_sockaddr_conv_s(const qlnsat_sockaddr_t *rec, struct sockaddr_storage *out)
{
    if (rec == NULL || out == NULL)
        return QLNSAT_ERR_INVALIDARG;
    /* Copies a whole sockaddr_storage whatever the family, so rec->addr must be at least that
       large. */
    memcpy(out, &rec->addr, sizeof *out);
    return 0;
}

/* Takes over the family and address but not the port, which stays zero. An unsupported family, or
   a length too short for its family, gives QLNSAT_ERR_INVALIDARG with out already zeroed. */
int at_sockaddr_conv_addr(const struct addrinfo *ai, qlnsat_sockaddr_t *out)
{
    if (ai == NULL || out == NULL || ai->ai_addr == NULL)
        return QLNSAT_ERR_INVALIDARG;
    memset(out, 0, sizeof *out);
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(struct sockaddr_in)) {
        const struct sockaddr_in *in = (const struct sockaddr_in *)ai->ai_addr;
        struct sockaddr_in *o = (struct sockaddr_in *)&out->addr;
        o->sin_family = AF_INET;
        o->sin_addr = in->sin_addr;
    } else if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(struct sockaddr_in6)) {
        const struct sockaddr_in6 *in6 = (const struct sockaddr_in6 *)ai->ai_addr;
        struct sockaddr_in6 *o = (struct sockaddr_in6 *)&out->addr;
        o->sin6_family = AF_INET6;
        o->sin6_addr = in6->sin6_addr;
        /* A link-local IPv6 address is ambiguous without its scope, so the scope is kept with it. */
        o->sin6_scope_id = in6->sin6_scope_id;
    } else {
        return QLNSAT_ERR_INVALIDARG;
    }
    out->family = ai->ai_family;
    return 0;
}

#ifdef _WIN32
/* Run by object_manager_finalize. It frees the data itself, because the registry frees just the
   cleanup record and the entry. */
static void wsa_data_cleanup(void *data, void *user_data)
{
    (void)user_data;
    WSACleanup();
    at_free(data);
}

int at_sock_startup(void)
{
    at_object_cleanup_data *cleanup = NULL;
    at_string_t key = {NULL, 0};
    WSADATA *data = NULL;
    void *found = NULL;
    int rc;

    rc = at_strinit(&key, WSA_DATA_OBJ_KEY);
    if (rc != 0)
        return rc;
    rc = object_manager_search(&key, &found);
    /* 0 means that Winsock data is already registered and nothing more is needed. A failure such
       as 0x6026 is passed on, and a miss alone leads to WSAStartup. */
    if (rc != QLNSAT_ERR_NOTFOUND) {
        at_strfini(&key);
        return rc;
    }
    at_err_clear(); /* the miss is not a failure */
    data = at_calloc(sizeof *data, NULL);
    cleanup = at_calloc(sizeof *cleanup, NULL);
    if (data == NULL || cleanup == NULL) {
        rc = AT_ERR_PUT(AT_LIB_UTILS, 0, QLNSAT_ERR_NOMEM, "Unable to alloc WSADATA");
        goto failed;
    }
    /* A failed WSAStartup must not be matched by WSACleanup, so this path goes straight to freeing
       the memory. */
    rc = WSAStartup(MAKEWORD(2, 2), data);
    if (rc != 0) {
        kqrlog_msg(1, "WSAStartup failed : err %d\n", rc);
        rc = AT_ERR_PUT(AT_LIB_UTILS, 0, QLNSAT_ERR_SYSCALL, "WSAStartup failed");
        goto failed;
    }
    cleanup->callback = wsa_data_cleanup;
    rc = object_manager_register(&key, data, cleanup);
    /* Here WSAStartup has succeeded and needs its WSACleanup. The registry did not take the data
       or the record, so both are freed below. */
    if (rc != 0) {
        WSACleanup();
        rc = AT_ERR_PUT(AT_LIB_UTILS, 0, rc, "Unable to register WSADATA");
        goto failed;
    }
    at_strfini(&key);
    return 0;
failed:
    at_strfini(&key);
    at_free(cleanup);
    at_free(data);
    return rc;
}

/* Returns 0 when the socket is ready or the wait was interrupted, 1 when time is up and -1 on
   failure. The deadline is start plus timeout in seconds, so repeated calls with the same start
   share one time limit. */
int at_os_sock_poll(int sock, int events, time_t start, int timeout, int sleep_ms)
{
    time_t now = time(NULL);
    fd_set rd, wr, ex;
    struct timeval tv;
    long long remaining;
    SOCKET s = (SOCKET)sock;
    int rc;

    kqrlog_msg(3, "polling socket %d for events %d; start %d, current %d, timeout %d\n", sock,
               events, (int)start, (int)now, timeout);
    if (now == (time_t)-1 || start == (time_t)-1)
        return 1;
    if (start + timeout < now) {
        kqrlog_msg(3, "select timedout\n");
        return 1;
    }
    if (sleep_ms > 0)
        at_os_sleep_i((long)sleep_ms * 1000);
    FD_ZERO(&rd);
    FD_ZERO(&wr);
    FD_ZERO(&ex);
    /* On this platform events is a plain bit mask, 1 for reading and 2 for writing, which is why
       AT_SOCK_WRITABLE is 2 here. */
    if (events & 1)
        FD_SET(s, &rd);
    if (events & 2)
        FD_SET(s, &wr);
    /* Winsock reports a failed non-blocking connect through the exception set; without it a
       refused connection would look like a timeout. */
    FD_SET(s, &ex);
    /* With start 100, timeout 10 and a current time of 104, 6 seconds remain. At 110 none remain,
       and select just checks the state and returns. */
    remaining = (long long)start + timeout - (long long)now;
    tv.tv_sec = remaining > 0x7FFFFFFF ? 0x7FFFFFFF : (long)remaining;
    tv.tv_usec = 0;
    rc = select(0, &rd, &wr, &ex, &tv);
    if (rc == SOCKET_ERROR) {
        int err = WSAGetLastError();
        kqrlog_msg(1, "select failed : socket %d, err %d \n", sock, err);
        /* An interrupted wait counts as 0, so connect_one calls connect again and learns the real
           state from that. */
        return (err == WSAEINTR || err == WSAEINPROGRESS) ? 0 : -1;
    }
    if (rc == 0) {
        kqrlog_msg(3, "select timedout on socket %d\n", sock);
        return 1;
    }
    if (FD_ISSET(s, &ex)) {
        int so_err = 0, len = sizeof so_err;
        /* The socket's own error is fetched for the log alone; the caller gets -1 whatever it is. */
        getsockopt(s, SOL_SOCKET, SO_ERROR, (char *)&so_err, &len);
        kqrlog_msg(3, "select error on socket(%d): %d", sock, so_err);
        return -1;
    }
    kqrlog_msg(3, "select succeeded on socket %d for events %d", sock,
               (FD_ISSET(s, &rd) ? 1 : 0) | (FD_ISSET(s, &wr) ? 2 : 0));
    return 0;
}

int at_os_sock_set_timeout(int sock, int seconds)
{
    /* Winsock takes these timeouts as a count of milliseconds, so 30 seconds becomes 30000. */
    DWORD ms = (DWORD)seconds * 1000;

    if (setsockopt((SOCKET)sock, SOL_SOCKET, SO_SNDTIMEO, (const char *)&ms, sizeof ms) != 0) {
        kqrlog_msg(1, "Failed to set timeout on sock %d, errno %d\n", sock, WSAGetLastError());
        return QLNSAT_ERR_SYSCALL;
    }
    if (setsockopt((SOCKET)sock, SOL_SOCKET, SO_RCVTIMEO, (const char *)&ms, sizeof ms) != 0) {
        kqrlog_msg(1, "Failed to set recv timeout on sock %d, errno %d\n", sock,
                   WSAGetLastError());
        return QLNSAT_ERR_SYSCALL;
    }
    return 0;
}

int at_os_sock_set_blocking_mode(int sock, int blocking)
{
    /* FIONBIO switches non-blocking mode on, so the flag is the reverse of the argument. */
    u_long nonblocking = blocking ? 0 : 1;

    kqrlog_msg(3, "set blocking mode [%d] for sock %d\n", blocking, sock);
    if (ioctlsocket((SOCKET)sock, FIONBIO, &nonblocking) != 0) {
        int err = WSAGetLastError();
        kqrlog_msg(1, "failed to set blocking mode: sock %d, err %d \n", sock, err);
        return err;
    }
    return 0;
}

int at_os_sock_set_sockopts(int sock, const qlnsat_sockopts_t *opts)
{
    BOOL on;
    int rc;

    if (opts == NULL)
        return QLNSAT_ERR_INVALIDARG;
    rc = at_os_sock_set_blocking_mode(sock, opts->block_on_connect);
    if (rc != 0)
        return rc;
    rc = at_os_sock_set_timeout(sock, opts->connect_timeout);
    if (rc != 0)
        return rc;
    on = opts->reuse_addr ? TRUE : FALSE;
    if (setsockopt((SOCKET)sock, SOL_SOCKET, SO_REUSEADDR, (const char *)&on, sizeof on) != 0) {
        kqrlog_msg(1, "Failed to enable reuse address on sock %d, errno %d\n", sock,
                   WSAGetLastError());
        return QLNSAT_ERR_SYSCALL;
    }
    return 0;
}
#else
/* POSIX sockets need no process-wide start, so callers can call this on either platform. */
int at_sock_startup(void)
{
    return 0;
}

/* Same results as the Windows version: 0 ready or interrupted, 1 out of time, -1 failed. Here
   events holds poll's own flags and goes to poll unchanged. */
int at_os_sock_poll(int sock, int events, time_t start, int timeout, int sleep_ms)
{
    time_t now = time(NULL);
    struct pollfd pfd;
    long long remaining_ms;
    int rc;

    kqrlog_msg(3, "polling socket %d for events %d; start %d, current %d, timeout %d\n", sock,
               events, (int)start, (int)now, timeout);
    /* Without a valid clock the remaining time cannot be worked out, so this counts as a timeout. */
    if (now == (time_t)-1 || start == (time_t)-1)
        return 1;
    if (start + timeout < now) {
        kqrlog_msg(3, "poll timedout");
        return 1;
    }
    /* This pause comes before the wait, so it delays the call even when the socket is already
       ready. */
    if (sleep_ms > 0)
        at_os_sleep_i((long)sleep_ms * 1000);

    /* With start 100, timeout 10 and a current time of 104, this gives 6000 ms. The sum is made in
       long long and then capped, because poll takes an int; a negative value would make it wait
       without limit. */
    remaining_ms = ((long long)start + timeout - (long long)now) * 1000;
    if (remaining_ms > 0x7FFFFFFF)
        remaining_ms = 0x7FFFFFFF;
    pfd.fd = sock;
    pfd.events = (short)events;
    pfd.revents = 0;
    rc = poll(&pfd, 1, (int)remaining_ms);
    if (rc < 0) {
        int err = errno;
        kqrlog_msg(1, "poll failed : err %d \n", err);
        return (err == EAGAIN || err == EINTR) ? 0 : -1;
    }
    if (rc == 0) {
        kqrlog_msg(3, "poll timedout on socket %d", sock);
        return 1;
    }
    /* Checked before the requested events, because a refused connect can report POLLERR and
       POLLOUT together and would otherwise pass as ready. */
    if (pfd.revents & POLLERR) {
        kqrlog_msg(3, "poll event error on socket %d", sock);
        return -1;
    }
    if (pfd.revents & events) {
        kqrlog_msg(3, "poll succeeded on socket %d revents %d", sock, (int)pfd.revents);
        return 0;
    }
    /* Reached when poll reports something else alone, such as a hang-up or an invalid descriptor. */
    return -1;
}

/* Sets the same limit for sending and receiving. A value of 0 means no limit to the system, not an
   immediate timeout. */
int at_os_sock_set_timeout(int sock, int seconds)
{
    struct timeval tv;

    tv.tv_sec = seconds;
    tv.tv_usec = 0;
    if (setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
        kqrlog_msg(1, "Failed to set timeout on sock %d, errno %d\n", sock, errno);
        return QLNSAT_ERR_SYSCALL;
    }
    if (setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
        kqrlog_msg(1, "Failed to set recv timeout on sock %d, errno %d\n", sock, errno);
        return QLNSAT_ERR_SYSCALL;
    }
    return 0;
}

/* Returns the system's errno on failure, not a QLNSAT code, and at_os_sock_set_sockopts passes
   that value on. */
int at_os_sock_set_blocking_mode(int sock, int blocking)
{
    int flags = fcntl(sock, F_GETFL);

    if (flags < 0) {
        /* Saved before logging, since the log call may change errno. */
        int err = errno;
        kqrlog_msg(1, "failed to get socket opts: sock %d, err %d \n", sock, err);
        return err;
    }
    /* Changes the one bit and writes the other flags back as they were read. */
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    kqrlog_msg(3, "set blocking mode [%d] for sock %d\n", blocking, sock);
    if (fcntl(sock, F_SETFL, flags) < 0) {
        int err = errno;
        kqrlog_msg(1, "failed to set blocking mode: sock %d, err %d \n", sock, err);
        return err;
    }
    return 0;
}

/* Applies blocking mode, then the timeouts, then address reuse, and stops at the first failure, so
   earlier settings stay in force. connect_timeout also becomes the socket's send and receive
   timeout. */
int at_os_sock_set_sockopts(int sock, const qlnsat_sockopts_t *opts)
{
    int on;
    int rc;

    if (opts == NULL)
        return QLNSAT_ERR_INVALIDARG;
    rc = at_os_sock_set_blocking_mode(sock, opts->block_on_connect);
    if (rc != 0)
        return rc;
    rc = at_os_sock_set_timeout(sock, opts->connect_timeout);
    if (rc != 0)
        return rc;
    on = opts->reuse_addr;
    if (setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        kqrlog_msg(1, "Failed to enable reuse address on sock %d, errno %d", sock, errno);
        return QLNSAT_ERR_SYSCALL;
    }
    return 0;
}

#endif

/* The port is stored in network byte order. A family other than the two IP ones is left unchanged. */
static void set_port(struct sockaddr *sa, int port)
{
    if (sa->sa_family == AF_INET)
        ((struct sockaddr_in *)sa)->sin_port = htons((unsigned short)port);
    else if (sa->sa_family == AF_INET6)
        ((struct sockaddr_in6 *)sa)->sin6_port = htons((unsigned short)port);
}

#ifdef _WIN32
/* The resolver is looked up at run time in Winsock; a test scripts it through the seam. */
typedef int(WSAAPI *at_gai_fn)(const char *, const char *, const struct addrinfo *,
                               struct addrinfo **);
typedef void(WSAAPI *at_fai_fn)(struct addrinfo *);
/* Null means not looked up yet; after the first successful lookup both pointers are reused. */
static at_gai_fn resolve_fn;
static at_fai_fn resolve_free_fn;

/* Both functions must be given together, since the list made by one is freed by the other. Passing
   null for both makes the next call look them up in Winsock again. */
void at_sock_set_resolver(void *resolve, void *release)
{
    resolve_fn = (at_gai_fn)resolve;
    resolve_free_fn = (at_fai_fn)release;
}

static int run_getaddrinfo(const char *host, const struct addrinfo *hints, struct addrinfo **list)
{
    if (resolve_fn == NULL) {
        HMODULE ws = GetModuleHandleA("ws2_32.dll");
        if (ws == NULL)
            return WSANOTINITIALISED;
        resolve_free_fn = (at_fai_fn)(void (*)(void))GetProcAddress(ws, "freeaddrinfo");
        resolve_fn = (at_gai_fn)(void (*)(void))GetProcAddress(ws, "getaddrinfo");
        if (resolve_fn == NULL || resolve_free_fn == NULL) {
            /* Cleared so that a half-finished lookup is not taken for a complete one by the next
               call. */
            resolve_fn = NULL;
            return WSANO_RECOVERY;
        }
    }
    return resolve_fn(host, NULL, hints, list);
}
/* From here on the plain names lead to the looked-up functions, so at_sockaddr_connect_hostname
   reads the same on both platforms. */
#define getaddrinfo(host, service, hints, list) run_getaddrinfo(host, hints, list)
#define freeaddrinfo(list) resolve_free_fn(list)
#define AT_SOCK_ERRNO() WSAGetLastError()
#define AT_SOCK_ISCONN WSAEISCONN
#define AT_SOCK_WRITABLE 2
#define AT_SOCK_CLOSE(fd) closesocket((SOCKET)(fd))
/* Errors after which a non-blocking connect may still complete. Winsock answers the first call
   with WSAEWOULDBLOCK where POSIX gives EINPROGRESS. */
static int retry_after_poll(int err)
{
    return err == WSAEINTR || err == WSAEINVAL || err == WSAEWOULDBLOCK || err == WSAEINPROGRESS ||
           err == WSAEALREADY;
}
#else
#define AT_SOCK_ERRNO() errno
#define AT_SOCK_ISCONN EISCONN
#define AT_SOCK_WRITABLE POLLOUT
#define AT_SOCK_CLOSE(fd) close(fd)
/* EINPROGRESS comes from the first connect and EALREADY from a repeat while that one is still
   pending; both mean wait and ask again. */
static int retry_after_poll(int err)
{
    return err == EINTR || err == EINPROGRESS || err == EAGAIN || err == EALREADY || err == EINVAL;
}
#endif

/* One address: 0 with *sock connected, else the attempt's failure with the socket closed. */
static int connect_one(struct addrinfo *ai, const char *host, int port,
                       const qlnsat_sockopts_t *opts, time_t start, int *sock)
{
    struct sockaddr_storage target;
    int result;
    int fd;

    /* The length check protects the copy into target below. */
    if (ai->ai_addrlen > sizeof target || at_os_dup_stdfds() != 0)
        return -1;
#ifdef _WIN32
    {
        /* Not inherited by child processes, the Windows form of close-on-exec. */
        SOCKET s = WSASocketW(ai->ai_family, SOCK_STREAM, 0, NULL, 0, WSA_FLAG_NO_HANDLE_INHERIT);
        if (s == INVALID_SOCKET)
            return -2;
        fd = (int)s;
    }
#else
    fd = socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -2; /* no socket: the caller goes on without counting an attempt */
#endif
    /* Must precede connect, because the blocking mode decides whether connect waits. The mode and
       timeouts remain on the socket handed to the caller. */
    at_os_sock_set_sockopts(fd, opts);
    /* The port goes into a copy, which leaves the resolver's list unchanged. */
    memcpy(&target, ai->ai_addr, ai->ai_addrlen);
    set_port((struct sockaddr *)&target, port);
    for (;;) {
        int rc = connect(fd, (struct sockaddr *)&target, ai->ai_addrlen);
        int err = rc == 0 ? 0 : AT_SOCK_ERRNO();
        kqrlog_msg(3, "connect: rc %d errno %d\n", rc, err);
        /* After a successful poll, the repeated connect may report that the socket is already
           connected, which is the success being waited for. */
        if (rc == 0 || err == AT_SOCK_ISCONN) {
            *sock = fd;
            return 0;
        }
        result = rc;
        /* In blocking mode connect has done its own waiting, so its failure is final and poll is
           not used. */
        if (opts->block_on_connect || !retry_after_poll(err))
            break;
        result = at_os_sock_poll(fd, AT_SOCK_WRITABLE, start, opts->connect_timeout,
                                 opts->sleep_time);
        if (result != 0)
            break;
    }
    kqrlog_msg(3, "connect host <%s:%d> failed; err %d\n", host, port, result);
    AT_SOCK_CLOSE(fd);
    return result;
}

/* Returns 0 with *sock connected and owned by the caller, the resolver's own code if the lookup
   fails, or the result of the last counted attempt. addr may be null; when filled, its port is
   zero. */
int at_sockaddr_connect_hostname(const char *host, int port, const qlnsat_sockopts_t *opts,
                                 qlnsat_sockaddr_t *addr, int *sock)
{
    char local[HOSTNAME_SIZE];
    struct addrinfo hints, *list = NULL, *ai;
    int result = -1;
    time_t start;
    int rc;

    if (sock == NULL || opts == NULL)
        return QLNSAT_ERR_INVALIDARG;
    *sock = -1;
    /* A null host means this machine, addressed by its own host name. */
    if (host == NULL) {
        if (at_sockaddr_get_local_hostname(local, sizeof local) != 0)
            return -1;
        host = local;
    }
    if (port < 1)
        port = AT_DEFAULT_BROKER_PORT;
    kqrlog_msg(3, "Connecting to %s:%d", host, port);

    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    /* Without a socket type the resolver may list the same address once per type, and each would
       be tried. */
    hints.ai_socktype = SOCK_STREAM;
    rc = getaddrinfo(host, NULL, &hints, &list);
    if (rc != 0) {
        kqrlog_msg(3, "getaddrinfo err %d\n", rc);
        return rc;
    }
    /* Taken once for the whole list: if polling the first address uses 7 seconds of a 10 second
       timeout, the second has 3 left. */
    start = time(NULL);
    for (ai = list; ai != NULL; ai = ai->ai_next) {
        rc = connect_one(ai, host, port, opts, start, sock);
        if (rc == 0) {
            if (addr != NULL)
                at_sockaddr_conv_addr(ai, addr);
            result = 0;
            break;
        }
        /* A missing socket does not hide an earlier result: a timeout of 1 followed by -2 still
           returns 1. If no attempt counts, the initial -1 stands. */
        if (rc != -2)
            result = rc;
    }
    freeaddrinfo(list);
    return result;
}
