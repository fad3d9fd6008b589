#include "lib/config/JSONParser.h"

#include <cstdint>
#include <cstring>

#include "lib/config/JSONEscape.h"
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

// Byte classes of the one-pass reading: blanks between tokens, and the bytes that end a number
// (a quote, a blank or a structural character).
struct ByteClasses {
  bool blank[256] = {};
  bool number_end[256] = {};
  constexpr ByteClasses() {
    for (const char c : {'\t', '\n', '\f', '\r', ' '}) blank[static_cast<unsigned char>(c)] = number_end[static_cast<unsigned char>(c)] = true;
    for (const char c : {'"', '{', '}', '[', ']', ':', ','}) number_end[static_cast<unsigned char>(c)] = true;
  }
};
constexpr ByteClasses kBytes;

inline bool is_blank(char c) { return kBytes.blank[static_cast<unsigned char>(c)]; }
inline bool is_digit(char c) { return static_cast<unsigned>(c - '0') < 10u; }
inline const char* skip_blanks(const char* p) {
  while (is_blank(*p)) ++p;
  return p;
}

// The hex digits of one \uXXXX code unit at `p`; -1 when one is not a hex digit.
inline long code_unit_at(const char* p) {
  long unit = 0;
  for (int i = 0; i < 4; ++i) {
    const int v = json_hex_digit(p[i]);
    if (v < 0) return -1;
    unit = unit * 16 + v;
  }
  return unit;
}

// The string whose opening quote is at `p`: the offset of its closing quote, or null when the
// token rules refuse it (or the text ends inside it). Runs of plain bytes are taken a word at
// a time; the rules are the scanner's: no line feed, no form feed after a carriage return, known
// escapes only, \uXXXX not 0 and surrogates paired.
inline const char* string_end(const char* p, const char* end) {
  ++p;
  for (;;) {
    while (p + 8 <= end) {
      uint64_t x;
      std::memcpy(&x, p, sizeof x);
      const uint64_t special = json_special_bytes(x, false);
      if (special != 0) {
        p += __builtin_ctzll(special) >> 3;
        break;
      }
      p += 8;
    }
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"') {
      if (p < end) return p;
      return nullptr;
    }
    if (c == '\\') {
      const char e = p[1];
      if (JSONTokenScanner::is_escape_suffix(e)) {
        p += 2;
        continue;
      }
      if (e != 'u') return nullptr;
      const long unit = code_unit_at(p + 2);
      if (unit <= 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return nullptr;
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        if (p[6] != '\\' || p[7] != 'u') return nullptr;
        const long low = code_unit_at(p + 8);
        if (low < 0xDC00 || low > 0xDFFF) return nullptr;
        p += 12;
      } else {
        p += 6;
      }
      continue;
    }
    if (c < 0x20) {
      if (c == '\0' || c == '\n' || (c == '\f' && p[-1] == '\r')) return nullptr;
    }
    ++p;
  }
}

// The number starting at `p` (a digit or '-'): the offset after it, or null when the token
// rules refuse it; `integer` tells an integer from a number with fraction or exponent. The
// rules are the scanner's, character by character.
inline const char* number_end(const char* p, bool& integer) {
  constexpr unsigned kFraction = 2, kExponent = 4, kExponentSign = 8;
  const char* const start = p;
  auto leading_zero = [](const char* at) {
    const char n = at[1];
    return at[0] == '0' && (is_digit(n) || n == '-' || n == '+');
  };
  if (leading_zero(p)) return nullptr;
  unsigned state = 0;
  char last = *p++;
  for (;; ++p) {
    const char c = *p;
    if (is_digit(c)) {
      if (last == '-' && leading_zero(p)) return nullptr;
    } else if (c == '-' || c == '+') {
      if ((state & (kExponent | kExponentSign)) != kExponent) return nullptr;
      state |= kExponentSign;
    } else if (c == '.') {
      if ((state & (kExponent | kFraction)) || !is_digit(last)) return nullptr;
      state |= kFraction;
    } else if (c == 'e' || c == 'E') {
      if (state & kExponent) return nullptr;
      state |= kExponent;
    } else {
      break;
    }
    last = c;
  }
  if (!kBytes.number_end[static_cast<unsigned char>(*p)] || JSONTokenScanner::is_meta_numeric(last)) return nullptr;
  integer = (state & (kFraction | kExponent)) == 0;
  if (integer && !JSONTokenScanner::fits_in_s32(start, static_cast<size_t>(p - start))) return nullptr;
  return p;
}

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

