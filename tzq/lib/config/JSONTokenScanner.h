// The lexical layer of the JSON reader: splits a text into tokens and fixes the dialect.
//
// Strings may not span lines; escape sequences (\" \/ \\ \b \f \n \r \t and \uXXXX, with
// surrogate pairs) are checked here and decoded by whoever copies the string out; a number is
// an integer unless it has a fraction or an exponent, and an integer must fit in 32 bits; the
// only keywords are null, true and false. The scanner owns its text (new[]) from construction
// on. Not thread-safe; one scanner belongs to one parser.
#pragma once

#include <cstddef>

#include "lib/config/JSONToken.h"
#include "lib/config/ParseError.h"

class JSONTokenScanner {
 public:
  // Takes ownership of `data` (from new[]; null gives an empty text). The first NUL ends it.
  explicit JSONTokenScanner(char* data);
  ~JSONTokenScanner();

  JSONTokenScanner(const JSONTokenScanner&) = delete;
  JSONTokenScanner& operator=(const JSONTokenScanner&) = delete;

  // Back to the start of the text, nothing under way.
  void reset();

  // The next token. The result starts as {ts_incomplete, 0, 0}, or as a copy of
  // `*incomplete_token` when given. On a lexical error `parse_err` is filled and the position
  // stays on the offending character. At the end of the text the result is returned as it
  // stands: an empty token when nothing was under way, else the unfinished token (type
  // `ts_incomplete`, its start kept) with `token_under_way()` true.
  token_string_t get_next_token(token_string_t* incomplete_token, ParseError& parse_err);

  const char* inputbuf() const { return input; }
  size_t input_length() const { return input_size; }
  size_t line_number() const { return line_num; }
  // The character after the current one (NUL past the end).
  char lookahead() const { return current_pos + 1 < input_size ? input[current_pos + 1] : '\0'; }
  // The text ran out inside a string or a number.
  bool token_under_way() const { return current_toktype != ts_none; }

  static bool is_whitespace(char c) {
    return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
  }
  static bool is_escape_suffix(char c) {
    return c == '"' || c == '/' || c == '\\' || c == 'b' || c == 'f' || c == 'n' || c == 'r' ||
           c == 't';
  }
  static bool is_meta_numeric(char c) { return c == '+' || c == '-' || c == '.' || c == 'E' || c == 'e'; }
  // The one-character tokens.
  static bool is_json_special(char c) {
    return c == '{' || c == '}' || c == '[' || c == ']' || c == ':' || c == ',';
  }
  static const char* token_state_to_string(token_state_t state);
  // Whether the `length` characters at `text` (an optional minus sign, then digits) make an
  // integer that fits in 32 bits, as an integer token must.
  static bool fits_in_s32(const char* text, size_t length);
  static int json_min(int a, int b) { return a < b ? a : b; }

 private:
  // Number state bits.
  static constexpr char kNumMinus = 1;
  static constexpr char kNumFraction = 2;
  static constexpr char kNumExponent = 4;
  static constexpr char kNumExponentSign = 8;

  void consume() {
    last_char = input[current_pos];
    ++current_pos;
    ++col_num;
  }
  void fail(ParseError& parse_err, int code, bool with_chars);
  // One character inside a string; false after an error.
  bool scan_string_char(char c, token_string_t& result, bool& done, ParseError& parse_err);
  // The first position from `p` on that ends a run of ordinary string characters: '"', '\\',
  // a line feed, a form feed, or the end of the text.
  size_t run_end(size_t p) const;
  // Takes the characters from the current one up to run_end(to) as one run.
  void take_run(size_t to);
  // The rules for a \uXXXX sequence (and the second half of a surrogate pair).
  bool scan_unicode_char(char c, ParseError& parse_err);
  // Ends the number before the current character; false after an error.
  bool end_number(token_string_t& result, ParseError& parse_err);

  char* input;
  size_t input_size;
  size_t current_pos;
  size_t line_num;
  size_t col_num;
  token_state_t current_toktype;
  bool escape_seq;
  char last_char;
  char num_parse_state;
  size_t token_start;  // offset of the token under way
  // \uXXXX decoding: hex digits still expected, the code unit so far, a pending high
  // surrogate, and the two characters ('\' then 'u') expected before its low half.
  int hex_pending;
  unsigned int code_unit;
  unsigned int high_surrogate;
  int low_half_expected;
};
