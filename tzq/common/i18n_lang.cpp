/*
 * Finds the language and code set of the process from environment variables and the C locale, and
 * checks names before they go into paths. The language comes from a variable when that is set,
 * otherwise from the front part of the system locale, which the name table may turn into a code.
 * The code set lookup starts from the same system locale and falls back step by step to a fixed
 * value. The system locale is handed over as a new array, so both users here release it once they
 * have copied what they need.
 */
#include "common/i18n_lang.h"

#include <clocale>
#include <cstring>
#include <string>

#include "common/i18n_platform.h"
#include "common/i18n_utils.h"

// The lookup is a binary search, so a new row must keep the byte order of the names, and
// I18N_LANG_TABLE_SIZE must grow with it: too large a size would leave empty rows at the end, out
// of order. Two names may share a code, as "Bangla" and "Bengali" do.
const i18n_lang_t i18n_lang_table[I18N_LANG_TABLE_SIZE] = {
    {"Abkhazian", "ab"}, {"Afan", "om"}, {"Afar", "aa"}, {"Afrikaans", "af"}, {"Albanian", "sq"},
    {"Amharic", "am"}, {"Arabic", "ar"}, {"Armenian", "hy"}, {"Assamese", "as"},
    {"Aymara", "ay"}, {"Azerbaijani", "az"}, {"Bangla", "bn"}, {"Bashkir", "ba"},
    {"Basque", "eu"}, {"Belarusian", "be"}, {"Bengali", "bn"}, {"Bhutani", "dz"},
    {"Bihari", "bh"}, {"Bislama", "bi"}, {"Breton", "br"}, {"Bulgarian", "bg"},
    {"Burmese", "my"}, {"Cambodian", "km"}, {"Catalan", "ca"}, {"Chinese", "zh"},
    {"Corsican", "co"}, {"Croatian", "hr"}, {"Czech", "cs"}, {"Danish", "da"}, {"Dutch", "nl"},
    {"English", "en"}, {"Esperanto", "eo"}, {"Estonian", "et"}, {"Faeroese", "fo"},
    {"Fiji", "fj"}, {"Finnish", "fi"}, {"French", "fr"}, {"Frisian", "fy"}, {"Galician", "gl"},
    {"Georgian", "ka"}, {"German", "de"}, {"Greek", "el"}, {"Greenlandic", "kl"},
    {"Guarani", "gn"}, {"Gujarati", "gu"}, {"Hausa", "ha"}, {"Hebrew", "iw"}, {"Hindi", "hi"},
    {"Hungarian", "hu"}, {"Icelandic", "is"}, {"Indonesian", "in"}, {"Interlingua", "ia"},
    {"Interlingue", "ie"}, {"Inupiak", "ik"}, {"Irish", "ga"}, {"Italian", "it"},
    {"Japanese", "ja"}, {"Javanese", "jw"}, {"Kannada", "kn"}, {"Kashmiri", "ks"},
    {"Kazakh", "kk"}, {"Kinyarwanda", "rw"}, {"Kirghiz", "ky"}, {"Kirundi", "rn"},
    {"Korean", "ko"}, {"Kurdish", "ku"}, {"Laothian", "lo"}, {"Latin", "la"}, {"Latvian", "lv"},
    {"Lettish", "lv"}, {"Lingala", "ln"}, {"Lithuanian", "lt"}, {"Macedonian", "mk"},
    {"Malagasy", "mg"}, {"Malay", "ms"}, {"Malayalam", "ml"}, {"Maltese", "mt"}, {"Maori", "mi"},
    {"Marathi", "mr"}, {"Moldavian", "mo"}, {"Mongolian", "mn"}, {"Nauru", "na"},
    {"Nepali", "ne"}, {"Norwegian", "no"}, {"Occitan", "oc"}, {"Oriya", "or"}, {"Oromo", "om"},
    {"Pashto", "ps"}, {"Persian", "fa"}, {"Polish", "pl"}, {"Portuguese", "pt"},
    {"Punjabi", "pa"}, {"Pushto", "ps"}, {"Quechua", "qu"}, {"Rhaeto-Romance", "rm"},
    {"Romanian", "ro"}, {"Russian", "ru"}, {"Samoan", "sm"}, {"Sangro", "sg"},
    {"Sanskrit", "sa"}, {"Scots Gaelic", "gd"}, {"Serbian", "sr"}, {"Serbo-Croatian", "sh"},
    {"Sesotho", "st"}, {"Setswana", "tn"}, {"Shona", "sn"}, {"Sindhi", "sd"},
    {"Singhalese", "si"}, {"Siswati", "ss"}, {"Slovak", "sk"}, {"Slovenian", "sl"},
    {"Somali", "so"}, {"Spanish", "es"}, {"Sudanese", "su"}, {"Swahili", "sw"},
    {"Swedish", "sv"}, {"Tagalog", "tl"}, {"Tajik", "tg"}, {"Tamil", "ta"}, {"Tatar", "tt"},
    {"Telugu", "te"}, {"Thai", "th"}, {"Tibetan", "bo"}, {"Tigrinya", "ti"}, {"Tonga", "to"},
    {"Tsonga", "ts"}, {"Turkish", "tr"}, {"Turkmen", "tk"}, {"Twi", "tw"}, {"Ukrainian", "uk"},
    {"Urdu", "ur"}, {"Uzbek", "uz"}, {"Vietnamese", "vi"}, {"Volapuk", "vo"}, {"Welsh", "cy"},
    {"Wolof", "wo"}, {"Xhosa", "xh"}, {"Yiddish", "ji"}, {"Yoruba", "yo"}, {"Zulu", "zu"},
};

