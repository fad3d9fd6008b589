#include "lib/primitives/Memory.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A type no code of the tree allocates under, so its counters belong to the test alone.
constexpr s32 kTestType = MEM_TESSARINE;

const unsigned char* bytes(const void* p) { return static_cast<const unsigned char*>(p); }

u32 header_word(const void* payload, size_t at) {
  u32 v;
  std::memcpy(&v, bytes(payload) - Memory::kHeaderSize + at, sizeof v);
  return v;
}

bool all_bytes(const void* p, size_t n, unsigned char value) {
  for (size_t i = 0; i < n; ++i) {
    if (bytes(p)[i] != value) return false;
  }
  return true;
}

// Everything the allocator counts, to show what a call changed.
struct Snapshot {
  s32 cnt[MEMORY_MAX_TYPES];
  s32 type_bytes[MEMORY_MAX_TYPES];
  s32 total, overage, total_high, overage_high, blocks;

  static Snapshot take() {
    Snapshot s;
    for (s32 t = 0; t < MEMORY_MAX_TYPES; ++t) {
      s.cnt[t] = tzq_mem.count(t);
      s.type_bytes[t] = tzq_mem.type_bytes(t);
    }
    s.total = tzq_mem.total_bytes();
    s.overage = tzq_mem.overage();
    s.total_high = tzq_mem.total_bytes_high();
    s.overage_high = tzq_mem.overage_high();
    s.blocks = Memory::blocks();
    return s;
  }
  bool operator==(const Snapshot& o) const { return std::memcmp(this, &o, sizeof o) == 0; }
};

// Keeps released blocks away from the system allocator so a test can look at their
// released form; frees them when the test is done. The keeper runs inside release, so it
// must not allocate: a fixed table, and blocks beyond it go back at once.
constexpr int kMaxKept = 128;
void* kept_table[kMaxKept];
int kept_count = 0;
void keep_block(void* start) {
  if (kept_count < kMaxKept) {
    kept_table[kept_count++] = start;
  } else {
    std::free(start);
  }
}

class KeptBlocks {
 public:
  // Released blocks wait a while before they go back to the system allocator: those of
  // earlier tests go back before the keeper is installed, this test's when it stops.
  KeptBlocks() {
    Mem_return_held();
    kept_count = 0;
    previous_ = Mem_set_system_free(&keep_block);
  }
  ~KeptBlocks() {
    stop();
    for (int i = 0; i < kept_count; ++i) std::free(kept_table[i]);
    kept_count = 0;
  }
  // Releases from here on go back to the system allocator again.
  void stop() {
    if (previous_ == nullptr) return;
    Mem_return_held();
    if (previous_ != nullptr) Mem_set_system_free(previous_);
    previous_ = nullptr;
  }
  int size() const { return kept_count; }
  void* block(int i) const { return kept_table[i]; }

 private:
  MemSystemFree previous_ = nullptr;
};

TEST(Memory, NamesEveryTypeInOrder) {
#define ROW(n) {MEM_##n, #n}
  const struct {
    s32 type;
    const char* name;
  } rows[] = {
      ROW(ARC), ROW(BUSINESS_OBJECT), ROW(CELEM), ROW(CLIST), ROW(CLUSTER), ROW(DEPENDENCY),
      ROW(DLIST), ROW(DLINK), ROW(EXPR), ROW(FFDC), ROW(HASH), ROW(INTHASH),
      ROW(IPM_COMM_HANDLER), ROW(IPM_COMM_SERVER), ROW(IPM_COMM_THREAD), ROW(IPM_FDSET),
      ROW(IPMHANDLE), ROW(IPMSERVER), ROW(LDF_READER), ROW(LDF_WRITER), ROW(LOG), ROW(MISC),
      ROW(MSGELEM), ROW(MSGELEMLIST), ROW(MSGSTRUCT), ROW(NET_CTRL_MSG), ROW(NET_QUEUE_MSG),
      ROW(NET_TRAFFIC_MSG), ROW(NODE), ROW(NVELEM), ROW(NVLIST), ROW(PLAT_COL),
      ROW(PLAT_COL_ENTRY), ROW(REGDB), ROW(REGREF), ROW(SELEM), ROW(SERVICE_GROUP), ROW(SLIST),
      ROW(SUBTASK), ROW(SWITCHOUT), ROW(TAB), ROW(TASK), ROW(TOKEN), ROW(PELOBSERVER),
      ROW(VALUEELEM), ROW(VALUEARRAY), ROW(VATTR_DESC_T), ROW(VATTR_ELEM), ROW(VATTR_ITER),
      ROW(VATTR_LIST), ROW(VATTR_TABLE), ROW(VATTR_VALIDATE), ROW(VATTR_VALUE),
      ROW(VATTR_VALUE_SCOPED_T), ROW(VATTR_VALUE_T), ROW(TZQMSGSTRUCT), ROW(TZQOPERATION),
      ROW(HXCVARIABLE), ROW(HXCVARIABLEFACTORY), ROW(HXCVARTOKENIZE), ROW(HXCVARSTRTOKENIZE),
      ROW(VELEM), ROW(VIEW), ROW(TESSARINE), ROW(VIRTUAL_MACHINE), ROW(VLIST), ROW(VTYPE),
  };
#undef ROW
  ASSERT_EQ(std::size(rows), size_t{MEMORY_MAX_TYPES});
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(rows[i].type, static_cast<s32>(i));
    EXPECT_STREQ(Mem_names[i], rows[i].name);
  }
  EXPECT_EQ(MEM_MISC, 21);
  EXPECT_EQ(MEM_VTYPE, 66);
}

