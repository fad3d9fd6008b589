// The input layout shared by auth_hostuuid_fuzz and its seed writer:
//   [length: 2 bytes, big-endian][".hostuuid" content][".hashhostuuid" content]
#ifndef AUTH_HOSTUUID_INPUT_H
#define AUTH_HOSTUUID_INPUT_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace auth_hostuuid {

struct Input {
  std::string uuid_file;
  std::string hash_file;
};

inline Input split(const uint8_t* p, size_t n) {
  Input in;
  if (n < 2) return in;
  size_t len = (size_t{p[0]} << 8) | p[1];
  if (len > n - 2) len = n - 2;
  in.uuid_file.assign(reinterpret_cast<const char*>(p + 2), len);
  in.hash_file.assign(reinterpret_cast<const char*>(p + 2 + len), n - 2 - len);
  return in;
}

inline std::string join(const std::string& uuid_file, const std::string& hash_file) {
  std::string s;
  s.push_back(static_cast<char>((uuid_file.size() >> 8) & 0xff));
  s.push_back(static_cast<char>(uuid_file.size() & 0xff));
  return s + uuid_file + hash_file;
}

}  // namespace auth_hostuuid

#endif  // AUTH_HOSTUUID_INPUT_H
