// Vectors and their iterator.
#include "lib/ehttpd/qx_vector.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

namespace {

constexpr s32 kMinCapacity = 8;

void grow_if_full(qx_vector* v) {
  if (v->_count < v->_max) return;
  // Doubling gives 8, 16, 32 and so on; the separate case for 0 is needed because doubling 0 would
  // add no room.
  s32 max = v->_max == 0 ? kMinCapacity : v->_max * 2;
  v->_array = static_cast<void**>(realloc(v->_array, sizeof(void*) * max));
  memset(v->_array + v->_max, 0, sizeof(void*) * (max - v->_max));
  v->_max = max;
}

qx_vector* vec(qx_iterator* it) { return static_cast<qx_vector*>(it->_data); }

void* vit_data(qx_iterator* it) {
  if (it->_flags & QX_ITER_END) return nullptr;
  return qx_vector_at(vec(it), it->_current->index);
}

// Stepping past the last element only sets the end flag and leaves the index on that element. The
// begin flag goes only when the index moves, so a vector of one element ends with both flags set.
qx_iterator* vit_next(qx_iterator* it) {
  if (it->_flags & QX_ITER_END) return it;
  if (it->_current->index < vec(it)->_count - 1) {
    it->_current->index++;
    it->_flags &= ~QX_ITER_BEGIN;
  } else {
    it->_flags |= QX_ITER_END;
  }
  return it;
}

// The index stays where it is and the following element slides into it, so the iterator already
// stands on the next one. Removing b from a, b, c at index 1 leaves it on c; calling next as well
// would skip c. Removing the last element sets the end flag.
void* vit_remove(qx_iterator* it) {
  if (it->_flags & QX_ITER_END) return nullptr;
  void* e = qx_vector_remove(vec(it), it->_current->index);
  if (it->_current->index >= vec(it)->_count) it->_flags |= QX_ITER_END;
  return e;
}

void vit_erase(qx_iterator* it) {
  if (it->_flags & QX_ITER_END) return;
  // The element leaves the vector before its destructor runs, so the vector never holds a pointer
  // to a released element.
  void* e = vit_remove(it);
  if (vec(it)->_dtor != nullptr) vec(it)->_dtor(e);
}

qx_iterator* vit_rewind(qx_iterator* it) {
  // Assigning the flags, rather than adding to them, also drops an old end flag. An empty vector
  // is at its beginning and its end at once.
  it->_flags = QX_ITER_BEGIN;
  it->_current->index = 0;
  if (vec(it)->_count == 0) it->_flags |= QX_ITER_END;
  return it;
}

}  // namespace

int qx_iterator_isend(qx_iterator* it) { return (it->_flags & QX_ITER_END) ? 1 : 0; }
int qx_iterator_isbegin(qx_iterator* it) { return (it->_flags & QX_ITER_BEGIN) ? 1 : 0; }

// Fills in only the hooks that are the same for every container. data, next, erase, remove and
// rewind stay null until the container's own open function sets them, as qx_vector_open does.
qx_iterator* qx_iterator_alloc(u8 type, void* container) {
  auto* it = static_cast<qx_iterator*>(calloc(1, sizeof(qx_iterator)));
  it->_current = static_cast<qx_iter_pos*>(calloc(1, sizeof(qx_iter_pos)));
  it->_type = type;
  it->_data = container;
  it->isend = qx_iterator_isend;
  it->isbegin = qx_iterator_isbegin;
  it->close = qx_iterator_free;
  return it;
}

// Releases the record and its position; the container is not touched.
void qx_iterator_free(qx_iterator* it) {
  if (it == nullptr) return;
  free(it->_current);
  free(it);
}

qx_vector* new_qx_vector(s32 capacity, qx_dtor_fn dtor) {
  auto* v = static_cast<qx_vector*>(calloc(1, sizeof(qx_vector)));
  v->_max = std::max(capacity, kMinCapacity);
  v->_dtor = dtor;
  v->_array = static_cast<void**>(calloc(v->_max, sizeof(void*)));
  return v;
}

