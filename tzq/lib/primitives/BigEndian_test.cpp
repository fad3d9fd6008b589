/*
 * Checks the codec against literal byte values, then the two cursors at the edges of their spans.
 * Round trips alone would also pass with a consistently wrong byte order. Several cursor tests go
 * on using the reader or writer after a refused access, because a failure must leave the position
 * unchanged while the overrun flag stays set.
 */
#include "lib/primitives/BigEndian.h"

#include <gtest/gtest.h>

#include <array>

// Fields of 2, 4 and 8 bytes at offsets 0, 2 and 6 fill the 14 bytes exactly.
TEST(BigEndian, PutsMostSignificantByteFirst) {
  std::array<unsigned char, 14> b{};
  BigEndian::put_u16(b.data(), 0x4795);
  BigEndian::put_u32(b.data() + 2, 0x01020304u);
  BigEndian::put_u64(b.data() + 6, 0x1112131415161718ull);
  const std::array<unsigned char, 14> want{0x47, 0x95, 0x01, 0x02, 0x03, 0x04, 0x11,
                                           0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18};
  EXPECT_EQ(b, want);
  EXPECT_EQ(BigEndian::get_u16(b.data()), 0x4795);
  EXPECT_EQ(BigEndian::get_u32(b.data() + 2), 0x01020304u);
  EXPECT_EQ(BigEndian::get_u64(b.data() + 6), 0x1112131415161718ull);
}

// Bytes of 0x80 and above would turn negative as signed char and spread ones over the higher bits
// when widened; the codec works on unsigned char.
TEST(BigEndian, KeepsHighBitsOfEveryByte) {
  unsigned char b[8];
  BigEndian::put_u32(b, 0xFFFFFFFFu);
  EXPECT_EQ(BigEndian::get_u32(b), 0xFFFFFFFFu);
  BigEndian::put_u64(b, 0x8000000000000001ull);
  EXPECT_EQ(BigEndian::get_u64(b), 0x8000000000000001ull);
  BigEndian::put_u16(b, 0xFF80);
  EXPECT_EQ(BigEndian::get_u16(b), 0xFF80);
}

TEST(BigEndianReader, ReportsOverrunWithoutReadingPastTheEnd) {
  const unsigned char data[6] = {0x00, 0x00, 0x47, 0x95, 0xAA, 0xBB};
  BigEndianReader r(data, sizeof data);
  uint32_t v = 1;
  ASSERT_TRUE(r.get_u32(&v));
  // 00 00 47 95 with the high byte first is 0x4795, or 18325.
  EXPECT_EQ(v, 18325u);
  EXPECT_EQ(r.remaining(), 2u);
  // Two bytes left: a 32-bit read must fail, not move and not touch anything past the end.
  v = 7;
  EXPECT_FALSE(r.get_u32(&v));
  EXPECT_EQ(v, 0u);
  EXPECT_TRUE(r.overrun());
  EXPECT_EQ(r.position(), 4u);
  uint16_t s = 0;
  ASSERT_TRUE(r.get_u16(&s));  // the bytes are still there for a read that fits
  EXPECT_EQ(s, 0xAABB);
  EXPECT_TRUE(r.overrun());  // sticky
  EXPECT_FALSE(r.skip(1));
  EXPECT_FALSE(r.seek(7));
  EXPECT_TRUE(r.seek(6));
}

// With the position at 2, adding SIZE_MAX would wrap to 1 and look in range; take() compares the
// length with the bytes remaining instead.
TEST(BigEndianReader, HugeLengthDoesNotWrap) {
  const unsigned char data[4] = {1, 2, 3, 4};
  BigEndianReader r(data, sizeof data);
  ASSERT_TRUE(r.skip(2));
  unsigned char out[4] = {9, 9, 9, 9};
  EXPECT_FALSE(r.get_bytes(out, SIZE_MAX));
  EXPECT_FALSE(r.skip(SIZE_MAX - 1));
  EXPECT_EQ(out[0], 9);
  EXPECT_EQ(r.position(), 2u);
}

// The constructor turns the claimed size of 100 into 0 for a null pointer.
TEST(BigEndianReader, NullSpanIsEmpty) {
  BigEndianReader r(nullptr, 100);
  uint8_t b = 5;
  EXPECT_EQ(r.size(), 0u);
  EXPECT_FALSE(r.get_u8(&b));
  EXPECT_TRUE(r.overrun());
}

// The span covers 7 of the 8 bytes, so buf[7] is a guard whose 0xEE shows a write past the end.
TEST(BigEndianWriter, WritesInOrderAndRefusesWhatDoesNotFit) {
  unsigned char buf[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  BigEndianWriter w(buf, 7);
  EXPECT_TRUE(w.put_u16(0x0102));
  EXPECT_TRUE(w.put_u32(0x03040506));
  EXPECT_FALSE(w.put_u16(0x0708));  // one byte left
  EXPECT_TRUE(w.overrun());
  EXPECT_EQ(w.position(), 6u);
  EXPECT_EQ(buf[6], 0xEE);
  EXPECT_TRUE(w.put_u8(0x07));
  EXPECT_FALSE(w.put_zeros(1));
  EXPECT_EQ(buf[7], 0xEE);  // never past the span
  const unsigned char want[7] = {1, 2, 3, 4, 5, 6, 7};
  EXPECT_EQ(0, memcmp(buf, want, 7));
}

TEST(BigEndianWriter, SeekAndZeroFill) {
  unsigned char buf[12];
  memset(buf, 0xEE, sizeof buf);
  BigEndianWriter w(buf, sizeof buf);
  ASSERT_TRUE(w.seek(4));
  ASSERT_TRUE(w.put_zeros(4));
  ASSERT_TRUE(w.put_u32(0xFFFFFFFFu));
  ASSERT_TRUE(w.seek(0));
  ASSERT_TRUE(w.put_bytes("ab", 2));
  EXPECT_FALSE(w.seek(13));
  const unsigned char want[12] = {'a', 'b', 0xEE, 0xEE, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(0, memcmp(buf, want, sizeof buf));
  // The zero fill becomes the high half and the put_u32 value the low half.
  BigEndianReader r(buf, sizeof buf);
  uint64_t v;
  ASSERT_TRUE(r.seek(4));
  ASSERT_TRUE(r.get_u64(&v));
  EXPECT_EQ(v, 0x00000000FFFFFFFFull);
}
