/*
 * Expands the string conversions of a format and copies the rest through as literal text. One scan
 * of the format feeds both the formatting and the counting of arguments, so the two agree on which
 * argument a conversion means. The variants that take an argument list first scan for the highest
 * argument in use, read that many pointers, then format from the array. The result is cut to the
 * buffer without any error, and the returned size is that of the cut text.
 */
#include "common/i18n_format.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "lib/primitives/FormatScanner.h"

namespace {

// Bounded output that always leaves room for the NUL.
class Out {
 public:
  Out(char* buf, size_t size) : buf_(buf), size_(size) {}
  void put(const char* s, size_t n) {
    if (size_ == 0) return;
    // Cannot wrap, since len_ stays at or below size_ - 1. With size_ 6 and "abc" written the room
    // is 2, so "XYZ" is cut to "XY".
    const size_t room = size_ - 1 - len_;
    n = std::min(n, room);
    std::memcpy(buf_ + len_, s, n);
    len_ += n;
  }
  void fill(char c, size_t n) {
    if (size_ == 0) return;
    n = std::min(n, size_ - 1 - len_);
    std::memset(buf_ + len_, c, n);
    len_ += n;
  }
  size_t finish() {
    if (size_ == 0) return 0;
    buf_[len_] = '\0';
    return len_ + 1;
  }

 private:
  char* buf_;
  size_t size_;
  // Bytes written so far, without the NUL; at most size_ - 1, so that finish() has a place for it.
  size_t len_ = 0;
};

// A string conversion this formatter carries out: no '*' and no length modifier.
bool is_string_conversion(const FormatConversion& c) {
  return c.conversion == 's' && c.length_modifier == FMT_LEN_NONE && c.width != FMT_STAR &&
         c.precision != FMT_STAR;
}

void put_string(Out* out, const FormatConversion& c, const char* arg) {
  if (!arg) arg = "(null)";
  // With a precision at most that many bytes are read, so the text needs no NUL within them.
  size_t n = c.precision >= 0 ? strnlen(arg, static_cast<size_t>(c.precision)) : strlen(arg);
  const size_t width = c.width > 0 ? static_cast<size_t>(c.width) : 0;
  // The width counts bytes left after the precision has cut the text: "%5s" with "ab" gives 3
  // blanks.
  const size_t pad = width > n ? width - n : 0;
  if (!(c.flags & FMT_FLAG_MINUS)) out->fill(' ', pad);
  out->put(arg, n);
  if (c.flags & FMT_FLAG_MINUS) out->fill(' ', pad);
}

// Walks the string conversions of `format`, calling f(conversion, argument index) for each
// and g(literal text) for everything else.
template <typename OnString, typename OnLiteral>
void walk(const char* format, OnString on_string, OnLiteral on_literal) {
  const std::string_view f(format);
  FormatScanner scanner(f);
  FormatConversion c;
  size_t literal_from = 0;
  size_t next_seq = 0;
  while (scanner.next(&c)) {
    on_literal(f.substr(literal_from, c.offset - literal_from));
    if (c.conversion == '%' && c.length == 2) {
      on_literal(std::string_view("%"));
    } else if (is_string_conversion(c)) {
      // Positions count from 1. A conversion with a position leaves next_seq alone, and so does a
      // literal one: in "%d items in %s" the "%s" takes argument 0.
      const size_t index = c.position > 0 ? static_cast<size_t>(c.position - 1) : next_seq++;
      on_string(c, index, f.substr(c.offset, c.length));
    } else {
      on_literal(f.substr(c.offset, c.length));
    }
    literal_from = scanner.position();
  }
  on_literal(f.substr(literal_from));
}

}  // namespace

size_t i18n_format_args(char* buffer, size_t size, const char* format, const char* const* args,
                        size_t nargs, const char* missing) {
  Out out(buffer, size);
  if (!format) return out.finish();
  walk(
      format,
      [&](const FormatConversion& c, size_t index, std::string_view text) {
        if (index < nargs) {
          put_string(&out, c, args[index]);
        } else if (missing) {
          // The substitute goes through the same width and precision as a real argument.
          put_string(&out, c, missing);
        } else {
          out.put(text.data(), text.size());
        }
      },
      [&](std::string_view lit) { out.put(lit.data(), lit.size()); });
  return out.finish();
}

unsigned i18n_format_arg_mask(const char* format, bool* beyond) {
  unsigned mask = 0;
  bool past = false;
  if (format) {
    walk(
        format,
        [&](const FormatConversion&, size_t index, std::string_view) {
          if (index < static_cast<size_t>(I18N_MAX_FORMAT_ARGS)) {
            mask |= 1u << index;
          } else {
            past = true;
          }
        },
        [](std::string_view) {});
  }
  if (beyond) *beyond = past;
  return mask;
}

size_t i18n_format_msgv(char* buffer, size_t size, const char* format, va_list ap) {
  // Take from the list exactly the texts the conversions refer to, never more than the
  // limit: a conversion beyond it stays literal.
  size_t needed = 0;
  if (format) {
    walk(
        format,
        [&](const FormatConversion&, size_t index, std::string_view) {
          if (index < static_cast<size_t>(I18N_MAX_FORMAT_ARGS)) {
            // A list can be read only in order, so "%2$s" alone still needs two arguments.
            needed = std::max(needed, index + 1);
          }
        },
        [](std::string_view) {});
  }
  const char* args[I18N_MAX_FORMAT_ARGS] = {};
  va_list copy;
  // Reading from a copy leaves the caller's list where it was; the caller still ends its own.
  va_copy(copy, ap);
  for (size_t i = 0; i < needed; ++i) args[i] = va_arg(copy, const char*);
  va_end(copy);
  // As needed is at most the limit, "%11$s" has index 10, finds no argument and stays literal.
  return i18n_format_args(buffer, size, format, args, needed);
}

size_t i18n_format_msg(char* buffer, size_t size, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  const size_t n = i18n_format_msgv(buffer, size, format, ap);
  va_end(ap);
  return n;
}