void* qx_vector_at(const qx_vector* v, s32 index) { return v->_array[index]; }

s32 qx_vector_size(const qx_vector* v) { return v->_count; }

void qx_vector_pushback(qx_vector* v, void* element) {
  grow_if_full(v);
  v->_array[v->_count++] = element;
}

// Growth comes first because it may move the array. An index equal to the count moves nothing and
// appends; 0 moves every element up.
void qx_vector_insert(qx_vector* v, void* element, s32 index) {
  grow_if_full(v);
  memmove(v->_array + index + 1, v->_array + index, sizeof(void*) * (v->_count - index));
  v->_array[index] = element;
  v->_count++;
}

void* qx_vector_remove(qx_vector* v, s32 index) {
  void* e = v->_array[index];
  memmove(v->_array + index, v->_array + index + 1, sizeof(void*) * (v->_count - index - 1));
  v->_count--;
  v->_array[v->_count] = nullptr;
  return e;
}

void qx_vector_pushfront(qx_vector* v, void* element) { qx_vector_insert(v, element, 0); }

void* qx_vector_popback(qx_vector* v) {
  if (v->_count == 0) return nullptr;
  return qx_vector_remove(v, v->_count - 1);
}

void* qx_vector_popfront(qx_vector* v) {
  if (v->_count == 0) return nullptr;
  return qx_vector_remove(v, 0);
}

void qx_vector_foreach(qx_vector* v, void (*fn)(void*, void*), void* ctx) {
  // The count is read again on each round, so elements that the callback appends are visited too.
  for (s32 i = 0; i < v->_count; ++i) fn(v->_array[i], ctx);
}

// The order must agree with cmp, and among equal elements any one may be found. With five elements
// and the match at index 3, the first middle is 2, low becomes 3, and the next middle is (3 + 4) /
// 2 = 3. An empty vector starts with high at -1 and skips the loop.
s32 qx_vector_find_sorted(const qx_vector* v, int (*cmp)(const void*, const void*),
                          const void* key) {
  s32 low = 0;
  s32 high = v->_count - 1;
  while (high >= low) {
    s32 middle = (low + high) / 2;
    int r = cmp(key, v->_array[middle]);
    if (r == 0) return middle;
    if (r < 0) {
      high = middle - 1;
    } else {
      low = middle + 1;
    }
  }
  return -1;
}

// Uses the destructor passed in, not the vector's own, so a null one empties the vector and leaves
// the elements alive. The capacity is kept.
void qx_vector_clear(qx_vector* v, qx_dtor_fn dtor) {
  if (dtor != nullptr) {
    for (s32 i = 0; i < v->_count; ++i) dtor(v->_array[i]);
  }
  memset(v->_array, 0, sizeof(void*) * v->_count);
  v->_count = 0;
}

void qx_vector_destroy(qx_vector* v) {
  if (v == nullptr) return;
  qx_vector_clear(v, v->_dtor);
  qx_vector_delete(v);
}

void qx_vector_delete(qx_vector* v) {
  if (v == nullptr) return;
  free(v->_array);
  free(v);
}

// Both vectors point to the same elements and carry the same destructor, so only one of them may
// be destroyed with it; the other is released with qx_vector_delete.
qx_vector* qx_vector_copy(const qx_vector* v) {
  qx_vector* c = new_qx_vector(v->_count, v->_dtor);
  memcpy(c->_array, v->_array, sizeof(void*) * v->_count);
  c->_count = v->_count;
  return c;
}

qx_iterator* qx_vector_open(qx_vector* v) {
  qx_iterator* it = qx_iterator_alloc(QX_ITER_VECTOR, v);
  it->data = vit_data;
  it->next = vit_next;
  it->erase = vit_erase;
  it->remove = vit_remove;
  it->rewind = vit_rewind;
  // The rewind sets the flags, so an iterator on an empty vector reports its end before the first
  // data call.
  return vit_rewind(it);
}
