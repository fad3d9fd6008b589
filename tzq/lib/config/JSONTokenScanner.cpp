#include "lib/config/JSONTokenScanner.h"

#include <cstdint>
#include <cstring>

#include "lib/config/JSONEscape.h"

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Integers are held as 32-bit values; a larger one is refused rather than silently changed.
bool JSONTokenScanner::fits_in_s32(const char* text, size_t length) {
  // Expects an optional minus sign followed by digits only. The number scanner ensures this, as it
  // takes a point, an exponent or a later sign only into numbers that are not integers.
  bool negative = false;
  if (length > 0 && text[0] == '-') {
    negative = true;
    ++text;
    --length;
  }
  while (length > 1 && text[0] == '0') {  // only "0" itself can start with 0, kept for safety
    ++text;
    --length;
  }
  // Ten digits are enough for the whole range, and at most 9999999999 reaches the loop below, so
  // `value` cannot overflow.
  if (length > 10) return false;
  unsigned long long value = 0;
  for (size_t i = 0; i < length; ++i) value = value * 10 + static_cast<unsigned>(text[i] - '0');
  // The negative side reaches one further: 2147483648 passes with a minus sign and is refused
  // without.
  return value <= (negative ? 2147483648ULL : 2147483647ULL);
}

// Takes ownership of `data`. A null pointer is replaced by an empty text, so the rest of the code
// and the destructor always have an array. The size comes from `strlen`, so reading ends at the
// first NUL.
JSONTokenScanner::JSONTokenScanner(char* data) : input(data), input_size(0) {
  if (input == nullptr) {
    input = new char[1];
    input[0] = '\0';
  }
  input_size = strlen(input);
  reset();
}

JSONTokenScanner::~JSONTokenScanner() { delete[] input; }

// Also clears the state of an unfinished token, as the last scan may have stopped inside a string,
// an escape or a number. The text itself stays.
void JSONTokenScanner::reset() {
  current_pos = 0;
  line_num = 1;
  col_num = 0;
  current_toktype = ts_none;
  escape_seq = false;
  last_char = '\0';
  num_parse_state = 0;
  token_start = 0;
  hex_pending = 0;
  code_unit = 0;
  high_surrogate = 0;
  low_half_expected = 0;
}

// Gives the wording used for a token kind in messages. Kinds that are not listed, such as
// `ts_none`, give an empty text rather than null.
const char* JSONTokenScanner::token_state_to_string(token_state_t state) {
  switch (state) {
    case ts_start: return "start";
    case ts_string: return "string value";
    case ts_numeric: return "numeric value";
    case ts_object_start: return "left braces";
    case ts_object_end: return "right braces";
    case ts_array_start: return "left bracket";
    case ts_array_end: return "right bracket";
    case ts_assignment: return "colon";
    case ts_separator: return "comma";
    case ts_keyword: return "keyword";
    case ts_integer: return "integer";
    default: return "";
  }
}

// Replaces the whole record, so a caller that adds a start, a length or a flag must do so after
// this call. The position is where the scanner stands, and the scanner does not move.
void JSONTokenScanner::fail(ParseError& parse_err, int code, bool with_chars) {
  ParseError err(code, static_cast<unsigned int>(line_num), static_cast<unsigned int>(col_num));
  if (with_chars) {
    err.set_current_char(current_pos < input_size ? input[current_pos] : '\0');
    err.set_previous_char(last_char);
  }
  parse_err = err;
}

