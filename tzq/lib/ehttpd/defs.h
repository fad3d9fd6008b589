// The embedded web server's run-time records: the server context and the connection.
//
// The server runs on one thread; the context's `mutex` guards only insertions into and
// removals from its connection list.
#pragma once

#include <netinet/in.h>
#include <stddef.h>
#include <stdio.h>
#include <sys/socket.h>
#include <time.h>

#include "lib/ehttpd/compat.h"
#include "lib/ehttpd/io.h"

// Membership in a circular doubly linked list.
struct llhead {
  llhead* prev;
  llhead* next;
};

// A socket address of either family.
struct usa {
  socklen_t len;
  union {
    struct sockaddr sa;
    struct sockaddr_in sin;
    struct sockaddr_in6 sin6;
    struct sockaddr_storage ss;
  } u;
};

// The list helpers: a head is a member of its own list; an empty list links to itself.
inline void ll_init(llhead* head) { head->prev = head->next = head; }
inline bool ll_empty(const llhead* head) { return head->next == head; }
inline void ll_add_tail(llhead* head, llhead* node) {
  node->prev = head->prev;
  node->next = head;
  head->prev->next = node;
  head->prev = node;
}
inline void ll_del(llhead* node) {
  node->prev->next = node->next;
  node->next->prev = node->prev;
  node->prev = node->next = node;
}
// The record holding a list member.
#define LL_ENTRY(ptr, type, member) \
  (reinterpret_cast<type*>(reinterpret_cast<char*>(ptr) - offsetof(type, member)))

// An extension of a file name and its MIME type.
struct mime_type_link {
  llhead link;
  char* ext;  // without the dot; owned
  int ext_len;
  char* mime;  // owned
};

struct shttpd_ctx {
  llhead connections;  // conn records, oldest first
  os_critical_section_t mutex;
  llhead mime_types;  // mime_type_link records in the order they were added
  char* ports;        // "2410u, 2411": a final u makes a port plain TCP, else TLS
  FILE* access_log;       // may be absent
  FILE* error_log;        // may be absent
  int inetd_mode;         // serving one connection on the standard descriptors
  int quiesce_mode;       // refusing to start children
  char* cgi_interpreter;  // script interpreter, may be absent
};

typedef unsigned long big_int_t;

// Stream flags.
enum {
  FLAG_HEADERS_PARSED = 0x01,  // request headers parsed (remote stream)
  FLAG_SSL_ACCEPTED = 0x02,    // TLS handshake complete (remote stream)
  FLAG_R = 0x04,               // readable
  FLAG_W = 0x08,               // writable
  FLAG_CLOSED = 0x10,
  FLAG_DONT_CLOSE = 0x20,  // a read returning nothing does not stop the stream
  FLAG_ALWAYS_READY = 0x40,  // read every round without a poll event
};

struct conn;

// What a stream reads and writes: a socket, or a handler's state.
union channel {
  int sock;
  void* priv;
};

// One side of a connection: the local stream (the handler) or the remote one (the peer).
struct stream {
  struct conn* conn;
  union channel chan;
  int poll_index;  // -1: no poll slot
  struct io io;
  const struct io_class* io_class;  // none: no I/O
  int nread_last;
  int headers_len;
  big_int_t content_len;  // 0: unknown
  unsigned int flags;
};

struct conn {
  llhead link;  // membership in the context's connections
  shttpd_ctx* ctx;
  usa sa;         // the peer's address
  char* request;  // the request, its first line the request line; may be absent
};

// A listening port of a context: plain TCP or TLS.
struct listener {
  llhead link;
  shttpd_ctx* ctx;
  int is_unsecure;  // 1 plain TCP, 0 TLS
};

// The server's clock, refreshed at the start of every poll step.
extern time_t current_time;
