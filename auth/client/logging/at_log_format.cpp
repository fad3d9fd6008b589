// Message composition of the library log over the shared format scanner.
#include "client/logging/at_log_format.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <sys/types.h>

#include "client/common/at_alloc.h"
#include "lib/primitives/FormatScanner.h"
#include "qlnsat_errors.h"

namespace {

// One conversion of the format: where it stands and whether it is one at all.
struct Conv {
  FormatConversion c;
  size_t end = 0;  // one past its last byte
  bool unknown = false;
};

// A text that is no conversion covers the bytes the scanner took; when it took nothing after
// the '%' ("%P"), the character after the '%' goes with it.
size_t unknown_end(std::string_view fmt, const FormatConversion& c) {
  size_t end = c.offset + c.length;
  if (c.length == 1 && end < fmt.size()) ++end;
  return end;
}

constexpr size_t kMaxMessage = AT_LOG_MAX_MESSAGE;
// One past the bound, so that a field padded that far is cut and says so.
constexpr int kMaxField = AT_LOG_MAX_MESSAGE + 1;

// The conversion's text with a width or precision beyond the bound brought down to it, so that
// no field is padded further than a message may reach.
std::string clamp_spec(const std::string& spec) {
  size_t i = 1;
  while (i < spec.size() && std::strchr("-+ #0'I", spec[i]) != nullptr) ++i;
  std::string out = spec.substr(0, i);
  auto count = [&] {
    if (i < spec.size() && spec[i] == '*') {
      out += spec[i++];
      return;
    }
    const size_t start = i;
    while (i < spec.size() && spec[i] >= '0' && spec[i] <= '9') ++i;
    std::string digits = spec.substr(start, i - start);
    if (digits.size() > 5 || (!digits.empty() && std::stoi(digits) > kMaxField))
      digits = std::to_string(kMaxField);
    out += digits;
  };
  count();
  if (i < spec.size() && spec[i] == '.') {
    out += spec[i++];
    count();
  }
  out += spec.substr(i);
  return out;
}

int clamp_field(int v) {
  if (v > kMaxField) return kMaxField;
  if (v < -kMaxField) return -kMaxField;
  return v;
}

// snprintf of one conversion with its star arguments, appended to out.
template <typename T>
void append(std::string* out, const std::string& spec, int stars, int w, int p, T value) {
  char buf[256];
  int n;
  switch (stars) {
    case 0: n = std::snprintf(buf, sizeof buf, spec.c_str(), value); break;
    case 1: n = std::snprintf(buf, sizeof buf, spec.c_str(), w, value); break;
    default: n = std::snprintf(buf, sizeof buf, spec.c_str(), w, p, value); break;
  }
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof buf) {
    out->append(buf, static_cast<size_t>(n));
    return;
  }
  std::string big(static_cast<size_t>(n) + 1, '\0');
  switch (stars) {
    case 0: std::snprintf(big.data(), big.size(), spec.c_str(), value); break;
    case 1: std::snprintf(big.data(), big.size(), spec.c_str(), w, value); break;
    default: std::snprintf(big.data(), big.size(), spec.c_str(), w, p, value); break;
  }
  out->append(big.data(), static_cast<size_t>(n));
}

