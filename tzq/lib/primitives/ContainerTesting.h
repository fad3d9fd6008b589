// Test support for the container tests: live-block counts of the container allocation types,
// owned texts, and a small business object that records its destruction.
#pragma once

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "lib/common/BusinessObject.h"
#include "lib/primitives/Memory.h"

namespace container_testing {

// The allocation types that containers and their payloads use (MISC holds texts and blocks,
// and the buffers of message structures).
constexpr std::array<s32, 17> kContainerTypes = {
    MEM_CELEM,  MEM_CLIST,     MEM_CLUSTER,       MEM_DLIST,     MEM_DLINK,     MEM_HASH,
    MEM_INTHASH, MEM_MISC,     MEM_MSGELEM,       MEM_MSGELEMLIST, MEM_MSGSTRUCT, MEM_NVELEM,
    MEM_NVLIST, MEM_VALUEELEM, MEM_VALUEARRAY,    MEM_VELEM,     MEM_VLIST};

// Live blocks per container type at one moment; taking one allocates nothing. Keep test
// assertions out of the span between two snapshots: gtest allocates under MISC.
struct LiveBlocks {
  std::array<s32, kContainerTypes.size()> counts{};

  static LiveBlocks take() {
    LiveBlocks b;
    for (size_t i = 0; i < kContainerTypes.size(); ++i) b.counts[i] = tzq_mem.count(kContainerTypes[i]);
    return b;
  }
  // "" when equal, else the types whose counts differ, as "NAME: before -> after".
  std::string diff(const LiveBlocks& later) const {
    std::string out;
    for (size_t i = 0; i < counts.size(); ++i) {
      if (counts[i] == later.counts[i]) continue;
      out += std::string(Mem_names[kContainerTypes[i]]) + ": " + std::to_string(counts[i]) +
             " -> " + std::to_string(later.counts[i]) + "\n";
    }
    return out;
  }
  // How many more blocks of `type` are live in `later`.
  s32 grew(const LiveBlocks& later, s32 type) const {
    for (size_t i = 0; i < counts.size(); ++i)
      if (kContainerTypes[i] == type) return later.counts[i] - counts[i];
    return 0;
  }
};

// A new owned copy of `s` (array form of the global allocation), as containers expect.
inline char* new_text(const char* s) {
  const size_t len = std::strlen(s);
  char* out = new char[len + 1];
  std::memcpy(out, s, len + 1);
  return out;
}

// A business object that counts its destructions and records their order by id.
class TestObject : public BusinessObject {
 public:
  explicit TestObject(int id = 0) : id_(id) {}
  ~TestObject() override {
    ++destroyed;
    order().push_back(id_);
  }
  char* to_JSON() const override { return new_text("{}"); }
  char* get_dump_JSON() const override { return new_text("{}"); }
  const char* object_label() const override { return "Task"; }

  static inline int destroyed = 0;
  static std::vector<int>& order() {
    static std::vector<int> o;
    return o;
  }
  // Reserves room so that recording a destruction allocates nothing between snapshots.
  static void reset() {
    destroyed = 0;
    order().clear();
    order().reserve(256);
  }

 private:
  int id_;
};

}  // namespace container_testing
