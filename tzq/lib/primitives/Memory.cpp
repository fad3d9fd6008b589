// The typed allocator: guard words, fill bytes, per-type counters and the yield hook.

#include "lib/primitives/Memory.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "lib/platform/HXCAssert.h"
#include "lib/platform/HXCLock.h"
#include "lib/platform/HXCProcess.h"
#include "lib/platform/HXCSignal.h"
#include "lib/platform/HXCSystem.h"
#include "lib/platform/HXCThread.h"

const char* const Mem_names[MEMORY_MAX_TYPES] = {
    "ARC",
    "BUSINESS_OBJECT",
    "CELEM",
    "CLIST",
    "CLUSTER",
    "DEPENDENCY",
    "DLIST",
    "DLINK",
    "EXPR",
    "FFDC",
    "HASH",
    "INTHASH",
    "IPM_COMM_HANDLER",
    "IPM_COMM_SERVER",
    "IPM_COMM_THREAD",
    "IPM_FDSET",
    "IPMHANDLE",
    "IPMSERVER",
    "LDF_READER",
    "LDF_WRITER",
    "LOG",
    "MISC",
    "MSGELEM",
    "MSGELEMLIST",
    "MSGSTRUCT",
    "NET_CTRL_MSG",
    "NET_QUEUE_MSG",
    "NET_TRAFFIC_MSG",
    "NODE",
    "NVELEM",
    "NVLIST",
    "PLAT_COL",
    "PLAT_COL_ENTRY",
    "REGDB",
    "REGREF",
    "SELEM",
    "SERVICE_GROUP",
    "SLIST",
    "SUBTASK",
    "SWITCHOUT",
    "TAB",
    "TASK",
    "TOKEN",
    "PELOBSERVER",
    "VALUEELEM",
    "VALUEARRAY",
    "VATTR_DESC_T",
    "VATTR_ELEM",
    "VATTR_ITER",
    "VATTR_LIST",
    "VATTR_TABLE",
    "VATTR_VALIDATE",
    "VATTR_VALUE",
    "VATTR_VALUE_SCOPED_T",
    "VATTR_VALUE_T",
    "TZQMSGSTRUCT",
    "TZQOPERATION",
    "HXCVARIABLE",
    "HXCVARIABLEFACTORY",
    "HXCVARTOKENIZE",
    "HXCVARSTRTOKENIZE",
    "VELEM",
    "VIEW",
    "TESSARINE",
    "VIRTUAL_MACHINE",
    "VLIST",
    "VTYPE",
};

s8 mem_clobber = 1;

constinit Memory tzq_mem;

constinit std::atomic<Memory::block_func> Memory::_block_call{nullptr};
constinit std::atomic<s32> Memory::_block_threshold{0};
constinit std::atomic<s32> Memory::_block_time{0};
constinit std::atomic<s32> Memory::_block_count{0};
constinit std::atomic<s32> Memory::_blocks{0};

// One thread's counters (see the registry below). `pending` is what the thread changed a
// total by since it last handed the total over, `peak` the highest `pending` since then.
struct MemPending {
  std::atomic<s32> pending{0};
  std::atomic<s32> peak{0};
};

struct MemThreadCounters {
  std::atomic<s32> cnt[MEMORY_MAX_TYPES] = {};
  std::atomic<s32> type_bytes[MEMORY_MAX_TYPES] = {};
  MemPending total;
  MemPending overage;
  bool registered = false;
  MemThreadCounters* next = nullptr;
  MemThreadCounters* prev = nullptr;
  static void register_self();
  static void retire_self();
};

