// Reading of a module's catalog index ("<module>.msgcatmap") into a table of catalogs.
//
// The index is text: entries "name=value" (or "name:value"), comments starting with '#' or
// '!', blank lines, and lines continued by a trailing backslash. Its first entry names the
// language, its second lists the module's catalogs, then four entries per catalog give its
// version, category and first and last message number.
#pragma once

#include <cstdio>

#include "common/bmc.h"

constexpr size_t I18N_MAP_LINE_SIZE = 512;    // lines are read in pieces of at most 511
constexpr size_t I18N_MAP_NAME_SIZE = 512;    // entry name buffer
constexpr size_t I18N_MAP_VALUE_SIZE = 4096;  // entry value buffer

// Reads the index of `module` in `language` below the messages directory `dir` (ending in
// '/'). 0 with a table sorted by category; 13 no directory; 9 the language directory does not
// exist or the language is not a plain name; 6 the index cannot be opened or has a wrong form
// (see get_next_entry and the entry order above; catalogs out of category order; a catalog
// name that is not a plain file name; numbers that are not decimal); 11 the index is for
// another language; 8 out of memory. On failure nothing is handed out and the count is 0.
s32 msgcatmap_process_map(const char* dir, const char* language, const char* module,
                          bmc_t** table, s32* count);

// The next entry, split at its first ':' or '='. `name` holds I18N_MAP_NAME_SIZE bytes and
// `value` I18N_MAP_VALUE_SIZE. 0; 12 at the end of the file (an entry on a last line without a
// line end is not read); 6 no file, a name or value too long for its buffer, or a line without
// separator; 8 out of memory.
s32 get_next_entry(FILE* fp, char* name, char* value);

namespace msgcatmap {
// Line tests on a text whose leading blanks are already removed.
bool is_comment(const char* line);      // starts with '#' or '!'
bool is_blank_line(const char* line);   // nothing but white space
bool is_continuation(const char* line); // ends in a backslash
}  // namespace msgcatmap
