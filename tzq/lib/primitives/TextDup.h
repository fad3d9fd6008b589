// The one way the containers copy a text: a new array of the global allocation that the
// receiver releases with delete[].
#pragma once

#include <cstring>

// A copy of the first `len` characters of `text`, terminated.
inline char* text_dup(const char* text, size_t len) {
  char* out = new char[len + 1];
  std::memcpy(out, text, len);
  out[len] = '\0';
  return out;
}

// A copy of the whole of `text` (not null).
inline char* text_dup(const char* text) { return text_dup(text, std::strlen(text)); }
