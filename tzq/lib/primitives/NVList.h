// The list of named values: object attributes, JSON objects, configuration, hash buckets.
//
// The list owns its elements; an element owns its name unless `name_ref()` is 1 and owns its
// value's payload unless the value is borrowed. The names and texts of `append_copy` (the
// members of a JSON document's tree) are kept in the element's own block (`name_inline()`,
// `str_inline()`): one allocation per member. Such a name or text is freed with its element
// and never changes holder; a caller that takes one over copies it (`ValueElem::take_str`).
// Flags choose how names compare (with or without case), whether new elements borrow their
// names (the caller keeps the text alive), whether the list is a key list (its names are the
// content) and whether it is kept sorted (binary-search look-ups, ordered insertion). Adding operations return 1 when an element was
// added and 2 when the name was present; the placing operations 3 when `where` is missing.
// Elements and lists of a parsed document are carved from its pool (ElemPool, `pooled()`);
// they are freed, moved and detached exactly as any other, by `delete`.
// No locking: a list is used by one thread at a time or under its owner's lock.
#pragma once

#include <cstring>
#include <new>

#include "lib/platform/HXCTypes.h"
#include "lib/primitives/DList.h"
#include "lib/primitives/Memory.h"
#include "lib/primitives/NameCompare.h"
#include "lib/primitives/ValueElem.h"

class NVList;

// A digest of `name`: its length and its last four bytes with A-Z folded (names of one
// table mostly differ in length or at their end). Names that compare equal, with or without
// case, have the same digest, so a look-up need read only the names whose digest matches.
// Quick to make, since a look-up makes one for its key.
// `len` is the name's length, for a caller that has it already.
inline u32 name_digest(const char* name, size_t len) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(name);
  u32 tail = 0;
  if (len >= 4) {
    // The four bytes folded at once: a byte is A-Z when its low seven bits lie from 'A' to
    // 'Z' and its top bit is clear (no sum carries into the next byte); folding sets 0x20.
    const u32 w = static_cast<u32>(p[len - 4]) << 24 | static_cast<u32>(p[len - 3]) << 16 |
                  static_cast<u32>(p[len - 2]) << 8 | static_cast<u32>(p[len - 1]);
    const u32 low = w & 0x7F7F7F7Fu;
    const u32 upper = (low + 0x3F3F3F3Fu) & ~(low + 0x25252525u) & ~w & 0x80808080u;
    tail = w | (upper >> 2);
  } else {
    for (size_t i = 0; i < len; ++i) {
      unsigned c = p[i];
      c += (c - 'A' < 26u) ? 32u : 0u;
      tail = (tail << 8) | c;
    }
  }
  return tail ^ (static_cast<u32>(len) * 0x9E3779B1u);
}
inline u32 name_digest(const char* name) { return name_digest(name, std::strlen(name)); }

class NVElem {
 public:
  TZQ_MEM_OPERATORS(MEM_NVELEM)

  // A free element with a null value; the name (never null) is copied unless borrowed.
  NVElem(const char* name, s8 name_ref);
  // Frees the name unless borrowed and the payload unless borrowed, and unlinks the element.
  ~NVElem();
  // Every delete of an element comes here: one of its own block goes back to the allocator,
  // one carved from a document's pool gives its room back to its chunk.
  static void operator delete(NVElem* e, std::destroying_delete_t);

  NVElem(const NVElem&) = delete;
  NVElem& operator=(const NVElem&) = delete;

  const char* name() const { return _name; }
  // Inline: every walk of a list takes these.
  NVElem* next() const { return from_link(_dlink.next()); }
  NVElem* prev() const { return from_link(_dlink.prev()); }
  // Where the next element lies (null past the tail), without reading it: for a walk that
  // asks for an element before it gets there.
  const void* next_address() const { return _dlink.next(); }
  // The element `num` places further on: itself for 0, null when negative or past the tail.
  NVElem* next(s32 num) const;
  NVList* getNVList() const;  // null while the element is free

  TZQ_VALUE_FORWARDERS(_value)

