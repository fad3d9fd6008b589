#include "lib/config/JSONEscape.h"

#include <cstdint>
#include <cstring>

#include "common/charset/ConvertUTF.h"
#include "lib/primitives/HXCStrBuffer.h"

namespace {

// 0 for a byte written as it is; otherwise the letter after the backslash ('u' for \u00XX).
constexpr char escape_letter(unsigned char c) {
  switch (c) {
    case '"': return '"';
    case '\\': return '\\';
    case '\b': return 'b';
    case '\f': return 'f';
    case '\n': return 'n';
    case '\r': return 'r';
    case '\t': return 't';
    default: return c < 0x20 ? 'u' : 0;
  }
}

struct EscapeTable {
  char letter[256];
  constexpr EscapeTable() : letter() {
    for (int c = 0; c < 256; ++c) letter[c] = escape_letter(static_cast<unsigned char>(c));
  }
};
constexpr EscapeTable kEscapes;

// True when none of the 8 bytes at `p` needs a look: no byte above 0x7F, below 0x20, '"' or
// '\\' (the bytes `escape_letter` maps to 0 below 0x80 are exactly the others).
inline bool plain8(const char* p) {
  uint64_t x;
  std::memcpy(&x, p, sizeof x);
  return json_special_bytes(x, true) == 0;
}

// Writes runs of plain bytes in one piece and each escape as a short sequence. `Sink` has
// put(const char*, size_t).
template <class Sink>
void escape_into(Sink& sink, const char* text, size_t length, const JsonEscapeOptions& opt = {}) {
  const char* hex = opt.lower_hex ? "0123456789abcdef" : "0123456789ABCDEF";
  const char* run = text;
  const char* end = text + length;
  for (const char* p = text; p < end; ++p) {
    if (!opt.escape_slash)
      while (end - p >= 8 && plain8(p)) p += 8;
    if (p == end) break;
    const unsigned char u = static_cast<unsigned char>(*p);
    if (u == '/' && opt.escape_slash) {
      if (p > run) sink.put(run, static_cast<size_t>(p - run));
      sink.put("\\/", 2);
      run = p + 1;
      continue;
    }
    if (u >= 0x80 && opt.raw_bytes) continue;
    if (u >= 0x80) {
      // Well-formed UTF-8 is written as it is; any other byte as the character of the same
      // value (its Latin-1 reading), so that the record is UTF-8 throughout.
      const int n = strictUTF8SequenceLength(reinterpret_cast<const UTF8*>(p),
                                             reinterpret_cast<const UTF8*>(end));
      if (n > 0) {
        p += n - 1;
        continue;
      }
      if (p > run) sink.put(run, static_cast<size_t>(p - run));
      const char seq[2] = {static_cast<char>(0xC0 | (u >> 6)), static_cast<char>(0x80 | (u & 0x3F))};
      sink.put(seq, 2);
      run = p + 1;
      continue;
    }
    const char letter = kEscapes.letter[u];
    if (letter == 0) continue;
    if (p > run) sink.put(run, static_cast<size_t>(p - run));
    if (letter == 'u') {
      const char seq[6] = {'\\', 'u', '0', '0', hex[u >> 4], hex[u & 0xF]};
      sink.put(seq, 6);
    } else {
      const char seq[2] = {'\\', letter};
      sink.put(seq, 2);
    }
    run = p + 1;
  }
  if (end > run) sink.put(run, static_cast<size_t>(end - run));
}

// For the text at `p` whose end is not known yet: how many of the 8 bytes at `p` come before
// the first that needs a look (a terminator counts as one), or -1 when the 8 bytes would
// leave the page `p` is in. Within the page they are readable even past the terminator; the
// first byte that needs a look is found exactly (borrows only run towards later bytes), so
// no byte after the terminator is ever used.
[[gnu::no_sanitize_address]] inline int plain_prefix_within_page(const char* p) {
  if ((reinterpret_cast<uintptr_t>(p) & 4095u) > 4096u - 8u) return -1;
  uint64_t x;
  __builtin_memcpy(&x, p, sizeof x);
  const uint64_t special = json_special_bytes(x, true);
  return special == 0 ? 8 : __builtin_ctzll(special) >> 3;
}

// escape_into for a terminated text, without measuring it first.
template <class Sink>
void escape_terminated_into(Sink& sink, const char* text) {
  const char* p = text;
  for (;;) {
    const int n = plain_prefix_within_page(p);
    if (n == 8) {
      p += 8;
      continue;
    }
    if (n > 0) p += n;
    const unsigned char u = static_cast<unsigned char>(*p);
    if (u == 0) break;
    if (u >= 0x80 || kEscapes.letter[u] != 0) {
      // The rest in the general way, from the first byte that needs a look.
      if (p > text) sink.put(text, static_cast<size_t>(p - text));
      escape_into(sink, p, std::strlen(p));
      return;
    }
    ++p;  // a plain byte at the end of a page
  }
  if (p > text) sink.put(text, static_cast<size_t>(p - text));
}

// As plain_prefix_within_page, with the 8 bytes read in `word`.
[[gnu::no_sanitize_address]] inline int plain_word_within_page(const char* p, uint64_t& word) {
  if ((reinterpret_cast<uintptr_t>(p) & 4095u) > 4096u - 8u) return -1;
  __builtin_memcpy(&word, p, sizeof word);
  const uint64_t special = json_special_bytes(word, true);
  return special == 0 ? 8 : __builtin_ctzll(special) >> 3;
}

// Copies the `n` (at most 8) bytes at `s` to `d` in two overlapping fixed-size moves: the
// pieces around a text are that short, and a call to copy them would cost more than they do.
inline void copy_short(char* d, const char* s, size_t n) {
  if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, s, 4);
    std::memcpy(&b, s + n - 4, 4);
    std::memcpy(d, &a, 4);
    std::memcpy(d + n - 4, &b, 4);
  } else if (n >= 2) {
    uint16_t a, b;
    std::memcpy(&a, s, 2);
    std::memcpy(&b, s + n - 2, 2);
    std::memcpy(d, &a, 2);
    std::memcpy(d + n - 2, &b, 2);
  } else if (n == 1) {
    *d = *s;
  }
}

