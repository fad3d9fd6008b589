// The TLS class: the authentication library's secure connections on the remote stream.
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "lib/commoncmd/HostConfig.h"
#include "lib/ehttpd/defs.h"
#include "qlnsat_api.h"

namespace {

constexpr unsigned int kServiceType = 4;

void free_peer(qlnsat_ctx* at) {
  if (at->peer_credential != nullptr) qlnsAtFree(at->peer_credential);
  at->peer_credential = nullptr;
}

int read_qlnsat(stream* s, void* buf, size_t len) {
  if (!(s->flags & FLAG_SSL_ACCEPTED)) {
    qlnsat_handshake(s);
    if (!(s->flags & FLAG_SSL_ACCEPTED)) {
      if (s->flags & FLAG_CLOSED) errno = ECONNRESET;
      return -1;
    }
  }
  // The library has no defined outcome for an empty read: the end of the body is reported as
  // "try again", so a finished request is not taken for a closed peer.
  if (len == 0) {
    errno = EAGAIN;
    return -1;
  }
  return qlnsAtSecConnRead(s->conn->at_ctx.session, buf, static_cast<int>(len));
}

int write_qlnsat(stream* s, const void* buf, size_t len) {
  if (!(s->flags & FLAG_SSL_ACCEPTED) || s->conn->at_ctx.session == nullptr) {
    errno = EAGAIN;
    return -1;
  }
  return qlnsAtSecConnWrite(s->conn->at_ctx.session, buf, static_cast<int>(len));
}

void close_qlnsat(stream* s) {
  qlnsat_ctx* at = &s->conn->at_ctx;
  if (at->session != nullptr) qlnsAtSecConnClose(&at->session);  // a failure is ignored
  free_peer(at);
  memset(at, 0, sizeof *at);
  sock_shutdown(s->chan.sock);
  sock_close(s->chan.sock);
  s->chan.sock = -1;
}

}  // namespace

void qlnsat_handshake(stream* s) {
  qlnsat_ctx* at = &s->conn->at_ctx;
  if (at->credential == nullptr) at->credential = get_tzq_cred();
  free_peer(at);
  errno = 0;
  int rc = qlnsAtSecConnAccept(s->chan.sock, at->credential, kServiceType, &at->session,
                               &at->peer_credential);
  if (rc == 0) {
    s->flags |= FLAG_SSL_ACCEPTED;
  } else if (rc == -2) {
    // No usable peer credential: the peer may still log in by password or web credential.
    free_peer(at);
    s->flags |= FLAG_SSL_ACCEPTED;
  } else if (errno != EAGAIN) {
    free_peer(at);
    s->flags |= FLAG_CLOSED;
  }
}

const io_class io_qlnsat = {"qlnsat", read_qlnsat, write_qlnsat, close_qlnsat};
