// The layout of a binary message catalog (".bmc"), shared by the reader and the writers.
//
// Every integer is an unsigned 32-bit big-endian number. A 64-byte header is followed by the
// range table (12 bytes per range: first id, last id, file offset of the range's first index
// slot), the index slots (one 4-byte record offset per id of every range, BMC_NO_MESSAGE for
// a hole) and the message records (4-byte length counting the terminating NUL, then the
// UTF-8 text and its NUL).
#pragma once

#include "lib/platform/HXCTypes.h"

constexpr u32 BMC_MAGIC = 18325;  // 0x00004795
constexpr u32 BMC_HEADER_SIZE = 64;
constexpr u32 BMC_RANGE_ENTRY_SIZE = 12;
constexpr u32 BMC_SLOT_SIZE = 4;
constexpr u32 BMC_NO_MESSAGE = 0xFFFFFFFFu;
constexpr u32 BMC_MAX_RANGES = 512;
constexpr u32 BMC_MAX_ID = 65534;        // message ids lie from 0 to this
constexpr u32 BMC_CATEGORY_LIMIT = 65535;  // categories lie below this
constexpr u32 BMC_MAX_HOLE = 5;  // a longer run of missing ids starts a new range
constexpr u32 BMC_NAME_FIELD = 8;  // language and module fields: 7 bytes and a NUL at least
// Longest record the reader accepts (length field, text and NUL): well above the longest text
// the compiler writes (2046 UTF-16 units, at most 3 bytes each), far below a damaged length.
constexpr u32 BMC_MAX_TEXT_SIZE = 65536;

// Byte offsets of the header fields.
enum : u32 {
  BMC_OFF_MAGIC = 0,
  BMC_OFF_MAJOR = 4,
  BMC_OFF_MINOR = 8,
  BMC_OFF_CREATED = 12,
  BMC_OFF_LANGUAGE = 16,
  BMC_OFF_MODULE = 24,
  BMC_OFF_RANGE_COUNT = 32,
  BMC_OFF_MSG_COUNT = 36,
  BMC_OFF_MIN_ID = 40,
  BMC_OFF_MAX_ID = 44,
  BMC_OFF_RANGE_TABLE = 48,
  BMC_OFF_INDEX_TABLE = 52,
  BMC_OFF_MSG_TABLE = 56,
  BMC_OFF_CATEGORY = 60
};
