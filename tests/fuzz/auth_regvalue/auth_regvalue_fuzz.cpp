// Feeds arbitrary registry values to the registry back end's reading of value data: the first
// byte is the type number, the rest the data. Each reading answers 0 or "Invalid key type"
// (0x6074); only the type's own reading succeeds, and what it gives is the data: a text up to
// the first NUL, a number from at most four bytes in little-endian order, binary data byte for
// byte. The kind of the value agrees with the reading that takes it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "client/atconfig/atconfig.h"
#include "client/atconfig/atconfig_reg_value.h"
#include "client/common/at_alloc.h"
#include "client/common/at_error.h"
#include "qlnsat_errors.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "auth_regvalue: %s\n", what);
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* in, size_t size) {
  if (size == 0) return 0;
  const unsigned long type = in[0];
  const unsigned char* data = in + 1;
  const size_t len = size - 1;
  const int kind = atconfig_reg_kind_of(type);

  at_string_t text{nullptr, 0};
  int rc = atconfig_reg_text_of(type, data, len, &text);
  check(rc == 0 || rc == QLNSAT_ERR_REGTYPE, "a text reading with another answer");
  check((rc == 0) == (type == ATCONFIG_REG_SZ), "a text reading of another type");
  check((rc == 0) == (kind == ATCONFIG_VALUE_STRING), "a text of another kind");
  if (rc == 0) {
    const void* nul = len > 0 ? memchr(data, 0, len) : nullptr;
    const size_t n = nul != nullptr ? static_cast<size_t>(static_cast<const unsigned char*>(nul) - data) : len;
    check(text.str != nullptr && static_cast<size_t>(text.len) == n, "a text of another length");
    check(n == 0 || memcmp(text.str, data, n) == 0, "a text unlike its data");
    check(text.str[text.len] == '\0', "a text without its NUL");
  }
  at_strfini(&text);

  int32_t number = 0x5a5a5a5a;
  rc = atconfig_reg_integer_of(type, data, len, &number);
  check(rc == 0 || rc == QLNSAT_ERR_REGTYPE, "a number reading with another answer");
  check((rc == 0) == (type == ATCONFIG_REG_DWORD && len <= 4), "a number reading of another value");
  if (rc == 0) {
    uint32_t v = 0;
    for (size_t i = 0; i < len; i++) v += static_cast<uint32_t>(data[i]) << (8 * i);
    check(static_cast<uint32_t>(number) == v, "a number unlike its bytes");
    check(kind == ATCONFIG_VALUE_INTEGER, "a number of another kind");
  } else {
    check(number == 0x5a5a5a5a, "a refused number changed its output");
  }

  unsigned char* bytes = nullptr;
  int blen = -1;
  rc = atconfig_reg_binary_of(type, data, len, &bytes, &blen);
  check(rc == 0 || rc == QLNSAT_ERR_REGTYPE, "a binary reading with another answer");
  check((rc == 0) == (type == ATCONFIG_REG_BINARY), "a binary reading of another type");
  check((rc == 0) == (kind == ATCONFIG_VALUE_BINARY), "binary data of another kind");
  if (rc == 0) {
    check(bytes != nullptr && static_cast<size_t>(blen) == len, "binary data of another length");
    check(len == 0 || memcmp(bytes, data, len) == 0, "binary data unlike its bytes");
    check(bytes[len] == 0, "binary data without the NUL beyond it");
    at_free(bytes);
  } else {
    check(bytes == nullptr && blen == -1, "a refused binary reading changed its output");
  }
  at_err_clear();
  return 0;
}
