/*
 * Reads a message source of UTF-16 units in two passes over one SmcReader, which takes its bytes
 * from memory or from a file piece by piece. smc_read_header collects the four header values and
 * rewinds, so smc_parse_messages starts again at the first unit and passes over the header lines
 * as comments. Both passes are table-driven: the state picks the row, the class of the unit picks
 * the column, and E refuses the source. Ids and texts go to the sink as they are completed, and
 * line follows the current position for error messages.
 */
#include "tools/msgcatgen/SmcParser.h"

#include <cstring>
#include <vector>

#include "common/charset/ConvertUTF.h"

bool SmcReader::fill() {
  if (eof_ || failed_) return false;
  if (fp_ == nullptr) {
    const size_t n = std::min(SMC_PIECE_BYTES, size_ - data_pos_);
    if (n > 0) std::memcpy(piece_, data_ + data_pos_, n);
    data_pos_ += n;
    have_ = n;
  } else {
    have_ = std::fread(piece_, 1, SMC_PIECE_BYTES, fp_);
    // The bytes read before the error are still handed out; the parser asks failed() once the
    // units run out.
    if (have_ < SMC_PIECE_BYTES && std::ferror(fp_)) failed_ = true;
  }
  pos_ = 0;
  // A short piece is the last one. A source that ends exactly on a piece boundary needs one more
  // fill, which gets 0 bytes and returns false.
  if (have_ < SMC_PIECE_BYTES) eof_ = true;
  return have_ > 0;
}

bool SmcReader::rewind() {
  have_ = pos_ = 0;
  eof_ = false;
  if (fp_ == nullptr) {
    data_pos_ = 0;
    return true;
  }
  failed_ = false;
  if (std::fseek(fp_, 0, SEEK_SET) != 0) {
    failed_ = true;
    return false;
  }
  // Seeking does not clear the stream's error flag, and fill would take the next short piece for a
  // read error.
  std::clearerr(fp_);
  return true;
}

bool smc_to_utf8(const std::u16string& units, std::string* out) {
  // A unit needs at most 3 bytes in UTF-8, and a surrogate pair 4 for its two units. The extra
  // byte keeps the buffer from being empty for an empty text.
  std::vector<UTF8> buf(units.size() * 3 + 1);
  const UTF16* src = reinterpret_cast<const UTF16*>(units.data());
  UTF8* dst = buf.data();
  size_t bytes = 0;
  if (ConvertUTF16toUTF8(&src, src + units.size(), &dst, buf.data() + buf.size(), &bytes) !=
      CVT_SOK) {
    return false;
  }
  out->assign(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(dst - buf.data()));
  return true;
}

namespace {

constexpr int E = -1;
constexpr char16_t kMark = 0xFEFF;
constexpr char16_t kSwappedMark = 0xFFFE;

bool is_mark(char16_t u) { return u == kMark || u == kSwappedMark; }

// Header parser: mark, other, line feed, blank, '#', '!', '='.
enum HeaderClass { H_MARK, H_OTHER, H_LF, H_BLANK, H_HASH, H_BANG, H_EQ };

HeaderClass header_class(char16_t u) {
  if (is_mark(u)) return H_MARK;
  switch (u) {
    case u'\n': return H_LF;
    case u' ': case u'\t': case u'\r': return H_BLANK;
    case u'#': return H_HASH;
    case u'!': return H_BANG;
    case u'=': return H_EQ;
    default: return H_OTHER;
  }
}

// "#!module=VZQ" and a line feed run through states 0, 3, 4, 5, 7, 9 and 2. A blank also ends a
// value, so in "a b" the b meets state 2 and is refused.
const int kHeaderTable[10][7] = {
    /* 0 file start    */ {1, E, 2, 2, 3, E, E},
    /* 1 after mark    */ {E, E, 2, 2, 3, E, E},
    /* 2 between lines */ {E, E, 2, 2, 3, E, E},
    /* 3 after '#'     */ {E, E, E, E, E, 4, E},
    /* 4 after "#!"    */ {E, 5, E, E, E, E, E},
    /* 5 in key        */ {E, 5, 6, 6, E, E, 7},
    /* 6 after key     */ {E, E, 6, 6, E, E, 7},
    /* 7 after '='     */ {E, 9, 8, 8, E, E, E},
    /* 8 before value  */ {E, 9, 8, 8, E, E, E},
    /* 9 in value      */ {E, 9, 2, 2, E, E, E},
};

enum Key { K_MODULE, K_LANGUAGE, K_VERSION, K_CATEGORY, K_NONE };

// Compares without regard to ASCII case. The names must stay in the order of enum Key, because the
// index is cast to it.
Key key_of(const std::u16string& key) {
  static const char* const names[] = {"module", "language", "version", "category"};
  for (int k = 0; k < 4; ++k) {
    const size_t n = std::strlen(names[k]);
    if (key.size() != n) continue;
    bool same = true;
    for (size_t i = 0; i < n && same; ++i) {
      char16_t c = key[i];
      if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
      same = c == static_cast<char16_t>(names[k][i]);
    }
    if (same) return static_cast<Key>(k);
  }
  return K_NONE;
}

// Decimal digits only, at least one; saturates at 0xFFFFFFFF.
bool decimal(const std::string& s, u32* out) {
  if (s.empty()) return false;
  u64 v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<u64>(c - '0');
    // Holding v at 2^32 keeps the next multiplication far from overflowing 64 bits, while the
    // remaining characters are still checked as digits.
    if (v > 0xFFFFFFFFull) v = 0x100000000ull;
  }
  *out = v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(v);
  return true;
}

