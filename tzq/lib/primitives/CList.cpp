/*
 * Implements a ring of text slots on a DList, with the tail's next joined to the head. Writing
 * without a position fills the slot at _current and steps on; once the ring is full, the ends
 * rotate and the oldest slot is reused. The list deletes its elements, and each unlinks itself in
 * its destructor.
 */
#include "lib/primitives/CList.h"

#include "lib/platform/HXCAssert.h"

// ---- CElem ----

CElem::~CElem() {
  if (_dlink.dlist() != nullptr) _dlink.unlink();
}

CElem* CElem::next() const { return from_link(_dlink.next()); }
CElem* CElem::prev() const { return from_link(_dlink.prev()); }

CList* CElem::clist() const {
  DList* l = _dlink.dlist();
  return l ? static_cast<CList*>(l->object()) : nullptr;
}

CElem* CElem::head() const { return from_link(_dlink.head()); }
CElem* CElem::tail() const { return from_link(_dlink.tail()); }

CElem* CElem::append() {
  HXC_ASSERT(_dlink.dlist() != NULL);
  CElem* e = new CElem;
  _dlink.append(&e->_dlink);
  return e;
}

CElem* CElem::insert() {
  HXC_ASSERT(_dlink.dlist() != NULL);
  CElem* e = new CElem;
  _dlink.insert(&e->_dlink);
  return e;
}

// ---- CList ----

CList::CList(u32 numElem) : _dlist(this) {
  for (u32 i = 0; i < numElem; ++i) append();
  _current = head();
}

// Needs at least one element, and has to follow every append or insert on the list.
void CList::_close_ring() {
  _dlist.head()->set_prev(_dlist.tail());
  _dlist.tail()->set_next(_dlist.head());
}

CList::~CList() {
  // The ring has no null successor: the count ends the walk.
  while (_dlist.count() > 0) delete CElem::from_link(_dlist.head());
  _current = nullptr;
  _dlist.reset();
}

CElem* CList::append() {
  CElem* e = new CElem;
  _dlist.append(&e->_dlink);
  _close_ring();
  if (_current == nullptr) _current = e;
  return e;
}

CElem* CList::insert() {
  CElem* e = new CElem;
  _dlist.insert(&e->_dlink);
  _close_ring();
  if (_current == nullptr) _current = e;
  return e;
}

void CList::_advance() {
  _dlist.set_head(_dlist.head()->next());
  _dlist.set_tail(_dlist.tail()->next());
}

// With slots A, B and C filled, the fourth write finds _current back at A, makes B the head and A
// the tail, stores into A and leaves _current at B.
CElem* CList::write(char* data) {
  CElem* slot = _current;
  if (slot == nullptr) return nullptr;
  // A full ring: the oldest slot is overwritten and becomes the newest.
  if (slot == head() && slot->_value.vtype() == VTYPE_STR) _advance();
  slot->_value.set(data, 0);
  _current = slot->next();
  return slot;
}

// Rotating changes what pos means, so the slot is looked up first: with three slots, text written
// at 2 is afterwards read at 1.
CElem* CList::write(char* data, s32 pos) {
  CElem* slot = read(pos);
  if (slot == nullptr) return nullptr;
  if (slot == tail()) _advance();
  slot->_value.set(data, 0);
  return slot;
}

CElem* CList::read(s32 pos) const {
  // Without this check a large pos would go round the ring and return an earlier slot.
  if (pos < 0 || pos >= count()) return nullptr;
  CElem* e = head();
  while (pos-- > 0) e = e->next();
  return e;
}
