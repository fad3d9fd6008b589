// Fixed-buffer text building for signal handlers and the crash path: no allocation, no stdio.
// Platform-neutral; the Windows tree compiles it from here.
#include "lib/platform/unix/HXCSafeSyslog.h"

HXCSafeText& HXCSafeText::str(const char* s) {
  if (s == nullptr) return *this;
  while (*s != '\0' && len + 1 < size) buf[len++] = *s++;
  if (size > 0) buf[len] = '\0';
  return *this;
}

HXCSafeText& HXCSafeText::num(long value) {
  char digits[24];
  int n = 0;
  unsigned long v = value < 0 ? 0UL - static_cast<unsigned long>(value)
                              : static_cast<unsigned long>(value);
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  if (value < 0) digits[n++] = '-';
  char out[24];
  for (int i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
  out[n] = '\0';
  return str(out);
}