bool store_value(Key key, const std::u16string& units, SmcHeader* h) {
  std::string v;
  // The limit counts UTF-8 bytes, not units.
  if (!smc_to_utf8(units, &v) || v.size() > SMC_HEADER_VALUE_MAX) return false;
  switch (key) {
    case K_MODULE: h->module = v; return true;
    case K_LANGUAGE: h->language = v; return true;
    case K_VERSION: {
      const size_t dot = v.find('.');
      if (dot == std::string::npos) return false;
      // "3.1" gives 3 and 1. "3.1.2" fails because the rest, "1.2", is not all digits, and ".5"
      // fails on its empty major part.
      if (!decimal(v.substr(0, dot), &h->major) || !decimal(v.substr(dot + 1), &h->minor)) {
        return false;
      }
      // A version the 32-bit fields cannot carry is refused rather than cut.
      return h->major != 0xFFFFFFFFu && h->minor != 0xFFFFFFFFu;
    }
    case K_CATEGORY: return decimal(v, &h->category);
    default: return false;
  }
}

// Message parser: mark, other, quote, '{', '}', blank, backslash, '#', line feed.
enum MessageClass { M_MARK, M_OTHER, M_QUOTE, M_OPEN, M_CLOSE, M_BLANK, M_BSLASH, M_HASH, M_LF };

MessageClass message_class(char16_t u) {
  if (is_mark(u)) return M_MARK;
  switch (u) {
    case u'"': return M_QUOTE;
    case u'{': return M_OPEN;
    case u'}': return M_CLOSE;
    case u' ': case u'\t': case u'\r': return M_BLANK;
    case u'\\': return M_BSLASH;
    case u'#': return M_HASH;
    case u'\n': return M_LF;
    default: return M_OTHER;
  }
}

constexpr int ESC = -2;
// For 7 {"a"} the states are 2, 3, 4, 6, 6, 7 and 0. Any ordinary unit may stand in an id, so
// judging whether it is a number is left to the sink. A text may run over line ends.
const int kMessageTable[11][9] = {
    /* 0 start          */ {0, 2, E, E, E, 1, E, 10, 1},
    /* 1 between        */ {E, 2, E, E, E, 1, E, 10, 1},
    /* 2 in id          */ {E, 2, E, 4, E, 3, E, E, 3},
    /* 3 after id       */ {E, E, E, 4, E, 3, E, E, 3},
    /* 4 after '{'      */ {E, E, 6, E, E, 5, E, E, 5},
    /* 5 before text    */ {E, E, 6, E, E, 5, E, E, 5},
    /* 6 in text        */ {E, 6, 7, 6, 6, 6, ESC, 6, 6},
    /* 7 after text     */ {E, E, E, E, 0, 8, E, E, 8},
    /* 8 before '}'     */ {E, E, E, E, 0, 8, E, E, 8},
    /* 9 (unused)       */ {E, E, E, E, E, E, E, E, E},
    /* 10 comment       */ {E, 10, 10, 10, 10, 10, 10, 10, 0},
};

}  // namespace