TEST(Memory, BlocksCarryGuardsSizeAndFreshFill) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{100}, size_t{4096}}) {
    SCOPED_TRACE("size " + std::to_string(size));
    for (size_t align : {size_t{0}, size_t{4}, size_t{8}}) {
      SCOPED_TRACE("align " + std::to_string(align));
      void* p = tzq_mem.get(align, size, kTestType);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
      EXPECT_EQ(std::memcmp(bytes(p) - 16, "BOK", 4), 0);  // compares the NUL too
      EXPECT_EQ(header_word(p, 4), size);
      EXPECT_EQ(header_word(p, 8), 0u);
      EXPECT_EQ(header_word(p, 12), 0u);
      EXPECT_EQ(std::memcmp(bytes(p) + size, "EOKEOKE", 8), 0);
      EXPECT_TRUE(all_bytes(p, size, 0xFD));
      tzq_mem.release(p, kTestType);
    }
  }
}

TEST(Memory, CountsBlocksAndBytesPerType) {
  Snapshot before = Snapshot::take();
  void* a = tzq_mem.get(0, 0, kTestType);
  void* b = tzq_mem.get(0, 40, kTestType);
  void* c = tzq_mem.get(8, 8, MEM_VIEW);
  Snapshot during = Snapshot::take();

  EXPECT_EQ(during.cnt[kTestType], before.cnt[kTestType] + 2);  // the empty block counts
  EXPECT_EQ(during.type_bytes[kTestType], before.type_bytes[kTestType] + 40);
  EXPECT_EQ(during.cnt[MEM_VIEW], before.cnt[MEM_VIEW] + 1);
  EXPECT_EQ(during.type_bytes[MEM_VIEW], before.type_bytes[MEM_VIEW] + 8);
  EXPECT_EQ(during.total, before.total + 48);
  EXPECT_EQ(during.overage, before.overage + 3 * Memory::kOverhead);
  for (s32 t = 0; t < MEMORY_MAX_TYPES; ++t) {
    if (t == kTestType || t == MEM_VIEW) continue;
    EXPECT_EQ(during.cnt[t], before.cnt[t]) << Mem_names[t];
    EXPECT_EQ(during.type_bytes[t], before.type_bytes[t]) << Mem_names[t];
  }

  tzq_mem.release(a, kTestType);
  tzq_mem.release(b, kTestType);
  tzq_mem.release(c, MEM_VIEW);
  Snapshot after = Snapshot::take();
  EXPECT_EQ(after.cnt[kTestType], before.cnt[kTestType]);
  EXPECT_EQ(after.type_bytes[kTestType], before.type_bytes[kTestType]);
  EXPECT_EQ(after.cnt[MEM_VIEW], before.cnt[MEM_VIEW]);
  EXPECT_EQ(after.total, before.total);
  EXPECT_EQ(after.overage, before.overage);
}

TEST(Memory, HighWaterMarksStayAtThePeak) {
  const size_t big = 1 << 20;
  s32 base_total = tzq_mem.total_bytes();
  s32 base_overage = tzq_mem.overage();
  void* p = tzq_mem.get(0, big, kTestType);
  void* q = tzq_mem.get(0, 1, kTestType);
  s32 peak_total = tzq_mem.total_bytes();
  s32 peak_overage = tzq_mem.overage();
  EXPECT_EQ(peak_total, base_total + static_cast<s32>(big) + 1);
  EXPECT_EQ(peak_overage, base_overage + 2 * Memory::kOverhead);
  EXPECT_GE(tzq_mem.total_bytes_high(), peak_total);
  EXPECT_GE(tzq_mem.overage_high(), peak_overage);
  s32 high_total = tzq_mem.total_bytes_high();
  s32 high_overage = tzq_mem.overage_high();

  tzq_mem.release(p, kTestType);
  tzq_mem.release(q, kTestType);
  EXPECT_EQ(tzq_mem.total_bytes(), base_total);
  EXPECT_EQ(tzq_mem.total_bytes_high(), high_total);
  EXPECT_EQ(tzq_mem.overage_high(), high_overage);
}

