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
#include <string>
#include <string_view>

class HXCStrBuffer;

// Appends the escaped form of `text` (no quotes); nothing for null.
void json_escape_append(HXCStrBuffer& out, const char* text);
void json_escape_append(HXCStrBuffer& out, const char* text, size_t length);
// Appends `text` escaped between double quotes; null is written as "".
void json_quote_append(HXCStrBuffer& out, const char* text);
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

// The value of a hexadecimal digit (either case), or -1.
int json_hex_digit(char c);

// A new text (new[], the caller releases it with delete[]) holding the `length` characters at
// `text` with their escape sequences decoded. A sequence that is not a valid escape (which the
// reader never hands on) is copied as written.
char* json_unescape_copy(const char* text, size_t length);
