/*
 * Checks how ids are grouped into ranges, the offsets that follow from the grouping, and that a
 * refused id leaves the layout usable. The expected offsets are 64 header bytes plus 12 per range
 * for the index table, and 4 more per slot for the messages.
 */
#include "tools/msgcatwriter/BmcLayout.h"

#include <gtest/gtest.h>

#include <vector>

TEST(BmcLayout, BuildsRangesAndOffsetsFromIds) {
  // The rows sit on both sides of the hole limit. Ids 10, 11, 17 miss five ids and give one range
  // of 8 slots, with messages at 76 + 32 = 108; ids 10, 11, 18 miss six and give two ranges of 2 +
  // 1 slots, with messages at 88 + 12 = 100.
  struct Row {
    const char* name;
    std::vector<u32> ids;
    std::vector<BmcRange> ranges;
    u32 slots;
    u32 index_offset;
    u32 message_offset;
  } rows[] = {
      {"hole of five stays in one range", {1, 2, 8}, {{1, 8, 76}}, 8, 76, 108},
      {"six missing ids start a new range", {1, 8}, {{1, 1, 88}, {8, 8, 92}}, 2, 88, 96},
      {"gap 5 before 17", {10, 11, 17}, {{10, 17, 76}}, 8, 76, 108},
      {"gap 6 before 18", {10, 11, 18}, {{10, 11, 88}, {18, 18, 96}}, 3, 88, 100},
      {"id 0 and the highest id", {0, 65534}, {{0, 0, 88}, {65534, 65534, 92}}, 2, 88, 96},
      {"single id", {25}, {{25, 25, 76}}, 1, 76, 80},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    BmcLayout l;
    for (u32 id : r.ids) ASSERT_EQ(l.add_id(id), BMC_LAYOUT_OK) << id;
    ASSERT_EQ(l.range_count(), r.ranges.size());
    for (u32 i = 0; i < l.range_count(); ++i) {
      EXPECT_EQ(l.range(i).first_id, r.ranges[i].first_id);
      EXPECT_EQ(l.range(i).last_id, r.ranges[i].last_id);
      EXPECT_EQ(l.range(i).slot_offset, r.ranges[i].slot_offset);
    }
    EXPECT_EQ(l.slot_count(), r.slots);
    EXPECT_EQ(l.range_table_offset(), 64u);
    EXPECT_EQ(l.index_table_offset(), r.index_offset);
    EXPECT_EQ(l.message_table_offset(), r.message_offset);
    EXPECT_EQ(l.min_id(), r.ids.front());
    EXPECT_EQ(l.max_id(), r.ids.back());
  }
}

TEST(BmcLayout, SlotOffsetsCountHolesAndEarlierRanges) {
  BmcLayout l;
  for (u32 id : {1u, 2u, 8u, 20u, 22u}) ASSERT_EQ(l.add_id(id), BMC_LAYOUT_OK);
  // Ranges 1..8 (8 slots) and 20..22 (3 slots); index table at 64 + 24.
  u32 off = 0;
  ASSERT_TRUE(l.slot_offset(5, &off));  // a hole still has its slot
  EXPECT_EQ(off, 88u + 4 * 4);
  ASSERT_TRUE(l.slot_offset(22, &off));
  // Id 22 comes after the 8 slots of the first range and the slots of 20 and 21.
  EXPECT_EQ(off, 88u + 4 * (8 + 2));
  EXPECT_FALSE(l.slot_offset(9, &off));
  EXPECT_FALSE(l.slot_offset(0, &off));
  EXPECT_EQ(l.message_table_offset(), 88u + 4 * 11);
}

TEST(BmcLayout, RefusesBadIdsWithoutChange) {
  BmcLayout l;
  ASSERT_EQ(l.add_id(10), BMC_LAYOUT_OK);
  EXPECT_EQ(l.add_id(10), BMC_LAYOUT_DUPLICATE_ID);
  EXPECT_EQ(l.add_id(9), BMC_LAYOUT_OUT_OF_ORDER);
  EXPECT_EQ(l.add_id(65535), BMC_LAYOUT_ID_TOO_LARGE);
  EXPECT_EQ(l.slot_count(), 1u);
  EXPECT_EQ(l.max_id(), 10u);
}

TEST(BmcLayout, AllowsAtMost512Ranges) {
  BmcLayout l;
  // Steps of ten leave nine ids missing, too many for a hole, so each id opens a range of its own.
  for (u32 i = 0; i < BMC_MAX_RANGES; ++i) ASSERT_EQ(l.add_id(i * 10), BMC_LAYOUT_OK);
  EXPECT_EQ(l.add_id(BMC_MAX_RANGES * 10), BMC_LAYOUT_TOO_MANY_RANGES);
  EXPECT_EQ(l.add_id(511 * 10 + 3), BMC_LAYOUT_OK);  // a hole in the last range still fits
  EXPECT_EQ(l.range_count(), BMC_MAX_RANGES);
}
