/*
 * Exercises an ordered map kept in a red-black tree, and the multimap, set, hash map and hash
 * multimap that go with it. Keys and values are heap ints from make, and the containers get
 * release as their destructor, so the live set shows which ints still have an owner. The fixture
 * empties that set before a test and expects it empty afterwards, which turns a leak into a
 * failure. check_tree reads the nodes directly to test the balance rules, while keys_of collects
 * the order through the map's own walk.
 */
#include "lib/ehttpd/rbtree.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

// Heap keys and values whose releases are tracked: each one must be released exactly once.
std::set<void*> live;
// Tests zero this just before a step whose releases they count; TearDown looks at live instead.
int released = 0;

int* make(int v) {
  int* p = static_cast<int*>(malloc(sizeof(int)));
  *p = v;
  live.insert(p);
  return p;
}

// Has the shape of a container destructor, so tests pass it to the constructors and also call it
// for what they own. The pointer leaves live before free, because malloc may hand the same address
// out again.
void release(void* p) {
  EXPECT_EQ(live.erase(p), 1u) << "released twice or never made";
  ++released;
  free(p);
}

// Compares rather than subtracts, since x - y can overflow for ints far apart.
int cmp(const void* a, const void* b) {
  int x = *static_cast<const int*>(a);
  int y = *static_cast<const int*>(b);
  return x < y ? -1 : x > y ? 1 : 0;
}

int val(const void* p) { return *static_cast<const int*>(p); }

// Every key and value made by a test is released exactly once by the end of it.
class QxMap : public ::testing::Test {
 protected:
  // Clearing live keeps what a failed test left behind from being blamed on the next one.
  void SetUp() override {
    live.clear();
    released = 0;
  }
  void TearDown() override { EXPECT_TRUE(live.empty()) << live.size() << " never released"; }
};

std::vector<int> keys_of(qx_map* m) {
  std::vector<int> out;
  // The lambda captures nothing so that it converts to a plain function pointer; the vector
  // travels through ctx instead.
  qx_map_foreach(
      m, [](void* item, void* ctx) {
        auto* p = static_cast<qx_pair*>(item);
        static_cast<std::vector<int>*>(ctx)->push_back(val(p->key));
      },
      &out);
  return out;
}

// The red-black rules and the links of the tree: "" when they hold, else what is broken.
std::string check_tree(qx_map* m) {
  // Leaves are recognised by address: a missing child points at the sentinel inside this map, not
  // at null.
  const qx_rb_node* nil = &m->sentinel;
  if (nil->color != QX_RB_BLACK || nil->left != nil || nil->right != nil ||
      nil->parent != nullptr) {
    return "sentinel changed";
  }
  if (m->root != nil && (m->root->color != QX_RB_BLACK || m->root->parent != nullptr)) {
    return "root not black or has a parent";
  }
  u32 nodes = 0;
  std::string err;
  // Black height of a subtree, or -1 when broken.
  std::function<int(const qx_rb_node*, const int*, const int*)> walk =
      [&](const qx_rb_node* n, const int* lo, const int* hi) -> int {
    // A leaf counts as one black. A red node with two leaves therefore returns 1 and a black one 1
    // + 1 = 2.
    if (n == nil) return 1;
    ++nodes;
    int k = val(n->kv.key);
    // The bounds come from all ancestors, so a key on the wrong side of a distant one is caught
    // too. They are strict, so an equal key also counts as broken.
    if ((lo != nullptr && k <= *lo) || (hi != nullptr && k >= *hi)) err = "order broken";
    // The sentinel is skipped in the parent check because it is shared by many nodes and has no
    // parent.
    for (const qx_rb_node* c : {n->left, n->right}) {
      if (c != nil && c->parent != n) err = "parent link broken";
      if (n->color == QX_RB_RED && c->color == QX_RB_RED) err = "red node with a red child";
    }
    // k bounds both subtrees: it is the upper limit on the left and the lower one on the right.
    // Passing its address is fine because it outlives both calls.
    int l = walk(n->left, lo, &k);
    int r = walk(n->right, &k, hi);
    if (l != r) err = "black heights differ";
    return l + (n->color == QX_RB_BLACK ? 1 : 0);
  };
  walk(m->root, nullptr, nullptr);
  // Compared only when the links hold, so that an earlier finding is not overwritten.
  if (err.empty() && nodes != m->count) err = "count differs from the nodes";
  return err;
}