  s8 name_ref() const { return _name_ref; }
  // 1 when the name lies in the element's own block: it lives exactly as long as the element,
  // whatever `name_ref()` says, and cannot be handed to another holder.
  s8 name_inline() const { return _name_inline; }
  // 1 when the element was carved from a document's pool (see ElemPool) rather than being a
  // block of its own.
  s8 pooled() const { return _pool_at != 0 ? 1 : 0; }
  // Moves the list's stamp on when the flag changes: a copy of the names that took this one
  // as owned (or lent) no longer holds.
  void set_name_ref(s8 name_ref) {
    if (name_ref == _name_ref) return;
    _name_ref = name_ref;
    if (DList* l = _dlink.dlist()) l->touch();
  }
  // `name_digest` of the name.
  u32 digest() const { return _digest; }
  // Replaces the name with an owned copy of `name` (nothing for null).
  void set_name(const char* name);
  // A free element (in no list) gives up its own copy of its name for `same`, a text equal to
  // it that outlives the element (a constant shared by many elements): the name compares,
  // hashes and is written as before.
  void borrow_name(const char* same);

  // The s32 of a host-generic element, or of the entry `nodename` of a host-specific one
  // (whose value is an NVList keyed by node name); a missing entry stops the process.
  s32 gets32GL(const char* nodename) const;
  void setGL(s32 value, const char* nodename);

  void print() const;

  // Link the free element `nvelemp` just after / before this one (which is in a list).
  s32 append(NVElem* nvelemp);
  s32 insert(NVElem* nvelemp);
  // Takes the element out of its list and clears its neighbour pointers.
  void unlink();

 private:
  friend class NVList;
  // As the public constructor, with the name's digest already known.
  NVElem(const char* name, s8 name_ref, u32 digest);
  // Room for the name (and a text) after the element in its block.
  struct Room {
    size_t bytes;
  };
  static void* operator new(size_t sz, Room room) { return tzq_mem.get(0, sz + room.bytes, MEM_NVELEM); }
  static void operator delete(void* p, Room) { tzq_mem.release(p, MEM_NVELEM); }
  NVElem() : _dlink(this), _name(nullptr), _name_ref(0), _digest(0) {}
  // A free element whose name (`len` bytes, none of them NUL) is copied into its own block,
  // and with `text` (not null) a text value of `text_len` bytes there too: one allocation for
  // the member.
  // With `pool`, the element is carved from it when it fits.
  static NVElem* _make(const char* name, size_t len, const char* text, size_t text_len, ElemPool* pool) {
    return _make(name, len, name_digest(name, len), text, text_len, pool);
  }
  static NVElem* _make(const char* name, size_t len, u32 digest, const char* text, size_t text_len,
                       ElemPool* pool);
  // The null value of a new element becomes the integer `v` (as `set` would make it).
  void _set_new_s32(s32 v) {
    _value._vtype = VTYPE_S32;
    _value._value._s32 = v;
  }
  static NVElem* from_link(DLink* link) { return link ? static_cast<NVElem*>(link->object()) : nullptr; }

  DLink _dlink;
  char* _name;
  ValueElem _value;
  s8 _name_ref;
  s8 _name_inline = 0;
  // Where the element lies in its pool's chunk (ElemPool); 0 for a block of its own.
  u16 _pool_at = 0;
  // `name_digest` of the name, kept with it: a look-up passes every element whose digest
  // differs from its key's without reading the name. Names are never changed in place.
  u32 _digest;
};

class NVList {
 public:
  TZQ_MEM_OPERATORS(MEM_NVLIST)

  static constexpr s8 NV_SENSITIVE = 1;  // names compare with case
  static constexpr s8 NV_NAME_REF = 2;   // new elements borrow their names
  static constexpr s8 NV_KEY_LIST = 4;   // the names are the content
  static constexpr s8 NV_SORTED = 8;     // kept in ascending order of names
  static constexpr s8 NV_HASHED = 16;    // keeps a hash index of its names (see set_hashed)

