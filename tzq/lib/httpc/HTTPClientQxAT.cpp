// The TLS client through the authentication library.
#include "lib/httpc/HTTPClientQxAT.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "lib/commoncmd/HostConfig.h"
#include "lib/platform/HXCLogHook.h"
#include "qlnsat_details.h"

namespace {

// Neither of these two results is a failure: do_ssl_connect stays in SSL_CONNECTING, notes which
// readiness the step waits for and is called again later.
constexpr int kWantRead = 28689;
constexpr int kWantWrite = 28690;
constexpr unsigned int kServiceMode = 0;

}  // namespace

HTTPClientQxAT::HTTPClientQxAT(const char* url, qlnsat_credential_t* cred,
                               const char* cluster_uuid)
    : HTTPClient(url), m_cred(cred), m_cluster_uuid(cluster_uuid != nullptr ? cluster_uuid : "") {}

HTTPClientQxAT::~HTTPClientQxAT() {
  if (peercred != nullptr) qlnsAtFree(peercred);
}

// During the handshake the library's last step decides. wnsc starts out true, so the first step
// already runs once the socket is writable.
bool HTTPClientQxAT::write_needed() {
  return m_state == SSL_CONNECTING ? wnsc : HTTPClient::write_needed();
}

// Fails closed: a missing credential, user info or domain part gives false.
bool HTTPClientQxAT::peer_is_daemon() {
  if (peercred == nullptr) return false;
  qlnsat_credential_detials_t* details = nullptr;
  void* handle = HostConfig::instance()->sec_handle;
  if (qlnsAtExtractInfo(handle, peercred, &details) != 0 || details == nullptr) return false;
  bool ok = false;
  const qlnsat_userinfo_t* u = details->userinfo;
  if (u != nullptr && u->domain.domaintype != nullptr && u->domain.domainname != nullptr &&
      strcmp(u->domain.domaintype, "qx") == 0) {
    const char* d = u->domain.domainname;
    // Index 10 is the first character after the prefix: "tzq_domain" and "tzq_domain@x" pass,
    // while "tzq_domain2" fails on its '2'.
    ok = strncmp(d, "tzq_domain", 10) == 0 && (d[10] == '\0' || d[10] == '@');
    if (ok && !m_domain.empty()) ok = m_domain == d;
    if (ok && !m_cluster_uuid.empty()) ok = u->name != nullptr && m_cluster_uuid == u->name;
    // Copied here because d points into details, which is freed below.
    if (ok) m_peer_domain = d;
  }
  qlnsAtFree(details);
  return ok;
}

void HTTPClientQxAT::do_ssl_connect() {
  if (m_state != SSL_CONNECTING) return;
  wnsc = rnsc = false;
  HXCLogDebug(DBG_NETWORK1, "HTTPClientQxAT: handshake step with %s", m_addr);
  // Cleared so that the failure text cannot show an error left by an earlier call.
  errno = 0;
  int rc = qlnsAtSecConnConnectEx(HostConfig::instance()->sec_handle, m_sock,
                                  m_cred != nullptr ? *m_cred : nullptr, kServiceMode, nullptr, 0,
                                  &session, &peercred);
  if (rc == 0) {
    // A completed handshake is not enough. A peer that is no daemon gets EACCES and takes the same
    // failure path as a library error.
    if (peer_is_daemon()) {
      m_state = SSL_CONNECTED;
      return;
    }
    errno = EACCES;
  } else if (rc == kWantRead) {
    rnsc = true;
    return;
  } else if (rc == kWantWrite) {
    wnsc = true;
    return;
  }
  // Saved first, since closing the session and socket may overwrite errno.
  int err = errno;
  do_ssl_close();
  HXCLogApp(SEV_ERR, HXC_MSG_CATEGORY, 32224, "Secure connect to %s failed. %s", m_addr,
            strerror(err));
  note_failure("Secure connect to %s failed. %s", m_addr, strerror(err));
  m_state = FAILED;
}

void HTTPClientQxAT::do_ssl_close() {
  // The session goes before the socket it runs over.
  qlnsAtSecConnClose(&session);
  close_socket();
}

ssize_t HTTPClientQxAT::ssl_write(const void* buffer, size_t length) {
  int n = qlnsAtSecConnWrite(session, buffer, static_cast<int>(length));
  // A result beyond the request is the loader's code for a library it cannot reach.
  if (n > static_cast<int>(length)) {
    errno = EIO;
    return -1;
  }
  return n;
}

ssize_t HTTPClientQxAT::ssl_read(void* buffer, size_t length) {
  int n = qlnsAtSecConnRead(session, buffer, static_cast<int>(length));
  // Passed on, such a code would claim more bytes than the buffer holds.
  if (n > static_cast<int>(length)) {
    errno = EIO;
    return -1;
  }
  return n;
}
