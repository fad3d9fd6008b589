// One block of a message structure's serial bytes, and the chain such blocks form.
//
// A `NetBuffer` holds its bytes in an embedded 128-byte area or, when larger, in a block of
// the global allocation that it owns. `allocate` reserves bytes at the end and never moves
// bytes it handed out before: when the buffer is full, a new buffer joins the chain, so
// pointers into a message's bytes stay valid for the message's life. `prepareforappend`,
// `append` and `remove` (the receive side) may move the data. Not thread-safe; a buffer
// belongs to one message.
#pragma once

#include "lib/platform/HXCTypes.h"

class NetBufferList;

class NetBuffer {
 public:
  static constexpr s32 kDefaultSize = 128;

  // The embedded 128 bytes, zeroed; capacity and growth quantum 128; nothing in use.
  NetBuffer();
  // The embedded bytes when `size` <= 128, else a new zeroed block of `size`; capacity and
  // quantum `size`.
  explicit NetBuffer(s32 size);
  ~NetBuffer();

  NetBuffer(const NetBuffer&) = delete;
  NetBuffer& operator=(const NetBuffer&) = delete;

  // Reserves `size` bytes at the end of the data and returns their address. When this buffer
  // lacks room, a new buffer of max(size, quantum) bytes is linked at the tail of `nbl` and
  // the bytes are reserved there. Null when memory runs out or `size` is negative.
  char* allocate(s32 size, NetBufferList* nbl);
  // Grows this buffer in place (moving the data) so that `size` more bytes fit: to
  // ((used + size) / quantum + 1) * quantum bytes. 0, or -1 when memory runs out.
  s32 prepareforappend(s32 size);
  // Copies `size` bytes to the end, growing as needed. 0, or -1.
  s32 append(const char* abuffer, s32 size);
  // Drops `size` bytes from the front: -1 when fewer are in use; otherwise the bytes left.
  // The data moves to a smaller block when it now fits one, else down in place.
  s32 remove(s32 size);

  // One byte less in use.
  void decbuffersize();
  // One byte less in `nb`, or, when it holds only one byte and is not the chain's embedded
  // first buffer, `nb` is unlinked from `nbl` and destroyed.
  static void decbuffersize(NetBuffer* nb, NetBufferList* nbl);

  NetBuffer* next() const { return _next; }
  void setnext(NetBuffer* next) { _next = next; }
  char* getbuffer() { return _buffer; }
  const char* getbuffer() const { return _buffer; }
  s32 gettotalsize() const { return _totalbuffersize; }
  s32 getbuffersize() const { return _buffersize; }
  void setbuffersize(s32 size) { _buffersize = size; }
  static s32 getdefbuffersize() { return kDefaultSize; }

 private:
  bool uses_default() const { return _buffer == _defaultBuffer; }
  // Moves the data into a block of `capacity` bytes (the embedded one when it fits).
  bool move_to(s32 capacity, s32 from);

  char* _buffer;
  s32 _buffersize = 0;
  s32 _totalbuffersize;
  s32 _defaultbuffersize;
  NetBuffer* _next = nullptr;
  char _defaultBuffer[kDefaultSize];
};