  NVList() : _dlist(this), _flags(0) {}
  NVList(bool sensitive, bool keylist);
  ~NVList();
  // A new empty list carved from `pool` (a document's tree; see ElemPool), or a block of its
  // own when it does not fit. It is freed as any other list.
  static NVList* make(ElemPool* pool);
  // Every delete of a list comes here: a block of its own goes back to the allocator, a list
  // carved from a pool gives its room back to its chunk.
  static void operator delete(NVList* l, std::destroying_delete_t);
  s8 pooled() const { return _pool_at != 0 ? 1 : 0; }

  NVList(const NVList&) = delete;
  NVList& operator=(const NVList&) = delete;

  bool get_sensitive() const { return (_flags & NV_SENSITIVE) != 0; }
  bool get_name_ref() const { return (_flags & NV_NAME_REF) != 0; }
  bool is_key_list() const { return (_flags & NV_KEY_LIST) != 0; }
  bool is_key_sorted() const { return (_flags & NV_SORTED) != 0; }
  // With `update_existing`, every present element's name flag follows as well.
  void set_name_ref(bool name_ref, bool update_existing = false);
  void set_key_list(bool keylist);
  // Does not reorder present elements; mark a list sorted while it is empty.
  void set_key_sorted(bool sorted);
  // An unsorted list of many elements that is looked up often (an object's attributes, a
  // record read member by member) may keep a hash index of its names: a look-up then reads
  // one slot and the element found instead of walking the links. Look-ups give the same
  // element as the walk (the first of a name). The index is made by the first look-up of the
  // list's size and kept by appends and removals through the list; other changes of the links
  // make it stale, and a stale one is made again by a second look-up with no change between. Since a look-up may then write the index, a hashed list must not be
  // read by two threads at once.
  void set_hashed(bool hashed);
  bool is_hashed() const { return (_flags & NV_HASHED) != 0; }

  // Frees every element; the list stays usable.
  void remove_all();

  s32 count() const { return _dlist.count(); }
  // Changes whenever an element is linked or unlinked, one of the list's names changes or
  // changes owner, or the sorted flag changes, so that a copy of the list's order can tell
  // whether it still holds.
  u32 stamp() const { return _dlist.stamp(); }
  NVElem* head() const { return NVElem::from_link(_dlist.head()); }
  NVElem* tail() const { return NVElem::from_link(_dlist.tail()); }
  // The element at 0-based `pos`; null outside 0 to count - 1.
  NVElem* inquire(s32 pos) const;
  // The element named `name`: the first one on an unsorted list (with case when the list or
  // `sensitive` says so), a binary search under the list's own rule on a sorted one.
  NVElem* inquire(const char* name, bool sensitive = false) const;
  // As inquire on an unsorted list, but falls back to the first element named "*".
  NVElem* wide_inquire(const char* name, bool sensitive = false) const;
  // Binary search over the whole list / over `size` elements from `start` to `end`. Returns
  // the element named `key_name` or null; `*ins_at` receives the element to insert before
  // (null: the tail) and is left unchanged for an empty range.
  NVElem* binary_search(const char* key_name, NVElem** ins_at) const;
  NVElem* binary_search(const char* key_name, NVElem* start, NVElem* end, s32 size,
                        NVElem** ins_at) const;
  // 1 when both lists hold equal names and values (in order with `same_order` 1), past the
  // first `skip` elements; 0 otherwise.
  s32 compare(const NVList* nvlistp, s32 same_order, s32 skip) const;
  void print() const;

