// Helpers shared by the business-services fuzz targets: a scratch directory for readers that
// take file paths, whole-file writes, and the check that stops a run with a finding.
//
// The scratch directory lives below TMPDIR when set, else in memory (/dev/shm when present)
// for speed; it is made once per process and removed at a normal exit (scripts/fuzz gives
// each target a TMPDIR of its own and removes it, so a crash leaves nothing behind either). Not thread-safe; a fuzz target runs one input at a time.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace fuzz_support {

// Stops the run as a finding when `ok` is false.
inline void check(bool ok, const char* what) {
  if (ok) return;
  fprintf(stderr, "fuzz check failed: %s\n", what);
  abort();
}

class ScratchDir {
 public:
  ScratchDir() {
    const char* base = getenv("TMPDIR");
    if (base == nullptr || base[0] == '\0') base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string templ = std::string(base) + "/qlns-fuzz-XXXXXX";
    check(mkdtemp(templ.data()) != nullptr, "cannot make a scratch directory");
    path_ = templ;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string sub(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// The one scratch directory of the process.
inline ScratchDir& scratch() {
  static ScratchDir dir;
  return dir;
}

inline void make_dirs(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  check(!ec, "cannot make a directory in the scratch directory");
}

inline void write_file(const std::string& path, const void* data, size_t size) {
  FILE* fp = fopen(path.c_str(), "wb");
  check(fp != nullptr, "cannot create a scratch file");
  check(size == 0 || fwrite(data, 1, size, fp) == size, "cannot write a scratch file");
  check(fclose(fp) == 0, "cannot close a scratch file");
}

inline void write_file(const std::string& path, const std::string& bytes) {
  write_file(path, bytes.data(), bytes.size());
}

// The whole file, or nothing when it cannot be read.
inline std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Reads the input from the front: bytes, numbers and the rest.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : p_(data), n_(size) {}
  size_t left() const { return n_; }
  uint8_t byte() {
    if (n_ == 0) return 0;
    --n_;
    return *p_++;
  }
  uint32_t u32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | byte();
    return v;
  }
  std::string bytes(size_t k) {
    if (k > n_) k = n_;
    std::string s(reinterpret_cast<const char*>(p_), k);
    p_ += k;
    n_ -= k;
    return s;
  }
  std::string rest() { return bytes(n_); }
  // The bytes up to `sep` (not included; the separator is consumed), or the rest.
  std::string until(const std::string& sep) {
    const std::string all(reinterpret_cast<const char*>(p_), n_);
    const size_t at = all.find(sep);
    if (at == std::string::npos) return rest();
    std::string s = bytes(at);
    bytes(sep.size());
    return s;
  }

 private:
  const uint8_t* p_;
  size_t n_;
};

}  // namespace fuzz_support
