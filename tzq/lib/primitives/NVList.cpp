/*
 * Implements a linked list of named values whose look-ups take a digest-filtered walk, a hash
 * index or a binary search, depending on the list's flags and size. Both indexes are caches that
 * hold bare element pointers: each remembers the list's stamp and element count and is trusted
 * only while both still match. An add computes the name's digest, looks for the name or its place,
 * links the element and then brings the index up to date. Since linking and unlinking move the
 * stamp on, whether an index is current must be established before the links change, and its stamp
 * is renewed afterwards.
 */
#include "lib/primitives/NVList.h"

#include <strings.h>

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "lib/platform/HXCAssert.h"
#include "lib/primitives/TextDup.h"

// ---- NVElem ----

NVElem::NVElem(const char* name, s8 name_ref) : _dlink(this), _name(nullptr), _name_ref(name_ref) {
  HXC_ASSERT(name != NULL);
  if (name_ref) {
    // The cast only lets borrowed and owned names share one field; while `_name_ref` is set, the
    // destructor, set_name and borrow_name all leave the text unfreed.
    _name = const_cast<char*>(name);
  } else {
    _name = text_dup(name);
  }
  _digest = name_digest(_name);
}

// `digest` must equal name_digest of `name`: look-ups pass over an element whose digest differs
// without reading its name, so a wrong one would hide the element.
NVElem::NVElem(const char* name, s8 name_ref, u32 digest)
    : _dlink(this), _name(name_ref ? const_cast<char*>(name) : text_dup(name)), _name_ref(name_ref),
      _digest(digest) {}

NVElem* NVElem::_make(const char* name, size_t len, u32 digest, const char* text, size_t text_len,
                      ElemPool* pool) {
  HXC_ASSERT(name != NULL);
  // Each text takes its bytes plus a NUL: name "id" with text "abc" needs 2 + 1 + 3 + 1 = 7 bytes
  // after the element, and "id" without a text needs 3.
  const size_t room = len + 1 + (text != nullptr ? text_len + 1 : 0);
  NVElem* e = nullptr;
  u16 at = 0;
  // When there is no pool, or carve gives null, the element gets a block of its own and `_pool_at`
  // stays 0, which is how pooled() tells the two apart.
  if (void* p = pool != nullptr ? pool->carve(sizeof(NVElem) + room, &at) : nullptr) {
    // The global placement form must be named with `::`, because the operator new declared in the
    // class hides it. `_pool_at` is set afterwards, since construction initialises it to 0.
    e = ::new (p) NVElem();
    e->_pool_at = at;
  } else {
    e = new (Room{room}) NVElem();
  }
  // The texts start at the first byte past the object; being chars, they need no alignment
  // padding.
  char* tail = reinterpret_cast<char*>(e + 1);
  std::memcpy(tail, name, len);
  tail[len] = '\0';
  e->_name = tail;
  // Without this mark the destructor would call delete[] on a pointer into the middle of the
  // element's own block.
  e->_name_inline = 1;
  e->_digest = digest;
  if (text != nullptr) {
    char* t = tail + len + 1;
    std::memcpy(t, text, text_len);
    t[text_len] = '\0';
    e->_value._set_inline_str(t);
  }
  return e;
}

NVElem::~NVElem() {
  // Only a name that is neither borrowed nor inline is a separate allocation. The flags are
  // independent, so both have to be tested.
  if (_name_ref == 0 && !_name_inline) delete[] _name;
  _name = nullptr;
  if (_dlink.dlist() != nullptr) _dlink.unlink();
}

// A destroying delete is entered before the destructor has run, so `_pool_at` can still be read to
// learn where the memory belongs.
void NVElem::operator delete(NVElem* e, std::destroying_delete_t) {
  ElemPool::destroy(e, &e->_pool_at, MEM_NVELEM);
}


NVElem* NVElem::next(s32 num) const {
  if (num < 0) return nullptr;
  const NVElem* e = this;
  while (num-- > 0 && e != nullptr) e = e->next();
  return const_cast<NVElem*>(e);
}

NVList* NVElem::getNVList() const {
  DList* l = _dlink.dlist();
  // The cast relies on the NVList constructors handing `this` to their DList as its object.
  return l ? static_cast<NVList*>(l->object()) : nullptr;
}

void NVElem::set_name(const char* name) {
  if (name == nullptr) return;
  // The copy is made before the old name is freed, so `name` may point into the element's present
  // name.
  char* copy = text_dup(name);
  if (_name_ref == 0 && !_name_inline) delete[] _name;
  _name = copy;
  // An inline name's bytes simply stay unused in the block until the element goes; from here on
  // the name is a separate allocation that the destructor frees.
  _name_inline = 0;
  _digest = name_digest(_name);
  _name_ref = 0;
  // A copy of the list's order that read the old name must not be taken as current.
  if (DList* l = _dlink.dlist()) l->touch();
}

