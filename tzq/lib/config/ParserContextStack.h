// The open contexts of the JSON parser: which containers are open, whether a member name or a
// value is pending, and the marker of a container just closed. Applying a token's context
// checks it against the nesting rules and raises the handler's events.
//
// At most `kMaxDepth` objects and arrays may be open at once. Not thread-safe; one stack
// belongs to one parse.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/config/ParseEventHandler.h"
#include "lib/config/ParserContext.h"

class ParserContextStack {
 public:
  // Open objects and arrays, one inside the other.
  static constexpr size_t kMaxDepth = 20;
  // Per open container at most a pending member name besides it, and at the innermost place
  // a value or a closed container with its marker.
  static constexpr size_t kMaxEntries = 2 * kMaxDepth + 4;

  ParserContextStack(ParseEventHandler* handler, const char* text)
      : size(0), max_size(kMaxEntries), depth(0), parse_event_handler(handler), input(text) {}

  // Applies `ctx` (its type may become a value where a string stands for one). False when
  // the context may not appear here or the nesting limit is reached. `unused` is not read.
  bool push(ParserContext& ctx, ParserContext* unused = nullptr);
  ParserContext* top() { return size > 0 ? &ctxt_stack[size - 1] : nullptr; }
  void pop() {
    if (size > 0) --size;
  }
  size_t entries() const { return size; }
  // Objects and arrays open now.
  size_t open_containers() const { return depth; }

 private:
  parser_context_type_t type_at(size_t from_top) const {
    return from_top < size ? ctxt_stack[size - 1 - from_top].type : pc_unspecified;
  }
  bool put(const ParserContext& ctx);
  bool apply_separator(ParserContext& ctx);
  bool apply_object_end(ParserContext& ctx);
  bool apply_array_end(ParserContext& ctx);

  ParserContext ctxt_stack[kMaxEntries];
  size_t size;
  size_t max_size;
  size_t depth;
  ParseEventHandler* parse_event_handler;
  const char* input;
};