  // Adding at the tail (append) or head (insert) of an unsorted list, at the ordered place of
  // a sorted one. With `inq` a present name is refused (2); `*nvelempp` receives the new
  // element, or the present one on 2. Pointer payloads are stored, not copied.
  s32 append(const char* name, NVElem** nvelempp = nullptr, bool inq = false);
  s32 append(const char* name, s8 value, NVElem** nvelempp = nullptr, bool inq = false);
  s32 append(const char* name, s16 value, NVElem** nvelempp = nullptr, bool inq = false);
  s32 append(const char* name, s32 value, NVElem** nvelempp = nullptr, bool inq = false);
  s32 append(const char* name, char* cp, s8 ref, NVElem** nvelempp = nullptr, bool inq = false);
  s32 append(const char* name, void* vp, s8 ref, NVElem** nvelempp = nullptr, bool inq = false);
  s32 append(const char* name, VList* p, s8 ref, NVElem** nvelempp = nullptr, bool inq = false);
  s32 append(const char* name, NVList* p, s8 ref, NVElem** nvelempp = nullptr, bool inq = false);
  s32 append(const char* name, ValueArray* p, s8 ref, NVElem** nvelempp = nullptr, bool inq = false);
  s32 append(const char* name, HashTable* p, s8 ref, NVElem** nvelempp = nullptr, bool inq = false);
  s32 append(const char* name, MsgStruct* p, s8 ref, NVElem** nvelempp = nullptr, bool inq = false);
  s32 append(const char* name, BusinessObject* p, s8 ref, NVElem** nvelempp = nullptr, bool inq = false);
  // Stores a deep copy of `value`.
  s32 append(const char* name, const ValueElem* value, NVElem** nvelempp = nullptr, bool inq = false);
  // A member whose name (`name_len` bytes, none of them NUL, copied) is kept in the element's
  // own block, and with `text` a text value (`text_len` bytes, copied) there too, whatever the
  // list's borrowing flag says; else as append. With `pool` that block is carved from it (a
  // document's tree); the element is freed as any other.
  s32 append_copy(const char* name, size_t name_len, NVElem** nvelempp = nullptr, bool inq = false,
                  ElemPool* pool = nullptr);
  s32 append_copy(const char* name, size_t name_len, const char* text, size_t text_len,
                  NVElem** nvelempp = nullptr, bool inq = false, ElemPool* pool = nullptr);
  // A key (value s32 0) at the tail of an unsorted list, named by a copy of `name` (`name_len`
  // bytes, none of them NUL, `digest` its `name_digest`) kept in the element's block, carved
  // from `pool` when given. No look-up: for a caller that knows the name is not in the list
  // (a received list of names whose repeats it has found already).
  NVElem* append_absent_key(const char* name, size_t name_len, u32 digest, ElemPool* pool);
  s32 insert(const char* name, NVElem** nvelempp = nullptr, bool inq = false);
  s32 insert(const char* name, s8 value, NVElem** nvelempp = nullptr, bool inq = false);
  s32 insert(const char* name, s16 value, NVElem** nvelempp = nullptr, bool inq = false);
  s32 insert(const char* name, s32 value, NVElem** nvelempp = nullptr, bool inq = false);
  s32 insert(const char* name, char* cp, s8 ref, NVElem** nvelempp = nullptr, bool inq = false);
  s32 insert(const char* name, void* vp, s8 ref, NVElem** nvelempp = nullptr, bool inq = false);
  s32 insert(const char* name, VList* p, s8 ref, NVElem** nvelempp = nullptr, bool inq = false);
  s32 insert(const char* name, NVList* p, s8 ref, NVElem** nvelempp = nullptr, bool inq = false);
  s32 insert(const char* name, ValueArray* p, s8 ref, NVElem** nvelempp = nullptr, bool inq = false);
  s32 insert(const char* name, HashTable* p, s8 ref, NVElem** nvelempp = nullptr, bool inq = false);
  s32 insert(const char* name, MsgStruct* p, s8 ref, NVElem** nvelempp = nullptr, bool inq = false);
  s32 insert(const char* name, BusinessObject* p, s8 ref, NVElem** nvelempp = nullptr, bool inq = false);

  // Placing just before (insert_at) or after (append_at) the element named `where`, whatever
  // the sorted flag says: 1 added, 2 `name` present, 3 `where` missing (looked up first);
  // `*nvelempp` receives the new element or null.
  s32 insert_at(const char* where, const char* name, s32 value, NVElem** nvelempp = nullptr);
  s32 insert_at(const char* where, const char* name, ValueArray* p, s8 ref, NVElem** nvelempp = nullptr);
  s32 insert_at(const char* where, const char* name, VList* p, s8 ref, NVElem** nvelempp = nullptr);
  s32 insert_at(const char* where, const char* name, void* p, s8 ref, NVElem** nvelempp = nullptr);
  s32 append_at(const char* where, const char* name, void* p, s8 ref, NVElem** nvelempp = nullptr);