// The digest stays valid because the texts are equal. The element must be free, so there is no
// list whose stamp would have to move on with the change of owner.
void NVElem::borrow_name(const char* same) {
  HXC_ASSERT(same != NULL && std::strcmp(same, _name) == 0);
  HXC_ASSERT(_dlink.dlist() == NULL);
  // Going on with the same pointer would free an owned name and then keep pointing at it.
  if (same == _name) return;
  if (_name_ref == 0 && !_name_inline) delete[] _name;
  _name = const_cast<char*>(same);
  _name_inline = 0;
  _name_ref = 1;
}

s32 NVElem::gets32GL(const char* nodename) const {
  if (_value.vscope() == host_generic) return _value.gets32();
  NVList* per_node = _value.getnvlist();
  // A null node name is looked up as the empty name, so an entry for it must exist under "".
  NVElem* nvelemp = per_node ? per_node->inquire(nodename ? nodename : "") : nullptr;
  HXC_ASSERT(nvelemp != NULL);
  return nvelemp->gets32();
}

void NVElem::setGL(s32 value, const char* nodename) {
  if (_value.vscope() == host_generic) {
    _value.set(value);
    return;
  }
  NVList* per_node = _value.getnvlist();
  // Only an existing entry is changed; a node without one is not added but runs into the
  // assertion.
  NVElem* nvelemp = per_node ? per_node->inquire(nodename ? nodename : "") : nullptr;
  HXC_ASSERT(nvelemp != NULL);
  nvelemp->set(value);
}

void NVElem::print() const {
  printf("\tBegin NVElem (%s)\n", _name);
  printf("\tValue is ...\n");
  _value.print();
  printf("\tEnd NVElem (%s)\n", _name);
}

// Works on the links alone: neither the sorted order nor a repeated name is checked, and the
// list's indexes are not updated but go stale through the stamp.
s32 NVElem::append(NVElem* nvelemp) {
  HXC_ASSERT(nvelemp != NULL);
  _dlink.append(&nvelemp->_dlink);
  return 1;
}

s32 NVElem::insert(NVElem* nvelemp) {
  HXC_ASSERT(nvelemp != NULL);
  _dlink.insert(&nvelemp->_dlink);
  return 1;
}

void NVElem::unlink() {
  if (_dlink.dlist() != nullptr) _dlink.unlink();
  // Clearing both pointers makes next() and prev() return null on a detached element, so a walk
  // cannot stray from it into the old list.
  _dlink.set_next(nullptr);
  _dlink.set_prev(nullptr);
}

// ---- NVList: flags and reading ----

NVList::NVList(bool sensitive, bool keylist)
    : _dlist(this), _flags(static_cast<s8>((sensitive ? NV_SENSITIVE : 0) | (keylist ? NV_KEY_LIST : 0))) {}

// Elements go first, while the links they unlink themselves from are intact. The index blocks hold
// only pointers, so releasing them frees no element.
NVList::~NVList() {
  remove_all();
  _dlist.reset();
  if (_index != nullptr) tzq_mem.release(_index, MEM_NVLIST);
  if (_hash != nullptr) tzq_mem.release(_hash, MEM_NVLIST);
}

NVList* NVList::make(ElemPool* pool) {
  u16 at = 0;
  void* p = pool != nullptr ? pool->carve(sizeof(NVList), &at) : nullptr;
  // No pool or no room in it: the list becomes an ordinary block and keeps `_pool_at` at 0.
  if (p == nullptr) return new NVList();
  NVList* l = ::new (p) NVList();
  l->_pool_at = at;
  return l;
}

void NVList::operator delete(NVList* l, std::destroying_delete_t) {
  ElemPool::destroy(l, &l->_pool_at, MEM_NVLIST);
}

// ---- NVList: the hash index of an unsorted list ----

namespace {
// Below this many elements the walk reads no more than the index would.
constexpr s32 kHashFrom = 8;
}  // namespace

// A slot holds only the element: an index of a few dozen slots is made for every object of the
// model, so its slots are kept to a pointer, and a probe reads the digest from the element.
struct NVList::Hash {
  u32 stamp;  // the list's stamp when the index last matched it
  s32 size;   // live elements
  u32 mask;   // slots - 1
  u32 used;   // slots ever filled since the build, removed ones included
  NVElem* slot[1];  // null: never used (ends a probe); gone(): a removed element

  // The declared array of one is only a placeholder, so the size is the offset of `slot` plus the
  // full number of slots.
  static size_t bytes(u32 slots) { return offsetof(Hash, slot) + sizeof(NVElem*) * slots; }
  // The address of a private static byte can equal neither null nor an element. It must be
  // compared before a slot is read through, as it does not point to an NVElem.
  static NVElem* gone() {
    static char mark;
    return reinterpret_cast<NVElem*>(&mark);
  }
  // The shift folds high bits of the product into the low ones that the mask keeps. Digest 1 gives
  // 0x9E3779B1, folded 0x9E3645DF, so with mask 31 its home is slot 31 and the next probe wraps to
  // slot 0. `mask` must be a power of two minus one.
  static u32 home(u32 digest, u32 mask) {
    const u32 h = digest * 0x9E3779B1u;
    return (h ^ (h >> 15)) & mask;
  }
  // Linear probing never reuses a removed slot, so the elements of one digest lie along its
  // probe sequence in the order they were added: the first match is the first in the list.
  void put(NVElem* e, u32 digest) {
    // Ends only because a null slot exists: a build makes at least twice as many slots as
    // elements, and _hash_appended refuses to fill the last quarter.
    u32 i = home(digest, mask);
    while (slot[i] != nullptr) i = (i + 1) & mask;
    slot[i] = e;
    ++used;
    ++size;
  }
};

