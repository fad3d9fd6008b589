/*
 * Checks the list and its elements from the outside: linking and positions, who frees each
 * payload, deep copies, the chunked text builder, and the conversions to text and to a named list.
 * Tests mostly read a list back through `items`, which also checks each element's link to its
 * list, or pass a returned text to `take_text`, which frees it. Ownership tests compare two
 * `LiveBlocks` snapshots, so whatever is allocated between them must be released before the second
 * one. The last test runs calls that break a precondition and expects the process to stop.
 */
#include "lib/primitives/VList.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/primitives/ContainerTesting.h"
#include "lib/primitives/HashTable.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/ValueArray.h"

namespace {

using container_testing::LiveBlocks;
using container_testing::new_text;
using container_testing::TestObject;

// A short description of each element: integers as numbers, texts as themselves.
std::vector<std::string> items(const VList& l) {
  std::vector<std::string> out;
  for (VElem* e = l.head(); e != nullptr; e = e->next()) {
    EXPECT_EQ(e->vlist(), &l);
    switch (e->vtype()) {
      case VTYPE_S32: out.push_back(std::to_string(e->gets32())); break;
      // The text must not be null here, since a std::string cannot be built from a null pointer.
      case VTYPE_STR: out.push_back(e->getstr()); break;
      case VTYPE_NULL: out.push_back("null"); break;
      // An s16 ends here too and shows as a code, so a test that wants plain numbers has to append
      // s32 values.
      default: out.push_back(std::string("code ") + static_cast<char>(e->vtype())); break;
    }
  }
  return out;
}

// Takes over `t`: the array is copied and then freed, so a text still owned by an element must not
// be passed. A null becomes "(null)", which lets a test tell a null result from an empty text.
std::string take_text(char* t) {
  std::string s = t ? t : "(null)";
  delete[] t;
  return s;
}

TEST(VList, InquireByPosition) {
  VList l;
  EXPECT_EQ(l.inquire(0), nullptr);
  l.append(static_cast<s32>(1));
  l.append(static_cast<s32>(2));
  l.append(static_cast<s32>(3));
  EXPECT_EQ(l.inquire(0), l.head());
  EXPECT_EQ(l.inquire(1)->gets32(), 2);
  EXPECT_EQ(l.inquire(l.count() - 1), l.tail());
  EXPECT_EQ(l.inquire(l.count()), nullptr);
  EXPECT_EQ(l.inquire(-1), nullptr);
}

TEST(VList, AppendInsertAndElementNeighbours) {
  VList l;
  // The list grows as 2, then 0 2, then 0 2 4, then 0 1 2 4, then 0 1 2 3 4, then 0 to 5. The last
  // step appends after the tail element rather than through the list, so the list's own tail has
  // to follow; the checks of `tail` below depend on that.
  VElem* two = l.append(static_cast<s32>(2));
  l.insert(static_cast<s32>(0));
  VElem* four = l.append(static_cast<s32>(4));
  two->insert(static_cast<s32>(1));
  two->append(static_cast<s32>(3));
  four->append(static_cast<s32>(5));
  EXPECT_EQ(items(l), (std::vector<std::string>{"0", "1", "2", "3", "4", "5"}));
  EXPECT_EQ(two->head(), l.head());
  EXPECT_EQ(two->tail(), l.tail());
  EXPECT_EQ(l.head()->prev(), nullptr);
  EXPECT_EQ(l.tail()->next(), nullptr);
  EXPECT_EQ(l.count(), 6);
}

TEST(VList, TheConstTextFormBehavesAsTheTextForm) {
  VList l;
  const char* owned = new_text("mine");
  VElem* e = l.append(owned, 0);
  EXPECT_EQ(e->vtype(), VTYPE_STR);
  // The same address comes back: the array was stored, not copied.
  EXPECT_EQ(e->getstr(), owned);
  EXPECT_EQ(e->ref(), 0);  // freed with the list
}

TEST(VList, DestroyingTheListFreesOwnedPayloadsOnly) {
  TestObject::reset();
  TestObject lent(7);
  char text[] = "lent";
  // Taken after `lent` is built, as that object outlives the second snapshot and must not count as
  // a difference.
  const LiveBlocks before = LiveBlocks::take();
  VList* l = new VList;
  l->append(new_text("owned"), 0);
  l->append(text, 1);
  l->append(new NVList, 0);
  l->append(static_cast<BusinessObject*>(new TestObject(1)), 0);
  l->append(static_cast<BusinessObject*>(&lent), 1);
  l->insert(new ValueArray(2), 0);
  delete l;
  const LiveBlocks after = LiveBlocks::take();
  // Only object 1 was handed over with `ref` 0; object 7 was lent and is still alive at this
  // point.
  EXPECT_EQ(TestObject::order(), (std::vector<int>{1}));
  EXPECT_STREQ(text, "lent");
  EXPECT_EQ(before.diff(after), "");
}

TEST(VList, DestroyingAnElementUnlinksIt) {
  VList l;
  l.append(static_cast<s32>(1));
  // `append` returns the new element, so this deletes the tail. The next append must link after 1,
  // not after the freed element.
  delete l.append(static_cast<s32>(2));
  l.append(static_cast<s32>(3));
  EXPECT_EQ(items(l), (std::vector<std::string>{"1", "3"}));
}

TEST(VList, DeepDupCopiesInOrderAndNullsWhatIsNotCopied) {
  TestObject obj;
  HashTable ht;
  ht.init(3, ht_func);
  VList l;
  l.append(static_cast<s32>(1));
  l.append(new_text("two"), 0);
  // Lent with `ref` 1 because the table and the object are locals. They are declared before the
  // list, so the list is destroyed first and its borrowed pointers stay valid for its whole life.
  l.append(&ht, 1);
  l.append(static_cast<BusinessObject*>(&obj), 1);
  l.append(new ValueArray(1), 0);
  VList* copy = l.deep_dup();
  // What cannot be copied still takes a place as a null element, so positions in the copy match
  // those in the source.
  EXPECT_EQ(items(*copy), (std::vector<std::string>{"1", "two", "null", "null", "null"}));
  EXPECT_NE(copy->inquire(1)->getstr(), l.inquire(1)->getstr());
  delete copy;
  VList empty;
  VList* e = empty.deep_dup();
  EXPECT_EQ(e->count(), 0);
  delete e;
}

TEST(VList, AppendOfAValueAppendsADeepCopy) {
  // The value and the list's element each free their own text at the end of the test; a shared
  // array would be freed twice.
  ValueElem v(new_text("orig"), 0);
  VList l;
  VElem* e = l.append(&v);
  EXPECT_STREQ(e->getstr(), "orig");
  EXPECT_NE(e->getstr(), v.getstr());
  EXPECT_EQ(e->ref(), 0);
}

// One case of the builder. `chunk_lengths` and `bals` run in parallel, one entry per chunk, and
// `bals` holds the characters that still fit: 255 less the chunk's length, so a chunk of 45 has
// 210 left.
struct ConcatRow {
  const char* name;
  std::vector<size_t> appends;        // lengths of successive concat calls
  std::vector<size_t> chunk_lengths;  // resulting text length of each chunk
  std::vector<s32> bals;
};

TEST(VList, ConcatBuildsChunksOf255Characters) {
  // A 256-byte chunk keeps one byte for the terminator, hence 255 characters. In the second row
  // 300 splits into 255 and 45, then the 10 go into the 210 left, giving 55 and 200.
  const ConcatRow rows[] = {
      {"300 into an empty list", {300}, {255, 45}, {0, 210}},
      {"then 10 more continue the last chunk", {300, 10}, {255, 55}, {0, 200}},
      {"exactly 255 fills one chunk", {255}, {255}, {0}},
      {"a full chunk is not continued", {255, 1}, {255, 1}, {0, 254}},
      {"small appends share a chunk", {100, 100, 100}, {255, 45}, {0, 210}},
      {"600 in one go", {600}, {255, 255, 90}, {0, 0, 165}},
      {"the empty text changes nothing", {0}, {}, {}},
  };
  for (const ConcatRow& r : rows) {
    SCOPED_TRACE(r.name);
    VList l;
    std::string expected;
    // The letter carries on across the calls. As 255 is not a multiple of 26, chunks start at
    // different letters, so a lost, repeated or swapped chunk changes the joined text.
    char next = 'a';
    for (size_t n : r.appends) {
      std::string piece;
      for (size_t i = 0; i < n; ++i) {
        piece.push_back(next);
        next = next == 'z' ? 'a' : static_cast<char>(next + 1);
      }
      l.concat(piece.c_str());
      expected += piece;
    }
    std::vector<size_t> lengths;
    std::vector<s32> bals;
    for (VElem* e = l.head(); e != nullptr; e = e->next()) {
      lengths.push_back(std::strlen(e->getstr()));
      bals.push_back(e->bal());
      EXPECT_EQ(e->ref(), 0);
    }
    EXPECT_EQ(lengths, r.chunk_lengths);
    EXPECT_EQ(bals, r.bals);
    EXPECT_EQ(take_text(l.collapse()), expected);
  }
}

TEST(VList, ConcatNeverContinuesACopiedChunk) {
  VList l;
  l.concat("abc");
  VList* copy = l.deep_dup();
  // The source chunk has room for 252 more characters, but its copy reports none, so the next
  // `concat` has to open a second chunk.
  EXPECT_EQ(copy->tail()->bal(), 0);
  copy->concat("def");
  EXPECT_EQ(copy->count(), 2);
  EXPECT_EQ(take_text(copy->collapse()), "abcdef");
  delete copy;
}

TEST(VList, CollapseJoinsOnlyTexts) {
  VList l;
  // An empty list gives a new empty text, not null, and the caller still has to free it.
  EXPECT_EQ(take_text(l.collapse()), "");
  l.append(new_text("ab"), 0);
  l.append(static_cast<s32>(5));
  VElem* c = l.append(new_text("cd"), 0);
  l.append(static_cast<char*>(nullptr), 0);
  l.append(new_text("ef"), 0);
  EXPECT_EQ(take_text(l.collapse()), "abcdef");
  // Called on an element, the walk starts at that element, so "ab" before it is left out.
  EXPECT_EQ(take_text(c->collapse()), "cdef");
}

TEST(VList, ConverttoStringWrapsItemsInBlanks) {
  VList l;
  l.append(static_cast<s32>(1));
  l.append(new_text("x"), 0);
  l.append(static_cast<s16>(9));  // neither an s32 nor a text: skipped
  // Each item brings its own blank on both sides, so two blanks stand between neighbours.
  EXPECT_EQ(take_text(l.converttoString(0)), " 1  x ");
}

TEST(VList, ConverttoStringStopsAfterUserNamesWhenAsked) {
  VList l;
  l.append(new_text("a"), 0);
  l.append(new_text("usernames"), 0);
  l.append(new_text("secret"), 0);
  // The match ignores case, and the matching text itself is still written before the walk stops.
  EXPECT_EQ(take_text(l.converttoString(1)), " a  usernames ");
  EXPECT_EQ(take_text(l.converttoString(0)), " a  usernames  secret ");
}

TEST(VList, ConverttoStringStopsAtTheFirstItemThatDoesNotFit) {
  VList l;
  std::string big(4000, 'b');
  l.append(new_text(big.c_str()), 0);
  l.append(new_text(std::string(95, 'c').c_str()), 0);  // 4002 + 95 > 4096
  // This would still fit after the 4002 bytes used, so its absence from the result shows that the
  // walk ends at the first item too long instead of passing over it.
  l.append(static_cast<s32>(7));
  const std::string out = take_text(l.converttoString(0));
  EXPECT_EQ(out, " " + big + " ");
}

TEST(VList, ConvertStrListToStr) {
  VList two;
  two.append(new_text("one"), 0);
  two.append(new_text("two"), 0);
  EXPECT_EQ(take_text(two.convertStrListToStr()), "one two");
  VList mixed;
  mixed.append(new_text("one"), 0);
  mixed.append(static_cast<s32>(2));
  EXPECT_EQ(mixed.convertStrListToStr(), nullptr);
  VList empty;
  EXPECT_EQ(take_text(empty.convertStrListToStr()), "");

  // The first text that does not fit ends the walk; later elements are not examined.
  VList full;
  full.append(new_text(std::string(4000, 'x').c_str()), 0);
  full.append(new_text(std::string(100, 'y').c_str()), 0);
  // An integer that is reached makes the result null, as in `mixed` above; a text coming back
  // proves the walk ended before it.
  full.append(static_cast<s32>(3));
  EXPECT_EQ(take_text(full.convertStrListToStr()), std::string(4000, 'x'));
}

bool not_skip(const char* t) { return std::strcmp(t, "skip") != 0; }

TEST(VList, ConvertToNVListCopiesOrMovesTheTexts) {
  // Room is reserved before the first snapshot so that adding names later does not grow the
  // vectors between the two snapshots.
  std::vector<std::string> copied_names, moved_names;
  copied_names.reserve(8);
  moved_names.reserve(8);
  const LiveBlocks before = LiveBlocks::take();
  VList* l = new VList;
  l->append(new_text("x"), 0);
  l->append(new_text("y"), 0);
  l->append(new_text("X"), 0);
  l->append(static_cast<s32>(1));
  l->append(new_text("skip"), 0);
  // The copying call comes first because it leaves the list owning its texts; the moving call then
  // turns the elements whose texts it takes into borrowers. In both, "X" repeats "x", the integer
  // is no text and "skip" is refused, which leaves x and y.
  NVList* copied = l->convertToNVList(false, not_skip);
  NVList* moved = l->convertToNVList(true, not_skip);
  for (NVElem* e = copied->head(); e; e = e->next()) copied_names.push_back(e->name());
  for (NVElem* e = moved->head(); e; e = e->next()) moved_names.push_back(e->name());
  // These facts are gathered while all three lists are alive, as the pointers compared here are
  // gone after the deletes below.
  const bool copied_owns_copies = copied->head()->name() != l->head()->getstr();
  const bool moved_took_text = moved->head()->name() == l->head()->getstr() &&
                               moved->head()->name_ref() == 0 && l->head()->ref() == 1;
  const bool duplicate_kept_owner = l->inquire(2)->ref() == 0;  // "X" added nothing
  const bool values_zero = moved->head()->vtype() == VTYPE_S32 && moved->head()->gets32() == 0;
  const bool insensitive = !moved->get_sensitive() && !moved->is_key_sorted();
  const bool skipped_owned = l->inquire(4)->ref() == 0;
  // Either order of release is safe: each text has exactly one owner.
  delete l;
  delete copied;
  delete moved;
  const LiveBlocks after = LiveBlocks::take();

  EXPECT_EQ(copied_names, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(moved_names, (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(copied_owns_copies);
  EXPECT_TRUE(moved_took_text);
  EXPECT_TRUE(duplicate_kept_owner);
  EXPECT_TRUE(values_zero);
  EXPECT_TRUE(insensitive);
  EXPECT_TRUE(skipped_owned);
  EXPECT_EQ(before.diff(after), "");
}

// A text kept in its element's block cannot move: the converted list copies it, and the two
// lists are freed apart in either order.
TEST(VList, ConvertToNVListCopiesTheTextsKeptInTheirElements) {
  for (bool list_first : {true, false}) {
    SCOPED_TRACE(list_first ? "list freed first" : "converted list freed first");
    const LiveBlocks before = LiveBlocks::take();
    VList* l = new VList;
    l->append_copy("alpha", 5);
    l->append(new_text("beta"), 0);
    l->append_copy("ALPHA", 5);
    NVList* moved = l->convertToNVList(true, not_skip);
    ASSERT_NE(moved, nullptr);
    // "ALPHA" equals "alpha" when case is ignored, so three texts give two names.
    ASSERT_EQ(moved->count(), 2);
    EXPECT_NE(moved->head()->name(), l->head()->getstr());
    EXPECT_EQ(moved->head()->name_ref(), 0);
    EXPECT_EQ(l->head()->ref(), 0);
    EXPECT_EQ(l->head()->str_inline(), 1);
    EXPECT_EQ(moved->tail()->name(), l->inquire(1)->getstr());  // an own array still moves
    EXPECT_EQ(l->inquire(1)->ref(), 1);
    if (list_first) delete l;
    EXPECT_STREQ(moved->head()->name(), "alpha");
    EXPECT_STREQ(moved->tail()->name(), "beta");
    delete moved;
    // "beta" went with the converted list that owned it, so only the text kept in the first
    // element's own block may still be read here.
    if (!list_first) {
      EXPECT_STREQ(l->head()->getstr(), "alpha");
      delete l;
    }
    EXPECT_EQ(before.diff(LiveBlocks::take()), "");
  }
}

// One block holds the element and its text; replacing or taking the text leaves the block
// sound, and a taken text is the taker's own array.
TEST(VList, ACopiedTextLivesInItsElementsBlock) {
  const LiveBlocks before = LiveBlocks::take();
  const s32 misc = tzq_mem.count(MEM_MISC);
  VList* l = new VList;
  VElem* a = l->append_copy("ab\0cd", 2);  // only the bytes asked for
  VElem* b = l->append_copy("", 0);
  VElem* c = l->append_copy("text", 4);
  // Three texts were added and this count did not move, so none of them got an array of its own
  // under MEM_MISC.
  EXPECT_EQ(tzq_mem.count(MEM_MISC), misc);
  EXPECT_STREQ(a->getstr(), "ab");
  EXPECT_STREQ(b->getstr(), "");
  EXPECT_EQ(c->ref(), 0);
  EXPECT_EQ(c->str_inline(), 1);
  // A text inside the element's block cannot be handed away, so the taker gets a separate array
  // and the element keeps its text.
  char* taken = c->value()->take_str();
  EXPECT_STREQ(taken, "text");
  EXPECT_NE(taken, c->getstr());
  EXPECT_EQ(c->ref(), 0);  // still its own
  // The new text lies outside the block, so the element stops reporting an inline text and from
  // now on has an array to free besides its block.
  a->set(new_text("new"), 0);
  EXPECT_EQ(a->str_inline(), 0);
  b->set(static_cast<s32>(3));
  delete l;
  EXPECT_STREQ(taken, "text");
  delete[] taken;
  EXPECT_EQ(tzq_mem.count(MEM_MISC), misc);
  EXPECT_EQ(before.diff(LiveBlocks::take()), "");
}

TEST(VList, ConvertToNVListWithNothingAcceptedIsNull) {
  VList l;
  EXPECT_EQ(l.convertToNVList(false, nullptr), nullptr);
  l.append(static_cast<s32>(1));
  l.append(new_text("skip"), 0);
  EXPECT_EQ(l.convertToNVList(true, not_skip), nullptr);
  // Asking for a move changes nothing for a refused text: the element still owns it.
  EXPECT_EQ(l.tail()->ref(), 0);
}

TEST(VList, CompareWithSkipAndCase) {
  auto list = [](std::vector<const char*> texts) {
    VList* l = new VList;
    for (const char* t : texts) l->append(new_text(t), 0);
    return l;
  };
  struct Row {
    const char* name;
    VList* a;
    VList* b;
    s32 skip;
    bool sensitive;
    s32 expected;
  };
  // The counts are compared before any pair, so lists of 1 and 2 elements differ even where `skip`
  // leaves the shorter one no pair to check. A `skip` equal to the count is allowed and gives 1,
  // since no pair is left to differ.
  const Row rows[] = {
      {"equal", list({"a", "b"}), list({"a", "b"}), 0, true, 1},
      {"different lengths", list({"a"}), list({"a", "b"}), 0, false, 0},
      {"different lengths whatever skip", list({"a"}), list({"a", "b"}), 1, false, 0},
      {"first differs, skip 1", list({"x", "b"}), list({"y", "b"}), 1, true, 1},
      {"first differs, skip 0", list({"x", "b"}), list({"y", "b"}), 0, true, 0},
      {"case differs, insensitive", list({"A"}), list({"a"}), 0, false, 1},
      {"case differs, sensitive", list({"A"}), list({"a"}), 0, true, 0},
      {"skip the whole list", list({"p"}), list({"q"}), 1, true, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.a->compare(r.b, r.skip, r.sensitive), r.expected);
    // The rows hold bare pointers to lists made on the heap, so each pair is freed once it has
    // been compared.
    delete r.a;
    delete r.b;
  }
}

TEST(VList, InquireStrFindsTheFirstMatchingText) {
  VList l;
  l.append(static_cast<s32>(1));
  VElem* first = l.append(new_text("Name"), 0);
  VElem* second = l.append(new_text("name"), 0);
  EXPECT_EQ(l.inquire_str("NAME", false), first);
  // With case respected the search passes over "Name" and goes on to the later element.
  EXPECT_EQ(l.inquire_str("name", true), second);
  EXPECT_EQ(l.inquire_str("none", false), nullptr);
}

TEST(VList, PrintListsEveryElement) {
  VList l;
  l.append(new_text("x"), 0);
  testing::internal::CaptureStdout();
  l.print();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "VTYPE_VLIST \n\t\tBegin elements are ...\nVTYPE_STR (x)\n\t\tEnd elements are ... (for VLIST)\n");
}

TEST(VListDeathTest, InvariantViolationsStopTheProcess) {
  // In this style each death check runs the test again in a fresh child process, so the statement
  // that stops the process leaves the lists here untouched.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  VList l;
  l.append(static_cast<s32>(1));
  VList other;
  other.append(static_cast<s32>(2));
  EXPECT_DEATH(l.inquire_str(nullptr, false), "expression \\(name != NULL\\)");
  // Both lists hold one element, so the counts agree and it is the `skip` of 2, one past the
  // largest allowed, that trips the check.
  EXPECT_DEATH(l.compare(&other, 2, false), "expression \\(count\\(\\) >= skip\\)");
  // An element that was never linked has no neighbours to be placed among, so both element forms
  // must refuse it.
  VElem free_elem;
  EXPECT_DEATH(free_elem.append(static_cast<s32>(1)), "expression \\(_dlink.dlist\\(\\) != NULL\\)");
  EXPECT_DEATH(free_elem.insert(), "expression \\(_dlink.dlist\\(\\) != NULL\\)");
}

}  // namespace
