// A fixed ring of text slots that keeps the most recent texts written to it.
//
// The ring is built once with its slots; while it fills, `write` fills them from the head
// onward, and once full each `write` replaces the oldest text, so walking from `head` with
// `next` gives the texts from the oldest to the newest. A slot owns the texts written to it
// (new arrays of the global allocation) and frees the one it replaces. No locking: guard a
// ring shared between threads with a lock of your own.
#pragma once

#include "lib/platform/HXCTypes.h"
#include "lib/primitives/DList.h"
#include "lib/primitives/Memory.h"
#include "lib/primitives/ValueElem.h"

class CList;

class CElem {
 public:
  TZQ_MEM_OPERATORS(MEM_CELEM)

  CElem() : _dlink(this) {}
  // Frees the slot's owned text and unlinks it.
  ~CElem();

  CElem(const CElem&) = delete;
  CElem& operator=(const CElem&) = delete;

  CElem* next() const;  // the ring wraps around
  CElem* prev() const;
  CList* clist() const;
  CElem* head() const;
  CElem* tail() const;
  ValueElem* value() { return &_value; }
  const ValueElem* value() const { return &_value; }
  char* getstr() const { return _value.getstr(); }
  // Frees the old text unless borrowed and stores the new one.
  void set(char* value, s8 ref) { _value.set(value, ref); }
  // A new empty slot just after / before this one, which must be in a list.
  CElem* append();
  CElem* insert();

 private:
  friend class CList;
  static CElem* from_link(DLink* link) { return link ? static_cast<CElem*>(link->object()) : nullptr; }

  DLink _dlink;
  ValueElem _value;
};

class CList {
 public:
  TZQ_MEM_OPERATORS(MEM_CLIST)

  // `numElem` empty slots closed into a ring; the first write goes to the head.
  explicit CList(u32 numElem);
  // Frees every slot once.
  ~CList();

  CList(const CList&) = delete;
  CList& operator=(const CList&) = delete;

  // Stores `data` (owned) in the current slot and moves on; once the ring is full this
  // replaces the oldest text. Null for a ring without slots.
  CElem* write(char* data);
  // Stores `data` (owned) in the slot `pos` places from the head; null out of range.
  CElem* write(char* data, s32 pos);
  // The slot `pos` places from the head (0: the oldest text); null out of range.
  CElem* read(s32 pos) const;

  CElem* head() const { return CElem::from_link(_dlist.head()); }
  CElem* tail() const { return CElem::from_link(_dlist.tail()); }
  s32 count() const { return _dlist.count(); }
  // A new empty slot at the tail / head (while building).
  CElem* append();
  CElem* insert();

 private:
  void _advance();
  void _close_ring();

  DList _dlist;
  CElem* _current = nullptr;
};
