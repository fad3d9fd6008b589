// What the authentication-side fuzz targets and their seed writers share: an input of two
// parts, the writing of a seed file, a scratch directory for the targets that read files, and
// a configuration store opened on an empty file.
#ifndef AUTH_FUZZ_SUPPORT_H
#define AUTH_FUZZ_SUPPORT_H

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace auth_fuzz {

// [length of the first part: 2 bytes, big-endian][first part][second part]
struct TwoParts {
  std::string first;
  std::string second;
};

inline TwoParts split(const uint8_t* p, size_t n) {
  TwoParts in;
  if (n < 2) return in;
  size_t len = (size_t{p[0]} << 8) | p[1];
  if (len > n - 2) len = n - 2;
  in.first.assign(reinterpret_cast<const char*>(p + 2), len);
  in.second.assign(reinterpret_cast<const char*>(p + 2 + len), n - 2 - len);
  return in;
}

inline std::string join(const std::string& first, const std::string& second) {
  std::string s;
  s.push_back(static_cast<char>((first.size() >> 8) & 0xff));
  s.push_back(static_cast<char>(first.size() & 0xff));
  return s + first + second;
}

// Writes a seed file: the body behind an optional first byte that chooses the target's reader.
inline bool write_seed(const std::string& dir, const std::string& name, const std::string& body) {
  FILE* f = fopen((dir + "/" + name).c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = fwrite(body.data(), 1, body.size(), f) == body.size();
  return fclose(f) == 0 && ok;
}

inline bool write_seed(const std::string& dir, const std::string& name, char first,
                       const std::string& body) {
  return write_seed(dir, name, std::string(1, first) + body);
}

inline void remove_tree(const std::string& dir) {
  nftw(dir.c_str(), [](const char* p, const struct stat*, int, FTW*) { return remove(p); }, 8,
       FTW_DEPTH | FTW_PHYS);
}

// A new directory for the process, removed with everything in it at exit. On a memory file
// system where there is one: the stores sync every file they write.
inline const std::string& scratch_dir(const char* name) {
  static std::string dir;
  if (dir.empty()) {
    std::string shm = std::string("/dev/shm/") + name + ".XXXXXX";
    std::string tmp = std::string("/tmp/") + name + ".XXXXXX";
    if (mkdtemp(&shm[0]) != nullptr)
      dir = shm;
    else if (mkdtemp(&tmp[0]) != nullptr)
      dir = tmp;
    else
      abort();
    atexit([] { remove_tree(dir); });
  }
  return dir;
}

}  // namespace auth_fuzz

#endif  // AUTH_FUZZ_SUPPORT_H
