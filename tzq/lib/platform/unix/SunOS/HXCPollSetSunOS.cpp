// The poll set on Solaris: the "/dev/poll" device. Entries written to the device add
// descriptors (or, with POLLREMOVE, take them out); a second entry for a descriptor already
// in the set adds its events to the old ones, so a change removes the descriptor first.
#include "lib/platform/HXCPollSet.h"

#include <errno.h>
#include <fcntl.h>

#include "lib/platform/HXCLogHook.h"
#include "lib/platform/unix/SunOS/HXCSunOSIO.h"

// Keeps a set of watched descriptors in a kernel device and reports the ready ones through a
// callback. The device descriptor opened here is what the add, remove, change and wait calls work
// on. The first three write entries to it; waiting is an ioctl that fills the array of a
// separately built record, which the caller reuses between waits and then destroys.
int HXCSetupPoll(int /*max_fds*/) { return hxc_sunos_open("/dev/poll", O_RDWR); }

HXCPollStruct* HXCSetupPollStructure(int max_fds) {
  if (max_fds < 1) return nullptr;
  auto* rec = new HXCPollStruct();
  rec->dp_fds = new pollfd_t[static_cast<size_t>(max_fds)]();
  rec->dp_nfds = max_fds;
  rec->dp_timeout = 0;
  return rec;
}

void HXCDestroyPollStructure(HXCPollStruct* events) {
  if (events == nullptr) return;
  delete[] events->dp_fds;
  delete events;
}

// A short write counts as a failure too, so 0 means the device took the whole entry.
int HXCAddfdToPoll(int pollfd, int fd, u32 events) {
  pollfd_t entry;
  entry.fd = fd;
  entry.events = static_cast<short>(events);
  entry.revents = 0;
  return hxc_sunos_write(pollfd, &entry, sizeof entry) == static_cast<ssize_t>(sizeof entry)
             ? 0
             : -1;
}

int HXCRemovefdFromPoll(int pollfd, int fd) { return HXCAddfdToPoll(pollfd, fd, POLLREMOVE); }

int HXCModifyfdToPoll(int pollfd, int fd, u32 events) {
  pollfd_t query;
  query.fd = fd;
  query.events = 0;
  query.revents = 0;
  // DP_ISPOLLED answers 1 for a descriptor in the set and 0 for one that is not, so a descriptor
  // that was not added is refused here instead of being added by the write below.
  int rc = hxc_sunos_ioctl(pollfd, DP_ISPOLLED, &query);
  if (rc != 1) {
    HXC_LOG_DEBUG(DBG_NETWORK3, "ioctl failed with rc = %d errornu %d epoll_fd %d fd = %d", rc,
                  errno, pollfd, fd);
    return -1;
  }
  pollfd_t entries[2];
  entries[0].fd = fd;
  entries[0].events = POLLREMOVE;
  entries[0].revents = 0;
  entries[1].fd = fd;
  entries[1].events = static_cast<short>(events);
  entries[1].revents = 0;
  ssize_t n = hxc_sunos_write(pollfd, entries, sizeof entries);
  if (n != static_cast<ssize_t>(sizeof entries)) {
    HXC_LOG_DEBUG(DBG_NETWORK3, "write returned rc = %d errno %d epoll_fd %d fd = %d",
                  static_cast<int>(n), errno, pollfd, fd);
    return -1;
  }
  return 0;
}

int HXCWaitForPollEvents(int pollfd, HXCPollStruct* events, HXCPollCallback callback,
                         int max_events, int timeout_ms, void* cookie) {
  if (events == nullptr || events->dp_fds == nullptr || max_events < 1) {
    errno = EINVAL;
    return -1;
  }
  // The array must hold at least max_events entries, since the device may fill up to dp_nfds of
  // them.
  events->dp_nfds = max_events;
  events->dp_timeout = timeout_ms;
  int n = hxc_sunos_ioctl(pollfd, DP_POLL, events);
  if (n < 0) return -1;
  if (callback != nullptr) {
    for (int i = 0; i < n; ++i) {
      callback(events->dp_fds[i].fd, static_cast<u16>(events->dp_fds[i].revents), cookie);
    }
  }
  return n;
}
