#include "lib/primitives/HashTable.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/primitives/ContainerTesting.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/VList.h"

namespace {

using container_testing::LiveBlocks;
using container_testing::new_text;
using container_testing::TestObject;

// The textbook System V ELF hash over unsigned bytes; for ASCII names it must agree with ours.
u32 reference_elf(const char* name) {
  u32 h = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
    h = (h << 4) + *p;
    u32 g = h & 0xF0000000u;
    if (g) h ^= g >> 24;
    h &= ~g;
  }
  return h;
}

TEST(HashTable, HashValuesOfKnownKeys) {
  struct Row {
    const char* key;
    s32 cs;  // ht_func_cs with 1023 buckets
    s32 ci;  // ht_func with 1023 buckets
  };
  const Row rows[] = {
      {"abc", 924, 924},
      {"ABC", 372, 924},
      {"", 0, 0},
      {"\xff", 15, 31},  // a byte above 0x7F counts as -1 (and -1 + 32 without case)
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.key);
    EXPECT_EQ(ht_func_cs(1023, r.key), r.cs);
    EXPECT_EQ(ht_func(1023, r.key), r.ci);
  }
  for (const char* name : {"Hash_hashtable", "a much longer name that wraps the high bits", "x.y-z",
                           "Cluster1", "tzq_service_group_registry"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(static_cast<u32>(ht_func_cs(1023, name)), reference_elf(name) % 1023);
    std::string lower(name);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string upper(name);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(ht_func(1023, lower.c_str()), ht_func(1023, upper.c_str()));
  }
}

// The hash one byte at a time, bytes taken as signed and folded as the tables fold them.
u32 reference_signed_elf(const char* name, bool fold_case) {
  u32 h = 0;
  for (const char* p = name; *p; ++p) {
    s32 b = static_cast<s8>(*p);
    if (fold_case && b <= 96) b += 32;
    h = (h << 4) + static_cast<u32>(b);
    u32 g = h & 0xF0000000u;
    if (g) h ^= g >> 24;
    h &= ~g;
  }
  return h;
}

// Names of every length around the six leading bytes that are summed at once, with bytes at
// the edges of folding and of the sign in every place.
TEST(HashTable, HashOfLeadingBytesMatchesTheByteByByteHash) {
  const char edges[] = {'A', 'Z', '`', 'a', '_', '0', '\x7f', '\x80', '\xff', '\x01'};
  for (size_t len = 0; len <= 12; ++len) {
    for (size_t at = 0; at < (len == 0 ? 1 : len); ++at) {
      for (char edge : edges) {
        std::string name;
        for (size_t i = 0; i < len; ++i) name += static_cast<char>('a' + (i * 7) % 26);
        if (len > 0) name[at] = edge;
        SCOPED_TRACE("length " + std::to_string(len) + ", byte " + std::to_string(static_cast<unsigned char>(edge)) +
                     " at " + std::to_string(at));
        for (s32 size : {1023, 16381, 1}) {
          EXPECT_EQ(static_cast<u32>(ht_func_cs(size, name.c_str())),
                    reference_signed_elf(name.c_str(), false) % static_cast<u32>(size));
          EXPECT_EQ(static_cast<u32>(ht_func(size, name.c_str())),
                    reference_signed_elf(name.c_str(), true) % static_cast<u32>(size));
        }
      }
    }
  }
}

class HashTableRegistry : public testing::Test {
 protected:
  void SetUp() override { HashTable::init(); }
  void TearDown() override { HashTable::destroy(); }
};

TEST_F(HashTableRegistry, TheRegistryFindsItself) {
  HashTable* registry = _Hash_hashtablep;
  ASSERT_NE(registry, nullptr);
  HashTable::init();  // later calls do nothing
  EXPECT_EQ(_Hash_hashtablep, registry);
  EXPECT_EQ(HashTable_inquire("Hash_hashtable"), registry);
  EXPECT_EQ(HashTable_inquire("HASH_HASHTABLE"), registry);
  EXPECT_EQ(registry->size(), 1023);
  EXPECT_STREQ(registry->name(), "Hash_hashtable");
  EXPECT_EQ(registry->inquire("Hash_hashtable")->ref(), 1);
}