  // Before the first element whose name is not smaller, else at the tail.
  s32 insert_ascending(const char* name, ValueArray* p, s8 ref, NVElem** nvelempp = nullptr, bool inq = false);
  s32 insert_ascending(const char* name, VList* p, s8 ref, NVElem** nvelempp = nullptr, bool inq = false);

  // Links the free element `key`, replacing (freeing) a same-name element, and sets its
  // value's borrowed flag to `ref` and its name flag to `name_ref`. Null when `key` is null
  // or already in a list.
  NVElem* attach_nvelem(NVElem* key, s32 ref, s32 name_ref);
  // 1 when the element of that name was freed, 3 when missing.
  s32 remove(const char* name);
  // Unlinks the element of that name without freeing it; the caller then owns it.
  NVElem* detach_nvelem(const char* key, bool sensitive = false);

  // Same case and key-list flags, names copied, values deep-copied; a repeated name ends up
  // once, at its first position, with its last value.
  NVList* deep_dup() const;

 private:
  template <class SetValue>
  s32 _add(const char* name, bool at_tail, NVElem** nvelempp, bool inq, SetValue set_value);
  // Where a new element goes: the present one of its name (returned, with `inq`), else the
  // place that `_link_added` links it at.
  struct AddPlace;
  NVElem* _find_for_add(const char* name, u32 digest, bool inq, AddPlace* at);
  void _link_added(NVElem* e, bool at_tail, const AddPlace& at);
  // Appends the free element `e` as `append` would a new one of its name (freeing it on 2).
  s32 _append_made(NVElem* e, NVElem** nvelempp, bool inq);
  template <class SetValue>
  s32 _place(const char* where, const char* name, bool after, NVElem** nvelempp, SetValue set_value);
  template <class SetValue>
  s32 _ascending(const char* name, NVElem** nvelempp, bool inq, SetValue set_value);
  // The first element named `name` (whose digest is `digest`) on an unsorted list.
  NVElem* _find(const char* name, u32 digest, bool sensitive) const;
  s32 _cmp(const char* a, const char* b, bool sensitive) const {
    return sensitive ? strcmp(a, b) : name_casecmp(a, b);
  }
  void _link_before(NVElem* e, NVElem* location);

  // A sorted list of many elements keeps an array of its elements in list order, so that
  // its binary search reaches each probe directly instead of walking the links. Insertions
  // through the list keep the array; any other change of the links makes it stale (the
  // list's stamp moves on) until the next insertion rebuilds it. Look-ups only read it.
  struct Index;
  Index* _current_index() const;
  Index* _index_for_insert();
  NVElem* _indexed_search(const Index* ix, const char* key_name, NVElem** ins_at, s32* pos) const;

  // The hash index of a hashed list (see set_hashed).
  struct Hash;
  const Hash* _current_hash() const;
  void _build_hash() const;
  NVElem* _hashed_inquire(const Hash* h, const char* name, u32 digest, bool cs) const;
  // After `e` was linked at the tail: the index, current before, takes it.
  void _hash_appended(bool was_current, NVElem* e);
  // Before `e` leaves the list: the index, when current, forgets it; true if it was current.
  bool _hash_forget(NVElem* e);
  // After a change that `_hash_appended` or `_hash_forget` followed: the index is current.
  void _hash_restamp(bool was_current);

  DList _dlist;
  s8 _flags;
  // Where the list lies in its pool's chunk (ElemPool); 0 for a block of its own.
  u16 _pool_at = 0;
  Index* _index = nullptr;
  mutable Hash* _hash = nullptr;
  // The stamp at the last look-up that found the index stale; a second one at the same stamp
  // rebuilds it, so a list changed behind the index between every look-up never pays for
  // building.
  mutable u32 _hash_wanted = ~0u;
};
