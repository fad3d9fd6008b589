// The poll set on Linux: epoll. Poll bits and epoll bits have the same values here, so masks
// pass through unchanged.
#include "lib/platform/HXCPollSet.h"

#include <errno.h>
#include <poll.h>

static_assert(POLLIN == EPOLLIN && POLLOUT == EPOLLOUT && POLLERR == EPOLLERR &&
              POLLHUP == EPOLLHUP && POLLPRI == EPOLLPRI);

// Returns a descriptor the caller must close, or -1; it does not survive an exec.
int HXCSetupPoll(int /*max_fds*/) { return epoll_create1(EPOLL_CLOEXEC); }

// Zeroed array, to be released with HXCDestroyPollStructure since it comes from new[].
HXCPollStruct* HXCSetupPollStructure(int max_fds) {
  if (max_fds < 1) return nullptr;
  return new HXCPollStruct[static_cast<size_t>(max_fds)]();
}

void HXCDestroyPollStructure(HXCPollStruct* events) { delete[] events; }

namespace {
int control(int pollfd, int op, int fd, u32 events) {
  struct epoll_event ev {};
  ev.events = events;
  // The kernel hands this value back with the event; HXCWaitForPollEvents reads the descriptor
  // from it.
  ev.data.fd = fd;
  return epoll_ctl(pollfd, op, fd, &ev) == 0 ? 0 : -1;
}
}  // namespace

int HXCAddfdToPoll(int pollfd, int fd, u32 events) {
  return control(pollfd, EPOLL_CTL_ADD, fd, events);
}

int HXCModifyfdToPoll(int pollfd, int fd, u32 events) {
  return control(pollfd, EPOLL_CTL_MOD, fd, events);
}

int HXCRemovefdFromPoll(int pollfd, int fd) { return control(pollfd, EPOLL_CTL_DEL, fd, 0); }

// Fills events, then runs the callback in array order on the calling thread. Returns the number of
// events, 0 on timeout, or -1 with errno set, also when a signal interrupts the wait.
int HXCWaitForPollEvents(int pollfd, HXCPollStruct* events, HXCPollCallback callback,
                         int max_events, int timeout_ms, void* cookie) {
  if (events == nullptr || max_events < 1) {
    errno = EINVAL;
    return -1;
  }
  int n = epoll_wait(pollfd, events, max_events, timeout_ms);
  if (n < 0) return -1;
  if (callback != nullptr) {
    for (int i = 0; i < n; ++i) callback(events[i].data.fd, events[i].events, cookie);
  }
  return n;
}