namespace {

constexpr std::memory_order kRelaxed = std::memory_order_relaxed;

constexpr char kHeadOk[4] = {'B', 'O', 'K', '\0'};
constexpr char kHeadFreed[4] = {'B', 'A', 'D', '\0'};
constexpr char kTailOk[8] = {'E', 'O', 'K', 'E', 'O', 'K', 'E', '\0'};
constexpr char kTailFreed[8] = {'B', 'A', 'D', 'B', 'A', 'D', 'B', '\0'};

constexpr unsigned char kFreshFill = 0xFD;
constexpr unsigned char kReleasedFill = 0xFE;

// Fills `n` payload bytes with `byte`: the short payloads most blocks have with a few
// overlapping stores instead of a call.
[[gnu::always_inline]] inline void fill(unsigned char* p, unsigned char byte, size_t n) {
  const uint64_t word = 0x0101010101010101ull * byte;
  const uint64_t pair[2] = {word, word};
  if (n >= 16 && n <= 64) {
    std::memcpy(p, pair, 16);
    std::memcpy(p + n - 16, pair, 16);
    if (n > 32) {
      std::memcpy(p + 16, pair, 16);
      std::memcpy(p + n - 32, pair, 16);
    }
  } else if (n >= 8 && n < 16) {
    std::memcpy(p, &word, 8);
    std::memcpy(p + n - 8, &word, 8);
  } else {
    std::memset(p, byte, n);
  }
}

// Field offsets inside the 16-byte header.
constexpr size_t kSizeAt = 4;
constexpr size_t kOffsetAt = 8;
constexpr size_t kSpareAt = 12;

// The size is stored in 32 bits; anything larger is refused like exhausted memory.
constexpr size_t kMaxPayload = 0xFFFFFFFFu - Memory::kHeaderSize - Memory::kTrailerSize;
// Alignments above this cannot have their offset recorded in 32 bits.
constexpr size_t kMaxAlignment = size_t{1} << 31;

// The ordinary path relies on malloc returning memory aligned for every fundamental type,
// which is what keeps the payload behind the 16-byte header at 16 bytes.
static_assert(alignof(std::max_align_t) >= Memory::kHeaderSize,
              "malloc must return blocks aligned to the header size");

constinit std::atomic<MemSystemFree> system_free{&std::free};

// HXCONE_MEMORY_CLOBBER turns the fill bytes on at start-up. The allocator object itself is
// constant-initialised, so the environment is read by this initialiser instead.
[[maybe_unused]] const bool clobber_from_environment = [] {
  char buf[4096];
  if (HXCGetenv("HXCONE_MEMORY_CLOBBER", buf, sizeof buf) == 0) {
    mem_clobber = 1;
  }
  return true;
}();

inline void check_type(s32 type) {
  if (static_cast<u32>(type) >= static_cast<u32>(MEMORY_MAX_TYPES)) {
    HXCAssert("(type < MEMORY_MAX_TYPES)", __FILE__, static_cast<unsigned int>(__LINE__));
  }
}

inline void raise_high(std::atomic<s32>& high, s32 value) {
  s32 cur = high.load(kRelaxed);
  while (value > cur && !high.compare_exchange_weak(cur, value, kRelaxed)) {
  }
}

// Adds to a counter and returns the new value, wrapping like the counter itself does.
inline s32 add(std::atomic<s32>& counter, s32 delta) {
  return static_cast<s32>(static_cast<u32>(counter.fetch_add(delta, kRelaxed)) +
                          static_cast<u32>(delta));
}

// A damaged or already released block: the one-line diagnosis on standard output, then the
// stop that a failed assertion makes, so the crash handlers run. Written with write(2)
// because the heap may be what is damaged.
[[noreturn]] void stop_on_damaged_block(const char* line) {
  size_t len = std::strlen(line);
  while (len > 0) {
    ssize_t n = ::write(STDOUT_FILENO, line, len);
    if (n <= 0) break;
    line += n;
    len -= static_cast<size_t>(n);
  }
  std::raise(SIGSEGV);
  // A handler returned or the signal is blocked: the second one must end the process.
  std::signal(SIGSEGV, SIG_DFL);
  HXCSigrelse(SIGSEGV);
  std::raise(SIGSEGV);
  std::abort();
}

// Released blocks that go back to the system allocator wait a while in a small queue of
// their thread first: while a block waits, its header still reads "BAD", so a second release
// of it is recognised as such ("BAD header") instead of meeting whatever the system allocator
// wrote over a freed block. The queue holds at most kHeldBlocks blocks of kHeldBytes in all;
// a larger block waits alone in a slot of its own until the next large one replaces it.
// Per thread, so that release takes no lock; a thread hands its blocks back when it ends.
//
// A small ordinary block is kept by its thread for the next get of the same size class
// instead (what the system allocator's own per-thread cache would do with it, in one list
// move instead of a trip through the queue and then the cache): ordinary blocks of up to
// kMaxCachedTotal bytes are obtained in the sizes of the system allocator's own 16-byte steps
// (a multiple of 16 less its 8-byte chunk header, so no block takes more memory than before),
// and any block of a class holds any payload of that class. A kept block keeps its released
// guards and fill; only the 8 bytes behind its "BAD" header word (the size's and offset's
// place) link it into its class, so a second release of it still reads "BAD header". Only
// while blocks go back through std::free: a test's stand-in sees every block.
constexpr unsigned kHeldBlocks = 64;
constexpr size_t kHeldBytes = 256 * 1024;
constexpr size_t kMaxCachedTotal = 1024;
constexpr int kClasses = static_cast<int>((kMaxCachedTotal + 8 + 15) / 16) + 1;
constexpr int kCachedPerClass = 64;
constexpr size_t kCachedBytes = 128 * 1024;
// Where a kept block's link lies: behind the header word, which keeps reading "BAD".
constexpr size_t kLinkAt = 8;

// The size class of a block of `total` bytes (guards included), 0 for none: the number of
// 16-byte units the system allocator's chunk of it takes, its 8-byte header included.
inline int size_class(size_t total) {
  return total <= kMaxCachedTotal ? static_cast<int>((total + 8 + 15) >> 4) : 0;
}
// The bytes asked of the system allocator for a block of class `cls`.
inline size_t class_bytes(int cls) { return (size_t{static_cast<unsigned>(cls)} << 4) - 8; }

inline void* cached_link(void* block) {
  void* next;
  std::memcpy(&next, static_cast<unsigned char*>(block) + kLinkAt, sizeof next);
  return next;
}
inline void set_cached_link(void* block, void* next) {
  std::memcpy(static_cast<unsigned char*>(block) + kLinkAt, &next, sizeof next);
}

struct HeldBlocks {
  void* start[kHeldBlocks];
  size_t size[kHeldBlocks];
  unsigned oldest;
  unsigned count;
  size_t bytes;
  void* large;
  void* cached[kClasses];
  int cached_count[kClasses];
  size_t cached_bytes;