TEST(Memory, ReleasedBlockIsMarkedAndFilledBeforeItIsFreed) {
  const size_t size = 37;
  void* p = tzq_mem.get(0, size, kTestType);
  std::memset(p, 'x', size);
  KeptBlocks kept;
  tzq_mem.release(p, kTestType);
  kept.stop();

  ASSERT_EQ(kept.size(), 1);
  const unsigned char* start = bytes(kept.block(0));
  EXPECT_EQ(start + Memory::kHeaderSize, p);
  EXPECT_EQ(std::memcmp(start, "BAD", 4), 0);
  EXPECT_TRUE(all_bytes(start + 16, size, 0xFE));
  EXPECT_EQ(std::memcmp(start + 16 + size, "BADBADB", 8), 0);
}

// A released block waits before the system allocator gets it back, but only so many of them
// and so many bytes do: the 65th small block pushes the first one out, and a large block
// waits alone until the next large one.
TEST(Memory, ReleasedBlocksWaitBoundedBeforeTheyGoBack) {
  void* small[65];
  for (void*& p : small) p = tzq_mem.get(0, 16, kTestType);
  void* large[2] = {tzq_mem.get(0, 300 * 1024, kTestType), tzq_mem.get(0, 300 * 1024, kTestType)};
  KeptBlocks kept;
  for (int i = 0; i < 64; ++i) tzq_mem.release(small[i], kTestType);
  EXPECT_EQ(kept.size(), 0);
  tzq_mem.release(small[64], kTestType);
  ASSERT_EQ(kept.size(), 1);
  EXPECT_EQ(bytes(kept.block(0)) + Memory::kHeaderSize, small[0]);
  tzq_mem.release(large[0], kTestType);
  EXPECT_EQ(kept.size(), 1);
  tzq_mem.release(large[1], kTestType);
  ASSERT_EQ(kept.size(), 2);
  EXPECT_EQ(bytes(kept.block(1)) + Memory::kHeaderSize, large[0]);
  kept.stop();
  EXPECT_EQ(kept.size(), 2 + 64 + 1);  // the rest went back when the keeper stopped
}

// A thread that ends hands back every block it released and still held, in their released
// form, and none twice: small ones, ones past the small sizes and the waiting large one. (The
// thread's own bookkeeping may release a block of its own there too.)
TEST(Memory, AnEndingThreadHandsBackEveryBlockItHeld) {
  constexpr size_t kSizes[] = {16, 40, 1000, 4000, 300 * 1024};
  constexpr int kEach = 4;
  std::vector<void*> given;
  given.reserve(std::size(kSizes) * kEach);
  KeptBlocks kept;
  std::thread worker([&given, &kSizes] {
    for (size_t size : kSizes) {
      for (int i = 0; i < kEach; ++i) given.push_back(tzq_mem.get(0, size, kTestType));
    }
    for (void* p : given) tzq_mem.release(p, kTestType);
  });
  worker.join();
  std::vector<const unsigned char*> back;
  for (int i = 0; i < kept.size(); ++i) {
    const unsigned char* start = bytes(kept.block(i));
    EXPECT_EQ(std::memcmp(start, "BAD", 4), 0) << i;
    back.push_back(start + Memory::kHeaderSize);
  }
  std::sort(back.begin(), back.end());
  EXPECT_EQ(std::adjacent_find(back.begin(), back.end()), back.end()) << "a block came back twice";
  for (void* p : given) {
    EXPECT_TRUE(std::binary_search(back.begin(), back.end(), static_cast<const unsigned char*>(p)))
        << "a block of the thread did not come back";
  }
}

TEST(Memory, ReleasingNullChangesNothingButTheHookCounter) {
  Snapshot before = Snapshot::take();
  tzq_mem.release(nullptr, kTestType);
  EXPECT_TRUE(Snapshot::take() == before);
}

