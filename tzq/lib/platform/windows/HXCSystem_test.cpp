// Time on Windows: the elapsed-time clock through its tick seam, the interval timer.
#include "lib/platform/HXCSystem.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

u64 g_fake_ticks = 0;
u64 fake_ticks() { return g_fake_ticks; }

struct TickSeam {
  TickSeam() { HXCSetTickSource(fake_ticks); }
  ~TickSeam() { HXCSetTickSource(nullptr); }
};

// The 32-bit tick counter wraps at 2^32 ms; an answer built from it would jump back to 0
// there, or forward by the wrap constant's rounding.
TEST(HXCGetElapsedTime, CountsOnAcrossThe32BitTickWrap) {
  TickSeam seam;
  g_fake_ticks = (1ULL << 32) - 1000;
  EXPECT_EQ(HXCGetElapsedTime(1), 4294966u);
  g_fake_ticks = (1ULL << 32) + 1000;
  EXPECT_EQ(HXCGetElapsedTime(1), 4294968u);
  EXPECT_EQ(HXCGetElapsedTime(1000), static_cast<u32>(4294968ULL * 1000));
}

TEST(HXCGetElapsedTime, ReadsTheSystemTickCountWithoutTheSeam) {
  u32 a = HXCGetElapsedTime(1000);
  u32 b = HXCGetElapsedTime(1000);
  EXPECT_GT(a, 0u);
  EXPECT_GE(b, a);
}

TEST(HXCPerfTimerVal, GivesMicrosecondsWithoutTheSecondsFlag) {
  hxc_perf_timer_t t;
  HXCPerfTimerInit(&t);
  ASSERT_TRUE(t.init);
  ASSERT_GT(t.frequency, 0);
  t.start = 0;
  t.end = t.frequency * 3 / 2;  // one and a half seconds of counter ticks
  EXPECT_DOUBLE_EQ(HXCPerfTimerVal(&t, 1), 1.5);
  EXPECT_DOUBLE_EQ(HXCPerfTimerVal(&t, 0), 1.5e6);
}

TEST(HXCTime, WritesTheLocalTimeWithATrailingBlank) {
  char buf[64];
  ASSERT_EQ(HXCTime(buf, sizeof buf), 0);
  int y, mo, d, h, mi, s;
  char tail[8] = {};
  ASSERT_EQ(sscanf(buf, "%4d/%2d/%2d %2d:%2d:%2d%7c", &y, &mo, &d, &h, &mi, &s, tail), 7) << buf;
  EXPECT_STREQ(tail, " ");
  EXPECT_EQ(strlen(buf), 20u);
}

// A buffer larger than one request of the source is filled to its last byte, and two draws
// differ (a fixed or partial answer would leave the marker or repeat).
TEST(HXCRandomBytes, FillsTheWholeBufferWithFreshBytes) {
  std::vector<unsigned char> a(200000, 0xA5), b(200000, 0xA5);
  ASSERT_EQ(HXCRandomBytes(a.data(), a.size()), 0);
  ASSERT_EQ(HXCRandomBytes(b.data(), b.size()), 0);
  EXPECT_NE(a, b);
  const std::vector<unsigned char> marker(64, 0xA5);
  EXPECT_FALSE(std::equal(marker.begin(), marker.end(), a.end() - 64));
  EXPECT_FALSE(std::equal(marker.begin(), marker.end(), b.end() - 64));
  EXPECT_EQ(HXCRandomBytes(a.data(), 0), 0);
}

}  // namespace
