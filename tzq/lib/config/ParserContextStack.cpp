#include "lib/config/ParserContextStack.h"

bool ParserContextStack::put(const ParserContext& ctx) {
  if (size >= max_size) return false;
  ctxt_stack[size++] = ctx;
  return true;
}

bool ParserContextStack::push(ParserContext& ctx, ParserContext* /*unused*/) {
  if (size >= max_size) return false;
  // A string after a colon, or inside an array, is a value, not a member name.
  if (ctx.type == pc_attribute && (type_at(0) == pc_attribute || type_at(0) == pc_array)) {
    ctx.type = pc_value;
  }
  if (size == 0) {
    if (ctx.type != pc_object && ctx.type != pc_array) return false;
  } else if (!ParserContext::is_nestable_context(*top(), ctx)) {
    return false;
  }

  ParseEventHandler* h = parse_event_handler;
  switch (ctx.type) {
    case pc_object:
    case pc_array:
      if (depth >= kMaxDepth || size >= max_size) return false;
      if (h) {
        if (ctx.type == pc_object) {
          h->object_start(input, &ctx.token);
        } else {
          h->array_start(input, &ctx.token);
        }
      }
      ++depth;
      return put(ctx);
    case pc_attribute:
      if (h) h->new_attribute(input, &ctx.token);
      return put(ctx);
    case pc_value:
      if (h) h->new_value(input, &ctx.token);
      return put(ctx);
    case pc_assignment:
      return true;
    case pc_separator:
      return apply_separator(ctx);
    case pc_object_end:
      return apply_object_end(ctx);
    case pc_array_end:
      return apply_array_end(ctx);
    default:
      return false;
  }
}

bool ParserContextStack::apply_separator(ParserContext& ctx) {
  ParseEventHandler* h = parse_event_handler;
  const parser_context_type_t t = type_at(0);
  if (t == pc_object_end || t == pc_array_end) {
    // The closed container and its marker go; then its member name, if it was a member.
    const parser_context_type_t outer = type_at(2);
    if (outer == pc_attribute) {
      size -= 3;
      if (h) h->attribute_separator(input, &ctx.token);
      return true;
    }
    if (outer == pc_array) {
      size -= 2;
      if (h) h->array_elem_separator(input, &ctx.token);
      return true;
    }
    return false;
  }
  if (t == pc_value) {
    const parser_context_type_t below = type_at(1);
    if (below == pc_array) {
      size -= 1;
      if (h) h->array_elem_separator(input, &ctx.token);
      return true;
    }
    if (below == pc_attribute) {
      size -= 2;
      if (h) h->attribute_separator(input, &ctx.token);
      return true;
    }
  }
  return false;
}

bool ParserContextStack::apply_object_end(ParserContext& ctx) {
  // What the closing brace removes: nothing for an empty object; a member's value and name;
  // or a closed inner container, its marker and the member's name. Whatever is left on top
  // must be the object being closed.
  size_t drop = 0;
  switch (type_at(0)) {
    case pc_object: drop = 0; break;
    case pc_value: drop = type_at(1) == pc_attribute ? 2 : SIZE_MAX; break;
    case pc_object_end:
    case pc_array_end: drop = type_at(2) == pc_attribute ? 3 : SIZE_MAX; break;
    default: return false;
  }
  if (drop == SIZE_MAX || type_at(drop) != pc_object) return false;
  size -= drop;
  if (!put(ctx)) return false;
  --depth;
  if (size == 2) {  // the outermost object: it and its marker leave the stack
    size = 0;
    if (parse_event_handler) parse_event_handler->object_end(input, &ctx.token, true);
  } else {
    if (parse_event_handler) parse_event_handler->object_end(input, &ctx.token, false);
  }
  return true;
}

bool ParserContextStack::apply_array_end(ParserContext& ctx) {
  size_t drop = 0;
  switch (type_at(0)) {
    case pc_array: drop = 0; break;
    case pc_value: drop = 1; break;
    case pc_object_end:
    case pc_array_end: drop = 2; break;
    default: return false;
  }
  if (type_at(drop) != pc_array) return false;
  size -= drop;
  if (parse_event_handler) parse_event_handler->array_end(input, &ctx.token);
  if (!put(ctx)) return false;
  --depth;
  if (size == 2) size = 0;
  return true;
}