// Hook tests: the hook records the index of the call that ran it. Nothing between the
// calls allocates, so the only allocator calls are the test's own.
int hook_call_index = 0;
int hook_runs = 0;
int hook_at[64];
s32 hook_arg[64];
void record_hook(s32 t) {
  if (hook_runs < 64) {
    hook_at[hook_runs] = hook_call_index;
    hook_arg[hook_runs] = t;
  }
  ++hook_runs;
}

class MemoryHook : public ::testing::Test {
 protected:
  void SetUp() override {
    hook_runs = 0;
    hook_call_index = 0;
  }
  void TearDown() override {
    Memory::block(nullptr);
    unsetenv("HXC_BLOCK_THRESHOLD");
    unsetenv("HXC_BLOCK_TIME");
  }
};

TEST_F(MemoryHook, RunsOnEveryThirdCallWithThresholdTwo) {
  setenv("HXC_BLOCK_THRESHOLD", "2", 1);
  setenv("HXC_BLOCK_TIME", "123", 1);
  s32 blocks_before = Memory::blocks();
  Memory::block(&record_hook);
  // Gets, releases and null releases all count.
  void* held[16];
  int n_held = 0;
  for (hook_call_index = 1; hook_call_index <= 30; ++hook_call_index) {
    switch (hook_call_index % 3) {
      case 0: held[n_held++] = tzq_mem.get(0, 8, kTestType); break;
      case 1: tzq_mem.release(nullptr, kTestType); break;
      default:
        if (n_held > 0) tzq_mem.release(held[--n_held], kTestType);
        else tzq_mem.release(nullptr, kTestType);
    }
  }
  Memory::block(nullptr);
  while (n_held > 0) tzq_mem.release(held[--n_held], kTestType);

  ASSERT_EQ(hook_runs, 10);
  EXPECT_EQ(Memory::blocks(), blocks_before + 10);
  EXPECT_LE(hook_at[0], 3);  // the counter may carry calls from an earlier hook
  for (int i = 0; i < hook_runs; ++i) {
    EXPECT_EQ(hook_arg[i], 123) << "run " << i;
    if (i > 0) {
      EXPECT_EQ(hook_at[i] - hook_at[i - 1], 3) << "run " << i;
    }
  }
}

TEST_F(MemoryHook, DefaultsToThreshold75000AndTime400) {
  unsetenv("HXC_BLOCK_THRESHOLD");
  unsetenv("HXC_BLOCK_TIME");
  Memory::block(&record_hook);
  // Run the counter to the first hook call, then count a full period from there.
  for (hook_call_index = 1; hook_runs == 0 && hook_call_index <= 75001; ++hook_call_index) {
    tzq_mem.release(nullptr, kTestType);
  }
  ASSERT_EQ(hook_runs, 1);
  int first = hook_at[0];
  for (hook_call_index = first + 1; hook_call_index <= first + 75001; ++hook_call_index) {
    tzq_mem.release(nullptr, kTestType);
  }
  Memory::block(nullptr);
  ASSERT_EQ(hook_runs, 2);
  EXPECT_EQ(hook_at[1] - hook_at[0], 75001);
  EXPECT_EQ(hook_arg[0], 400);
  EXPECT_EQ(hook_arg[1], 400);
}

TEST(Memory, PrintsTotalsAndTypesInUse) {
  void* a = tzq_mem.get(0, 10, kTestType);
  void* b = tzq_mem.get(0, 20, kTestType);
  ::testing::internal::CaptureStdout();
  Snapshot s = Snapshot::take();
  tzq_mem.print();
  std::string out = ::testing::internal::GetCapturedStdout();
  tzq_mem.release(a, kTestType);
  tzq_mem.release(b, kTestType);

  char line[512];
  std::string expected;
  std::snprintf(line, sizeof line,
                "_total_bytes      = %d\n_overage          = %d\n_total_bytes_high = %d\n"
                "_overage_high     = %d\n_blocks           = %d\n\n",
                s.total, s.overage, s.total_high, s.overage_high, s.blocks);
  expected += line;
  for (s32 t = 0; t < MEMORY_MAX_TYPES; ++t) {
    if (s.cnt[t] == 0) continue;
    std::snprintf(line, sizeof line, "%-20s\t%3d\t%3d\n", Mem_names[t], s.cnt[t],
                  s.type_bytes[t]);
    expected += line;
  }
  EXPECT_EQ(out, expected);
  EXPECT_NE(out.find("TESSARINE           \t  2\t 30\n"), std::string::npos);
  EXPECT_EQ(out.find("VTYPE"), std::string::npos);
}

struct alignas(64) Wide {
  unsigned char b[100];
};

