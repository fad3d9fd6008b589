// Work at the end of a thread, over a key of the POSIX thread library (winpthreads in the
// Windows tree, whose posix thread model the tree is built with). Platform-neutral; the
// Windows tree compiles it from here.
#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "lib/platform/HXCAssert.h"
#include "lib/platform/HXCThread.h"
namespace {

constexpr int kThreadEndSlots = 8;
std::atomic<void (*)()> g_thread_end[kThreadEndSlots];
pthread_key_t g_thread_end_key;
pthread_once_t g_thread_end_once = PTHREAD_ONCE_INIT;

// The key's value is the set of slots the thread registered, as bits (never 0 while set).
void run_thread_end(void* value) {
  const uintptr_t slots = reinterpret_cast<uintptr_t>(value);
  for (int i = 0; i < kThreadEndSlots; ++i) {
    if ((slots & (uintptr_t{1} << i)) == 0) continue;
    if (void (*fn)() = g_thread_end[i].load()) fn();
  }
}

void make_thread_end_key() { HXC_ASSERT(pthread_key_create(&g_thread_end_key, run_thread_end) == 0); }

// Made before anything else of the process runs: the thread library runs key destructors in
// the order the keys were made, and this one must come before that of the emulated
// thread-local storage, which is made at the first use of a thread_local.
[[gnu::constructor(101)]] void make_thread_end_key_early() {
  pthread_once(&g_thread_end_once, make_thread_end_key);
}

}  // namespace

int HXCAtThreadEnd(void (*fn)()) {
  pthread_once(&g_thread_end_once, make_thread_end_key);
  int slot = -1;
  for (int i = 0; i < kThreadEndSlots && slot < 0; ++i) {
    void (*expected)() = nullptr;
    if (g_thread_end[i].load() == fn || g_thread_end[i].compare_exchange_strong(expected, fn) ||
        expected == fn) {
      slot = i;
    }
  }
  if (slot < 0) return -1;
  const uintptr_t slots = reinterpret_cast<uintptr_t>(pthread_getspecific(g_thread_end_key));
  pthread_setspecific(g_thread_end_key, reinterpret_cast<void*>(slots | (uintptr_t{1} << slot)));
  return 0;
}
