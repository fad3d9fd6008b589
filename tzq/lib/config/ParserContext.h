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
  static ParserContext create(const token_string_t& token) {
    ParserContext ctx;
    ctx.type = type_of(token.type);
    ctx.start = token.start;
    ctx.end = token.end;
    ctx.token = token;
    return ctx;
  }

  // Whether `child` may be applied while `parent` is on top of the stack.
  static bool is_nestable_context(const ParserContext& parent, const ParserContext& child) {
    if (parent.type < 0 || parent.type >= pc_max || child.type < 0 || child.type >= pc_max) return false;
    return context_nesting_table[child.type][parent.type] != 0;
  }

  // "object", "array", "attribute definition", "attribute value"; "" for the others.
  static const char* parser_context_to_string(parser_context_type_t type);

  parser_context_type_t type = pc_unspecified;
  size_t start = 0;  // offset of the token that opened it
  size_t end = 0;
  ParserContext* prev = nullptr;  // kept empty
  ParserContext* next = nullptr;  // kept empty
  token_string_t token{ts_none, 0, 0};

 private:
  // A table rather than a switch: the token kinds come in no order a branch could learn.
  static parser_context_type_t type_of(token_state_t kind) {
    constexpr parser_context_type_t kTypes[] = {
        pc_unspecified,  // ts_incomplete
        pc_unspecified,  // ts_none
        pc_unspecified,  // ts_start
        pc_attribute,    // ts_string
        pc_value,        // ts_numeric
        pc_object,       // ts_object_start
        pc_object_end,   // ts_object_end
        pc_array,        // ts_array_start
        pc_array_end,    // ts_array_end
        pc_assignment,   // ts_assignment
        pc_separator,    // ts_separator
        pc_value,        // ts_keyword
        pc_unspecified,  // ts_max
        pc_value,        // ts_integer
    };
    const unsigned at = static_cast<unsigned>(kind - ts_incomplete);
    return at < sizeof kTypes / sizeof kTypes[0] ? kTypes[at] : pc_unspecified;
  }

  // Row: the context to be applied; column: the context on top of the stack.
  static constexpr int context_nesting_table[pc_max][pc_max] = {
      //          obj arr attr val sep asg oend aend
      /* obj  */ {0, 1, 1, 0, 1, 1, 0, 0},
      /* arr  */ {0, 1, 1, 0, 1, 1, 0, 0},
      /* attr */ {1, 0, 0, 0, 1, 0, 0, 0},
      /* val  */ {0, 1, 1, 0, 1, 1, 0, 0},
      /* sep  */ {0, 0, 0, 1, 0, 0, 1, 1},
      /* asg  */ {0, 0, 1, 0, 0, 0, 0, 0},
      /* oend */ {1, 0, 0, 1, 0, 0, 1, 1},
      /* aend */ {0, 1, 0, 1, 0, 0, 1, 1},
  };
};
