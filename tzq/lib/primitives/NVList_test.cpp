/*
 * Exercises a list of named, typed elements through its own calls: adding, finding, moving,
 * renaming, copying, comparing and printing. Tests that care about order read the list back with
 * names(), which also checks the links, each element's back pointer and the count. The sorted and
 * hashed modes are held against a slower answer to the same question: std::sort, a search over the
 * links, or a plain list given the same changes. Tests that watch memory take a LiveBlocks
 * snapshot before their first allocation and expect an empty difference once their lists are gone,
 * so a leaked or doubly freed element, name or value fails them.
 */
#include "lib/primitives/NVList.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/primitives/ContainerTesting.h"
#include "lib/primitives/VList.h"
#include "lib/primitives/ValueArray.h"

namespace {

using container_testing::LiveBlocks;
using container_testing::new_text;

// Walks from head to tail, so a broken link, a wrong back pointer or a stale count shows up in
// whichever test calls it. The checks are EXPECT because the ASSERT macros return without a value
// and so cannot be used in a function that returns one.
std::vector<std::string> names(const NVList& l) {
  std::vector<std::string> out;
  for (NVElem* e = l.head(); e != nullptr; e = e->next()) {
    EXPECT_EQ(e->getNVList(), &l);
    out.push_back(e->name());
  }
  EXPECT_EQ(static_cast<size_t>(l.count()), out.size());
  return out;
}

using Names = std::vector<std::string>;

// The first constructor argument is the case rule and the second the key-list flag. The last check
// shows that changing the other three flags leaves the case rule alone.
TEST(NVList, FlagsFromTheConstructorsAndSetters) {
  NVList plain;
  EXPECT_FALSE(plain.get_sensitive());
  EXPECT_FALSE(plain.get_name_ref());
  EXPECT_FALSE(plain.is_key_list());
  EXPECT_FALSE(plain.is_key_sorted());
  NVList both(true, true);
  EXPECT_TRUE(both.get_sensitive());
  EXPECT_TRUE(both.is_key_list());
  both.set_key_list(false);
  both.set_key_sorted(true);
  both.set_name_ref(true);
  EXPECT_FALSE(both.is_key_list());
  EXPECT_TRUE(both.is_key_sorted());
  EXPECT_TRUE(both.get_name_ref());
  EXPECT_TRUE(both.get_sensitive());
}

// With look-up on, append returns 1 for a new element and 2 when the name is already there. With
// look-up off it returns 1 and adds a second element of the same name.
TEST(NVList, AppendWithAndWithoutLookUpOnACaseInsensitiveList) {
  NVList l;
  NVElem* first = nullptr;
  NVElem* got = nullptr;
  EXPECT_EQ(l.append("Name", static_cast<s32>(1), &first, true), 1);
  EXPECT_EQ(l.append("NAME", static_cast<s32>(2), &got, true), 2);
  // A refused append hands back the element already present, and its value stays 1: the offered 2
  // is dropped.
  EXPECT_EQ(got, first);
  EXPECT_EQ(first->gets32(), 1);
  EXPECT_EQ(l.count(), 1);
  EXPECT_EQ(l.append("NAME", static_cast<s32>(3), &got, false), 1);
  EXPECT_EQ(l.count(), 2);
  EXPECT_NE(got, first);
}

// inquire without a second argument follows the list's own case rule; with one, the caller's
// choice is used instead, so "NAME" misses "Name" even in a list that ignores case.
TEST(NVList, ACaseSensitiveListKeepsNamesThatDifferInCase) {
  NVList l(true, false);
  EXPECT_EQ(l.append("Name", static_cast<s32>(1), nullptr, true), 1);
  EXPECT_EQ(l.append("name", static_cast<s32>(2), nullptr, true), 1);
  EXPECT_EQ(l.inquire("name")->gets32(), 2);
  EXPECT_EQ(l.inquire("NAME"), nullptr);
  NVList insensitive;
  insensitive.append("Name", static_cast<s32>(1));
  EXPECT_EQ(insensitive.inquire("NAME", true), nullptr);  // `sensitive` asks for case
  EXPECT_NE(insensitive.inquire("NAME", false), nullptr);
}

// Without the sorted flag, insert adds at the head and append at the tail: b, then a b, then a b
// c, then z a b c.
TEST(NVList, InsertionPointsAtHeadAndTailOfAnUnsortedList) {
  NVList l;
  l.append("b");
  l.insert("a");
  l.append("c");
  l.insert("z");
  EXPECT_EQ(names(l), (Names{"z", "a", "b", "c"}));
  // Positions count from 0 at the head. One past the tail and a negative position both give null,
  // not a wrap or a clamp.
  EXPECT_EQ(l.inquire(0), l.head());
  EXPECT_EQ(l.inquire(3), l.tail());
  EXPECT_EQ(l.inquire(4), nullptr);
  EXPECT_EQ(l.inquire(-1), nullptr);
}

// One sequence of additions with the order it must end in; `name` is only the label shown when a
// row fails.
struct SortedRow {
  const char* name;
  bool sensitive;
  std::vector<const char*> adds;  // appended in this order, without look-up
  // Picks insert in place of append. On a sorted list both must put the element at its sorted
  // place, not at an end.
  bool use_insert;
  Names expected;
};

// The same four names show the two orders: b C a D becomes a b C D when case is ignored, and C D a
// b when it counts, since upper-case letters have lower codes than lower-case ones.
TEST(NVList, SortedListsKeepOrderUnderTheirCaseRule) {
  const SortedRow rows[] = {
      {"c a b", false, {"c", "a", "b"}, false, {"a", "b", "c"}},
      {"insert keeps order too", false, {"c", "a", "b"}, true, {"a", "b", "c"}},
      {"case-insensitive order", false, {"b", "C", "a", "D"}, false, {"a", "b", "C", "D"}},
      {"case-sensitive order", true, {"b", "C", "a", "D"}, false, {"C", "D", "a", "b"}},
      {"new head and new tail", false, {"m", "z", "a"}, false, {"a", "m", "z"}},
      {"ten names", false, {"j", "c", "h", "a", "e", "i", "b", "g", "d", "f"}, false,
       {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}},
  };
  for (const SortedRow& r : rows) {
    SCOPED_TRACE(r.name);
    NVList l(r.sensitive, false);
    // Set while the list is still empty, so each later addition is placed against a list already
    // in order.
    l.set_key_sorted(true);
    for (const char* n : r.adds) {
      EXPECT_EQ(r.use_insert ? l.insert(n, static_cast<s32>(0)) : l.append(n, static_cast<s32>(0)), 1);
    }
    EXPECT_EQ(names(l), r.expected);
  }
}

// An equal name is inserted in front of the present one: a b c plus another a gives the new a, the
// old a, b, c.
TEST(NVList, SortedAppendOfAPresentNameGoesBeforeItWithoutLookUp) {
  NVList l;
  l.set_key_sorted(true);
  NVElem* old_a = nullptr;
  l.append("c", static_cast<s32>(3));
  l.append("a", static_cast<s32>(1), &old_a);
  l.append("b", static_cast<s32>(2));
  NVElem* new_a = nullptr;
  EXPECT_EQ(l.append("a", static_cast<s32>(9), &new_a, false), 1);
  EXPECT_EQ(names(l), (Names{"a", "a", "b", "c"}));
  EXPECT_EQ(l.head(), new_a);
  EXPECT_EQ(new_a->next(), old_a);
  NVElem* got = nullptr;
  // With two elements called "a" present, only the returned name is checked; which of the two
  // comes back is left open.
  EXPECT_EQ(l.append("A", static_cast<s32>(5), &got, true), 2);
  EXPECT_NE(got, nullptr);
  EXPECT_STREQ(got->name(), "a");
}

TEST(NVList, SortedListMatchesAReferenceSortForManyNames) {
  std::vector<std::string> keys;
  // 7919 shares no factor with 1000, so the 500 values of i give 500 different numbers below 1000.
  // The fixed shuffle seed makes each run add them in the same order.
  for (int i = 0; i < 500; ++i) keys.push_back("key" + std::to_string(i * 7919 % 1000));
  std::mt19937 rng(42);
  std::shuffle(keys.begin(), keys.end(), rng);
  NVList l;
  l.set_key_sorted(true);
  for (const std::string& k : keys) l.append(k.c_str(), static_cast<s32>(0), nullptr, true);
  std::vector<std::string> ref = keys;
  // std::sort compares bytes, which agrees with the list's order here because the keys hold just
  // lower-case letters and digits. Digits sort as text, so "key10" comes before "key2".
  std::sort(ref.begin(), ref.end());
  ref.erase(std::unique(ref.begin(), ref.end()), ref.end());
  EXPECT_EQ(names(l), ref);
  for (const std::string& k : ref) {
    NVElem* e = l.inquire(k.c_str());
    ASSERT_NE(e, nullptr) << k;
    EXPECT_EQ(e->name(), k);
  }
  // One name that sorts before the whole list and one after it, so a search that runs off either
  // end shows.
  EXPECT_EQ(l.inquire("key"), nullptr);
  EXPECT_EQ(l.inquire("zzz"), nullptr);
}

// A long sorted list answers its look-ups from an array of its elements; the answers (found
// element and insertion point) must be those of the search that walks the links, also with
// repeated names and names in other letter case, and after changes that do not go through an
// insertion (removal, detach, attach).
TEST(NVList, LongSortedListSearchAgreesWithTheWalkingSearch) {
  NVList l;
  l.set_key_sorted(true);
  std::mt19937 rng(11);
  std::vector<std::string> probes;
  // Compares the search over the whole list with the search given an explicit head, tail and
  // count, then inquire with both. The insertion points start at the address 1, so if just one of
  // the two searches fails to store its answer the values differ.
  auto agree = [&](const char* phase) {
    for (const std::string& k : probes) {
      NVElem* ins_whole = reinterpret_cast<NVElem*>(1);
      NVElem* ins_walk = reinterpret_cast<NVElem*>(1);
      NVElem* whole = l.binary_search(k.c_str(), &ins_whole);
      NVElem* walk = l.binary_search(k.c_str(), l.head(), l.tail(), l.count(), &ins_walk);
      ASSERT_EQ(whole, walk) << phase << ": " << k;
      ASSERT_EQ(ins_whole, ins_walk) << phase << ": " << k;
      ASSERT_EQ(l.inquire(k.c_str()), walk) << phase << ": " << k;
    }
  };
  for (int i = 0; i < 400; ++i) {
    // 400 draws from 300 numbers must repeat some names, and a capital N on every fifth adds
    // spellings that are equal only when case is ignored.
    std::string k = "name" + std::to_string(rng() % 300);
    if (i % 5 == 0) k[0] = 'N';
    // Every seventh added without look-up: a repeated name goes before the present one.
    l.append(k.c_str(), static_cast<s32>(i), nullptr, i % 7 != 0);
    probes.push_back(k);
    // No element is ever given a name ending in "x", so this probe has no match and tests the
    // insertion point next to a real name.
    probes.push_back(k + "x");
  }
  probes.push_back("");
  probes.push_back("a");
  probes.push_back("zzzz");
  agree("after insertions");

  // Probes alternate between an added name and its "x" form, so an even i asks for a name that was
  // added and an odd i for one that never was; removal has to cope with both.
  for (int i = 0; i < 40; ++i) l.remove(probes[static_cast<size_t>(i * 9)].c_str());
  agree("after removals");

  NVElem* moved = l.detach_nvelem(l.head()->next(5)->name());
  ASSERT_NE(moved, nullptr);
  agree("after a detach");
  // The two zeros say that neither the value nor the name is borrowed. The list is sorted, so the
  // element goes to its place in the order and not to the tail.
  l.attach_nvelem(moved, 0, 0);
  agree("after an attach");

  // 37 and 100 share no factor, so i * 37 % 100 takes each value from 0 to 99 once, in scattered
  // order.
  for (int i = 0; i < 100; ++i) l.append(("late" + std::to_string(i * 37 % 100)).c_str(), static_cast<s32>(i));
  for (int i = 0; i < 100; ++i) probes.push_back("late" + std::to_string(i));
  agree("after insertions that follow the other changes");
  // The list holds both "Name" and "name" spellings, so its order is ascending only after folding
  // to lower case. The cast to unsigned char is needed because std::tolower is undefined for
  // negative values other than EOF.
  std::vector<std::string> order = names(l);
  std::vector<std::string> folded = order;
  for (std::string& n : folded)
    for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_TRUE(std::is_sorted(folded.begin(), folded.end()));
}

// A hashed list and a plain one take the same changes; every look-up must find the same
// place in both (the first element of a name, under the list's case rule or the caller's).
TEST(NVList, HashedListLookUpsAgreeWithTheWalkThroughEveryKindOfChange) {
  struct Row {
    const char* name;
    bool sensitive;
  };
  for (const Row& row : {Row{"names without case", false}, Row{"names with case", true}}) {
    SCOPED_TRACE(row.name);
    // Taken outside the inner block, so both lists and the hash index have been destroyed by the
    // time the final snapshot is compared with it.
    LiveBlocks before = LiveBlocks::take();
    {
      NVList hashed(row.sensitive, false);
      NVList plain(row.sensitive, false);
      hashed.set_hashed(true);
      ASSERT_TRUE(hashed.is_hashed());
      std::mt19937 rng(row.sensitive ? 5 : 3);
      std::vector<std::string> probes = {"", "a", "zzzz", "*"};
      // The two lists hold different element objects, so pointers cannot be compared across them;
      // positions can. A look-up that found nothing passes null, which matches no element and
      // gives -1.
      auto position = [](const NVList& l, const NVElem* e) {
        s32 i = 0;
        for (const NVElem* x = l.head(); x != nullptr; x = x->next(), ++i)
          if (x == e) return i;
        return -1;
      };
      // Compares the order first, since positions mean nothing if the lists already differ, then
      // looks up each probe under both case rules and through wide_inquire. `probes` is captured
      // by reference, so names added later are included in later calls.
      auto agree = [&](const std::string& phase) {
        ASSERT_EQ(names(hashed), names(plain)) << phase;
        // Each probe twice: the second look-up without a change builds the index.
        for (int round = 0; round < 2; ++round) {
          for (const std::string& k : probes) {
            for (bool sensitive : {false, true}) {
              ASSERT_EQ(position(hashed, hashed.inquire(k.c_str(), sensitive)),
                        position(plain, plain.inquire(k.c_str(), sensitive)))
                  << phase << ": " << k << (sensitive ? " with case" : "");
            }
            ASSERT_EQ(position(hashed, hashed.wide_inquire(k.c_str())),
                      position(plain, plain.wide_inquire(k.c_str())))
                << phase << ": wide " << k;
          }
        }
      };
      // Applies one change to both lists, so a difference found afterwards comes from the hashing
      // and not from the input.
      auto both = [&](auto change) {
        change(hashed);
        change(plain);
      };
      // Names that differ only in case, repeats added without look-up, a star.
      for (int i = 0; i < 300; ++i) {
        std::string k = "attr" + std::to_string(rng() % 120);
        if (i % 4 == 0) k[0] = 'A';
        const bool inq = i % 6 != 0;
        both([&](NVList& l) { l.append(k.c_str(), static_cast<s32>(i), nullptr, inq); });
        probes.push_back(k);
        // The all-capital spelling is never added, so it matches when case is ignored and misses
        // when it counts.
        probes.push_back("ATTR" + k.substr(4));
        // Checking at 0, 50, 100 and so on makes look-ups happen between appends, so later appends
        // meet an index that has already been used and not just one built at the end.
        if (i % 50 == 0) agree("while appending, " + std::to_string(i));
      }
      // Gives wide_inquire something to fall back on; until now its misses returned null in both
      // lists.
      both([](NVList& l) { l.append("*", static_cast<s32>(-1)); });
      agree("after appends");
      for (int i = 0; i < 30; ++i) {
        // The 4 skips the fixed probes at the front. After them come pairs of an added name and
        // its capital form, so an odd i asks for the capitals, which the case-sensitive lists do
        // not hold.
        const std::string& k = probes[static_cast<size_t>(4 + i * 7)];
        both([&](NVList& l) { l.remove(k.c_str()); });
      }
      agree("after removals");
      for (int i = 0; i < 10; ++i) {
        // The string is copied because names() returns a temporary vector that is gone after this
        // statement, and the name is needed for both lists and for the message.
        const std::string k = names(plain)[static_cast<size_t>(i * 3)];
        both([&](NVList& l) {
          NVElem* e = l.detach_nvelem(k.c_str());
          ASSERT_NE(e, nullptr);
          // Back at the tail, replacing a later element of the same name if one is left.
          l.attach_nvelem(e, 0, 0);
        });
        agree("after moving " + k + " to the tail");
      }
      both([](NVList& l) { l.insert("attr5", static_cast<s32>(99)); });
      agree("after an insert at the head");
      // The rename goes through the element and not the list. An index that still filed it under
      // the old name would miss "renamed" and might find the old one.
      both([](NVList& l) { l.head()->next(7)->set_name("renamed"); });
      probes.push_back("renamed");
      agree("after a rename");
      // Deleting an element in place must also take it out of the list: the links close, the count
      // drops by one and a later look-up must not reach the freed element.
      both([](NVList& l) { delete l.head()->next(11); });
      agree("after an element freed on its own");
      // The new element enters through a neighbour, bypassing the list's own append, yet the count
      // and the index have to include it.
      both([](NVList& l) { l.head()->next(3)->append(new NVElem("linked", 0)); });
      probes.push_back("linked");
      agree("after an element linked beside another");
      // 150 new names, followed by 50 that are already present and are refused by the look-up.
      for (int i = 0; i < 200; ++i) {
        const std::string k = "late" + std::to_string(i % 150);
        both([&](NVList& l) { l.append(k.c_str(), static_cast<s32>(i), nullptr, true); });
        probes.push_back(k);
      }
      agree("after the index grew");
      hashed.set_hashed(false);
      agree("after the index was dropped");
    }
    EXPECT_EQ(before.diff(LiveBlocks::take()), "");
  }
}

// A free element that takes an equal constant for its name frees its own copy and is looked
// up, compared and freed as before; the constant stays untouched when the element goes.
TEST(NVList, AFreeElementBorrowsAnEqualConstantForItsName) {
  // Static storage, so the text outlives the element that borrows it.
  static const char kShared[] = "ServiceGroupList";
  const LiveBlocks before = LiveBlocks::take();
  {
    NVList l;
    l.set_hashed(true);
    for (int i = 0; i < 12; ++i) l.append(("member" + std::to_string(i)).c_str(), static_cast<s32>(i));
    NVElem* e = new NVElem("ServiceGroupList", 0);
    const u32 digest = e->digest();
    // Taken while the element still holds its own copy of the name. Borrowing frees that one
    // block, so the growth is -1 and `freed` is 1.
    const LiveBlocks owned = LiveBlocks::take();
    e->borrow_name(kShared);
    const s32 freed = -owned.grew(LiveBlocks::take(), MEM_MISC);
    EXPECT_EQ(freed, 1);
    // Both sides are char pointers, so this compares addresses: the element now uses the constant
    // itself, not an equal copy.
    EXPECT_EQ(e->name(), kShared);
    EXPECT_EQ(e->name_ref(), 1);
    EXPECT_EQ(e->digest(), digest);
    e->borrow_name(kShared);  // again: nothing changes
    EXPECT_EQ(e->name(), kShared);
    // The third argument is the name's borrowed flag. Passing on the element's own value keeps the
    // constant marked as not the element's to free.
    ASSERT_EQ(l.attach_nvelem(e, 0, e->name_ref()), e);
    EXPECT_EQ(l.inquire("servicegrouplist"), e);
    EXPECT_EQ(l.inquire("ServiceGroupList", true), e);
    EXPECT_EQ(names(l).back(), "ServiceGroupList");
    EXPECT_EQ(l.remove("ServiceGroupList"), 1);
  }
  EXPECT_EQ(before.diff(LiveBlocks::take()), "");
  EXPECT_STREQ(kShared, "ServiceGroupList");
}

// The search returns the match and also stores where the key would go: the match itself when
// present, otherwise the first larger element, or null when the key belongs after the tail. For b
// d f h j, "c" gives d and "k" gives null.
TEST(NVList, BinarySearchInsertionPoints) {
  NVList l;
  l.set_key_sorted(true);
  NVElem* ins = nullptr;
  EXPECT_EQ(l.binary_search("a", &ins), nullptr);
  EXPECT_EQ(ins, nullptr);  // empty range: left unchanged
  EXPECT_EQ(l.inquire("a"), nullptr);
  for (const char* n : {"b", "d", "f", "h", "j"}) l.append(n);
  struct Row {
    const char* key;
    const char* found;   // null when absent
    const char* ins_at;  // null: the tail
  };
  const Row rows[] = {
      {"a", nullptr, "b"}, {"b", "b", "b"},     {"c", nullptr, "d"}, {"d", "d", "d"},
      {"e", nullptr, "f"}, {"f", "f", "f"},     {"g", nullptr, "h"}, {"i", nullptr, "j"},
      {"j", "j", "j"},     {"k", nullptr, nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.key);
    // A start value that is neither null nor an element, so the null expected for "k" proves that
    // the search stored it.
    NVElem* at = reinterpret_cast<NVElem*>(1);
    NVElem* found = l.binary_search(r.key, &at);
    if (r.found) {
      ASSERT_NE(found, nullptr);
      EXPECT_STREQ(found->name(), r.found);
    } else {
      EXPECT_EQ(found, nullptr);
    }
    if (r.ins_at) {
      ASSERT_NE(at, nullptr);
      EXPECT_STREQ(at->name(), r.ins_at);
    } else {
      EXPECT_EQ(at, nullptr);
    }
  }
  // The ranged form searches only between its ends.
  NVElem* at = nullptr;
  // The range starts at position 2 and holds the three elements f, h and j. "b" is in the list but
  // in front of the range, so it is not found and its insertion point is the first element of the
  // range.
  EXPECT_EQ(l.binary_search("b", l.inquire(2), l.tail(), 3, &at), nullptr);
  EXPECT_STREQ(at->name(), "f");
}

// insert_at places the new element before the named one and append_at after it. The result is 1
// when added, 2 when the new name is already present and 3 when the named place is missing; for 2
// and 3 the output pointer becomes null.
TEST(NVList, InsertAtAndAppendAtPlaceBesideWhere) {
  NVList l;
  l.append("a");
  l.append("c");
  NVElem* e = reinterpret_cast<NVElem*>(1);
  EXPECT_EQ(l.insert_at("c", "b", static_cast<s32>(2), &e), 1);
  EXPECT_STREQ(e->name(), "b");
  EXPECT_EQ(l.append_at("c", "d", nullptr, 0, &e), 1);
  // The next three all go directly before "a", so each lands behind the one before it: 0, 00, 000,
  // a. They also cover the overloads for a VList, a ValueArray and a plain pointer.
  EXPECT_EQ(l.insert_at("a", "0", new VList, 0, &e), 1);
  EXPECT_EQ(l.insert_at("a", "00", new ValueArray(1), 0, &e), 1);
  EXPECT_EQ(l.insert_at("a", "000", static_cast<void*>(nullptr), 1, &e), 1);
  EXPECT_EQ(names(l), (Names{"0", "00", "000", "a", "b", "c", "d"}));
  EXPECT_EQ(l.insert_at("missing", "a", static_cast<s32>(1), &e), 3);  // where first
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(l.insert_at("c", "A", static_cast<s32>(1), &e), 2);
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(l.append_at("zz", "q", nullptr, 0, &e), 3);
  // They ignore the sorted flag.
  NVList s;
  s.set_key_sorted(true);
  s.append("a");
  s.append("m");
  // "b" ends up behind "m", so a caller who uses these on a sorted list has to keep the order
  // itself.
  EXPECT_EQ(s.append_at("m", "b", nullptr, 0), 1);
  EXPECT_EQ(names(s), (Names{"a", "m", "b"}));
}

// The list never gets the sorted flag; the method finds the place from the names: m, then c m, c m
// x and c d m x.
TEST(NVList, InsertAscendingWalksToThePlace) {
  NVList l;
  EXPECT_EQ(l.insert_ascending("m", new VList, 0), 1);
  EXPECT_EQ(l.insert_ascending("c", new VList, 0), 1);
  EXPECT_EQ(l.insert_ascending("x", new ValueArray(1), 0), 1);
  EXPECT_EQ(l.insert_ascending("d", static_cast<VList*>(nullptr), 1), 1);
  EXPECT_EQ(names(l), (Names{"c", "d", "m", "x"}));
  NVElem* e = reinterpret_cast<NVElem*>(1);
  // A name already present gives 2 for either value of the last argument. Unlike insert_at, the
  // output pointer is left as it was.
  EXPECT_EQ(l.insert_ascending("M", static_cast<VList*>(nullptr), 1, &e, true), 2);
  EXPECT_EQ(e, reinterpret_cast<NVElem*>(1));  // nothing stored
  EXPECT_EQ(l.insert_ascending("m", static_cast<VList*>(nullptr), 1, &e, false), 2);
  EXPECT_EQ(l.count(), 4);
}

// remove returns 1 for a removed element and 3 for a missing name. The text is passed with 0,
// meaning it is not borrowed, so removing "a" must free it too.
TEST(NVList, RemoveAndRemoveAll) {
  const LiveBlocks before = LiveBlocks::take();
  NVList* l = new NVList;
  l->append("a", new_text("x"), 0);
  l->append("b", static_cast<s32>(2));
  const s32 missing = l->remove("z");
  const s32 present = l->remove("A");
  const s32 left = l->count();
  l->remove_all();
  const s32 after_all = l->count();
  l->append("c", new_text("y"), 0);  // still usable
  delete l;
  const LiveBlocks after = LiveBlocks::take();
  EXPECT_EQ(missing, 3);
  EXPECT_EQ(present, 1);
  EXPECT_EQ(left, 1);
  EXPECT_EQ(after_all, 0);
  EXPECT_EQ(before.diff(after), "");
}

// A real match wins even when it stands behind the star, as "b" does here. The star element is
// returned only when the name is absent, and null when there is no star either.
TEST(NVList, WideInquireFallsBackToTheStar) {
  NVList l;
  l.append("a");
  NVElem* star = nullptr;
  l.append("*", &star);
  l.append("b");
  EXPECT_STREQ(l.wide_inquire("B")->name(), "b");
  EXPECT_EQ(l.wide_inquire("absent"), star);
  NVList none;
  none.append("a");
  EXPECT_EQ(none.wide_inquire("absent"), nullptr);
}

// A detached element has no list and no neighbours, and stays alive until it is attached or
// deleted. Attaching it frees the element of the same name in the target, here "K" for "k", so the
// count stays 2.
TEST(NVList, DetachAndAttachMoveAnElement) {
  const LiveBlocks before = LiveBlocks::take();
  NVList* from = new NVList;
  NVList* to = new NVList;
  from->append("k", new_text("value"), 0);
  to->append("other", static_cast<s32>(1));
  to->append("K", new_text("replaced"), 0);
  NVElem* e = from->detach_nvelem("k");
  const bool detached = e != nullptr && e->getNVList() == nullptr && from->count() == 0 &&
                        e->next() == nullptr && e->prev() == nullptr;
  NVElem* attached = to->attach_nvelem(e, 0, 0);
  const bool replaced = to->count() == 2 && to->tail() == e && std::strcmp(e->getstr(), "value") == 0 &&
                        to->inquire("k") == e;
  // Refused with null, because the element already belongs to a list; the same goes for a null
  // element.
  NVElem* again = to->attach_nvelem(e, 0, 0);  // already in a list
  NVElem* none = to->attach_nvelem(nullptr, 0, 0);
  delete from;
  delete to;
  const LiveBlocks after = LiveBlocks::take();
  EXPECT_TRUE(detached);
  EXPECT_EQ(attached, e);
  EXPECT_TRUE(replaced);
  EXPECT_EQ(again, nullptr);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(before.diff(after), "");
}

// A member whose name and text are copied into its own block: one block, found and placed as
// an appended one, and as detachable and freeable on its own as any element. Its name's owner
// flags may flip (attach passes them on) without the block's name ever being freed apart.
TEST(NVList, ACopiedMemberIsOneBlockWithItsNameAndText) {
  const LiveBlocks before = LiveBlocks::take();
  // A separately allocated name is counted under MEM_MISC, so an unchanged count after the appends
  // shows that names and texts lie inside the element blocks.
  const s32 misc = tzq_mem.count(MEM_MISC);
  const s32 elements = tzq_mem.count(MEM_NVELEM);
  NVList* unsorted = new NVList;
  unsorted->set_name_ref(true);  // the flag is for appended names; copied ones stay copied
  NVList* sorted = new NVList;
  sorted->set_key_sorted(true);
  NVList* hashed = new NVList;
  hashed->set_hashed(true);
  for (NVList* l : {unsorted, sorted, hashed}) {
    for (const char* n : {"delta", "alpha", "charlie", "bravo", "echo", "foxtrot", "golf", "hotel", "india"}) {
      NVElem* e = nullptr;
      // The text length is 3 although the source is longer, so just the first three characters are
      // copied: "charlie" is stored with the text "cha".
      ASSERT_EQ(l->append_copy(n, std::strlen(n), n, 3, &e, true), 1) << n;
      EXPECT_EQ(e->name_inline(), 1);
      EXPECT_EQ(e->name_ref(), 0);
      EXPECT_EQ(e->str_inline(), 1);
      EXPECT_EQ(e->digest(), name_digest(n));
    }
    NVElem* present = nullptr;
    EXPECT_EQ(l->append_copy("ALPHA", 5, "x", 1, &present, true), 2);
    EXPECT_STREQ(present->name(), "alpha");
    EXPECT_STREQ(l->inquire("Charlie")->getstr(), "cha");
    NVElem* plain = nullptr;
    // The form without a text still copies the name but leaves the element without a value.
    EXPECT_EQ(l->append_copy("juliet", 6, &plain, true), 1);
    EXPECT_EQ(plain->vtype(), VTYPE_NULL);
    EXPECT_EQ(l->inquire("juliet"), plain);
    EXPECT_EQ(l->count(), 10);
  }
  EXPECT_EQ(tzq_mem.count(MEM_MISC), misc);
  // Three lists of ten members, one block each. The refused "ALPHA" added nothing.
  EXPECT_EQ(tzq_mem.count(MEM_NVELEM) - elements, 30);
  EXPECT_STREQ(sorted->head()->name(), "alpha");
  EXPECT_STREQ(sorted->tail()->name(), "juliet");

  NVElem* e = unsorted->detach_nvelem("echo");
  ASSERT_NE(e, nullptr);
  e->set_name_ref(1);  // as a list that lends its names would mark it
  NVList* to = new NVList;
  EXPECT_EQ(to->attach_nvelem(e, e->ref(), 0), e);
  // The old list goes before the moved element is read, so the element must not depend on anything
  // the list owned.
  delete unsorted;
  EXPECT_STREQ(to->inquire("echo")->getstr(), "ech");
  NVElem* renamed = hashed->inquire("golf");
  // The new name is held outside the element's block, hence name_inline turns 0, and the hash
  // index has to file the element under it. The final counts show that this separate name is freed
  // as well.
  renamed->set_name("a longer name than the first");
  EXPECT_EQ(renamed->name_inline(), 0);
  EXPECT_EQ(hashed->inquire("a longer name than the first"), renamed);
  delete to;
  delete sorted;
  delete hashed;
  EXPECT_EQ(tzq_mem.count(MEM_MISC), misc);
  EXPECT_EQ(before.diff(LiveBlocks::take()), "");
}

// A key appended without a look-up is the key `append` would make: found without case through
// the walk and through a hash index (current before the append or built after it), holding
// the integer 0, its name copied into its block, carved from the pool when one is given; it
// is freed as any other, and its chunk with the last piece carved from it.
// The digest is its length and its last four bytes, each with A-Z folded, one byte after
// the other: every byte value at every place of the four, and every length up to them.
TEST(NVList, TheDigestFoldsTheLastFourBytesOneByOne) {
  // Works out the digest one byte at a time as the value to compare with. For "Ab" the folded
  // bytes give 0x6162, twice the multiplier wraps to 0x3C6EF362, and the two combine to
  // 0x3C6E9200.
  auto reference = [](const std::string& name) {
    u32 tail = 0;
    for (size_t i = name.size() > 4 ? name.size() - 4 : 0; i < name.size(); ++i) {
      unsigned c = static_cast<unsigned char>(name[i]);
      if (c >= 'A' && c <= 'Z') c += 32;
      tail = (tail << 8) | c;
    }
    return tail ^ (static_cast<u32>(name.size()) * 0x9E3779B1u);
  };
  for (const std::string base : {"", "a", "Ab", "aBc", "abcd", "cluster-1:Group-", "xYz0123456789"}) {
    for (size_t at = 0; at < 4; ++at) {
      // Starts at 1 because a zero byte would end the name early in the form that takes no length.
      for (int byte = 1; byte < 256; ++byte) {
        // Four filler characters, one of which is overwritten by the byte under test. "@" and "["
        // are the neighbours of A and Z and must not be folded; the "Q" must be.
        std::string name = base + "Q@[z";
        name[base.size() + at] = static_cast<char>(byte);
        const std::string shown = base + " +" + std::to_string(at) + " byte " + std::to_string(byte);
        ASSERT_EQ(name_digest(name.c_str()), reference(name)) << shown;
        ASSERT_EQ(name_digest(name.c_str(), name.size()), reference(name)) << shown;
      }
    }
    // Prefixes from the empty string upwards cover names with fewer than four bytes.
    for (size_t len = 0; len <= base.size(); ++len) {
      const std::string name = base.substr(0, len);
      ASSERT_EQ(name_digest(name.c_str()), reference(name)) << name;
    }
  }
}

TEST(NVList, AnAbsentKeyIsAppendedAsALookedUpOneWouldBe) {
  const LiveBlocks before = LiveBlocks::take();
  {
    // Declared ahead of the lists and destroyed at the closing brace, after the elements carved
    // from it have been deleted.
    ElemPool pool(MEM_NVELEM);
    NVList* pooled = NVList::make(&pool);
    pooled->set_key_list(true);
    NVList* own = new NVList(false, true);
    NVList* hashed = new NVList(false, true);
    hashed->set_hashed(true);
    std::vector<std::string> expected;
    for (int i = 0; i < 20; ++i) expected.push_back("cluster-1:Group-" + std::to_string(i));
    for (NVList* l : {pooled, own, hashed}) {
      for (size_t i = 0; i < expected.size(); ++i) {
        const std::string& n = expected[i];
        if (l == hashed && i == 10) {
          ASSERT_NE(l->inquire("cluster-1:group-0"), nullptr);  // builds the index
        }
        // Length and digest come from the same name, and each name is new to the list. The hashed
        // list is itself made with plain new but takes pooled elements, so the two choices are
        // independent.
        NVElem* e = l->append_absent_key(n.c_str(), n.size(), name_digest(n.c_str()), l == own ? nullptr : &pool);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(l->tail(), e);
        EXPECT_EQ(e->name_inline(), 1);
        EXPECT_EQ(e->pooled(), l == own ? 0 : 1);
        EXPECT_EQ(e->vtype(), VTYPE_S32);
        EXPECT_EQ(e->gets32(), 0);
        EXPECT_EQ(e->ref(), 0);
        // Compares addresses: the element holds its own copy of the name, not the caller's buffer.
        EXPECT_NE(e->name(), n.c_str());
      }
      EXPECT_EQ(names(*l), expected);
      for (const std::string& n : expected) {
        std::string upper = n;
        // Looking up the capital form shows that the digest given above leads to the same place
        // whatever the letter case.
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        NVElem* found = l->inquire(upper.c_str());
        ASSERT_NE(found, nullptr) << upper;
        EXPECT_EQ(found->name(), n);
      }
      NVElem* present = nullptr;
      EXPECT_EQ(l->append("CLUSTER-1:GROUP-19", static_cast<s32>(1), &present, true), 2);
      EXPECT_EQ(present, l->tail());
    }
    // Equal in order and value, although the elements come from different storage and one list is
    // hashed.
    EXPECT_EQ(own->compare(pooled, 1, 0), 1);
    EXPECT_EQ(hashed->compare(pooled, 1, 0), 1);
    delete own;
    delete hashed;
    delete pooled;  // the pool still holds its chunk
  }
  EXPECT_EQ(before.diff(LiveBlocks::take()), "");
}

// "c" takes the place of the old "c", "d" goes between its neighbours and "z" becomes the tail.
// The value 5 tells the new "c" from the old one, which held 0.
TEST(NVList, AttachToASortedListReplacesInPlace) {
  NVList l;
  l.set_key_sorted(true);
  for (const char* n : {"a", "c", "e"}) l.append(n, static_cast<s32>(0));
  NVElem* c = new NVElem("c", 0);
  c->set(static_cast<s32>(5));
  l.attach_nvelem(c, 0, 0);
  NVElem* d = new NVElem("d", 0);
  l.attach_nvelem(d, 0, 0);
  NVElem* z = new NVElem("z", 0);
  l.attach_nvelem(z, 0, 0);
  EXPECT_EQ(names(l), (Names{"a", "c", "d", "e", "z"}));
  EXPECT_EQ(l.inquire("c"), c);
  EXPECT_EQ(c->gets32(), 5);
}

// The second argument marks the value as borrowed and the third the name. Both arrays are declared
// before the list and so outlive it, and neither may be freed by it.
TEST(NVList, AttachDecidesOwnership) {
  char name[] = "lent";
  char text[] = "kept";
  NVElem* e = new NVElem(name, 1);
  e->set(text, 1);
  NVList l;
  l.attach_nvelem(e, 1, 1);
  EXPECT_EQ(e->ref(), 1);
  EXPECT_EQ(e->name_ref(), 1);
  EXPECT_EQ(e->name(), name);
}

// The second argument of set_name_ref decides whether elements already in the list are changed
// too. With false only later appends follow the flag, so e1 stays borrowed after it is turned off.
TEST(NVList, NameBorrowingFollowsTheListFlag) {
  char n1[] = "one";
  char n2[] = "two";
  const LiveBlocks before = LiveBlocks::take();
  NVList* l = new NVList;
  l->set_name_ref(true, false);
  NVElem* e1 = nullptr;
  l->append(n1, &e1);
  l->set_name_ref(false, false);
  NVElem* e2 = nullptr;
  l->append(n2, &e2);
  const bool borrowed = e1->name() == n1 && e1->name_ref() == 1;
  const bool copied = e2->name() != n2 && e2->name_ref() == 0;
  l->set_name_ref(true, true);
  const bool all_borrowed = e1->name_ref() == 1 && e2->name_ref() == 1;
  // The call above marked e2 as borrowed although it holds its own copy. Without this reset the
  // copy would not be freed with the list and the last check would report it.
  e2->set_name_ref(0);  // e2 owns its copy again
  delete l;
  const LiveBlocks after = LiveBlocks::take();
  EXPECT_TRUE(borrowed);
  EXPECT_TRUE(copied);
  EXPECT_TRUE(all_borrowed);
  EXPECT_STREQ(n1, "one");
  EXPECT_EQ(before.diff(after), "");
}

TEST(NVList, SetNameReplacesTheName) {
  const LiveBlocks before = LiveBlocks::take();
  char lent[] = "lent";
  NVElem* e = new NVElem(lent, 1);
  // Starts with a borrowed name. Setting a new one makes an owned copy, clears the borrowed flag
  // and leaves the lent array as it was; a null name changes nothing.
  e->set_name("owned");
  const bool owned = e->name_ref() == 0 && std::strcmp(e->name(), "owned") == 0;
  e->set_name(nullptr);
  // The argument points at the very name being replaced, so freeing the old name before copying
  // would read freed memory.
  e->set_name(e->name());  // its own name
  const bool same = std::strcmp(e->name(), "owned") == 0;
  delete e;
  const LiveBlocks after = LiveBlocks::take();
  EXPECT_TRUE(owned);
  EXPECT_TRUE(same);
  EXPECT_STREQ(lent, "lent");
  EXPECT_EQ(before.diff(after), "");
}

// next(n) takes n steps, so 0 gives the element itself. Running past the tail or giving a negative
// count yields null.
TEST(NVList, ElementNextByCount) {
  NVList l;
  for (const char* n : {"a", "b", "c"}) l.append(n);
  NVElem* a = l.head();
  EXPECT_EQ(a->next(0), a);
  EXPECT_STREQ(a->next(2)->name(), "c");
  EXPECT_EQ(a->next(3), nullptr);
  EXPECT_EQ(a->next(10), nullptr);
  EXPECT_EQ(a->next(-1), nullptr);
}

TEST(NVList, CompareWithOrderAndSkip) {
  // Builds a list on the heap with the items in the given order; the caller deletes it.
  auto make = [](std::vector<std::pair<const char*, s32>> items, bool sensitive = false) {
    NVList* l = new NVList(sensitive, false);
    for (auto& [n, v] : items) l->append(n, v);
    return l;
  };
  // With `same_order` 1 elements are paired by position, with 0 by name, so a b against b a is
  // unequal in the first case and equal in the second. `skip` leaves out that many elements at the
  // front of both lists, in either mode. Case counts as soon as one of the two lists asks for it.
  struct Row {
    const char* name;
    NVList* a;
    NVList* b;
    s32 same_order;
    s32 skip;
    s32 expected;
  };
  const Row rows[] = {
      {"equal in order", make({{"a", 1}, {"b", 2}}), make({{"a", 1}, {"b", 2}}), 1, 0, 1},
      {"other order, ordered compare", make({{"a", 1}, {"b", 2}}), make({{"b", 2}, {"a", 1}}), 1, 0, 0},
      {"other order, by name", make({{"a", 1}, {"b", 2}}), make({{"b", 2}, {"a", 1}}), 0, 0, 1},
      {"counts differ", make({{"a", 1}}), make({{"a", 1}, {"b", 2}}), 0, 0, 0},
      {"value differs", make({{"a", 1}}), make({{"a", 2}}), 0, 0, 0},
      {"first differs, skip 1", make({{"x", 1}, {"b", 2}}), make({{"y", 9}, {"b", 2}}), 1, 1, 1},
      {"first differs, skip 1, by name", make({{"x", 1}, {"b", 2}}), make({{"y", 9}, {"b", 2}}), 0, 1, 1},
      {"names differ in case", make({{"A", 1}}), make({{"a", 1}}), 1, 0, 1},
      {"case counts when one list says so", make({{"A", 1}}, true), make({{"a", 1}}), 1, 0, 0},
      {"case counts by name too", make({{"A", 1}}), make({{"a", 1}}, true), 0, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.a->compare(r.b, r.same_order, r.skip), r.expected);
    // Each row's two lists are used by that row alone, so they can be freed as soon as it is
    // checked.
    delete r.a;
    delete r.b;
  }
}

TEST(NVList, DeepDupCopiesNamesAndValues) {
  const LiveBlocks before = LiveBlocks::take();
  NVList* l = new NVList(true, false);
  l->append("s", new_text("text"), 0);
  NVList* inner = new NVList;
  inner->append("n", static_cast<s32>(4));
  l->append("inner", inner, 0);
  NVList* copy = l->deep_dup();
  // Different addresses with equal contents show that the text and the nested list were copied and
  // not shared. Shared ones would be freed twice by the two deletes below. The case rule has to
  // carry over as well.
  const bool equal_names = copy->count() == 2 && std::strcmp(copy->head()->name(), "s") == 0 &&
                           copy->head()->getstr() != l->head()->getstr() &&
                           std::strcmp(copy->head()->getstr(), "text") == 0 &&
                           copy->tail()->getnvlist() != inner &&
                           copy->tail()->getnvlist()->inquire("n")->gets32() == 4 &&
                           copy->get_sensitive();
  delete l;
  delete copy;
  const LiveBlocks after = LiveBlocks::take();
  EXPECT_TRUE(equal_names);
  EXPECT_EQ(before.diff(after), "");
}

// For a generic element the node name makes no difference. Once the scope is host_specific, the
// element's list is read as one value per node name, looked up here without regard to case.
TEST(NVList, HostSpecificValuesAreReadPerNode) {
  NVList l;
  NVElem* generic = nullptr;
  l.append("g", static_cast<s32>(7), &generic);
  EXPECT_EQ(generic->gets32GL("any"), 7);
  generic->setGL(8, "any");
  EXPECT_EQ(generic->gets32(), 8);

  NVList* per_node = new NVList;
  per_node->append("node1", static_cast<s32>(1));
  per_node->append("node2", static_cast<s32>(2));
  NVElem* specific = nullptr;
  l.append("s", per_node, 0, &specific);
  specific->set_vscope(host_specific);
  EXPECT_EQ(specific->gets32GL("NODE2"), 2);
  // Writes into the entry for that node; `per_node` is still usable here because the outer list
  // owns it and is alive.
  specific->setGL(5, "node1");
  EXPECT_EQ(per_node->inquire("node1")->gets32(), 5);
}

// Pins the exact text, tabs and trailing spaces included, so a change to the print format has to
// be made here too.
TEST(NVList, PrintListsEveryElement) {
  NVList l;
  l.append("a", static_cast<s32>(1));
  testing::internal::CaptureStdout();
  l.print();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "VTYPE_NVLIST \n\t\tBegin elements are ...\n\tBegin NVElem (a)\n\tValue is ...\n"
            "VTYPE_S32 (1)\n\tEnd NVElem (a)\n\t\tEnd elements are ... (for NVLIST)\n");
}

