// The input layout shared by auth_conninfo_fuzz and its seed writer:
//   [document length: 2 bytes, big-endian][ConnectionInfo document][bytes from the peer]
// The record the document describes reads the peer's bytes as packets of its mode.
#ifndef AUTH_CONNINFO_INPUT_H
#define AUTH_CONNINFO_INPUT_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace auth_conninfo {

struct Input {
  std::string document;
  std::string wire;
};

inline Input split(const uint8_t* p, size_t n) {
  Input in;
  if (n < 2) return in;
  size_t len = (size_t{p[0]} << 8) | p[1];
  if (len > n - 2) len = n - 2;
  in.document.assign(reinterpret_cast<const char*>(p + 2), len);
  in.wire.assign(reinterpret_cast<const char*>(p + 2 + len), n - 2 - len);
  return in;
}

inline std::string join(const std::string& document, const std::string& wire) {
  std::string s;
  s.push_back(static_cast<char>((document.size() >> 8) & 0xff));
  s.push_back(static_cast<char>(document.size() & 0xff));
  return s + document + wire;
}

}  // namespace auth_conninfo

#endif  // AUTH_CONNINFO_INPUT_H
