// The reader of one binary log file (format: LdfFormat.h), record by record, with filters on
// severity, category, message number, object type and object names, for the log viewer.
//
// The reader sees the log as of one moment: the header it read at open (read until two reads
// agree, since the writer rewrites it after every record) and the records before that header's
// end, which the writer wrote before it. Records appended since are not seen, and a record the
// writer is in the middle of writing past that end is not there yet. A record that does not lie whole inside the
// file (a file cut while it was read, a damaged length) ends the reading with LDF_EFILE at that
// record, every time it is asked for again; the records before it are read as usual.
//
// Records are read in place from a window of the file mapped into memory. A file cut under the
// mapping faults (SIGBUS) past its new end: a handler for the whole process, put in place at
// the first open, catches the fault of a reader's walk, which then reads the file as cut, and
// leaves any other fault to the action there was before. Positioning far into a large log
// (`jumpto`, `tail`) steps over its heads on a few threads of its own, each on a chunk, and
// counts exactly (LdfReader.cpp tells how).
//
// A process-wide registry of its own (`init` / `destroy`, `LdfReader_obj`) finds the readers
// by name; it does not own them, and its calls are thread-safe. A reader is used by one
// thread.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <vector>

#include "lib/platform/HXCTypes.h"
#include "lib/primitives/LdfFormat.h"
#include "lib/primitives/Memory.h"

class HashTable;
class VList;

// Flag bits of `get_next`. A record matches when at least one given filter matches (any-of)
// or when every given filter matches (all-of, without the bit).
constexpr u32 LDF_MATCH_ANY = 0x1;
// An object name in the set also matches an argument through any of its colon-separated
// parts ("g1" matches "g1:sys1").
constexpr u32 LDF_MATCH_NAME_PARTS = 0x10;

class LdfReader {
 public:
  TZQ_MEM_OPERATORS(MEM_LDF_READER)

  // Creates the registry once (the module name is not used). 0.
  static s32 init(const char* module);
  static void destroy();

  LdfReader();
  // Leaves the registry and closes the file.
  ~LdfReader();

  LdfReader(const LdfReader&) = delete;
  LdfReader& operator=(const LdfReader&) = delete;

  // Opens "<dir>/<name>.ldf", or without a directory "<TZQ_LDF>/ldf/<name>.ldf" (TZQ_LDF
  // default "/var/QLNStzq"), and reads its header. LDF_OK; LDF_EXISTS (a reader of that name
  // exists, or this one is open); LDF_NONAME; LDF_NODIR (no directory given and no TZQ_LDF
  // directory); LDF_EFILE (the directory is missing, the file cannot be opened, is 116 bytes
  // or shorter, or its header is damaged); LDF_EVERSION (a header of another version);
  // LDF_NOINIT (no registry).
  s32 open(const char* dir, const char* name);

  // The next record is the first. LDF_OK, or LDF_EFILE when not open.
  s32 rewind();

  // The next record that passes the filters: category and number -1, severity and object
  // type -1 when not filtered; `names` a set of object names or null; `flags` as above (other
  // bits are ignored). LDF_OK with `*hdr`, `*dbg` and `*args` (a new list of the argument
  // texts that the caller owns) filled where given; LDF_END when no further record; LDF_EFILE
  // when not open or a record cannot be read; LDF_EVERSION for a record of another version.
  s32 get_next(s32 category, s32 number, s8 sev, s8 obj_type, HashTable* names,
               ldf_msg_header_t* hdr, ldf_dbg_info_t* dbg, VList** args, u32 flags);

  // Positions before record `index` (from 0; 0 or less rewinds). LDF_OK; LDF_EFILE when not
  // open, `index` is at or beyond the record count or a record length cannot be read.
  s32 jumpto(s32 index);
  // Positions `count` records before the end (at the start when there are fewer). LDF_OK, or
  // LDF_EFILE when not open or `count` is not positive.
  s32 tail(s32 count);

  u8 is_opened() const { return _opened; }
  const ldf_header_t& header() const { return _ldf_header; }
  const char* path() const { return _pathp; }

  // One walk over the record heads (LdfReader.cpp).
  struct Walk;

 private:
  void unregister();
  void free_names();
  void unmap();
  // The header as of one moment, checked against the file's size after it was read.
  s32 read_header();
  // Maps the window that holds [offset, offset + n) of the records; false beyond the header's
  // end or when the mapping fails.
  bool map_window(off_t offset, size_t n);
  // Steps over records from `_curr_offset` (see the definition): the result of the walk.
  s32 walk(Walk& w);
  // Moves the position ahead towards record `index` as far as the walk on several threads
  // proves it (never past it); without proof the position stays.
  void skip_ahead(s32 index);

  FILE* _fp = nullptr;
  u8 _opened = 0;
  char* _namep = nullptr;
  char* _dirp = nullptr;
  char* _pathp = nullptr;
  off_t _starting_filesize = 0;
  ldf_header_t _ldf_header = {};
  s32 _msg_ndx = 0;
  off_t _curr_offset = 0;
  bool _registered = false;
  // The mapped window of the file: `_map_len` bytes from `_map_off` (a page boundary) on.
  const unsigned char* _map = nullptr;
  off_t _map_off = 0;
  size_t _map_len = 0;
  // The fields of the record last read, kept from call to call.
  std::vector<const char*> _fields;
};

// The registered reader of that name; null for a null or unknown name or without registry.
LdfReader* LdfReader_obj(const char* name);