TEST_F(HashTableRegistry, NamedTablesRegisterAndLeaveOnDestruction) {
  HashTable* t = new HashTable;
  EXPECT_EQ(t->init("Clusters", 31, ht_func), 0);
  EXPECT_EQ(HashTable_inquire("clusters"), t);
  EXPECT_STREQ(t->name(), "Clusters");
  delete t;
  EXPECT_EQ(HashTable_inquire("Clusters"), nullptr);
  EXPECT_EQ(HashTable_inquire("Hash_hashtable"), _Hash_hashtablep);
}

TEST_F(HashTableRegistry, ASecondTableWhoseNameDiffersOnlyInCaseIsRefused) {
  HashTable first, second;
  EXPECT_EQ(first.init("Tasks", 11, ht_func), 0);
  EXPECT_EQ(second.init("TASKS", 11, ht_func), 2);
  EXPECT_EQ(HashTable_inquire("tasks"), &first);
  EXPECT_EQ(second.bucket(0), nullptr);  // left without buckets
  EXPECT_EQ(second.name(), nullptr);
}

TEST_F(HashTableRegistry, RegistryLifecycleLeaksNothing) {
  HashTable::destroy();
  const LiveBlocks before = LiveBlocks::take();
  HashTable::init();
  HashTable* t = new HashTable;
  t->init("Logs", 7, ht_func);
  delete t;
  HashTable::destroy();
  const LiveBlocks after = LiveBlocks::take();
  HashTable::init();
  EXPECT_EQ(before.diff(after), "");
}

TEST(HashTable, NamesDifferingInCaseAreOneEntryUnderTheCaselessHash) {
  HashTable t;
  t.init(1023, ht_func);
  NVElem* first = nullptr;
  NVElem* got = nullptr;
  EXPECT_EQ(t.append("Node1", static_cast<s32>(1), &first), 0);
  EXPECT_EQ(t.append("NODE1", static_cast<s32>(2), &got), 2);
  EXPECT_EQ(got, first);
  EXPECT_EQ(t.inquire("node1"), first);

  HashTable cs;
  cs.init(1023, ht_func_cs);
  EXPECT_EQ(cs.append("abc", static_cast<s32>(1)), 0);  // bucket 924
  EXPECT_EQ(cs.append("ABC", static_cast<s32>(2)), 0);  // bucket 372: another entry
  EXPECT_EQ(cs.inquire("ABC")->gets32(), 2);
  EXPECT_EQ(cs.inquire("abc")->gets32(), 1);
}

TEST(HashTable, AppendAndInsertPlaceWithinTheBucket) {
  auto one_bucket = [](s32, const char*) { return static_cast<s32>(0); };
  HashTable t;
  t.init(1, one_bucket);
  t.append("b");
  t.insert("a", static_cast<s8>(1));
  t.append("c", static_cast<s16>(2));
  NVList* b = t.bucket(0);
  ASSERT_EQ(b->count(), 3);
  EXPECT_STREQ(b->head()->name(), "a");
  EXPECT_STREQ(b->tail()->name(), "c");
  EXPECT_EQ(t.insert("B"), 2);
}

TEST(HashTable, RemoveFreesOwnedPayloadsOnly) {
  TestObject::reset();
  TestObject lent(5);
  char text[] = "lent";
  const LiveBlocks before = LiveBlocks::take();
  HashTable* t = new HashTable;
  t->init(13, ht_func);
  t->append("owned", new_text("x"), 0);
  t->append("borrowed", text, 1);
  t->append("list", new VList, 0);
  t->append("obj", static_cast<BusinessObject*>(new TestObject(1)), 0);
  t->append("lent obj", static_cast<BusinessObject*>(&lent), 1);
  HashTable* inner = new HashTable;
  inner->init(3, ht_func);
  inner->append("k", new NVList, 0);
  t->insert("inner", inner, 0);
  const s32 absent = t->remove("nothing");
  const s32 count_after_absent = t->bucket(ht_func(13, "owned"))->count();
  const s32 present = t->remove("OWNED");
  const NVElem* gone = t->inquire("owned");
  t->remove("borrowed");
  t->remove("lent obj");
  delete t;
  const LiveBlocks after = LiveBlocks::take();
  EXPECT_EQ(absent, 1);
  EXPECT_GE(count_after_absent, 1);
  EXPECT_EQ(present, 0);
  EXPECT_EQ(gone, nullptr);
  EXPECT_EQ(TestObject::order(), (std::vector<int>{1}));
  EXPECT_STREQ(text, "lent");
  EXPECT_EQ(before.diff(after), "");
}