struct BufferSink {
  HXCStrBuffer& out;
  void put(const char* p, size_t n) { out.append(p, p + n); }
};

struct StringSink {
  std::string& out;
  void put(const char* p, size_t n) { out.append(p, n); }
};

// The code unit of the four hex digits at `p` (which must have 4 characters), or -1.
long hex4(const char* p) {
  long v = 0;
  for (int i = 0; i < 4; ++i) {
    const int d = json_hex_digit(p[i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

char* put_utf8(char* out, unsigned long cp) {
  if (cp < 0x80) {
    *out++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out++ = static_cast<char>(0xC0 | (cp >> 6));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (cp >> 12));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (cp >> 18));
    *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

// Decodes the \u sequence at `p` (p[0] == '\\', p[1] == 'u') within `end`: the code point
// and the characters it spans, or 0 when it is not a valid, non-NUL sequence.
size_t decode_unicode(const char* p, const char* end, unsigned long& cp) {
  if (end - p < 6) return 0;
  const long unit = hex4(p + 2);
  if (unit <= 0) return 0;
  if (unit >= 0xDC00 && unit <= 0xDFFF) return 0;
  if (unit < 0xD800 || unit > 0xDBFF) {
    cp = static_cast<unsigned long>(unit);
    return 6;
  }
  if (end - p < 12 || p[6] != '\\' || p[7] != 'u') return 0;
  const long low = hex4(p + 8);
  if (low < 0xDC00 || low > 0xDFFF) return 0;
  cp = 0x10000 + ((static_cast<unsigned long>(unit) - 0xD800) << 10) + (static_cast<unsigned long>(low) - 0xDC00);
  return 12;
}

}  // namespace

int json_hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void json_escape_append(HXCStrBuffer& out, const char* text, size_t length) {
  if (text == nullptr) return;
  BufferSink sink{out};
  escape_into(sink, text, length);
}

void json_escape_append(HXCStrBuffer& out, const char* text) {
  if (text == nullptr) return;
  BufferSink sink{out};
  escape_terminated_into(sink, text);
}

void json_escape_between(HXCStrBuffer& out, std::string_view before, const char* text, std::string_view after) {
  // Written in pieces of up to kRoom bytes straight into the builder: each step stores the 8
  // bytes it read and keeps those before the first that needs a look, so a plain text is read
  // once and measured nowhere. From a byte that needs a look on, the text goes the general
  // way, which writes the same bytes. A builder that cannot give the room (its ceiling, its
  // flag, storage to grow) takes the three appends from the start, so a text cut at the
  // ceiling is cut where they would cut it.
  constexpr size_t kRoom = 256;
  const unsigned long start = out.size();
  // Only room the builder has: the appends copy a text that lies in the builder itself before
  // they free its old storage, and storage grown here would be freed under the writer. Where
  // the builder must grow, the appends grow it.
  auto room = [&out]() { return out.available() >= kRoom ? out.reserve(kRoom) : nullptr; };
  char* d = before.size() <= 8 && after.size() <= 8 ? room() : nullptr;
  const char* p = text;
  if (d != nullptr) {
    copy_short(d, before.data(), before.size());
    size_t w = before.size();
    bool plain = true;  // false: p points at the byte from which the general way goes on
    while (p != nullptr) {
      if (w + 8 + after.size() > kRoom) {
        out.commit(w);
        w = 0;
        d = room();
        if (d == nullptr) break;
      }
      uint64_t word;
      const int n = plain_word_within_page(p, word);
      if (n < 0) {  // the last bytes of a page, one at a time
        const unsigned char u = static_cast<unsigned char>(*p);
        if (u == 0) break;
        if (u >= 0x80 || kEscapes.letter[u] != 0) {
          plain = false;
          break;
        }
        d[w++] = static_cast<char>(u);
        ++p;
        continue;
      }
      std::memcpy(d + w, &word, sizeof word);
      w += static_cast<size_t>(n);
      p += n;
      if (n == 8) continue;
      plain = *p == '\0';
      break;
    }
    if (d != nullptr && plain) {
      copy_short(d + w, after.data(), after.size());
      out.commit(w + after.size());
      return;
    }
    if (d != nullptr) {
      out.commit(w);
      BufferSink sink{out};
      escape_into(sink, p, std::strlen(p));
      out.append(after.data(), after.data() + after.size());
      return;
    }
    out.shrink_to(start);
  }
  out.append(before.data(), before.data() + before.size());
  json_escape_append(out, text);
  out.append(after.data(), after.data() + after.size());
}

void json_quote_append(HXCStrBuffer& out, const char* text) { json_escape_between(out, "\"", text, "\""); }

std::string json_escape(std::string_view text, const JsonEscapeOptions& options) {
  std::string out;
  out.reserve(text.size());
  StringSink sink{out};
  escape_into(sink, text.data(), text.size(), options);
  return out;
}

std::string json_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  StringSink sink{out};
  escape_into(sink, text.data(), text.size());
  return out;
}

char* json_unescape_copy(const char* text, size_t length) {
  // Every escape sequence is longer than what it stands for, so the copy never grows.
  char* copy = new char[length + 1];
  if (text == nullptr) length = 0;
  const char* end = text + length;
  char* out = copy;
  const char* p = text;
  while (p < end) {
    const char* bs = static_cast<const char*>(memchr(p, '\\', static_cast<size_t>(end - p)));
    const char* stop = bs ? bs : end;
    memcpy(out, p, static_cast<size_t>(stop - p));
    out += stop - p;
    p = stop;
    if (bs == nullptr) break;
    if (end - p < 2) {  // a trailing backslash stays as written
      *out++ = *p++;
      continue;
    }
    char decoded = 0;
    switch (p[1]) {
      case '"': decoded = '"'; break;
      case '/': decoded = '/'; break;
      case '\\': decoded = '\\'; break;
      case 'b': decoded = '\b'; break;
      case 'f': decoded = '\f'; break;
      case 'n': decoded = '\n'; break;
      case 'r': decoded = '\r'; break;
      case 't': decoded = '\t'; break;
      case 'u': {
        unsigned long cp = 0;
        const size_t span = decode_unicode(p, end, cp);
        if (span != 0) {
          out = put_utf8(out, cp);
          p += span;
          continue;
        }
        break;
      }
      default: break;
    }
    if (decoded != 0) {
      *out++ = decoded;
      p += 2;
    } else {
      *out++ = *p++;  // not an escape: the backslash is kept and the next character read as text
    }
  }
  *out = '\0';
  return copy;
}
