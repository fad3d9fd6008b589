/* The "/dev/poll" device of the emulated Solaris layer: entries written to the device add
 * (or, with POLLREMOVE, remove) descriptors; DP_ISPOLLED asks whether one is in the set and
 * DP_POLL waits. The emulation keeps the set in an epoll descriptor. */
#ifndef SUNOS_EMUL_SYS_DEVPOLL_H
#define SUNOS_EMUL_SYS_DEVPOLL_H
#include <poll.h>

#undef POLLREMOVE
#define POLLREMOVE 0x0800

#define DP_POLL 0xD001
#define DP_ISPOLLED 0xD002

typedef struct pollfd pollfd_t;

struct dvpoll {
    pollfd_t *dp_fds;
    int dp_nfds;
    int dp_timeout;
};
#endif
