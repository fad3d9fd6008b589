/*
 * Scans, counts and rewrites message texts in the caller's memory. The character tests at the top
 * carry the specifier scanners: plain_spec_at recognizes one printf conversion at a given place,
 * and the counters walk a text with it or with a second scan for positional forms. Both escape
 * functions run through one copying loop and differ only in their table of letters. The argument
 * conversion is the one part that allocates, and its buffers pass to the caller.
 */
#include "common/i18n_utils.h"

#include <strings.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

#include "common/i18n_codes.h"
#include "common/i18n_conv.h"
#include "common/i18n_lang.h"
#include "lib/primitives/HXCString.h"

// strchr also finds the terminating NUL of its list. Without the first test, a '%' at the end of a
// text would pass for a conversion.
int i18n_is_standard_spec(char c) { return c != 0 && std::strchr("Xcdinosux", c) != nullptr; }

int i18n_is_width_spec(char c) { return i18n_is_number(c) || c == '.' || c == '-'; }

int i18n_is_number(char c) { return c >= '0' && c <= '9'; }

int i18n_is_numeric(const char* text) {
  if (!text) return 0;
  for (; *text; ++text) {
    if (!i18n_is_number(*text)) return 0;
  }
  return 1;
}

namespace {

// Length of a plain conversion ('%', width characters, conversion character) at `p`, or 0.
size_t plain_spec_at(const char* p) {
  if (*p != '%') return 0;
  const char* q = p + 1;
  while (i18n_is_width_spec(*q)) ++q;
  // "%-10.3s" gives 7. "%1$s" gives 0, because '$' is neither a width nor a conversion character.
  return i18n_is_standard_spec(*q) ? static_cast<size_t>(q + 1 - p) : 0;
}

}  // namespace

int i18n_has_standard_spec(const char* format) {
  if (!format) return 0;
  for (const char* p = format; *p; ++p) {
    if (plain_spec_at(p)) return 1;
  }
  return 0;
}

int i18n_count_specifiers(const char* format) {
  if (!format) return 0;
  int n = 0;
  // One plain conversion decides the kind for the whole text, and positional ones are then not
  // counted: "%s and %2$s" gives 1.
  if (i18n_has_standard_spec(format)) {
    for (const char* p = format; *p; ++p) {
      if (plain_spec_at(p)) ++n;
    }
    return n;
  }
  const char* p = format;
  while (*p) {
    if (*p != '%') {
      ++p;
      continue;
    }
    // Steps over the pair so that its second '%' cannot begin a specifier: "100%% %1$s" gives 1.
    if (p[1] == '%') {
      p += 2;
      continue;
    }
    const char* q = p + 1;
    while (i18n_is_number(*q)) ++q;
    if (*q == '$') ++q;
    while (i18n_is_width_spec(*q)) ++q;
    if (i18n_is_standard_spec(*q)) {
      ++n;
      p = q + 1;
    } else {
      // Moves on by one character only, so a specifier inside the rejected stretch is still found.
      ++p;
    }
  }
  return n;
}

int i18n_count_string_specifiers(const char* text) {
  if (!text) return 0;
  int n = 0;
  for (const char* p = text; (p = std::strstr(p, "%s")) != nullptr; p += 2) ++n;
  if (n) return n;
  const size_t len = std::strlen(text);
  // Positional forms count only when there is no "%s", and with a single character as position:
  // "%1$s" matches, "%12$s" does not. Starting at 2 keeps i - 2 inside the text.
  for (size_t i = 2; i + 1 < len; ++i) {
    if (text[i] == '$' && text[i + 1] == 's' && text[i - 2] == '%') ++n;
  }
  return n;
}

int i18n_count_args(const char* a1, const char* a2, const char* a3, const char* a4,
                    const char* a5, const char* a6) {
  return i18n_count_args2(a1, a2, a3, a4, a5, a6);
}

int i18n_count_args2(const char* a1, const char* a2, const char* a3, const char* a4,
                     const char* a5, const char* a6, const char* a7, const char* a8,
                     const char* a9, const char* a10) {
  const char* const a[] = {a1, a2, a3, a4, a5, a6, a7, a8, a9, a10};
  // Counting ends at the first null, whatever follows: "a", "b", null, "d" gives 2.
  int n = 0;
  while (n < 10 && a[n]) ++n;
  return n;
}

size_t i18n_get_args_len(const char* a1, const char* a2, const char* a3, const char* a4,
                         const char* a5, const char* a6) {
  const char* const a[] = {a1, a2, a3, a4, a5, a6};
  size_t len = 1;
  for (int i = 0; i < 6 && a[i]; ++i) len += std::strlen(a[i]);
  return len;
}

