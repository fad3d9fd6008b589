// Writes the seed corpus of auth_hostuuid_fuzz: UUID files written by the store's writer with
// texts of the text form's writer, and checksum files holding the store's checksum of them.
//   auth_hostuuid_seeds DIR
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "auth_support/fuzz_support.h"
#include "uuid/api/include/os_uuid.h"
#include "uuid/api/src/uuid_checksum.h"
#include "uuid/api/src/uuid_store.h"
#include "uuid/api/src/uuid_text.h"

namespace {

// Derives every seed from one fixed UUID text. The store's writer puts a value into a scratch
// file, whose bytes are read back as the first part of a seed; the second part is a raw checksum,
// matching or deliberately not. An empty string stands for failure in both helpers.
std::string stored(const std::string& path, const std::string& value) {
  at_os_atomic_file_t af;
  if (reg_uuid_set_string_value(&af, path.c_str(), value.data(), value.size()) != 0 ||
      uuid_store_commit(&af) != 0)
    return "";
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  // Removing the file after each read leaves the scratch directory empty, which the rmdir at the
  // end of main needs.
  unlink(path.c_str());
  return s.str();
}

std::string checksum(const std::string& text) {
  unsigned char sum[UUID_CHECKSUM_LEN];
  if (uuid_checksum(text.data(), text.size(), sum) != 0) return "";
  // The length is given explicitly because the sum is raw bytes and may contain a NUL.
  return std::string(reinterpret_cast<char*>(sum), sizeof sum);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: auth_hostuuid_seeds DIR\n");
    return 2;
  }
  const std::string d = argv[1];
  // mkdtemp replaces the X characters in place, so this has to be a writable array.
  char tmpl[] = "/tmp/auth_hostuuid_seeds.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string scratch = std::string(tmpl) + "/.hostuuid";
  os_uuid u{0x1a2b3c4d, 0x5e6f, 0x1071, 0x82, 0x93, {0xa4, 0xb5, 0xc6, 0xd7, 0xe8, 0xf9}};
  char text[OS_UUID_TEXT_LEN + 1];
  uuid_text_format(&u, text);
  const std::string t = text;
  bool ok = true;
  auto seed = [&](const char* name, const std::string& file, const std::string& hash) {
    std::ofstream f(d + "/" + name, std::ios::binary);
    f << auth_fuzz::join(file, hash);
    // An empty first part means stored failed, so it counts as an error even when the seed file
    // itself was written.
    ok &= !file.empty() && static_cast<bool>(f);
  };
  seed("valid.bin", stored(scratch, t), checksum(t));
  seed("wrong_checksum.bin", stored(scratch, t), checksum(t + "x"));
  // Dropping the first and last characters removes the braces; the checksum is taken over the same
  // bare text, so the two parts still match.
  seed("bare_uuid.bin", stored(scratch, t.substr(1, OS_UUID_TEXT_LEN - 2)),
       checksum(t.substr(1, OS_UUID_TEXT_LEN - 2)));
  seed("short_checksum.bin", stored(scratch, t), checksum(t).substr(0, 7));
  rmdir(tmpl);
  return ok ? 0 : 1;
}
