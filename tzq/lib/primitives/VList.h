// The ordered list of tagged values: JSON arrays, list attributes, command arguments and a
// chunked text builder (`concat`, `collapse`).
//
// The list owns its elements and, through their values, every payload not marked borrowed;
// payloads handed to `append`/`insert` are stored, not copied (`ref` 1 marks them borrowed);
// `append_copy` keeps a copy of its text in the element's own block (see ValueElem.h).
// Every returned text is a new array (global allocation) that the caller frees with delete[].
// No locking: a list is used by one thread at a time or under its owner's lock.
#pragma once

#include <new>

#include "lib/platform/HXCTypes.h"
#include "lib/primitives/DList.h"
#include "lib/primitives/Memory.h"
#include "lib/primitives/ValueElem.h"

class VList;

class VElem {
 public:
  TZQ_MEM_OPERATORS(MEM_VELEM)

  VElem() : _dlink(this) {}
  // Frees the value's owned payload and unlinks the element from its list.
  ~VElem();
  // Every delete of an element comes here: one of its own block goes back to the allocator,
  // one carved from a document's pool gives its room back to its chunk.
  static void operator delete(VElem* e, std::destroying_delete_t);
  // 1 when the element was carved from a document's pool (see ElemPool).
  s8 pooled() const { return _pool_at != 0 ? 1 : 0; }

  VElem(const VElem&) = delete;
  VElem& operator=(const VElem&) = delete;

  // Inline: every walk of a list takes these.
  VElem* next() const { return from_link(_dlink.next()); }
  VElem* prev() const { return from_link(_dlink.prev()); }
  VList* vlist() const;  // null while the element is free
  VElem* head() const;
  VElem* tail() const;

  TZQ_VALUE_FORWARDERS(_value)

  // A new element just after (append) or before (insert) this one, which must be in a list.
  VElem* append();
  VElem* append(s8 value);
  VElem* append(s16 value);
  VElem* append(s32 value);
  VElem* append(char* cp, s8 ref);
  VElem* append(void* vp, s8 ref);
  VElem* append(VList* vlistp, s8 ref);
  VElem* append(NVList* nvlistp, s8 ref);
  VElem* append(ValueArray* arrayp, s8 ref);
  VElem* append(HashTable* hashp, s8 ref);
  VElem* append(MsgStruct* msgp, s8 ref);
  VElem* append(BusinessObject* objp, s8 ref);
  VElem* insert();
  VElem* insert(s8 value);
  VElem* insert(s16 value);
  VElem* insert(s32 value);
  VElem* insert(char* cp, s8 ref);
  VElem* insert(void* vp, s8 ref);
  VElem* insert(VList* vlistp, s8 ref);
  VElem* insert(NVList* nvlistp, s8 ref);
  VElem* insert(ValueArray* arrayp, s8 ref);
  VElem* insert(HashTable* hashp, s8 ref);
  VElem* insert(MsgStruct* msgp, s8 ref);
  VElem* insert(BusinessObject* objp, s8 ref);

  s32 compare(const VElem* vep, bool sensitive) const { return _value.compare(&vep->_value, sensitive); }
  // The texts of the text elements from this one to the end, as one new text.
  char* collapse() const;
  void print() const { _value.print(); }

 private:
  friend class VList;
  // Room for a text after the element in its block.
  struct Room {
    size_t bytes;
  };
  static void* operator new(size_t sz, Room room) { return tzq_mem.get(0, sz + room.bytes, MEM_VELEM); }
  static void operator delete(void* p, Room) { tzq_mem.release(p, MEM_VELEM); }
  static VElem* from_link(DLink* link) { return link ? static_cast<VElem*>(link->object()) : nullptr; }
  VElem* _link_after(VElem* ve);
  VElem* _link_before(VElem* ve);

  // With `pool`, an element carved from it with `room` bytes after it, when it fits; else one
  // of its own block.
  static VElem* _make(size_t room, ElemPool* pool);

  DLink _dlink;
  ValueElem _value;
  // Where the element lies in its pool's chunk (ElemPool); 0 for a block of its own.
  u16 _pool_at = 0;
};

class VList {
 public:
  TZQ_MEM_OPERATORS(MEM_VLIST)