char i18n_get_esc_char(char c) {
  switch (c) {
    case '"': return '"';
    case '\'': return '\'';
    case '?': return '?';
    case '\\': return '\\';
    case 'a': return '\a';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    case 'v': return '\v';
    default: return 0;
  }
}

char i18n_get_script_esc_char(char c) {
  switch (c) {
    case '\\': return '\\';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    case 'c': return 'c';
    default: return 0;
  }
}

namespace {

size_t insert_escapes(char* buffer, size_t size, const char* source, bool script) {
  // An escape turns two characters into one or none, so the result is never longer than the
  // source. This one check therefore covers every write below.
  if (!buffer || !source || std::strlen(source) >= size) return 0;
  char* out = buffer;
  for (const char* p = source; *p; ++p) {
    if (*p != '\\' || p[1] == '\0') {
      *out++ = *p;
      continue;
    }
    ++p;
    const char c = script ? i18n_get_script_esc_char(*p) : i18n_get_esc_char(*p);
    // The buffer then holds an unterminated beginning, so a caller must look at the returned 0
    // before reading it.
    if (!c) return 0;
    if (script && *p == 'c') continue;  // "\c" stands for no character
    *out++ = c;
  }
  *out++ = '\0';
  return static_cast<size_t>(out - buffer);
}

}  // namespace

size_t i18n_insert_esc_chars(char* buffer, size_t size, const char* source) {
  return insert_escapes(buffer, size, source, false);
}

size_t i18n_insert_script_esc_chars(char* buffer, size_t size, const char* source) {
  return insert_escapes(buffer, size, source, true);
}

int i18n_is_white_spc(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

char* i18n_rtrim(char** text) {
  if (!text || !*text) return nullptr;
  size_t n = std::strlen(*text);
  while (n > 0 && i18n_is_white_spc((*text)[n - 1])) --n;
  (*text)[n] = '\0';
  return *text;
}

const char* i18n_ltrim(const char* text) {
  if (!text) return nullptr;
  while (i18n_is_white_spc(*text)) ++text;
  return text;
}

char* i18n_ltrim(char* text) {
  return const_cast<char*>(i18n_ltrim(static_cast<const char*>(text)));
}

const char* i18n_get_exename(const char* path) {
  if (!path) return nullptr;
  // Either separator ends a folder name: a path may come from either kind of system.
  const char* name = path;
  for (const char* p = path; *p; ++p) {
    if (*p == '/' || *p == '\\') name = p + 1;
  }
  return name;
}

s32 i18n_argv_to_utf8(int argc, char** argv, char** new_argv) {
  const char* codeset = i18n_lang_get_system_codeset();
  // Compares the name without regard to case, so just this spelling skips the conversion.
  if (strcasecmp(codeset, "utf8") == 0) return -1;
  for (int i = 0; i < argc; ++i) {
    // Grows by 2048 from 4096 to at most 16384 bytes. A result of 6000 bytes fails once and fits
    // in the second buffer of 6144.
    size_t cap = 4096;
    for (;;) {
      char* buf = new (std::nothrow) char[cap];
      // Set anew for each try, because the conversion receives its address and may change it.
      size_t size = cap;
      const s32 rc = buf ? i18n_conv_convert(codeset, "utf8", argv[i], buf, &size) : -1;
      if (rc == I18N_OK) {
        new_argv[i] = buf;
        break;
      }
      delete[] buf;
      if (rc == I18N_ETOOSMALL && cap < 16384) {
        cap += 2048;
        continue;
      }
      // Takes back the arguments already converted, so that after -1 the caller has nothing to
      // free.
      for (int j = 0; j < i; ++j) {
        delete[] new_argv[j];
        new_argv[j] = nullptr;
      }
      return -1;
    }
  }
  return 0;
}

void i18n_hexdump(const char* text) {
  if (text) {
    // Unsigned, so that the byte E9 prints as 0xe9 and not sign-extended.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
      std::printf("0x%x ", *p);
    }
  }
  std::printf("\n");
}

size_t i18n_hxcstrlcpy(char* dst, const char* src, size_t size) {
  // The called function takes an unsigned int. A larger size is capped, since a plain cast would
  // turn 4 GiB into 0.
  return hxcstrlcpy(dst, src, static_cast<unsigned int>(std::min<size_t>(size, UINT_MAX)));
}

size_t i18n_hxcstrlcat(char* dst, const char* src, size_t size) {
  return hxcstrlcat(dst, src, static_cast<unsigned int>(std::min<size_t>(size, UINT_MAX)));
}