  void push(void* block, size_t n) {
    if (n > kHeldBytes) {
      void* previous = large;
      large = block;
      if (previous != nullptr) system_free.load(kRelaxed)(previous);
      return;
    }
    while (count == kHeldBlocks || bytes + n > kHeldBytes) pop();
    const unsigned at = (oldest + count) % kHeldBlocks;
    start[at] = block;
    size[at] = n;
    ++count;
    bytes += n;
  }
  void pop() {
    void* block = start[oldest];
    bytes -= size[oldest];
    oldest = (oldest + 1) % kHeldBlocks;
    --count;
    system_free.load(kRelaxed)(block);
  }
  // Keeps a released ordinary block of `n` bytes for reuse; false when its class is full or
  // blocks must go back to a stand-in.
  bool keep(void* block, size_t n) {
    const int cls = size_class(n);
    if (cls == 0 || cached_count[cls] >= kCachedPerClass ||
        cached_bytes + (size_t{static_cast<unsigned>(cls)} << 4) > kCachedBytes ||
        system_free.load(kRelaxed) != &std::free) {
      return false;
    }
    set_cached_link(block, cached[cls]);
    cached[cls] = block;
    ++cached_count[cls];
    cached_bytes += size_t{static_cast<unsigned>(cls)} << 4;
    return true;
  }
  // A kept block of class `cls`, or null.
  void* take(int cls) {
    void* block = cached[cls];
    if (block == nullptr) return nullptr;
    cached[cls] = cached_link(block);
    --cached_count[cls];
    cached_bytes -= size_t{static_cast<unsigned>(cls)} << 4;
    return block;
  }
  void drain() {
    while (count > 0) pop();
    if (large != nullptr) {
      void* block = large;
      large = nullptr;
      system_free.load(kRelaxed)(block);
    }
    for (int cls = 0; cls < kClasses; ++cls) {
      while (void* block = take(cls)) std::free(block);
    }
  }
};

// Set once the thread's queue is gone (the thread is ending, and its counters went first, so
// its later releases go back to the system allocator at once). Both are handed back by
// end_thread, not by destructors (see HXCAtThreadEnd).
thread_local constinit bool held_gone = false;
thread_local constinit HeldBlocks held{};

void end_thread();

// `n` is the block's size in bytes; an over-aligned block (`can_reuse` false) is never kept
// for reuse. `live` says the thread's counters are still there (what account_release gave was
// not null): they are registered then, which hooked end_thread, and the queue is not gone
// either, since end_thread lets the counters go before the queue. So the hot path tests no
// flag of its own.
[[gnu::always_inline]] inline void hand_back(bool live, void* block, size_t n, bool can_reuse) {
  if (!live) {
    system_free.load(kRelaxed)(block);
    return;
  }
  if (!can_reuse || !held.keep(block, n)) {
    held.push(block, n);
  }
}

// A block of `total` bytes for an ordinary payload: a kept one of its class when there is
// one, otherwise a new one of the whole class size. Null when the system has none. `live` as
// for hand_back.
[[gnu::always_inline]] inline void* new_block(bool live, size_t total, size_t align) {
  const int cls = size_class(total);
  if (cls != 0) {
    if (live) {
      if (void* block = held.take(cls)) return block;
    }
    total = class_bytes(cls);
  }
  return align == 0 ? std::malloc(total) : HXCMemAlign(Memory::kHeaderSize, total);
}

// Per-thread counters. Every get and release changes the counters of its own thread only
// (a plain load and store, no locked instruction, no cache line shared with another thread);
// the reports add the threads' counters to the process-wide ones, which hold what ended
// threads left and what is counted while a thread's own counters are gone.
//
// The two totals reach the process-wide counters in batches: a thread keeps what it changed
// since its last hand-over (`pending`) and the highest value that reached (`peak`), and hands
// both over once the peak or the fall passes kSlack bytes, raising the high-water mark to the
// process-wide total at the hand-over plus the peak. A thread that asks for a report hands its
// own over first, so within one thread the marks are exact; another thread's unreported peak
// shows once it hands over (at most kSlack bytes late).
constexpr s32 kSlack = 64 * 1024;


// Changes a counter that only its own thread writes.
inline void bump(std::atomic<s32>& c, s32 delta) {
  c.store(static_cast<s32>(static_cast<u32>(c.load(kRelaxed)) + static_cast<u32>(delta)), kRelaxed);
}

// Grows or shrinks a thread's pending total; true when it is due to be handed over.
inline bool grow(MemPending& p, s32 n) {
  s32 v = static_cast<s32>(static_cast<u32>(p.pending.load(kRelaxed)) + static_cast<u32>(n));
  p.pending.store(v, kRelaxed);
  if (v > p.peak.load(kRelaxed)) p.peak.store(v, kRelaxed);
  return v >= kSlack;
}

inline bool shrink(MemPending& p, s32 n) {
  s32 v = static_cast<s32>(static_cast<u32>(p.pending.load(kRelaxed)) - static_cast<u32>(n));
  p.pending.store(v, kRelaxed);
  return v <= -kSlack;
}

// The registry of the live threads' counters, walked by the reports.
HXC_CONSTINIT_MUTEX std::mutex registry_lock;
constinit MemThreadCounters* registry = nullptr;

// Set once the thread's counters are gone (the thread is ending): its later calls count in
// the process-wide counters directly.
thread_local constinit bool counters_gone = false;
thread_local constinit MemThreadCounters counters{};

inline bool valid_offset(u32 offset) {
  if (offset == 0) return true;
  size_t alignment = size_t{offset} + Memory::kHeaderSize;
  return (alignment & (alignment - 1)) == 0;
}

}  // namespace

