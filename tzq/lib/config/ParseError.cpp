/*
 * Turns a recorded parse failure into a one-line message. An integer out of range gets its own
 * wording and position; other failures combine a phrase chosen by code, the recorded position and
 * a short excerpt of the text. The excerpt is read through a pointer into the parser's text, so
 * the message must be built while that text exists.
 */
#include "lib/config/ParseError.h"

#include <cstdio>

namespace {

// A character as it can be shown in a one-line message.
std::string shown(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  char buf[8];
  if (u >= 0x20 && u < 0x7f) {
    snprintf(buf, sizeof buf, "'%c'", c);
  } else {
    // Printing the unsigned value avoids sign extension: byte 0xc3 gives 0xc3, not 0xffffffc3.
    snprintf(buf, sizeof buf, "0x%02x", u);
  }
  return buf;
}

// At most 40 characters of the offending text, for context.
std::string excerpt(const char* start, unsigned int length) {
  if (start == nullptr || length == 0) return std::string();
  std::string text;
  for (unsigned int i = 0; i < length && i < 40 && start[i] != '\0'; ++i) {
    const unsigned char u = static_cast<unsigned char>(start[i]);
    // Control characters become spaces, so a line feed in the excerpt cannot split the message.
    text += (u < 0x20) ? ' ' : start[i];
  }
  return " near \"" + text + "\"";
}

}  // namespace

std::string ParseError::to_string() const {
  if (_parse_error_code == kUnexpectedChar && _integer_out_of_range && _start != nullptr) {
    // The scanner stands on the character after the number, which lies on one line.
    const unsigned int column = _column >= _length ? _column - _length : 0;
    // The length bounds the copy, since the number is followed by more text. With ten digits and
    // the scanner at column 16, the reported column is 16 - 10 = 6.
    return "integer " + std::string(_start, _length) + " outside the 32-bit range at line " +
           std::to_string(_line) + ", column " + std::to_string(column);
  }
  std::string what;
  switch (_parse_error_code) {
    // Returns at once, as there is no position to add.
    case 0: return "no error";
    case kBadEscape: what = "invalid escape sequence at " + shown(_current_char); break;
    case kUnexpectedChar: what = "unexpected character " + shown(_current_char); break;
    case kStrayBackslash: what = "backslash outside a string"; break;
    case kLeadingZero: what = "number with a leading zero"; break;
    case kLineBreakInString: what = "line break inside a string"; break;
    case kBadTransition: what = is_unexpected_end() ? "unexpected end" : "unexpected token"; break;
    case kBadContext: what = "token not allowed here or nesting too deep"; break;
    default: what = "error " + std::to_string(_parse_error_code); break;
  }
  what += " at line " + std::to_string(_line) + ", column " + std::to_string(_column);
  return what + excerpt(_start, _length);
}