// The decimal text of v, as %d or %u give it.
template <typename T>
void append_decimal(std::string* out, T v) {
  char buf[24];
  char* end = buf + sizeof buf;
  char* p = end;
  using U = std::make_unsigned_t<T>;
  U u = v < 0 ? U(0) - static_cast<U>(v) : static_cast<U>(v);
  do {
    *--p = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (v < 0) *--p = '-';
  out->append(p, static_cast<size_t>(end - p));
}

// The plain forms ("%s", "%d", "%u" with neither flags, width, precision nor length), which
// most messages use, without going through snprintf; false for any other.
bool convert_plain(std::string* out, const FormatConversion& c, va_list* ap) {
  if (c.flags != 0 || c.width != FMT_ABSENT || c.precision != FMT_ABSENT ||
      c.length_modifier != FMT_LEN_NONE)
    return false;
  switch (c.conversion) {
    case 's': {
      const char* s = va_arg(*ap, const char*);
      if (s == nullptr || *s == '\0') s = "<null>";
      out->append(s);
      return true;
    }
    case 'd':
    case 'i':
      append_decimal(out, va_arg(*ap, int));
      return true;
    case 'u':
      append_decimal(out, va_arg(*ap, unsigned int));
      return true;
    default:
      return false;
  }
}

void convert(std::string* out, std::string_view fmt, const FormatConversion& c, va_list* ap) {
  if (convert_plain(out, c, ap)) return;
  const std::string spec = clamp_spec(std::string(fmt.substr(c.offset, c.length)));
  int stars = 0, w = 0, p = 0;
  if (c.width == FMT_STAR) {
    w = clamp_field(va_arg(*ap, int));
    stars++;
  }
  if (c.precision == FMT_STAR) {
    int v = clamp_field(va_arg(*ap, int));
    if (stars == 0) w = v; else p = v;
    stars++;
  }
  const FormatLength len = c.length_modifier;
  switch (c.conversion) {
    case '%':
      out->push_back('%');
      break;
    case 'd':
    case 'i':
      switch (len) {
        case FMT_LEN_L: append(out, spec, stars, w, p, va_arg(*ap, long)); break;
        case FMT_LEN_LL:
        case FMT_LEN_LONG_DOUBLE: append(out, spec, stars, w, p, va_arg(*ap, long long)); break;
        case FMT_LEN_J: append(out, spec, stars, w, p, va_arg(*ap, intmax_t)); break;
        case FMT_LEN_Z: append(out, spec, stars, w, p, va_arg(*ap, ssize_t)); break;
        case FMT_LEN_T: append(out, spec, stars, w, p, va_arg(*ap, ptrdiff_t)); break;
        default: append(out, spec, stars, w, p, va_arg(*ap, int)); break;
      }
      break;
    case 'o':
    case 'u':
    case 'x':
    case 'X':
      switch (len) {
        case FMT_LEN_L: append(out, spec, stars, w, p, va_arg(*ap, unsigned long)); break;
        case FMT_LEN_LL:
        case FMT_LEN_LONG_DOUBLE:
          append(out, spec, stars, w, p, va_arg(*ap, unsigned long long));
          break;
        case FMT_LEN_J: append(out, spec, stars, w, p, va_arg(*ap, uintmax_t)); break;
        case FMT_LEN_Z: append(out, spec, stars, w, p, va_arg(*ap, size_t)); break;
        case FMT_LEN_T: append(out, spec, stars, w, p, va_arg(*ap, ptrdiff_t)); break;
        default: append(out, spec, stars, w, p, va_arg(*ap, unsigned int)); break;
      }
      break;
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
    case 'a':
    case 'A':
      if (len == FMT_LEN_LONG_DOUBLE)
        append(out, spec, stars, w, p, va_arg(*ap, long double));
      else
        append(out, spec, stars, w, p, va_arg(*ap, double));
      break;
    case 'c':
      if (len == FMT_LEN_L)
        append(out, spec, stars, w, p, static_cast<wint_t>(va_arg(*ap, wint_t)));
      else
        append(out, spec, stars, w, p, va_arg(*ap, int));
      break;
    case 'C':
      append(out, spec.substr(0, spec.size() - 1) + "lc", stars, w, p,
             static_cast<wint_t>(va_arg(*ap, wint_t)));
      break;
    case 's':
      if (len == FMT_LEN_L) {
        const wchar_t* ws = va_arg(*ap, const wchar_t*);
        if (ws == nullptr || *ws == L'\0')
          append(out, spec.substr(0, spec.size() - 2) + "s", stars, w, p, "<null>");
        else
          append(out, spec, stars, w, p, ws);
      } else {
        const char* s = va_arg(*ap, const char*);
        append(out, spec, stars, w, p, (s == nullptr || *s == '\0') ? "<null>" : s);
      }
      break;
    case 'S': {
      const wchar_t* ws = va_arg(*ap, const wchar_t*);
      std::string base = spec.substr(0, spec.size() - 1);
      if (ws == nullptr || *ws == L'\0')
        append(out, base + "s", stars, w, p, "<null>");
      else
        append(out, base + "ls", stars, w, p, ws);
      break;
    }
    case 'p':
      append(out, spec, stars, w, p, va_arg(*ap, void*));
      break;
    case 'n':
      // Never stores through a pointer taken from a log call.
      (void)va_arg(*ap, void*);
      break;
    case 'm': {
      char buf[128];
#ifdef _WIN32
      out->append(strerror_s(buf, sizeof buf, errno) == 0 ? buf : "Unknown error");
#else
      out->append(strerror_r(errno, buf, sizeof buf));
#endif
      break;
    }
    default:
      break;
  }
}

// A message past the bound keeps its head and says it was cut.
void cut(std::string* out) {
  static const std::string mark = AT_LOG_CUT_MARK;
  if (out->size() <= kMaxMessage) return;
  out->resize(kMaxMessage - mark.size());
  out->append(mark);
}

// The characters the rules of compose look at in the text between conversions.
inline bool is_rule_char(char ch) { return ch == '\n' || ch == '(' || ch == ')' || ch == '|'; }

// The message per the log's rules; a format without conversions is taken as it stands.
int compose(std::string_view fmt, va_list ap, std::string* out) {
  Conv convs[AT_LOG_MAX_CONVERSIONS];
  int count = 0;
  FormatScanner scanner(fmt);
  FormatConversion c;
  while (scanner.next(&c)) {
    if (count == AT_LOG_MAX_CONVERSIONS) return QLNSAT_ERR_INVALIDARG;
    if (c.position != 0 || c.width_position != 0 || c.precision_position != 0)
      return QLNSAT_ERR_INVALIDARG;
    Conv& v = convs[count++];
    v.c = c;
    v.unknown = !c.valid();
    v.end = v.unknown ? unknown_end(fmt, c) : c.offset + c.length;
  }
  if (count == 0) {
    out->assign(fmt.substr(0, kMaxMessage + 1));
    cut(out);
    return 0;
  }
  va_list args;
  va_copy(args, ap);
  size_t pos = 0;
  bool last_unknown = false;
  for (int i = 0; i <= count; ++i) {
    const size_t lit_end = i < count ? convs[i].c.offset : fmt.size();
    const bool next_unknown = i < count && convs[i].unknown;
    for (size_t k = pos; k < lit_end; ++k) {
      // A run without the characters the rules below look at goes in whole.
      size_t run_end = k;
      while (run_end < lit_end && !is_rule_char(fmt[run_end])) ++run_end;
      if (run_end > k) {
        out->append(fmt.data() + k, run_end - k);
        k = run_end - 1;
        continue;
      }
      const char ch = fmt[k];
      if (ch == '\n') continue;
      if ((ch == '(' || ch == '|') && next_unknown) continue;
      if (ch == ')' && last_unknown) {
        // A bracketed prefix of unknown conversions at the start leaves no blank behind.
        if (out->empty() && k + 1 < lit_end && fmt[k + 1] == ' ') ++k;
        continue;
      }
      out->push_back(ch);
    }
    if (i == count || out->size() > kMaxMessage) break;
    if (!convs[i].unknown) convert(out, fmt, convs[i].c, &args);
    last_unknown = convs[i].unknown;
    pos = convs[i].end;
  }
  va_end(args);
  cut(out);
  return 0;
}

}  // namespace

extern "C" int at_log_make_message(const char* format, va_list ap, char** out, int* len) {
  if (out != nullptr) *out = nullptr;
  if (len != nullptr) *len = 0;
  if (format == nullptr || out == nullptr || len == nullptr) return QLNSAT_ERR_INVALIDARG;
  try {
    std::string text;
    text.reserve(256);
    int rc = compose(format, ap, &text);
    if (rc != 0) return rc;
    if (text.size() >= 0x7FFFFFFF) return QLNSAT_ERR_NOMEM;
    char* buf = static_cast<char*>(at_alloc(static_cast<int>(text.size()) + 1));
    if (buf == nullptr) return QLNSAT_ERR_NOMEM;
    std::memcpy(buf, text.data(), text.size());
    buf[text.size()] = '\0';
    *out = buf;
    *len = static_cast<int>(text.size());
    return 0;
  } catch (const std::bad_alloc&) {
    return QLNSAT_ERR_NOMEM;
  } catch (...) {
    return QLNSAT_ERR_NOMEM;
  }
}