TEST(HashTable, BucketsAreNamedValueListsUnderTheirType) {
  const LiveBlocks before = LiveBlocks::take();
  HashTable* t = new HashTable;
  t->init(5, ht_func);
  const LiveBlocks during = LiveBlocks::take();
  delete t;
  EXPECT_EQ(before.grew(during, MEM_HASH), 1);
  EXPECT_EQ(before.grew(during, MEM_NVLIST), 1);  // one array of buckets
  EXPECT_EQ(before.diff(LiveBlocks::take()), "");
}

TEST(HashTable, BucketAndDist) {
  HashTable t;
  t.init(5, ht_func);
  EXPECT_EQ(t.size(), 5);
  EXPECT_NE(t.bucket(4), nullptr);
  EXPECT_EQ(t.bucket(5), nullptr);
  VList* d = t.dist();
  ASSERT_EQ(d->count(), 5);
  for (VElem* e = d->head(); e; e = e->next()) {
    EXPECT_EQ(e->vtype(), VTYPE_S32);
    EXPECT_EQ(e->gets32(), 0);
  }
  delete d;
  t.append("abc");
  d = t.dist();
  EXPECT_EQ(d->inquire(ht_func(5, "abc"))->gets32(), 1);
  delete d;
  EXPECT_EQ(t.inquire(nullptr), nullptr);
}

// One bucket of many entries (the quick look-up path): every change made to the bucket
// outside the table, and every kind of name, is still seen by the next look-up.
TEST(HashTable, LongBucketsFollowChangesMadeOutsideTheTable) {
  HashTable t;
  t.init(1, ht_func);
  const int kEntries = 12;
  for (int i = 0; i < kEntries; ++i) {
    const std::string n = "entry" + std::to_string(i);
    ASSERT_EQ(t.append(n.c_str(), static_cast<s32>(i)), 0);
  }
  ASSERT_EQ(t.insert("front", static_cast<s32>(-1)), 0);
  for (int i = 0; i < kEntries; ++i) {
    const std::string n = "ENTRY" + std::to_string(i);  // found without case
    NVElem* e = t.inquire(n.c_str());
    ASSERT_NE(e, nullptr) << n;
    EXPECT_EQ(e->gets32(), i);
  }
  ASSERT_NE(t.inquire("Front"), nullptr);
  EXPECT_EQ(t.inquire("entry"), nullptr);
  EXPECT_EQ(t.inquire("entry12"), nullptr);

  // Renamed in place: found under its new name only.
  t.inquire("entry3")->set_name("renamed");
  EXPECT_EQ(t.inquire("entry3"), nullptr);
  ASSERT_NE(t.inquire("renamed"), nullptr);
  EXPECT_EQ(t.inquire("renamed")->gets32(), 3);

  // Deleted through the element, and one linked straight into the bucket.
  delete t.inquire("entry5");
  EXPECT_EQ(t.inquire("entry5"), nullptr);
  ASSERT_NE(t.bucket(0)->append("direct", static_cast<s32>(77)), 2);
  ASSERT_NE(t.inquire("direct"), nullptr);
  EXPECT_EQ(t.inquire("direct")->gets32(), 77);

  // A borrowed name that changes under its element is compared as it reads now.
  char lent[] = "lent-a";
  NVElem* borrowed = new NVElem(lent, 1);
  borrowed->set(static_cast<s32>(9));
  t.bucket(0)->attach_nvelem(borrowed, 0, 1);
  ASSERT_EQ(t.append("after-lent", static_cast<s32>(10)), 0);  // the table's own change
  ASSERT_EQ(t.inquire("lent-a"), borrowed);
  lent[5] = 'b';
  EXPECT_EQ(t.inquire("lent-b"), borrowed);
  EXPECT_EQ(t.inquire("lent-a"), nullptr);

  EXPECT_EQ(t.remove("entry7"), 0);
  EXPECT_EQ(t.inquire("entry7"), nullptr);
  EXPECT_EQ(t.remove("entry7"), 1);
  EXPECT_EQ(t.bucket(0)->count(), kEntries + 1 /*front*/ - 2 /*5, 7*/ + 3 /*direct, lent, after*/);
  delete t.bucket(0)->inquire("lent-b");  // before `lent` goes
}

