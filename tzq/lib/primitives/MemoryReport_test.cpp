/*
 * Checks the list that `dist` builds: the order of its entries, their value types, the text of the
 * per-type figures and who frees it. Blocks allocated under a type of the test's own make exact
 * figures predictable, while totals shared with the whole process are only compared loosely or
 * with the allocator's own accessor.
 */
#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "lib/primitives/ContainerTesting.h"
#include "lib/primitives/Memory.h"
#include "lib/primitives/NVList.h"

namespace {

using container_testing::LiveBlocks;

// A type no code of the tree allocates under, so its figures belong to this test alone.
constexpr s32 kTestType = MEM_TESSARINE;

// Mirrors the format in `Memory::dist`; the two must change together. Three s32 values need at
// most 3 * 11 characters, two tabs and a NUL, 36 bytes.
std::string figures(s32 live, s32 average, s32 bytes) {
  char buf[64];
  snprintf(buf, sizeof buf, "%8d\t%8d\t%8d", live, average, bytes);
  return buf;
}

TEST(MemoryReport, TotalsFirstThenTheTypesInUse) {
  void* a = tzq_mem.get(0, 10, kTestType);
  void* b = tzq_mem.get(0, 31, kTestType);
  NVList* report = tzq_mem.dist(0);
  const char* totals[] = {"_total_bytes", "_overage", "_total_bytes_high", "_overage_high", "_blocks"};
  NVElem* e = report->head();
  for (const char* name : totals) {
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->name(), name);
    EXPECT_EQ(e->vtype(), VTYPE_S32);
    e = e->next();
  }
  EXPECT_EQ(report->inquire("_blocks")->gets32(), Memory::blocks());
  EXPECT_GT(report->inquire("_total_bytes_high")->gets32(), 0);
  // Every other entry is a type with live blocks, in type order, as an owned text.
  s32 last_type = -1;
  for (; e != nullptr; e = e->next()) {
    s32 type = -1;
    for (s32 t = 0; t < MEMORY_MAX_TYPES; ++t)
      if (std::strcmp(Mem_names[t], e->name()) == 0) type = t;
    // A name missing from `Mem_names` leaves `type` at -1, which fails here just as a repeated or
    // misplaced entry does.
    ASSERT_GT(type, last_type) << e->name();
    last_type = type;
    EXPECT_EQ(e->vtype(), VTYPE_STR);
    EXPECT_EQ(e->ref(), 0);
    EXPECT_NE(tzq_mem.count(type), 0) << e->name();
  }
  ASSERT_NE(report->inquire("TESSARINE"), nullptr);
  // Two blocks of 10 and 31 bytes: 41 in all, and 41 / 2 gives 20.
  EXPECT_EQ(std::string(report->inquire("TESSARINE")->getstr()), figures(2, 20, 41));
  EXPECT_EQ(report->inquire("ARC"), nullptr);  // nothing lives under it
  ASSERT_NE(report->inquire("NVLIST"), nullptr);  // the report itself
  delete report;
  tzq_mem.release(a, kTestType);
  tzq_mem.release(b, kTestType);
}

TEST(MemoryReport, ShowAllListsEveryTypeWithZeros) {
  NVList* report = Mem_dist(1);
  EXPECT_EQ(report->count(), 5 + MEMORY_MAX_TYPES);
  // The totals take positions 0 to 4, so the first type sits at 5.
  NVElem* e = report->inquire(5);
  for (s32 t = 0; t < MEMORY_MAX_TYPES; ++t, e = e->next()) {
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->name(), Mem_names[t]);
  }
  EXPECT_EQ(std::string(report->inquire("ARC")->getstr()), figures(0, 0, 0));
  EXPECT_EQ(std::string(report->inquire("TESSARINE")->getstr()), figures(0, 0, 0));
  delete report;
}

TEST(MemoryReport, TheReportIsOwnedByTheCaller) {
  // Taken before the report exists, so its list, entries and copied texts must all be gone after
  // the delete.
  const LiveBlocks before = LiveBlocks::take();
  NVList* report = tzq_mem.dist(1);
  delete report;
  EXPECT_EQ(before.diff(LiveBlocks::take()), "");
}

}  // namespace
