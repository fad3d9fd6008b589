// The poll step, connections and their streams.
#include "lib/ehttpd/shttpd.h"
#include "lib/ehttpd/options.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "lib/ehttpd/embedded.h"
#include "lib/ehttpd/listeners.h"
#include "lib/ehttpd/log.h"
#include "lib/ehttpd/mime_type.h"
#include "lib/ehttpd/parse.h"
#include "lib/ehttpd/peer_guard.h"
#include "lib/ehttpd/pollset.h"
#include "lib/ehttpd/qx_vector.h"
#include "lib/ehttpd/v6sock.h"
#include "qlnsat_api.h"

time_t (*shttpd_clock)(void) = [] { return time(nullptr); };

namespace {

constexpr short kErrorEvents = POLLERR | POLLHUP | POLLNVAL;

// A descriptor held back for the moment the process has none left: given up, it lets one
// pending connection be accepted and closed, so a full backlog does not keep the listening
// socket readable and the loop spinning.
int spare_fd = -1;

void keep_spare() {
  if (spare_fd < 0) spare_fd = open_spare_descriptor();
}

bool slot_failed(int index) {
  return index >= 0 && (poll_fd_set.fds[index].revents & kErrorEvents) != 0;
}

size_t buf_size(const shttpd_ctx* ctx) {
  return ctx->io_buf_size != 0 ? ctx->io_buf_size : DEFAULT_IO_BUF_SIZE;
}

int peer_limit(const shttpd_ctx* ctx) {
  return ctx->peer_connections > 0 ? ctx->peer_connections : DEFAULT_PEER_CONNECTIONS;
}

int head_timeout(const shttpd_ctx* ctx) {
  return ctx->request_timeout > 0 ? ctx->request_timeout : DEFAULT_REQUEST_TIMEOUT;
}

// Whether the peer's address already holds as many connections as one address may.
// Compared as bytes: a key string per held connection was an allocation each (16 bytes do not
// fit a short string), for every connection accepted.
bool peer_is_full(shttpd_ctx* ctx, const usa& sa) {
  unsigned char key[16], other[16];
  if (!peer_address(sa, key)) return false;
  const int limit = peer_limit(ctx);
  int held = 0;
  enter_critical_section(&ctx->mutex);
  for (llhead* lp = ctx->connections.next; lp != &ctx->connections && held < limit; lp = lp->next)
    if (peer_address(LL_ENTRY(lp, conn, link)->sa, other) && memcmp(other, key, sizeof key) == 0) ++held;
  leave_critical_section(&ctx->mutex);
  return held >= limit;
}

// Drops one pending connection of the listening socket when descriptors ran out.
void shed_connection(int lsock, int err) {
  if (spare_fd < 0) return;
  close(spare_fd);
  spare_fd = -1;
  usa sa{};
  sa.len = sizeof sa.u;
  int s = sock_accept(lsock, &sa.u.sa, &sa.len);
  if (s >= 0) sock_close(s);
  keep_spare();
  elog(E_LOG, nullptr, "accept: %s: connection closed", strerror(err));
}

// Connection records of the size last used, kept for the next connections: a record with its
// two stream buffers is a large block, which the allocator makes and breaks up again for each
// connection otherwise. Guarded by its own lock (connections are added from any thread).
struct SpareConns {
  std::mutex mu;
  size_t size = 0;  // of the buffers of the records kept
  std::vector<void*> blocks;
};
// As many as a busy client keeps open at once: with fewer, the records beyond them went back to
// the allocator each round, which gave the heap's top back to the system and took it again
// (a brk call every few connections). At most about 2 MiB kept.
constexpr size_t kSpareConnsMax = 64;

SpareConns& spare_conns() {
  static SpareConns* s = new SpareConns();  // never freed: conns may end at exit
  return *s;
}

conn* new_conn(size_t size) {
  SpareConns& sp = spare_conns();
  {
    std::lock_guard<std::mutex> g(sp.mu);
    if (sp.size == size && !sp.blocks.empty()) {
      void* b = sp.blocks.back();
      sp.blocks.pop_back();
      return static_cast<conn*>(b);
    }
  }
  return static_cast<conn*>(malloc(sizeof(conn) + 2 * size));
}

void free_conn(conn* c) {
  const size_t size = c->loc.io.size;
  SpareConns& sp = spare_conns();
  {
    std::lock_guard<std::mutex> g(sp.mu);
    if (sp.size != size) {
      for (void* b : sp.blocks) free(b);
      sp.blocks.clear();
      sp.size = size;
    }
    if (sp.blocks.size() < kSpareConnsMax) {
      sp.blocks.push_back(c);
      return;
    }
  }
  free(c);
}

// A socket of a connection: non-blocking, closed on exec, its peer's address known.
void add_socket(shttpd_ctx* ctx, int sock, int is_unsecure, const usa& sa);

void accept_all(const lpair& lp) {
  int lsock = poll_fd_set.fds[lp.pos].fd;
  for (;;) {
    usa sa{};
    sa.len = sizeof sa.u;
    // Non-blocking, closed on exec and the peer's address in the one call.
    int s = sock_accept(lsock, &sa.u.sa, &sa.len);
    if (s < 0) {
      if (errno == EMFILE || errno == ENFILE) shed_connection(lsock, errno);
      break;
    }
    keep_spare();
    add_socket(lp.l->ctx, s, lp.l->is_unsecure, sa);
  }
}

}  // namespace

