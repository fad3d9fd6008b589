// Signals, crash handling, event reporting, terminal input, time, system information and
// memory on Unix.
#include "lib/platform/HXCSystem.h"

#include <errno.h>

#include <cstdlib>

void* HXCMemAlign(size_t alignment, size_t size) {
  if (alignment == 0 || (alignment & (alignment - 1)) != 0) {
    errno = EINVAL;
    return nullptr;
  }
  // posix_memalign wants a multiple of the pointer size; a larger power of two still meets
  // a smaller requested alignment.
  if (alignment < sizeof(void*)) alignment = sizeof(void*);
  void* p = nullptr;
  int rc = posix_memalign(&p, alignment, size);
  if (rc != 0) {
    errno = rc;
    return nullptr;
  }
  return p;
}
