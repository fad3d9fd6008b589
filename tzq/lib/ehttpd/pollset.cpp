// The poll set and the listener-position table.
#include "lib/ehttpd/pollset.h"

#include <stdlib.h>
#include <string.h>

#include "lib/ehttpd/compat.h"
#include "lib/ehttpd/log.h"

// Static storage starts zeroed, so init reads 0 until create_poll_set runs. get_poll_index,
// poll_slots and set_lp_poll_position make that call themselves; poll_r, poll_rw and poll_reset
// index the table directly and need a slot obtained earlier.
_poll_fd_set poll_fd_set;

namespace {

// A slot for the socket (a Windows poll entry holds a SOCKET, of which -1 is INVALID_SOCKET).
pollfd slot(int fd, short events) {
  pollfd p{};
  p.fd = fd;
  p.events = events;
  return p;
}
// The cast matters on Windows, where the descriptor is unsigned: without it INVALID_SOCKET would
// not be recognised as -1 portably.
bool is_free(const pollfd& p) { return static_cast<int>(p.fd) == -1; }

// Frees slots [from, to) and chains them in order; the last ends the chain.
void chain_free(int from, int to) {
  for (int i = from; i < to; ++i) {
    poll_fd_set.fds[i] = slot(-1, 0);
    // For the range 32 to 64, slot 32 links to 33 and so on, and slot 63 gets -1.
    poll_fd_set.fdmap[i] = i + 1 < to ? i + 1 : -1;
  }
}

void free_lp(int from, int to) {
  for (int i = from; i < to; ++i) poll_fd_set.lp[i] = lpair{-1, nullptr};
}

// The range test comes first so that the table is never read outside its allocation. Before the
// set exists size is 0, so every index is refused.
bool valid_slot(int index) {
  return index >= 0 && index < poll_fd_set.size && !is_free(poll_fd_set.fds[index]);
}

constexpr short kErrorEvents = POLLERR | POLLHUP | POLLNVAL;

}  // namespace

void create_poll_set() {
  _poll_fd_set& p = poll_fd_set;
  if (p.init) return;
  p.size = POLL_SET_STEP;
  p.fds = static_cast<pollfd*>(malloc(sizeof(pollfd) * p.size));
  p.fdmap = static_cast<int*>(malloc(sizeof(int) * p.size));
  chain_free(0, p.size);
  p.lastempty = 0;
  p.count = 0;
  p.lpsize = LP_STEP;
  p.lp = static_cast<lpair*>(malloc(sizeof(lpair) * p.lpsize));
  free_lp(0, p.lpsize);
  p.init = 1;
}

namespace {
// The dense array handed to poll() and, for each entry, the slot it came from.
pollfd* dense_fds = nullptr;
int* dense_slot = nullptr;
int dense_size = 0;
}  // namespace

// Resetting the whole record also clears init, so a later create_poll_set builds a new set. The
// dense arrays go too, with their size back at 0, which makes poll_slots allocate them again.
void free_poll_set() {
  free(dense_fds);
  free(dense_slot);
  dense_fds = nullptr;
  dense_slot = nullptr;
  dense_size = 0;
  free(poll_fd_set.fds);
  free(poll_fd_set.fdmap);
  free(poll_fd_set.lp);
  poll_fd_set = _poll_fd_set{};
}