int smc_read_header(SmcReader* reader, SmcHeader* header, int* line) {
  *line = 1;
  // Filled locally and copied out only after the rewind has succeeded, so a failure leaves the
  // caller's header as it was.
  SmcHeader h;
  bool seen[4] = {};
  int values = 0;
  int state = 0;
  Key key = K_NONE;
  std::u16string token;
  char16_t u = 0;
  bool more = reader->next(&u);
  while (values < 4) {
    const int cls = more ? header_class(u) : -1;
    const int next = more ? kHeaderTable[state][cls] : E;
    if (more && next == E) return -1;
    // Leaving a key or a value completes it; the end of the source completes a value too.
    if (state == 5 && next != 5) {
      key = key_of(token);
      // K_NONE is tested first because it would index past the end of seen. A repeated key is
      // refused.
      if (key == K_NONE || seen[key]) return -1;
    }
    if (state == 9 && next != 9) {
      if (!store_value(key, token, &h)) return -1;
      seen[key] = true;
      if (++values == 4) break;
    }
    if (!more) return -1;
    if ((next == 5 || next == 9) && state != next) token.clear();
    if (next == 5 || next == 9) {
      // Longer than any key or than a value may be: refused when completed.
      if (token.size() <= SMC_HEADER_VALUE_MAX) token.push_back(u);
    }
    // Counted after the checks, so a line feed that is refused is reported on the line it ends.
    if (cls == H_LF) ++*line;
    state = next;
    more = reader->next(&u);
  }
  if (!reader->rewind()) return -1;
  *header = h;
  return 0;
}

SmcParseResult smc_parse_messages(SmcReader* reader, SmcMessageSink* sink, int* line) {
  *line = 1;
  int state = 0;
  std::u16string token;
  size_t units = 0;
  char16_t u = 0;
  while (reader->next(&u)) {
    const int cls = message_class(u);
    const int next = kMessageTable[state][cls];
    if (next == E) return SMC_PARSE_SYNTAX;
    if (next == ESC) {
      // The escaped unit belongs to the text whatever it is, and counts no line.
      char16_t escaped = 0;
      // Ending right after a backslash leaves state at 6, which is refused below unless a read
      // error is the cause.
      if (!reader->next(&escaped)) break;
      // The token keeps escapes unresolved: a\"b is stored as 4 units, and its quote does not end
      // the text.
      for (char16_t c : {u, escaped}) {
        if (token.size() < SMC_TOKEN_UNITS) token.push_back(c);
        ++units;
      }
      continue;
    }
    if (state == 2 && next != 2) {
      // Runs before the line is advanced, so an id ended by a line feed still gets its own line.
      if (!sink->on_id(token, *line)) return SMC_PARSE_STOPPED;
    }
    if (state == 6 && next == 7) {
      if (!sink->on_text(token, units, *line)) return SMC_PARSE_STOPPED;
    }
    if (next == 2) {
      if (state != 2) token.clear();
      // An id that is too long is refused here, whereas a text is cut to the limit.
      if (token.size() >= SMC_TOKEN_UNITS) return SMC_PARSE_SYNTAX;
      token.push_back(u);
    } else if (next == 6) {
      if (state != 6) {
        token.clear();
        units = 0;
      } else {
        // units goes on counting past the limit, so the sink can tell a cut text by units being
        // larger than the token.
        if (token.size() < SMC_TOKEN_UNITS) token.push_back(u);
        ++units;
      }
    }
    if (cls == M_LF) ++*line;
    state = next;
  }
  // Asked first, because a read error looks like the end of the source to the loop.
  if (reader->failed()) return SMC_PARSE_READ_ERROR;
  // A source that ends inside an entry is refused: its id would have no text.
  return state == 0 || state == 1 || state == 10 ? SMC_PARSE_OK : SMC_PARSE_SYNTAX;
}
