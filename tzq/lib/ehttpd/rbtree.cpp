// The red-black tree under maps, multimaps and sets, and the hash maps over it.
#include "lib/ehttpd/rbtree.h"

#include <stdlib.h>

#include <utility>

namespace {

// ---- Tree -----------------------------------------------------------------------------------

qx_rb_node* nil(qx_map* m) { return &m->sentinel; }

// Nodes point at the sentinel inside this record, so a map must stay at its address while in use.
// The black sentinel, its own child on both sides, lets the fix-ups read a leaf's color and
// children without null checks.
qx_map* new_tree(u32 type, qx_cmp_fn cmp, qx_dtor_fn key_d, qx_dtor_fn val_d) {
  auto* m = static_cast<qx_map*>(calloc(1, sizeof(qx_map)));
  m->type = type;
  m->sentinel.left = &m->sentinel;
  m->sentinel.right = &m->sentinel;
  m->sentinel.parent = nullptr;
  m->sentinel.color = QX_RB_BLACK;
  m->cmp = cmp;
  m->root = &m->sentinel;
  m->key_d = key_d;
  m->val_d = val_d;
  return m;
}

// The searched key is always the first argument of cmp, here and in insert, so a comparison may
// treat its two sides differently.
qx_rb_node* find_node(qx_map* m, const void* key) {
  qx_rb_node* x = m->root;
  while (x != nil(m)) {
    int r = m->cmp(key, x->kv.key);
    if (r == 0) return x;
    x = r < 0 ? x->left : x->right;
  }
  return nullptr;
}

// Turns an empty subtree into null, the end mark that foreach_tree and the iterators test for.
qx_rb_node* minimum(qx_map* m, qx_rb_node* x) {
  if (x == nil(m)) return nullptr;
  while (x->left != nil(m)) x = x->left;
  return x;
}

// Without a right subtree, climbs until it comes up from a left child; that parent is next in
// order. From the largest key the climb passes the root, whose null parent ends it.
qx_rb_node* successor(qx_map* m, qx_rb_node* x) {
  if (x->right != nil(m)) return minimum(m, x->right);
  qx_rb_node* y = x->parent;
  while (y != nullptr && x == y->right) {
    x = y;
    y = y->parent;
  }
  return y;
}

// Sets only the downward link; the caller sets the parent of `now`.
void replace_child(qx_map* m, qx_rb_node* parent, qx_rb_node* old, qx_rb_node* now) {
  if (parent == nullptr) {
    m->root = now;
  } else if (old == parent->left) {
    parent->left = now;
  } else {
    parent->right = now;
  }
}

// The child on one side: `left` true for the left child. The fix-ups below are written once
// for a node on the left and run mirrored by flipping the side.
qx_rb_node*& child(qx_rb_node* n, bool left) { return left ? n->left : n->right; }

// Rotates x down to the `left` side (a left rotation when `left` is true).
void rotate(qx_map* m, qx_rb_node* x, bool left) {
  // y must be a real node, since it takes x's place. Key order is kept: the subtree between x and
  // y only changes its parent.
  qx_rb_node* y = child(x, !left);
  child(x, !left) = child(y, left);
  // The sentinel is shared by all leaves, and during a deletion its parent holds the value
  // unlink_node stored there.
  if (child(y, left) != nil(m)) child(y, left)->parent = x;
  y->parent = x->parent;
  // Must run before x gets its new parent, because the old parent is where y is hooked in.
  replace_child(m, x->parent, x, y);
  child(y, left) = x;
  x->parent = y;
}

// Mends the one rule a new red node can break, that a red node has no red parent. A red uncle is
// solved by recoloring, which may move the conflict two levels up; a black one by at most two
// rotations, after which p is black and the loop ends.
void insert_fixup(qx_map* m, qx_rb_node* z) {
  while (z->parent != nullptr && z->parent->color == QX_RB_RED) {
    qx_rb_node* p = z->parent;
    qx_rb_node* g = p->parent;  // a red node is never the root
    bool left = p == g->left;
    qx_rb_node* u = child(g, !left);
    if (u->color == QX_RB_RED) {
      p->color = QX_RB_BLACK;
      u->color = QX_RB_BLACK;
      g->color = QX_RB_RED;
      z = g;
      continue;
    }
    // z is an inner grandchild. Inserting 1, 3, 2 gives p = 3 and z = 2: the first rotation puts 2
    // above 3, the second, below, puts 2 above 1, and 2 ends as the root with 1 and 3 under it.
    if (z == child(p, !left)) {
      z = p;
      rotate(m, z, left);
      p = z->parent;
    }
    p->color = QX_RB_BLACK;
    g->color = QX_RB_RED;
    rotate(m, g, !left);
  }
  m->root->color = QX_RB_BLACK;
}

// Paths through x are one black node short. The loop moves that shortage up or settles it by
// rotations; a red x or the root absorbs it by being painted black at the end. The sibling w is a
// real node, as its side has at least one black node more than x's.
void delete_fixup(qx_map* m, qx_rb_node* x) {
  while (x != m->root && x->color == QX_RB_BLACK) {
    qx_rb_node* p = x->parent;
    bool left = x == p->left;
    qx_rb_node* w = child(p, !left);
    // Turns a red sibling into a black one, which the cases below rely on; x's shortage is still
    // there afterwards.
    if (w->color == QX_RB_RED) {
      w->color = QX_RB_BLACK;
      p->color = QX_RB_RED;
      rotate(m, p, left);
      w = child(p, !left);
    }
    // Reddening w makes both sides of p equally short, so the shortage passes to p.
    if (w->left->color == QX_RB_BLACK && w->right->color == QX_RB_BLACK) {
      w->color = QX_RB_RED;
      x = p;
      continue;
    }
    // Only the near nephew is red; this rotation moves the red to the far side, where the last
    // step needs it.
    if (child(w, !left)->color == QX_RB_BLACK) {
      child(w, left)->color = QX_RB_BLACK;
      w->color = QX_RB_RED;
      rotate(m, w, !left);
      w = child(p, !left);
    }
    w->color = p->color;
    p->color = QX_RB_BLACK;
    child(w, !left)->color = QX_RB_BLACK;
    rotate(m, p, left);
    // The shortage is settled; x becomes the root to end the loop.
    x = m->root;
  }
  x->color = QX_RB_BLACK;
}

// Takes z's entry out of the tree and returns the node that left it, which carries that
// entry. When z has two children its successor's node leaves instead, after the successor's
// entry has moved into z.
qx_rb_node* unlink_node(qx_map* m, qx_rb_node* z) {
  // y has at most one real child, so its place can be filled by that child or the sentinel. Taking
  // 2 out of a root 2 with children 1 and 3 picks the node of 3: the root then holds 3, and the
  // returned node holds 2.
  qx_rb_node* y = (z->left == nil(m) || z->right == nil(m)) ? z : minimum(m, z->right);
  qx_rb_node* x = y->left != nil(m) ? y->left : y->right;
  x->parent = y->parent;  // may set the sentinel's parent for the fix-up
  replace_child(m, y->parent, y, x);
  // Only the entries trade places; z keeps its links and color, so the tree's shape around it is
  // unaffected.
  if (y != z) std::swap(z->kv, y->kv);
  // Losing a red node leaves the number of black nodes on each path as it was.
  if (y->color == QX_RB_BLACK) delete_fixup(m, x);
  m->sentinel.parent = nullptr;
  m->sentinel.color = QX_RB_BLACK;
  m->count--;
  return y;
}

// Releases a key and value that leave the map for good.
void release_entry(u32 type, qx_dtor_fn key_d, qx_dtor_fn val_d, void* key, void* value) {
  // A set's value is never looked at, and a multimap's value is a list whose elements go through
  // val_d one by one. Without val_d the list is still freed, but its values are left alone.
  if (key_d != nullptr && key != nullptr) key_d(key);
  if (type == QX_MAP) {
    if (val_d != nullptr && value != nullptr) val_d(value);
  } else if (type == QX_MULTIMAP && value != nullptr) {
    auto* list = static_cast<qx_vector*>(value);
    if (val_d != nullptr) qx_vector_clear(list, val_d);
    qx_vector_delete(list);
  }
}

void release_node_entry(qx_map* m, qx_rb_node* n) {
  release_entry(m->type, m->key_d, m->val_d, n->kv.key, n->kv.value);
}

// With release_present_key the map takes the key in either case and a present key in a multimap
// gives 0; without it the result is 1 and the key stays the caller's. Maps and sets refuse a
// present key before this matters.
int insert(qx_map* m, void* key, void* value, bool release_present_key) {
  qx_rb_node* y = nullptr;
  qx_rb_node* x = m->root;
  // Keeps the last comparison of the descent, which later decides on which side of y the node
  // goes.
  int r = 0;
  while (x != nil(m)) {
    y = x;
    r = m->cmp(key, x->kv.key);
    if (r == 0) {
      if (m->type != QX_MULTIMAP) return 1;
      qx_vector_pushback(static_cast<qx_vector*>(x->kv.value), value);
      // When the caller passes the very pointer the node stores, releasing it would leave the node
      // with a dead key.
      if (release_present_key && m->key_d != nullptr && key != x->kv.key) m->key_d(key);
      return release_present_key ? 0 : 1;
    }
    x = r < 0 ? x->left : x->right;
  }
  auto* z = static_cast<qx_rb_node*>(malloc(sizeof(qx_rb_node)));
  z->left = nil(m);
  z->right = nil(m);
  z->parent = y;
  // A red node leaves the black count of every path unchanged, so only a red parent needs mending.
  z->color = QX_RB_RED;
  z->kv.key = key;
  if (m->type == QX_MULTIMAP) {
    // The list has no destructor of its own; release_entry applies the map's val_d to the values.
    qx_vector* list = new_qx_vector(0, nullptr);
    qx_vector_pushback(list, value);
    z->kv.value = list;
  } else {
    z->kv.value = m->type == QX_SET ? nullptr : value;
  }
  if (y == nullptr) {
    m->root = z;
  } else if (r < 0) {
    y->left = z;
  } else {
    y->right = z;
  }
  m->count++;
  insert_fixup(m, z);
  return 0;
}

int delete_key(qx_map* m, const void* key) {
  qx_rb_node* z = find_node(m, key);
  if (z == nullptr) return 2;
  // y need not be z: the node to release and free is the one returned, while z may still be in the
  // tree with another entry.
  qx_rb_node* y = unlink_node(m, z);
  release_node_entry(m, y);
  free(y);
  return 0;
}

// Runs no destructor: key and value pass to the caller, who also frees the pair.
qx_pair* remove_key(qx_map* m, const void* key) {
  qx_rb_node* z = find_node(m, key);
  if (z == nullptr) return nullptr;
  qx_rb_node* y = unlink_node(m, z);
  auto* p = static_cast<qx_pair*>(malloc(sizeof(qx_pair)));
  *p = y->kv;
  free(y);
  return p;
}

// Descends to a leaf, releases it, detaches it and goes on from its parent: no recursion.
void clear_tree(qx_map* m) {
  // No rebalancing is needed, as the whole tree goes. With 2 above 1 and 3, the walk releases 1,
  // returns to 2, releases 3, returns again and releases 2 as a leaf.
  qx_rb_node* x = m->root;
  while (x != nil(m)) {
    if (x->left != nil(m)) {
      x = x->left;
    } else if (x->right != nil(m)) {
      x = x->right;
    } else {
      qx_rb_node* p = x->parent;
      release_node_entry(m, x);
      if (p != nullptr) {
        if (p->left == x) {
          p->left = nil(m);
        } else {
          p->right = nil(m);
        }
      }
      free(x);
      // A null parent means the root was just freed; the sentinel then ends the loop.
      x = p != nullptr ? p : nil(m);
    }
  }
  m->root = nil(m);
  m->count = 0;
}

void foreach_tree(qx_map* m, qx_foreach_fn fn, void* ctx) {
  // The successor is read from n after fn returns, so n must still be in the tree by then.
  for (qx_rb_node* n = minimum(m, m->root); n != nullptr; n = successor(m, n)) {
    if (m->type == QX_SET) {
      fn(n->kv.key, ctx);
    } else if (m->type == QX_MAP) {
      fn(&n->kv, ctx);
    } else {
      auto* list = static_cast<qx_vector*>(n->kv.value);
      for (s32 i = 0; i < qx_vector_size(list); ++i) {
        // A local pair: what fn writes into it is lost, whereas a map's fn gets the node's own
        // pair and can replace the value.
        qx_pair call{n->kv.key, qx_vector_at(list, i)};
        fn(&call, ctx);
      }
    }
  }
}

// ---- Map iterator -----------------------------------------------------------------------

qx_map* it_map(qx_iterator* it) { return static_cast<qx_map*>(it->_data); }
// The current node, or null once the iterator is at the end.
qx_rb_node* it_node(qx_iterator* it) { return static_cast<qx_rb_node*>(it->_current->d); }

// For a multimap this is one pair per key with the whole list as its value, unlike the foreach,
// which makes a call per value.
void* mit_data(qx_iterator* it) {
  qx_rb_node* n = it_node(it);
  if (n == nullptr) return nullptr;
  return it_map(it)->type == QX_SET ? n->kv.key : static_cast<void*>(&n->kv);
}

// Sets the end flag together with the null node, so the two agree; only a rewind clears the flag.
void place(qx_iterator* it, qx_rb_node* n) {
  it->_current->d = n;
  if (n == nullptr) it->_flags |= QX_ITER_END;
}

qx_iterator* mit_next(qx_iterator* it) {
  qx_rb_node* n = it_node(it);
  if (n == nullptr) return it;
  it->_flags &= ~QX_ITER_BEGIN;
  place(it, successor(it_map(it), n));
  return it;
}

// Steps to the successor, then takes the former entry out; the pair (a set: the key).
void* mit_remove(qx_iterator* it) {
  qx_rb_node* n = it_node(it);
  if (n == nullptr) return nullptr;
  qx_map* m = it_map(it);
  it->_flags &= ~QX_ITER_BEGIN;
  // Has to be found before unlinking, while n's links still describe its place.
  qx_rb_node* next = successor(m, n);
  // With two children, `next` is the very node that leaves and is freed below, so the iterator
  // must stay on n. Otherwise `next` stays valid, since rebalancing relinks nodes but moves no
  // entries.
  qx_rb_node* gone = unlink_node(m, n);
  // When the successor's entry moved into n, n is where that entry now stands.
  place(it, gone != n ? n : next);
  if (m->type == QX_SET) {
    void* key = gone->kv.key;
    free(gone);
    return key;
  }
  auto* p = static_cast<qx_pair*>(malloc(sizeof(qx_pair)));
  *p = gone->kv;
  free(gone);
  return p;
}

void mit_erase(qx_iterator* it) {
  qx_map* m = it_map(it);
  void* r = mit_remove(it);
  // Null means the end was reached, or a set's key was null and needs no release.
  if (r == nullptr) return;
  if (m->type == QX_SET) {
    release_entry(m->type, m->key_d, m->val_d, r, nullptr);
    return;
  }
  auto* p = static_cast<qx_pair*>(r);
  release_entry(m->type, m->key_d, m->val_d, p->key, p->value);
  free(p);
}

// Assigning the flags also drops an earlier end mark. An empty map gets both marks and a null
// node.
qx_iterator* mit_rewind(qx_iterator* it) {
  qx_map* m = it_map(it);
  it->_flags = QX_ITER_BEGIN;
  if (m->count == 0) it->_flags |= QX_ITER_END;
  it->_current->d = minimum(m, m->root);
  return it;
}

qx_iterator* open_tree(qx_map* m) {
  qx_iterator* it = qx_iterator_alloc(static_cast<u8>(m->type), m);
  it->data = mit_data;
  it->next = mit_next;
  it->erase = mit_erase;
  it->remove = mit_remove;
  it->rewind = mit_rewind;
  return mit_rewind(it);
}

// ---- Hash maps ------------------------------------------------------------------------------

qx_bucket* bucket_at(qx_hashmap* h, s32 i) {
  return static_cast<qx_bucket*>(qx_vector_at(h->buckets, i));
}

// The bucket count must be at least 1 for the modulo. It is never changed, so a key keeps its
// bucket: a hash of 17 with 8 buckets gives bucket 1.
qx_bucket* bucket_of(qx_hashmap* h, const void* key) {
  u32 n = static_cast<u32>(qx_vector_size(h->buckets));
  return bucket_at(h, static_cast<s32>(h->hash(key) % n));
}

qx_hashmap* new_hash(u32 type, u32 nbuckets, qx_hash_fn hash, qx_cmp_fn cmp, qx_dtor_fn key_d,
                     qx_dtor_fn val_d) {
  auto* h = static_cast<qx_hashmap*>(calloc(1, sizeof(qx_hashmap)));
  h->type = type;
  // The vector's destructor frees the bucket records but not the maps they point to, so those must
  // be released first.
  h->buckets = new_qx_vector(static_cast<s32>(nbuckets), free);
  for (u32 i = 0; i < nbuckets; ++i) qx_vector_pushback(h->buckets, calloc(1, sizeof(qx_bucket)));
  h->hash = hash;
  h->cmp = cmp;
  h->key_d = key_d;
  h->val_d = val_d;
  return h;
}

int hash_insert(qx_hashmap* h, void* key, void* value, bool release_present_key) {
  qx_bucket* b = bucket_of(h, key);
  if (b->_map == nullptr) b->_map = new_tree(h->type, h->cmp, h->key_d, h->val_d);
  // The return value cannot tell whether a key was added, since a hash multimap gets 0 either way;
  // the bucket's own count can.
  u32 before = b->_map->count;
  int r = insert(b->_map, key, value, release_present_key);
  if (b->_map->count > before) h->count++;
  return r;
}

void release_if_empty(qx_bucket* b) {
  if (b->_map != nullptr && b->_map->count == 0) {
    clear_tree(b->_map);
    free(b->_map);
    // The null pointer makes the next insert into this bucket create a fresh map.
    b->_map = nullptr;
  }
}

int hash_delete(qx_hashmap* h, const void* key) {
  qx_bucket* b = bucket_of(h, key);
  if (b->_map == nullptr) return 2;
  int r = delete_key(b->_map, key);
  if (r == 0) {
    h->count--;
    release_if_empty(b);
  }
  return r;
}

qx_pair* hash_remove(qx_hashmap* h, const void* key) {
  qx_bucket* b = bucket_of(h, key);
  if (b->_map == nullptr) return nullptr;
  qx_pair* p = remove_key(b->_map, key);
  if (p != nullptr) {
    h->count--;
    release_if_empty(b);
  }
  return p;
}

// Bucket records stay in place with null maps, so the hash map can be filled again.
void hash_clear(qx_hashmap* h) {
  for (s32 i = 0; i < qx_vector_size(h->buckets); ++i) {
    qx_bucket* b = bucket_at(h, i);
    if (b->_map != nullptr) {
      clear_tree(b->_map);
      free(b->_map);
      b->_map = nullptr;
    }
  }
  h->count = 0;
}

void hash_destroy(qx_hashmap* h) {
  if (h == nullptr) return;
  hash_clear(h);
  qx_vector_destroy(h->buckets);
  free(h);
}

// Order is ascending within a bucket only; across buckets it follows the hash.
void hash_foreach(qx_hashmap* h, qx_foreach_fn fn, void* ctx) {
  for (s32 i = 0; i < qx_vector_size(h->buckets); ++i) {
    qx_bucket* b = bucket_at(h, i);
    if (b->_map != nullptr) foreach_tree(b->_map, fn, ctx);
  }
}

// ---- Hash-map iterator ---------------------------------------------------------------------

qx_hashmap* it_hash(qx_iterator* it) { return static_cast<qx_hashmap*>(it->_data); }
// Here the current item is a tree iterator over one bucket's map, not a node; null marks the end.
qx_iterator* inner(qx_iterator* it) { return static_cast<qx_iterator*>(it->_current->d); }

// Opens the inner iterator on the first bucket from `start` whose map has entries; the end
// mark when there is none.
void open_from(qx_iterator* it, s32 start) {
  qx_hashmap* h = it_hash(it);
  for (s32 i = start; i < qx_vector_size(h->buckets); ++i) {
    qx_bucket* b = bucket_at(h, i);
    // Removing through an iterator can leave a bucket with an empty map, which must be passed
    // over.
    if (b->_map != nullptr && b->_map->count > 0) {
      it->_current->index = i;
      it->_current->d = open_tree(b->_map);
      return;
    }
  }
  it->_current->d = nullptr;
  it->_flags |= QX_ITER_END;
}

void close_inner(qx_iterator* it) {
  if (inner(it) != nullptr) inner(it)->close(inner(it));
  it->_current->d = nullptr;
}

// After the inner iterator moved: on to the next bucket when it ran off its own.
void settle(qx_iterator* it) {
  // One step is enough, because open_from opens only maps that have entries. The bucket index
  // outlives close_inner, so the search goes on behind the finished bucket.
  if (inner(it) != nullptr && inner(it)->isend(inner(it))) {
    close_inner(it);
    open_from(it, it->_current->index + 1);
  }
}

void* hit_data(qx_iterator* it) {
  return inner(it) != nullptr ? inner(it)->data(inner(it)) : nullptr;
}

qx_iterator* hit_next(qx_iterator* it) {
  it->_flags &= ~QX_ITER_BEGIN;
  if (inner(it) == nullptr) return it;
  inner(it)->next(inner(it));
  settle(it);
  return it;
}

void* hit_remove(qx_iterator* it) {
  if (inner(it) == nullptr) return nullptr;
  it->_flags &= ~QX_ITER_BEGIN;
  void* r = inner(it)->remove(inner(it));
  // The inner iterator lowers only the bucket map's count; the total has to follow here. A map
  // emptied this way stays in its bucket until a later delete, remove or clear releases it.
  if (r != nullptr) it_hash(it)->count--;
  settle(it);
  return r;
}

void hit_erase(qx_iterator* it) {
  qx_hashmap* h = it_hash(it);
  // The cast holds because hash maps are created only as maps or multimaps; a set's removal would
  // give a bare key.
  auto* p = static_cast<qx_pair*>(hit_remove(it));
  if (p == nullptr) return;
  release_entry(h->type, h->key_d, h->val_d, p->key, p->value);
  free(p);
}

qx_iterator* hit_rewind(qx_iterator* it) {
  // Closing first keeps a second rewind from losing the open inner iterator. open_hash relies on a
  // new iterator having a null current item.
  close_inner(it);
  it->_flags = QX_ITER_BEGIN;
  open_from(it, 0);
  return it;
}

void hit_close(qx_iterator* it) {
  close_inner(it);
  qx_iterator_free(it);
}

qx_iterator* open_hash(qx_hashmap* h) {
  qx_iterator* it = qx_iterator_alloc(static_cast<u8>(h->type), h);
  it->data = hit_data;
  it->next = hit_next;
  it->erase = hit_erase;
  it->remove = hit_remove;
  it->rewind = hit_rewind;
  // The tree iterators keep the close they were allocated with; this one also has an inner
  // iterator to close.
  it->close = hit_close;
  return hit_rewind(it);
}

}  // namespace

