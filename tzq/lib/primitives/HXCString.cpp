/*
 * Implements bounded copying, appending, splitting, escaping and formatting of C strings, plus an
 * allocation that ends the process instead of returning null. The bounded functions work out what
 * fits before they write and hand back a length or status from which a caller can tell that text
 * was cut. hxcsnprintf takes its scratch block from hxcmalloc and copies back through hxcstrlcpy;
 * the other functions stand alone. No state is kept between calls: even hxcstrtok holds its
 * position in the caller's pointer.
 */
#include "lib/primitives/HXCString.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/platform/HXCAssert.h"

size_t hxcstrlcpy(char* dst, const char* src, unsigned int size) {
  size_t len = src != nullptr ? strlen(src) : 0;
  if (dst != nullptr && size > 0) {
    // One byte is reserved for the terminator: "hello" with size 3 gives len 5 and n 2, so "he" is
    // stored and 5 returned.
    size_t n = len < size ? len : size - 1;
    if (n > 0) memmove(dst, src, n);
    dst[n] = '\0';
  }
  return len;
}

size_t hxcstrlcat(char* dst, const char* src, unsigned int size) {
  size_t srclen = src != nullptr ? strlen(src) : 0;
  if (dst == nullptr) return size + srclen;
  size_t dstlen = strnlen(dst, size);
  // Without this exit the subtraction below would wrap around for a full buffer; it also covers
  // size 0, where strnlen finds 0.
  if (dstlen == size) return size + srclen;
  size_t room = size - dstlen - 1;
  // "ab" plus "cdef" in size 5 leaves room 2, so "cd" is appended and 2 + 4 = 6 returned.
  size_t n = srclen < room ? srclen : room;
  if (n > 0) memmove(dst + dstlen, src, n);
  dst[dstlen + n] = '\0';
  return dstlen + srclen;
}

char* hxcstrtok(char** stringp, const char* delim) {
  if (stringp == nullptr || *stringp == nullptr) return nullptr;
  char* token = *stringp;
  char* end = delim != nullptr ? strpbrk(token, delim) : nullptr;
  if (end == nullptr) {
    *stringp = nullptr;
  } else {
    *end = '\0';
    *stringp = end + 1;
  }
  return token;
}

int hxcescfmt(char* destp, const char* srcp, unsigned int destsize) {
  if (destp == nullptr || srcp == nullptr || destsize == 0) return 1;
  size_t used = 0;
  for (const char* s = srcp; *s != '\0'; ++s) {
    if (*s == '%') {
      // Half a "%%" pair would turn the text after it into a conversion, so stop before it.
      if (used + 3 > destsize) break;
      destp[used++] = '%';
      destp[used++] = '%';
    } else {
      if (used + 2 > destsize) {
        // Here used equals destsize - 1, so the terminator directly follows the last copied
        // character.
        destp[destsize - 1] = '\0';
        return -1;
      }
      destp[used++] = *s;
    }
  }
  destp[used] = '\0';
  return 0;
}

int hxcsnprintf2(char* buffer, unsigned int size, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int rc = vsnprintf(size > 0 ? buffer : nullptr, size, format, ap);
  va_end(ap);
  if (buffer != nullptr && size > 0) buffer[size - 1] = '\0';
  return rc;
}

int hxcsnprintf(char* buffer, unsigned int size, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  if (buffer == nullptr || size == 0) {
    // Nothing can be written; only the length of the formatted text is wanted.
    int rc = vsnprintf(nullptr, 0, format, ap);
    va_end(ap);
    return rc;
  }
  // The text is built apart from `buffer` because the arguments may point into it and must stay
  // intact until formatting ends.
  char* tmp = static_cast<char*>(hxcmalloc(size, __FILE__, __LINE__));
  int rc = vsnprintf(tmp, size, format, ap);
  va_end(ap);
  tmp[size - 1] = '\0';
  hxcstrlcpy(buffer, tmp, size);
  free(tmp);
  return rc;
}

char* hxcstrtoupper(const char* str) {
  if (str == nullptr) return nullptr;
  size_t len = strlen(str);
  char* out = new char[len + 1];
  for (size_t i = 0; i < len; ++i) {
    char c = str[i];
    out[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  out[len] = '\0';
  return out;
}

char* eat_escape_character(const char* str_val) {
  if (str_val == nullptr) return nullptr;
  size_t len = strlen(str_val);
  // A '}' occurs from position i on exactly when i is at or before the last '}'.
  const char* last_brace = strrchr(str_val, '}');
  char* out = new char[len + 1];
  size_t o = 0;
  for (size_t i = 0; i < len; ++i) {
    // The tests run left to right and stop at the terminator, so looking two characters ahead
    // never leaves the string.
    if (str_val[i] == '^' && str_val[i + 1] == '@' && str_val[i + 2] == '{' &&
        last_brace != nullptr && str_val + i <= last_brace) {
      continue;
    }
    out[o++] = str_val[i];
  }
  out[o] = '\0';
  return out;
}

void* hxcmalloc(unsigned int size, const char* file, unsigned int line) {
  // malloc(0) may legitimately return null; that is not exhaustion.
  void* p = malloc(size != 0 ? size : 1);
  if (p == nullptr) {
    // The message is built on the stack because the heap has just refused memory.
    char msg[4096];
    snprintf(msg, sizeof msg,
             "malloc() FAILED at file %s, line %u, memory could not be allocated. HXC engine "
             "dumping core deliberately!",
             file != nullptr ? file : "(null)", line);
    HXCSyslog(1, "%s", msg);
    fprintf(stderr, "%s\n", msg);
    fflush(stderr);
    abort();
  }
  return p;
}

const char* hxcprintable(const char* text, char* buffer, unsigned size) {
  if (buffer == nullptr || size == 0) return "";
  unsigned n = 0;
  const unsigned limit = size - 1 < 255 ? size - 1 : 255;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text != nullptr ? text : "");
       *p != 0 && n < limit; ++p) {
    // Bytes from 0x80 up pass unchanged, so multibyte text is kept.
    buffer[n++] = *p < 0x20 || *p == 0x7F ? '?' : static_cast<char>(*p);
  }
  buffer[n] = '\0';
  return buffer;
}
