/*
 * Turns a module's text index into an array of catalog descriptions for one language. Control runs
 * down from msgcatmap_process_map, which checks the names and opens the file, through
 * read_catalog, which takes four entries at a time, to get_next_entry, which joins lines and
 * splits them into name and value. Entries are told apart by their order, so the calls on one FILE
 * must keep their sequence. Everything is gathered in CatalogEntry values first; the raw table is
 * built once the entire index has passed.
 */
#include "common/msgcatmap.h"

#include <strings.h>

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "common/i18n_lang.h"
#include "common/i18n_platform.h"
#include "common/i18n_utils.h"

namespace msgcatmap {

bool is_comment(const char* line) { return line && (line[0] == '#' || line[0] == '!'); }

bool is_blank_line(const char* line) {
  if (!line) return true;
  for (; *line; ++line) {
    if (!i18n_is_white_spc(*line)) return false;
  }
  return true;
}

// Expects the line end to be trimmed already: with a '\n' still there, the backslash would not be
// the last character.
bool is_continuation(const char* line) {
  if (!line) return false;
  const size_t n = std::strlen(line);
  return n > 0 && line[n - 1] == '\\';
}

}  // namespace msgcatmap

namespace {

// The next piece of a line, trimmed at both ends; false at the end of the file, where a piece
// without a line end does not count.
bool read_piece(FILE* fp, char* line, const char** trimmed) {
  if (!std::fgets(line, static_cast<int>(I18N_MAP_LINE_SIZE), fp)) return false;
  if (!std::strchr(line, '\n') && std::feof(fp)) return false;
  // *trimmed will point into line, so it holds until the next read into that buffer.
  char* p = line;
  i18n_rtrim(&p);
  *trimmed = i18n_ltrim(p);
  return true;
}

struct FileCloser {
  void operator()(FILE* fp) const { std::fclose(fp); }
};

// A decimal number of digits only.
bool parse_u32(const char* text, u32* out) {
  if (!text[0] || !i18n_is_numeric(text)) return false;
  u64 v = 0;
  for (const char* p = text; *p; ++p) {
    v = v * 10 + static_cast<u64>(*p - '0');
    // Testing after each digit keeps v far below the u64 limit, however long the text is.
    // 4294967295 passes; 4294967296 is refused at its tenth digit.
    if (v > 0xFFFFFFFFull) return false;
  }
  *out = static_cast<u32>(v);
  return true;
}

int count_words(const char* text) {
  int n = 0;
  bool in_word = false;
  for (const char* p = text; *p; ++p) {
    const bool blank = *p == ' ' || *p == '\t';
    if (!blank && !in_word) ++n;
    in_word = !blank;
  }
  return n;
}

struct CatalogEntry {
  std::string name;
  std::string version;
  u32 category = 0;
  u32 id_min = 0;
  u32 id_max = 0;
};

char* copy_text(const std::string& s) {
  char* t = new (std::nothrow) char[s.size() + 1];
  if (t) std::memcpy(t, s.c_str(), s.size() + 1);
  return t;
}

// The four entries of one catalog.
s32 read_catalog(FILE* fp, char* name, char* value, CatalogEntry* cat) {
  u32* const numbers[3] = {&cat->category, &cat->id_min, &cat->id_max};
  for (int k = 0; k < 4; ++k) {
    const s32 rc = get_next_entry(fp, name, value);
    if (rc == I18N_ENOMEM) return rc;
    // The end of the file inside a catalog counts as a wrong form too, since four entries were
    // due.
    if (rc != I18N_OK || !value[0]) return I18N_EFORM;
    if (k == 0) {
      // The catalog is named by its first entry, up to the first dot: "cat25.version" gives
      // "cat25". The names of the other three entries are not compared; their place decides what
      // they mean.
      const char* dot = std::strchr(name, '.');
      cat->name.assign(name, dot ? static_cast<size_t>(dot - name) : std::strlen(name));
      cat->version = value;
      // The name becomes a file name: it must not reach outside the language directory.
      if (!i18n_lang_is_plain_name(cat->name.c_str())) return I18N_EFORM;
    } else if (!parse_u32(value, numbers[k - 1])) {
      return I18N_EFORM;
    }
  }
  return I18N_OK;
}

}  // namespace

