// The catalogs of one module and language as the front end holds them, and the reading of a
// catalog file: its header and range table once, then one message per lookup.
//
// A table of `bmc_t` comes from the module's index file (msgcatmap.h) sorted by category; a
// catalog's file is opened and its ranges read only at its first use (`bmc_initialize`). The
// table and the files it opens belong to one catalog handle and so to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdio>

#include "common/i18n_codes.h"
#include "lib/platform/HXCTypes.h"

struct bmc_range_t {
  u32 _offset;    // file offset of the index slot of _id_start
  u32 _id_start;  // first and last message number, inclusive
  u32 _id_end;
};

struct bmc_t {
  u32 _msg_count;
  u32 _range_count;
  u8 _is_unicode;      // kept for the record layout; never set
  u8 _is_initialized;  // header and ranges read
  s32 _mru_ndx;        // file slot of the handle holding the open file, -1 when none
  u32 _tab_range_address;
  u32 _tab_ndx_address;
  u32 _tab_msg_address;
  u32 _category;    // category and number bounds as the index file declares them
  u32 _msg_id_min;
  u32 _msg_id_max;
  char* _versionp;  // owned
  char* _pathp;     // owned: language directory, catalog name, ".bmc"
  bmc_range_t* _range_table;  // _range_count entries, owned; null until initialised
};

// Builds the catalog table of `module` in `language` below root R from
// R "/messages/" language "/" module ".msgcatmap". 0; 7 when R or R/messages/ is not a
// directory; 8 out of memory; otherwise the result of msgcatmap_process_map.
s32 bmc_create_table(const char* root, const char* language, const char* module,
                     bmc_t** table, s32* count);
// Frees every catalog's ranges and texts and the table itself (files are the handle's).
void bmc_destroy_table(bmc_t* table, s32 count);

// Opens the catalog's file and reads its header and range table. 0 with the open file in
// `*fp`; 6 when it cannot be opened, has another magic number, is too short or its range table
// is damaged; 8 out of memory. On failure the file is closed and the catalog stays
// uninitialised.
s32 bmc_initialize(bmc_t* bmc, FILE** fp);

// Reads `count` range entries at `offset`. 0; 6 on a short read or a damaged entry (first
// number above last, ranges out of order); 8 out of memory.
s32 range_create_table(FILE* fp, u32 offset, u32 count, bmc_range_t** table);
void range_destroy_table(bmc_range_t* table);

// Index of a catalog of `category`: 0 and the index, -1 and index -1 when there is none,
// 6 for an empty table. First and last are tested first, then bisection.
s32 bmc_find_ndx(const bmc_t* table, s32 count, u32 category, s32* ndx);
// The same search by the catalogs' number bounds (inclusive).
s32 bmc_find_ndx_preUL(const bmc_t* table, s32 count, u32 msgid, s32* ndx);

// Index of the range of `bmc` holding `msgid`, or -1.
s32 bmc_find_range(const bmc_t* bmc, u32 msgid);

// Reads the message whose index slot lies at `slot_offset`. `*size` holds the buffer's size
// and receives the text's length including its NUL. 0; 3 when the slot marks no message;
// 4 on a short read or a damaged record; 10 when the buffer is too small (`*size` then holds
// the length needed); -1 without a buffer.
s32 _get_bmc_msg(u32 msgid, u64 slot_offset, char* buffer, size_t* size, FILE* fp);
