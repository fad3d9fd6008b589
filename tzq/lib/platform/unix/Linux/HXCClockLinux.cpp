// The monotonic clock and terminal names on Linux.
#include <errno.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

#include "lib/platform/HXCAssert.h"
#include "lib/platform/HXCLogHook.h"
#include "lib/platform/HXCSystem.h"

// At resolution 1000, 12.345678 s gives 12000 + 345 = 12345.
u32 HXCGetElapsedTime(u32 resolution) {
  struct timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
    char reason[256];
    const char* text = strerror_r(errno, reason, sizeof reason);
    HXC_LOG_APP(SEV_ERR, HXC_MSG_CATEGORY, 16013, "Error reading CLOCK_MONOTONIC: %s", text);
    HXC_ASSERT(0);
  }
  const u64 res = resolution;
  const u64 value = static_cast<u64>(ts.tv_sec) * res +
                    static_cast<u64>(ts.tv_nsec) * res / 1000000000ULL;
  // The cast keeps the low 32 bits, so the value wraps; unsigned subtraction of two readings still
  // spans one wrap.
  return static_cast<u32>(value);
}

// ttyname_r returns an error number, which becomes -1 here.
int HXCTtyName(int fd, char* buf, size_t size) {
  if (buf == nullptr || size == 0) return -1;
  return ttyname_r(fd, buf, size) == 0 ? 0 : -1;
}