TEST_F(QxMap, MapKeepsKeysInOrderAndRefusesASecondEqualKey) {
  qx_map* m = new_qx_map(cmp, release, release);
  // Each value is ten times its key, so a lookup that returned the key instead would show: 3 must
  // give 30.
  for (int k : {5, 3, 8, 1, 4}) EXPECT_EQ(qx_map_insert(m, make(k), make(k * 10)), 0);
  EXPECT_EQ(keys_of(m), (std::vector<int>{1, 3, 4, 5, 8}));
  int* again = make(3);
  int* other = make(99);
  EXPECT_EQ(qx_map_insert(m, again, other), 1);
  EXPECT_EQ(qx_map_size(m), 5u);
  release(again);  // the caller kept both
  release(other);
  // Lookup keys live on the stack. A call that released one of them would fail in release, as they
  // were never put in live.
  int three = 3, seven = 7;
  EXPECT_EQ(val(qx_map_find(m, &three)), 30);
  EXPECT_EQ(qx_map_find(m, &seven), nullptr);
  EXPECT_EQ(val(qx_map_at(m, &three)->value), 30);
  EXPECT_EQ(qx_map_at(m, &seven), nullptr);
  EXPECT_EQ(check_tree(m), "");
  // Deleting an absent key returns 2, while a successful delete returns 0.
  EXPECT_EQ(qx_map_delete(m, &seven), 2);
  EXPECT_EQ(qx_map_remove(m, &seven), nullptr);
  // Starts the count for the removal and the delete below, leaving out the refused pair released
  // above.
  released = 0;
  qx_pair* p = qx_map_remove(m, &three);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(released, 0);  // handed back, not released
  EXPECT_EQ(val(p->key), 3);
  EXPECT_EQ(val(p->value), 30);
  release(p->key);
  release(p->value);
  free(p);
  int one = 1;
  EXPECT_EQ(qx_map_delete(m, &one), 0);
  EXPECT_EQ(released, 4);  // the removed pair's two and the deleted entry's two
  EXPECT_EQ(keys_of(m), (std::vector<int>{4, 5, 8}));
  qx_map_clear(m);
  EXPECT_EQ(qx_map_size(m), 0u);
  // An empty tree has its own sentinel as root, not null, and the insert that follows shows that
  // the map is still usable.
  EXPECT_EQ(m->root, &m->sentinel);
  EXPECT_EQ(qx_map_insert(m, make(1), make(2)), 0);
  qx_map_destroy(m);
}

