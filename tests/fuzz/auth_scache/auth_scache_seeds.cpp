// Writes the seed corpus of auth_scache_fuzz: the session files the cache keeps for sessions
// with tickets from real handshakes (TLS 1.2 and 1.3), in its two forms: the primary file with
// its companion line and the companion file with the session alone; and, from a TLS 1.2
// connection between the target's two handles, the client's stamped session file and session,
// the ticket the client got and the session the server sealed into it, each behind the byte of
// the target's part that takes it.
//   auth_scache_seeds DIR
#include <cstdio>
#include <fstream>
#include <string>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "auth_scache_env.h"
#include "pki/qlns_testpki.h"

namespace pki = qlns::testpki;

namespace {

SSL_SESSION* handshake(int version, const pki::Cert& leaf, const pki::Cert& root) {
  SSL_CTX* sctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
  for (SSL_CTX* c : {sctx, cctx}) {
    SSL_CTX_set_min_proto_version(c, version);
    SSL_CTX_set_max_proto_version(c, version);
  }
  SSL_CTX_use_certificate(sctx, leaf.get());
  SSL_CTX_use_PrivateKey(sctx, leaf.key().get());
  X509_STORE_add_cert(SSL_CTX_get_cert_store(cctx), root.get());
  SSL_CTX_set_verify(cctx, SSL_VERIFY_PEER, nullptr);
  SSL* s = SSL_new(sctx);
  SSL* c = SSL_new(cctx);
  BIO *sb = nullptr, *cb = nullptr;
  BIO_new_bio_pair(&sb, 0, &cb, 0);
  SSL_set_bio(s, sb, sb);
  SSL_set_bio(c, cb, cb);
  SSL_set_accept_state(s);
  SSL_set_connect_state(c);
  for (int i = 0; i < 50 && !(SSL_is_init_finished(s) && SSL_is_init_finished(c)); i++) {
    SSL_do_handshake(c);
    SSL_do_handshake(s);
  }
  // TLS 1.3 tickets come after the handshake, with the server's first data.
  char buf[8];
  SSL_write(s, "x", 1);
  SSL_read(c, buf, sizeof buf);
  SSL_SESSION* session = SSL_get1_session(c);
  SSL_free(c);
  SSL_free(s);
  SSL_CTX_free(cctx);
  SSL_CTX_free(sctx);
  return session;
}

std::string pem(SSL_SESSION* s) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_SSL_SESSION(b, s);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string t(data, static_cast<size_t>(n));
  BIO_free(b);
  return t;
}

std::string der(SSL_SESSION* s) {
  unsigned char* p = nullptr;
  int n = i2d_SSL_SESSION(s, &p);
  std::string d = n > 0 ? std::string(reinterpret_cast<char*>(p), static_cast<size_t>(n)) : "";
  OPENSSL_free(p);
  return d;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The seeds of the parts that go into the target's handles.
bool handle_seeds(const std::string& d) {
  scache_env::Env env;
  if (!env.ok) {
    fprintf(stderr, "auth_scache_seeds: the handles could not be set up\n");
    return false;
  }
  SSL_SESSION* server_session = env.connect_handles();
  const std::string file = read_file(env.session_file("fuzz"));
  SSL_SESSION* client_session = nullptr;
  sslutl_get_session(file.data(), static_cast<int>(file.size()), &client_session);
  const unsigned char* ticket = nullptr;
  size_t ticket_len = 0;
  if (client_session != nullptr) SSL_SESSION_get0_ticket(client_session, &ticket, &ticket_len);
  bool ok = server_session != nullptr && client_session != nullptr && ticket_len > 0;
  if (!ok)
    fprintf(stderr, "auth_scache_seeds: no connection between the handles (server session %d, "
                    "session file %d, ticket %d)\n",
            server_session != nullptr, client_session != nullptr, ticket_len > 0);
  if (ok) {
    std::ofstream(d + "/stamped_file") << '\0' << file;
    std::ofstream(d + "/stamped_session") << '\1' << der(client_session);
    std::ofstream(d + "/ticket") << '\2' << std::string(reinterpret_cast<const char*>(ticket), ticket_len);
    std::ofstream(d + "/server_session") << '\3' << der(server_session);
  }
  SSL_SESSION_free(client_session);
  SSL_SESSION_free(server_session);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: auth_scache_seeds DIR\n");
    return 2;
  }
  const std::string d = argv[1];
  pki::Cert root = pki::issue({pki::Name::common("Seed Root"), pki::Type::Root},
                              pki::shared_key(0), nullptr);
  pki::Cert broker = pki::issue({pki::Name::common("broker.example.org"), pki::Type::Broker},
                                pki::shared_key(1), &root);
  bool ok = true;
  for (auto [version, name] : {std::pair<int, const char*>{TLS1_2_VERSION, "tls12"},
                               {TLS1_3_VERSION, "tls13"}}) {
    SSL_SESSION* s = handshake(version, broker, root);
    const unsigned char* ticket = nullptr;
    size_t ticket_len = 0;
    if (s != nullptr) SSL_SESSION_get0_ticket(s, &ticket, &ticket_len);
    ok &= s != nullptr && ticket_len > 0;
    if (s == nullptr) continue;
    const std::string text = pem(s);
    std::ofstream(d + "/" + name + "_primary.pem")
        << "AT_SESSION_FILE_NAME=/var/profile/sessions/1a2b3c4d-0.broker.example.org\n" << text;
    std::ofstream(d + "/" + name + "_companion.pem") << text;
    SSL_SESSION_free(s);
  }
  ok &= handle_seeds(d);
  return ok ? 0 : 1;
}
