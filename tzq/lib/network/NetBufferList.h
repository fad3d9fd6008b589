// The chain of buffers that holds one message structure's serial bytes.
//
// The first buffer is embedded in the list, so a message of up to 128 bytes needs no further
// allocation. The list owns every other buffer of the chain and destroys them with itself.
// Not thread-safe.
#pragma once

#include "lib/network/NetBuffer.h"
#include "lib/platform/HXCTypes.h"

class NetBufferList {
 public:
  // The embedded buffer is the only one (count 1).
  NetBufferList();
  ~NetBufferList();

  NetBufferList(const NetBufferList&) = delete;
  NetBufferList& operator=(const NetBufferList&) = delete;

  // Links `nb` at the tail; the list owns it from then on.
  void append_buf(NetBuffer* nb);
  // Unlinks `nb` (never the embedded first buffer) and fixes head, tail and count; the
  // caller owns it again.
  void remove_buf(NetBuffer* nb);

  NetBuffer* head() const { return _head; }
  NetBuffer* tail() const { return _tail; }
  s32 getcount() const { return _count; }
  void decrementcount() { --_count; }
  bool is_embedded(const NetBuffer* nb) const { return nb == &_nbuf; }

 private:
  NetBuffer* _head;
  NetBuffer* _tail;
  s32 _count = 1;
  NetBuffer _nbuf;
};
