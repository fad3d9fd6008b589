// The server's listening ports: each port of the context's list becomes a socket pair (see
// v6sock.h) whose sockets get poll slots and entries of the listener-position table.
#pragma once

#include "lib/ehttpd/defs.h"

// Every listener of the process, in the order the ports were opened.
extern llhead listeners;

// Creates the poll set on first use, then opens every port of `ctx->ports` (items separated
// by commas and blanks; an item's last character u makes it plain TCP, any other TLS). A port
// that cannot be opened ends the process.
void open_listening_ports(shttpd_ctx* ctx);
// Opens one port: its pair id. A port that cannot be opened ("cannot open port <port>") or a
// listener that cannot be allocated ("cannot allocate listener") ends the process.
int shttpd_listen(shttpd_ctx* ctx, int port, int is_unsecure);
