// The JSON reader's syntax layer: drives the token scanner, checks each token against the one
// before it and against the open contexts, and reports the structure to a handler as events.
//
// Usual use: copy the text into a new[] array, construct the parser on it (the parser owns it
// from then on), `set_event_handler` with a `JSONDataExtractor`, `parse`, and on success take
// the result with `extract_data`. A parser reads its text once; `reset` rewinds it. Not
// thread-safe.
//
// A text is read in one pass over its bytes; only a text that breaks a rule is read again
// token by token (without events), so that its failure record is the one the token rules give.
#pragma once

#include "lib/config/JSONTokenScanner.h"
#include "lib/config/ParseError.h"
#include "lib/config/ParseEventHandler.h"

class JSONParser {
 public:
  // Takes ownership of `input` (from new[]); it is released with the parser.
  explicit JSONParser(char* input);
  ~JSONParser();

  JSONParser(const JSONParser&) = delete;
  JSONParser& operator=(const JSONParser&) = delete;

  // Sets the handler (not owned; may be null); returns the previous one.
  ParseEventHandler* set_event_handler(ParseEventHandler* handler);
  // Back to the start of the text.
  void reset();

  // True when the whole text was read without error: nothing but blanks, or one complete
  // object or array. Otherwise false with `pe` filled: a lexical error of the scanner (1 to
  // 5), a token that may not follow the previous one (6), a token that may not appear here or
  // nesting deeper than 20 (7). A text that ends inside a token, an object or an array is
  // error 6 ("unexpected end", `pe.is_unexpected_end()`). Events raised before an error stay
  // delivered.
  bool parse(ParseError& pe);

  // Whether token kind `cur` may follow `prev` (integers count as numbers).
  static bool transition_exists(const token_string_t& prev, const token_string_t& cur);

  // A new[] text holding the characters from `start` to `end` inclusive; null when either is
  // null.
  static char* copy_range(const char* start, const char* end);
  // A new[] text holding `value` without its first and last characters (`length` unused).
  static char* strip_quotes_and_copy(const char* value, int length);

 private:
  friend class JSONParserProbe;  // tests compare the two readings

  void fill_token_error(ParseError& pe, int code, const token_string_t& prev,
                        const token_string_t& cur) const;
  // Token by token from the scanner's position: the reading that fills the failure record.
  bool parse_tokens(ParseError& pe);
  // The whole text in one pass, raising the same events; false at the first token the token
  // rules refuse (the events before it raised), without saying why.
  template <bool kEvents>
  bool read_document();

  JSONTokenScanner* scanner;
  ParseEventHandler* parse_event_handler;
  // Where the reading stands: the text not yet read, read through, or read token by token
  // (after a failure, from where the scanner stopped).
  enum class Reading { kFresh, kDone, kByTokens } reading = Reading::kFresh;
};