void NVList::set_hashed(bool hashed) {
  _flags = static_cast<s8>(hashed ? (_flags | NV_HASHED) : (_flags & ~NV_HASHED));
  // Switching on allocates nothing, as the first look-up of a long enough list builds the index;
  // switching off gives the block back at once.
  if (!hashed && _hash != nullptr) {
    tzq_mem.release(_hash, MEM_NVLIST);
    _hash = nullptr;
  }
}

const NVList::Hash* NVList::_current_hash() const {
  // Between _hash_forget and _hash_restamp this gives null, because the size or the stamp no
  // longer agrees with the list.
  if (_hash == nullptr || _hash->stamp != _dlist.stamp() || _hash->size != count()) return nullptr;
  return _hash;
}

void NVList::_build_hash() const {
  // The slot count is a power of two, at least 32 and at least twice the element count: 16
  // elements fit 32 slots, 17 need 64.
  u32 slots = 32;
  while (slots < 2u * static_cast<u32>(count())) slots *= 2;
  if (_hash == nullptr || _hash->mask + 1 != slots) {
    if (_hash != nullptr) tzq_mem.release(_hash, MEM_NVLIST);
    _hash = static_cast<Hash*>(tzq_mem.get(0, Hash::bytes(slots), MEM_NVLIST));
    _hash->mask = slots - 1;
  }
  // A block of the right size is reused, so old pointers and removed marks must be wiped before
  // the elements are put in again.
  std::memset(_hash->slot, 0, sizeof(NVElem*) * slots);
  _hash->used = 0;
  _hash->size = 0;
  // Going from head to tail is what makes the first match of a probe the first element of that
  // name in the list.
  for (NVElem* e = head(); e != nullptr; e = e->next()) _hash->put(e, e->_digest);
  _hash->stamp = _dlist.stamp();
}

NVElem* NVList::_hashed_inquire(const Hash* h, const char* name, u32 digest, bool cs) const {
  for (u32 i = Hash::home(digest, h->mask);; i = (i + 1) & h->mask) {
    NVElem* e = h->slot[i];
    // A null slot proves the name absent: put would have filled it before going further, and
    // removal leaves a mark instead of null.
    if (e == nullptr) return nullptr;
    // The removed mark is ruled out before the digest is read, since it is no element. Comparing
    // digests first leaves names unread on most mismatches.
    if (e != Hash::gone() && e->_digest == digest && _cmp(name, e->_name, cs) == 0) return e;
  }
}

void NVList::_hash_appended(bool was_current, NVElem* e) {
  if (!was_current) return;
  // Keep a quarter of the slots free so that probes stay short; past that the next look-ups
  // build a larger index.
  if ((_hash->used + 1) * 4 > (_hash->mask + 1) * 3) return;
  // With 32 slots this is reached while `used` is at most 23, as 24 * 4 does not exceed 32 * 3.
  // The next append returns above with the old stamp in place, which is what marks the index
  // stale.
  _hash->put(e, e->_digest);
  _hash->stamp = _dlist.stamp();
}

// Must run while `e` is still alive and linked, since it reads the digest and needs a current
// index. It matches by pointer, so another element of the same name is left alone.
bool NVList::_hash_forget(NVElem* e) {
  if (_current_hash() == nullptr) return false;
  for (u32 i = Hash::home(e->_digest, _hash->mask);; i = (i + 1) & _hash->mask) {
    NVElem*& s = _hash->slot[i];
    if (s == e) {
      // `used` is not lowered: the mark still lengthens probes and so still counts towards the
      // limit in _hash_appended.
      s = Hash::gone();
      --_hash->size;
      return true;
    }
    // Not indexed (cannot happen for a current index): let the next look-ups rebuild it.
    if (s == nullptr) return false;
  }
}

// Call this only after the single removal that was announced to _hash_forget; after any other
// change it would make a stale index look current.
void NVList::_hash_restamp(bool was_current) {
  if (was_current && _hash != nullptr) _hash->stamp = _dlist.stamp();
}

// ---- NVList: the index of a sorted list ----

namespace {
// Below this many elements walking the links is as quick as keeping an array.
constexpr s32 kIndexFrom = 32;
}  // namespace

struct NVList::Index {
  u32 stamp;     // the list's stamp when the array last matched it
  s32 size;      // elements in `at`
  s32 capacity;  // room in `at`
  NVElem* at[1];

  static size_t bytes(s32 capacity) {
    return offsetof(Index, at) + sizeof(NVElem*) * static_cast<size_t>(capacity);
  }
};

