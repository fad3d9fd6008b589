/*
 * Splits a printf-style format into its conversions, one per call, without touching arguments.
 * Each call searches for the next '%' from the saved position, then reads position, flags, width,
 * precision, length modifier and conversion character in that fixed order. A malformed conversion
 * is still returned, with a conversion character of 0, and scanning resumes where it broke off.
 * False means that no '%' is left.
 */
#include "lib/primitives/FormatScanner.h"

#include <climits>
#include <cstring>

namespace {

bool is_digit(char ch) { return ch >= '0' && ch <= '9'; }

// Reads a decimal count at `i`; false when it does not fit an int.
bool read_count(std::string_view s, size_t* i, int* out) {
  long long v = 0;  // wider than int on every platform (long is 32 bits on Windows)
  while (*i < s.size() && is_digit(s[*i])) {
    v = v * 10 + (s[*i] - '0');
    // Tested after each digit, so the wider type cannot overflow however long the count is; `i`
    // stays on the digit that went too far. No digits at all give 0 and true.
    if (v > INT_MAX) return false;
    ++*i;
  }
  *out = static_cast<int>(v);
  return true;
}

// At `i` (just after a '*'), an optional "N$"; leaves `i` unchanged when there is none.
bool read_star_position(std::string_view s, size_t* i, int* pos) {
  // Reads ahead on a copy: "2$" after the star sets the position to 2, while plain digits leave
  // `i` where it was.
  size_t j = *i;
  if (j >= s.size() || !is_digit(s[j]) || s[j] == '0') return true;
  int n = 0;
  if (!read_count(s, &j, &n)) return false;
  if (j < s.size() && s[j] == '$') {
    *pos = n;
    *i = j + 1;
  }
  return true;
}

}  // namespace

bool FormatScanner::is_conversion_char(char ch) {
  // strchr also finds the terminating null, so a 0 character has to be excluded first.
  return ch != 0 && std::strchr("diouxXeEfFgGaAcspnmCS%", ch) != nullptr;
}

bool FormatScanner::next(FormatConversion* c) {
  const size_t pct = fmt_.find('%', pos_);
  if (pct == std::string_view::npos) {
    pos_ = fmt_.size();
    return false;
  }
  *c = FormatConversion{};
  c->offset = pct;
  size_t i = pct + 1;
  const std::string_view s = fmt_;
  // In "%k%d" this ends the first conversion at 'k' with length 1, and the next call finds "%d".
  auto stop = [&](size_t at) {
    c->conversion = 0;
    c->length = at - pct;
    pos_ = at;
    return true;
  };

  // "N$": digits that start with 1-9 and end in '$'; otherwise they are the width.
  if (i < s.size() && is_digit(s[i]) && s[i] != '0') {
    // In "%10d" no '$' follows, so `i` stays put and 10 is read again as the width.
    size_t j = i;
    int n = 0;
    if (!read_count(s, &j, &n)) return stop(j);
    if (j < s.size() && s[j] == '$') {
      c->position = n;
      i = j + 1;
    }
  }
  // Flags come in any order and may repeat; "%010d" gives the zero flag, then width 10.
  for (; i < s.size(); ++i) {
    const char ch = s[i];
    if (ch == '-') c->flags |= FMT_FLAG_MINUS;
    else if (ch == '+') c->flags |= FMT_FLAG_PLUS;
    else if (ch == ' ') c->flags |= FMT_FLAG_SPACE;
    else if (ch == '#') c->flags |= FMT_FLAG_HASH;
    else if (ch == '0') c->flags |= FMT_FLAG_ZERO;
    else if (ch == '\'') c->flags |= FMT_FLAG_GROUP;
    else break;
  }
  if (i < s.size() && s[i] == '*') {
    c->width = FMT_STAR;
    ++i;
    if (!read_star_position(s, &i, &c->width_position)) return stop(i);
  } else if (i < s.size() && is_digit(s[i])) {
    if (!read_count(s, &i, &c->width)) return stop(i);
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (i < s.size() && s[i] == '*') {
      c->precision = FMT_STAR;
      ++i;
      if (!read_star_position(s, &i, &c->precision_position)) return stop(i);
    } else {
      // A dot without digits means precision 0, as in "%.f".
      c->precision = 0;
      if (!read_count(s, &i, &c->precision)) return stop(i);
    }
  }
  if (i < s.size()) {
    switch (s[i]) {
      case 'h':
        if (i + 1 < s.size() && s[i + 1] == 'h') {
          c->length_modifier = FMT_LEN_HH;
          ++i;
        } else {
          c->length_modifier = FMT_LEN_H;
        }
        ++i;
        break;
      case 'l':
        if (i + 1 < s.size() && s[i + 1] == 'l') {
          c->length_modifier = FMT_LEN_LL;
          ++i;
        } else {
          c->length_modifier = FMT_LEN_L;
        }
        ++i;
        break;
      case 'q': c->length_modifier = FMT_LEN_LL; ++i; break;
      case 'j': c->length_modifier = FMT_LEN_J; ++i; break;
      case 'z': c->length_modifier = FMT_LEN_Z; ++i; break;
      case 't': c->length_modifier = FMT_LEN_T; ++i; break;
      case 'L': c->length_modifier = FMT_LEN_LONG_DOUBLE; ++i; break;
      default: break;
    }
  }
  if (i >= s.size() || !is_conversion_char(s[i])) return stop(i);
  c->conversion = s[i];
  c->length = i + 1 - pct;
  pos_ = i + 1;
  return true;
}
