/*
 * Gives the display wording for a context kind; separators, assignments, end markers and
 * unspecified yield "".
 */
#include "lib/config/ParserContext.h"

const char* ParserContext::parser_context_to_string(parser_context_type_t type) {
  switch (type) {
    case pc_object: return "object";
    case pc_array: return "array";
    case pc_attribute: return "attribute definition";
    case pc_value: return "attribute value";
    default: return "";
  }
}