// A short bucket keeps its first element beside it; every change made to the bucket outside
// the table (a rename, a deletion through the element, an element linked before the first)
// is seen by the next look-up, at each short length.
TEST(HashTable, ShortBucketsFollowChangesMadeOutsideTheTable) {
  for (int entries = 1; entries <= 3; ++entries) {
    SCOPED_TRACE(std::to_string(entries) + " entries");
    HashTable t;
    t.init(1, ht_func);
    for (int i = 0; i < entries; ++i) {
      ASSERT_EQ(t.append(("entry" + std::to_string(i)).c_str(), static_cast<s32>(i)), 0);
    }
    ASSERT_NE(t.inquire("ENTRY0"), nullptr);
    EXPECT_EQ(t.inquire("ENTRY0")->gets32(), 0);
    EXPECT_EQ(t.inquire(("entry" + std::to_string(entries - 1)).c_str())->gets32(), entries - 1);
    EXPECT_EQ(t.inquire("entry9"), nullptr);

    t.inquire("entry0")->set_name("renamed");
    EXPECT_EQ(t.inquire("entry0"), nullptr);
    ASSERT_NE(t.inquire("renamed"), nullptr);
    EXPECT_EQ(t.inquire("renamed")->gets32(), 0);

    ASSERT_EQ(t.bucket(0)->insert("front", static_cast<s32>(-1)), 1);
    ASSERT_NE(t.inquire("front"), nullptr);
    EXPECT_EQ(t.inquire("front")->gets32(), -1);

    delete t.inquire("front");
    EXPECT_EQ(t.inquire("front"), nullptr);
    delete t.inquire("renamed");
    EXPECT_EQ(t.inquire("renamed"), nullptr);
    if (entries > 1) {
      ASSERT_NE(t.inquire("entry1"), nullptr);
      EXPECT_EQ(t.inquire("entry1")->gets32(), 1);
    }
    // Emptied outside the table, then filled again outside it.
    t.bucket(0)->remove_all();
    EXPECT_EQ(t.inquire("entry1"), nullptr);
    ASSERT_EQ(t.bucket(0)->append("direct", static_cast<s32>(77)), 1);
    ASSERT_NE(t.inquire("direct"), nullptr);
    EXPECT_EQ(t.inquire("direct")->gets32(), 77);
  }
}

// The table keeps copies of short names beside its buckets; a change of a bucket's rule or of
// a name's owner made outside the table is seen by the next look-up, short bucket or long: a
// bucket marked sorted is searched by its own rule, and a name given up by its element and
// then changed where it lies is read as it is now.
TEST(HashTable, BucketRulesAndNameOwnersChangedOutsideTheTableAreFollowed) {
  for (int entries : {1, 3, 4, 12}) {
    SCOPED_TRACE(std::to_string(entries) + " entries");
    HashTable t;
    t.init(1, ht_func);
    // Out of order, so that a sorted list's search and the walk give different answers.
    for (int i = entries - 1; i >= 0; --i) {
      ASSERT_EQ(t.append(("k" + std::to_string(i)).c_str(), static_cast<s32>(i)), 0);
    }
    NVList* b = t.bucket(0);
    ASSERT_NE(t.inquire("k0"), nullptr);

    b->set_key_sorted(true);
    for (int i = 0; i < entries; ++i) {
      const std::string n = "k" + std::to_string(i);
      EXPECT_EQ(t.inquire(n.c_str()), b->inquire(n.c_str())) << n;
    }
    b->set_key_sorted(false);
    for (int i = 0; i < entries; ++i) {
      const std::string n = "k" + std::to_string(i);
      ASSERT_NE(t.inquire(n.c_str()), nullptr) << n;
      EXPECT_EQ(t.inquire(n.c_str())->gets32(), i) << n;
    }

    // The element gives its name up and keeps it lent; its keeper changes it in place.
    NVElem* e = t.inquire("k0");
    char* name = const_cast<char*>(e->name());
    e->set_name_ref(1);
    name[0] = 'q';
    EXPECT_EQ(t.inquire("k0"), nullptr);
    EXPECT_EQ(t.inquire("q0"), b->inquire("q0"));
    delete e;
    delete[] name;
    EXPECT_EQ(t.inquire("q0"), nullptr);
  }
}

