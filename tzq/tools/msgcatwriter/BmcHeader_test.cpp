/*
 * Checks the header's byte form against a literal 64-byte image, the cutting of long names, and
 * the round trip through encode and decode.
 */
#include "tools/msgcatwriter/BmcHeader.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tools/msgcatwriter/BmcLayout.h"

TEST(BmcHeader, EncodesEveryFieldAtItsOffset) {
  BmcLayout l;
  // Six ids are missing between 1 and 8, one more than a hole may span, so this gives two ranges
  // of one slot each: index table at 64 + 2 * 12 = 88, messages at 88 + 2 * 4 = 96.
  for (u32 id : {1u, 8u}) ASSERT_EQ(l.add_id(id), BMC_LAYOUT_OK);
  BmcHeader h;
  h.major = 2;
  h.minor = 7;
  h.created = 0x5F000000;
  h.set_language("en");
  h.set_module("VZT");
  h.category = 25;
  h.set_layout(l);
  unsigned char b[64];
  // The nonzero fill makes any byte that encode leaves unwritten show in the comparison.
  std::memset(b, 0xEE, sizeof b);
  h.encode(b);
  const unsigned char want[64] = {
      0, 0, 0x47, 0x95, 0, 0, 0, 2, 0, 0, 0, 7, 0x5F, 0, 0, 0,  // magic, version, time
      'e', 'n', 0, 0, 0, 0, 0, 0, 'V', 'Z', 'T', 0, 0, 0, 0, 0,  // language, module
      0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 8,            // R, S, min, max
      0, 0, 0, 64, 0, 0, 0, 88, 0, 0, 0, 96, 0, 0, 0, 25};      // offsets, category
  EXPECT_EQ(0, std::memcmp(b, want, sizeof b));
}

TEST(BmcHeader, KeepsAtMostSevenBytesOfNames) {
  struct Row {
    const char* in;
    const char* kept;
  } rows[] = {{"english", "english"}, {"japanese", "japanes"}, {"", ""}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    BmcHeader h;
    h.set_language(r.in);
    h.set_module(r.in);
    EXPECT_STREQ(h.language, r.kept);
    EXPECT_STREQ(h.module, r.kept);
    EXPECT_EQ(h.language[7], '\0');
    unsigned char b[64];
    h.encode(b);
    EXPECT_EQ(0, std::memcmp(b + 16, h.language, 8));
    // The module field covers bytes 24 to 31, so this is its terminator.
    EXPECT_EQ(b[31], 0);
  }
}

TEST(BmcHeader, DecodesWhatItEncodes) {
  BmcHeader h;
  h.major = 1;
  h.minor = 12;
  h.created = 123456789;
  h.set_language("ja");
  h.set_module("HXCIN");
  // Set by hand instead of from a layout, yet in step with the format: 64 + 3 * 12 = 100 and 100 +
  // 40 * 4 = 260.
  h.range_count = 3;
  h.slot_count = 40;
  h.min_id = 10000;
  h.max_id = 10050;
  h.range_table_offset = 64;
  h.index_table_offset = 100;
  h.message_table_offset = 260;
  h.category = 1000;
  unsigned char b[64];
  h.encode(b);
  BmcHeader d;
  ASSERT_TRUE(BmcHeader::decode(b, sizeof b, &d));
  EXPECT_EQ(d.magic, BMC_MAGIC);
  EXPECT_EQ(d.minor, 12u);
  EXPECT_EQ(d.created, 123456789u);
  EXPECT_STREQ(d.language, "ja");
  EXPECT_STREQ(d.module, "HXCIN");
  EXPECT_EQ(d.slot_count, 40u);
  EXPECT_EQ(d.max_id, 10050u);
  EXPECT_EQ(d.message_table_offset, 260u);
  EXPECT_EQ(d.category, 1000u);
  EXPECT_FALSE(BmcHeader::decode(b, 63, &d));
}
