/*
 * Bounds the input first, then escapes what remains byte by byte, so escapes can make the result
 * longer than `max_len`.
 */
#include "lib/primitives/LogSafe.h"

#include <cstdio>

std::string log_safe(std::string_view text, size_t max_len, bool quotes) {
  size_t keep = text.size();
  bool cut = false;
  if (keep > max_len) {
    keep = max_len;
    cut = true;
    // A multi-byte character is kept whole or not at all.
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  }
  std::string out;
  out.reserve(keep + (cut ? kLogSafeCut.size() : 0));
  for (size_t i = 0; i < keep; ++i) {
    // Unsigned, so that UTF-8 bytes from 0x80 up do not compare below 0x20 where char is signed.
    const unsigned char ch = static_cast<unsigned char>(text[i]);
    if (quotes && (ch == '"' || ch == '\\')) {
      out += '\\';
      out += static_cast<char>(ch);
    } else if (ch < 0x20 || ch == 0x7F) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", ch);
      out += hex;
    } else {
      out += static_cast<char>(ch);
    }
  }
  if (cut) out += kLogSafeCut;
  return out;
}
