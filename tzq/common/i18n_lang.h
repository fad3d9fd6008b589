// The language and code set of the process (environment and locale), the table of language
// names with their two-letter codes, and the check that keeps a language name a plain name
// before it becomes part of a path.
//
// All functions are thread-safe; i18n_lang_get_system_codeset's buffer is per thread.
#pragma once

#include <cstddef>

#include "lib/platform/HXCTypes.h"

constexpr size_t I18N_LANG_TABLE_SIZE = 140;

struct i18n_lang_t {
  char _name[32];  // English name
  char _code[3];   // ISO 639 code (old edition)
};
// Sorted by name in byte order.
extern const i18n_lang_t i18n_lang_table[I18N_LANG_TABLE_SIZE];

// Into `buf`: HXCI18N_LANG when set ("en" when set but empty), else the system locale up to
// its first '_' ("en" when it has none). 0.
s32 i18n_determine_lang(char* buf, size_t size);

// New text (array form of the allocation; the caller releases it): the locale of all
// categories, or when that is missing or composite LC_MESSAGES, then LANG, then the LC_CTYPE
// locale; "en_US" for a missing, empty or "C" locale.
char* i18n_lang_get_system_locale();

// The code set after the last '.' of the system locale, else of the LC_CTYPE locale, else the
// default code set of the system locale, else "UTF-8".
const char* i18n_lang_get_system_codeset();

// The default code set of a locale name, or null (the shipped table is empty).
const char* i18n_lang_get_default_codeset(const char* locale);

// The two-letter code of an English language name (exact comparison), or null.
const char* i18n_lang_get_abrev(const char* name);

// 1 when `lang` may name a language directory: 1 to 63 letters, digits, '_', '-' and '.',
// not beginning with '.' and without "..". The same test guards catalog names read from an
// index file, which also become file names.
int i18n_lang_is_plain_name(const char* lang);
