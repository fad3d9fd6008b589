// What the JSON parser reports while it reads: the structure of the text as events. Every
// event receives the whole text and the token that caused it (offsets index into `input`).
// A handler is used by one parser at a time.
#pragma once

#include "lib/config/JSONToken.h"

class ParseEventHandler {
 public:
  virtual ~ParseEventHandler() = default;

  virtual void object_start(const char* input, token_string_t* token) = 0;
  // `top_level`: the closed object was the outermost value of the text.
  virtual void object_end(const char* input, token_string_t* token, bool top_level) = 0;
  virtual void attribute_separator(const char* input, token_string_t* token) = 0;
  virtual void array_start(const char* input, token_string_t* token) = 0;
  virtual void array_end(const char* input, token_string_t* token) = 0;
  virtual void array_elem_separator(const char* input, token_string_t* token) = 0;
  // A member name (a string token, quotes included).
  virtual void new_attribute(const char* input, token_string_t* token) = 0;
  // A scalar value: a string, an integer, a number with fraction or exponent, or a keyword.
  virtual void new_value(const char* input, token_string_t* token) = 0;
};
