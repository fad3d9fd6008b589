// The server's run-time core: accepted sockets become connections, and each poll step serves
// every connection, oldest first. A connection serves exactly one request and ends once its
// answer is written, its request head has not come whole within the request timeout (option
// "request_timeout", 10 s from the accept) or its idle deadline (300 s after the last read or
// write) has passed. One peer address holds at most "peer_connections" connections (64); a
// connection beyond them is closed when it is accepted.
//
// Everything runs on the daemon's loop thread; the context's mutex guards only insertions
// into and removals from its connection list.
#pragma once

#include "lib/ehttpd/defs.h"

// One server step: refresh `current_time`, poll the first `count` slots, accept on every
// ready listening socket, then process every connection.
void shttpd_poll(shttpd_ctx* ctx, int milliseconds);
// Turns an accepted socket into a connection; TLS unless `is_unsecure`.
void shttpd_add_socket(shttpd_ctx* ctx, int sock, int is_unsecure);
// Moves the connection on by what its streams allow (see the stream operations below).
void process_connection(conn* c);
// Logs the request, releases the connection with its streams and frees it.
void disconnect(conn* c);
// Releases the context with everything it holds.
void shttpd_fini(shttpd_ctx* ctx);

// Reads into the stream's buffer (never beyond its declared content length).
void read_stream(stream* s);
// Writes `from`'s unsent bytes through `to`'s class.
void write_stream(stream* from, stream* to);
// Closes the stream's class, returns its poll slot and marks it closed.
void stop_stream(stream* s);

// A new, empty context with its lists and lock; the options are the caller's to fill.
shttpd_ctx* shttpd_new_context();
