// UTF-8 and wide texts; see win_text.h.
#include "lib/ehttpd/windows/win_text.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "common/charset/ConvertUTF.h"

// Converts zero-terminated texts both ways between UTF-8 and wide characters into caller buffers,
// with a variant that allocates. Casting wchar_t buffers to UTF16 units rests on the equal sizes
// asserted here.
static_assert(sizeof(wchar_t) == sizeof(UTF16), "Windows wide characters are UTF-16 units");

bool utf8_to_wide(const char* text, wchar_t* out, size_t size) {
  if (text == nullptr || size == 0) return false;
  const UTF8* src = reinterpret_cast<const UTF8*>(text);
  UTF16* dst = reinterpret_cast<UTF16*>(out);
  // The end passed is one unit short of the buffer, so the terminator written after a successful
  // conversion has room.
  if (ConvertUTF8toUTF16(&src, src + strlen(text), &dst, reinterpret_cast<UTF16*>(out) + size - 1,
                         nullptr) != CVT_SOK)
    return false;
  *dst = 0;
  return true;
}

bool wide_to_utf8(const wchar_t* text, char* out, size_t size) {
  if (text == nullptr || size == 0) return false;
  const UTF16* src = reinterpret_cast<const UTF16*>(text);
  UTF8* dst = reinterpret_cast<UTF8*>(out);
  if (ConvertUTF16toUTF8(&src, src + wcslen(text), &dst, reinterpret_cast<UTF8*>(out) + size - 1,
                         nullptr) != CVT_SOK)
    return false;
  *dst = 0;
  return true;
}

char* wide_to_utf8_dup(const wchar_t* text) {
  if (text == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  // Three bytes at most per UTF-16 unit.
  size_t size = wcslen(text) * 3 + 1;
  // Two units of a surrogate pair give four bytes, under the six counted; "abc" gets 3 * 3 + 1 =
  // 10.
  char* out = static_cast<char*>(malloc(size));
  if (out == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  if (!wide_to_utf8(text, out, size)) {
    free(out);
    errno = EINVAL;
    return nullptr;
  }
  return out;
}