qx_map* new_qx_map(qx_cmp_fn cmp, qx_dtor_fn key_d, qx_dtor_fn val_d) {
  return new_tree(QX_MAP, cmp, key_d, val_d);
}
qx_multimap* new_qx_multimap(qx_cmp_fn cmp, qx_dtor_fn key_d, qx_dtor_fn val_d) {
  return new_tree(QX_MULTIMAP, cmp, key_d, val_d);
}
qx_set* new_qx_set(qx_cmp_fn cmp, qx_dtor_fn key_d) {
  return new_tree(QX_SET, cmp, key_d, nullptr);
}

// On 1 the caller still owns both key and value and must release them if they are not needed.
int qx_map_insert(qx_map* m, void* key, void* value) { return insert(m, key, value, false); }
int qx_multimap_insert(qx_multimap* m, void* key, void* value) {
  return insert(m, key, value, true);
}
int qx_set_insert(qx_set* s, void* key) { return insert(s, key, nullptr, false); }

// In a map, a stored null value looks the same as an absent key; qx_map_at tells them apart.
void* qx_map_find(qx_map* m, const void* key) {
  qx_rb_node* n = find_node(m, key);
  if (n == nullptr) return nullptr;
  return m->type == QX_SET ? n->kv.key : n->kv.value;
}
// The list still belongs to the map, so the caller must not free it.
qx_vector* qx_multimap_find(qx_multimap* m, const void* key) {
  return static_cast<qx_vector*>(qx_map_find(m, key));
}
int qx_set_exists(qx_set* s, const void* key) { return find_node(s, key) != nullptr ? 1 : 0; }
qx_pair* qx_map_at(qx_map* m, const void* key) {
  qx_rb_node* n = find_node(m, key);
  return n != nullptr ? &n->kv : nullptr;
}
u32 qx_map_size(const qx_map* m) { return m->count; }
u32 qx_set_size(const qx_set* s) { return s->count; }