MemSystemFree Mem_set_system_free(MemSystemFree f) {
  return system_free.exchange(f != nullptr ? f : &std::free);
}

void Mem_return_held() {
  if (!held_gone) held.drain();
}

// Hook counting. The hook runs on every (threshold + 1)-th call; the thread whose increment
// reaches a multiple of that period runs it and takes the period off the counter, so
// concurrent calls are neither lost nor counted twice.
[[gnu::always_inline]] inline void Memory::count_call() {
  block_func f = _block_call.load(std::memory_order_acquire);
  if (f == nullptr) return;
  run_hook(f);
}

void Memory::run_hook(block_func f) {
  s32 threshold = _block_threshold.load(kRelaxed);
  if (threshold == 0x7FFFFFFF) return;  // the counter can never exceed it
  u32 period = threshold < 0 ? 1u : static_cast<u32>(threshold) + 1u;
  u32 c = static_cast<u32>(add(_block_count, 1));
  if (c % period != 0) return;
  _block_count.fetch_sub(static_cast<s32>(period), kRelaxed);
  _blocks.fetch_add(1, kRelaxed);
  f(_block_time.load(kRelaxed));
}

void Memory::block(block_func f) {
  char buf[4096];
  s32 threshold = 75000;
  s32 time = 400;
  if (HXCGetenv("HXC_BLOCK_THRESHOLD", buf, sizeof buf) == 0) threshold = std::atoi(buf);
  if (HXCGetenv("HXC_BLOCK_TIME", buf, sizeof buf) == 0) time = std::atoi(buf);
  _block_threshold.store(threshold, kRelaxed);
  _block_time.store(time, kRelaxed);
  _block_call.store(f, std::memory_order_release);
}

