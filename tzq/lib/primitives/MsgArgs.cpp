#include "lib/primitives/MsgArgs.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <sys/types.h>
#include <type_traits>
#include <vector>
#include <wchar.h>

#include "lib/primitives/FormatScanner.h"
#ifdef _WIN32
#include "lib/primitives/HXCUtils.h"
#endif
#include "lib/primitives/MsgHeaders.h"
#include "lib/primitives/MsgStruct.h"

namespace {

// What one argument slot holds, by the C type it was passed as.
enum class ArgKind : uint8_t {
  NONE, INT, LONG, LLONG, INTMAX, SSIZE, PTRDIFF,
  UINT, ULONG, ULLONG, UINTMAX, SIZE,
  DOUBLE, LDOUBLE, CSTR, WSTR, WINT, PTR
};

struct ArgValue {
  ArgKind kind = ArgKind::NONE;
  union {
    long long i;
    unsigned long long u;
    double d;
    long double ld;
    const void* p;
    wint_t wc;
  };
  ArgValue() : u(0) {}
};

// Positions past this are not taken: no log statement has that many arguments, and the
// argument table stays small.
constexpr int kMaxPosition = 128;

ArgKind kind_of(const FormatConversion& c) {
  const FormatLength len = c.length_modifier;
  switch (c.conversion) {
    case 'd':
    case 'i':
      switch (len) {
        case FMT_LEN_L: return ArgKind::LONG;
        case FMT_LEN_LL:
        case FMT_LEN_LONG_DOUBLE: return ArgKind::LLONG;
        case FMT_LEN_J: return ArgKind::INTMAX;
        case FMT_LEN_Z: return ArgKind::SSIZE;
        case FMT_LEN_T: return ArgKind::PTRDIFF;
        default: return ArgKind::INT;  // hh and h arrive promoted to int
      }
    case 'o':
    case 'u':
    case 'x':
    case 'X':
      switch (len) {
        case FMT_LEN_L: return ArgKind::ULONG;
        case FMT_LEN_LL:
        case FMT_LEN_LONG_DOUBLE: return ArgKind::ULLONG;
        case FMT_LEN_J: return ArgKind::UINTMAX;
        case FMT_LEN_Z: return ArgKind::SIZE;
        case FMT_LEN_T: return ArgKind::PTRDIFF;
        default: return ArgKind::UINT;
      }
    case 'c': return len == FMT_LEN_L ? ArgKind::WINT : ArgKind::INT;
    case 'C': return ArgKind::WINT;
    case 's': return len == FMT_LEN_L ? ArgKind::WSTR : ArgKind::CSTR;
    case 'S': return ArgKind::WSTR;
    case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a': case 'A':
      return len == FMT_LEN_LONG_DOUBLE ? ArgKind::LDOUBLE : ArgKind::DOUBLE;
    case 'p':
    case 'n': return ArgKind::PTR;
    default: return ArgKind::NONE;  // '%', 'm' and broken conversions take nothing
  }
}

// How a wint_t arrives through "...": Windows' 16-bit one is promoted to int, and reading it
// as wint_t there is undefined (GCC makes it a trap).
using PassedWint = std::conditional_t<(sizeof(wint_t) < sizeof(int)), int, wint_t>;

ArgValue read_arg(ArgKind kind, va_list* ap) {
  ArgValue v;
  v.kind = kind;
  switch (kind) {
    case ArgKind::INT: v.i = va_arg(*ap, int); break;
    case ArgKind::LONG: v.i = va_arg(*ap, long); break;
    case ArgKind::LLONG: v.i = va_arg(*ap, long long); break;
    case ArgKind::INTMAX: v.i = va_arg(*ap, intmax_t); break;
    case ArgKind::SSIZE: v.i = va_arg(*ap, ssize_t); break;
    case ArgKind::PTRDIFF: v.i = va_arg(*ap, ptrdiff_t); break;
    case ArgKind::UINT: v.u = va_arg(*ap, unsigned int); break;
    case ArgKind::ULONG: v.u = va_arg(*ap, unsigned long); break;
    case ArgKind::ULLONG: v.u = va_arg(*ap, unsigned long long); break;
    case ArgKind::UINTMAX: v.u = va_arg(*ap, uintmax_t); break;
    case ArgKind::SIZE: v.u = va_arg(*ap, size_t); break;
    case ArgKind::DOUBLE: v.d = va_arg(*ap, double); break;
    case ArgKind::LDOUBLE: v.ld = va_arg(*ap, long double); break;
    case ArgKind::CSTR:
    case ArgKind::WSTR:
    case ArgKind::PTR: v.p = va_arg(*ap, const void*); break;
    case ArgKind::WINT: v.wc = static_cast<wint_t>(va_arg(*ap, PassedWint)); break;
    case ArgKind::NONE: break;
  }
  return v;
}

// The conversion rebuilt without positions, '*' standing for a width or precision that is
// passed as an int beside the value.
void make_spec(const FormatConversion& c, ArgKind kind, bool has_width, bool has_precision,
               char* spec) {
  char* s = spec;
  *s++ = '%';
  if (c.flags & FMT_FLAG_MINUS) *s++ = '-';
  if (c.flags & FMT_FLAG_PLUS) *s++ = '+';
  if (c.flags & FMT_FLAG_SPACE) *s++ = ' ';
  if (c.flags & FMT_FLAG_HASH) *s++ = '#';
  if (c.flags & FMT_FLAG_ZERO) *s++ = '0';
  if (c.flags & FMT_FLAG_GROUP) *s++ = '\'';
  if (has_width) *s++ = '*';
  if (has_precision) {
    *s++ = '.';
    *s++ = '*';
  }
  const char* lm = "";
  char conv = c.conversion;
  switch (kind) {
    case ArgKind::INT:
    case ArgKind::UINT:
      lm = c.length_modifier == FMT_LEN_HH ? "hh" : c.length_modifier == FMT_LEN_H ? "h" : "";
      break;
    case ArgKind::LONG:
    case ArgKind::ULONG: lm = "l"; break;
    case ArgKind::LLONG:
    case ArgKind::ULLONG: lm = "ll"; break;
    case ArgKind::INTMAX:
    case ArgKind::UINTMAX: lm = "j"; break;
    case ArgKind::SSIZE:
    case ArgKind::SIZE: lm = "z"; break;
    case ArgKind::PTRDIFF: lm = "t"; break;
    case ArgKind::LDOUBLE: lm = "L"; break;
    case ArgKind::WINT: lm = "l"; conv = 'c'; break;
    case ArgKind::WSTR: lm = "l"; conv = 's'; break;
    default: break;
  }
  while (*lm) *s++ = *lm++;
  *s++ = conv;
  *s = '\0';
}

template <class T>
int emit(char* out, const char* spec, bool hw, int w, bool hp, int p, T v) {
  const size_t n = MsgArgs::kArgTextSize;
  if (hw && hp) return snprintf(out, n, spec, w, p, v);
  if (hw) return snprintf(out, n, spec, w, v);
  if (hp) return snprintf(out, n, spec, p, v);
  return snprintf(out, n, spec, v);
}

// The decimal digits of `u` at the end of `end`, preceded by '-' when `negative`; returns the
// first character written.
char* decimal(char* end, unsigned long long u, bool negative) {
  char* s = end;
  do {
    *--s = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (negative) *--s = '-';
  return s;
}

// Writes the decimal text of `u` (after '-' when `negative`) with its terminator to `out`;
// returns its length.
int put_decimal(char* out, unsigned long long u, bool negative) {
  char digits[24];
  char* end = digits + sizeof digits;
  const char* s = decimal(end, u, negative);
  const size_t len = static_cast<size_t>(end - s);
  std::memcpy(out, s, len);
  out[len] = '\0';
  return static_cast<int>(len);
}

// The plain forms most log arguments take ("%s", "%d", "%u" and their long forms with no
// flag, width or precision), written without the C library's format machinery: the same
// bytes snprintf would write. -1 when the conversion is not one of them.
int format_plain(char* out, const FormatConversion& c, const ArgValue& v) {
  constexpr size_t n = MsgArgs::kArgTextSize;
  switch (v.kind) {
    case ArgKind::CSTR: {
      if (c.conversion != 's' || v.p == nullptr) return -1;
      const char* text = static_cast<const char*>(v.p);
      const size_t len = strnlen(text, n - 1);
      std::memcpy(out, text, len);
      out[len] = '\0';
      return static_cast<int>(len);
    }
    case ArgKind::INT:
    case ArgKind::LONG:
    case ArgKind::LLONG: {
      if (c.conversion != 'd' && c.conversion != 'i') return -1;
      if (v.kind == ArgKind::INT && c.length_modifier != FMT_LEN_NONE) return -1;  // hh, h
      long long i = v.kind == ArgKind::INT ? static_cast<int>(v.i) : v.kind == ArgKind::LONG
                                                                         ? static_cast<long>(v.i)
                                                                         : v.i;
      const unsigned long long u =
          i < 0 ? 0ull - static_cast<unsigned long long>(i) : static_cast<unsigned long long>(i);
      return put_decimal(out, u, i < 0);
    }
    case ArgKind::UINT:
    case ArgKind::ULONG:
    case ArgKind::ULLONG: {
      if (c.conversion != 'u') return -1;
      if (v.kind == ArgKind::UINT && c.length_modifier != FMT_LEN_NONE) return -1;
      const unsigned long long u = v.kind == ArgKind::UINT    ? static_cast<unsigned int>(v.u)
                                   : v.kind == ArgKind::ULONG ? static_cast<unsigned long>(v.u)
                                                              : v.u;
      return put_decimal(out, u, false);
    }
    default: return -1;
  }
}

int format_one(char* out, const FormatConversion& c, const ArgValue& v, bool hw, int w, bool hp,
               int p) {
  if (!hw && !hp && c.flags == 0) {
    const int n = format_plain(out, c, v);
    if (n >= 0) return n;
  }
  char spec[32];
  make_spec(c, v.kind, hw, hp, spec);
  switch (v.kind) {
    case ArgKind::INT: return emit(out, spec, hw, w, hp, p, static_cast<int>(v.i));
    case ArgKind::LONG: return emit(out, spec, hw, w, hp, p, static_cast<long>(v.i));
    case ArgKind::LLONG: return emit(out, spec, hw, w, hp, p, v.i);
    case ArgKind::INTMAX: return emit(out, spec, hw, w, hp, p, static_cast<intmax_t>(v.i));
    case ArgKind::SSIZE: return emit(out, spec, hw, w, hp, p, static_cast<ssize_t>(v.i));
    case ArgKind::PTRDIFF: return emit(out, spec, hw, w, hp, p, static_cast<ptrdiff_t>(v.i));
    case ArgKind::UINT: return emit(out, spec, hw, w, hp, p, static_cast<unsigned int>(v.u));
    case ArgKind::ULONG: return emit(out, spec, hw, w, hp, p, static_cast<unsigned long>(v.u));
    case ArgKind::ULLONG: return emit(out, spec, hw, w, hp, p, v.u);
    case ArgKind::UINTMAX: return emit(out, spec, hw, w, hp, p, static_cast<uintmax_t>(v.u));
    case ArgKind::SIZE: return emit(out, spec, hw, w, hp, p, static_cast<size_t>(v.u));
    case ArgKind::DOUBLE: return emit(out, spec, hw, w, hp, p, v.d);
    case ArgKind::LDOUBLE: return emit(out, spec, hw, w, hp, p, v.ld);
    case ArgKind::CSTR: return emit(out, spec, hw, w, hp, p, static_cast<const char*>(v.p));
    case ArgKind::WSTR: return emit(out, spec, hw, w, hp, p, static_cast<const wchar_t*>(v.p));
    case ArgKind::WINT: return emit(out, spec, hw, w, hp, p, v.wc);
    case ArgKind::PTR: return emit(out, spec, hw, w, hp, p, v.p);
    case ArgKind::NONE: break;
  }
  return -1;
}

// Appends one argument text; a conversion the C library refuses still gives a (empty) text so
// that later texts keep their places.
void append_text(MsgStruct* msgp, const FormatConversion& c, const ArgValue& v, bool hw, int w,
                 bool hp, int p) {
  if (c.conversion == 'n') return;  // not an argument to show, and never written through
  char text[MsgArgs::kArgTextSize];
  if (format_one(text, c, v, hw, w, hp, p) < 0) text[0] = '\0';
  msgp->append_elem(MSGID_ARGS, static_cast<const char*>(text), 0);
}

// How a dialect of formats reads a conversion's argument and shows it: the C library's
// narrow one, or (on Windows) that of UTF-16 formats.
using KindOf = ArgKind (*)(const FormatConversion&);
using AppendText = void (*)(MsgStruct*, const FormatConversion&, const ArgValue&, bool, int, bool,
                            int);
struct Dialect {
  KindOf kind_of;
  AppendText append;
};
constexpr Dialect kNarrow = {kind_of, append_text};

bool takes_argument(const FormatConversion& c, KindOf kinds = kind_of) {
  return c.valid() && kinds(c) != ArgKind::NONE;
}

void sequential(MsgStruct* msgp, std::string_view format, va_list* ap, const Dialect& d) {
  FormatScanner scanner{format};
  FormatConversion c;
  while (scanner.next(&c)) {
    if (!takes_argument(c, d.kind_of)) continue;
    const bool hw = c.width != FMT_ABSENT;
    const bool hp = c.precision != FMT_ABSENT;
    int w = c.width, p = c.precision;
    if (c.width == FMT_STAR) w = va_arg(*ap, int);
    if (c.precision == FMT_STAR) p = va_arg(*ap, int);
    const ArgValue v = read_arg(d.kind_of(c), ap);
    d.append(msgp, c, v, hw, w, hp, p);
  }
}

void positional(MsgStruct* msgp, const std::vector<FormatConversion>& convs, va_list* ap,
                const Dialect& d) {
  ArgKind kinds[kMaxPosition + 1] = {};
  auto claim = [&](int pos, ArgKind k) {
    if (pos < 1 || pos > kMaxPosition) return false;
    if (kinds[pos] == ArgKind::NONE) kinds[pos] = k;
    return kinds[pos] == k;
  };
  // Which conversions can be shown: every slot they use has a position and one type.
  std::vector<bool> usable(convs.size(), false);
  for (size_t i = 0; i < convs.size(); ++i) {
    const FormatConversion& c = convs[i];
    if (!takes_argument(c, d.kind_of) || c.position == 0) continue;
    bool ok = claim(c.position, d.kind_of(c));
    if (c.width == FMT_STAR) ok = claim(c.width_position, ArgKind::INT) && ok;
    if (c.precision == FMT_STAR) ok = claim(c.precision_position, ArgKind::INT) && ok;
    usable[i] = ok;
  }
  // Arguments can only be read in order, so reading stops at the first unused position.
  ArgValue values[kMaxPosition + 1];
  int read = 0;
  while (read < kMaxPosition && kinds[read + 1] != ArgKind::NONE) {
    ++read;
    values[read] = read_arg(kinds[read], ap);
  }
  auto have = [&](int pos) { return pos >= 1 && pos <= read; };
  for (size_t i = 0; i < convs.size(); ++i) {
    const FormatConversion& c = convs[i];
    if (!usable[i] || !have(c.position)) continue;
    const bool hw = c.width != FMT_ABSENT;
    const bool hp = c.precision != FMT_ABSENT;
    int w = c.width, p = c.precision;
    if (c.width == FMT_STAR) {
      if (!have(c.width_position)) continue;
      w = static_cast<int>(values[c.width_position].i);
    }
    if (c.precision == FMT_STAR) {
      if (!have(c.precision_position)) continue;
      p = static_cast<int>(values[c.precision_position].i);
    }
    d.append(msgp, c, values[c.position], hw, w, hp, p);
  }
}

void all_texts(MsgStruct* msgp, std::string_view format, va_list inarg_ptr, const Dialect& d) {
  // Arguments are read in order, so a format with positions must be known whole first.
  bool any_position = false;
  {
    FormatScanner scanner{format};
    FormatConversion c;
    while (!any_position && scanner.next(&c))
      any_position = takes_argument(c, d.kind_of) && c.position != 0;
  }
  va_list ap;
  va_copy(ap, inarg_ptr);
  if (any_position) {
    std::vector<FormatConversion> convs;
    FormatScanner scanner{format};
    FormatConversion c;
    while (scanner.next(&c)) convs.push_back(c);
    positional(msgp, convs, &ap, d);
  } else {
    sequential(msgp, format, &ap, d);
  }
  va_end(ap);
}

#ifdef _WIN32
// UTF-16 formats as Windows' wide printf reads them: 's' and 'c' are UTF-16 unless 'h' makes
// them narrow ('S' and 'C' the other way round); the rest as in narrow formats ('h' with an
// integer conversion a 16-bit value).
ArgKind wide_kind_of(const FormatConversion& c) {
  const bool h = c.length_modifier == FMT_LEN_H;
  const bool l = c.length_modifier == FMT_LEN_L;
  switch (c.conversion) {
    case 's': return h ? ArgKind::CSTR : ArgKind::WSTR;
    case 'S': return l ? ArgKind::WSTR : ArgKind::CSTR;
    case 'c': return h ? ArgKind::INT : ArgKind::WINT;
    case 'C': return l ? ArgKind::WINT : ArgKind::INT;
    default: return kind_of(c);
  }
}

// UTF-16 units of one argument text, terminator included.
constexpr size_t kWideTextSize = 8192;

template <class T>
int wemit(wchar_t* out, const wchar_t* spec, bool hw, int w, bool hp, int p, T v) {
  if (hw && hp) return swprintf(out, kWideTextSize, spec, w, p, v);
  if (hw) return swprintf(out, kWideTextSize, spec, w, v);
  if (hp) return swprintf(out, kWideTextSize, spec, p, v);
  return swprintf(out, kWideTextSize, spec, v);
}

// One argument text formatted as UTF-16 and kept as UTF-8. Narrow texts and characters are
// taken as UTF-8 and widened first, so that every text goes through "%ls" and "%lc", which
// both of Windows' printf families read alike.
void append_wide_text(MsgStruct* msgp, const FormatConversion& c, const ArgValue& v, bool hw,
                      int w, bool hp, int p) {
  if (c.conversion == 'n') return;  // not an argument to show, and never written through
  ArgValue arg = v;
  wchar_t* widened = nullptr;
  if (v.kind == ArgKind::CSTR) {
    arg.kind = ArgKind::WSTR;
    if (v.p != nullptr) {
      widened = HXCUtils::utf8_to_wchar(static_cast<const char*>(v.p), -1);
      arg.p = widened != nullptr ? widened : L"";
    }
  } else if (v.kind == ArgKind::INT && (c.conversion == 'c' || c.conversion == 'C')) {
    arg.kind = ArgKind::WINT;
    arg.wc = static_cast<wint_t>(static_cast<unsigned char>(v.i));
  }
  char spec[32];
  make_spec(c, arg.kind, hw, hp, spec);
  wchar_t wspec[32];
  for (size_t i = 0; i < sizeof spec; ++i) {
    wspec[i] = static_cast<unsigned char>(spec[i]);
    if (spec[i] == '\0') break;
  }
  wchar_t text[kWideTextSize];
  int n = -1;
  switch (arg.kind) {
    case ArgKind::INT: n = wemit(text, wspec, hw, w, hp, p, static_cast<int>(arg.i)); break;
    case ArgKind::LONG: n = wemit(text, wspec, hw, w, hp, p, static_cast<long>(arg.i)); break;
    case ArgKind::LLONG: n = wemit(text, wspec, hw, w, hp, p, arg.i); break;
    case ArgKind::INTMAX: n = wemit(text, wspec, hw, w, hp, p, static_cast<intmax_t>(arg.i)); break;
    case ArgKind::SSIZE: n = wemit(text, wspec, hw, w, hp, p, static_cast<ssize_t>(arg.i)); break;
    case ArgKind::PTRDIFF: n = wemit(text, wspec, hw, w, hp, p, static_cast<ptrdiff_t>(arg.i)); break;
    case ArgKind::UINT: n = wemit(text, wspec, hw, w, hp, p, static_cast<unsigned int>(arg.u)); break;
    case ArgKind::ULONG: n = wemit(text, wspec, hw, w, hp, p, static_cast<unsigned long>(arg.u)); break;
    case ArgKind::ULLONG: n = wemit(text, wspec, hw, w, hp, p, arg.u); break;
    case ArgKind::UINTMAX: n = wemit(text, wspec, hw, w, hp, p, static_cast<uintmax_t>(arg.u)); break;
    case ArgKind::SIZE: n = wemit(text, wspec, hw, w, hp, p, static_cast<size_t>(arg.u)); break;
    case ArgKind::DOUBLE: n = wemit(text, wspec, hw, w, hp, p, arg.d); break;
    case ArgKind::LDOUBLE: n = wemit(text, wspec, hw, w, hp, p, arg.ld); break;
    case ArgKind::WSTR: n = wemit(text, wspec, hw, w, hp, p, static_cast<const wchar_t*>(arg.p)); break;
    case ArgKind::WINT: n = wemit(text, wspec, hw, w, hp, p, arg.wc); break;
    case ArgKind::PTR: n = wemit(text, wspec, hw, w, hp, p, arg.p); break;
    case ArgKind::CSTR:
    case ArgKind::NONE: break;
  }
  delete[] widened;
  // A conversion the library refuses, or one longer than the room, still gives a (empty)
  // text so that later texts keep their places.
  if (n < 0) text[0] = L'\0';
  // A text that does not convert whole (a lone surrogate of an argument) keeps what does,
  // with the converter's warning: an argument never stops the process.
  char* utf8 = HXCUtils::wchar_to_utf8(text, -1);
  msgp->append_elem(MSGID_ARGS, static_cast<const char*>(utf8 != nullptr ? utf8 : ""), 0);
  delete[] utf8;
}

constexpr Dialect kWide = {wide_kind_of, append_wide_text};
#endif

}  // namespace

MsgStruct* MsgArgs::to_msgstruct(const char* frmtp, va_list inarg_ptr, MsgStruct* msgp) {
  if (msgp == nullptr) msgp = mk_ipm_msg(0);
  if (frmtp == nullptr) return msgp;
  all_texts(msgp, frmtp, inarg_ptr, kNarrow);
  return msgp;
}

#ifdef _WIN32
MsgStruct* MsgArgs::to_msgstruct(const wchar_t* frmtp, va_list inarg_ptr, MsgStruct* msgp) {
  if (msgp == nullptr) msgp = mk_ipm_msg(0);
  if (frmtp == nullptr) return msgp;
  // The conversions are ASCII, so the UTF-8 form of the format scans as the format itself.
  char* format = HXCUtils::wchar_to_utf8(frmtp, -1);
  if (format != nullptr) all_texts(msgp, format, inarg_ptr, kWide);
  delete[] format;
  return msgp;
}
#endif

bool MsgArgs::to_text_and_msgstruct(const char* frmtp, va_list inarg_ptr, MsgStruct* msgp,
                                    int text_size) {
  constexpr size_t kMaxText = 4096;
  if (frmtp == nullptr || msgp == nullptr || text_size <= 0 ||
      static_cast<size_t>(text_size) > kMaxText)
    return false;
  // The argument texts (each with its terminator) wait here until the text is added before
  // them; a format with more or longer arguments than this takes the general way.
  constexpr int kMaxArgs = 16;
  constexpr size_t kArena = 2048;
  char arena[kArena];
  size_t used = 0;
  size_t starts[kMaxArgs];
  int nargs = 0;

  // The text, cut where vsnprintf would cut it.
  char text[kMaxText];
  const size_t cap = static_cast<size_t>(text_size) - 1;
  size_t len = 0;
  auto add = [&](const char* p, size_t n) {
    if (n > cap - len) n = cap - len;
    std::memcpy(text + len, p, n);
    len += n;
  };

  const std::string_view format(frmtp);
  FormatScanner scanner{format};
  FormatConversion c;
  size_t from = 0;
  va_list ap;
  va_copy(ap, inarg_ptr);
  bool ok = true;
  while (ok && scanner.next(&c)) {
    add(frmtp + from, c.offset - from);
    from = scanner.position();
    if (!c.valid() || c.position != 0 || c.conversion == 'n' || c.conversion == 'm' ||
        c.conversion == '%') {
      ok = c.valid() && c.conversion == '%' && c.length == 2;
      if (ok) add("%", 1);
      continue;
    }
    const ArgKind kind = kind_of(c);
    if (kind == ArgKind::NONE || nargs == kMaxArgs) {
      ok = false;
      break;
    }
    const bool hw = c.width != FMT_ABSENT;
    const bool hp = c.precision != FMT_ABSENT;
    int w = c.width, p = c.precision;
    if (c.width == FMT_STAR) w = va_arg(ap, int);
    if (c.precision == FMT_STAR) p = va_arg(ap, int);
    const ArgValue v = read_arg(kind, &ap);
    char* one = arena + used;
    char wide[kArgTextSize];
    const int n = format_one(wide, c, v, hw, w, hp, p);
    // A text the library refused or cut, one holding a zero byte, or one beyond the room
    // left is left to the general way.
    if (n < 0 || static_cast<size_t>(n) >= kArena - used ||
        std::memchr(wide, '\0', static_cast<size_t>(n)) != nullptr) {
      ok = false;
      break;
    }
    std::memcpy(one, wide, static_cast<size_t>(n) + 1);
    starts[nargs++] = used;
    used += static_cast<size_t>(n) + 1;
    add(one, static_cast<size_t>(n));
  }
  va_end(ap);
  if (!ok) return false;
  add(frmtp + from, format.size() - from);
  text[len] = '\0';
  msgp->add_elem(MSGID_TEXT, static_cast<const char*>(text), 0);
  for (int i = 0; i < nargs; ++i)
    msgp->append_elem(MSGID_ARGS, static_cast<const char*>(arena + starts[i]), 0);
  return true;
}