TEST(Memory, GlobalOperatorsAllocateUnderMisc) {
  struct Row {
    const char* name;
    size_t payload;
    size_t alignment;
    std::function<void*()> make;
    std::function<void(void*)> drop;
  };
  const Row rows[] = {
      {"new/delete", sizeof(long), 16, [] { return static_cast<void*>(new long(1)); },
       [](void* p) { delete static_cast<long*>(p); }},
      {"new[]/delete[]", 10 * sizeof(int), 16, [] { return static_cast<void*>(new int[10]); },
       [](void* p) { delete[] static_cast<int*>(p); }},
      {"nothrow new", sizeof(int), 16,
       [] { return static_cast<void*>(new (std::nothrow) int(2)); },
       [](void* p) { ::operator delete(p, std::nothrow); }},
      {"nothrow new[]", 3, 16, [] { return static_cast<void*>(new (std::nothrow) char[3]); },
       [](void* p) { ::operator delete[](p, std::nothrow); }},
      {"sized delete", 24, 16, [] { return ::operator new(24); },
       [](void* p) { ::operator delete(p, size_t{24}); }},
      {"sized delete[]", 24, 16, [] { return ::operator new[](24); },
       [](void* p) { ::operator delete[](p, size_t{24}); }},
      {"aligned new", sizeof(Wide), 64, [] { return static_cast<void*>(new Wide); },
       [](void* p) { delete static_cast<Wide*>(p); }},
      {"aligned new[]", 3 * sizeof(Wide), 64, [] { return static_cast<void*>(new Wide[3]); },
       [](void* p) { delete[] static_cast<Wide*>(p); }},
      {"aligned nothrow new", 40, 256,
       [] { return ::operator new(40, std::align_val_t{256}, std::nothrow); },
       [](void* p) { ::operator delete(p, std::align_val_t{256}, std::nothrow); }},
      {"aligned nothrow new[]", 40, 128,
       [] { return ::operator new[](40, std::align_val_t{128}, std::nothrow); },
       [](void* p) { ::operator delete[](p, std::align_val_t{128}, std::nothrow); }},
      {"aligned sized delete", 40, 32, [] { return ::operator new(40, std::align_val_t{32}); },
       [](void* p) { ::operator delete(p, size_t{40}, std::align_val_t{32}); }},
      {"aligned sized delete[]", 40, 4096,
       [] { return ::operator new[](40, std::align_val_t{4096}); },
       [](void* p) { ::operator delete[](p, size_t{40}, std::align_val_t{4096}); }},
      {"small aligned new", 40, 8, [] { return ::operator new(40, std::align_val_t{8}); },
       [](void* p) { ::operator delete(p, std::align_val_t{8}); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    s32 cnt = tzq_mem.count(MEM_MISC);
    s32 type_bytes = tzq_mem.type_bytes(MEM_MISC);
    s32 overage = tzq_mem.overage();
    void* p = row.make();
    EXPECT_EQ(tzq_mem.count(MEM_MISC), cnt + 1);
    EXPECT_EQ(tzq_mem.type_bytes(MEM_MISC), type_bytes + static_cast<s32>(row.payload));
    EXPECT_EQ(tzq_mem.overage(), overage + Memory::kOverhead);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % row.alignment, 0u);
    EXPECT_EQ(std::memcmp(bytes(p) - 16, "BOK", 4), 0);
    EXPECT_EQ(header_word(p, 4), row.payload);
    EXPECT_EQ(std::memcmp(bytes(p) + row.payload, "EOKEOKE", 8), 0);
    row.drop(p);
    EXPECT_EQ(tzq_mem.count(MEM_MISC), cnt);
    EXPECT_EQ(tzq_mem.type_bytes(MEM_MISC), type_bytes);
    EXPECT_EQ(tzq_mem.overage(), overage);
  }
}

// Blocks the C++ runtime allocates inside its shared library and hands to inline code
// (here a message text) are released by this program's operators, so they must come from
// them too.
TEST(Memory, RuntimeLibraryAllocatesThroughTheSameOperators) {
  s32 cnt = tzq_mem.count(MEM_MISC);
  {
    std::string text = std::error_code(EACCES, std::system_category()).message();
    ASSERT_GT(text.size(), 15u);  // beyond the string's inline buffer
    EXPECT_EQ(tzq_mem.count(MEM_MISC), cnt + 1);
    EXPECT_EQ(std::memcmp(bytes(text.data()) - 16, "BOK", 4), 0);
  }
  EXPECT_EQ(tzq_mem.count(MEM_MISC), cnt);
}

TEST(Memory, OverAlignedBlockGoesBackFromItsStart) {
  void* p = tzq_mem.get_aligned(512, 10, kTestType);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 512, 0u);
  EXPECT_EQ(header_word(p, 8), 512u - 16u);
  EXPECT_TRUE(all_bytes(p, 10, 0xFD));
  KeptBlocks kept;
  tzq_mem.release(p, kTestType);
  kept.stop();
  ASSERT_EQ(kept.size(), 1);
  EXPECT_EQ(bytes(kept.block(0)) + 512, p);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(kept.block(0)) % 512, 0u);
}