// The totals are raised before the system allocator is asked, so a failed allocation (which
// stops the process) is still visible in them.
// Both return the thread's counters for count_block, null once they are gone.
[[gnu::always_inline]] inline MemThreadCounters* Memory::account_get(size_t size, s32 type) {
  s32 n = static_cast<s32>(size);
  if (counters_gone) {
    raise_high(_total_bytes_high, add(_total_bytes, n));
    add(_type_bytes[type], n);
    raise_high(_overage_high, add(_overage, kOverhead));
    return nullptr;
  }
  MemThreadCounters& c = counters;
  if (!c.registered) register_thread(c);
  bump(c.type_bytes[type], n);
  bool full = grow(c.total, n);
  full |= grow(c.overage, kOverhead);
  if (full) hand_over(c);
  return &c;
}

[[gnu::always_inline]] inline MemThreadCounters* Memory::account_release(u32 size, s32 type) {
  s32 n = static_cast<s32>(size);
  if (counters_gone) {
    add(_total_bytes, -n);
    add(_type_bytes[type], -n);
    add(_overage, -kOverhead);
    return nullptr;
  }
  MemThreadCounters& c = counters;
  if (!c.registered) register_thread(c);
  bump(c.type_bytes[type], -n);
  bool full = shrink(c.total, n);
  full |= shrink(c.overage, kOverhead);
  if (full) hand_over(c);
  return &c;
}

// `c` is what account_get or account_release gave: the thread is registered then.
[[gnu::always_inline]] inline void Memory::count_block(MemThreadCounters* c, s32 type, s32 delta) {
  if (c == nullptr) {
    _cnt[type].fetch_add(delta, kRelaxed);
  } else {
    bump(c->cnt[type], delta);
  }
}

void Memory::register_thread(MemThreadCounters& c) {
  {
    std::lock_guard<std::mutex> lock(registry_lock);
    c.prev = nullptr;
    c.next = registry;
    if (registry != nullptr) registry->prev = &c;
    registry = &c;
    c.registered = true;
  }
  HXCAtThreadEnd(&end_thread);
}

// Hands a thread's pending totals over to the process-wide ones. Called by the thread itself.
void Memory::hand_over(MemThreadCounters& c) {
  auto one = [](MemPending& p, std::atomic<s32>& total, std::atomic<s32>& high) {
    s32 pending = p.pending.load(kRelaxed);
    s32 peak = p.peak.load(kRelaxed);
    s32 before = total.fetch_add(pending, kRelaxed);
    p.pending.store(0, kRelaxed);
    p.peak.store(0, kRelaxed);
    raise_high(high, static_cast<s32>(static_cast<u32>(before) + static_cast<u32>(peak)));
  };
  one(c.total, _total_bytes, _total_bytes_high);
  one(c.overage, _overage, _overage_high);
}

// An ending thread leaves its counters to the process-wide ones.
void Memory::retire_thread(MemThreadCounters& c) {
  std::lock_guard<std::mutex> lock(registry_lock);
  hand_over(c);
  for (s32 t = 0; t < MEMORY_MAX_TYPES; ++t) {
    _cnt[t].fetch_add(c.cnt[t].exchange(0, kRelaxed), kRelaxed);
    _type_bytes[t].fetch_add(c.type_bytes[t].exchange(0, kRelaxed), kRelaxed);
  }
  if (c.prev != nullptr) c.prev->next = c.next;
  if (c.next != nullptr) c.next->prev = c.prev;
  if (registry == &c) registry = c.next;
  c.registered = false;
}