bool JSONTokenScanner::scan_unicode_char(char c, ParseError& parse_err) {
  if (low_half_expected == 2) {  // a high surrogate must be followed by "\u" and its low half
    if (c != '\\') {
      fail(parse_err, ParseError::kBadEscape, true);
      return false;
    }
    low_half_expected = 1;
    consume();
    return true;
  }
  if (low_half_expected == 1) {
    if (c != 'u') {
      fail(parse_err, ParseError::kBadEscape, true);
      return false;
    }
    low_half_expected = 0;
    hex_pending = 4;
    code_unit = 0;
    consume();
    return true;
  }
  const int v = json_hex_digit(c);
  if (v < 0) {
    fail(parse_err, ParseError::kBadEscape, true);
    return false;
  }
  const unsigned int unit = code_unit * 16 + static_cast<unsigned int>(v);
  // The value is judged only at the last digit, when all four are known, so an error for a bad
  // value points at that digit.
  if (hex_pending == 1) {
    if (high_surrogate != 0) {
      if (unit < 0xDC00 || unit > 0xDFFF) {
        fail(parse_err, ParseError::kBadEscape, true);
        return false;
      }
      // Cleared so that the next escape in the same string is not taken for a low half.
      high_surrogate = 0;
    } else if (unit >= 0xD800 && unit <= 0xDBFF) {
      high_surrogate = unit;
      low_half_expected = 2;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {  // a low half on its own
      fail(parse_err, ParseError::kBadEscape, true);
      return false;
    } else if (unit == 0) {  // texts are NUL-terminated: \u0000 could not be held
      fail(parse_err, ParseError::kBadEscape, true);
      return false;
    }
  }
  code_unit = unit;
  --hex_pending;
  consume();
  return true;
}

bool JSONTokenScanner::scan_string_char(char c, token_string_t& result, bool& done,
                                        ParseError& parse_err) {
  if (hex_pending > 0 || low_half_expected > 0) return scan_unicode_char(c, parse_err);
  // The mark holds for one character only. Handling it before the quote test lets `\"` pass as
  // content.
  if (escape_seq) {
    escape_seq = false;
    if (is_escape_suffix(c)) {
      consume();
      return true;
    }
    if (c == 'u') {
      hex_pending = 4;
      code_unit = 0;
      consume();
      return true;
    }
    fail(parse_err, ParseError::kBadEscape, true);
    return false;
  }
  if (c == '"') {
    // The token includes both quotes. `done` tells the loop to return it; a plain true means that
    // the string goes on.
    result.type = ts_string;
    result.start = token_start;
    result.end = current_pos;
    consume();
    current_toktype = ts_none;
    done = true;
    return true;
  }
  if (c == '\n' || (c == '\f' && last_char == '\r')) {
    fail(parse_err, ParseError::kLineBreakInString, true);
    ParseError& err = parse_err;
    // Set after `fail`, which has just replaced the record. The length runs from the opening quote
    // to the line break inclusive: in `{"a":"x` followed by a line feed, offsets 5 to 7 give 3.
    err.set_start(input + token_start);
    err.set_length(static_cast<unsigned int>(current_pos - token_start + 1));
    return false;
  }
  if (c == '\\') {
    escape_seq = true;
    consume();
    return true;
  }
  // Ordinary characters (tabs and carriage returns included) are taken as a run.
  take_run(current_pos + 1);
  return true;
}

size_t JSONTokenScanner::run_end(size_t p) const {
  // A word at a time while 8 bytes remain; a control byte other than the two that may end a
  // line is part of the run.
  for (;;) {
    // The bound keeps the 8-byte read inside the text; `memcpy` makes it valid at any alignment.
    while (p + 8 <= input_size) {
      uint64_t x;
      std::memcpy(&x, input + p, sizeof x);
      const uint64_t special = json_special_bytes(x, false);
      if (special == 0) {
        p += 8;
        continue;
      }
      // Turns the lowest marked bit into a byte index, for example bits 16 to 23 into 2. This
      // relies on the first character being the lowest byte of the word, as on a little-endian
      // machine.
      p += static_cast<size_t>(__builtin_ctzll(special) >> 3);
      break;
    }
    while (p < input_size) {
      const char ch = input[p];
      if (ch == '"' || ch == '\\' || static_cast<unsigned char>(ch) < 0x20) break;
      ++p;
    }
    // Stops at the end of the text or at a character the caller must judge. Anything else here is
    // a control byte such as a tab; it is stepped over and the search by words resumes.
    if (p >= input_size || input[p] == '"' || input[p] == '\\' || input[p] == '\n' || input[p] == '\f') {
      return p;
    }
    ++p;
  }
}

// Characters before `to` must already be accepted. Columns count bytes, so a two-byte UTF-8
// character adds 2. `last_char` has to be updated because the line break test for a form feed
// depends on the character before it.
void JSONTokenScanner::take_run(size_t to) {
  const size_t p = run_end(to);
  col_num += p - current_pos;
  last_char = input[p - 1];
  current_pos = p;
}

// Called at the character after the number, which is not consumed, so the next call returns it as
// its own token. In `[12]` the scanner stands at offset 3 and the token covers 1 to 2.
bool JSONTokenScanner::end_number(token_string_t& result, ParseError& parse_err) {
  // A number may not stop at a character that needs more after it, such as the `e` in `[1e]`.
  if (is_meta_numeric(last_char)) {
    fail(parse_err, ParseError::kUnexpectedChar, true);
    return false;
  }
  // Only numbers without a fraction or exponent are held to 32 bits; `1e5` is `ts_numeric` and
  // skips the range check.
  const bool integer = (num_parse_state & (kNumFraction | kNumExponent)) == 0;
  if (integer && !fits_in_s32(input + token_start, current_pos - token_start)) {
    fail(parse_err, ParseError::kUnexpectedChar, true);
    parse_err.set_start(input + token_start);
    parse_err.set_length(static_cast<unsigned int>(current_pos - token_start));
    parse_err.set_integer_out_of_range(true);
    return false;
  }
  result.type = integer ? ts_integer : ts_numeric;
  result.start = token_start;
  result.end = current_pos - 1;
  current_toktype = ts_none;
  num_parse_state = 0;
  return true;
}

// Returns the next token, or fills `parse_err`, which the caller must look at before using the
// result. When the text runs out, the type is still the one `result` began with, `ts_incomplete`
// unless a token was passed in.
token_string_t JSONTokenScanner::get_next_token(token_string_t* incomplete_token, ParseError& parse_err) {
  token_string_t result = incomplete_token ? *incomplete_token : token_string_t{ts_incomplete, 0, 0};
  while (current_pos < input_size) {
    const char c = input[current_pos];

    if (current_toktype == ts_string) {
      bool done = false;
      if (!scan_string_char(c, result, done, parse_err) || done) return result;
      continue;
    }

    if (current_toktype == ts_numeric) {
      // Only a following character ends a number, so one at the very end of the text stays
      // incomplete.
      if (c == '"' || is_whitespace(c) || is_json_special(c)) {
        end_number(result, parse_err);
        return result;
      }
      if (is_digit(c)) {
        if (c == '0' && last_char == '-') {
          const char n = lookahead();
          if (is_digit(n) || n == '-' || n == '+') {
            fail(parse_err, ParseError::kLeadingZero, false);
            return result;
          }
        }
        consume();
        continue;
      }
      if (c == '-' || c == '+') {
        if ((num_parse_state & kNumExponent) && !(num_parse_state & kNumExponentSign)) {
          num_parse_state |= kNumExponentSign;
          consume();
          continue;
        }
        fail(parse_err, ParseError::kUnexpectedChar, true);
        return result;
      }
      if (c == '.') {
        // A point needs a digit right before it and may appear once, ahead of any exponent: `-.`
        // and `1..2` are refused.
        if ((num_parse_state & (kNumExponent | kNumFraction)) || !is_digit(last_char)) {
          fail(parse_err, ParseError::kUnexpectedChar, true);
          return result;
        }
        num_parse_state |= kNumFraction;
        consume();
        continue;
      }
      if (c == 'e' || c == 'E') {
        if (num_parse_state & kNumExponent) {
          fail(parse_err, ParseError::kUnexpectedChar, true);
          return result;
        }
        num_parse_state |= kNumExponent;
        consume();
        continue;
      }
      fail(parse_err, c == '\\' ? ParseError::kStrayBackslash : ParseError::kUnexpectedChar, true);
      return result;
    }

    // Between tokens.
    if (c == '"') {
      token_start = current_pos;
      result.start = current_pos;
      // Set before the run is taken: if the run stops at something other than the closing quote,
      // the next round of the loop goes on in `scan_string_char`.
      current_toktype = ts_string;
      escape_seq = false;
      consume();
      // Most strings are one plain run: taken here in one piece, up to the closing quote.
      if (current_pos < input_size && input[current_pos] != '"') take_run(current_pos);
      if (current_pos < input_size && input[current_pos] == '"') {
        result.type = ts_string;
        result.end = current_pos;
        consume();
        current_toktype = ts_none;
        return result;
      }
      continue;
    }
    if (is_whitespace(c)) {
      do {
        const char w = input[current_pos];
        // The column is zeroed before the break character is consumed.
        if (w == '\n' || (w == '\f' && last_char == '\r')) {
          ++line_num;
          col_num = 0;
        }
        consume();
      } while (current_pos < input_size && is_whitespace(input[current_pos]));
      continue;
    }
    if (is_json_special(c)) {
      switch (c) {
        case '{': result.type = ts_object_start; break;
        case '}': result.type = ts_object_end; break;
        case '[': result.type = ts_array_start; break;
        case ']': result.type = ts_array_end; break;
        case ':': result.type = ts_assignment; break;
        default: result.type = ts_separator; break;
      }
      result.start = result.end = current_pos;
      consume();
      return result;
    }
    if (is_digit(c) || c == '-') {
      // A lone 0 is a number, but `01` is not. The check comes before anything is consumed, so the
      // error points at the zero.
      if (c == '0') {
        const char n = lookahead();
        if (is_digit(n) || n == '-' || n == '+') {
          fail(parse_err, ParseError::kLeadingZero, false);
          return result;
        }
      }
      token_start = current_pos;
      result.start = current_pos;
      current_toktype = ts_numeric;
      num_parse_state = (c == '-') ? kNumMinus : 0;
      consume();
      continue;
    }
    if (c == '\\') {
      fail(parse_err, ParseError::kStrayBackslash, true);
      return result;
    }
    if (c == 'n' || c == 't' || c == 'f') {
      const char* keyword = c == 'n' ? "null" : (c == 't' ? "true" : "false");
      const size_t klen = strlen(keyword);
      // The comparison takes in the text's terminator when fewer characters remain, so a
      // keyword cut by the end of the text does not match.
      const size_t n = klen < input_size - current_pos + 1 ? klen : input_size - current_pos + 1;
      // For `tru` at the end of the text, n is 4 and the terminator is compared with the `e`, so
      // the result is an unexpected character at the `t`. In `truex` the keyword matches, and the
      // `x` is refused by the next call.
      if (memcmp(input + current_pos, keyword, n) != 0) {
        fail(parse_err, ParseError::kUnexpectedChar, true);
        return result;
      }
      result.type = ts_keyword;
      result.start = current_pos;
      result.end = current_pos + n - 1;
      current_pos += n;
      col_num += n;
      last_char = input[current_pos - 1];
      return result;
    }
    fail(parse_err, ParseError::kUnexpectedChar, true);
    return result;
  }
  // The text ran out. Inside a token, `start` is already set but `end` is not: `[12` leaves start
  // 1 and end 0.
  return result;
}