NVList::Index* NVList::_current_index() const {
  // The flag is checked too, so an array left from a sorted period is ignored once the list is
  // unsorted.
  if (_index == nullptr || !is_key_sorted()) return nullptr;
  if (_index->stamp != _dlist.stamp() || _index->size != count()) return nullptr;
  return _index;
}

// The index made current, with room for one more element; null for a list without one.
NVList::Index* NVList::_index_for_insert() {
  if (!is_key_sorted() || count() < kIndexFrom) return nullptr;
  // Noted before the block may be replaced, because the answer decides whether the old array can
  // be copied or the links must be walked.
  const bool current = _current_index() != nullptr;
  if (_index == nullptr || _index->capacity < count() + 1) {
    // Growing by half keeps regrowth rare: 32 elements get room for 32 + 16 + 1 = 49.
    const s32 capacity = count() + count() / 2 + 1;
    Index* grown = static_cast<Index*>(tzq_mem.get(0, Index::bytes(capacity), MEM_NVLIST));
    grown->capacity = capacity;
    grown->size = 0;
    grown->stamp = 0;
    if (current) {
      std::memcpy(grown->at, _index->at, sizeof(NVElem*) * static_cast<size_t>(_index->size));
      grown->size = _index->size;
      grown->stamp = _index->stamp;
    }
    if (_index != nullptr) tzq_mem.release(_index, MEM_NVLIST);
    _index = grown;
  }
  // The new or reused block has room for every element plus one, so this refill cannot overrun it
  // and the caller can insert without checking.
  if (!current) {
    s32 n = 0;
    for (NVElem* e = head(); e != nullptr; e = e->next()) _index->at[n++] = e;
    _index->size = n;
    _index->stamp = _dlist.stamp();
  }
  return _index;
}

// The binary search below over the array: the same probes in the same order, so the same
// result and insertion point; `*pos` receives the insertion point's position.
NVElem* NVList::_indexed_search(const Index* ix, const char* key_name, NVElem** ins_at, s32* pos) const {
  const bool cs = get_sensitive();
  NVElem* const* at = ix->at;
  // The array is never empty here: it is filled from kIndexFrom elements up, and a removal moves
  // the stamp on, which makes it stale. So `at[0]` can be read without a test.
  s32 start = 0, end = ix->size - 1;
  s32 where = 0;
  NVElem* found = nullptr;
  for (;;) {
    s32 c = _cmp(key_name, at[start]->_name, cs);
    if (c <= 0) {
      where = start;
      if (c == 0) found = at[start];
      break;
    }
    if (start == end) {
      where = end + 1;
      break;
    }
    c = _cmp(key_name, at[end]->_name, cs);
    if (c == 0) {
      where = end;
      found = at[end];
      break;
    }
    // A key beyond the last name is settled in the first round, so names arriving in ascending
    // order cost two comparisons each.
    if (c > 0) {
      where = end + 1;
      break;
    }
    const s32 size = end - start + 1;
    if (size <= 2) {
      where = end;
      break;
    }
    // With three or more elements left, mid lies strictly inside the range (size 3 gives start +
    // 1), so each round shrinks it. The range 0 to 39 probes 20 and continues with 0 to 20 or 20
    // to 39.
    const s32 mid = start + size / 2;
    c = _cmp(key_name, at[mid]->_name, cs);
    if (c == 0) {
      where = mid;
      found = at[mid];
      break;
    }
    if (c < 0) {
      end = mid;
    } else {
      start = mid;
    }
  }
  *ins_at = where < ix->size ? at[where] : nullptr;
  // The position equals `size` when the key belongs at the tail, in step with the null `*ins_at`.
  if (pos != nullptr) *pos = where;
  return found;
}

// The loop advances because an element's destructor unlinks it, which brings the next one to the
// head.
void NVList::remove_all() {
  while (_dlist.head() != nullptr) delete NVElem::from_link(_dlist.head());
}

void NVList::set_name_ref(bool name_ref, bool update_existing) {
  _flags = static_cast<s8>(name_ref ? (_flags | NV_NAME_REF) : (_flags & ~NV_NAME_REF));
  if (!update_existing) return;
  // Only the flag changes; no text is copied or freed. For a name not held inline, clearing it
  // means the element will delete[] the text, so the text must be one it may own.
  for (NVElem* e = head(); e != nullptr; e = e->next()) e->_name_ref = name_ref ? 1 : 0;
  if (count() > 0) _dlist.touch();  // a copy of the names that took them as owned is stale
}

void NVList::set_key_list(bool keylist) {
  _flags = static_cast<s8>(keylist ? (_flags | NV_KEY_LIST) : (_flags & ~NV_KEY_LIST));
}

void NVList::set_key_sorted(bool sorted) {
  // The look-up rule changes with the flag: a copy of the list's order made under the old one
  // (a hash table's entry for its bucket) must not be taken as current.
  if (sorted != is_key_sorted()) _dlist.touch();
  _flags = static_cast<s8>(sorted ? (_flags | NV_SORTED) : (_flags & ~NV_SORTED));
}