void JSONParser::reset() {
  scanner->reset();
  reading = Reading::kFresh;
}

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
  if (reading == Reading::kDone) return true;  // as the scanner at the end of the text answers
  if (reading == Reading::kFresh) {
    const bool read = parse_event_handler != nullptr ? read_document<true>() : read_document<false>();
    if (read) {
      reading = Reading::kDone;
      return true;
    }
    // The events up to the refused token are delivered; read again without them for the
    // failure record.
    reading = Reading::kByTokens;
    ParseEventHandler* const handler = parse_event_handler;
    parse_event_handler = nullptr;
    scanner->reset();
    const bool again = parse_tokens(pe);
    parse_event_handler = handler;
    return again;
  }
  return parse_tokens(pe);
}

// The token rules as a grammar: the first byte of every token decides, the open containers are
// a bit each (object or array) and nothing else of the context stack is needed: a member name
// is always followed by its colon and value, and a closed container leaves nothing behind.
template <bool kEvents>
bool JSONParser::read_document() {
  const char* const text = scanner->inputbuf();
  const char* const end = text + scanner->input_length();  // *end is the terminator
  ParseEventHandler* const h = parse_event_handler;
  uint32_t objects = 0;  // bit d: the container at depth d is an object
  unsigned depth = 0;
  token_string_t tok{ts_none, 0, 0};
  auto one = [&](token_state_t type, const char* at) {
    tok.type = type;
    tok.start = tok.end = static_cast<size_t>(at - text);
    return &tok;
  };
  auto span = [&](token_state_t type, const char* from, const char* last) {
    tok.type = type;
    tok.start = static_cast<size_t>(from - text);
    tok.end = static_cast<size_t>(last - text);
    return &tok;
  };
  const char* p = skip_blanks(text);
  if (p == end) return true;
  if (*p == '{') goto open_object;
  if (*p == '[') goto open_array;
  return false;

open_object:
  if (depth >= ParserContextStack::kMaxDepth) return false;
  objects |= 1u << depth;
  ++depth;
  if (kEvents) h->object_start(text, one(ts_object_start, p));
  p = skip_blanks(p + 1);
  if (*p == '}') goto close_object;
member_name:
  if (*p != '"') return false;
  {
    const char* q = string_end(p, end);
    if (q == nullptr) return false;
    if (kEvents) h->new_attribute(text, span(ts_string, p, q));
    p = skip_blanks(q + 1);
  }
  if (*p != ':') return false;
  p = skip_blanks(p + 1);
value:
  switch (*p) {
    case '"': {
      const char* q = string_end(p, end);
      if (q == nullptr) return false;
      if (kEvents) h->new_value(text, span(ts_string, p, q));
      p = q + 1;
      goto after_value;
    }
    case '{': goto open_object;
    case '[': goto open_array;
    case 'n':
    case 't':
    case 'f': {
      const char* keyword = *p == 'n' ? "null" : *p == 't' ? "true" : "false";
      const size_t n = *p == 'f' ? 5 : 4;
      if (static_cast<size_t>(end - p) < n || memcmp(p, keyword, n) != 0) return false;
      if (kEvents) h->new_value(text, span(ts_keyword, p, p + n - 1));
      p += n;
      goto after_value;
    }
    default: {
      if (!is_digit(*p) && *p != '-') return false;
      bool integer = false;
      const char* q = number_end(p, integer);
      if (q == nullptr) return false;
      if (kEvents) h->new_value(text, span(integer ? ts_integer : ts_numeric, p, q - 1));
      p = q;
      goto after_value;
    }
  }

open_array:
  if (depth >= ParserContextStack::kMaxDepth) return false;
  objects &= ~(1u << depth);
  ++depth;
  if (kEvents) h->array_start(text, one(ts_array_start, p));
  p = skip_blanks(p + 1);
  if (*p == ']') goto close_array;
  goto value;

after_value:
  p = skip_blanks(p);
  if ((objects >> (depth - 1)) & 1u) {
    if (*p == ',') {
      if (kEvents) h->attribute_separator(text, one(ts_separator, p));
      p = skip_blanks(p + 1);
      goto member_name;
    }
    if (*p == '}') goto close_object;
    return false;
  }
  if (*p == ',') {
    if (kEvents) h->array_elem_separator(text, one(ts_separator, p));
    p = skip_blanks(p + 1);
    goto value;
  }
  if (*p == ']') goto close_array;
  return false;

close_object:
  --depth;
  if (kEvents) h->object_end(text, one(ts_object_end, p), depth == 0);
  ++p;
  if (depth > 0) goto after_value;
  return skip_blanks(p) == end;

close_array:
  --depth;
  if (kEvents) h->array_end(text, one(ts_array_end, p));
  ++p;
  if (depth > 0) goto after_value;
  return skip_blanks(p) == end;
}

bool JSONParser::parse_tokens(ParseError& pe) {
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
