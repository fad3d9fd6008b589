/*
 * Turns ascending message ids into ranges and computes the file offsets of tables and slots from
 * them. Offsets are worked out on each call, and every new range moves the index table by one
 * range entry, so read them after the last add_id.
 */
#include "tools/msgcatwriter/BmcLayout.h"

BmcLayoutResult BmcLayout::add_id(u32 id) {
  if (id > BMC_MAX_ID) return BMC_LAYOUT_ID_TOO_LARGE;
  if (!ranges_.empty()) {
    Span& cur = ranges_.back();
    if (id == cur.last) return BMC_LAYOUT_DUPLICATE_ID;
    if (id < cur.last) return BMC_LAYOUT_OUT_OF_ORDER;
    // Cannot wrap, as id is above cur.last here. For 8 after 2 the gap is 5 and six slots are
    // added: five holes and the id itself.
    const u32 gap = id - cur.last - 1;
    if (gap <= BMC_MAX_HOLE) {
      slots_ += gap + 1;
      cur.last = id;
      return BMC_LAYOUT_OK;
    }
    if (ranges_.size() >= BMC_MAX_RANGES) return BMC_LAYOUT_TOO_MANY_RANGES;
  }
  // slots_ does not count the new id yet, so it is the number of slots in all earlier ranges.
  ranges_.push_back({id, id, slots_});
  ++slots_;
  return BMC_LAYOUT_OK;
}

u32 BmcLayout::min_id() const { return ranges_.empty() ? 0 : ranges_.front().first; }

u32 BmcLayout::max_id() const { return ranges_.empty() ? 0 : ranges_.back().last; }

u32 BmcLayout::index_table_offset() const {
  return BMC_HEADER_SIZE + BMC_RANGE_ENTRY_SIZE * range_count();
}

u32 BmcLayout::message_table_offset() const {
  return index_table_offset() + BMC_SLOT_SIZE * slots_;
}

BmcRange BmcLayout::range(u32 i) const {
  const Span& s = ranges_.at(i);
  return {s.first, s.last, index_table_offset() + BMC_SLOT_SIZE * s.slots_before};
}

bool BmcLayout::slot_offset(u32 id, u32* offset) const {
  for (const Span& s : ranges_) {
    if (id >= s.first && id <= s.last) {
      *offset = index_table_offset() + BMC_SLOT_SIZE * (s.slots_before + id - s.first);
      return true;
    }
  }
  return false;
}