s32 get_next_entry(FILE* fp, char* name, char* value) {
  if (!fp || !name || !value) return I18N_EFORM;
  char line[I18N_MAP_LINE_SIZE];
  const char* piece = nullptr;
  do {
    if (!read_piece(fp, line, &piece)) return I18N_EEOF;
  } while (msgcatmap::is_comment(piece) || msgcatmap::is_blank_line(piece));

  // A copy is needed because the next read_piece overwrites line. Comments are recognised on the
  // first piece only; a '#' line after a backslash is joined as text.
  std::string entry(piece);
  bool continued = msgcatmap::is_continuation(entry.c_str());
  if (continued) entry.pop_back();
  while (continued) {
    if (!read_piece(fp, line, &piece)) break;  // the entry ends with the file
    continued = msgcatmap::is_continuation(piece);
    entry += piece;
    // The first backslash is removed, a later one becomes a blank: "V=A\", "B\", "C" gives "V=AB
    // C". An empty piece has no backslash and ends the entry.
    if (continued) entry.back() = ' ';
    // Bounds the growth of an endlessly continued entry; the exact limits are tested after the
    // split.
    if (entry.size() >= I18N_MAP_NAME_SIZE + I18N_MAP_VALUE_SIZE) return I18N_EFORM;
  }

  // Blanks beside the separator stay in the name or value, so "a = b" gives "a " and " b".
  const size_t sep = entry.find_first_of(":=");
  if (sep == std::string::npos || sep >= I18N_MAP_NAME_SIZE ||
      entry.size() - sep - 1 >= I18N_MAP_VALUE_SIZE) {
    return I18N_EFORM;
  }
  std::memcpy(name, entry.data(), sep);
  name[sep] = '\0';
  std::memcpy(value, entry.data() + sep + 1, entry.size() - sep - 1);
  value[entry.size() - sep - 1] = '\0';
  return I18N_OK;
}

s32 msgcatmap_process_map(const char* dir, const char* language, const char* module,
                          bmc_t** table, s32* count) {
  // Cleared before the first check, so that each failure below leaves null and 0.
  if (table) *table = nullptr;
  if (count) *count = 0;
  if (!dir || !dir[0]) return I18N_ENOROOT;
  if (!table || !count) return I18N_EFORM;
  // The language comes from callers and the environment; it is checked before it becomes
  // part of a path so that it can only ever name a directory below the messages directory.
  if (!i18n_lang_is_plain_name(language)) return I18N_ENOLANGDIR;
  const std::string langdir = std::string(dir) + language + "/";
  if (i18n_checkdir(langdir.c_str()) != 0) return I18N_ENOLANGDIR;
  if (!i18n_lang_is_plain_name(module)) return I18N_EFORM;
  std::unique_ptr<FILE, FileCloser> fp(
      std::fopen((langdir + module + ".msgcatmap").c_str(), "r"));
  if (!fp) return I18N_EFORM;

  std::unique_ptr<char[]> name(new (std::nothrow) char[I18N_MAP_NAME_SIZE]);
  std::unique_ptr<char[]> value(new (std::nothrow) char[I18N_MAP_VALUE_SIZE]);
  if (!name || !value) return I18N_ENOMEM;

  s32 rc = get_next_entry(fp.get(), name.get(), value.get());
  if (rc != I18N_OK) return rc == I18N_ENOMEM ? rc : I18N_EFORM;
  if (strcasecmp(name.get(), "language") != 0) return I18N_EFORM;
  if (strcasecmp(value.get(), language) != 0) return I18N_EWRONGLANG;

  rc = get_next_entry(fp.get(), name.get(), value.get());
  if (rc != I18N_OK) return rc == I18N_ENOMEM ? rc : I18N_EFORM;
  if (strcasecmp(name.get(), module) != 0) return I18N_EFORM;
  // Only the number of listed names is used: it says how many groups of four entries follow.
  const int n = count_words(value.get());
  if (n == 0) return I18N_EFORM;

  std::vector<CatalogEntry> cats(static_cast<size_t>(n));
  for (CatalogEntry& cat : cats) {
    rc = read_catalog(fp.get(), name.get(), value.get(), &cat);
    if (rc != I18N_OK) return rc;
  }
  // The front end finds a category by bisection; an index out of order would hide catalogs.
  for (size_t i = 1; i < cats.size(); ++i) {
    // Equal neighbours pass: 3, 3, 9 is in order, 5, 4 is not.
    if (cats[i].category < cats[i - 1].category) return I18N_EFORM;
  }

  // The parentheses value-initialize the array, so that entries not yet filled are not left with
  // stray pointers when a failed copy hands the table to bmc_destroy_table.
  bmc_t* t = new (std::nothrow) bmc_t[cats.size()]();
  if (!t) return I18N_ENOMEM;
  for (size_t i = 0; i < cats.size(); ++i) {
    bmc_t& b = t[i];
    b._mru_ndx = -1;
    b._category = cats[i].category;
    b._msg_id_min = cats[i].id_min;
    b._msg_id_max = cats[i].id_max;
    b._versionp = copy_text(cats[i].version);
    b._pathp = copy_text(langdir + cats[i].name + ".bmc");
    if (!b._versionp || !b._pathp) {
      bmc_destroy_table(t, static_cast<s32>(cats.size()));
      return I18N_ENOMEM;
    }
  }
  *table = t;
  *count = n;
  return I18N_OK;
}
