// For the seed writers of the configuration targets: a configuration store opened on an empty
// file (the store then opens ready), closed and its lock file removed at the end of the scope.
#ifndef AUTH_FUZZ_STORE_SUPPORT_H
#define AUTH_FUZZ_STORE_SUPPORT_H

#include <stdio.h>
#include <unistd.h>

#include <string>

#include "client/atconfig/atconfig.h"

namespace auth_fuzz {

inline at_string_t cs(const std::string& t) {
  return at_string_t{const_cast<char*>(t.c_str()), static_cast<int>(t.size())};
}

class EmptyStore {
 public:
  explicit EmptyStore(const std::string& path) : path_(path) {
    FILE* f = fopen(path.c_str(), "w");
    if (f != nullptr) fclose(f);
    const std::string lock = path + ".lock";
    at_string_t src = cs(path), lk = cs(lock);
    ok = atconfig_initialize(&c_, &src, &lk, ATCONFIG_TYPE_FILE) == 0;
  }
  ~EmptyStore() {
    atconfig_finalize(&c_);
    unlink((path_ + ".lock").c_str());
  }
  EmptyStore(const EmptyStore&) = delete;
  EmptyStore& operator=(const EmptyStore&) = delete;
  atconfig_t* get() { return &c_; }
  bool ok = false;

 private:
  std::string path_;
  atconfig_t c_{};
};

}  // namespace auth_fuzz

#endif  // AUTH_FUZZ_STORE_SUPPORT_H
