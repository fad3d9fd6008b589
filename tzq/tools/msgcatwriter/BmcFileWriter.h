// Writes a binary message catalog by offsets: header, range table and empty index slots
// first, then one record per message, in ascending id order, and the index slots (kept in
// memory, at most 65535) at the end. This is how the catalog compiler streams a source of any
// length with fixed memory.
//
// The catalog goes through the tree's atomic writer: it is written into a temporary file beside
// the path and renamed over the path (a file or a link standing there) only when finished, so a
// failed or abandoned run leaves what stood there. One writer per file; not thread-safe.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "lib/platform/HXCAtomicFile.h"
#include "tools/msgcatwriter/BmcHeader.h"
#include "tools/msgcatwriter/BmcLayout.h"

class BmcFileWriter {
 public:
  BmcFileWriter() = default;
  BmcFileWriter(const BmcFileWriter&) = delete;
  BmcFileWriter& operator=(const BmcFileWriter&) = delete;
  ~BmcFileWriter();

  // Begins the replacement of `path` and writes the header (counts and offsets taken from the
  // layout), the range table and every slot marked empty. 0, or -1 with error().
  int create(const std::string& path, BmcHeader header, const BmcLayout& layout);
  // Writes the record of `id`: `length` bytes of UTF-8 text with its escapes resolved,
  // followed by the NUL the writer adds. Ids must ascend and lie in the layout. 0, or -1.
  int add_message(u32 id, const char* text, size_t length);
  // Flushes the catalog and renames it over the path. 0, or -1 (nothing replaced).
  int finish();
  // Drops an unfinished catalog; the path stays as it was.
  void abandon();

  const std::string& error() const { return error_; }
  // True when the last create() failed because the file could not be made at all.
  bool open_failed() const { return open_failed_; }

 private:
  int fail(const std::string& what);
  bool write_at(u32 offset, const void* data, size_t n);

  HXCAtomicFile file_;
  FILE* fp_ = nullptr;  // on a duplicate of the temporary file's descriptor
  std::string path_;
  BmcLayout layout_;
  u32 next_record_ = 0;
  std::vector<u32> slots_;  // record offset per index slot, written by finish()
  bool have_last_ = false;
  u32 last_id_ = 0;
  std::string error_;
  bool open_failed_ = false;
};

// One message of a whole catalog.
struct BmcMessage {
  u32 id;
  std::string text;  // UTF-8, escapes resolved, without the terminating NUL
};

struct BmcCatalogInfo {
  std::string language;
  std::string module;
  u32 major = 1;
  u32 minor = 0;
  u32 category = 0;   // below BMC_CATEGORY_LIMIT
  u32 created = 0;    // seconds since 1970; 0 takes the current time
};

// Writes a whole catalog from messages in ascending id order. 0, or -1 with `*error` set
// (and no file left behind).
int bmc_write_catalog(const std::string& path, const BmcCatalogInfo& info,
                      const std::vector<BmcMessage>& messages, std::string* error);