void MemThreadCounters::register_self() { tzq_mem.register_thread(counters); }
void MemThreadCounters::retire_self() { tzq_mem.retire_thread(counters); }

namespace {

// The ending thread's counters go to the process-wide ones, then its queue back to the
// system allocator. In that order: get and release use the queue only while the counters are
// there, so a block released from here on (by a test's stand-in for the system allocator, or
// a later thread-end hook) goes straight back and none is left in a drained queue.
void end_thread() {
  if (!counters_gone) {
    if (counters.registered) MemThreadCounters::retire_self();
    counters_gone = true;
  }
  if (!held_gone) {
    held_gone = true;
    held.drain();
  }
}

}  // namespace

namespace {

// A child made by fork while another thread held the registry would find it locked for good:
// the forking thread holds it across the fork. It registers itself first, since the fork's
// other handlers may allocate while it holds the lock.
[[maybe_unused]] void lock_registry_for_fork() {
  if (!counters_gone && !counters.registered) MemThreadCounters::register_self();
  registry_lock.lock();
}
[[maybe_unused]] void unlock_registry_after_fork() { registry_lock.unlock(); }

[[maybe_unused]] const bool registry_fork_safe = [] {
  pthread_atfork(&lock_registry_for_fork, &unlock_registry_after_fork, &unlock_registry_after_fork);
  return true;
}();

}  // namespace

// The calling thread's own pending totals first, so that its high-water marks are exact.
void Memory::hand_over_own() {
  if (!counters_gone && counters.registered) hand_over(counters);
}

s32 Memory::sum_pending(const std::atomic<s32>& global, MemPending MemThreadCounters::*field) const {
  std::lock_guard<std::mutex> lock(registry_lock);
  u32 v = static_cast<u32>(global.load(kRelaxed));
  for (const MemThreadCounters* c = registry; c != nullptr; c = c->next) {
    v += static_cast<u32>((c->*field).pending.load(kRelaxed));
  }
  return static_cast<s32>(v);
}

s32 Memory::total_bytes() const {
  const_cast<Memory*>(this)->hand_over_own();
  return sum_pending(_total_bytes, &MemThreadCounters::total);
}

s32 Memory::overage() const {
  const_cast<Memory*>(this)->hand_over_own();
  return sum_pending(_overage, &MemThreadCounters::overage);
}

// At least the total now: another thread's pending peak may not have been handed over yet.
s32 Memory::total_bytes_high() const {
  s32 now = total_bytes();
  raise_high(const_cast<std::atomic<s32>&>(_total_bytes_high), now);
  return _total_bytes_high.load(kRelaxed);
}

s32 Memory::overage_high() const {
  s32 now = overage();
  raise_high(const_cast<std::atomic<s32>&>(_overage_high), now);
  return _overage_high.load(kRelaxed);
}

[[gnu::always_inline]] inline void* Memory::finish_block(MemThreadCounters* c, unsigned char* start, u32 offset, size_t size, s32 type) {
  unsigned char* head = start + offset;
  unsigned char* payload = head + kHeaderSize;
  u32 n = static_cast<u32>(size);
  u32 spare = 0;
  std::memcpy(head, kHeadOk, sizeof kHeadOk);
  std::memcpy(head + kSizeAt, &n, sizeof n);
  std::memcpy(head + kOffsetAt, &offset, sizeof offset);
  std::memcpy(head + kSpareAt, &spare, sizeof spare);
  std::memcpy(payload + size, kTailOk, sizeof kTailOk);
  count_block(c, type, 1);
  if (mem_clobber) fill(payload, kFreshFill, size);
  return payload;
}

void* Memory::get(size_t align, size_t size, s32 type) {
  check_type(type);
  bool align_ok = align == 0 || align == 4 || align == 8;
  count_call();
  MemThreadCounters* c = account_get(size, type);
  void* start = nullptr;
  if (align_ok && size <= kMaxPayload) {
    // Asked for 4 or 8, the block is still aligned to the header size so that the payload
    // keeps the 16-byte alignment every payload has.
    start = new_block(c != nullptr, size + kHeaderSize + kTrailerSize, align);
  }
  if (start == nullptr) HXCAssert("retp != NULL", __FILE__, static_cast<unsigned int>(__LINE__));
  return finish_block(c, static_cast<unsigned char*>(start), 0, size, type);
}

