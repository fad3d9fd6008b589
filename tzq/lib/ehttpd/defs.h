// The embedded web server's run-time records: the server context and the connection.
//
// The server runs on one thread; the context's `mutex` guards only insertions into and
// removals from its connection list.
#pragma once

#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>
#include <time.h>

#include "lib/ehttpd/compat.h"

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

struct shttpd_ctx {
  llhead connections;  // conn records, oldest first
  os_critical_section_t mutex;
  FILE* access_log;       // may be absent
  FILE* error_log;        // may be absent
  int inetd_mode;         // serving one connection on the standard descriptors
  int quiesce_mode;       // refusing to start children
  char* cgi_interpreter;  // script interpreter, may be absent
};

struct conn {
  llhead link;  // membership in the context's connections
  shttpd_ctx* ctx;
  usa sa;         // the peer's address
  char* request;  // the request, its first line the request line; may be absent
};

// The server's clock, refreshed at the start of every poll step.
extern time_t current_time;
