// Writes a module's catalog index ("<module>.msgcatmap") in exactly the form the catalog
// reader takes: a comment line, the language, the module line listing the catalogs (three
// names per line, continued by a backslash) and four entries per catalog.
//
// Entries must come in ascending order of category, each category once, since the reader
// finds catalogs by bisection. Names must be plain (the reader takes a catalog's file name
// from its entries up to the first '.'). Plain functions; thread-safe.
#pragma once

#include <string>
#include <vector>

#include "lib/platform/HXCTypes.h"

struct MsgcatmapEntry {
  std::string name;     // the catalog's file name without ".bmc"
  std::string version;  // "major.minor"
  u32 category = 0;
  u32 first_id = 0;
  u32 last_id = 0;
};

// The text of the index with "\n" line ends. True, or false with `*error` set.
bool msgcatmap_format_index(const std::string& language, const std::string& module,
                            const std::vector<MsgcatmapEntry>& entries, std::string* text,
                            std::string* error);

// Writes the index to `path` as a text file (line ends CR LF on Windows) through the atomic writer, replacing any file (or
// link) of that name; a failed write leaves what stood there. True, or false with `*error` set.
bool msgcatmap_write_index(const std::string& path, const std::string& language,
                           const std::string& module, const std::vector<MsgcatmapEntry>& entries,
                           std::string* error);