namespace {

struct default_codeset_t {
  char _locale[32];
  char _codeset[32];
};
// Locales whose names carry no code set, with the code set they use; ends at an empty row.
// None is needed on the systems supported.
const default_codeset_t kDefaultCodesets[] = {{"", ""}};

constexpr size_t kEnvSize = 1024;

// True also for a variable that is set but empty; `out` is left alone when it is unset, so callers
// can try one name after another.
bool getenv_string(const char* name, std::string* out) {
  char buf[kEnvSize];
  if (i18n_getenv(name, buf, sizeof buf) != 0) return false;
  *out = buf;
  return true;
}

void copy_out(char* buf, size_t size, const char* text) {
  if (buf && size) i18n_hxcstrlcpy(buf, text, size);
}

}  // namespace

s32 i18n_determine_lang(char* buf, size_t size) {
  std::string lang;
  if (getenv_string("HXCI18N_LANG", &lang)) {
    copy_out(buf, size, lang.empty() ? "en" : lang.c_str());
    return 0;
  }
  char* locale = i18n_lang_get_system_locale();
  // "ja_JP.UTF-8" names the language by its code; a Windows locale such as
  // "Japanese_Japan.932" by its name in words, which the language table turns into the code.
  const size_t end = std::strcspn(locale, "_ ");
  // A locale without a separator, such as "C.UTF-8", names no language and gives "en".
  if (locale[end] != '\0' && end > 0) {
    lang.assign(locale, end);
    // A code such as "ja" is not a name in the table, so the lookup gives null and the text stays
    // as it is.
    if (const char* code = i18n_lang_get_abrev(lang.c_str())) lang = code;
  } else {
    lang = "en";
  }
  delete[] locale;
  copy_out(buf, size, lang.c_str());
  return 0;
}

char* i18n_lang_get_system_locale() {
  std::string result;
  const char* all = std::setlocale(LC_ALL, nullptr);
  // A ';' marks a composite name, given when the categories differ; it cannot serve as one locale.
  if (all && !std::strchr(all, ';')) {
    // The first variable that is set ends the search, even when empty; the empty text then becomes
    // "en_US" below.
    result = all;
  } else if (!getenv_string("LC_MESSAGES", &result) && !getenv_string("LANG", &result)) {
    const char* ctype = std::setlocale(LC_CTYPE, nullptr);
    result = ctype ? ctype : "";
  }
  // "C.UTF-8" passes unchanged, since its second character is neither the end nor a blank.
  if (result.empty() || result == "C" || (result[0] == 'C' && result[1] == ' ')) {
    result = "en_US";
  }
  char* text = new char[result.size() + 1];
  std::memcpy(text, result.c_str(), result.size() + 1);
  return text;
}

const char* i18n_lang_get_system_codeset() {
  // Per thread, so that concurrent callers never see each other's half-written text.
  thread_local char codeset[512];
  char* locale = i18n_lang_get_system_locale();
  // Points into `locale`, which therefore has to live until the code set is copied.
  const char* dot = std::strrchr(locale, '.');
  const char* ctype = std::setlocale(LC_CTYPE, nullptr);
  const char* ctype_dot = ctype ? std::strrchr(ctype, '.') : nullptr;
  const char* fallback = i18n_lang_get_default_codeset(locale);
  // A name that ends in '.' has no code set and falls through to the next source.
  if (dot && dot[1]) {
    i18n_hxcstrlcpy(codeset, dot + 1, sizeof codeset);
  } else if (ctype_dot && ctype_dot[1]) {
    i18n_hxcstrlcpy(codeset, ctype_dot + 1, sizeof codeset);
  } else if (fallback) {
    i18n_hxcstrlcpy(codeset, fallback, sizeof codeset);
  } else {
    i18n_hxcstrlcpy(codeset, "UTF-8", sizeof codeset);
  }
  delete[] locale;
  // Valid until the same thread calls again, which overwrites it.
  return codeset;
}

const char* i18n_lang_get_default_codeset(const char* locale) {
  if (!locale) return nullptr;
  // The empty row ends the loop; with that row alone the result is null for any locale.
  for (const default_codeset_t* row = kDefaultCodesets; row->_locale[0]; ++row) {
    if (std::strcmp(row->_locale, locale) == 0) return row->_codeset;
  }
  return nullptr;
}

const char* i18n_lang_get_abrev(const char* name) {
  if (!name) return nullptr;
  size_t lo = 0;
  size_t hi = I18N_LANG_TABLE_SIZE - 1;
  // The loop below looks strictly between lo and hi, so the two end rows need their own
  // comparison.
  if (std::strcmp(name, i18n_lang_table[lo]._name) == 0) return i18n_lang_table[lo]._code;
  if (std::strcmp(name, i18n_lang_table[hi]._name) == 0) return i18n_lang_table[hi]._code;
  // A name in the table lies strictly between lo and hi here. While a row is left between them,
  // mid differs from both and the range shrinks; the first mid is 69. Neighbours mean the name is
  // absent.
  while (lo + 1 < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    const int cmp = std::strcmp(name, i18n_lang_table[mid]._name);
    if (cmp == 0) return i18n_lang_table[mid]._code;
    if (cmp < 0) {
      hi = mid;
    } else {
      lo = mid;
    }
  }
  return nullptr;
}

int i18n_lang_is_plain_name(const char* lang) {
  if (!lang || !lang[0] || lang[0] == '.') return 0;
  size_t n = 0;
  for (const char* p = lang; *p; ++p, ++n) {
    const char c = *p;
    // Written as ranges rather than with isalnum, so the answer does not depend on the locale, and
    // bytes of non-ASCII characters fail.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-' || c == '.';
    // n counts the characters before this one, so the 64th, with n at 63, is the first one too
    // many.
    if (!ok || n >= 63) return 0;
  }
  return std::strstr(lang, "..") ? 0 : 1;
}
