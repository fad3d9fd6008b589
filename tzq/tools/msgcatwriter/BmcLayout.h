// The table layout of a binary message catalog computed from its message ids: ranges, index
// slots and the offsets of the three tables. The catalog compiler feeds the ids of its first
// pass here and writes the catalog from the result (BmcFileWriter).
//
// Ids arrive in ascending order; a run of more than BMC_MAX_HOLE missing ids starts a new
// range, shorter runs become hole slots of the current one. Not thread-safe.
#pragma once

#include <vector>

#include "common/bmc_format.h"
#include "lib/platform/HXCTypes.h"

enum BmcLayoutResult {
  BMC_LAYOUT_OK = 0,
  BMC_LAYOUT_ID_TOO_LARGE,     // above BMC_MAX_ID
  BMC_LAYOUT_DUPLICATE_ID,     // equal to the previous id
  BMC_LAYOUT_OUT_OF_ORDER,     // below the previous id
  BMC_LAYOUT_TOO_MANY_RANGES   // would need more than BMC_MAX_RANGES ranges
};

struct BmcRange {
  u32 first_id;
  u32 last_id;
  u32 slot_offset;  // file offset of the index slot of first_id
};

class BmcLayout {
 public:
  // Adds the next id; on an error nothing changes.
  BmcLayoutResult add_id(u32 id);

  bool empty() const { return ranges_.empty(); }
  u32 range_count() const { return static_cast<u32>(ranges_.size()); }
  u32 slot_count() const { return slots_; }
  u32 min_id() const;
  u32 max_id() const;
  u32 range_table_offset() const { return BMC_HEADER_SIZE; }
  u32 index_table_offset() const;
  u32 message_table_offset() const;
  BmcRange range(u32 i) const;
  // File offset of the index slot of `id`; false when no range covers it.
  bool slot_offset(u32 id, u32* offset) const;

 private:
  struct Span {
    u32 first;
    u32 last;
    u32 slots_before;  // slots of all earlier ranges
  };
  std::vector<Span> ranges_;
  u32 slots_ = 0;
};