NVElem* NVList::inquire(s32 pos) const {
  // Also covers the empty list, where each position is out of range and head() is null.
  if (pos < 0 || pos >= count()) return nullptr;
  return head()->next(pos);
}

NVElem* NVList::inquire(const char* name, bool sensitive) const {
  HXC_ASSERT(name != NULL);
  if (is_key_sorted()) {
    NVElem* ins_at = nullptr;
    return binary_search(name, &ins_at);
  }
  return _find(name, name_digest(name), sensitive);
}

NVElem* NVList::_find(const char* name, u32 digest, bool sensitive) const {
  const bool cs = get_sensitive() || sensitive;
  if (is_hashed() && count() >= kHashFrom) {
    if (const Hash* h = _current_hash()) return _hashed_inquire(h, name, digest, cs);
    // A list without an index gets one at once. With a stale one, the first look-up notes the
    // stamp and walks, and the second at that same stamp builds.
    if (_hash == nullptr || _hash_wanted == _dlist.stamp()) {
      _build_hash();
      return _hashed_inquire(_hash, name, digest, cs);
    }
    _hash_wanted = _dlist.stamp();
  }
  for (NVElem* e = head(); e != nullptr; e = e->next())
    if (e->_digest == digest && _cmp(name, e->_name, cs) == 0) return e;
  return nullptr;
}

NVElem* NVList::wide_inquire(const char* name, bool sensitive) const {
  HXC_ASSERT(name != NULL);
  const bool cs = get_sensitive() || sensitive;
  // The first "*" is only remembered, since an exact match further on still wins. The walk is used
  // even on sorted or hashed lists.
  NVElem* star = nullptr;
  const u32 digest = name_digest(name);
  const u32 star_digest = name_digest("*");
  for (NVElem* e = head(); e != nullptr; e = e->next()) {
    if (e->_digest == digest && _cmp(name, e->_name, cs) == 0) return e;
    if (star == nullptr && e->_digest == star_digest && strcmp(e->_name, "*") == 0) star = e;
  }
  return star;
}

NVElem* NVList::binary_search(const char* key_name, NVElem** ins_at) const {
  // A look-up never refreshes the array; when it is stale or was never made, the search over the
  // links gives the same answer, only slower.
  if (const Index* ix = _current_index()) {
    HXC_ASSERT(key_name != NULL);
    NVElem* unused = nullptr;
    return _indexed_search(ix, key_name, ins_at != nullptr ? ins_at : &unused, nullptr);
  }
  return binary_search(key_name, head(), tail(), count(), ins_at);
}

NVElem* NVList::binary_search(const char* key_name, NVElem* start, NVElem* end, s32 size,
                              NVElem** ins_at) const {
  HXC_ASSERT(key_name != NULL);
  NVElem* unused = nullptr;
  if (ins_at == nullptr) ins_at = &unused;
  const bool cs = get_sensitive();
  // Each probe compares the key against both ends of the range, then against the element
  // half-way along it; the range shrinks to the half that can still hold the key.
  while (start != nullptr && end != nullptr) {
    s32 c = _cmp(key_name, start->_name, cs);
    if (c == 0) {
      *ins_at = start;
      return start;
    }
    if (c < 0) {
      *ins_at = start;
      return nullptr;
    }
    if (start == end) break;
    c = _cmp(key_name, end->_name, cs);
    if (c == 0) {
      *ins_at = end;
      return end;
    }
    if (c > 0) break;
    if (size <= 2) {  // strictly between two neighbours
      *ins_at = end;
      return nullptr;
    }
    // Reaching the middle walks size / 2 links, so here the gain over a plain walk is in fewer
    // name comparisons, not in fewer steps.
    NVElem* mid = start->next(size / 2);
    HXC_ASSERT(mid != NULL);  // `size` must count the elements from start to end
    c = _cmp(key_name, mid->_name, cs);
    if (c == 0) {
      *ins_at = mid;
      return mid;
    }
    if (c < 0) {
      end = mid;
      // Both halves keep the middle element, so the counts overlap by one. Five elements probe the
      // third, leaving 5 / 2 + 1 = 3 below or 5 - 2 = 3 above; four leave 3 or 2.
      size = size / 2 + 1;
    } else {
      start = mid;
      size = size - size / 2;
    }
  }
  // Reached with a key past `end`, so the place is the element after it, or null when `end` is the
  // tail. An empty range skips this and leaves `*ins_at` alone.
  if (start != nullptr && end != nullptr) *ins_at = end->next();
  return nullptr;
}

