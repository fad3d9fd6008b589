// The catalog index maker: reads the header of every ".bmc" file in a folder, keeps the
// catalogs of one module, checks their language and that no two share a category, and writes
// "<module>.msgcatmap" in the current folder (whatever folder was read) through the index
// writer. Messages go through the default output handle (i18nio.h).
#pragma once

#include <string>
#include <vector>

#include "tools/msgcatwriter/MsgcatmapWriter.h"

constexpr int MSGCATMAP_MAX_CATALOGS = 255;

// Results of catalog_read_header.
enum : int {
  MSGCATMAP_ADDED = 0,
  MSGCATMAP_EFORM = 6,       // too short, another magic number, or a name the reader cannot take
  MSGCATMAP_ELANGUAGE = 11,  // another language
  MSGCATMAP_EOPEN = 13,      // cannot be opened
  MSGCATMAP_EFULL = 16,      // the table holds MSGCATMAP_MAX_CATALOGS already
  MSGCATMAP_EMODULE = 17     // another module
};
constexpr int MSGCATMAP_EDUPLICATE = 21;  // status: two catalogs share a category

int msgcatmap_run(int argc, char** argv);
void msgcatmap_final_message(int status);

// The header of `file` (a name in `folder`, the current folder when empty) as an entry of the
// table when it is a catalog of `module` in `language`.
int catalog_read_header(const std::string& folder, const std::string& file,
                        const std::string& language, const std::string& module,
                        std::vector<MsgcatmapEntry>* table);
// Every catalog of the folder into the table, each refused one reported. 0 when at least one
// was added, else -1.
int catalog_scan(const std::string& folder, const std::string& language, const std::string& module,
                 std::vector<MsgcatmapEntry>* table);
// Ascending category, equal ones keeping their order; 21 (reported) for two of one category.
int catalog_sort_by_category(std::vector<MsgcatmapEntry>* table);
// The whole index: scan, sort, write. Status 0, 21 or -1.
int catalog_index_write(const std::string& folder, const std::string& language,
                        const std::string& module);

namespace msgcatmap_tool {
int print_usage(int category, int number, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
}  // namespace msgcatmap_tool