TEST(NVListDeathTest, InvariantViolationsStopTheProcess) {
  // In this style each death check runs the test again in a fresh process up to that statement, so
  // the list in the parent process is not changed by it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  NVList l;
  l.append("a", static_cast<s32>(1));
  EXPECT_DEATH(l.inquire(static_cast<const char*>(nullptr)), "expression \\(name != NULL\\)");
  EXPECT_DEATH(l.append(static_cast<const char*>(nullptr), static_cast<s32>(1)), "expression \\(name != NULL\\)");
  EXPECT_DEATH(l.wide_inquire(nullptr), "expression \\(name != NULL\\)");
  EXPECT_DEATH(NVElem(nullptr, 0), "expression \\(name != NULL\\)");
  EXPECT_DEATH(l.head()->append(nullptr), "expression \\(nvelemp != NULL\\)");
  // Holds just "node1", so asking for "node9" must stop the process and not return a default
  // value.
  NVList* per_node = new NVList;
  per_node->append("node1", static_cast<s32>(1));
  NVElem* specific = nullptr;
  l.append("s", per_node, 0, &specific);
  specific->set_vscope(host_specific);
  EXPECT_DEATH(specific->gets32GL("node9"), "expression \\(nvelemp != NULL\\)");
  EXPECT_DEATH(specific->setGL(1, "node9"), "expression \\(nvelemp != NULL\\)");
}

}  // namespace
