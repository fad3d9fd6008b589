// The family probe, the listening pairs and their table.
#include "lib/ehttpd/v6sock.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#endif

#include <atomic>
#include <mutex>

#include "lib/ehttpd/compat.h"
#include "lib/ehttpd/log.h"
#include "lib/platform/HXCSocket.h"
#include "lib/platform/NetUtils.h"

// Finds out once which address families the host offers, then opens, looks up and closes listening
// sockets in pairs. v6listen, v6getsocket and v6close start with v6init, whose first call sets up
// tracing, probes the families and allocates the table. The probe leaves its answer in three
// flags, which decide what v6listen opens and whether listen_on makes the IPv6 socket IPv6-only.
// v6listen opens its sockets before it takes the table lock, so the lock is held just while an
// entry is taken and filled. Callers keep an id, index plus one, and so are not disturbed when
// growth moves the entries.
v4v6socklist v4v6sockets;

namespace {

constexpr size_t kTraceNameMax = 4096;
// Both the first size and the growth step, so the table holds 8, 16, 24 and so on.
constexpr int kTableStep = 8;
constexpr int kProbeBacklog = 128;
// What the probe sends to itself: any fixed text of 38 characters.
constexpr char kProbeToken[] = "{6b0d2f4e-91a7-4c3b-8e25-d7f01c9a4b63}";
// sizeof counts the closing NUL, 39 - 1 = 38; probe_dual relies on this length in its literal 38
// and its 39-byte buffer.
static_assert(sizeof kProbeToken - 1 == 38, "the probe token is 38 characters");

// The three flags are written inside call_once and read after it, so they need no lock.
bool ipv6_available = false;
bool ipv4_available = false;
bool dual_ip = false;

FILE* trace_file = nullptr;  // null: tracing off

std::once_flag init_once;
std::atomic_flag table_lock = ATOMIC_FLAG_INIT;

void trace(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void trace(const char* fmt, ...) {
  if (trace_file == nullptr) return;
  va_list ap;
  va_start(ap, fmt);
  vfprintf(trace_file, fmt, ap);
  va_end(ap);
}

void setup_trace() {
  // secure_getenv gives null in a program running with raised privileges (set-user-ID, for
  // example), so tracing stays off there.
  const char* name = secure_getenv("IPV6_TRACEFILE");
  if (name == nullptr || *name == '\0' || strlen(name) > kTraceNameMax) return;
  FILE* fp = open_append_no_follow(name);
  if (fp == nullptr) {
    printf("Error in the opening the %s logfile, the trace will sent to stdout\n", name);
    fp = stdout;
  }
  trace_file = fp;
}

// The lock is not recursive: a thread that takes it twice spins forever. That is why v6init, which
// takes it on its first run, is called before the lock, and why take_entry and in_use leave
// locking to their callers.
class TableLock {
 public:
  TableLock() {
    while (table_lock.test_and_set(std::memory_order_acquire)) usleep(100);
  }
  ~TableLock() { table_lock.clear(std::memory_order_release); }
};

// ---- Probe -------------------------------------------------------------------------------

struct sockaddr_in6 v6addr(const struct in6_addr& addr, int port) {
  struct sockaddr_in6 sa {};
  sa.sin6_family = AF_INET6;
  sa.sin6_addr = addr;
  sa.sin6_port = htons(static_cast<uint16_t>(port));
  return sa;
}

struct sockaddr_in v4addr(uint32_t addr, int port) {
  struct sockaddr_in sa {};
  sa.sin_family = AF_INET;
  // The INADDR_ constants are in host order and need htonl, unlike in6addr_loopback and
  // in6addr_any, which are already in network order.
  sa.sin_addr.s_addr = htonl(addr);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  return sa;
}

// Sockets are kept as ints by the server (compat.h).
int open_socket(int family, int protocol) {
  return static_cast<int>(HXCSocketOpen(family, SOCK_STREAM, protocol, nullptr));
}
// Resetting to -1 makes a second drop harmless, so error paths can drop both sockets without
// knowing which were opened.
void drop(int& sock) {
  if (sock >= 0) sock_close(sock);
  sock = -1;
}

// A fresh stream socket of the family when one binds to the family's loopback, else -1.
int family_socket(int family) {
  int s = open_socket(family, 0);
  if (s < 0) return -1;
  int rc;
  if (family == AF_INET6) {
    struct sockaddr_in6 sa = v6addr(in6addr_loopback, 0);
    rc = bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } else {
    struct sockaddr_in sa = v4addr(INADDR_LOOPBACK, 0);
    rc = bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  // The trial socket is now tied to a loopback port and could not be bound again to the wildcard
  // address by probe_dual, hence the fresh one below.
  drop(s);
  if (rc != 0) return -1;
  return open_socket(family, 0);
}

bool wait_for(int fd, short events, int ms) {
  struct pollfd p {};
  p.fd = fd;
  p.events = events;
  int n;
  do {
    n = sock_poll(&p, 1, ms);
  } while (n < 0 && errno == EINTR);
  // Poll also reports errors and hang-ups here, so a positive result does not prove that a connect
  // succeeded; probe_dual reads SO_ERROR for that.
  return n > 0;
}

int local_port(int s) {
  struct sockaddr_storage ss {};
  socklen_t len = sizeof ss;
  if (getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return -1;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

// Whether an IPv6 wildcard listener takes an IPv4 connection here: the IPv4 socket connects
// to it and sends the token. The error of a failing step, else 0.
int probe_dual(int s6, int s4) {
  struct sockaddr_in6 any6 = v6addr(in6addr_any, 0);
  if (bind(s6, reinterpret_cast<sockaddr*>(&any6), sizeof any6) != 0) return sock_errno();
  if (listen(s6, kProbeBacklog) != 0) return sock_errno();
  int port = local_port(s6);
  if (port < 0) return sock_errno();

  int err = 0;
  // Non-blocking, so that the wait below bounds the connect to about two seconds.
  if (HXCSocketSetNonBlock(s4, &err) != 0) return err;
  struct sockaddr_in to = v4addr(INADDR_LOOPBACK, port);
  if (sock_connect(s4, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    // A refused or unanswered connect is an answer, not an error: the IPv6 listener takes no IPv4,
    // so 0 is returned and dual_ip stays false.
    if (errno != EINPROGRESS && errno != EEXIST) return 0;
    if (!wait_for(s4, POLLOUT, 2000)) return 0;
    int pending = 0;
    socklen_t len = sizeof pending;
    if (HXCGetSockOpt(s4, SOL_SOCKET, SO_ERROR, &pending, &len) != 0 || pending != 0) return 0;
  }
  if (HXCSocketSetBlock(s4, &err) != 0) return err;

  int own_port = local_port(s4);
  if (own_port < 0) return 0;
  if (!wait_for(s6, POLLIN, 100)) return 0;
  struct sockaddr_storage peer {};
  socklen_t plen = sizeof peer;
  int a = sock_accept(s6, reinterpret_cast<sockaddr*>(&peer), &plen);
  if (a < 0) return errno;
  int rc = 0;
  int peer_port = peer.ss_family == AF_INET6
                      ? ntohs(reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port)
                      : ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port);
  // Another process could reach the listener's port first; matching ports show that the accepted
  // peer is s4.
  if (peer_port == own_port) {
    int sent = sock_send(s4, kProbeToken, sizeof kProbeToken - 1);
    if (sent < 0) {
      rc = errno;
    } else if (wait_for(a, POLLIN, 100)) {
      char got[39];
      int n = sock_recv(a, got, sizeof got);
      if (n < 0) {
        rc = errno;
      } else if (n >= 38 && memcmp(got, kProbeToken, 38) == 0) {
        dual_ip = true;
      }
    }
  }
  sock_close(a);
  return rc;
}

// The return value is just the error of the probe; the answer itself goes into the flags.
int isdualIP() {
  int s6 = family_socket(AF_INET6);
  if (s6 >= 0) {
    ipv6_available = true;
    trace("isdualIP: ipv6 support available\n");
  }
  int s4 = family_socket(AF_INET);
  if (s4 >= 0) {
    ipv4_available = true;
    trace("isdualIP: ipv4 support available\n");
  }
  if (!ipv6_available && !ipv4_available) {
    static const char kNeither[] = "isdualIP: Neither ipv4 nor ipv6 socket can be created\n";
    trace("%s", kNeither);
    fputs(kNeither, stderr);
    abort();
  }
  int rc = 0;
  if (ipv6_available && ipv4_available) rc = probe_dual(s6, s4);
  if (rc != 0) dual_ip = false;
  drop(s6);
  drop(s4);
  return rc;
}

void run_init() {
  // Comes first so that the probe's own lines reach the trace.
  setup_trace();
  sock_startup();
  int rc = isdualIP();
  if (rc != 0) trace("v6init: isdualIP returned with error %d\n", rc);
  if (dual_ip) {
    trace("v6init: This is dual IP machine\n");
  } else if (ipv6_available && ipv4_available) {
    trace("v6init: This is a dual stack machine\n");
  } else if (ipv6_available) {
    trace("v6init: This is a pure ipv6 machine\n");
  } else {
    trace("v6init: This is a pure ipv4 machine\n");
  }
  TableLock lock;
  v4v6sockets.list = static_cast<v4v6sockpair*>(calloc(kTableStep, sizeof(v4v6sockpair)));
  v4v6sockets.size = kTableStep;
  v4v6sockets.lastempty = 0;
}

// ---- Pair table (under the table lock) ----------------------------------------------------

bool in_use(int index) { return (v4v6sockets.list[index].flag & V6SOCK_IN_USE) != 0; }

// The range excludes `to`; an empty range, as after the last entry, gives -1.
int first_free(int from, int to) {
  for (int i = from; i < to; ++i) {
    if (!in_use(i)) return i;
  }
  return -1;
}

// The entry for a new pair; a full table first looks for an entry freed since, and grows by 8
// zeroed entries only when there is none.
int take_entry() {
  v4v6socklist& t = v4v6sockets;
  if (t.lastempty >= t.size) {
    // v6close leaves lastempty alone, so a full table may have gaps. With 8 entries in use and id
    // 2 closed, lastempty is still 8 and this scan finds index 1.
    int freed = first_free(0, t.size);
    if (freed >= 0) {
      t.lastempty = freed;
    } else {
      int grown = t.size + kTableStep;
      t.list = static_cast<v4v6sockpair*>(realloc(t.list, sizeof(v4v6sockpair) * grown));
      // t.size still holds the old count here and in the next line, so it must be raised last.
      memset(t.list + t.size, 0, sizeof(v4v6sockpair) * kTableStep);
      t.lastempty = t.size;
      t.size = grown;
    }
  }
  int index = t.lastempty;
  t.list[index].flag |= V6SOCK_IN_USE;
  // Looks above the taken entry first, then wraps round. With ids 1 to 3 open and id 2 closed, ids
  // 4 to 8 are handed out before id 2 comes back.
  int next = first_free(index + 1, t.size);
  if (next < 0) next = first_free(0, index);
  t.lastempty = next >= 0 ? next : t.size;
  return index;
}

// One listening socket of `family` on the wildcard address and `port`; -1 with errno.
int listen_on(int family, int port, int backlog) {
  const char* name = family == AF_INET6 ? "ipv6" : "ipv4";
  const char* step = "socket";
  int on = 1;
  int s = open_socket(family, IPPROTO_TCP);
  if (s >= 0) {
    // The option has to be set before bind. Without it the IPv6 socket would also claim the port
    // for IPv4, and the pair's IPv4 bind would clash with it.
    if (family == AF_INET6 && dual_ip) {
      if (HXCSetSockOpt(s, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) == 0) {
        trace("v6listen: setsockopt IPV6_V6ONLY set.\n");
      } else {
        trace("v6listen: setsockopt IPV6_V6ONLY failed.\n");
      }
    }
    struct sockaddr_in6 sa6 = v6addr(in6addr_any, port);
    struct sockaddr_in sa4 = v4addr(INADDR_ANY, port);
    auto* sa = family == AF_INET6 ? reinterpret_cast<sockaddr*>(&sa6)
                                  : reinterpret_cast<sockaddr*>(&sa4);
    socklen_t len = family == AF_INET6 ? sizeof sa6 : sizeof sa4;
    step = "setsockopt SO_REUSEADDR";
    if (sock_reuse_address(s) == 0) {
      step = "bind";
      if (bind(s, sa, len) == 0) {
        step = "listen";
        if (listen(s, backlog) == 0) {
          trace("v6listen: Listen successfull on %d port for %s\n", port, name);
          return s;
        }
      }
    }
  }
  // Saved before trace and drop, either of which may overwrite errno.
  int e = sock_errno();
  trace("v6listen: %s failed on %d port for %s with error %d\n", step, port, name, e);
  drop(s);
  errno = e;
  return -1;
}

}  // namespace

int v6init() {
  std::call_once(init_once, run_init);
  return 0;
}

int v6listen(int port, int backlog, int* err) {
  v6init();
  int s6 = -1;
  int s4 = -1;
  // A family the host lacks counts as success and leaves its socket at -1; when IPv6 fails, IPv4
  // is not tried.
  bool ok = (!ipv6_available || (s6 = listen_on(AF_INET6, port, backlog)) >= 0) &&
            (!ipv4_available || (s4 = listen_on(AF_INET, port, backlog)) >= 0);
  if (!ok) {
    int e = errno;
    drop(s6);
    drop(s4);
    if (err != nullptr) *err = e;
    return -1;
  }
  int index;
  {
    TableLock lock;
    index = take_entry();
    v4v6sockets.list[index].sock4 = s4;
    v4v6sockets.list[index].sock6 = s6;
  }
  if (err != nullptr) *err = 0;
  return index + 1;
}

int v6getsocket(int id, int type) {
  v6init();
  TableLock lock;
  if (id < 1 || id > v4v6sockets.size || !in_use(id - 1)) return -1;
  // The reference holds just while the lock does, since a growing table may move its entries.
  const v4v6sockpair& p = v4v6sockets.list[id - 1];
  if (type == V6SOCK_IPV4) return p.sock4;
  if (type == V6SOCK_IPV6) return p.sock6;
  return -1;
}

int v6close(int id) {
  v6init();
  TableLock lock;
  if (id < 1 || id > v4v6sockets.size || !in_use(id - 1)) return 0;
  v4v6sockpair& p = v4v6sockets.list[id - 1];
  drop(p.sock4);
  drop(p.sock6);
  // Clearing the flag frees the entry, and the lock keeps it from being handed out before both
  // sockets are closed.
  p = v4v6sockpair{};
  return 0;
}

int open_listening_port(int port) {
  int err = 0;
  int id = v6listen(port, 128, &err);
  if (id >= 0) {
    const int socks[2] = {v6getsocket(id, V6SOCK_IPV4), v6getsocket(id, V6SOCK_IPV6)};
    for (int s : socks) {
      // A pair on a single-family host has one socket at -1, which is no failure.
      if (s < 0) continue;
      if (set_non_blocking_mode(s) != 0) {
        err = sock_errno();
        break;
      }
      set_close_on_exec(s);
    }
    if (err == 0) return id;
    v6close(id);
  }
  elog(E_LOG, nullptr, "open_listening_port(%d): %s", port, strerror(err));
  return -1;
}