s32 NVList::compare(const NVList* nvlistp, s32 same_order, s32 skip) const {
  if (nvlistp == nullptr || nvlistp->count() != count()) return 0;
  const bool cs = get_sensitive() || nvlistp->get_sensitive();
  s32 pos = 0;
  if (same_order == 1) {
    // Only `a` is tested for the end, because equal counts were established above and both walks
    // finish together.
    for (const NVElem *a = head(), *b = nvlistp->head(); a != nullptr; a = a->next(), b = b->next(), ++pos) {
      if (pos < skip) continue;
      if (_cmp(a->_name, b->_name, cs) != 0) return 0;
      if (!a->_value.compare(&b->_value, cs)) return 0;
    }
    return 1;
  }
  for (const NVElem* a = head(); a != nullptr; a = a->next(), ++pos) {
    if (pos < skip) continue;
    // `skip` counts positions in this list only; each remaining name is searched for in the whole
    // of the other one.
    const NVElem* b = nvlistp->inquire(a->_name, cs);
    if (b == nullptr || !a->_value.compare(&b->_value, cs)) return 0;
  }
  return 1;
}

void NVList::print() const {
  printf("VTYPE_NVLIST \n");
  printf("\t\tBegin elements are ...\n");
  for (const NVElem* e = head(); e != nullptr; e = e->next()) e->print();
  printf("\t\tEnd elements are ... (for NVLIST)\n");
}

// ---- NVList: adding ----

void NVList::_link_before(NVElem* e, NVElem* location) {
  // A null location stands for the tail, matching what the searches report for a key past the last
  // name.
  _dlist.insert_at(&e->_dlink, location ? &location->_dlink : nullptr);
}

// Valid only until the list next changes. The fields matter on a sorted list alone, so an unsorted
// add may pass an empty one.
struct NVList::AddPlace {
  Index* ix = nullptr;
  NVElem* ins_at = nullptr;
  s32 pos = 0;
};

NVElem* NVList::_find_for_add(const char* name, u32 digest, bool inq, AddPlace* at) {
  NVElem* found = nullptr;
  if (is_key_sorted()) {
    at->ix = _index_for_insert();
    found = at->ix != nullptr ? _indexed_search(at->ix, name, &at->ins_at, &at->pos)
                              : binary_search(name, &at->ins_at);
    // A sorted list is searched even without `inq`, because the place is needed. Dropping the
    // match then lets a repeated name in, just before the equal element that was found.
    if (!inq) found = nullptr;
  } else if (inq) {
    found = _find(name, digest, false);
  }
  return found;
}

void NVList::_link_added(NVElem* e, bool at_tail, const AddPlace& at) {
  if (is_key_sorted()) {
    _link_before(e, at.ins_at);
    if (Index* ix = at.ix; ix != nullptr) {
      // Opens a gap at `pos`: with 40 elements and position 38, two pointers move to 39 and 40.
      // _index_for_insert has already ensured the extra room, and at the tail nothing is moved.
      std::memmove(ix->at + at.pos + 1, ix->at + at.pos, sizeof(NVElem*) * static_cast<size_t>(ix->size - at.pos));
      ix->at[at.pos] = e;
      ++ix->size;
      ix->stamp = _dlist.stamp();
    }
  } else if (at_tail) {
    // Must be asked before the append, which moves the stamp and would make a good index look
    // stale.
    const bool hashed = _current_hash() != nullptr;
    _dlist.append(&e->_dlink);
    _hash_appended(hashed, e);
  } else {
    // The hash index is left to go stale here: put would place the new head behind older elements
    // of its name, and look-ups would no longer find the first one.
    _dlist.insert(&e->_dlink);
  }
}

template <class SetValue>
s32 NVList::_add(const char* name, bool at_tail, NVElem** nvelempp, bool inq, SetValue set_value) {
  HXC_ASSERT(name != NULL);
  AddPlace at;
  // The digest serves the look-up and the new element.
  const u32 digest = name_digest(name);
  if (NVElem* found = _find_for_add(name, digest, inq, &at)) {
    // On a refusal `set_value` is not called, so a pointer payload is not stored and remains the
    // caller's concern.
    if (nvelempp) *nvelempp = found;
    return 2;
  }
  NVElem* e = new NVElem(name, get_name_ref() ? 1 : 0, digest);
  _link_added(e, at_tail, at);
  set_value(e->_value);
  if (nvelempp) *nvelempp = e;
  return 1;
}

s32 NVList::append_copy(const char* name, size_t name_len, NVElem** nvelempp, bool inq, ElemPool* pool) {
  return _append_made(NVElem::_make(name, name_len, nullptr, 0, pool), nvelempp, inq);
}

s32 NVList::append_copy(const char* name, size_t name_len, const char* text, size_t text_len, NVElem** nvelempp,
                        bool inq, ElemPool* pool) {
  HXC_ASSERT(text != NULL);
  return _append_made(NVElem::_make(name, name_len, text, text_len, pool), nvelempp, inq);
}

NVElem* NVList::append_absent_key(const char* name, size_t name_len, u32 digest, ElemPool* pool) {
  // On a sorted list the plain tail append below would break the order that binary search relies
  // on.
  HXC_ASSERT(!is_key_sorted());
  NVElem* e = NVElem::_make(name, name_len, digest, nullptr, 0, pool);
  e->_set_new_s32(0);
  // An existing hash index has to be carried along with the append; without one, the bookkeeping
  // can be skipped altogether.
  if (_hash != nullptr) {
    _link_added(e, true, AddPlace{});
  } else {
    _dlist.append(&e->_dlink);
  }
  return e;
}

