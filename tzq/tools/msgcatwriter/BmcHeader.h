// The 64-byte header of a binary message catalog as the writers fill it and the index maker
// reads it back. Plain value type.
#pragma once

#include <cstddef>

#include "common/bmc_format.h"
#include "lib/platform/HXCTypes.h"

class BmcLayout;

struct BmcHeader {
  u32 magic = BMC_MAGIC;
  u32 major = 0;
  u32 minor = 0;
  u32 created = 0;  // seconds since 1970
  char language[BMC_NAME_FIELD] = {};  // at most 7 bytes, NUL-padded
  char module[BMC_NAME_FIELD] = {};    // at most 7 bytes, NUL-padded
  u32 range_count = 0;
  u32 slot_count = 0;
  u32 min_id = 0;
  u32 max_id = 0;
  u32 range_table_offset = BMC_HEADER_SIZE;
  u32 index_table_offset = BMC_HEADER_SIZE;
  u32 message_table_offset = BMC_HEADER_SIZE;
  u32 category = 0;

  // Keep the first 7 bytes of the text; the field's eighth byte stays NUL.
  void set_language(const char* text);
  void set_module(const char* text);
  // Counts, bounds and offsets from the layout.
  void set_layout(const BmcLayout& layout);

  void encode(unsigned char out[BMC_HEADER_SIZE]) const;
  // False when fewer than BMC_HEADER_SIZE bytes are given. The magic is not checked.
  static bool decode(const unsigned char* in, size_t n, BmcHeader* out);
};
