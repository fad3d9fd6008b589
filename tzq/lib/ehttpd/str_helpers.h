// The embedded server's string helpers and explicit integer conversions.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include "lib/platform/HXCTypes.h"

// Copies at most n - 1 characters and always ends `dst` with NUL (n at least 1).
void my_strlcpy(char* dst, const char* src, size_t n);
// Compares at most n characters (n at least 1) without case, stopping at the end of either
// text: the difference of the lower-case characters where it stopped, 0 when equal.
int my_strncasecmp(const char* a, const char* b, size_t n);
// New copies (release with free()) of at most n characters, or of the whole text; NULL when
// memory runs out.
char* my_strndup(const char* text, size_t n);
char* my_strdup(const char* text);
// Formatted output that always ends with NUL: the number of characters stored, at most
// size - 1, also when the output was cut or the formatting failed; 0 for size 0.
int my_snprintf(char* buf, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// Explicit conversions without range checks: the value reinterpreted in the target type
// (32-bit results keep the low 32 bits).
inline s32 sizet_to_s32(size_t v) { return static_cast<s32>(static_cast<u32>(v)); }
inline u32 sizet_to_u32(size_t v) { return static_cast<u32>(v); }
inline size_t s32_to_sizet(s32 v) { return static_cast<size_t>(static_cast<u32>(v)); }
inline u32 s32_to_u32(s32 v) { return static_cast<u32>(v); }
inline s32 u32_to_s32(u32 v) { return static_cast<s32>(v); }
inline s32 ptrdifft_to_s32(ptrdiff_t v) { return static_cast<s32>(static_cast<u32>(v)); }
inline size_t ptrdifft_to_sizet(ptrdiff_t v) { return static_cast<size_t>(static_cast<u32>(v)); }
inline u32 ptrdifft_to_u32(ptrdiff_t v) { return static_cast<u32>(v); }
inline ptrdiff_t sizet_to_ptrdifft(size_t v) {
  return static_cast<ptrdiff_t>(static_cast<u32>(v));
}
inline s32 timet_to_s32(time_t v) { return static_cast<s32>(static_cast<u32>(v)); }
inline s64 sizet_to_s64(size_t v) { return static_cast<s64>(static_cast<u64>(v)); }
inline u64 s32_to_u64(s32 v) { return static_cast<u64>(static_cast<s64>(v)); }
inline s16 sizet_to_s16(size_t v) { return static_cast<s16>(static_cast<u16>(v)); }
