/*
 * Checks the text ring through its public calls: what a walk from the head shows after a run of
 * writes, which positions are refused, and who frees a text. Texts come from `new_text`; a ring
 * that accepts one owns it, while after a null result the test deletes it itself. `texts` turns a
 * ring into a vector to compare, and `LiveBlocks` snapshots around building, writing and deleting
 * show what was allocated and freed.
 */
#include "lib/primitives/CList.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/primitives/ContainerTesting.h"

namespace {

using container_testing::LiveBlocks;
using container_testing::new_text;

// The texts from the head once around the ring ("-" for a slot never written).
std::vector<std::string> texts(const CList& ring) {
  std::vector<std::string> out;
  CElem* h = ring.head();
  if (h == nullptr) return out;
  CElem* e = h;
  // The ring has no null end, so the walk stops on coming back to the head; testing after the step
  // lets a ring of one slot yield its text.
  do {
    out.push_back(e->getstr() ? e->getstr() : "-");
    e = e->next();
  } while (e != h);
  return out;
}

TEST(CList, RingsKeepTheNewestTexts) {
  struct Row {
    const char* name;
    u32 slots;
    std::vector<const char*> writes;
    std::vector<std::string> from_head;
    std::string tail;
  };
  // In the first row t4 takes the slot of t1 and the head moves on to t2. In the filling row the
  // head stays put and the tail is still unwritten.
  const Row rows[] = {
      {"3 slots, t1 to t4", 3, {"t1", "t2", "t3", "t4"}, {"t2", "t3", "t4"}, "t4"},
      {"3 slots, t1 to t7", 3, {"t1", "t2", "t3", "t4", "t5", "t6", "t7"}, {"t5", "t6", "t7"}, "t7"},
      {"3 slots, exactly full", 3, {"t1", "t2", "t3"}, {"t1", "t2", "t3"}, "t3"},
      {"3 slots, filling", 3, {"t1", "t2"}, {"t1", "t2", "-"}, "-"},
      {"1 slot keeps the last text", 1, {"a", "b", "c"}, {"c"}, "c"},
      {"2 slots", 2, {"a", "b", "c"}, {"b", "c"}, "c"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    CList ring(r.slots);
    EXPECT_EQ(ring.count(), static_cast<s32>(r.slots));
    for (const char* w : r.writes) {
      CElem* written = ring.write(new_text(w));
      ASSERT_NE(written, nullptr);
      EXPECT_STREQ(written->getstr(), w);
    }
    EXPECT_EQ(texts(ring), r.from_head);
    EXPECT_EQ(std::string(ring.tail()->getstr() ? ring.tail()->getstr() : "-"), r.tail);
    EXPECT_EQ(ring.tail()->next(), ring.head());  // closed both ways
    EXPECT_EQ(ring.head()->prev(), ring.tail());
  }
}

TEST(CList, ReadByPositionFromTheOldest) {
  CList ring(3);
  for (const char* t : {"t1", "t2", "t3", "t4"}) ring.write(new_text(t));
  EXPECT_STREQ(ring.read(0)->getstr(), "t2");
  EXPECT_EQ(ring.read(ring.count() - 1), ring.tail());
  // Positions do not wrap although the slots do: three slots answer to 0, 1 and 2 only.
  EXPECT_EQ(ring.read(3), nullptr);
  EXPECT_EQ(ring.read(-1), nullptr);
  EXPECT_EQ(ring.read(1)->clist(), &ring);
}

TEST(CList, WriteAtAPositionDoesNotMoveTheCurrentSlot) {
  CList ring(3);
  ring.write(new_text("a"));
  EXPECT_STREQ(ring.write(new_text("x"), 1)->getstr(), "x");
  char* refused = new_text("y");
  EXPECT_EQ(ring.write(refused, 3), nullptr);  // not taken: still the caller's
  delete[] refused;
  EXPECT_EQ(texts(ring), (std::vector<std::string>{"a", "x", "-"}));
  ring.write(new_text("b"));  // the current slot is still the second
  EXPECT_EQ(texts(ring), (std::vector<std::string>{"a", "b", "-"}));
  // Writing the tail slot first advances the ring by one.
  ring.write(new_text("z"), 2);
  EXPECT_EQ(texts(ring), (std::vector<std::string>{"b", "z", "a"}));
}

TEST(CList, DestroyingARingFreesEverySlotAndTextOnce) {
  const LiveBlocks before = LiveBlocks::take();
  CList* ring = new CList(4);
  const LiveBlocks built = LiveBlocks::take();
  // Ten writes into four slots replace six texts, so four remain allocated at the next snapshot.
  for (int i = 0; i < 10; ++i) ring->write(new_text("line"));
  const LiveBlocks written = LiveBlocks::take();
  delete ring;
  const LiveBlocks after = LiveBlocks::take();
  EXPECT_EQ(before.grew(built, MEM_CLIST), 1);
  EXPECT_EQ(before.grew(built, MEM_CELEM), 4);
  EXPECT_EQ(built.grew(written, MEM_MISC), 4);  // replaced texts were freed
  EXPECT_EQ(before.diff(after), "");
}

TEST(CList, SlotsAddedWhileBuildingStayInTheRing) {
  CList ring(1);
  ring.append();
  ring.insert();
  // One slot grows to four: a new tail, a new head and one just after that head; the links must
  // still close.
  ring.head()->append();
  EXPECT_EQ(ring.count(), 4);
  EXPECT_EQ(ring.tail()->next(), ring.head());
  EXPECT_EQ(ring.head()->prev(), ring.tail());
  EXPECT_EQ(ring.head()->tail(), ring.tail());
}

TEST(CList, ARingWithoutSlotsWritesNothing) {
  CList ring(0);
  char* t = new_text("dropped");
  EXPECT_EQ(ring.write(t), nullptr);
  delete[] t;
  EXPECT_EQ(ring.head(), nullptr);
  EXPECT_EQ(ring.read(0), nullptr);
}

TEST(CList, SetFreesAnOwnedTextOnly) {
  CList ring(1);
  char lent[] = "lent";
  CElem* slot = ring.head();
  // `lent` is an array on the stack, so the second `set` must drop it without `delete[]`; the 1
  // marks it as borrowed.
  slot->set(lent, 1);
  slot->set(new_text("owned"), 0);
  EXPECT_STREQ(lent, "lent");
  EXPECT_STREQ(slot->getstr(), "owned");
}

TEST(CListDeathTest, AFreeSlotHasNoNeighbours) {
  // The threadsafe style runs the test binary anew for the dying child instead of going on from a
  // plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  CElem free_slot;
  EXPECT_DEATH(free_slot.append(), "expression \\(_dlink.dlist\\(\\) != NULL\\)");
}

}  // namespace