// The element is complete but in no list yet, so the look-up can use its own name and digest
// without finding the element itself.
s32 NVList::_append_made(NVElem* e, NVElem** nvelempp, bool inq) {
  AddPlace at;
  if (NVElem* found = _find_for_add(e->_name, e->_digest, inq, &at)) {
    // A refused name costs a wasted allocation or carve, and the copied text goes with the
    // element.
    delete e;
    if (nvelempp) *nvelempp = found;
    return 2;
  }
  _link_added(e, true, at);
  if (nvelempp) *nvelempp = e;
  return 1;
}

// Generates one family of overloads differing only in how the value is stored. AT_TAIL picks tail
// or head on an unsorted list; on a sorted one the place comes from the name.
#define TZQ_NV_ADDERS(NAME, AT_TAIL)                                                                   \
  s32 NVList::NAME(const char* name, NVElem** pp, bool inq) {                                         \
    return _add(name, AT_TAIL, pp, inq, [](ValueElem&) {});                                           \
  }                                                                                                   \
  s32 NVList::NAME(const char* name, s8 v, NVElem** pp, bool inq) {                                   \
    return _add(name, AT_TAIL, pp, inq, [v](ValueElem& x) { x.set(v); });                             \
  }                                                                                                   \
  s32 NVList::NAME(const char* name, s16 v, NVElem** pp, bool inq) {                                  \
    return _add(name, AT_TAIL, pp, inq, [v](ValueElem& x) { x.set(v); });                             \
  }                                                                                                   \
  s32 NVList::NAME(const char* name, s32 v, NVElem** pp, bool inq) {                                  \
    return _add(name, AT_TAIL, pp, inq, [v](ValueElem& x) { x.set(v); });                             \
  }                                                                                                   \
  s32 NVList::NAME(const char* name, char* p, s8 ref, NVElem** pp, bool inq) {                        \
    return _add(name, AT_TAIL, pp, inq, [p, ref](ValueElem& x) { x.set(p, ref); });                   \
  }                                                                                                   \
  s32 NVList::NAME(const char* name, void* p, s8 ref, NVElem** pp, bool inq) {                        \
    return _add(name, AT_TAIL, pp, inq, [p, ref](ValueElem& x) { x.set(p, ref); });                   \
  }                                                                                                   \
  s32 NVList::NAME(const char* name, VList* p, s8 ref, NVElem** pp, bool inq) {                       \
    return _add(name, AT_TAIL, pp, inq, [p, ref](ValueElem& x) { x.set(p, ref); });                   \
  }                                                                                                   \
  s32 NVList::NAME(const char* name, NVList* p, s8 ref, NVElem** pp, bool inq) {                      \
    return _add(name, AT_TAIL, pp, inq, [p, ref](ValueElem& x) { x.set(p, ref); });                   \
  }                                                                                                   \
  s32 NVList::NAME(const char* name, ValueArray* p, s8 ref, NVElem** pp, bool inq) {                  \
    return _add(name, AT_TAIL, pp, inq, [p, ref](ValueElem& x) { x.set(p, ref); });                   \
  }                                                                                                   \
  s32 NVList::NAME(const char* name, HashTable* p, s8 ref, NVElem** pp, bool inq) {                   \
    return _add(name, AT_TAIL, pp, inq, [p, ref](ValueElem& x) { x.set(p, ref); });                   \
  }                                                                                                   \
  s32 NVList::NAME(const char* name, MsgStruct* p, s8 ref, NVElem** pp, bool inq) {                   \
    return _add(name, AT_TAIL, pp, inq, [p, ref](ValueElem& x) { x.set(p, ref); });                   \
  }                                                                                                   \
  s32 NVList::NAME(const char* name, BusinessObject* p, s8 ref, NVElem** pp, bool inq) {              \
    return _add(name, AT_TAIL, pp, inq, [p, ref](ValueElem& x) { x.set(p, ref); });                   \
  }

TZQ_NV_ADDERS(append, true)
TZQ_NV_ADDERS(insert, false)
#undef TZQ_NV_ADDERS

s32 NVList::append(const char* name, const ValueElem* value, NVElem** pp, bool inq) {
  return _add(name, true, pp, inq, [value](ValueElem& x) { x.set(value); });
}

template <class SetValue>
s32 NVList::_place(const char* where, const char* name, bool after, NVElem** nvelempp, SetValue set_value) {
  // Cleared first, so that the returns 2 and 3 leave null and not the element already present,
  // unlike _add.
  if (nvelempp) *nvelempp = nullptr;
  HXC_ASSERT(where != NULL);
  HXC_ASSERT(name != NULL);
  NVElem* at = inquire(where, false);
  if (at == nullptr) return 3;
  if (inquire(name, false) != nullptr) return 2;
  NVElem* e = new NVElem(name, get_name_ref() ? 1 : 0);
  if (after) {
    // Linking through the neighbour bypasses the list's index upkeep, so the array or hash index
    // becomes stale and is rebuilt later.
    at->append(e);
  } else {
    at->insert(e);
  }
  set_value(e->_value);
  if (nvelempp) *nvelempp = e;
  return 1;
}

