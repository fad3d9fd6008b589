// Processes, pipes, commands and the environment on Unix.
#include "lib/platform/HXCProcess.h"

#include <errno.h>

#include <cstdlib>
#include <cstring>

s32 HXCGetenv(const char* name, char* buf, size_t size) {
  if (buf != nullptr && size > 0) buf[0] = '\0';
  if (name == nullptr) return -1;
  const char* value = getenv(name);
  if (value == nullptr) return -1;
  if (buf != nullptr && size > 0) {
    size_t n = strnlen(value, size - 1);
    memcpy(buf, value, n);
    buf[n] = '\0';
  }
  return 0;
}

s32 HXCPutenv(char* text) {
  // Without a name and '=' the C library would remove a variable instead of adding one.
  if (text == nullptr || text[0] == '=' || strchr(text, '=') == nullptr) {
    errno = EINVAL;
    return -1;
  }
  return putenv(text) == 0 ? 0 : -1;
}
