// Time on Windows: the elapsed-time clock through its tick seam, the interval timer.
#include "lib/platform/HXCSystem.h"

#include <gtest/gtest.h>

#include <cstring>

#include "lib/platform/unix/HXCSystemTesting.h"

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

TEST(HXCRandomBytes, FillsTheWholeBufferWithFreshBytes) {
  hxc_system_testing::expect_fresh_random_bytes();
}

}  // namespace
