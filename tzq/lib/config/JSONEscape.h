// The one JSON string escaper of the business-services side, and its inverse.
//
// Escaping writes a text as the inside of a JSON string: '"' and '\' are preceded by a
// backslash, the control characters below 0x20 become \b \f \n \r \t or \u00XX, and every other
// byte (non-ASCII UTF-8 included) is written as it is. Unescaping turns the escape sequences
// back into the characters they stand for (\uXXXX and surrogate pairs into UTF-8), so any text
// without NUL survives escape-then-unescape unchanged. All functions are reentrant.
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

// The value of a hexadecimal digit (either case), or -1.
int json_hex_digit(char c);

// A new text (new[], the caller releases it with delete[]) holding the `length` characters at
// `text` with their escape sequences decoded. A sequence that is not a valid escape (which the
// reader never hands on) is copied as written.
char* json_unescape_copy(const char* text, size_t length);