int qx_map_delete(qx_map* m, const void* key) { return delete_key(m, key); }
int qx_multimap_delete(qx_multimap* m, const void* key) { return delete_key(m, key); }
int qx_set_delete(qx_set* s, const void* key) { return delete_key(s, key); }
qx_pair* qx_map_remove(qx_map* m, const void* key) { return remove_key(m, key); }
qx_pair* qx_multimap_remove(qx_multimap* m, const void* key) { return remove_key(m, key); }
// Unwraps the pair, so the caller receives only the stored key, which may be another pointer than
// the equal one passed in.
void* qx_set_remove(qx_set* s, const void* key) {
  qx_pair* p = remove_key(s, key);
  if (p == nullptr) return nullptr;
  void* k = p->key;
  free(p);
  return k;
}

void qx_map_clear(qx_map* m) { clear_tree(m); }
void qx_multimap_clear(qx_multimap* m) { clear_tree(m); }
void qx_set_clear(qx_set* s) { clear_tree(s); }
// Accepts null, and serves multimaps and sets too, as they share the record and its type field
// steers the release.
void qx_map_destroy(qx_map* m) {
  if (m == nullptr) return;
  clear_tree(m);
  free(m);
}
void qx_multimap_destroy(qx_multimap* m) { qx_map_destroy(m); }
void qx_set_destroy(qx_set* s) { qx_map_destroy(s); }

