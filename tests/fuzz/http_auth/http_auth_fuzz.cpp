// Feeds arbitrary bytes to the request gate as the value of a TLS request's Authorization
// header (no library is loaded, so no login or web credential is ever accepted): the gate must
// neither crash nor read beyond the value, must answer 0 or 2, and must leave no principal on
// the connection. The user and password split of every value that decodes must give the
// decoded text back.
#include <stdlib.h>
#include <string.h>

#include <cstdint>
#include <string>
#include <vector>

#include "lib/ehttpd/auth.h"
#include "lib/ehttpd/base64.h"
#include "lib/ehttpd/io.h"
#include "lib/ehttpd/peer_guard.h"
#include "lib/ehttpd/shttpd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static shttpd_ctx* ctx = shttpd_new_context();
  std::vector<char> value(data, data + size);  // exactly the bytes: a read past them is caught
  conn c{};
  c.ctx = ctx;
  c.rem.io_class = &io_qlnsat;
  c.role.ptr = "TZQ";
  c.role.len = 3;
  c.ch.auth.v_vec.ptr = value.data();
  c.ch.auth.v_vec.len = static_cast<int>(value.size());
  // Every input starts with no failed login on record: a hold would answer before the value
  // is read.
  delete ctx->login_backoff;
  ctx->login_backoff = nullptr;
  const int r = check_authorization(&c, nullptr);
  if ((r != 0 && r != 2) || c.user_name != nullptr) abort();

  unsigned char decoded[64];
  const int n = base64_decode(decoded, 63, value.data(), value.size());
  if (n > 63) abort();
  if (n >= 0) {
    decoded[n] = '\0';
    const std::string text(reinterpret_cast<char*>(decoded));
    char user[64], password[64];
    parse_authorization(text.c_str(), user, sizeof user, password, sizeof password);
    const std::string back = text.find(':') == std::string::npos ? std::string(user)
                                                                  : std::string(user) + ":" + password;
    if (back != text) abort();
  }
  return 0;
}
