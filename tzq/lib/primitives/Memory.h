// The typed allocator behind every allocation of the business-services side.
//
// One process-wide instance, `tzq_mem`, is usable from the first allocation of the process
// (it is constant-initialised and needs no dynamic initialisation). Every block carries guard
// words before and after its payload; release checks both and stops the process on a damaged
// or already released block. Per-type counters and high-water marks feed `dist` and `print`.
// `get` and `release` are thread-safe and take no lock: the system allocator is thread-safe
// and each thread keeps counters of its own, which the reports add up (statistics, exact
// once the threads are quiet).
//
// Block layout (integers in the machine's byte order):
//
//   offset   size  content
//   0        4     "BOK\0"                      header guard
//   4        4     payload size n (u32)
//   8        4     distance from the system block's start to offset 0 (u32; 0 unless the
//                  block was allocated with an alignment above 16)
//   12       4     zero
//   16       n     payload, 16-byte aligned; the address handed to the caller
//   16 + n   8     "EOKEOKE\0"                   trailer guard
//
// The 16-byte header keeps payloads at the alignment the compiler assumes of `operator new`.
// A released block has its guards overwritten with "BAD\0" and "BADBADB\0" (and its payload
// with 0xFE) before it goes back to the system allocator. `_overage` counts the 24 guard bytes
// of each live block.
#pragma once

#include <atomic>
#include <cstddef>
#include <new>

#include "lib/platform/HXCTypes.h"

class NVList;
struct MemThreadCounters;
struct MemPending;

#define MEMORY_MAX_TYPES 67

// Allocation type numbers, in the order of `Mem_names`.
enum MemType : s32 {
  MEM_ARC = 0, MEM_BUSINESS_OBJECT, MEM_CELEM, MEM_CLIST, MEM_CLUSTER, MEM_DEPENDENCY,
  MEM_DLIST, MEM_DLINK, MEM_EXPR, MEM_FFDC, MEM_HASH, MEM_INTHASH, MEM_IPM_COMM_HANDLER,
  MEM_IPM_COMM_SERVER, MEM_IPM_COMM_THREAD, MEM_IPM_FDSET, MEM_IPMHANDLE, MEM_IPMSERVER,
  MEM_LDF_READER, MEM_LDF_WRITER, MEM_LOG, MEM_MISC, MEM_MSGELEM, MEM_MSGELEMLIST,
  MEM_MSGSTRUCT, MEM_NET_CTRL_MSG, MEM_NET_QUEUE_MSG, MEM_NET_TRAFFIC_MSG, MEM_NODE,
  MEM_NVELEM, MEM_NVLIST, MEM_PLAT_COL, MEM_PLAT_COL_ENTRY, MEM_REGDB, MEM_REGREF, MEM_SELEM,
  MEM_SERVICE_GROUP, MEM_SLIST, MEM_SUBTASK, MEM_SWITCHOUT, MEM_TAB, MEM_TASK, MEM_TOKEN,
  MEM_PELOBSERVER, MEM_VALUEELEM, MEM_VALUEARRAY, MEM_VATTR_DESC_T, MEM_VATTR_ELEM,
  MEM_VATTR_ITER, MEM_VATTR_LIST, MEM_VATTR_TABLE, MEM_VATTR_VALIDATE, MEM_VATTR_VALUE,
  MEM_VATTR_VALUE_SCOPED_T, MEM_VATTR_VALUE_T, MEM_TZQMSGSTRUCT, MEM_TZQOPERATION,
  MEM_HXCVARIABLE, MEM_HXCVARIABLEFACTORY, MEM_HXCVARTOKENIZE, MEM_HXCVARSTRTOKENIZE,
  MEM_VELEM, MEM_VIEW, MEM_TESSARINE, MEM_VIRTUAL_MACHINE, MEM_VLIST, MEM_VTYPE
};

extern const char* const Mem_names[MEMORY_MAX_TYPES];

// While non-zero, fresh payloads are filled with 0xFD and released ones with 0xFE. On from
// the start; HXCONE_MEMORY_CLOBBER in the environment also turns it on.
extern s8 mem_clobber;

class Memory {
 public:
  typedef void (*block_func)(s32);

  // Guard bytes of one block: the header and the trailer.
  static constexpr size_t kHeaderSize = 16;
  static constexpr size_t kTrailerSize = 8;
  static constexpr s32 kOverhead = static_cast<s32>(kHeaderSize + kTrailerSize);

  constexpr Memory() = default;
  Memory(const Memory&) = delete;
  Memory& operator=(const Memory&) = delete;