s32 NVList::insert_at(const char* where, const char* name, s32 value, NVElem** pp) {
  return _place(where, name, false, pp, [value](ValueElem& x) { x.set(value); });
}

s32 NVList::insert_at(const char* where, const char* name, ValueArray* p, s8 ref, NVElem** pp) {
  return _place(where, name, false, pp, [p, ref](ValueElem& x) { x.set(p, ref); });
}

s32 NVList::insert_at(const char* where, const char* name, VList* p, s8 ref, NVElem** pp) {
  return _place(where, name, false, pp, [p, ref](ValueElem& x) { x.set(p, ref); });
}

s32 NVList::insert_at(const char* where, const char* name, void* p, s8 ref, NVElem** pp) {
  return _place(where, name, false, pp, [p, ref](ValueElem& x) { x.set(p, ref); });
}

s32 NVList::append_at(const char* where, const char* name, void* p, s8 ref, NVElem** pp) {
  return _place(where, name, true, pp, [p, ref](ValueElem& x) { x.set(p, ref); });
}

template <class SetValue>
s32 NVList::_ascending(const char* name, NVElem** nvelempp, bool inq, SetValue set_value) {
  HXC_ASSERT(name != NULL);
  // Both routes below refuse a present name whatever `inq` says. Setting it only moves the refusal
  // ahead of the walk and leaves `*nvelempp` untouched.
  if (inq && inquire(name, false) != nullptr) return 2;
  // The walk expects names already ascending under the list's own case rule: adding "c" to a, b, d
  // stops at d and places it before that.
  NVElem* e = head();
  while (e != nullptr && _cmp(name, e->_name, get_sensitive()) > 0) e = e->next();
  if (e != nullptr) return _place(e->_name, name, false, nvelempp, set_value);
  return _add(name, true, nvelempp, true, set_value);
}

s32 NVList::insert_ascending(const char* name, ValueArray* p, s8 ref, NVElem** pp, bool inq) {
  return _ascending(name, pp, inq, [p, ref](ValueElem& x) { x.set(p, ref); });
}

s32 NVList::insert_ascending(const char* name, VList* p, s8 ref, NVElem** pp, bool inq) {
  return _ascending(name, pp, inq, [p, ref](ValueElem& x) { x.set(p, ref); });
}

// ---- NVList: moving and removing ----

NVElem* NVList::attach_nvelem(NVElem* key, s32 ref, s32 name_ref) {
  // A null return means nothing was linked, so the caller still holds `key`.
  if (key == nullptr || key->_dlink.dlist() != nullptr) return nullptr;
  NVElem* same = nullptr;
  NVElem* ins_at = nullptr;
  if (is_key_sorted()) {
    same = binary_search(key->_name, &ins_at);
    // Linked while the old element still holds the place; that one is deleted only afterwards,
    // since `ins_at` may be that very element.
    _link_before(key, ins_at);  // where the replaced element stood, when there is one
  } else {
    same = _find(key->_name, key->_digest, false);
    // With a same-name element this also takes it out of the index, before the delete makes its
    // pointer and digest unusable.
    const bool hashed = same != nullptr ? _hash_forget(same) : _current_hash() != nullptr;
    if (same != nullptr) {
      delete same;
      // Already freed; without this the delete after the branches would free it a second time.
      same = nullptr;
      _hash_restamp(hashed);
    }
    _dlist.append(&key->_dlink);
    _hash_appended(hashed, key);
  }
  delete same;
  key->_value.set_ref(static_cast<s8>(ref));
  key->_name_ref = static_cast<s8>(name_ref);
  return key;
}

s32 NVList::remove(const char* name) {
  NVElem* e = inquire(name, false);
  if (e == nullptr) return 3;
  // Forget, delete, restamp, in this order: the first needs the living element, and the last must
  // record the stamp left by the unlinking.
  const bool hashed = _hash_forget(e);
  delete e;
  _hash_restamp(hashed);
  return 1;
}

NVElem* NVList::detach_nvelem(const char* key, bool sensitive) {
  NVElem* e = inquire(key, sensitive);
  if (e != nullptr) {
    const bool hashed = _hash_forget(e);
    // The element keeps its name, value and memory, so the caller can attach it elsewhere or
    // delete it.
    e->unlink();
    _hash_restamp(hashed);
  }
  return e;
}

NVList* NVList::deep_dup() const {
  // The sorted, hashed and borrowing flags are not carried over: the copy owns its names and keeps
  // the order of the source.
  NVList* copy = new NVList(get_sensitive(), is_key_list());
  for (const NVElem* e = head(); e != nullptr; e = e->next()) {
    NVElem* target = nullptr;
    // `target` is set whether the name is added or already present, so a repeat overwrites the
    // earlier value: a=1, b=2, a=3 becomes a=3, b=2.
    copy->append(e->_name, &target, true);
    target->_value.set(&e->_value);
  }
  return copy;
}
