#include "lib/primitives/MsgElemList.h"

#include "lib/platform/HXCAssert.h"

MsgElemList::~MsgElemList() {
  MsgElem* e = _head;
  while (e != nullptr) {
    MsgElem* next = e->next();
    delete e;
    e = next;
  }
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