void qx_map_foreach(qx_map* m, qx_foreach_fn fn, void* ctx) { foreach_tree(m, fn, ctx); }
void qx_multimap_foreach(qx_multimap* m, qx_foreach_fn fn, void* ctx) {
  foreach_tree(m, fn, ctx);
}
void qx_set_foreach(qx_set* s, qx_foreach_fn fn, void* ctx) { foreach_tree(s, fn, ctx); }

qx_iterator* qx_map_open(qx_map* m) { return open_tree(m); }
qx_iterator* qx_multimap_open(qx_multimap* m) { return open_tree(m); }
qx_iterator* qx_set_open(qx_set* s) { return open_tree(s); }

qx_hashmap* new_qx_hashmap(u32 nbuckets, qx_hash_fn hash, qx_cmp_fn cmp, qx_dtor_fn key_d,
                           qx_dtor_fn val_d) {
  return new_hash(QX_MAP, nbuckets, hash, cmp, key_d, val_d);
}
qx_hashmultimap* new_qx_hashmultimap(u32 nbuckets, qx_hash_fn hash, qx_cmp_fn cmp,
                                     qx_dtor_fn key_d, qx_dtor_fn val_d) {
  return new_hash(QX_MULTIMAP, nbuckets, hash, cmp, key_d, val_d);
}
int qx_hashmap_insert(qx_hashmap* h, void* key, void* value) {
  return hash_insert(h, key, value, false);
}
int qx_hashmultimap_insert(qx_hashmultimap* h, void* key, void* value) {
  return hash_insert(h, key, value, true);
}
// A lookup in a bucket without a map ends at once and creates none.
void* qx_hashmap_find(qx_hashmap* h, const void* key) {
  qx_bucket* b = bucket_of(h, key);
  return b->_map != nullptr ? qx_map_find(b->_map, key) : nullptr;
}
qx_vector* qx_hashmultimap_find(qx_hashmultimap* h, const void* key) {
  return static_cast<qx_vector*>(qx_hashmap_find(h, key));
}
int qx_hashmap_delete(qx_hashmap* h, const void* key) { return hash_delete(h, key); }
int qx_hashmultimap_delete(qx_hashmultimap* h, const void* key) { return hash_delete(h, key); }
// Taking a bucket's last key this way also frees its map, so no iterator may be open on that
// bucket.
qx_pair* qx_hashmap_remove(qx_hashmap* h, const void* key) { return hash_remove(h, key); }
qx_pair* qx_hashmultimap_remove(qx_hashmultimap* h, const void* key) {
  return hash_remove(h, key);
}
void qx_hashmap_clear(qx_hashmap* h) { hash_clear(h); }
void qx_hashmultimap_clear(qx_hashmultimap* h) { hash_clear(h); }
void qx_hashmap_destroy(qx_hashmap* h) { hash_destroy(h); }
void qx_hashmultimap_destroy(qx_hashmultimap* h) { hash_destroy(h); }
void qx_hashmap_foreach(qx_hashmap* h, qx_foreach_fn fn, void* ctx) { hash_foreach(h, fn, ctx); }
void qx_hashmultimap_foreach(qx_hashmultimap* h, qx_foreach_fn fn, void* ctx) {
  hash_foreach(h, fn, ctx);
}
qx_iterator* qx_hashmap_open(qx_hashmap* h) { return open_hash(h); }
qx_iterator* qx_hashmultimap_open(qx_hashmultimap* h) { return open_hash(h); }
