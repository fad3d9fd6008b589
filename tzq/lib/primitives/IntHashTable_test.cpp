/*
 * Checks the integer hash table from its hash function up to concurrent use. The tests pin known
 * buckets, the result codes, keys that collide, and the number of blocks each entry takes and
 * gives back. One test runs eight threads on a single table, and the last expects failed
 * assertions to end the process.
 */
#include "lib/primitives/IntHashTable.h"

#include <pthread.h>

#include <atomic>
#include <barrier>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/primitives/ContainerTesting.h"

namespace {

using container_testing::LiveBlocks;

// Makes distinct pointer values that are compared but never dereferenced.
void* ptr(uintptr_t n) { return reinterpret_cast<void*>(n); }

TEST(IntHashTable, DefaultHashOfKnownKeys) {
  struct Row {
    iht_key_t key;
    s32 bucket;
  };
  const Row rows[] = {{0, 0}, {1, 731}, {2, 496}, {12345, 233}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.key);
    EXPECT_EQ(iht_func(1023, r.key), r.bucket);
  }
  // A wide key folds its high word into the low one.
  EXPECT_EQ(iht_func(1023, 0x100000000ull), iht_func(1023, 1));
  // The high word 3 XOR the low word 1 gives 2, hence the bucket of key 2.
  EXPECT_EQ(iht_func(1023, 0x0000000300000001ull), iht_func(1023, 2));
}

TEST(IntHashTable, DefaultsAndNamedConstruction) {
  IntHashTable d;
  EXPECT_EQ(d.size(), 1023u);
  EXPECT_STREQ(d.name(), "Int_hashtable");
  char name[] = "Buffers";
  IntHashTable n(name, 7, iht_func);
  name[0] = 'X';
  EXPECT_EQ(n.size(), 7u);
  EXPECT_STREQ(n.name(), "Buffers");  // a copy
}

TEST(IntHashTable, InsertInquireRemoveResults) {
  IntHashTable t;
  // Starts non-null so that the clearing by the failed lookup shows.
  void* v = ptr(1);
  EXPECT_EQ(t.inquire(5, &v), 2);
  EXPECT_EQ(v, nullptr);  // cleared for an absent key
  EXPECT_EQ(t.insert(5, ptr(50)), 0);
  EXPECT_EQ(t.insert(5, ptr(51)), 3);
  EXPECT_EQ(t.inquire(5, &v), 0);
  EXPECT_EQ(v, ptr(50));  // the first value stays
  EXPECT_EQ(t.remove(5), 0);
  EXPECT_EQ(t.remove(5), 2);
  EXPECT_EQ(t.inquire(5, &v), 2);
}

TEST(IntHashTable, EdgeAndWideKeysAreOrdinary) {
  IntHashTable t;
  // The key of 64 one bits folds to 0 and so shares a bucket with key 0.
  const iht_key_t keys[] = {0, 0xFFFFFFFFull, 1, 0x100000000ull, 0xFFFFFFFFFFFFFFFFull,
                            0x00007F0000000001ull};
  for (size_t i = 0; i < std::size(keys); ++i) EXPECT_EQ(t.insert(keys[i], ptr(i + 100)), 0) << i;
  // 1 and 2^32 fall into one bucket yet stay apart.
  for (size_t i = 0; i < std::size(keys); ++i) {
    void* v = nullptr;
    EXPECT_EQ(t.inquire(keys[i], &v), 0) << i;
    EXPECT_EQ(v, ptr(i + 100)) << i;
  }
  EXPECT_EQ(t.remove(0x100000000ull), 0);
  void* v = nullptr;
  EXPECT_EQ(t.inquire(1, &v), 0);
  EXPECT_EQ(v, ptr(102));
}

TEST(IntHashTable, ThreadIdsAreKeysAsTheyStand) {
  static_assert(sizeof(iht_key_t) >= sizeof(pthread_t), "a thread id must fit a key");
  IntHashTable t;
  const pthread_t self = pthread_self();
  EXPECT_EQ(t.insert(static_cast<iht_key_t>(self), ptr(7)), 0);
  void* v = nullptr;
  EXPECT_EQ(t.inquire(static_cast<iht_key_t>(self), &v), 0);
  EXPECT_EQ(v, ptr(7));
}

