// One entry of the JSON parser's context stack: what the token that created it opened or
// stands for (an object, an array, a member name, a value, or the marker of a closed
// container), and the nesting rule between two such entries.
#pragma once

#include <cstddef>

#include "lib/config/JSONToken.h"

enum parser_context_type_t {
  pc_unspecified = -1,
  pc_object = 0,
  pc_array = 1,
  pc_attribute = 2,
  pc_value = 3,
  pc_separator = 4,
  pc_assignment = 5,
  pc_object_end = 6,
  pc_array_end = 7,
  pc_max = 8,
};

class ParserContext {
 public:
  ParserContext() = default;

  // The context a token makes: a string is a member name (the stack turns it into a value
  // where one is expected), numbers and keywords values, brackets and braces containers or
  // their end markers.
  static ParserContext create(const token_string_t& token);

  // Whether `child` may be applied while `parent` is on top of the stack.
  static bool is_nestable_context(const ParserContext& parent, const ParserContext& child);

  // "object", "array", "attribute definition", "attribute value"; "" for the others.
  static const char* parser_context_to_string(parser_context_type_t type);

  parser_context_type_t type = pc_unspecified;
  size_t start = 0;  // offset of the token that opened it
  size_t end = 0;
  ParserContext* prev = nullptr;  // kept empty
  ParserContext* next = nullptr;  // kept empty
  token_string_t token{ts_none, 0, 0};
};