// Names up to 15 bytes are compared with the table's copy, longer ones with the element's own:
// around that length a name is found in any case, and its prefixes and extensions are not.
TEST(HashTable, NamesAroundTheCopiedLengthAreFoundWithoutCaseAndNothingElse) {
  for (int entries : {1, 2, 8}) {
    SCOPED_TRACE(std::to_string(entries) + " entries");
    HashTable t;
    t.init(1, ht_func);
    std::vector<std::string> names;
    for (size_t len : {2u, 7u, 8u, 14u, 15u, 16u, 17u, 31u}) {
      for (int i = 0; i < entries; ++i) names.push_back(std::string(len - 1, "abcdefgh"[i]) + "Z");
    }
    for (const std::string& n : names) ASSERT_EQ(t.append(n.c_str(), static_cast<s32>(n.size())), 0) << n;
    for (const std::string& n : names) {
      std::string lower = n;
      for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
      NVElem* e = t.inquire(n.c_str());
      ASSERT_NE(e, nullptr) << n;
      EXPECT_STREQ(e->name(), n.c_str());
      EXPECT_EQ(t.inquire(lower.c_str()), e) << lower;
      EXPECT_EQ(t.inquire((n + "Z").c_str()), nullptr) << n;
      EXPECT_EQ(t.inquire((n + '\x01').c_str()), nullptr) << n;
      EXPECT_EQ(t.inquire(n.substr(0, n.size() - 1).c_str()), nullptr) << n;  // no name lacks the Z
    }
  }
}

// A bucket keeps its names' digests sixteen to a line: at lengths around each line's end,
// with every digest alike (one length, one tail), names copied and names too long to copy,
// elements added at both ends, a removed one, a second element of one name that only the
// first is found by, and a lent name changed in place, a look-up agrees with the bucket's walk.
TEST(HashTable, LookUpsAgreeWithTheWalkAtEveryBucketLengthAroundTheDigestLines) {
  for (int entries : {2, 3, 15, 16, 17, 31, 32, 33, 50}) {
    SCOPED_TRACE(std::to_string(entries) + " entries");
    HashTable t;
    t.init(1, ht_func);
    NVList* b = t.bucket(0);
    auto name_of = [](int i) {
      char buf[40];
      std::snprintf(buf, sizeof buf, i % 2 == 0 ? "k%03d_tail" : "a-name-too-long-to-copy-%03d_tail", i);
      return std::string(buf);
    };
    for (int i = 0; i < entries; ++i) {
      const std::string n = name_of(i);
      ASSERT_EQ(i % 3 == 1 ? t.insert(n.c_str(), static_cast<s32>(i)) : t.append(n.c_str(), static_cast<s32>(i)), 0) << n;
    }
    auto agrees = [&](const std::string& n) {
      EXPECT_EQ(t.inquire(n.c_str()), b->inquire(n.c_str())) << n;
    };
    for (int i = 0; i < entries; ++i) {
      const std::string n = name_of(i);
      NVElem* e = t.inquire(n.c_str());
      ASSERT_NE(e, nullptr) << n;
      EXPECT_EQ(e->gets32(), i) << n;
      std::string upper = n;
      for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
      EXPECT_EQ(t.inquire(upper.c_str()), e) << upper;
    }
    EXPECT_EQ(t.inquire("k999_tail"), nullptr);
    EXPECT_EQ(t.inquire(name_of(entries).c_str()), nullptr);

    // The last element in list order goes; its digest stays behind the shorter count.
    const std::string last = b->tail()->name();
    ASSERT_EQ(t.remove(last.c_str()), 0);
    EXPECT_EQ(t.inquire(last.c_str()), nullptr) << last;
    // A second element of a name, linked behind the table's back and then taken in by the
    // table's next addition: the first in list order is the one found.
    const std::string twice = name_of(entries / 2 == 0 ? 1 : entries / 2) == last ? name_of(0) : name_of(entries / 2);
    ASSERT_NE(b->append(twice.c_str(), static_cast<s32>(-7)), 2);
    ASSERT_EQ(t.append("fresh_tail", static_cast<s32>(-1)), 0);
    ASSERT_NE(t.inquire(twice.c_str()), nullptr);
    EXPECT_NE(t.inquire(twice.c_str())->gets32(), -7) << twice;
    agrees(twice);
    // Names the bucket's new elements borrow, added by the table one after the other.
    b->set_name_ref(true);
    char lent2[] = "mine_tail";
    char lent3[] = "more_tail";
    ASSERT_EQ(t.append(lent2, static_cast<s32>(2)), 0);
    NVElem* third = nullptr;
    ASSERT_EQ(t.append(lent3, static_cast<s32>(3), &third), 0);
    ASSERT_EQ(third->name_ref(), 1);
    lent3[8] = 's';  // a digest of its own
    EXPECT_EQ(t.inquire("more_tais"), third);
    EXPECT_EQ(t.inquire("more_tail"), nullptr);
    delete third;
    delete t.inquire("mine_tail");
    b->set_name_ref(false);
    // A lent name changed where it lies.
    char lent[] = "lent_tail";
    NVElem* borrowed = new NVElem(lent, 1);
    borrowed->set(static_cast<s32>(9));
    b->attach_nvelem(borrowed, 0, 1);
    ASSERT_EQ(t.insert("front_tail", static_cast<s32>(-2)), 0);
    EXPECT_EQ(t.inquire("lent_tail"), borrowed);
    lent[8] = 's';
    EXPECT_EQ(t.inquire("lent_tais"), borrowed);
    EXPECT_EQ(t.inquire("lent_tail"), nullptr);
    for (int i = 0; i < entries; ++i) agrees(name_of(i));
    agrees("front_tail");
    agrees("fresh_tail");
    delete borrowed;  // before `lent` goes
  }
}