  VList() : _dlist(this) {}
  // Destroys every element from head to tail.
  ~VList();
  // A new empty list carved from `pool` (a document's tree; see ElemPool), or a block of its
  // own when it does not fit. It is freed as any other list.
  static VList* make(ElemPool* pool);
  // Every delete of a list comes here: a block of its own goes back to the allocator, a list
  // carved from a pool gives its room back to its chunk.
  static void operator delete(VList* l, std::destroying_delete_t);
  s8 pooled() const { return _pool_at != 0 ? 1 : 0; }

  VList(const VList&) = delete;
  VList& operator=(const VList&) = delete;

  VElem* head() const { return VElem::from_link(_dlist.head()); }
  VElem* tail() const { return VElem::from_link(_dlist.tail()); }
  s32 count() const { return _dlist.count(); }
  // The element at 0-based `pos`; null outside 0 to count - 1.
  VElem* inquire(s32 pos) const;

  // A new element at the tail (append) or head (insert), returned.
  VElem* append();
  VElem* append(s8 value);
  VElem* append(s16 value);
  VElem* append(s32 value);
  VElem* append(char* cp, s8 ref);
  VElem* append(const char* cp, s8 ref);  // as the char* form; owned texts are freed
#ifdef _WIN32
  // A UTF-16 text (at most 4096 units) as a new owned UTF-8 text element; the UTF-16 text
  // (a new[] one) is freed when `ref` is 0.
  VElem* append(wchar_t* wp, s8 ref);
#endif
  VElem* append(void* vp, s8 ref);
  VElem* append(VList* vlistp, s8 ref);
  VElem* append(NVList* nvlistp, s8 ref);
  VElem* append(ValueArray* arrayp, s8 ref);
  VElem* append(HashTable* hashp, s8 ref);
  VElem* append(MsgStruct* msgp, s8 ref);
  VElem* append(BusinessObject* objp, s8 ref);
  VElem* append(const ValueElem* valuep);  // a deep copy of the value
  // A text element at the tail holding a copy of the `len` bytes at `text` in its own block:
  // one allocation for the element and its text. With `pool` that block is carved from it (a
  // document's tree); the element is freed as any other.
  VElem* append_copy(const char* text, size_t len, ElemPool* pool = nullptr);
  // A null element at the tail, carved from `pool` when it fits.
  VElem* append_pooled(ElemPool* pool);
  VElem* insert();
  VElem* insert(s8 value);
  VElem* insert(s16 value);
  VElem* insert(s32 value);
  VElem* insert(char* cp, s8 ref);
  VElem* insert(void* vp, s8 ref);
  VElem* insert(VList* vlistp, s8 ref);
  VElem* insert(NVList* nvlistp, s8 ref);
  VElem* insert(ValueArray* arrayp, s8 ref);
  VElem* insert(HashTable* hashp, s8 ref);
  VElem* insert(MsgStruct* msgp, s8 ref);
  VElem* insert(BusinessObject* objp, s8 ref);

  // Deep copies of every element in order (tables, arrays and objects come out null).
  VList* deep_dup() const;
  // 1 when both lists have the same count and every pair from position `skip` on compares
  // equal; 0 otherwise.
  s32 compare(const VList* vlistp, s32 skip, bool sensitive) const;
  // The first element holding a text equal to `name`; null when none.
  VElem* inquire_str(const char* name, bool sensitive) const;

  // Appends text in 256-byte chunks, filling the last chunk's room first.
  void concat(const char* str);
  // The texts of all text elements joined without separators.
  char* collapse() const;
  // Integers and texts, each wrapped in blanks, within 4096 bytes; with `chkuser` the walk
  // stops after a text "UserNames" (any case).
  char* converttoString(s32 chkuser) const;
  // The texts joined by one blank; null when an element is not a text.
  char* convertStrListToStr() const;
  // A case-insensitive list named after the accepted texts (each once, value 0); null when
  // none is accepted. With `move` the new elements take over the texts and the list's
  // elements become borrowers of them.
  NVList* convertToNVList(bool move, bool (*filter)(const char*));

  void print() const;

 private:
  VElem* _link_tail(VElem* ve);
  VElem* _link_head(VElem* ve);

  DList _dlist;
  // Where the list lies in its pool's chunk (ElemPool); 0 for a block of its own.
  u16 _pool_at = 0;
};
