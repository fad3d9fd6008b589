// Feeds arbitrary session files to the session cache's reader. It returns 0 or a documented
// code and hands out a session exactly when it succeeds; a session it reads, written again in
// the files' form, reads back to the same session (same encoding, id, ticket and times), and
// its id prints as at most 40 hexadecimal digits.
//
// An input whose first byte is below 4 goes further, into a client and a server handle of
// their own (auth_scache_env.h):
//   0  the rest is a client session file, offered on a client connection;
//   1  the rest is a session's DER, its stamp made current for the client's trust, written as
//      a session file and offered;
//   2  the rest is a ticket blob, presented to the server's accept in a TLS 1.2 hello;
//   3  the rest is a session's DER, its stamp made current for the server's trust, sealed under
//      the server's ticket keys and presented.
// A file's session is offered only when it carries the stamp of the client's trust and has not
// expired; a ticket resumes only when it holds the stamp of the server's trust under the
// server's key name. Any other text is a session file (the first part above), also offered.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "auth_scache_env.h"
#include "client/common/at_error.h"
#include "client/sslcomm/sslscache.h"
#include "qlnsat_errors.h"

namespace {

void fail(const char* what, const std::string& detail = "") {
  fprintf(stderr, "auth_scache: %s %s\n", what, detail.c_str());
  abort();
}

SSL_SESSION* read_session(const std::string& text, int* rc) {
  SSL_SESSION* s = nullptr;
  *rc = sslutl_get_session(text.data(), static_cast<int>(text.size()), &s);
  if (*rc != 0 && *rc != QLNSAT_ERR_SESSIONREAD && *rc != QLNSAT_ERR_NOMEM &&
      *rc != QLNSAT_ERR_INVALIDARG)
    fail("undocumented result of the session reader", std::to_string(*rc));
  if ((*rc == 0) != (s != nullptr)) fail("result and session disagree");
  return s;
}

std::string encoding(SSL_SESSION* s) {
  unsigned char* p = nullptr;
  int n = i2d_SSL_SESSION(s, &p);
  std::string d = n > 0 ? std::string(reinterpret_cast<char*>(p), n) : "";
  OPENSSL_free(p);
  return d;
}

std::string pem(SSL_SESSION* s) {
  BIO* b = BIO_new(BIO_s_mem());
  if (b == nullptr || PEM_write_bio_SSL_SESSION(b, s) != 1) fail("a read session cannot be written");
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string t(data, static_cast<size_t>(n));
  BIO_free(b);
  return t;
}

// Made on first use and ended at exit, which removes its profiles.
scache_env::Env& env() {
  static scache_env::Env e;
  if (!e.ok) fail("the handles could not be set up");
  return e;
}

// The last 16 bytes of the session's stamp equal the handle's trust digest.
bool stamped_for(void* h, SSL_SESSION* s) {
  void* data = nullptr;
  size_t len = 0;
  unsigned char want[16];
  env().trust_digest(h, want);
  return SSL_SESSION_get0_ticket_appdata(s, &data, &len) == 1 && data != nullptr && len > 16 &&
         memcmp(static_cast<unsigned char*>(data) + len - 16, want, 16) == 0;
}

// Offers the file text; a session offered must be stamped for the client's trust and alive.
void offer_checked(const std::string& text) {
  bool offered = env().offer_file("fuzz", text);
  if (!offered) return;
  int rc = 0;
  SSL_SESSION* s = read_session(text, &rc);
  if (s == nullptr) fail("a file that does not read was offered");
  bool alive = long(SSL_SESSION_get_time(s)) + long(SSL_SESSION_get_timeout(s)) >= long(time(nullptr));
  if (!stamped_for(env().cli, s) || !alive) fail("a stale session was offered");
  SSL_SESSION_free(s);
}

SSL_SESSION* from_der(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  SSL_SESSION* s = d2i_SSL_SESSION(nullptr, &p, long(der.size()));
  ERR_clear_error();
  return s;
}

void run_mode(uint8_t mode, const std::string& rest) {
  switch (mode) {
    case 0:
      offer_checked(rest);
      return;
    case 1: {
      SSL_SESSION* s = from_der(rest);
      if (s == nullptr) return;
      std::string der = env().restamped(env().cli, s);
      std::string text = pem(s);
      SSL_SESSION_free(s);
      if (!der.empty()) offer_checked("AT_SESSION_FILE_NAME=/sessions/0a1b2c3d-peer\n" + text);
      return;
    }
    case 2: {
      bool resumed = env().present_ticket(rest);
      if (resumed && (rest.size() < 16 || memcmp(rest.data(), scache_env::kTicketName, 16) != 0))
        fail("a ticket under another key name resumed");
      return;
    }
    default: {
      SSL_SESSION* s = from_der(rest);
      std::string sealed;
      bool current = false;
      if (s != nullptr) {
        sealed = env().seal(env().restamped(env().srv, s));
        current = stamped_for(env().srv, s);
        SSL_SESSION_free(s);
      } else {
        sealed = env().seal(rest);
      }
      if (sealed.empty()) return;
      if (env().present_ticket(sealed) && !current) fail("a ticket without the server's stamp resumed");
      return;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0 && data[0] < 4) {
    run_mode(data[0], std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
    at_err_clear();
    ERR_clear_error();
    return 0;
  }
  const std::string text(reinterpret_cast<const char*>(data), size);
  int rc = 0;
  SSL_SESSION* s = read_session(text, &rc);
  if (s == nullptr) {
    at_err_clear();
    ERR_clear_error();
    return 0;
  }
  unsigned int id_len = 0;
  const unsigned char* id = SSL_SESSION_get_id(s, &id_len);
  char printed[64];
  memset(printed, 'Z', sizeof printed);
  int p = sslsess_print_sid(id, id_len, printed);
  if (id_len == 0 ? p != -1 : strnlen(printed, 41) != 2 * (id_len < 20 ? id_len : 20))
    fail("session id printed wrongly");

  // The files' form: the companion line, then the session.
  const std::string file = "AT_SESSION_FILE_NAME=/sessions/0a1b2c3d-peer\n" + pem(s);
  SSL_SESSION* back = read_session(file, &rc);
  if (back == nullptr) fail("the reader refused a written session", file);
  const unsigned char *t1 = nullptr, *t2 = nullptr;
  size_t l1 = 0, l2 = 0;
  SSL_SESSION_get0_ticket(s, &t1, &l1);
  SSL_SESSION_get0_ticket(back, &t2, &l2);
  if (encoding(s) != encoding(back) || l1 != l2 || (l1 > 0 && memcmp(t1, t2, l1) != 0) ||
      SSL_SESSION_get_time(s) != SSL_SESSION_get_time(back) ||
      SSL_SESSION_get_timeout(s) != SSL_SESSION_get_timeout(back))
    fail("a session read back differs");
  SSL_SESSION_free(back);
  SSL_SESSION_free(s);
  offer_checked(text);
  at_err_clear();
  ERR_clear_error();
  return 0;
}