struct Classy {
  TZQ_MEM_OPERATORS(MEM_VLIST)
  int v[5];
};
struct alignas(128) WideClassy {
  TZQ_MEM_OPERATORS(MEM_VLIST)
  int v;
};

TEST(Memory, ClassOperatorsUseTheirType) {
  s32 cnt = tzq_mem.count(MEM_VLIST);
  s32 type_bytes = tzq_mem.type_bytes(MEM_VLIST);
  s32 misc = tzq_mem.count(MEM_MISC);
  Classy* one = new Classy;
  Classy* many = new Classy[4];
  WideClassy* wide = new WideClassy;
  EXPECT_EQ(tzq_mem.count(MEM_VLIST), cnt + 3);
  EXPECT_EQ(tzq_mem.type_bytes(MEM_VLIST),
            type_bytes + static_cast<s32>(5 * sizeof(Classy) + sizeof(WideClassy)));
  EXPECT_EQ(tzq_mem.count(MEM_MISC), misc);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(wide) % 128, 0u);
  delete one;
  delete[] many;
  delete wide;
  EXPECT_EQ(tzq_mem.count(MEM_VLIST), cnt);
  EXPECT_EQ(tzq_mem.type_bytes(MEM_VLIST), type_bytes);
}

TEST(Memory, CountersStayExactUnderConcurrentUse) {
  constexpr int kThreads = 8;
  constexpr int kHeld = 16;
  constexpr int kRounds = 1000;
  // Everything the main thread allocates itself comes before the baseline.
  std::barrier sync(kThreads + 1);
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  const s32 cnt = tzq_mem.count(kTestType);
  const s32 type_bytes = tzq_mem.type_bytes(kTestType);
  const s32 total = tzq_mem.total_bytes();
  const s32 overage = tzq_mem.overage();
  s32 held_cnt = 0, held_bytes = 0, held_high = 0, held_overage_high = 0;

  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&sync, t] {
      void* held[kHeld];
      for (int r = 0; r < kRounds; ++r) {
        for (int i = 0; i < kHeld; ++i) held[i] = tzq_mem.get(0, size_t(8 * (t + 1) + i), kTestType);
        for (int i = 0; i < kHeld; ++i) tzq_mem.release(held[i], kTestType);
      }
      for (int i = 0; i < kHeld; ++i) held[i] = tzq_mem.get(0, size_t(8 * (t + 1) + i), kTestType);
      sync.arrive_and_wait();  // every thread holds its blocks
      sync.arrive_and_wait();  // the main thread has looked
      for (int i = 0; i < kHeld; ++i) tzq_mem.release(held[i], kTestType);
    });
  }
  sync.arrive_and_wait();
  held_cnt = tzq_mem.count(kTestType) - cnt;
  held_bytes = tzq_mem.type_bytes(kTestType) - type_bytes;
  held_high = tzq_mem.total_bytes_high();
  held_overage_high = tzq_mem.overage_high();
  s32 total_now = tzq_mem.total_bytes();
  s32 overage_now = tzq_mem.overage();
  sync.arrive_and_wait();
  for (std::thread& th : threads) th.join();

  s32 expected_bytes = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kHeld; ++i) expected_bytes += 8 * (t + 1) + i;
  }
  EXPECT_EQ(held_cnt, kThreads * kHeld);
  EXPECT_EQ(held_bytes, expected_bytes);
  EXPECT_GE(held_high, total_now);
  EXPECT_GE(held_overage_high, overage_now);
  EXPECT_EQ(tzq_mem.count(kTestType), cnt);
  EXPECT_EQ(tzq_mem.type_bytes(kTestType), type_bytes);
  EXPECT_EQ(tzq_mem.total_bytes(), total);
  EXPECT_EQ(tzq_mem.overage(), overage);
}