// Takes the head of the free chain, so the slot freed last is reused first. The table grows only
// when the chain is empty.
int get_poll_index(int fd) {
  _poll_fd_set& p = poll_fd_set;
  create_poll_set();
  if (p.lastempty < 0) {
    if (p.size >= POLL_SET_MAX) return -1;
    int grown = p.size + POLL_SET_STEP;
    p.fds = static_cast<pollfd*>(realloc(p.fds, sizeof(pollfd) * grown));
    p.fdmap = static_cast<int*>(realloc(p.fdmap, sizeof(int) * grown));
    // Needs the old size as its start, so it runs before size is updated; only the new slots are
    // chained, since no older one is free here.
    chain_free(p.size, grown);
    p.lastempty = p.size;
    p.size = grown;
  }
  int index = p.lastempty;
  p.lastempty = p.fdmap[index];
  p.fds[index] = slot(fd, POLLIN);
  // count must stay above every slot in use, because poll_slots looks no further. Taking a slot at
  // or past it raises it; taking a lower one is the moment when free slots at the top are dropped.
  // With slots 0 and 2 in use, 1 and 3 free and count 4, taking 1 lowers count to 3.
  if (index >= p.count) {
    p.count = index + 1;
  } else {
    while (p.count > 0 && is_free(p.fds[p.count - 1])) p.count--;
  }
  return index;
}

void put_poll_index(int index) {
  // Freeing a slot twice would loop the free chain; an index beyond the table is no slot.
  if (!valid_slot(index)) {
    elog(E_LOG, nullptr, "Trying to free invalid poll index = %d\n", index);
    return;
  }
  poll_fd_set.fds[index] = slot(-1, 0);
  poll_fd_set.fdmap[index] = poll_fd_set.lastempty;
  poll_fd_set.lastempty = index;
}

void poll_r(int index) {
  poll_fd_set.fds[index].events = POLLIN;
  poll_fd_set.fds[index].revents = 0;
}

void poll_rw(int index) { poll_fd_set.fds[index].events = POLLIN | POLLOUT; }

void poll_reset(int index) {
  poll_fd_set.fds[index].events = 0;
  poll_fd_set.fds[index].revents = 0;
}

// Errors and hang-ups count as readiness although poll_r and poll_rw never request them: poll()
// reports them unasked.
int sock_ready_r(int index) {
  return index >= 0 && (poll_fd_set.fds[index].revents & (POLLIN | kErrorEvents)) != 0;
}

int sock_ready_w(int index) {
  return index >= 0 && (poll_fd_set.fds[index].revents & (POLLOUT | kErrorEvents)) != 0;
}

int poll_slots(int milliseconds) {
  _poll_fd_set& p = poll_fd_set;
  create_poll_set();
  if (dense_size < p.size) {
    pollfd* fds = static_cast<pollfd*>(realloc(dense_fds, sizeof(pollfd) * p.size));
    // Each pointer is stored as soon as its own realloc succeeds, since the old block is then gone
    // even if the other call fails. dense_size rises only when both have room.
    if (fds != nullptr) dense_fds = fds;
    int* slots = static_cast<int*>(realloc(dense_slot, sizeof(int) * p.size));
    if (slots != nullptr) dense_slot = slots;
    if (fds == nullptr || slots == nullptr) return -1;
    dense_size = p.size;
  }
  int n = 0;
  for (int i = 0; i < p.count; ++i) {
    if (is_free(p.fds[i])) {
      p.fds[i].revents = 0;
      continue;
    }
    dense_fds[n] = p.fds[i];
    dense_fds[n].revents = 0;
    dense_slot[n++] = i;
  }
  int ready = sock_poll(dense_fds, static_cast<unsigned long>(n), milliseconds);
  // After a timeout or a failed poll, the slots are cleared so that events from an earlier round
  // are not taken for new ones.
  for (int k = 0; k < n; ++k) p.fds[dense_slot[k]].revents = ready > 0 ? dense_fds[k].revents : 0;
  return ready;
}

void set_lp_poll_position(int index, listener* l) {
  _poll_fd_set& p = poll_fd_set;
  create_poll_set();
  int i = 0;
  while (i < p.lpsize && p.lp[i].pos != -1) ++i;
  if (i == p.lpsize) {
    int grown = p.lpsize + LP_STEP;
    p.lp = static_cast<lpair*>(realloc(p.lp, sizeof(lpair) * grown));
    // The search above recognises free entries by pos -1, so the added ones must be marked before
    // use.
    free_lp(p.lpsize, grown);
    p.lpsize = grown;
  }
  p.lp[i] = lpair{index, l};
}
