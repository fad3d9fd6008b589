// The process-wide poll set shared by the embedded server and the HTTP client queue: a table
// of pollfd slots with a chain of free slots, and the table of the listening sockets' slots.
//
// Slots start at 32 and grow by 32 up to 32768. Of the first `count` slots, those in use go to
// poll(); a free slot has descriptor -1. Used from the server's loop thread only.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>
#endif

struct listener;

constexpr int POLL_SET_STEP = 32;
constexpr int POLL_SET_MAX = 32768;
constexpr int LP_STEP = 4;

// The slot of a listening socket and its listener; pos -1 marks a free entry. Used entries
// are contiguous from the start.
struct lpair {
  int pos;
  listener* l;
};

struct _poll_fd_set {
  struct pollfd* fds;
  int* fdmap;     // for a free slot: the next free slot, -1 ending the chain
  int lastempty;  // head of the free chain, -1 when none is free
  int count;      // slots handed to poll()
  int size;       // slots allocated
  lpair* lp;
  int lpsize;
  int init;
};

extern _poll_fd_set poll_fd_set;

// Creates the set (32 free slots chained in order, 4 free listener entries) unless it exists.
void create_poll_set();
// Releases the set.
void free_poll_set();
// A free slot for `fd` with readable requested; -1 when all 32768 are in use.
int get_poll_index(int fd);
// Returns a slot to the free chain; an index that is no slot in use is refused and logged
// ("Trying to free invalid poll index = <index>\n").
void put_poll_index(int index);
void poll_r(int index);      // readable; returned events cleared
void poll_rw(int index);     // readable and writable; returned events kept
void poll_reset(int index);  // nothing; returned events cleared
// 1 when index >= 0 and the last poll() reported readable (writable) or an error, hang-up
// or invalid descriptor on the slot.
int sock_ready_r(int index);
int sock_ready_w(int index);
// poll() over the slots in use, gathered into one dense array so that free slots never count
// against the descriptor limit (poll() refuses more entries than RLIMIT_NOFILE with EINVAL);
// the returned events land in their slots and free slots read as not ready. Returns what poll()
// returns.
int poll_slots(int milliseconds);
// Records a listening socket's slot in the first free entry (the table grows by 4).
void set_lp_poll_position(int index, listener* l);
