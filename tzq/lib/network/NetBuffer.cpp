/*
 * Manages the bytes of one block and its move between embedded and heap storage. `allocate` leaves
 * existing data where it is and turns to the chain when room runs out, while `append` and `remove`
 * resize through `move_to`. `_buffer` points either at the embedded area or at an owned heap
 * block, and `uses_default` must be asked before any delete. Running out of memory is reported
 * through return values, not exceptions.
 */
#include "lib/network/NetBuffer.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "lib/network/NetBufferList.h"

NetBuffer::NetBuffer()
    : _buffer(_defaultBuffer), _totalbuffersize(kDefaultSize), _defaultbuffersize(kDefaultSize) {
  std::memset(_defaultBuffer, 0, sizeof _defaultBuffer);
}

// The delegated constructor sets up the embedded bytes first, so each early return leaves a usable
// buffer; a size of 0 or less keeps the capacity of 128.
NetBuffer::NetBuffer(s32 size) : NetBuffer() {
  if (size <= kDefaultSize) {
    // A smaller quantum than the embedded area would only make growth copy more often.
    if (size > 0) _defaultbuffersize = _totalbuffersize = size;
    return;
  }
  char* block = new (std::nothrow) char[static_cast<size_t>(size)];
  if (block == nullptr) return;  // stays on the embedded bytes; allocate() then chains
  std::memset(block, 0, static_cast<size_t>(size));
  _buffer = block;
  _totalbuffersize = _defaultbuffersize = size;
}

NetBuffer::~NetBuffer() {
  if (!uses_default()) delete[] _buffer;
}

char* NetBuffer::allocate(s32 size, NetBufferList* nbl) {
  if (size < 0) return nullptr;
  // Comparing the free room with `size` avoids the overflow that adding `size` to the used count
  // could cause.
  if (_totalbuffersize - _buffersize >= size) {
    char* p = _buffer + _buffersize;
    _buffersize += size;
    return p;
  }
  NetBuffer* nb = new (std::nothrow) NetBuffer(std::max(size, _defaultbuffersize));
  if (nb == nullptr) return nullptr;
  // A constructor cannot return failure, so a missing block shows as a capacity still at 128: too
  // small for 300 bytes, yet enough for 100.
  if (nb->_totalbuffersize < size) {  // the block could not be had
    delete nb;
    return nullptr;
  }
  nbl->append_buf(nb);
  nb->_buffersize = size;
  return nb->_buffer;
}

// Keeps the bytes from offset `from` on, which must fit in `capacity`. When no block can be had it
// returns before changing any member, so the old data stays intact.
bool NetBuffer::move_to(s32 capacity, s32 from) {
  const s32 keep = _buffersize - from;
  if (capacity <= kDefaultSize && !uses_default()) {
    std::memmove(_defaultBuffer, _buffer + from, static_cast<size_t>(keep));
    delete[] _buffer;
    _buffer = _defaultBuffer;
  } else if (capacity > kDefaultSize) {
    char* block = new (std::nothrow) char[static_cast<size_t>(capacity)];
    if (block == nullptr) return false;
    std::memset(block, 0, static_cast<size_t>(capacity));
    std::memcpy(block, _buffer + from, static_cast<size_t>(keep));
    if (!uses_default()) delete[] _buffer;
    _buffer = block;
  } else {
    std::memmove(_buffer, _buffer + from, static_cast<size_t>(keep));
  }
  _buffersize = keep;
  _totalbuffersize = capacity;
  return true;
}

s32 NetBuffer::prepareforappend(s32 size) {
  if (size < 0) return -1;
  if (_totalbuffersize - _buffersize >= size) return 0;
  // Computed in 64 bits so that the sum cannot overflow. With 200 bytes used, 100 more and a
  // quantum of 128, 300 / 128 + 1 gives 3 quanta, or 384 bytes.
  const s64 want = (static_cast<s64>(_buffersize) + size) / _defaultbuffersize + 1;
  const s64 capacity = want * _defaultbuffersize;
  if (capacity > 0x7FFFFFFF) return -1;
  return move_to(static_cast<s32>(capacity), 0) ? 0 : -1;
}

s32 NetBuffer::append(const char* abuffer, s32 size) {
  if (size < 0 || (abuffer == nullptr && size > 0)) return -1;
  if (prepareforappend(size) != 0) return -1;
  if (size > 0) std::memcpy(_buffer + _buffersize, abuffer, static_cast<size_t>(size));
  _buffersize += size;
  return 0;
}

s32 NetBuffer::remove(s32 size) {
  if (size < 0 || size > _buffersize) return -1;
  if (size == 0) return _buffersize;
  const s32 left = _buffersize - size;
  // The same rounding as for growth: with a quantum of 128, 50 bytes left give 128 and 130 give
  // 256.
  const s32 target =
      left < _defaultbuffersize ? _defaultbuffersize : _defaultbuffersize * (left / _defaultbuffersize + 1);
  // If the smaller block cannot be allocated, the data is shifted down in place instead, so
  // `remove` still succeeds.
  if (target < _totalbuffersize && move_to(target, size)) return _buffersize;
  std::memmove(_buffer, _buffer + size, static_cast<size_t>(left));
  _buffersize = left;
  return left;
}

void NetBuffer::decbuffersize() {
  if (_buffersize > 0) --_buffersize;
}

void NetBuffer::decbuffersize(NetBuffer* nb, NetBufferList* nbl) {
  // After this branch `nb` is gone, and the caller must not use its pointer again.
  if (nb->_buffersize == 1 && !nbl->is_embedded(nb)) {
    nbl->remove_buf(nb);
    delete nb;
    return;
  }
  nb->decbuffersize();
}
