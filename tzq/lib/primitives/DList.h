// The intrusive doubly linked list under every container of the business-services side.
//
// A `DLink` is either embedded in an element (its object is the element) or a bare link that
// carries an object pointer. A `DList` never owns its links: destroying or resetting it only
// clears the header, so whoever embeds or allocates the links frees them first. A list may be
// closed into a ring (the head's predecessor is the tail), which every operation here keeps
// intact. Misuse (linking a null or already linked link, unlinking a free one) stops the
// process. No locking: a list is used by one thread at a time or under its owner's lock.
#pragma once

#include <cstdio>

#include "lib/platform/HXCTypes.h"
#include "lib/primitives/Memory.h"

class DList;

class DLink {
 public:
  TZQ_MEM_OPERATORS(MEM_DLINK)

  DLink() = default;
  explicit DLink(void* object) : _object(object) {}
  // Unlinks the link when it is still in a list.
  ~DLink();

  DLink(const DLink&) = delete;
  DLink& operator=(const DLink&) = delete;

  DList* dlist() const { return _dlist; }
  DLink* next() const { return _next; }
  DLink* prev() const { return _prev; }
  void* object() const { return _object; }
  void set_object(void* object) { _object = object; }
  void set_next(DLink* next) { _next = next; }
  void set_prev(DLink* prev) { _prev = prev; }
  // First and last link of this link's list; null while the link is free.
  DLink* head() const;
  DLink* tail() const;

  // Link the free `dlink` just after / just before this link, which must be in a list.
  void append(DLink* dlink);
  void insert(DLink* dlink);
  // Takes the link out of its list and returns the link that followed it. The link keeps
  // its old neighbour pointers; clear them before linking it again by hand.
  DLink* unlink();

  void print(const char* name, FILE* fp, s8 indent) const;

 private:
  friend class DList;
  void _unlink();

  DList* _dlist = nullptr;
  DLink* _next = nullptr;
  DLink* _prev = nullptr;
  void* _object = nullptr;
};

class DList {
 public:
  TZQ_MEM_OPERATORS(MEM_DLIST)

  DList() = default;
  explicit DList(void* object) : _object(object) {}
  // Clears the header only; the links are neither freed nor unlinked.
  ~DList() { reset(); }

  DList(const DList&) = delete;
  DList& operator=(const DList&) = delete;

  void reset();

  void* object() const { return _object; }
  s32 count() const { return _count; }
  DLink* head() const { return _head; }
  DLink* tail() const { return _tail; }
  // Changes with every link added or removed and every change of the ends, so that a copy of
  // the list's order (an index) can tell whether it still holds.
  u32 stamp() const { return _stamp; }
  void set_object(void* object) { _object = object; }
  void set_head(DLink* head) {
    _head = head;
    ++_stamp;
  }
  void set_tail(DLink* tail) {
    _tail = tail;
    ++_stamp;
  }
  // Moves the stamp on for a change the links do not show (an element renamed).
  void touch() { ++_stamp; }

  // Link a free link at the tail / head.
  void append(DLink* dlink);
  void insert(DLink* dlink);
  // A new bare link (carrying `object`, or nothing) at the tail / head.
  DLink* append(void* object);
  DLink* append() { return append(static_cast<void*>(nullptr)); }
  DLink* insert(void* object);
  DLink* insert() { return insert(static_cast<void*>(nullptr)); }
  // Links the free `dlink` just before `location` (a link of this list; null means the tail).
  void insert_at(DLink* dlink, DLink* location);
  // Moves every link of `dlist`, in order, to the tail of this list; `dlist` ends empty.
  void dlistcat(DList* dlist);

  void print(const char* name, FILE* fp, s8 indent) const;

 private:
  friend class DLink;
  // Links `dlink` into the empty list as its only link.
  void _link_only(DLink* dlink);

  void* _object = nullptr;
  s32 _count = 0;
  u32 _stamp = 0;
  DLink* _head = nullptr;
  DLink* _tail = nullptr;
};
