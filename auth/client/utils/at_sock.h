/*
 * Socket utilities of the broker connections: connecting to a host name by trying each of its
 * addresses inside one shared time-out window, the socket options of the connection settings,
 * and a poll with a deadline. Unix forms; every socket is close-on-exec and never lands on
 * descriptors 0 to 2. Thread-safe.
 */
#ifndef AT_SOCK_H
#define AT_SOCK_H

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <sys/socket.h>
#endif
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

#define AT_DEFAULT_BROKER_PORT 2821

/* The connection settings as the client transport keeps them. Only connect_timeout,
 * block_on_connect, sleep_time and reuse_addr are read here. */
typedef struct qlnsat_sockopts_s {
    int connect_timeout;  /* "ConnectTimeout", seconds (default 30) */
    int block_on_connect; /* "BlockOnConnect" */
    int protocol_timeout; /* "ProtocolTimeout", seconds (default 120) */
    char *use_interface;  /* "UseInterface" */
    void *reserved;
    int port_range_min; /* "PortRangeMin" */
    int port_range_max; /* "PortRangeMax" */
    int sleep_time;     /* "SleepTime", milliseconds before each poll (default 10) */
    int reuse_addr;     /* handed to SO_REUSEADDR */
} qlnsat_sockopts_t;

/* A connected address: the family and the address (IPv6 with its scope id), port and flow
 * information zero. */
typedef struct qlnsat_sockaddr_s {
    int family;
    struct sockaddr_storage addr;
} qlnsat_sockaddr_t;

/* Connects a stream socket to host (null: this host's name) on port (below 1: 2821), trying the
 * resolved addresses in order; all share one window of opts->connect_timeout seconds. 0 with
 * *sock connected (and *addr filled when given); getaddrinfo's code when the name does not
 * resolve; else the last attempt's failure (-1 from connect, 1 or -1 from the poll), -1 when no
 * socket could be made. *sock is -1 on failure. */
int at_sockaddr_connect_hostname(const char *host, int port, const qlnsat_sockopts_t *opts,
                                 qlnsat_sockaddr_t *addr, int *sock);

/* Copies the socket-address storage out of the record. 0, or 0x6002 for a null argument. */
int at_sockaddr_conv_s(const qlnsat_sockaddr_t *rec, struct sockaddr_storage *out);
/* Fills a record from a resolved address. 0, or 0x6002 (null argument, unknown family). */
int at_sockaddr_conv_addr(const struct addrinfo *ai, qlnsat_sockaddr_t *out);
/* gethostname: 0, or -1. */
int at_sockaddr_get_local_hostname(char *buf, int size);

/* The sockets' start-up, a step of the library's initialisation, after the named-object
 * registry's. On Windows: WSAStartup (version 2.2) once per initialisation, its start-up data
 * registered under WSA_DATA_OBJ_KEY; the registry's finalisation calls WSACleanup and frees it.
 * A start-up already registered (by an initialisation that failed at a later step) is kept.
 * Unix has nothing to start. 0; 0x605A when WSAStartup fails; the registry's code; 0x6003. */
int at_sock_startup(void);

/* Waits until one of events (POLLIN, POLLOUT) is ready on sock, at most until start + timeout
 * seconds; sleeps sleep_ms first. 0 ready (also a poll cut short by a signal, to be retried);
 * 1 timed out (also when the deadline has passed or a time is -1); -1 error. */
int at_os_sock_poll(int sock, int events, time_t start, int timeout, int sleep_ms);

/* SO_SNDTIMEO and SO_RCVTIMEO of {seconds, 0}: 0, or 0x605A. */
int at_os_sock_set_timeout(int sock, int seconds);
/* Blocking when the flag is set, else non-blocking: 0, or the error number. */
int at_os_sock_set_blocking_mode(int sock, int blocking);
/* Blocking mode from block_on_connect, time-outs from connect_timeout, SO_REUSEADDR from
 * reuse_addr; the first failure (0x605A, or the error number of the blocking mode). */
int at_os_sock_set_sockopts(int sock, const qlnsat_sockopts_t *opts);

#ifdef _WIN32
/* Test seam: the resolver and its release function (getaddrinfo and freeaddrinfo of Winsock,
 * looked up at run time, when null). */
void at_sock_set_resolver(void *resolve, void *release);
#endif

#ifdef __cplusplus
}
#endif

#endif /* AT_SOCK_H */
