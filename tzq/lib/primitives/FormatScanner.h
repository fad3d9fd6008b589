// The one printf-format scanner of the tree. It walks a format text and yields each
// conversion with its parts, so that code which must not hand an outside format to printf
// (catalog texts, log arguments) can decide for itself what each conversion means.
//
// The scanner only reads the text it was given (a view the caller keeps alive); it allocates
// nothing and depends on the standard library alone. One scanner per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

enum FormatLength : uint8_t {
  FMT_LEN_NONE = 0,
  FMT_LEN_HH,      // hh
  FMT_LEN_H,       // h
  FMT_LEN_L,       // l
  FMT_LEN_LL,      // ll (and q)
  FMT_LEN_J,       // j
  FMT_LEN_Z,       // z
  FMT_LEN_T,       // t
  FMT_LEN_LONG_DOUBLE  // L
};

enum FormatFlag : unsigned {
  FMT_FLAG_MINUS = 1u << 0,   // '-'
  FMT_FLAG_PLUS = 1u << 1,    // '+'
  FMT_FLAG_SPACE = 1u << 2,   // ' '
  FMT_FLAG_HASH = 1u << 3,    // '#'
  FMT_FLAG_ZERO = 1u << 4,    // '0'
  FMT_FLAG_GROUP = 1u << 5    // '\''
};

// Width and precision values besides a count.
constexpr int FMT_ABSENT = -1;  // not given
constexpr int FMT_STAR = -2;    // '*': taken from an argument

struct FormatConversion {
  size_t offset = 0;        // of the '%'
  size_t length = 0;        // bytes from the '%' through the conversion character
  int position = 0;         // N of a leading "N$", 0 when the conversion is not positional
  unsigned flags = 0;       // FormatFlag bits
  int width = FMT_ABSENT;   // a count, FMT_ABSENT or FMT_STAR
  int width_position = 0;   // N of "*N$" for the width
  int precision = FMT_ABSENT;  // a count ("." alone is 0), FMT_ABSENT or FMT_STAR
  int precision_position = 0;  // N of ".*N$"
  FormatLength length_modifier = FMT_LEN_NONE;
  // The conversion character ('%' for a literal percent sign), or 0 when the text after the
  // '%' forms no conversion; `length` then covers only the bytes up to the one that broke it.
  char conversion = 0;

  bool valid() const { return conversion != 0; }
};

class FormatScanner {
 public:
  explicit FormatScanner(std::string_view format) : fmt_(format) {}

  // Finds the next '%' and parses what follows. False once no '%' is left. The literal text
  // before the conversion runs from the previous `position()` to the conversion's offset.
  bool next(FormatConversion* c);
  // Where the text after the last conversion returned begins.
  size_t position() const { return pos_; }

  // The conversion characters of C printf plus the common extensions C, S and m.
  static bool is_conversion_char(char ch);

 private:
  std::string_view fmt_;
  size_t pos_ = 0;
};