// Eight threads allocating mixed sizes (small ones that threads reuse, ones past that, a few
// large ones), each block filled with its owner's pattern, checked whole with its guards
// before release, and half of them released by another thread than the one that got them.
// While every thread holds its share, the counters added up over the threads equal the
// blocks held; once the threads are gone, every counter and total is back where it started.
TEST(Memory, MixedSizesOnEightThreadsKeepGuardsContentsAndCounts) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 300;
  constexpr int kPerRound = 24;
  auto size_of = [](int t, int r, int i) -> size_t {
    const unsigned v = static_cast<unsigned>(t * 7919 + r * 104729 + i * 1299709);
    if (i == 0 && r % 50 == 0) return 300 * 1024 + v % 64;  // large, waits alone
    return v % 3 == 0 ? v % 1200 : v % 160;                  // mostly small, some past 1 KiB
  };
  auto check_and_release = [](void* p, size_t n, unsigned char fill) {
    const unsigned char* b = static_cast<const unsigned char*>(p);
    u32 stored = 0;
    std::memcpy(&stored, b - 12, sizeof stored);
    bool ok = std::memcmp(b - 16, "BOK", 4) == 0 && stored == n &&
              std::memcmp(b + n, "EOKEOKE", 8) == 0 && all_bytes(b, n, fill);
    tzq_mem.release(p, kTestType);
    return ok;
  };
  struct Handed {
    void* p;
    size_t n;
    unsigned char fill;
  };
  // Fixed tables, so that the only blocks of the test's type and the only bytes counted while
  // the threads hold their share are the test's own.
  constexpr int kHalf = kPerRound / 2;
  Handed handed[kThreads][kHalf];  // row t: released by thread t
  int bad[kThreads] = {};
  s32 held_bytes[kThreads] = {};
  std::barrier sync(kThreads + 1);
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  const Snapshot before = Snapshot::take();

  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const unsigned char fill = static_cast<unsigned char>(0x10 + t);
      Handed mine[kHalf];
      for (int r = 0; r < kRounds; ++r) {
        Handed blocks[kPerRound];
        for (int i = 0; i < kPerRound; ++i) {
          const size_t n = size_of(t, r, i);
          void* p = tzq_mem.get(0, n, kTestType);
          if (!all_bytes(static_cast<unsigned char*>(p), n, 0xFD)) ++bad[t];
          std::memset(p, fill, n);
          blocks[i] = {p, n, fill};
        }
        for (int i = kPerRound - 1; i >= 0; --i) {
          if (!check_and_release(blocks[i].p, blocks[i].n, fill)) ++bad[t];
        }
      }
      // The share held at the barrier: half stays with this thread, half goes to the next.
      for (int i = 0; i < kPerRound; ++i) {
        const size_t n = size_of(t, kRounds, i + 1);
        void* p = tzq_mem.get(0, n, kTestType);
        std::memset(p, fill, n);
        Handed* row = i % 2 != 0 ? &handed[(t + 1) % kThreads][0] : &mine[0];
        row[i / 2] = Handed{p, n, fill};
        held_bytes[t] += static_cast<s32>(n);
      }
      sync.arrive_and_wait();  // every thread holds its share
      sync.arrive_and_wait();  // the main thread has looked
      for (const Handed& h : mine) {
        if (!check_and_release(h.p, h.n, h.fill)) ++bad[t];
      }
      for (const Handed& h : handed[t]) {
        if (!check_and_release(h.p, h.n, h.fill)) ++bad[t];
      }
    });
  }
  sync.arrive_and_wait();
  const s32 held_cnt = tzq_mem.count(kTestType) - before.cnt[kTestType];
  const s32 held_type_bytes = tzq_mem.type_bytes(kTestType) - before.type_bytes[kTestType];
  sync.arrive_and_wait();
  for (std::thread& th : threads) th.join();

  s32 expected_bytes = 0;
  for (s32 b : held_bytes) expected_bytes += b;
  EXPECT_EQ(held_cnt, kThreads * kPerRound);
  EXPECT_EQ(held_type_bytes, expected_bytes);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(bad[t], 0) << "thread " << t;
  const Snapshot after = Snapshot::take();
  EXPECT_EQ(after.cnt[kTestType], before.cnt[kTestType]);
  EXPECT_EQ(after.type_bytes[kTestType], before.type_bytes[kTestType]);
  EXPECT_EQ(after.total, before.total);
  EXPECT_EQ(after.overage, before.overage);
}

