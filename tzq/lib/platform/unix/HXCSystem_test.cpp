#include "lib/platform/HXCSystem.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

TEST(HXCMemAlign, ReturnsMemoryAlignedAsAskedThatFreeReleases) {
  for (size_t alignment : {size_t{1}, size_t{4}, size_t{8}, size_t{16}, size_t{64},
                           size_t{4096}}) {
    SCOPED_TRACE(alignment);
    void* p = HXCMemAlign(alignment, 100);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignment, 0u);
    memset(p, 0xAB, 100);
    free(p);
  }
}

TEST(HXCMemAlign, RefusesAlignmentThatIsNotAPowerOfTwo) {
  EXPECT_EQ(HXCMemAlign(0, 16), nullptr);
  EXPECT_EQ(HXCMemAlign(12, 16), nullptr);
}

}  // namespace
