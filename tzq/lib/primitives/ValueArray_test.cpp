/*
 * Checks the life of an array of tagged values: what its slots hold at first, which blocks it
 * takes and how it gives them back. The memory tests take snapshots of the live blocks around the
 * array's life and compare them once the array is gone. Ownership is followed through test objects
 * that record the order of their destruction.
 */
#include "lib/primitives/ValueArray.h"

#include <vector>

#include <gtest/gtest.h>

#include "lib/primitives/ContainerTesting.h"

namespace {

using container_testing::LiveBlocks;
using container_testing::new_text;
using container_testing::TestObject;

TEST(ValueArray, ValuesStartNullAndOutOfRangeIndexesGiveNull) {
  ValueArray a(3);
  EXPECT_EQ(a.count(), 3);
  for (s32 i = 0; i < 3; ++i) {
    ASSERT_NE(a.value(i), nullptr);
    EXPECT_EQ(a.value(i)->vtype(), VTYPE_NULL);
  }
  EXPECT_EQ(a.value(1), a.value(0) + 1);  // one block
  EXPECT_EQ(a.value(-1), nullptr);
  EXPECT_EQ(a.value(3), nullptr);
}

TEST(ValueArray, ElementsAreOneValueBlockAndTheArrayItsOwnType) {
  const LiveBlocks before = LiveBlocks::take();
  ValueArray* a = new ValueArray(5);
  const LiveBlocks during = LiveBlocks::take();
  delete a;
  const LiveBlocks after = LiveBlocks::take();
  EXPECT_EQ(before.grew(during, MEM_VALUEARRAY), 1);
  // Blocks are counted, not elements: all 5 values share one.
  EXPECT_EQ(before.grew(during, MEM_VALUEELEM), 1);
  EXPECT_EQ(before.grew(during, MEM_MISC), 0);
  EXPECT_EQ(before.diff(after), "");
}

TEST(ValueArray, AnEmptyArrayHoldsOnlyItsBlock) {
  const LiveBlocks before = LiveBlocks::take();
  ValueArray* a = new ValueArray(0);
  const LiveBlocks during = LiveBlocks::take();
  ValueElem* v = a->value(0);
  delete a;
  const LiveBlocks after = LiveBlocks::take();
  EXPECT_EQ(v, nullptr);
  // A value block is taken even for 0 elements, so it has to be given back too, although value(0)
  // is null.
  EXPECT_EQ(before.grew(during, MEM_VALUEELEM), 1);
  EXPECT_EQ(before.diff(after), "");
}

TEST(ValueArray, DestructionFreesOwnedPayloadsFromTheLastToTheFirst) {
  TestObject::reset();
  TestObject lent(99);
  const LiveBlocks before = LiveBlocks::take();
  ValueArray* a = new ValueArray(4);
  a->value(0)->set(static_cast<BusinessObject*>(new TestObject(0)), 0);
  a->value(1)->set(static_cast<BusinessObject*>(new TestObject(1)), 0);
  a->value(2)->set(static_cast<BusinessObject*>(&lent), 1);
  a->value(3)->set(static_cast<BusinessObject*>(new TestObject(3)), 0);
  delete a;
  const LiveBlocks after = LiveBlocks::take();
  // Slot 2 only borrows its object (`ref` 1), so the order is 3, 1, 0 and the lent object's 99
  // does not appear.
  EXPECT_EQ(TestObject::order(), (std::vector<int>{3, 1, 0}));
  EXPECT_EQ(before.diff(after), "");
}

TEST(ValueArrayDeathTest, ANegativeCountStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(ValueArray a(-1), "expression \\(count >= 0\\)");
}

}  // namespace