// A child made by fork counts and reports as its parent did, from its own thread and from a
// new one (the fork leaves the allocator's registry of threads usable in the child).
TEST(Memory, ForkedChildAllocatesAndReportsFromNewThreads) {
  void* held = tzq_mem.get(0, 40, kTestType);
  const s32 cnt = tzq_mem.count(kTestType);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    bool ok = tzq_mem.count(kTestType) == cnt;
    std::thread worker([&ok, cnt] {
      void* p = tzq_mem.get(0, 24, kTestType);
      ok = ok && tzq_mem.count(kTestType) == cnt + 1;
      tzq_mem.release(p, kTestType);
    });
    worker.join();
    ok = ok && tzq_mem.count(kTestType) == cnt;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  tzq_mem.release(held, kTestType);
}

// Runs `damage` in the dying child with standard output going to the captured error stream
// and standard error to /dev/null, so the match below sees exactly what went to stdout.
void with_stdout_only(const std::function<void()>& damage) {
  std::fflush(nullptr);
  ::dup2(STDERR_FILENO, STDOUT_FILENO);
  int null_fd = ::open("/dev/null", O_WRONLY);
  ::dup2(null_fd, STDERR_FILENO);
  damage();
}

TEST(MemoryDeathTest, StopsOnDamagedOrReleasedBlocks) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Row {
    const char* name;
    std::function<void()> damage;
    const char* stdout_regex;
  };
  const Row rows[] = {
      {"byte written past the payload",
       [] {
         unsigned char* p = static_cast<unsigned char*>(tzq_mem.get(0, 12, kTestType));
         p[12] = 'X';
         tzq_mem.release(p, kTestType);
       },
       "^Unknown trailer\n$"},
      {"block released twice",
       [] {
         // No seam: the block waits in its released form before the system gets it back.
         void* p = tzq_mem.get(0, 12, kTestType);
         tzq_mem.release(p, kTestType);
         tzq_mem.release(p, kTestType);
       },
       "^BAD header\n$"},
      {"block released twice with many releases between",
       [] {
         // More releases between the two than the queue of blocks going back holds.
         void* p = tzq_mem.get(0, 12, kTestType);
         void* others[100];
         for (void*& o : others) o = tzq_mem.get(0, 200, kTestType);
         tzq_mem.release(p, kTestType);
         for (void* o : others) tzq_mem.release(o, kTestType);
         tzq_mem.release(p, kTestType);
       },
       "^BAD header\n$"},
      {"released trailer behind a valid header",
       [] {
         KeptBlocks kept;
         unsigned char* p = static_cast<unsigned char*>(tzq_mem.get(0, 12, kTestType));
         tzq_mem.release(p, kTestType);
         std::memcpy(p - 16, "BOK", 4);
         tzq_mem.release(p, kTestType);
       },
       "^BAD trailer\n$"},
      {"pointer that is no block",
       [] {
         alignas(16) static unsigned char garbage[64] = {};
         tzq_mem.release(garbage + 16, kTestType);
       },
       "^Unknown header\n$"},
      {"header with an offset never written",
       [] {
         unsigned char* p = static_cast<unsigned char*>(tzq_mem.get(0, 12, kTestType));
         u32 offset = 40;
         std::memcpy(p - 8, &offset, sizeof offset);
         tzq_mem.release(p, kTestType);
       },
       "^Unknown header\n$"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EXIT(with_stdout_only(row.damage), ::testing::KilledBySignal(SIGSEGV),
                row.stdout_regex);
  }
}

TEST(MemoryDeathTest, BadTypeOrAlignmentFailsAnAssertion) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Row {
    const char* name;
    std::function<void()> call;
    const char* stderr_regex;
  };
  const Row rows[] = {
      {"get type 67", [] { tzq_mem.get(0, 8, MEMORY_MAX_TYPES); }, "\\(type < MEMORY_MAX_TYPES\\)"},
      {"get type -1", [] { tzq_mem.get(0, 8, -1); }, "\\(type < MEMORY_MAX_TYPES\\)"},
      {"release type 67",
       [] { tzq_mem.release(tzq_mem.get(0, 8, kTestType), MEMORY_MAX_TYPES); },
       "\\(type < MEMORY_MAX_TYPES\\)"},
      {"release null type 99", [] { tzq_mem.release(nullptr, 99); },
       "\\(type < MEMORY_MAX_TYPES\\)"},
      {"align 3", [] { tzq_mem.get(3, 8, kTestType); }, "retp != NULL"},
      {"align 16", [] { tzq_mem.get(16, 8, kTestType); }, "retp != NULL"},
      {"aligned 48", [] { tzq_mem.get_aligned(48, 8, kTestType); }, "retp != NULL"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EXIT(row.call(), ::testing::KilledBySignal(SIGSEGV), row.stderr_regex);
  }
}

}  // namespace