  // A payload of `size` bytes under `type`. `align` is 0 (ordinary allocation) or 4 or 8
  // (through HXCMemAlign); any other value stops the process, as do a bad type and exhausted
  // memory. Payloads are 16-byte aligned either way.
  void* get(size_t align, size_t size, s32 type);
  // A payload aligned to `alignment` (a power of two; 16 or less gives an ordinary block),
  // for the aligned forms of the allocation operators. Released with `release` like any other.
  void* get_aligned(size_t alignment, size_t size, s32 type);
  // Checks the guards and frees a block from `get`; null does nothing but count for the hook.
  void release(void* p, s32 type);

  // A new report list owned by the caller (totals, then one entry per type in use, or all).
  NVList* dist(s8 show_all);
  // The same figures as text on standard output.
  void print();

  // Installs the hook called with HXC_BLOCK_TIME once the calls exceed HXC_BLOCK_THRESHOLD.
  static void block(block_func f);

  // The counters of every thread added up (exact once the other threads are quiet).
  s32 total_bytes() const;
  s32 total_bytes_high() const;
  s32 overage() const;
  s32 overage_high() const;
  s32 count(s32 type) const;       // live blocks of a type
  s32 type_bytes(s32 type) const;  // live payload bytes of a type
  static s32 blocks() { return _blocks.load(std::memory_order_relaxed); }  // hook calls so far

 private:
  void* finish_block(MemThreadCounters* c, unsigned char* start, u32 offset, size_t size, s32 type);
  friend struct MemThreadCounters;
  MemThreadCounters* account_get(size_t size, s32 type);
  MemThreadCounters* account_release(u32 size, s32 type);
  void count_block(MemThreadCounters* c, s32 type, s32 delta);
  void register_thread(MemThreadCounters& c);
  void hand_over(MemThreadCounters& c);
  void hand_over_own();
  void retire_thread(MemThreadCounters& c);
  s32 sum_pending(const std::atomic<s32>& global, MemPending MemThreadCounters::*field) const;
  static void count_call();
  static void run_hook(block_func f);

  // What ended threads left, what threads hand over in batches, and what is counted after a
  // thread's own counters are gone (see Memory.cpp). The totals sit on cache lines of their
  // own, apart from the high-water marks.
  alignas(64) std::atomic<s32> _total_bytes{0};
  alignas(64) std::atomic<s32> _overage{0};
  alignas(64) std::atomic<s32> _total_bytes_high{0};
  std::atomic<s32> _overage_high{0};
  alignas(64) std::atomic<s32> _cnt[MEMORY_MAX_TYPES] = {};
  alignas(64) std::atomic<s32> _type_bytes[MEMORY_MAX_TYPES] = {};

  // The hook and its settings are process-wide. The hook pointer is published last (release)
  // so that a thread that sees it also sees the threshold and time.
  static std::atomic<block_func> _block_call;
  static std::atomic<s32> _block_threshold;
  static std::atomic<s32> _block_time;
  static std::atomic<s32> _block_count;
  static std::atomic<s32> _blocks;
};

extern constinit Memory tzq_mem;

NVList* Mem_dist(s8 show_all);

// Test-only seam: the function that hands a released block back to the system allocator
// (`std::free` by default), given the block's start. Returns the previous one. Lets a test
// look at a block in its released form before it is freed.
typedef void (*MemSystemFree)(void* start);
MemSystemFree Mem_set_system_free(MemSystemFree f);
// Small released blocks are kept by the releasing thread, in their released form, for its next
// blocks of the same size; the others wait in a small queue (up to 64 blocks and 256 KiB, plus
// the last larger block) before they go back to the system allocator, so that a second
// release of a block still finds its released header. This hands the calling thread's kept
// and waiting blocks back now (a thread does so itself when it ends).
void Mem_return_held();

// Declares a class's allocation operators under one allocation type. The aligned forms keep
// an over-aligned class's instances at their alignment.
#define TZQ_MEM_OPERATORS(type)                                                          \
  static void* operator new(size_t sz) { return tzq_mem.get(0, sz, (type)); }          \
  static void* operator new[](size_t sz) { return tzq_mem.get(0, sz, (type)); }        \
  static void* operator new(size_t sz, std::align_val_t al) {                          \
    return tzq_mem.get_aligned(static_cast<size_t>(al), sz, (type));                   \
  }                                                                                    \
  static void* operator new[](size_t sz, std::align_val_t al) {                        \
    return tzq_mem.get_aligned(static_cast<size_t>(al), sz, (type));                   \
  }                                                                                    \
  static void operator delete(void* p) { tzq_mem.release(p, (type)); }                 \
  static void operator delete[](void* p) { tzq_mem.release(p, (type)); }               \
  static void operator delete(void* p, std::align_val_t) { tzq_mem.release(p, (type)); } \
  static void operator delete[](void* p, std::align_val_t) { tzq_mem.release(p, (type)); }