// Look-ups find every name in the bucket its pinned hash gives, for table sizes from one bucket
// to many and for both hashes, and under the caseless hash whatever the key's case.
TEST(HashTable, LookUpsUseThePinnedBucketAtEverySize) {
  for (s32 size : {1, 2, 3, 7, 100, 1023, 4096, 16381, 65521}) {
    for (bool caseless : {true, false}) {
      SCOPED_TRACE(std::to_string(size) + (caseless ? " caseless" : " with case"));
      HashTable t;
      t.init(size, caseless ? ht_func : ht_func_cs);
      std::vector<std::string> names;
      for (int i = 0; i < 300; ++i) {
        names.push_back((i % 3 == 0 ? "Obj_" : "obj_") + std::to_string(i * 7919) +
                        std::string(static_cast<size_t>(i % 9), 'x'));
      }
      for (const std::string& n : names) ASSERT_EQ(t.append(n.c_str(), static_cast<s32>(1)), 0);
      for (const std::string& n : names) {
        const s32 b = (caseless ? ht_func : ht_func_cs)(size, n.c_str());
        NVElem* e = t.inquire(n.c_str());
        ASSERT_NE(e, nullptr) << n;
        EXPECT_EQ(e->getNVList(), t.bucket(b)) << n;
        if (caseless) {
          std::string upper = n;
          for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
          EXPECT_EQ(t.inquire(upper.c_str()), e) << upper;
        }
      }
      EXPECT_EQ(t.inquire("obj_missing"), nullptr);
    }
  }
}

TEST(HashTableDeathTest, InvariantViolationsStopTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  HashTable t;
  EXPECT_DEATH(t.init(0, ht_func), "expression \\(size > 0\\)");
  EXPECT_DEATH(t.init(5, nullptr), "expression \\(hashf != NULL\\)");
  t.init(5, ht_func);
  EXPECT_DEATH(t.append(static_cast<const char*>(nullptr)), "expression \\(namep != NULL\\)");
  EXPECT_DEATH(t.remove(nullptr), "expression \\(namep != NULL\\)");
  EXPECT_DEATH(t.bucket(-1), "expression \\(index >= 0\\)");
  EXPECT_DEATH(ht_func(0, "a"), "expression \\(size > 0\\)");
  EXPECT_DEATH(ht_func_cs(5, nullptr), "expression \\(cp != NULL\\)");
  HashTable bad;
  bad.init(5, [](s32 size, const char*) { return size; });
  EXPECT_DEATH(bad.append("x"), "expression \\(bucket >= 0 && bucket < _size\\)");
  HashTable named;
  EXPECT_DEATH(named.init("X", 3, ht_func), "expression \\(_Hash_hashtablep != NULL\\)");
  EXPECT_DEATH(HashTable_inquire("X"), "expression \\(_Hash_hashtablep != NULL\\)");
}

}  // namespace
