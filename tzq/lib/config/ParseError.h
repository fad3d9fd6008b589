// The failure record of the JSON reader: which rule the text broke (codes 1 to 7), where, and
// the text around it. A record tests true exactly when an error was recorded.
//
// `start()` and `previous_start()` point into the text being parsed; they are valid only while
// the parser (which owns that text) lives.
#pragma once

#include <string>

#include "lib/config/JSONToken.h"
#include "lib/config/ParserContext.h"

class ParseError {
 public:
  // Scanner errors.
  static constexpr int kBadEscape = 1;          // a backslash not followed by a known escape
  static constexpr int kUnexpectedChar = 2;     // cannot begin or continue a token here
  static constexpr int kStrayBackslash = 3;     // a backslash outside a string
  static constexpr int kLeadingZero = 4;        // a number's leading 0 followed by a digit or sign
  static constexpr int kLineBreakInString = 5;  // strings may not span lines
  // Parser errors.
  static constexpr int kBadTransition = 6;  // the token may not follow the previous one; also
                                            // the text ending inside a token or a container
  static constexpr int kBadContext = 7;     // the token may not appear here, or nesting too deep

  ParseError() = default;
  ParseError(int error_code, unsigned int line_num, unsigned int col_num)
      : _parse_error_code(error_code), _line(line_num), _column(col_num) {}

  void set_current_char(char c) { _current_char = c; }
  void set_previous_char(char c) { _previous_char = c; }
  void set_start(const char* start) { _start = start; }
  void set_length(unsigned int length) { _length = length; }
  void set_previous_start(const char* start) { _prev_start = start; }
  void set_previous_length(unsigned int length) { _prev_length = length; }
  void set_token_state_transition(const token_state_transition_t& t) { transition = t; }
  void set_context(parser_context_type_t c) { context = c; }
  // An unexpected-character error (code 2) whose cause is an integer outside the signed
  // 32-bit range; `start()` and `length()` give the number.
  void set_integer_out_of_range(bool on) { _integer_out_of_range = on; }

  int parse_error() const { return _parse_error_code; }
  unsigned int line() const { return _line; }
  unsigned int column() const { return _column; }
  char current_char() const { return _current_char; }
  char previous_char() const { return _previous_char; }
  const char* start() const { return _start; }
  unsigned int length() const { return _length; }
  const char* previous_start() const { return _prev_start; }
  unsigned int previous_length() const { return _prev_length; }
  const token_state_transition_t& get_token_state_transition() const { return transition; }
  parser_context_type_t get_context() const { return context; }
  bool is_integer_out_of_range() const { return _integer_out_of_range; }

  // True when the text ran out inside a token, an object or an array.
  bool is_unexpected_end() const {
    return _parse_error_code == kBadTransition && transition.successor == ts_incomplete;
  }

  operator const void*() const { return _parse_error_code != 0 ? this : nullptr; }

  // One line for messages, e.g. "unexpected character 'x' at line 1, column 3", or, for an
  // integer out of range, "integer 4294967296 outside the 32-bit range at line 1, column 6"
  // (the number's own position).
  std::string to_string() const;

 private:
  int _parse_error_code = 0;
  unsigned int _line = 0;
  unsigned int _column = 0;
  char _current_char = 0;
  char _previous_char = 0;
  const char* _start = nullptr;
  unsigned int _length = 0;
  const char* _prev_start = nullptr;
  unsigned int _prev_length = 0;
  token_state_transition_t transition{ts_none, ts_none};
  parser_context_type_t context = pc_unspecified;
  bool _integer_out_of_range = false;
};
