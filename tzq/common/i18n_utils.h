// Text utilities of the catalog front end: printf-style specifier tests and counts, argument
// counting, backslash escapes, trimming, and the conversion of a command line to UTF-8.
// Plain functions on caller memory; thread-safe.
#pragma once

#include <cstddef>

#include "lib/platform/HXCTypes.h"

int i18n_is_standard_spec(char c);   // X c d i n o s u x
int i18n_is_width_spec(char c);      // a digit, '.' or '-'
int i18n_is_number(char c);
int i18n_is_numeric(const char* text);  // every character a digit; "" is, null is not
int i18n_has_standard_spec(const char* format);
int i18n_count_specifiers(const char* format);
int i18n_count_string_specifiers(const char* text);

int i18n_count_args(const char* a1, const char* a2 = nullptr, const char* a3 = nullptr,
                    const char* a4 = nullptr, const char* a5 = nullptr,
                    const char* a6 = nullptr);
int i18n_count_args2(const char* a1, const char* a2 = nullptr, const char* a3 = nullptr,
                     const char* a4 = nullptr, const char* a5 = nullptr,
                     const char* a6 = nullptr, const char* a7 = nullptr,
                     const char* a8 = nullptr, const char* a9 = nullptr,
                     const char* a10 = nullptr);
// Lengths of the leading non-null arguments, plus 1.
size_t i18n_get_args_len(const char* a1, const char* a2 = nullptr, const char* a3 = nullptr,
                         const char* a4 = nullptr, const char* a5 = nullptr,
                         const char* a6 = nullptr);

// The character an escape letter stands for, or 0. The script form knows backslash, b, f, n,
// r, t and c; for c, which stands for no character, it returns 'c'.
char i18n_get_esc_char(char c);
char i18n_get_script_esc_char(char c);
// Copies `source` resolving its escapes. Bytes written including the NUL; 0 when the source is
// not shorter than `size` or holds an unknown escape. A backslash at the very end is copied.
size_t i18n_insert_esc_chars(char* buffer, size_t size, const char* source);
size_t i18n_insert_script_esc_chars(char* buffer, size_t size, const char* source);

char* i18n_rtrim(char** text);             // in place; returns *text
const char* i18n_ltrim(const char* text);  // the text after leading white space
char* i18n_ltrim(char* text);
int i18n_is_white_spc(char c);             // blank, tab, newline, carriage return

const char* i18n_get_exename(const char* path);  // after the last '/' or '\\'

// Converts every argument from the system code set to UTF-8 into new texts (array form of
// the allocation). 0; -1 when a conversion fails (nothing handed out) and when the system
// code set is "utf8" (nothing converted).
s32 i18n_argv_to_utf8(int argc, char** argv, char** new_argv);

void i18n_hexdump(const char* text);

size_t i18n_hxcstrlcpy(char* dst, const char* src, size_t size);
size_t i18n_hxcstrlcat(char* dst, const char* src, size_t size);
