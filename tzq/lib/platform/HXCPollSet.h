// The poll set through which a main loop waits on many descriptors: a kernel event-poll set
// plus a caller-held array that receives the ready entries (on Solaris the "/dev/poll" device
// and a record holding that array, its count and the time-out).
//
// Event masks use the system's poll bits (POLLIN, POLLOUT, POLLERR, POLLHUP). A poll set is
// used by one thread; descriptors are not added or removed from another thread while it
// waits. The poll-set descriptor is closed by the caller with `HXCCloseFile`.
#pragma once

#include "lib/platform/HXCTypes.h"

#if defined(HXC_SUNOS)
// Solaris: the device's poll record (an entry array, its count and the time-out).
#include <sys/devpoll.h>
typedef struct dvpoll HXCPollStruct;
#elif defined(__linux__)
#include <sys/epoll.h>
typedef struct epoll_event HXCPollStruct;
#endif

// Called once per ready descriptor, in the order the system reports them.
typedef void (*HXCPollCallback)(int fd, u32 revents, void* cookie);

// A new poll-set descriptor (`max_fds` is a size hint), or -1.
int HXCSetupPoll(int max_fds);
// A new array of `max_fds` entries (null for a count below 1), freed with
// `HXCDestroyPollStructure`.
HXCPollStruct* HXCSetupPollStructure(int max_fds);
void HXCDestroyPollStructure(HXCPollStruct* events);
// Start, change or stop watching `fd`. 0 or -1.
int HXCAddfdToPoll(int pollfd, int fd, u32 events);
int HXCModifyfdToPoll(int pollfd, int fd, u32 events);
int HXCRemovefdFromPoll(int pollfd, int fd);
// Waits once, at most `timeout_ms` (-1 for ever), for up to `max_events` entries; calls
// `callback` for each ready descriptor. The number ready, 0 on time-out, or -1 (an
// interruption included) without calling the callback.
int HXCWaitForPollEvents(int pollfd, HXCPollStruct* events, HXCPollCallback callback,
                         int max_events, int timeout_ms, void* cookie);
