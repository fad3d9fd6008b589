// The checks of the system functions that hold alike on Unix and Windows, shared by the
// HXCSystem tests of both platform layers.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "lib/platform/HXCSystem.h"

namespace hxc_system_testing {

// A buffer larger than one request of the source is filled to its last byte, and two draws
// differ (a fixed or partial answer would leave the marker or repeat).
inline void expect_fresh_random_bytes() {
  std::vector<unsigned char> a(200000, 0xA5), b(200000, 0xA5);
  ASSERT_EQ(HXCRandomBytes(a.data(), a.size()), 0);
  ASSERT_EQ(HXCRandomBytes(b.data(), b.size()), 0);
  EXPECT_NE(a, b);
  const std::vector<unsigned char> marker(64, 0xA5);
  EXPECT_FALSE(std::equal(marker.begin(), marker.end(), a.end() - 64));
  EXPECT_FALSE(std::equal(marker.begin(), marker.end(), b.end() - 64));
  EXPECT_EQ(HXCRandomBytes(a.data(), 0), 0);
}

}  // namespace hxc_system_testing