void* Memory::get_aligned(size_t alignment, size_t size, s32 type) {
  if (alignment <= kHeaderSize) return get(0, size, type);
  check_type(type);
  count_call();
  MemThreadCounters* c = account_get(size, type);
  void* start = nullptr;
  bool power_of_two = (alignment & (alignment - 1)) == 0;
  if (power_of_two && alignment <= kMaxAlignment && size <= kMaxPayload - alignment) {
    // The header sits in the last 16 bytes of the first aligned unit, so the payload starts
    // at the second; the header records how far back the system block starts.
    start = HXCMemAlign(alignment, alignment + size + kTrailerSize);
  }
  if (start == nullptr) HXCAssert("retp != NULL", __FILE__, static_cast<unsigned int>(__LINE__));
  return finish_block(c, static_cast<unsigned char*>(start), static_cast<u32>(alignment - kHeaderSize),
                      size, type);
}

void Memory::release(void* p, s32 type) {
  check_type(type);
  count_call();
  if (p == nullptr) return;

  unsigned char* payload = static_cast<unsigned char*>(p);
  unsigned char* head = payload - kHeaderSize;
  if (std::memcmp(head, kHeadOk, sizeof kHeadOk) != 0) {
    stop_on_damaged_block(std::memcmp(head, kHeadFreed, sizeof kHeadFreed) == 0
                              ? "BAD header\n"
                              : "Unknown header\n");
  }
  u32 n;
  u32 offset;
  std::memcpy(&n, head + kSizeAt, sizeof n);
  std::memcpy(&offset, head + kOffsetAt, sizeof offset);
  // The offset decides what goes back to the system allocator; one we cannot have written
  // means the header is not ours.
  if (!valid_offset(offset)) stop_on_damaged_block("Unknown header\n");

  MemThreadCounters* c = account_release(n, type);

  unsigned char* tail = payload + n;
  if (std::memcmp(tail, kTailOk, sizeof kTailOk) != 0) {
    stop_on_damaged_block(std::memcmp(tail, kTailFreed, sizeof kTailFreed) == 0
                              ? "BAD trailer\n"
                              : "Unknown trailer\n");
  }

  std::memcpy(head, kHeadFreed, sizeof kHeadFreed);
  std::memcpy(tail, kTailFreed, sizeof kTailFreed);
  if (mem_clobber) fill(payload, kReleasedFill, n);
  count_block(c, type, -1);
  hand_back(c != nullptr, head - offset, size_t{offset} + kHeaderSize + n + kTrailerSize, offset == 0);
}

s32 Memory::count(s32 type) const {
  check_type(type);
  std::lock_guard<std::mutex> lock(registry_lock);
  u32 v = static_cast<u32>(_cnt[type].load(kRelaxed));
  for (const MemThreadCounters* c = registry; c != nullptr; c = c->next) {
    v += static_cast<u32>(c->cnt[type].load(kRelaxed));
  }
  return static_cast<s32>(v);
}

s32 Memory::type_bytes(s32 type) const {
  check_type(type);
  std::lock_guard<std::mutex> lock(registry_lock);
  u32 v = static_cast<u32>(_type_bytes[type].load(kRelaxed));
  for (const MemThreadCounters* c = registry; c != nullptr; c = c->next) {
    v += static_cast<u32>(c->type_bytes[type].load(kRelaxed));
  }
  return static_cast<s32>(v);
}

void Memory::print() {
  std::printf("_total_bytes      = %d\n", total_bytes());
  std::printf("_overage          = %d\n", overage());
  std::printf("_total_bytes_high = %d\n", total_bytes_high());
  std::printf("_overage_high     = %d\n", overage_high());
  std::printf("_blocks           = %d\n\n", blocks());
  for (s32 t = 0; t < MEMORY_MAX_TYPES; ++t) {
    s32 cnt = count(t);
    if (cnt > 0) std::printf("%-20s\t%3d\t%3d\n", Mem_names[t], cnt, type_bytes(t));
  }
}
