/*
 * Checks the linear buffer's offsets, the plain socket class over a connected socket pair, and the
 * limits of the string and integer helpers. The buffer and socket cases are sequences: each step
 * relies on the state the one before left. The helper cases are independent calls compared with
 * fixed results.
 */
#include "lib/ehttpd/io.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/ehttpd/defs.h"
#include "lib/ehttpd/str_helpers.h"

namespace {

TEST(IoBuffer, OffersSpaceAgainOnlyOnceDrained) {
  std::vector<char> storage(16384);
  io b{storage.data(), storage.size(), 0, 0, 0};
  EXPECT_EQ(io_space_len(&b), 16384u);
  io_inc_head(&b, 16384);
  EXPECT_EQ(io_space_len(&b), 0u);
  EXPECT_EQ(io_data_len(&b), 16384u);
  io_inc_tail(&b, 100);
  EXPECT_EQ(io_space_len(&b), 0u) << "a partly drained buffer is not moved";
  EXPECT_EQ(io_data(&b), storage.data() + 100);
  EXPECT_EQ(io_data_len(&b), 16284u);
  io_inc_tail(&b, 16284);
  EXPECT_EQ(io_data_len(&b), 0u);
  EXPECT_EQ(io_space_len(&b), 16384u);
  EXPECT_EQ(io_space(&b), storage.data());
  // Draining rewound the offsets but not the running count, so the next 10 bytes make it 16394;
  // only io_clear resets it.
  EXPECT_EQ(b.total, 16384u);
  io_inc_head(&b, 10);
  EXPECT_EQ(b.total, 16394u);
  io_clear(&b);
  EXPECT_EQ(b.head + b.tail + b.total, 0u);
}

TEST(IoSocket, MovesBytesAndReportsTheEndAsZero) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // The descriptor is the one field the socket class's functions use, so the rest of the stream
  // can stay zero.
  stream s{};
  s.chan.sock = sv[0];
  s.io_class = &io_socket;
  EXPECT_STREQ(io_socket.name, "socket");
  EXPECT_EQ(s.io_class->write(&s, "hello", 5), 5);
  char buf[8] = {};
  EXPECT_EQ(read(sv[1], buf, sizeof buf), 5);
  EXPECT_STREQ(buf, "hello");
  ASSERT_EQ(write(sv[1], "back", 4), 4);
  EXPECT_EQ(s.io_class->read(&s, buf, sizeof buf), 4);
  close(sv[1]);
  // The read before took all four bytes, so nothing but the end of the stream is left.
  EXPECT_EQ(s.io_class->read(&s, buf, sizeof buf), 0);
  // A peer gone while an answer is written: an error, not the end of the process.
  errno = 0;
  EXPECT_EQ(s.io_class->write(&s, "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  s.io_class->close(&s);
  EXPECT_EQ(s.chan.sock, -1);
  // A second close fails because the descriptor is already gone; the -1 in the stream alone would
  // not prove that.
  EXPECT_EQ(close(sv[0]), -1) << "the class closed the socket";
}

TEST(StringHelpers, CopyCompareAndFormatWithinTheirLimits) {
  char dst[8];
  my_strlcpy(dst, "twenty characters!!!", sizeof dst);
  // Seven characters and the NUL fill the 8 bytes; with a size of 1 there is room for the NUL
  // only.
  EXPECT_STREQ(dst, "twenty ");
  my_strlcpy(dst, "x", 1);
  EXPECT_STREQ(dst, "");

  struct Row {
    const char* a;
    const char* b;
    size_t n;
    int sign;
  } rows[] = {
      {"Content-Length", "content-length", 14, 0},
      {"Content-Length: 5", "content-length", 14, 0},
      {"abc", "abd", 3, -1},
      {"abc", "abd", 2, 0},
      {"ab", "abc", 5, -1},
      {"B", "a", 1, 1},
  };
  // Only the sign of the result is compared, not its size. "B" against "a" shows that case is
  // folded before ordering: as raw bytes 'B' (66) would sort before 'a' (97). "ab" sorts before
  // "abc" although the limit of 5 exceeds both.
  for (const Row& r : rows) {
    int got = my_strncasecmp(r.a, r.b, r.n);
    EXPECT_EQ((got > 0) - (got < 0), r.sign) << r.a << " / " << r.b << " / " << r.n;
  }

  char* d = my_strndup("abcdef", 3);
  EXPECT_STREQ(d, "abc");
  free(d);
  d = my_strndup("ab", 10);
  EXPECT_STREQ(d, "ab");
  free(d);
  d = my_strdup("whole");
  EXPECT_STREQ(d, "whole");
  free(d);

  char out[8];
  // The result is the count stored, 7, where the standard snprintf would return the full length,
  // 20.
  EXPECT_EQ(my_snprintf(out, sizeof out, "%s", "12345678901234567890"), 7);
  EXPECT_STREQ(out, "1234567");
  EXPECT_EQ(my_snprintf(out, sizeof out, "%d", 42), 2);
  EXPECT_STREQ(out, "42");
  out[0] = 'z';
  // With size 0 not even a NUL is written, so the 'z' survives.
  EXPECT_EQ(my_snprintf(out, 0, "%d", 42), 0);
  EXPECT_EQ(out[0], 'z');
}

TEST(IntegerConversions, ReinterpretTheirValues) {
  EXPECT_EQ(sizet_to_s32(0xFFFFFFFFu), -1);
  EXPECT_EQ(sizet_to_u32(static_cast<size_t>(0x100000005ull)), 5u);
  // The value passes through 32 unsigned bits: where size_t has 64, a direct cast of -1 would set
  // all of them. s32_to_u64 below does extend the sign.
  EXPECT_EQ(s32_to_sizet(-1), 0xFFFFFFFFu);
  EXPECT_EQ(s32_to_u32(-2), 0xFFFFFFFEu);
  EXPECT_EQ(u32_to_s32(0x80000000u), INT32_MIN);
  EXPECT_EQ(ptrdifft_to_s32(-3), -3);
  EXPECT_EQ(ptrdifft_to_sizet(-1), 0xFFFFFFFFu);
  EXPECT_EQ(ptrdifft_to_u32(7), 7u);
  EXPECT_EQ(sizet_to_ptrdifft(9), 9);
  EXPECT_EQ(timet_to_s32(static_cast<time_t>(0x1FFFFFFFFll)), -1);
  EXPECT_EQ(sizet_to_s64(static_cast<size_t>(0xFFFFFFFFu)), 0xFFFFFFFFll);
  EXPECT_EQ(s32_to_u64(-1), 0xFFFFFFFFFFFFFFFFull);
  // Only the low 16 bits count: 0x18000 leaves 0x8000, which is -32768.
  EXPECT_EQ(sizet_to_s16(0x18000u), INT16_MIN);
}

}  // namespace
