/*
 * Keeps owned elements in a singly linked chain, with a tail pointer so that appending needs no
 * walk. Destruction and `take` both release the old elements through `clear`.
 */
#include "lib/primitives/MsgElemList.h"

#include "lib/platform/HXCAssert.h"

MsgElemList::~MsgElemList() { clear(); }

void MsgElemList::clear() {
  MsgElem* e = _head;
  while (e != nullptr) {
    // Read before the element goes, since the link lives inside it.
    MsgElem* next = e->next();
    if (e->in_record()) {
      e->~MsgElem();  // its message takes the storage back
    } else {
      delete e;
    }
    e = next;
  }
  _head = _tail = nullptr;
  _count = 0;
  _dim = 0;
}

// `from` must be a different list, because `clear` runs before its pointers are read.
void MsgElemList::take(MsgElemList& from) {
  clear();
  _head = from._head;
  _tail = from._tail;
  _count = from._count;
  _dim = from._dim;
  // Without this both lists would destroy the same elements.
  from._head = from._tail = nullptr;
  from._count = 0;
  from._dim = 0;
}

void MsgElemList::append_elem(MsgElem* elem) {
  HXC_ASSERT(elem != nullptr && elem->next() == nullptr);
  if (_tail == nullptr) {
    _head = elem;
  } else {
    _tail->setnext(elem);
  }
  _tail = elem;
  ++_count;
}
