/*
 * Exercises the linked list through its public calls: placing, unlinking, joining two lists,
 * resetting, closing into a ring, printing and stopping on misuse. The tests mostly use links on
 * the stack that carry small numbers as objects, so an expected order can be written as a list of
 * numbers. The list is declared before its links, so the links are destroyed first and can still
 * unlink themselves from it. One test allocates its links and compares live-block counts to show
 * that nothing is left over.
 */
#include "lib/primitives/DList.h"

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/primitives/ContainerTesting.h"

namespace {

using container_testing::LiveBlocks;

// The objects carried from head to tail, checking both directions and the count.
std::vector<long> walk(const DList& list) {
  // Both loops stop at a null neighbour, so the list must be open; a ring would never end. The
  // backward pass inserts at the front, which makes the two sequences equal when every _next has
  // its matching _prev.
  std::vector<long> forward;
  for (DLink* l = list.head(); l != nullptr; l = l->next()) {
    forward.push_back(static_cast<long>(reinterpret_cast<intptr_t>(l->object())));
    EXPECT_EQ(l->dlist(), &list);
  }
  std::vector<long> backward;
  for (DLink* l = list.tail(); l != nullptr; l = l->prev())
    backward.insert(backward.begin(), static_cast<long>(reinterpret_cast<intptr_t>(l->object())));
  EXPECT_EQ(forward, backward);
  EXPECT_EQ(static_cast<size_t>(list.count()), forward.size());
  return forward;
}

// The number is only carried and compared as a pointer value, never dereferenced.
void* obj(long n) { return reinterpret_cast<void*>(n); }

TEST(DList, AppendInsertAndPlaceKeepOrderAndCount) {
  DList list;
  DLink a(obj(1)), b(obj(2)), c(obj(3)), d(obj(4)), e(obj(5));
  list.append(&b);            // 2
  list.insert(&a);            // 1 2
  list.append(&d);            // 1 2 4
  list.insert_at(&c, &d);     // 1 2 3 4
  list.insert_at(&e, nullptr);  // null location: the tail
  EXPECT_EQ(walk(list), (std::vector<long>{1, 2, 3, 4, 5}));
  EXPECT_EQ(list.head(), &a);
  EXPECT_EQ(list.tail(), &e);
  EXPECT_EQ(a.prev(), nullptr);
  EXPECT_EQ(e.next(), nullptr);
  EXPECT_EQ(c.head(), &a);
  EXPECT_EQ(c.tail(), &e);
}

TEST(DList, LinkAppendAndInsertMoveTheEnds) {
  DList list;
  DLink a(obj(1)), b(obj(2)), c(obj(3));
  list.append(&a);
  a.append(&c);  // after the tail: c becomes the tail
  a.insert(&b);  // before the head: b becomes the head
  EXPECT_EQ(walk(list), (std::vector<long>{2, 1, 3}));
  EXPECT_EQ(list.head(), &b);
  EXPECT_EQ(list.tail(), &c);
}

TEST(DList, UnlinkOfTheOnlyLinkEmptiesTheList) {
  DList list;
  DLink a(obj(1));
  list.append(&a);
  // The sole link of an open list has no follower, hence the null result.
  EXPECT_EQ(a.unlink(), nullptr);
  EXPECT_EQ(list.count(), 0);
  EXPECT_EQ(list.head(), nullptr);
  EXPECT_EQ(list.tail(), nullptr);
  EXPECT_EQ(a.dlist(), nullptr);
  EXPECT_EQ(a.head(), nullptr);
}

TEST(DList, UnlinkJoinsNeighboursAndReturnsTheFollower) {
  struct Row {
    const char* name;
    int which;  // index of the link to unlink in 1 2 3
    std::vector<long> left;
  };
  // Unlinking index 1 from 1 2 3 leaves 1 3 and returns the link holding 3; unlinking index 2
  // returns null because the tail has no follower.
  const Row rows[] = {{"head", 0, {2, 3}}, {"middle", 1, {1, 3}}, {"tail", 2, {1, 2}}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    DList list;
    DLink links[3] = {DLink(obj(1)), DLink(obj(2)), DLink(obj(3))};
    for (DLink& l : links) list.append(&l);
    DLink* following = links[r.which].unlink();
    EXPECT_EQ(following, r.which < 2 ? &links[r.which + 1] : nullptr);
    EXPECT_EQ(walk(list), r.left);
    // The unlinked link keeps its old neighbours until someone clears them.
    EXPECT_EQ(links[r.which].next(), r.which < 2 ? &links[r.which + 1] : nullptr);
  }
}

TEST(DList, DestroyingALinkUnlinksIt) {
  DList list;
  DLink a(obj(1));
  {
    // Declared in an inner block so that its destructor runs while the list and its other link are
    // still alive.
    DLink b(obj(2));
    list.append(&a);
    list.append(&b);
  }
  EXPECT_EQ(walk(list), (std::vector<long>{1}));
}

TEST(DList, BareLinksCarryObjectsAndAreAllocatedAsLinks) {
  LiveBlocks before = LiveBlocks::take();
  DList* list = new DList(obj(99));
  DLink* t = list->append(obj(2));
  DLink* h = list->insert(obj(1));
  DLink* none = list->append();
  LiveBlocks during = LiveBlocks::take();
  // The values are saved in locals because the expectations must wait until the last snapshot is
  // taken, and by then the list is gone.
  void* owner = list->object();
  void* first = list->head()->object();
  void* last = list->tail()->object();
  // The links go before the list: the list does not free them, and each link's destructor updates
  // the list's header.
  delete h;
  delete t;
  delete none;
  delete list;
  LiveBlocks after = LiveBlocks::take();

  EXPECT_EQ(before.grew(during, MEM_DLINK), 3);
  EXPECT_EQ(before.grew(during, MEM_DLIST), 1);
  EXPECT_EQ(owner, obj(99));
  EXPECT_EQ(first, obj(1));
  EXPECT_EQ(last, nullptr);
  EXPECT_EQ(before.diff(after), "");
}

TEST(DList, DlistcatMovesEveryLinkInOrder) {
  DList to, from, empty;
  DLink a(obj(1)), b(obj(2)), c(obj(3));
  to.append(&a);
  from.append(&b);
  from.append(&c);
  // An empty source must leave the target as it was.
  to.dlistcat(&empty);
  EXPECT_EQ(walk(to), (std::vector<long>{1}));
  to.dlistcat(&from);
  EXPECT_EQ(walk(to), (std::vector<long>{1, 2, 3}));
  EXPECT_EQ(from.count(), 0);
  EXPECT_EQ(from.head(), nullptr);
  EXPECT_EQ(b.dlist(), &to);
  EXPECT_EQ(c.dlist(), &to);
  to.dlistcat(&to);  // onto itself: nothing to move
  EXPECT_EQ(walk(to), (std::vector<long>{1, 2, 3}));
}

TEST(DList, ResetClearsOnlyTheHeader) {
  DList list(obj(7));
  DLink a(obj(1));
  list.append(&a);
  list.reset();
  EXPECT_EQ(list.count(), 0);
  EXPECT_EQ(list.head(), nullptr);
  EXPECT_EQ(list.object(), nullptr);
  EXPECT_EQ(a.dlist(), &list);  // the link was neither freed nor unlinked
  // Free the link by hand before it goes, then clear the header it touched.
  a.unlink();
  // After the first reset the count is 0, so unlinking the link takes it to -1 and the branch for
  // an emptied list is not entered. This second reset brings the header back to zero.
  list.reset();
}

TEST(DList, ARingStaysClosedAcrossLinkAndUnlink) {
  DList list;
  DLink a(obj(1)), b(obj(2)), c(obj(3));
  list.append(&a);
  list.append(&b);
  // Appending leaves the outer neighbours null, so the ring has to be closed by hand from both
  // ends.
  list.tail()->set_next(list.head());
  list.head()->set_prev(list.tail());
  b.append(&c);  // after the tail of a ring: still closed
  EXPECT_EQ(c.next(), &a);
  EXPECT_EQ(a.prev(), &c);
  EXPECT_EQ(list.tail(), &c);
  // Removing the head joins its two neighbours, the tail c and the new head b, so the ring stays
  // closed around the remaining links.
  a.unlink();
  EXPECT_EQ(list.head(), &b);
  EXPECT_EQ(c.next(), &b);
  EXPECT_EQ(b.prev(), &c);
  // This leaves c as its own neighbour on both sides; unlinking it next must still clear both ends
  // of the header.
  b.unlink();
  EXPECT_EQ(list.head(), &c);
  EXPECT_EQ(list.tail(), &c);
  c.unlink();
  EXPECT_EQ(list.count(), 0);
  EXPECT_EQ(list.head(), nullptr);
  EXPECT_EQ(list.tail(), nullptr);
}

std::string dump(const DList& list, s8 indent) {
  FILE* fp = tmpfile();
  list.print("q", fp, indent);
  std::string out;
  // The stream was just written, so it must be repositioned before it can be read; this also
  // returns to the start of the dump.
  rewind(fp);
  for (int ch; (ch = fgetc(fp)) != EOF;) out.push_back(static_cast<char>(ch));
  fclose(fp);
  return out;
}

TEST(DList, PrintDumpsTheHeaderAndBothEnds) {
  DList list;
  char buf[64];
  snprintf(buf, sizeof buf, "%p", static_cast<void*>(&list));
  EXPECT_EQ(dump(list, 0), "DList(q) {\n    this=" + std::string(buf) +
                               "\n    count=0x0\n    _head=0x0\n    _tail=0x0\n}\n");

  DLink a(obj(0x10));
  list.append(&a);
  // With indent 1 the outer braces stand after 4 blanks, the list's fields after 8 and the fields
  // of the nested links after 12.
  const std::string out = dump(list, 1);
  snprintf(buf, sizeof buf, "%p", static_cast<void*>(&a));
  EXPECT_NE(out.find("    DList(q) {\n"), std::string::npos) << out;
  EXPECT_NE(out.find("        count=0x1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("        DLink(_head) {\n            this=" + std::string(buf) + "\n"),
            std::string::npos) << out;
  EXPECT_NE(out.find("        DLink(_tail) {\n"), std::string::npos) << out;
  snprintf(buf, sizeof buf, "%p", static_cast<void*>(nullptr));  // "(nil)" with glibc
  EXPECT_NE(out.find("            _next=" + std::string(buf) + "\n"), std::string::npos) << out;
  EXPECT_EQ(out.substr(out.size() - 6), "    }\n");
}

TEST(DListDeathTest, MisuseOfLinksStopsTheProcess) {
  // The threadsafe style runs each death statement in a freshly started process instead of a plain
  // fork of this one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  DList list, other;
  DLink a, b, c;
  list.append(&a);
  other.append(&c);
  // The cast selects the overload taking a link; the void* overload would allocate a bare link
  // with a null object and not stop.
  EXPECT_DEATH(list.append(static_cast<DLink*>(nullptr)), "expression \\(dlink != NULL\\)");
  EXPECT_DEATH(list.append(&a), "expression \\(dlink->_dlist == NULL\\)");
  // Here b is free as well, but the check on the argument comes before the check on the link
  // itself, so its text is the one expected.
  EXPECT_DEATH(b.append(&a), "expression \\(dlink->_dlist == NULL\\)");
  DLink free_link, another;
  EXPECT_DEATH(free_link.append(&another), "expression \\(_dlist != NULL\\)");
  EXPECT_DEATH(free_link.unlink(), "expression \\(_dlist != NULL\\)");
  // The location c belongs to the other list, so the check fails before b is touched.
  EXPECT_DEATH(list.insert_at(&b, &c), "expression \\(location->_dlist == this\\)");
}

}  // namespace
