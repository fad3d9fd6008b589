// Feeds arbitrary session files to the session cache's reader. It returns 0 or a documented
// code and hands out a session exactly when it succeeds; a session it reads, written again in
// the files' form, reads back to the same session (same encoding, id, ticket and times), and
// its id prints as at most 40 hexadecimal digits.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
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
  at_err_clear();
  ERR_clear_error();
  return 0;
}