TEST(IntHashTable, EntriesAreRecordsAndLinksThatGoWithTheTable) {
  int values[3] = {1, 2, 3};
  const LiveBlocks before = LiveBlocks::take();
  IntHashTable* t = new IntHashTable("t", 17, iht_func);
  // Taken after construction, so that the counts from here to the next snapshot hold only what the
  // inserts allocated.
  const LiveBlocks empty = LiveBlocks::take();
  t->insert(1, &values[0]);
  t->insert(2, &values[1]);
  t->insert(3, &values[2]);
  t->insert(3, &values[2]);  // refused: its record and link go back
  const LiveBlocks full = LiveBlocks::take();
  t->remove(2);
  delete t;  // discards 1 and 3 without touching the values
  const LiveBlocks after = LiveBlocks::take();
  EXPECT_EQ(before.grew(empty, MEM_INTHASH), 1);
  EXPECT_EQ(before.grew(empty, MEM_DLIST), 1);  // the bucket array
  EXPECT_EQ(empty.grew(full, MEM_DLINK), 3);
  // Records come from the global operator and are counted here, not under the table's own type.
  // The table's name was allocated before the earlier snapshot and does not add to the three.
  EXPECT_EQ(empty.grew(full, MEM_MISC), 3);
  EXPECT_EQ(values[0] + values[1] + values[2], 6);
  EXPECT_EQ(before.diff(after), "");
}

TEST(IntHashTable, EightThreadsAtOnce) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  // With 31 buckets the 2000 shared keys average about 65 to a list, so scans are long and the
  // threads compete for the lock.
  IntHashTable t("threads", 31, iht_func);
  std::barrier start(kThreads);
  std::atomic<int> errors{0};
  std::atomic<int> shared_wins{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // All the threads pass the barrier while alive, so their ids differ and no two use the same
      // key of their own.
      const iht_key_t me = static_cast<iht_key_t>(pthread_self());
      start.arrive_and_wait();
      for (int r = 0; r < kRounds; ++r) {
        // A key of its own: always ours to add, find and remove.
        if (t.insert(me, ptr(i + 1)) != 0) ++errors;
        void* v = nullptr;
        if (t.inquire(me, &v) != 0 || v != ptr(i + 1)) ++errors;
        // Keys shared by all threads: exactly one insert of each round may win.
        const iht_key_t shared = 0x1000000000ull + static_cast<iht_key_t>(r);
        // Shared keys are never removed, so of the eight inserts for one r a single one returns 0,
        // which makes 2000 wins in all.
        if (t.insert(shared, ptr(r)) == 0) ++shared_wins;
        if (t.remove(me) != 0) ++errors;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(shared_wins.load(), kRounds);
  for (int r = 0; r < kRounds; ++r) {
    void* v = nullptr;
    // For r = 0 the stored pointer is null, so only the return code tells a present key from an
    // absent one.
    ASSERT_EQ(t.inquire(0x1000000000ull + static_cast<iht_key_t>(r), &v), 0);
    EXPECT_EQ(v, ptr(r));
  }
}

TEST(IntHashTableDeathTest, InvariantViolationsStopTheProcess) {
  // This style runs the test program afresh for each death check instead of going on from a plain
  // fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(iht_func(0, 1), "expression \\(size > 0\\)");
  EXPECT_DEATH(IntHashTable("x", 0, iht_func), "expression \\(size > 0\\)");
  // Returns one past the last bucket: 4 for a table of 4, so the check 4 < 4 fails.
  IntHashTable bad("bad", 4, [](u32 size, iht_key_t) { return static_cast<s32>(size); });
  EXPECT_DEATH(bad.insert(1, nullptr), "expression \\(bucket < _size\\)");
}

}  // namespace
