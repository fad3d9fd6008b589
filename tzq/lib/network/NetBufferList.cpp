/*
 * Maintains a singly linked chain that starts with the embedded buffer, so `_head` and `_tail` are
 * never null and appending needs no empty-list case.
 */
#include "lib/network/NetBufferList.h"

#include "lib/platform/HXCAssert.h"

NetBufferList::NetBufferList() : _head(&_nbuf), _tail(&_nbuf) {}

NetBufferList::~NetBufferList() {
  // Starts after `_nbuf`, which is a member and must not be deleted.
  NetBuffer* nb = _nbuf.next();
  while (nb != nullptr) {
    NetBuffer* next = nb->next();
    delete nb;
    nb = next;
  }
}

void NetBufferList::append_buf(NetBuffer* nb) {
  HXC_ASSERT(nb != nullptr && nb->next() == nullptr && nb != _tail);
  _tail->setnext(nb);
  _tail = nb;
  ++_count;
}

void NetBufferList::remove_buf(NetBuffer* nb) {
  HXC_ASSERT(nb != nullptr && nb != &_nbuf);
  // Buffers have no back link, so the predecessor is found by walking from the head.
  NetBuffer* prev = _head;
  while (prev != nullptr && prev->next() != nb) prev = prev->next();
  HXC_ASSERT(prev != nullptr);  // not in this chain
  prev->setnext(nb->next());
  if (_tail == nb) _tail = prev;
  nb->setnext(nullptr);
  --_count;
}