shttpd_ctx* shttpd_new_context() {
  auto* ctx = static_cast<shttpd_ctx*>(calloc(1, sizeof(shttpd_ctx)));
  if (ctx == nullptr) return nullptr;
  ll_init(&ctx->connections);
  ll_init(&ctx->mime_types);
  ll_init(&ctx->registered_uris);
  ll_init(&ctx->namespaces);
  init_critical_section(&ctx->mutex);
  return ctx;
}

void shttpd_add_socket(shttpd_ctx* ctx, int sock, int is_unsecure) {
  int level = ctx->inetd_mode ? E_FATAL : E_LOG;
  keep_spare();
  set_non_blocking_mode(sock);
  usa sa{};
  sa.len = sizeof sa.u;
  if (getpeername(sock, &sa.u.sa, &sa.len) != 0) {
    elog(level, nullptr, "add_socket: %s", strerror(sock_errno()));
    sock_close(sock);
    return;
  }
  set_close_on_exec(sock);
  add_socket(ctx, sock, is_unsecure, sa);
}

namespace {

void add_socket(shttpd_ctx* ctx, int sock, int is_unsecure, const usa& sa) {
  int level = ctx->inetd_mode ? E_FATAL : E_LOG;
  // Closed before it costs more than its descriptor, and not logged: the address that fills
  // its share would fill the log as well.
  if (!ctx->inetd_mode && peer_is_full(ctx, sa)) {
    sock_close(sock);
    return;
  }
  size_t size = buf_size(ctx);
  // Only the connection record is cleared: the two stream buffers are read by length and
  // never before bytes were put there, and clearing them cost a quarter of a short request.
  conn* c = new_conn(size);
  if (c == nullptr) {
    sock_close(sock);
    elog(level, nullptr, "add_socket: calloc: %s", strerror(errno));
    return;
  }
  memset(static_cast<void*>(c), 0, sizeof(conn));
  int index = get_poll_index(sock);
  if (index < 0) {
    sock_close(sock);
    free(c);
    elog(level, nullptr, "add_socket: get_poll_index: maximum connections reached\n");
    return;
  }
  c->loc.conn = c->rem.conn = c;
  c->ctx = ctx;
  c->sa = sa;
  c->birth_time = current_time;
  c->expire_time = current_time + IDLE_TIMEOUT;
  c->loc.io_class = nullptr;
  c->loc.poll_index = -1;
  c->rem.io_class = &io_socket;
  c->rem.chan.sock = sock;
  c->rem.poll_index = index;
  c->loc.io.buf = reinterpret_cast<char*>(c + 1);
  c->rem.io.buf = c->loc.io.buf + size;
  c->loc.io.size = c->rem.io.size = size;
  if (!is_unsecure) {
    c->rem.io_class = &io_qlnsat;
    qlnsat_handshake(&c->rem);
  } else {
    // A client writes its request as soon as it is connected: it is read in this pass of
    // the loop rather than after one more poll (a socket with nothing yet reads EAGAIN).
    poll_fd_set.fds[index].revents = POLLIN;
  }
  enter_critical_section(&ctx->mutex);
  ll_add_tail(&ctx->connections, &c->link);
  leave_critical_section(&ctx->mutex);
}

}  // namespace

void read_stream(stream* s) {
  size_t len = io_space_len(&s->io);
  if (s->content_len > 0 && s->io.total + len > s->content_len) {
    len = s->io.total < s->content_len ? s->content_len - s->io.total : 0;
  }
  int n = s->io_class->read(s, io_space(&s->io), len);
  s->nread_last = n;
  if (n > 0) {
    s->conn->expire_time = current_time + IDLE_TIMEOUT;
    io_inc_head(&s->io, static_cast<size_t>(n));
  } else if (!(n == -1 && (errno == EINTR || errno == EAGAIN)) &&
             !(s->flags & FLAG_DONT_CLOSE)) {
    stop_stream(s);
  }
}

void write_stream(stream* from, stream* to) {
  int n = to->io_class->write(to, io_data(&from->io), io_data_len(&from->io));
  if (n > 0) {
    io_inc_tail(&from->io, static_cast<size_t>(n));
    from->conn->expire_time = current_time + IDLE_TIMEOUT;
  } else if (!(n == -1 && (errno == EINTR || errno == EAGAIN || errno == ENOTCONN)) &&
             !(to->flags & FLAG_DONT_CLOSE)) {
    stop_stream(to);
  }
}

void stop_stream(stream* s) {
  if (s->io_class != nullptr && s->io_class->close != nullptr) s->io_class->close(s);
  if (s->poll_index >= 0) {
    put_poll_index(s->poll_index);
    s->poll_index = -1;
  }
  s->io_class = nullptr;
  s->flags &= ~(FLAG_R | FLAG_W | FLAG_ALWAYS_READY);
  s->flags |= FLAG_CLOSED;
}

