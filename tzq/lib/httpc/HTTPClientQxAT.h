// The HTTP client over the authentication library's TLS (reached through its loader): the
// handshake presents the process's own credential, and the server must prove it is a daemon
// of this product: a verified chain whose principal is of domain type "qx" and domain
// "tzq_domain" (or "tzq_domain@<configurator>"), and, when the caller names the target cluster,
// that cluster's UUID as its user, and, when the caller names a domain, exactly that domain.
#pragma once

#include <string>

#include "lib/httpc/HTTPClient.h"
#include "qlnsat_api.h"

class HTTPClientQxAT : public HTTPClient {
 public:
  // `cred` is the process's credential slot (HostConfig's tzq_cred), read at every handshake
  // step; `cluster_uuid`, when given, is the UUID the server's credential must name.
  HTTPClientQxAT(const char* url, qlnsat_credential_t* cred, const char* cluster_uuid = nullptr);
  ~HTTPClientQxAT() override;

  bool write_needed() override;
  // The server's credential after the handshake (the client's), or null.
  qlnsat_credential_t get_peer_credential() const { return peercred; }
  // The domain the server's credential must name exactly (before the handshake).
  void set_peer_domain(const char* domain) { m_domain = domain != nullptr ? domain : ""; }
  // The domain name of the server's credential once it was accepted, else "".
  const std::string& get_peer_domain() const { return m_peer_domain; }

 protected:
  void do_ssl_connect() override;
  void do_ssl_close() override;
  ssize_t ssl_write(const void* buffer, size_t length) override;
  ssize_t ssl_read(void* buffer, size_t length) override;

 private:
  // Whether the server's credential names a daemon (and the named cluster).
  bool peer_is_daemon();

  qlnsat_credential_t* m_cred;
  sslconn_t* session = nullptr;
  qlnsat_credential_t peercred = nullptr;
  bool wnsc = true;
  bool rnsc = true;
  std::string m_cluster_uuid;
  std::string m_domain;
  std::string m_peer_domain;
};
