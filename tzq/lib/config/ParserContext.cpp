#include "lib/config/ParserContext.h"

namespace {

// Row: the context to be applied; column: the context on top of the stack.
constexpr int context_nesting_table[pc_max][pc_max] = {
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

}  // namespace

ParserContext ParserContext::create(const token_string_t& token) {
  ParserContext ctx;
  switch (token.type) {
    case ts_string: ctx.type = pc_attribute; break;
    case ts_numeric:
    case ts_integer:
    case ts_keyword: ctx.type = pc_value; break;
    case ts_object_start: ctx.type = pc_object; break;
    case ts_object_end: ctx.type = pc_object_end; break;
    case ts_array_start: ctx.type = pc_array; break;
    case ts_array_end: ctx.type = pc_array_end; break;
    case ts_assignment: ctx.type = pc_assignment; break;
    case ts_separator: ctx.type = pc_separator; break;
    default: ctx.type = pc_unspecified; break;
  }
  ctx.start = token.start;
  ctx.end = token.end;
  ctx.token = token;
  return ctx;
}

bool ParserContext::is_nestable_context(const ParserContext& parent, const ParserContext& child) {
  if (parent.type < 0 || parent.type >= pc_max || child.type < 0 || child.type >= pc_max) return false;
  return context_nesting_table[child.type][parent.type] != 0;
}

const char* ParserContext::parser_context_to_string(parser_context_type_t type) {
  switch (type) {
    case pc_object: return "object";
    case pc_array: return "array";
    case pc_attribute: return "attribute definition";
    case pc_value: return "attribute value";
    default: return "";
  }
}
