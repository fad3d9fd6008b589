// Dual-stack listening sockets: the host's network families are probed once per process, each
// port gets a pair of listening sockets (one per available family) kept in a small table and
// addressed by an id, and socket addresses are turned into text.
//
// On a host where an IPv6 wildcard socket also takes IPv4 connections ("dual IP") the IPv6
// socket of a pair is made IPv6-only, so IPv4 connections arrive on the pair's IPv4 socket.
// Ids start at 1. The table has its own lock; the rest is used from the server's thread.
// When IPV6_TRACEFILE names a file (at most 4096 characters; a symbolic link is not
// followed), the probe and the listeners write trace lines to it, else to standard output
// when it cannot be opened.
#pragma once

#include <stddef.h>
#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

// One pair of the table; a free entry is all zero.
struct v4v6sockpair {
  int flag;   // V6SOCK_IN_USE
  int sock6;  // IPv6 socket or -1
  int sock4;  // IPv4 socket or -1
};
enum { V6SOCK_IN_USE = 0x2 };

struct v4v6socklist {
  v4v6sockpair* list;
  int lastempty;  // entry the next allocation hands out; size when every entry is in use
  int size;       // entries: 8 at first, growing by 8
};

// The process's pair table (entry i holds id i + 1).
extern v4v6socklist v4v6sockets;

// Types of `v6getsocket`.
enum { V6SOCK_IPV4 = 1, V6SOCK_IPV6 = 2 };

// Runs once per process: tracing, the family probe, the pair table. With neither family
// usable the process aborts after "isdualIP: Neither ipv4 nor ipv6 socket can be created\n"
// on standard error. 0.
int v6init();
// Opens the pair for `port` (sock_reuse_address on both; IPV6_V6ONLY on a dual-IP host): its
// id, or -1 with the system error in `*err`.
int v6listen(int port, int backlog, int* err);
// The pair's IPv4 (type 1) or IPv6 (type 2) socket; -1 for another type, an id not in use or
// a family the pair has no socket for.
int v6getsocket(int id, int type);
// Closes both sockets of a pair in use and frees its id; other ids are ignored. 0.
int v6close(int id);
// The address as text (an IPv4-mapped IPv6 address in dotted IPv4 form), or NULL for another
// family or a buffer too small.
const char* v6inet_ntop(const struct sockaddr* sa, char* buf, size_t size);
// `v6listen` with a backlog of 128, both sockets non-blocking and close-on-exec: the id, or -1
// after logging "open_listening_port(<port>): <reason>".
int open_listening_port(int port);
