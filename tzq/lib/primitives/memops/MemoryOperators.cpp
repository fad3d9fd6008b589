// The replaced global allocation operators: every form allocates from `tzq_mem` under MISC,
// so strings, raw blocks and classes without operators of their own are guarded and counted.
// Like every allocation here, exhausted memory stops the process; the nothrow forms therefore
// never return null either.

#include <cstddef>
#include <new>

#include "lib/primitives/Memory.h"

// The tree builds with hidden visibility; these must stay visible so that the shared
// libraries of the process (the C++ runtime among them) bind to the same operators, or a
// block allocated there and released here would fail its guard check.
#define TZQ_MEMOPS_API __attribute__((visibility("default")))

TZQ_MEMOPS_API void* operator new(std::size_t size) { return tzq_mem.get(0, size, MEM_MISC); }
TZQ_MEMOPS_API void* operator new[](std::size_t size) { return tzq_mem.get(0, size, MEM_MISC); }
TZQ_MEMOPS_API void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return tzq_mem.get(0, size, MEM_MISC);
}
TZQ_MEMOPS_API void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return tzq_mem.get(0, size, MEM_MISC);
}

TZQ_MEMOPS_API void* operator new(std::size_t size, std::align_val_t al) {
  return tzq_mem.get_aligned(static_cast<std::size_t>(al), size, MEM_MISC);
}
TZQ_MEMOPS_API void* operator new[](std::size_t size, std::align_val_t al) {
  return tzq_mem.get_aligned(static_cast<std::size_t>(al), size, MEM_MISC);
}
TZQ_MEMOPS_API void* operator new(std::size_t size, std::align_val_t al, const std::nothrow_t&) noexcept {
  return tzq_mem.get_aligned(static_cast<std::size_t>(al), size, MEM_MISC);
}
TZQ_MEMOPS_API void* operator new[](std::size_t size, std::align_val_t al, const std::nothrow_t&) noexcept {
  return tzq_mem.get_aligned(static_cast<std::size_t>(al), size, MEM_MISC);
}

// Release finds the block's start from its header, so sizes and alignments passed to the
// deleting forms are not needed.
TZQ_MEMOPS_API void operator delete(void* p) noexcept { tzq_mem.release(p, MEM_MISC); }
TZQ_MEMOPS_API void operator delete[](void* p) noexcept { tzq_mem.release(p, MEM_MISC); }
TZQ_MEMOPS_API void operator delete(void* p, const std::nothrow_t&) noexcept { tzq_mem.release(p, MEM_MISC); }
TZQ_MEMOPS_API void operator delete[](void* p, const std::nothrow_t&) noexcept { tzq_mem.release(p, MEM_MISC); }
TZQ_MEMOPS_API void operator delete(void* p, std::size_t) noexcept { tzq_mem.release(p, MEM_MISC); }
TZQ_MEMOPS_API void operator delete[](void* p, std::size_t) noexcept { tzq_mem.release(p, MEM_MISC); }

TZQ_MEMOPS_API void operator delete(void* p, std::align_val_t) noexcept { tzq_mem.release(p, MEM_MISC); }
TZQ_MEMOPS_API void operator delete[](void* p, std::align_val_t) noexcept { tzq_mem.release(p, MEM_MISC); }
TZQ_MEMOPS_API void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  tzq_mem.release(p, MEM_MISC);
}
TZQ_MEMOPS_API void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  tzq_mem.release(p, MEM_MISC);
}
TZQ_MEMOPS_API void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  tzq_mem.release(p, MEM_MISC);
}
TZQ_MEMOPS_API void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  tzq_mem.release(p, MEM_MISC);
}
