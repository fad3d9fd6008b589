// Feeds arbitrary ".hostuuid" and ".hashhostuuid" files (the two parts of the input, see
// auth_support/fuzz_support.h) to the host UUID store. The value reader returns a documented code; a value it reads, written again by
// the store's writer, reads back equal, and its text form survives parse, format, parse. Where
// the target can give itself a private /etc (a mount namespace of its own, as root), the host
// UUID is read from the fixed files there: a documented code, and on success the stored text
// whose checksum the checksum file holds.
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "auth_support/fuzz_support.h"
#include "uuid/api/include/os_uuid.h"
#include "uuid/api/src/uuid_checksum.h"
#include "uuid/api/src/uuid_store.h"
#include "uuid/api/src/uuid_text.h"

namespace {

std::string g_dir;
bool g_private_etc = false;

void fail(const char* what, const std::string& detail = "") {
  fprintf(stderr, "auth_hostuuid: %s %s\n", what, detail.c_str());
  abort();
}

void put(const std::string& path, const std::string& content) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) fail("cannot write", path);
  fwrite(content.data(), 1, content.size(), f);
  fclose(f);
}

bool read_code(int rc) {
  return rc == 0 || rc == UUID_ERR_OPEN || rc == UUID_ERR_SEEK || rc == UUID_ERR_EMPTY ||
         rc == UUID_ERR_READ || rc == UUID_ERR_NO_MEMORY;
}

// The value of the file, as the reader gives it; rc its result.
std::string read_value(const std::string& path, int* rc) {
  char* value = nullptr;
  size_t len = 0;
  *rc = reg_uuid_get_string_value(path.c_str(), &value, &len);
  if (!read_code(*rc)) fail("undocumented result of the value reader", std::to_string(*rc));
  if ((*rc == 0) != (value != nullptr)) fail("result and value disagree");
  std::string v;
  if (value != nullptr) {
    if (value[len] != '\0') fail("value without its terminator");
    v.assign(value, len);
  }
  free(value);
  return v;
}

void check_text_form(const std::string& value) {
  os_uuid u{}, again{};
  uuid_text_parse(value.data(), value.size(), &u);
  char text[OS_UUID_TEXT_LEN + 1];
  uuid_text_format(&u, text);
  if (strlen(text) != OS_UUID_TEXT_LEN || text[0] != '{' || text[OS_UUID_TEXT_LEN - 1] != '}')
    fail("formatted text is not of the text form", text);
  uuid_text_parse(text, OS_UUID_TEXT_LEN, &again);
  if (memcmp(&u, &again, sizeof u) != 0) fail("parse and format do not agree", text);
  if (uuid_text_is_bare_uuid(text + 1, OS_UUID_TEXT_LEN - 2) != 1)
    fail("the inside of a formatted text is no bare UUID", text);
}

void check_fixed_files(const auth_fuzz::TwoParts& in, const std::string& etc_value, int etc_rc) {
  put("/etc/" UUID_FILE_NAME, in.first);
  put("/etc/" UUID_CHECKSUM_FILE_NAME, in.second);
  char* text = nullptr;
  int len = -1;
  int rc = get_os_uuid_str(nullptr, &text, &len);
  if (rc != 0 && rc != UUID_ERR_PATH_TOO_LONG && rc != UUID_ERR_NO_DIRECTORY &&
      rc != UUID_ERR_CHECKSUM && rc != UUID_ERR_CHECKSUM_COMPUTE && !read_code(rc))
    fail("undocumented result of get_os_uuid_str", std::to_string(rc));
  if (rc == 0) {
    std::string t(text, static_cast<size_t>(len));
    // The primary copy wins whenever it reads; its checksum is what the checksum file holds.
    if (etc_rc == 0 && t != etc_value) fail("the host UUID is not the primary copy's");
    unsigned char sum[UUID_CHECKSUM_LEN];
    if (uuid_checksum(t.data(), t.size(), sum) != 0 || in.second.size() < sizeof sum ||
        memcmp(sum, in.second.data(), sizeof sum) != 0)
      fail("a host UUID taken without its checksum");
  }
  free(text);
  os_uuid* u = nullptr;
  int rc2 = get_os_uuid(nullptr, &u);
  if (rc2 != rc) fail("get_os_uuid and get_os_uuid_str disagree");
  free(u);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_dir = auth_fuzz::scratch_dir("auth_hostuuid_fuzz");
  // An empty /etc of this process's own: the host UUID's fixed paths then reach no real file.
  g_private_etc = unshare(CLONE_NEWNS) == 0 &&
                  mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                  mount("tmpfs", "/etc", "tmpfs", 0, "mode=0755") == 0;
  if (!g_private_etc)
    fprintf(stderr, "auth_hostuuid: no private /etc; the fixed files are not fuzzed\n");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auth_fuzz::TwoParts in = auth_fuzz::split(data, size);
  const std::string a = g_dir + "/a", b = g_dir + "/b";
  put(a, in.first);
  int rc = 0;
  const std::string value = read_value(a, &rc);
  // Only a file without the name reads as empty (a NUL before it hides nothing).
  if (rc == UUID_ERR_EMPTY && in.first.find(UUID_VALUE_NAME ":") != std::string::npos)
    fail("a value the file holds was not found");
  if (rc == 0) {
    const size_t at = in.first.find(UUID_VALUE_NAME ":");
    if (at == std::string::npos || value != in.first.substr(at + sizeof UUID_VALUE_NAME))
      fail("the value is not what follows the first name");
    // Written again by the store's writer and read back equal.
    at_os_atomic_file_t af;
    if (reg_uuid_set_string_value(&af, b.c_str(), value.data(), value.size()) != 0 ||
        uuid_store_commit(&af) != 0)
      fail("the writer refused a value it read");
    int rc2 = 0;
    if (read_value(b, &rc2) != value || rc2 != 0) fail("a written value reads back otherwise");
    check_text_form(value);
  }
  if (g_private_etc) check_fixed_files(in, value, rc);
  return 0;
}
