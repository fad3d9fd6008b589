// The input layout shared by auth_certstore_fuzz and its seed writer: a sequence of files, each
// [place: 1 byte][name length: 1 byte][name][content length: 2 bytes, big-endian][content].
// Place 0 is the certificate store's directory, 1 its "trusted" directory, 2 the key store's
// directory ("keystore").
#ifndef AUTH_CERTSTORE_FILES_H
#define AUTH_CERTSTORE_FILES_H

#include <cstdint>
#include <string>
#include <vector>

namespace auth_certstore {

struct File {
  int place;
  std::string name;
  std::string content;
};

constexpr const char* kPlaces[3] = {"", "trusted/", "keystore/"};

inline std::vector<File> unpack(const uint8_t* p, size_t n, size_t max_files) {
  std::vector<File> files;
  size_t i = 0;
  while (i + 2 <= n && files.size() < max_files) {
    File f;
    f.place = p[i] % 3;
    size_t name_len = p[i + 1];
    i += 2;
    if (i + name_len + 2 > n) break;
    f.name.assign(reinterpret_cast<const char*>(p + i), name_len);
    i += name_len;
    size_t len = (size_t{p[i]} << 8) | p[i + 1];
    i += 2;
    if (len > n - i) len = n - i;
    f.content.assign(reinterpret_cast<const char*>(p + i), len);
    i += len;
    files.push_back(std::move(f));
  }
  return files;
}

inline void pack(const File& f, std::string& out) {
  out.push_back(static_cast<char>(f.place));
  out.push_back(static_cast<char>(f.name.size()));
  out += f.name;
  out.push_back(static_cast<char>((f.content.size() >> 8) & 0xff));
  out.push_back(static_cast<char>(f.content.size() & 0xff));
  out += f.content;
}

}  // namespace auth_certstore

#endif  // AUTH_CERTSTORE_FILES_H
