// Feeds arbitrary values of the install key to its reading. Input: [type][text buffer size]
// [name length][name][data]. A setting is recognised only for a text type (1, or 2 to expand)
// and one of the table's names in any case; its text is the data up to the first NUL, within
// the buffer and NUL-terminated, and nothing is written beyond the buffer (it is sized exactly).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <strings.h>

#include "client/osd/at_os_install_key.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "auth_installkey: %s\n", what);
    abort();
  }
}

// The table's names and what each is, written out here apart from the reader's own list.
int expected_kind(const char* name) {
  if (strcasecmp(name, "InstallDir") == 0) return AT_OS_IKEY_INSTALL_DIR;
  if (strcasecmp(name, "RuntimePath") == 0) return AT_OS_IKEY_RUNTIME_PATH;
  if (strcasecmp(name, "SharePath") == 0) return AT_OS_IKEY_SHARE_PATH;
  if (strcasecmp(name, "DataDir") == 0 || strcasecmp(name, "DataPath") == 0) return AT_OS_IKEY_DATA_DIR;
  return AT_OS_IKEY_NONE;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* in, size_t size) {
  if (size < 3) return 0;
  const unsigned long type = in[0];
  const size_t text_size = in[1];
  size_t name_len = in[2];
  if (name_len > size - 3) name_len = size - 3;
  const std::string name(reinterpret_cast<const char*>(in + 3), name_len);  // NUL ends it, as the enumeration's
  const unsigned char* data = in + 3 + name_len;
  const size_t len = size - 3 - name_len;

  std::unique_ptr<char[]> text(text_size > 0 ? new char[text_size] : nullptr);
  if (text_size > 0) memset(text.get(), 'x', text_size);
  int expand = -1;
  const int kind = at_os_install_key_value(name.c_str(), type, len > 0 ? data : nullptr, len,
                                           text.get(), text_size, &expand);
  const void* nul = len > 0 ? memchr(data, 0, len) : nullptr;
  const size_t n = nul != nullptr ? static_cast<size_t>(static_cast<const unsigned char*>(nul) - data) : len;
  const int wanted = (type == 1 || type == 2) && text_size > n ? expected_kind(name.c_str()) : AT_OS_IKEY_NONE;
  check(kind == wanted, "a setting recognised wrongly");
  if (kind != AT_OS_IKEY_NONE) {
    check(strlen(text.get()) == n, "a text of another length");
    check(n == 0 || memcmp(text.get(), data, n) == 0, "a text unlike its data");
    check(expand == (type == 2), "an expansion asked of the wrong type");
  } else {
    check(expand == -1, "a value that is no setting changed the expansion flag");
  }
  return 0;
}
