// Opening the listening ports.
#include "lib/ehttpd/listeners.h"

#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "lib/ehttpd/log.h"
#include "lib/ehttpd/pollset.h"
#include "lib/ehttpd/v6sock.h"

// An empty list is a head that points to itself in both directions.
llhead listeners = {&listeners, &listeners};

int shttpd_listen(shttpd_ctx* ctx, int port, int is_unsecure) {
  int id = open_listening_port(port);
  if (id < 0) elog(E_FATAL, nullptr, "cannot open port %d", port);
  auto* l = static_cast<listener*>(calloc(1, sizeof(listener)));
  if (l == nullptr) elog(E_FATAL, nullptr, "cannot allocate listener");
  l->ctx = ctx;
  l->is_unsecure = is_unsecure;
  l->pair_id = id;
  // Both sockets of the pair share this one listener record. A family without a socket, or a
  // socket without a poll slot, is skipped, not treated as an error.
  for (int type : {V6SOCK_IPV4, V6SOCK_IPV6}) {
    int sock = v6getsocket(id, type);
    if (sock < 0) continue;
    int index = get_poll_index(sock);
    if (index >= 0) set_lp_poll_position(index, l);
  }
  ll_add_tail(&listeners, &l->link);
  return id;
}

void open_listening_ports(shttpd_ctx* ctx) {
  create_poll_set();
  const char* p = ctx->ports != nullptr ? ctx->ports : "";
  for (;;) {
    size_t len = strcspn(p, ", ");
    if (len == 0) break;
    // `atoi` stops at the first character that is not a digit, so "8080u, 8443" opens 8080 as
    // plain TCP and then 8443 with TLS.
    int port = atoi(p);
    int is_unsecure = p[len - 1] == 'u' ? 1 : 0;
    shttpd_listen(ctx, port, is_unsecure);
    p += len;
    p += strspn(p, ", ");
  }
}