void disconnect(conn* c) {
  shttpd_ctx* ctx = c->ctx;
  if (ctx->access_log != nullptr) log_access(ctx->access_log, c);
  if (ctx->inetd_mode) exit(0);
  free(c->request);
  free(c->uri);
  free(c->user_name);
  if (c->groups != nullptr) qx_vector_destroy(c->groups);
  if (c->perms != nullptr) qx_vector_destroy(c->perms);
  stop_stream(&c->loc);
  stop_stream(&c->rem);
  enter_critical_section(&ctx->mutex);
  ll_del(&c->link);
  leave_critical_section(&ctx->mutex);
  free_conn(c);
}

void process_connection(conn* c) {
  stream* rem = &c->rem;
  stream* loc = &c->loc;
  // The request head has one deadline from the accept on, however slowly its bytes come;
  // the idle deadline, which every byte renews, is for the body and the answer.
  const bool head_late = !(rem->flags & FLAG_HEADERS_PARSED) &&
                         current_time - c->birth_time > head_timeout(c->ctx);
  if (c->expire_time < current_time || head_late || (rem->flags & FLAG_CLOSED) ||
      slot_failed(rem->poll_index)) {
    c->do_close = 1;
    disconnect(c);
    return;
  }
  // Once the declared body is in, the peer's socket is not read again: a readable socket
  // (more bytes, or its end) must not stop the connection before the answer is out.
  bool body_in = (rem->flags & FLAG_HEADERS_PARSED) && rem->content_len > 0 &&
                 rem->io.total >= rem->content_len;
  if (!body_in && sock_ready_r(rem->poll_index) && io_space_len(&rem->io) > 0) {
    read_stream(rem);
  }
  if (!(rem->flags & FLAG_HEADERS_PARSED) && !(loc->flags & FLAG_CLOSED)) {
    if (io_data_len(&rem->io) == 0) return;
    if (parse_http_request(c) == 0) return;
  }
  if (((loc->flags & FLAG_ALWAYS_READY) || sock_ready_r(loc->poll_index)) &&
      io_space_len(&loc->io) > 0 && loc->io_class != nullptr) {
    read_stream(loc);
  }
  if (io_data_len(&loc->io) > 0 && rem->io_class != nullptr) {
    write_stream(loc, rem);
    if (rem->poll_index < 0) {
      c->do_close = 1;
      disconnect(c);
      return;
    }
  }
  if (rem->poll_index >= 0) {
    if ((loc->flags & FLAG_ALWAYS_READY) || io_data_len(&loc->io) > 0) {
      poll_rw(rem->poll_index);
    } else {
      poll_r(rem->poll_index);
    }
  }
  if ((loc->flags & FLAG_CLOSED) && io_data_len(&loc->io) == 0) {
    if (rem->poll_index >= 0) poll_r(rem->poll_index);
    disconnect(c);
  }
}

void shttpd_poll(shttpd_ctx* ctx, int milliseconds) {
  current_time = shttpd_clock();
  create_poll_set();
  keep_spare();
  int n = poll_slots(milliseconds);
  if (n < 0) return;
  if (n > 0) {
    for (int i = 0; i < poll_fd_set.lpsize && poll_fd_set.lp[i].pos != -1; ++i) {
      const lpair& lp = poll_fd_set.lp[i];
      if (sock_ready_r(lp.pos) || sock_ready_w(lp.pos)) accept_all(lp);
    }
  }
  llhead* head = &ctx->connections;
  for (llhead *lp = head->next, *next = lp->next; lp != head; lp = next, next = lp->next) {
    process_connection(LL_ENTRY(lp, conn, link));
  }
}

void shttpd_fini(shttpd_ctx* ctx) {
  free_context_options(ctx);
  free_mime_types(ctx);
  while (!ll_empty(&ctx->connections)) disconnect(LL_ENTRY(ctx->connections.next, conn, link));
  free_registered_uris(ctx);
  while (!ll_empty(&ctx->namespaces)) {
    llhead* lp = ctx->namespaces.next;
    ll_del(lp);
    free(LL_ENTRY(lp, nspace, link));
  }
  // The listeners of this context with their sockets; the slots go with the poll set.
  for (llhead *lp = listeners.next, *next = lp->next; lp != &listeners; lp = next, next = lp->next) {
    listener* l = LL_ENTRY(lp, listener, link);
    if (l->ctx != ctx) continue;
    ll_del(lp);
    v6close(l->pair_id);
    free(l);
  }
  free_poll_set();
  if (spare_fd >= 0) close(spare_fd);
  spare_fd = -1;
  if (ctx->access_log != nullptr) fclose(ctx->access_log);
  if (ctx->error_log != nullptr) fclose(ctx->error_log);
  free(ctx->ports);
  free(ctx->root);
  free(ctx->cgi_interpreter);
  if (ctx->at_handle != nullptr) qlnsAtTerminate(ctx->at_handle);
  delete ctx->login_backoff;
  destroy_critical_section(&ctx->mutex);
  free(ctx);
}
