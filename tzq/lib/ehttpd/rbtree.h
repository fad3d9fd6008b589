// Ordered maps, multimaps and sets of the embedded web server on one red-black tree record, and
// hash maps that spread the same kinds over a fixed number of bucket maps.
//
// Keys and values are untyped pointers; the creator gives the comparison, the hash and the
// destructors. Once inserted, a key and a value belong to the map, which releases them when
// they are deleted or the map is cleared or destroyed; `remove` hands them back instead, in a
// new pair the caller releases with free(). A multimap's value is a `qx_vector` of the values
// given for its key, in insertion order. Deleting an entry whose node has two children moves
// the in-order successor's entry into that node, so a pair got from `qx_map_at`, a foreach or
// an iterator stays valid only until the next deletion or removal from the same map. Maps take
// no locks and do not check their allocations.
//
// Results: insert 0 new key, 1 key present; delete 0 done, 2 key absent.
#pragma once

#include "lib/ehttpd/qx_vector.h"

typedef int (*qx_cmp_fn)(const void* a, const void* b);
typedef u32 (*qx_hash_fn)(const void* key);
typedef void (*qx_foreach_fn)(void* item, void* ctx);

enum { QX_MULTIMAP = 1, QX_MAP = 2, QX_SET = 3 };
enum { QX_RB_RED = 0, QX_RB_BLACK = 1 };

struct qx_pair {
  void* key;
  void* value;
};

struct qx_rb_node {
  qx_rb_node* left;
  qx_rb_node* right;
  qx_rb_node* parent;
  u32 color;
  qx_pair kv;
};

struct qx_map {
  u32 type;             // QX_MULTIMAP, QX_MAP or QX_SET
  u32 count;            // keys (a multimap counts keys, not values)
  qx_rb_node sentinel;  // the shared leaf: black, its children itself, no parent
  qx_cmp_fn cmp;
  qx_rb_node* root;  // the sentinel while empty; the root has no parent
  qx_dtor_fn key_d;  // may be absent
  qx_dtor_fn val_d;  // may be absent; a multimap applies it to each value of a list
};
typedef qx_map qx_multimap;
typedef qx_map qx_set;

// A bucket of a hash map: its map exists only while the bucket holds keys (or after removals
// through an iterator).
struct qx_bucket {
  qx_map* _map;
};

struct qx_hashmap {
  u32 type;            // QX_MAP (2) hash map, QX_MULTIMAP (1) hash multimap
  qx_vector* buckets;  // of qx_bucket records, a fixed number
  qx_hash_fn hash;
  u32 count;  // keys
  qx_cmp_fn cmp;
  qx_dtor_fn key_d;
  qx_dtor_fn val_d;
};
typedef qx_hashmap qx_hashmultimap;

qx_map* new_qx_map(qx_cmp_fn cmp, qx_dtor_fn key_d, qx_dtor_fn val_d);
qx_multimap* new_qx_multimap(qx_cmp_fn cmp, qx_dtor_fn key_d, qx_dtor_fn val_d);
qx_set* new_qx_set(qx_cmp_fn cmp, qx_dtor_fn key_d);

// 0: a node holds key and value (a multimap: a new list holding the value). 1: an equal key is
// present; a map or set is unchanged and the caller keeps both; a multimap appends the value
// to the key's list and the caller keeps the key.
int qx_map_insert(qx_map* m, void* key, void* value);
// As insert, releasing the given key with the key destructor when the key was present; 0.
int qx_multimap_insert(qx_multimap* m, void* key, void* value);
int qx_set_insert(qx_set* s, void* key);

// The value (a multimap: its list; a set: the stored key), or nothing.
void* qx_map_find(qx_map* m, const void* key);
qx_vector* qx_multimap_find(qx_multimap* m, const void* key);
int qx_set_exists(qx_set* s, const void* key);  // 1 or 0
qx_pair* qx_map_at(qx_map* m, const void* key);  // the pair held in the key's node
u32 qx_map_size(const qx_map* m);
u32 qx_set_size(const qx_set* s);

// 2 when absent; else the entry leaves the map and is released; 0.
int qx_map_delete(qx_map* m, const void* key);
int qx_multimap_delete(qx_multimap* m, const void* key);
int qx_set_delete(qx_set* s, const void* key);
// The entry leaves the map; a new pair with its key and value (a multimap: its list), or
// nothing when absent.
qx_pair* qx_map_remove(qx_map* m, const void* key);
qx_pair* qx_multimap_remove(qx_multimap* m, const void* key);
void* qx_set_remove(qx_set* s, const void* key);  // the stored key, or nothing

// Release every entry as delete does; the map stays, empty. Constant extra space.
void qx_map_clear(qx_map* m);
void qx_multimap_clear(qx_multimap* m);
void qx_set_clear(qx_set* s);
void qx_map_destroy(qx_map* m);
void qx_multimap_destroy(qx_multimap* m);
void qx_set_destroy(qx_set* s);

// Once per entry in ascending key order: a map passes the node's pair, a set the key, a
// multimap a pair made for the call per value. The function must not change the map.
void qx_map_foreach(qx_map* m, qx_foreach_fn fn, void* ctx);
void qx_multimap_foreach(qx_multimap* m, qx_foreach_fn fn, void* ctx);
void qx_set_foreach(qx_set* s, qx_foreach_fn fn, void* ctx);

// An iterator of the map's kind on the smallest key.
qx_iterator* qx_map_open(qx_map* m);
qx_iterator* qx_multimap_open(qx_multimap* m);
qx_iterator* qx_set_open(qx_set* s);

// Hash maps: the bucket of a key is hash(key) modulo the bucket count.
qx_hashmap* new_qx_hashmap(u32 nbuckets, qx_hash_fn hash, qx_cmp_fn cmp, qx_dtor_fn key_d,
                           qx_dtor_fn val_d);
qx_hashmultimap* new_qx_hashmultimap(u32 nbuckets, qx_hash_fn hash, qx_cmp_fn cmp,
                                     qx_dtor_fn key_d, qx_dtor_fn val_d);
int qx_hashmap_insert(qx_hashmap* h, void* key, void* value);
int qx_hashmultimap_insert(qx_hashmultimap* h, void* key, void* value);
void* qx_hashmap_find(qx_hashmap* h, const void* key);
qx_vector* qx_hashmultimap_find(qx_hashmultimap* h, const void* key);
// 2 when absent; else deleted, and a bucket map left empty is released; 0.
int qx_hashmap_delete(qx_hashmap* h, const void* key);
int qx_hashmultimap_delete(qx_hashmultimap* h, const void* key);
qx_pair* qx_hashmap_remove(qx_hashmap* h, const void* key);
qx_pair* qx_hashmultimap_remove(qx_hashmultimap* h, const void* key);
void qx_hashmap_clear(qx_hashmap* h);
void qx_hashmultimap_clear(qx_hashmultimap* h);
void qx_hashmap_destroy(qx_hashmap* h);
void qx_hashmultimap_destroy(qx_hashmultimap* h);
void qx_hashmap_foreach(qx_hashmap* h, qx_foreach_fn fn, void* ctx);
void qx_hashmultimap_foreach(qx_hashmultimap* h, qx_foreach_fn fn, void* ctx);
// Buckets in index order, keys ascending within a bucket.
qx_iterator* qx_hashmap_open(qx_hashmap* h);
qx_iterator* qx_hashmultimap_open(qx_hashmultimap* h);