TEST_F(QxMap, MultimapKeepsOneNodePerKeyWithItsValuesInOrder) {
  qx_multimap* m = new_qx_multimap(cmp, release, release);
  int* k = make(7);
  EXPECT_EQ(qx_map_insert(m, k, make(1)), 0);
  int* k2 = make(7);
  // The result 1 speaks of the key only. The value 2 is taken and joins the list, as the loop
  // below confirms, so the test releases k2 and not the value.
  EXPECT_EQ(qx_map_insert(m, k2, make(2)), 1);  // the caller keeps the key
  release(k2);
  int* k3 = make(7);
  EXPECT_EQ(qx_multimap_insert(m, k3, make(3)), 0);
  // Looks up only the address in the set; k3 itself is not read after its release.
  EXPECT_EQ(live.count(k3), 0u);  // released through the key destructor
  EXPECT_EQ(qx_map_size(m), 1u);
  int seven = 7;
  qx_vector* list = qx_multimap_find(m, &seven);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(qx_vector_size(list), 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(val(qx_vector_at(list, i)), i + 1);

  struct Seen {
    std::vector<int> keys, values;
  } seen;
  // The callback runs once per value, each time with a pair of the key and that single value, so
  // key 7 is seen three times.
  qx_multimap_foreach(
      m, [](void* item, void* ctx) {
        auto* p = static_cast<qx_pair*>(item);
        static_cast<Seen*>(ctx)->keys.push_back(val(p->key));
        static_cast<Seen*>(ctx)->values.push_back(val(p->value));
      },
      &seen);
  EXPECT_EQ(seen.keys, (std::vector<int>{7, 7, 7}));
  EXPECT_EQ(seen.values, (std::vector<int>{1, 2, 3}));

  EXPECT_EQ(qx_multimap_insert(m, make(8), make(4)), 0);
  released = 0;
  EXPECT_EQ(qx_multimap_delete(m, &seven), 0);
  EXPECT_EQ(released, 4);  // the key and its three values; the list went with them
  qx_multimap_destroy(m);
}

TEST_F(QxMap, DeletingANodeWithTwoChildrenMovesTheSuccessorsEntryIntoIt) {
  qx_map* m = new_qx_map(cmp, release, release);
  // Inserting in rising order forces a rotation that brings 2 to the root with 1 and 3 below it,
  // which the assertion on the root confirms.
  for (int k : {1, 2, 3}) qx_map_insert(m, make(k), make(k));
  int two = 2, three = 3;
  ASSERT_EQ(val(m->root->kv.key), 2);
  // Points into the node itself. After the delete the same address holds key 3, so a pair pointer
  // must not be taken to stay with its key once another key is deleted.
  qx_pair* root_pair = qx_map_at(m, &two);
  EXPECT_EQ(qx_map_delete(m, &two), 0);
  EXPECT_EQ(keys_of(m), (std::vector<int>{1, 3}));
  EXPECT_EQ(qx_map_at(m, &three), root_pair);
  EXPECT_EQ(check_tree(m), "");
  qx_map_destroy(m);
}

TEST_F(QxMap, RemovingEveryEntryThroughAnIteratorVisitsEachKeyOnce) {
  qx_map* m = new_qx_map(cmp, release, release);
  std::vector<int> want;
  for (int i = 0; i < 50; ++i) {
    // 101 is prime, so the 50 products leave 50 different remainders: 0, 37, 74, 10 and so on. No
    // insert is refused and nothing has to be released here.
    int k = (i * 37) % 101;
    qx_map_insert(m, make(k), make(-k));
    want.push_back(k);
  }
  std::sort(want.begin(), want.end());
  qx_iterator* it = qx_map_open(m);
  EXPECT_EQ(it->_type, QX_ITER_MAP);
  std::vector<int> got;
  // There is no call to next: remove hands back the current pair and moves the iterator to the
  // following key.
  while (!it->isend(it)) {
    EXPECT_EQ(val(static_cast<qx_pair*>(it->data(it))->key), want[got.size()]);
    auto* p = static_cast<qx_pair*>(it->remove(it));
    got.push_back(val(p->key));
    EXPECT_EQ(val(p->value), -got.back());
    release(p->key);
    release(p->value);
    free(p);
    EXPECT_EQ(check_tree(m), "");
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(qx_map_size(m), 0u);
  // At the end there is nothing to hand back, so remove returns null.
  EXPECT_EQ(it->remove(it), nullptr);
  it->close(it);

  // This order builds a full tree with 4 on top of 2 and 6. Erasing 2 and then 4 hits nodes with
  // two children, where the successor's entry moves into the node under the iterator.
  for (int k : {4, 2, 6, 1, 3, 5, 7}) qx_map_insert(m, make(k), make(k));
  it = qx_map_open(m);
  int erased = 0;
  // The header has no step because erase already moves on. A further next after erasing 2 would
  // pass over 3 unseen.
  for (it->rewind(it); !it->isend(it);) {
    if (val(static_cast<qx_pair*>(it->data(it))->key) % 2 == 0) {
      it->erase(it);
      ++erased;
    } else {
      it->next(it);
    }
  }
  EXPECT_EQ(erased, 3);
  EXPECT_EQ(keys_of(m), (std::vector<int>{1, 3, 5, 7}));
  it->close(it);
  qx_map_destroy(m);
}

TEST_F(QxMap, AnEmptyMapsIteratorIsAtTheBeginningAndTheEnd) {
  qx_map* m = new_qx_map(cmp, release, release);
  qx_iterator* it = qx_map_open(m);
  EXPECT_TRUE(it->isbegin(it));
  EXPECT_TRUE(it->isend(it));
  EXPECT_EQ(it->data(it), nullptr);
  // Stepping on from the end must leave the iterator at the end.
  it->next(it);
  EXPECT_TRUE(it->isend(it));
  it->close(it);
  qx_map_destroy(m);
}

TEST_F(QxMap, SetHoldsKeysOnly) {
  qx_set* s = new_qx_set(cmp, release);
  for (int k : {2, 1, 3}) EXPECT_EQ(qx_set_insert(s, make(k)), 0);
  int* dup = make(2);
  EXPECT_EQ(qx_set_insert(s, dup), 1);
  release(dup);
  int two = 2, nine = 9;
  EXPECT_EQ(qx_set_exists(s, &two), 1);
  EXPECT_EQ(qx_set_exists(s, &nine), 0);
  // A set can be searched with the map's find, which gives back the stored key.
  EXPECT_EQ(val(qx_map_find(s, &two)), 2);
  std::vector<int> keys;
  qx_set_foreach(
      s, [](void* key, void* ctx) { static_cast<std::vector<int>*>(ctx)->push_back(val(key)); },
      &keys);
  EXPECT_EQ(keys, (std::vector<int>{1, 2, 3}));
  // A set hands back the bare key, not a pair, so there is no pair to free.
  void* k = qx_set_remove(s, &two);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(val(k), 2);
  release(k);
  EXPECT_EQ(qx_set_remove(s, &two), nullptr);
  qx_iterator* it = qx_set_open(s);
  EXPECT_EQ(it->_type, QX_ITER_SET);
  // Likewise the iterator's data is the key itself, where a map's iterator gives a pair.
  EXPECT_EQ(val(it->data(it)), 1);
  void* first = it->remove(it);
  EXPECT_EQ(val(first), 1);
  release(first);
  EXPECT_EQ(val(it->data(it)), 3);
  it->close(it);
  // The iterator took 1 and the earlier call took 2, so only 3 is left for the destroy call to
  // release.
  EXPECT_EQ(qx_set_delete(s, &nine), 2);
  EXPECT_EQ(qx_set_size(s), 1u);
  qx_set_destroy(s);
}

// A long random mix of operations on a small key range against std::map; the tree's rules
// hold after every step and every entry is released exactly once.
TEST_F(QxMap, RandomOperationsMatchAnOrderedMapAndKeepTheTreeBalanced) {
  qx_map* m = new_qx_map(cmp, release, release);
  std::map<int, int> oracle;
  // A fixed seed repeats the same sequence, so a failing step number can be reached again.
  std::mt19937 rng(20261226);
  std::uniform_int_distribution<int> key_of(0, 63);
  std::uniform_int_distribution<int> op_of(0, 9);
  for (int step = 0; step < 100000; ++step) {
    int k = key_of(rng);
    int op = op_of(rng);
    // Of the ten equally likely operations, four insert, three delete, one removes and two look
    // up. Inserts and removals thus balance at 40% each, which keeps the map partly filled and
    // gives both hits and misses.
    if (op < 4) {
      int* key = make(k);
      int* value = make(step);
      int r = qx_map_insert(m, key, value);
      // emplace leaves an existing entry alone, just as the map refuses an equal key, so both
      // sides keep the value of the first insert.
      bool fresh = oracle.emplace(k, step).second;
      ASSERT_EQ(r, fresh ? 0 : 1) << "step " << step;
      if (!fresh) {
        release(key);
        release(value);
      }
    } else if (op < 7) {
      ASSERT_EQ(qx_map_delete(m, &k), oracle.erase(k) ? 0 : 2) << "step " << step;
    } else if (op < 8) {
      qx_pair* p = qx_map_remove(m, &k);
      auto found = oracle.find(k);
      ASSERT_EQ(p != nullptr, found != oracle.end()) << "step " << step;
      if (p != nullptr) {
        ASSERT_EQ(val(p->key), k);
        ASSERT_EQ(val(p->value), found->second);
        release(p->key);
        release(p->value);
        free(p);
        // Comes last because found is still read above for the value.
        oracle.erase(found);
      }
    } else {
      void* v = qx_map_find(m, &k);
      auto found = oracle.find(k);
      ASSERT_EQ(v != nullptr, found != oracle.end()) << "step " << step;
      if (v != nullptr) {
        ASSERT_EQ(val(v), found->second);
      }
    }
    ASSERT_EQ(check_tree(m), "") << "step " << step;
    ASSERT_EQ(qx_map_size(m), oracle.size()) << "step " << step;
  }
  std::vector<int> want;
  for (auto& [k, v] : oracle) want.push_back(k);
  EXPECT_EQ(keys_of(m), want);
  // Refused and removed entries were released along the way, so live now holds just what the map
  // owns, and destroy must release exactly that many.
  size_t left = live.size();
  released = 0;
  qx_map_destroy(m);
  EXPECT_EQ(static_cast<size_t>(released), left);
}

// ---- Hash maps ----------------------------------------------------------------------------

class QxHashMap : public QxMap {};

// Sends every key to one bucket: with 16 buckets that is 17 mod 16 = 1.
u32 hash_17(const void*) { return 17; }
u32 hash_value(const void* k) { return static_cast<u32>(val(k)); }

// Null means that the bucket holds no map, which is also its state before its first key.
qx_map* bucket_map(qx_hashmap* h, int i) {
  return static_cast<qx_bucket*>(qx_vector_at(h->buckets, i))->_map;
}

TEST_F(QxHashMap, HashMapPutsKeysInTheBucketOfTheirHash) {
  qx_hashmap* h = new_qx_hashmap(16, hash_17, cmp, release, release);
  for (int k : {9, 3, 5}) EXPECT_EQ(qx_hashmap_insert(h, make(k), make(k)), 0);
  int* dup = make(3);
  // The refused insert passes no value, so the key is all the caller has to release.
  EXPECT_EQ(qx_hashmap_insert(h, dup, nullptr), 1);
  release(dup);
  EXPECT_EQ(h->count, 3u);
  for (int i = 0; i < 16; ++i) {
    if (i == 1) {
      ASSERT_NE(bucket_map(h, i), nullptr);
      EXPECT_EQ(keys_of(bucket_map(h, i)), (std::vector<int>{3, 5, 9}));
    } else {
      EXPECT_EQ(bucket_map(h, i), nullptr) << "bucket " << i;
    }
  }
  qx_hashmap_destroy(h);

  // One bucket: an ordered map.
  h = new_qx_hashmap(1, hash_value, cmp, release, release);
  for (int k : {4, 1, 3}) qx_hashmap_insert(h, make(k), make(k));
  std::vector<int> walked;
  qx_iterator* it = qx_hashmap_open(h);
  for (; !it->isend(it); it->next(it)) {
    walked.push_back(val(static_cast<qx_pair*>(it->data(it))->key));
  }
  it->close(it);
  EXPECT_EQ(walked, (std::vector<int>{1, 3, 4}));
  qx_hashmap_destroy(h);
}

TEST_F(QxHashMap, DeletingABucketsLastKeyReleasesItsMap) {
  qx_hashmap* h = new_qx_hashmap(4, hash_value, cmp, release, release);
  // With four buckets, 1 and 5 share bucket 1 and 2 goes to bucket 2.
  for (int k : {1, 5, 2}) qx_hashmap_insert(h, make(k), make(k));
  int one = 1, five = 5, nine = 9;
  EXPECT_EQ(qx_hashmap_delete(h, &nine), 2);  // its bucket holds 1 and 5
  EXPECT_EQ(qx_hashmap_delete(h, &one), 0);
  EXPECT_NE(bucket_map(h, 1), nullptr);
  qx_pair* p = qx_hashmap_remove(h, &five);
  ASSERT_NE(p, nullptr);
  release(p->key);
  release(p->value);
  free(p);
  EXPECT_EQ(bucket_map(h, 1), nullptr);
  EXPECT_EQ(h->count, 1u);
  // Lookups must also cope with a bucket that has no map, and report the key as absent.
  EXPECT_EQ(qx_hashmap_delete(h, &one), 2);
  EXPECT_EQ(qx_hashmap_find(h, &one), nullptr);
  // 9 mod 4 is 1, so this insert has to create the bucket's map afresh.
  EXPECT_EQ(qx_hashmap_insert(h, make(9), make(90)), 0);
  ASSERT_NE(bucket_map(h, 1), nullptr);
  EXPECT_EQ(val(qx_hashmap_find(h, &nine)), 90);
  qx_hashmap_clear(h);
  EXPECT_EQ(h->count, 0u);
  EXPECT_EQ(bucket_map(h, 1), nullptr);
  // Clearing drops the maps but keeps the four bucket slots.
  EXPECT_EQ(qx_vector_size(h->buckets), 4);
  qx_hashmap_destroy(h);
}

TEST_F(QxHashMap, HashMapIteratorCrossesBucketsAndEndsWhenAllIsRemoved) {
  qx_hashmap* h = new_qx_hashmap(3, hash_value, cmp, release, release);
  for (int k : {7, 3, 1, 4, 6, 0}) qx_hashmap_insert(h, make(k), make(k));
  // Buckets: 0 {0, 3, 6}, 1 {1, 4, 7}, 2 empty.
  std::vector<int> order;
  qx_hashmap_foreach(
      h, [](void* item, void* ctx) {
        static_cast<std::vector<int>*>(ctx)->push_back(val(static_cast<qx_pair*>(item)->key));
      },
      &order);
  EXPECT_EQ(order, (std::vector<int>{0, 3, 6, 1, 4, 7}));
  qx_iterator* it = qx_hashmap_open(h);
  EXPECT_TRUE(it->isbegin(it));
  std::vector<int> removed;
  while (!it->isend(it)) {
    auto* p = static_cast<qx_pair*>(it->remove(it));
    removed.push_back(val(p->key));
    release(p->key);
    release(p->value);
    free(p);
  }
  EXPECT_EQ(removed, order);
  EXPECT_EQ(h->count, 0u);
  EXPECT_NE(bucket_map(h, 0), nullptr);  // emptied through the iterator: kept
  it->rewind(it);
  EXPECT_TRUE(it->isend(it));
  EXPECT_EQ(it->data(it), nullptr);
  it->close(it);

  // Both 2 and 5 fall in bucket 2, so opening an iterator must pass the empty map kept in bucket 0
  // to reach them.
  qx_hashmap_insert(h, make(2), make(2));
  qx_hashmap_insert(h, make(5), make(5));
  it = qx_hashmap_open(h);
  it->erase(it);
  EXPECT_EQ(val(static_cast<qx_pair*>(it->data(it))->key), 5);
  EXPECT_EQ(h->count, 1u);
  it->close(it);
  qx_hashmap_destroy(h);
}

TEST_F(QxHashMap, HashMultimapKeepsValueListsPerKey) {
  qx_hashmultimap* h = new_qx_hashmultimap(2, hash_value, cmp, release, release);
  EXPECT_EQ(qx_hashmultimap_insert(h, make(3), make(30)), 0);
  int* again = make(3);
  EXPECT_EQ(qx_hashmultimap_insert(h, again, make(31)), 0);
  EXPECT_EQ(live.count(again), 0u);
  // The count is of keys, not values.
  EXPECT_EQ(h->count, 1u);
  int three = 3;
  qx_vector* list = qx_hashmultimap_find(h, &three);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(qx_vector_size(list), 2);
  int calls = 0;
  qx_hashmultimap_foreach(
      h, [](void*, void* ctx) { ++*static_cast<int*>(ctx); }, &calls);
  EXPECT_EQ(calls, 2);
  qx_iterator* it = qx_hashmultimap_open(h);
  EXPECT_EQ(it->_type, QX_ITER_MULTIMAP);
  it->close(it);
  released = 0;
  EXPECT_EQ(qx_hashmultimap_delete(h, &three), 0);
  // One key and its two values.
  EXPECT_EQ(released, 3);
  qx_hashmultimap_insert(h, make(4), make(40));
  qx_hashmultimap_destroy(h);
}

}  // namespace
