#include "lib/config/JSONParser.h"

#include <cstring>

#include "lib/config/ParserContextStack.h"

namespace {

// Row: the new token's kind; column: the previous token's kind (ts_start to ts_keyword).
constexpr int to_transition_table[10][10] = {
    //             start str num {  }  [  ]  :  ,  kw
    /* start  */ {1, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    /* string */ {0, 0, 0, 1, 0, 1, 0, 1, 1, 0},
    /* number */ {0, 0, 0, 0, 0, 1, 0, 1, 1, 0},
    /* {      */ {1, 0, 0, 0, 0, 1, 0, 1, 1, 0},
    /* }      */ {0, 1, 1, 1, 1, 0, 1, 0, 0, 1},
    /* [      */ {1, 0, 0, 0, 0, 1, 0, 1, 1, 0},
    /* ]      */ {0, 1, 1, 0, 1, 1, 1, 0, 0, 1},
    /* :      */ {0, 1, 0, 0, 0, 0, 0, 0, 0, 0},
    /* ,      */ {0, 1, 1, 0, 1, 0, 1, 0, 0, 1},
    /* kw     */ {0, 0, 0, 0, 0, 1, 0, 1, 1, 0},
};

int table_index(token_state_t t) {
  if (t == ts_integer) return ts_numeric;
  if (t < ts_start || t > ts_keyword) return -1;
  return t;
}

}  // namespace

JSONParser::JSONParser(char* input) : scanner(new JSONTokenScanner(input)), parse_event_handler(nullptr) {}

JSONParser::~JSONParser() { delete scanner; }

ParseEventHandler* JSONParser::set_event_handler(ParseEventHandler* handler) {
  ParseEventHandler* previous = parse_event_handler;
  parse_event_handler = handler;
  return previous;
}

void JSONParser::reset() { scanner->reset(); }

bool JSONParser::transition_exists(const token_string_t& prev, const token_string_t& cur) {
  const int row = table_index(cur.type);
  const int col = table_index(prev.type);
  if (row < 0 || col < 0) return false;
  return to_transition_table[row][col] != 0;
}

void JSONParser::fill_token_error(ParseError& pe, int code, const token_string_t& prev,
                                  const token_string_t& cur) const {
  const char* text = scanner->inputbuf();
  pe = ParseError(code, static_cast<unsigned int>(scanner->line_number()), 0);
  if (cur.type == ts_incomplete) {
    // The text ran out: the unfinished token, or nothing at the end of the text.
    const size_t from = scanner->token_under_way() ? cur.start : scanner->input_length();
    pe.set_start(text + from);
    pe.set_length(static_cast<unsigned int>(scanner->input_length() - from));
  } else {
    pe.set_start(text + cur.start);
    pe.set_length(static_cast<unsigned int>(cur.length()));
  }
  if (prev.type != ts_start) {
    pe.set_previous_start(text + prev.start);
    pe.set_previous_length(static_cast<unsigned int>(prev.length()));
  }
  pe.set_token_state_transition({prev.type, cur.type});
}

bool JSONParser::parse(ParseError& pe) {
  pe = ParseError();
  ParserContextStack stack(parse_event_handler, scanner->inputbuf());
  token_string_t prev{ts_start, 0, 0};
  ParseError scan_err;  // the scanner writes it only when it reports an error
  for (;;) {
    token_string_t tok = scanner->get_next_token(nullptr, scan_err);
    if (scan_err) {
      pe = scan_err;
      return false;
    }
    if (tok.type == ts_incomplete) {
      // End of the text: a success only when no token, object or array is left unfinished.
      if (!scanner->token_under_way() && stack.entries() == 0) return true;
      fill_token_error(pe, ParseError::kBadTransition, prev, tok);
      if (ParserContext* top = stack.top()) pe.set_context(top->type);
      return false;
    }
    if (!transition_exists(prev, tok)) {
      fill_token_error(pe, ParseError::kBadTransition, prev, tok);
      return false;
    }
    ParserContext ctx = ParserContext::create(tok);
    if (!stack.push(ctx)) {
      fill_token_error(pe, ParseError::kBadContext, prev, tok);
      if (ParserContext* top = stack.top()) pe.set_context(top->type);
      return false;
    }
    prev = tok;
  }
}

char* JSONParser::copy_range(const char* start, const char* end) {
  if (start == nullptr || end == nullptr) return nullptr;
  const size_t n = end >= start ? static_cast<size_t>(end - start) + 1 : 0;
  char* copy = new char[n + 1];
  memcpy(copy, start, n);
  copy[n] = '\0';
  return copy;
}

char* JSONParser::strip_quotes_and_copy(const char* value, int /*length*/) {
  if (value == nullptr) return nullptr;
  const size_t n = strlen(value);
  if (n < 2) {
    char* empty = new char[1];
    empty[0] = '\0';
    return empty;
  }
  return copy_range(value + 1, value + n - 2);
}
