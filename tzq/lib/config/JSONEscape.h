// The one JSON string escaper of the business-services side, and its inverse.
//
// Escaping writes a text as the inside of a JSON string: '"' and '\' are preceded by a
// backslash, the control characters below 0x20 become \b \f \n \r \t or \u00XX, well-formed
// UTF-8 is written as it is, and a byte that is not part of a well-formed UTF-8 sequence (a
// program's Latin-1 output, say) is written as the character of the same value, so that the
// result is always valid UTF-8 that strict readers accept. Unescaping turns the escape sequences
// back into the characters they stand for (\uXXXX and surrogate pairs into UTF-8), so any UTF-8
// text without NUL survives escape-then-unescape unchanged (other text comes back as its
// Latin-1 reading). All functions are reentrant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class HXCStrBuffer;

// Appends the escaped form of `text` (no quotes); nothing for null.
void json_escape_append(HXCStrBuffer& out, const char* text);
void json_escape_append(HXCStrBuffer& out, const char* text, size_t length);
// Appends `text` escaped between double quotes; null is written as "".
void json_quote_append(HXCStrBuffer& out, const char* text);
// Appends `before`, `text` escaped (nothing for null) and `after`, as three appends would:
// the pieces a writer puts around a text (a member's separator, quotes and colon) go in with
// it, and a text with nothing to escape is copied as it is read.
void json_escape_between(HXCStrBuffer& out, std::string_view before, const char* text, std::string_view after);
// The escaped form of `text` (no quotes).
std::string json_escape(std::string_view text);

// Variants of the escaping for writers whose readers expect another spelling: "/" written as
// "\/", the \u00xx digits in lower case, and bytes from 0x80 up copied as they are (the
// caller's text is taken as already encoded).
struct JsonEscapeOptions {
  bool escape_slash = false;
  bool lower_hex = false;
  bool raw_bytes = false;
};
std::string json_escape(std::string_view text, const JsonEscapeOptions& options);

// Of 8 bytes read as one word (in the machine's order), the bytes a JSON string cannot hold as
// they stand: '"', '\\' and the control characters below 0x20, and with `high` also every byte
// from 0x80 up. Each such byte has its top bit set in the result, the others none, exactly up
// to the first such byte (later bytes may show false marks: borrows run towards them).
inline uint64_t json_special_bytes(uint64_t x, bool high) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
  const uint64_t quote = x ^ (kOnes * '"'), backslash = x ^ (kOnes * '\\');
  const uint64_t low = ((x - kOnes * 0x20) & ~x) | ((quote - kOnes) & ~quote) |
                       ((backslash - kOnes) & ~backslash);
  return (high ? (x | low) : low) & kHighs;
}

// The value of a hexadecimal digit (either case), or -1.
int json_hex_digit(char c);

// A new text (new[], the caller releases it with delete[]) holding the `length` characters at
// `text` with their escape sequences decoded. A sequence that is not a valid escape (which the
// reader never hands on) is copied as written.
char* json_unescape_copy(const char* text, size_t length);
