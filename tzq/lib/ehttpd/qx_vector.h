// A dynamic array of pointers with an optional element destructor, and the iterator record
// that vectors share with the ordered and hashed maps.
//
// The vector owns its slot array; its elements only in the sense that destroy (and erasing
// through an iterator) applies the destructor. Indexes are the caller's responsibility, except
// that popping from an empty vector returns nothing. No locking: one thread at a time.
#pragma once

#include "lib/platform/HXCTypes.h"

typedef void (*qx_dtor_fn)(void*);

struct qx_vector {
  s32 _count;        // number of elements
  s32 _max;          // capacity in elements, at least 8
  qx_dtor_fn _dtor;  // may be absent
  void** _array;     // slots beyond _count are cleared when elements leave
};

// Container kinds of an iterator.
enum {
  QX_ITER_MULTIMAP = 1,
  QX_ITER_MAP = 2,  // also a hash map
  QX_ITER_SET = 3,
  QX_ITER_VECTOR = 4
};
// Iterator flags.
enum { QX_ITER_BEGIN = 0x1, QX_ITER_END = 0x2 };

struct qx_iter_pos {
  s32 index;  // element index of a vector, bucket index of a hash map
  void* d;    // current tree node of a map, inner iterator of a hash map
};

// Walk a container with open, then isend, data and next until isend is true, then close.
struct qx_iterator {
  u8 _type;
  u32 _flags;
  void* _data;            // the container
  qx_iter_pos* _current;  // owned
  void* (*data)(qx_iterator*);  // element, entry pair or key; nothing at the end
  qx_iterator* (*next)(qx_iterator*);
  void (*close)(qx_iterator*);  // releases the iterator and its position record
  int (*isend)(qx_iterator*);
  int (*isbegin)(qx_iterator*);
  void (*erase)(qx_iterator*);     // removes and releases with the container's destructors
  void* (*remove)(qx_iterator*);   // removes and hands to the caller
  qx_iterator* (*rewind)(qx_iterator*);
};

// Shared by every container's iterator: the flag tests and the release of the record.
int qx_iterator_isend(qx_iterator* it);
int qx_iterator_isbegin(qx_iterator* it);
// A zeroed iterator of `type` on `container` with a position record, flags 0.
qx_iterator* qx_iterator_alloc(u8 type, void* container);
void qx_iterator_free(qx_iterator* it);

// An empty vector with room for the larger of `capacity` and 8.
qx_vector* new_qx_vector(s32 capacity, qx_dtor_fn dtor);
void* qx_vector_at(const qx_vector* v, s32 index);
s32 qx_vector_size(const qx_vector* v);
void qx_vector_pushback(qx_vector* v, void* element);
// `index` from 0 to the count; elements from it move up one place.
void qx_vector_insert(qx_vector* v, void* element, s32 index);
// The element; later elements move down one place and the freed slot is cleared.
void* qx_vector_remove(qx_vector* v, s32 index);
void qx_vector_pushfront(qx_vector* v, void* element);
void* qx_vector_popback(qx_vector* v);   // nothing on an empty vector
void* qx_vector_popfront(qx_vector* v);  // nothing on an empty vector
void qx_vector_foreach(qx_vector* v, void (*fn)(void* element, void* ctx), void* ctx);
// Binary search in a vector the caller keeps sorted; `cmp` gets the key first. The index
// found, or -1.
s32 qx_vector_find_sorted(const qx_vector* v, int (*cmp)(const void* key, const void* elem),
                          const void* key);
// Applies `dtor` (may be absent) to every element in index order, then empties the vector.
void qx_vector_clear(qx_vector* v, qx_dtor_fn dtor);
void qx_vector_destroy(qx_vector* v);  // clear with the vector's destructor, then release
void qx_vector_delete(qx_vector* v);   // release without touching the elements
// The same element pointers and destructor, room for the larger of the count and 8.
qx_vector* qx_vector_copy(const qx_vector* v);
qx_iterator* qx_vector_open(qx_vector* v);
