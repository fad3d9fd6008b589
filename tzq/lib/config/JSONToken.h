// Token kinds and token positions of the JSON reader, shared by the scanner, the parser, its
// event handlers and the failure record.
#pragma once

#include <cstddef>

// Token kinds; also the scanner's state while it is inside a token. `ts_numeric` is a number
// with a fraction or an exponent, `ts_integer` one without.
enum token_state_t {
  ts_incomplete = -2,
  ts_none = -1,
  ts_start = 0,
  ts_string = 1,
  ts_numeric = 2,
  ts_object_start = 3,
  ts_object_end = 4,
  ts_array_start = 5,
  ts_array_end = 6,
  ts_assignment = 7,
  ts_separator = 8,
  ts_keyword = 9,
  ts_max = 10,
  ts_integer = 11,
};

// A token as offsets into the scanned text: `start` is its first character, `end` its last
// (inclusive; for a string the closing quote).
struct token_string_t {
  token_state_t type;
  size_t start;
  size_t end;

  // The end-of-input token: nothing was under way when the text ran out.
  bool is_empty() const {
    return start == 0 && end == 0 && (type == ts_incomplete || type == ts_none);
  }
  // The text ran out inside this token (or before any token).
  bool is_incomplete() const { return type == ts_incomplete; }
  size_t length() const { return end >= start ? end - start + 1 : 0; }
};

struct token_state_transition_t {
  token_state_t precedent;
  token_state_t successor;
};
