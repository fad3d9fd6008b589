// String helpers.
#include "lib/ehttpd/str_helpers.h"

#include <ctype.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lib/primitives/HXCString.h"

// Length-bounded wrappers over C string routines; my_strdup goes through my_strndup, so both share
// one allocation path.
void my_strlcpy(char* dst, const char* src, size_t n) {
  hxcstrlcpy(dst, src, static_cast<unsigned int>(n));
}

int my_strncasecmp(const char* a, const char* b, size_t n) {
  int diff = 0;
  for (size_t i = 0; i < n; ++i) {
    // Without the unsigned char casts, bytes above 127 could reach tolower as negative values,
    // which is undefined.
    diff = tolower(static_cast<unsigned char>(a[i])) - tolower(static_cast<unsigned char>(b[i]));
    if (diff != 0 || a[i] == '\0' || b[i] == '\0') break;
  }
  return diff;
}

char* my_strndup(const char* text, size_t n) {
  // Reads at most n bytes, so `text` needs no NUL within them.
  size_t len = strnlen(text, n);
  char* copy = static_cast<char*>(malloc(len + 1));
  if (copy == nullptr) return nullptr;
  memcpy(copy, text, len);
  copy[len] = '\0';
  return copy;
}

char* my_strdup(const char* text) { return my_strndup(text, strlen(text)); }

int my_snprintf(char* buf, size_t size, const char* fmt, ...) {
  if (size == 0) return 0;
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, size, fmt, ap);
  va_end(ap);
  if (n < 0) {
    buf[0] = '\0';
    return 0;
  }
  // vsnprintf returns the uncut length: 12 characters into size 8 give n = 7, the last index of
  // `buf`.
  if (static_cast<size_t>(n) >= size) n = static_cast<int>(size - 1);
  buf[n] = '\0';
  return n;
}
