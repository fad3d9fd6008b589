// Byte streams: growth, formatted writes, search and seek.
#include "lib/ehttpd/qxstream.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

namespace {

constexpr u32 kDefaultCapacity = 256;
constexpr size_t kFirstScratch = 1024;

// Room for `count` bytes and a NUL after pos; false (nothing changed) when it cannot be made.
bool reserve(qx_stream* s, u32 count) {
  // Computed in 64 bits so that a count near the 32-bit limit cannot wrap to a small number.
  u64 need = static_cast<u64>(count) + 1;
  if (s->buffer != nullptr && static_cast<u64>(s->max) - s->pos >= need) return true;
  // With max 256 and pos 250, 10 bytes need 11 places but 6 are free, so max becomes 512; for 1000
  // bytes it becomes 256 + 1001 = 1257.
  u64 grown = static_cast<u64>(s->max) + std::max<u64>(s->max, need);
  // A stream whose buffer was taken or resized away has max 0; this makes the new buffer reach
  // past pos whatever the fields hold.
  if (s->buffer == nullptr) grown = std::max<u64>(grown, static_cast<u64>(s->pos) + need);
  if (grown > UINT32_MAX) return false;
  char* b = static_cast<char*>(realloc(s->buffer, grown));
  if (b == nullptr) return false;
  s->buffer = b;
  s->max = static_cast<u32>(grown);
  return true;
}

}  // namespace

qx_stream* new_qx_stream(u32 capacity) {
  if (capacity == 0) capacity = kDefaultCapacity;
  auto* s = static_cast<qx_stream*>(calloc(1, sizeof(qx_stream)));
  s->buffer = static_cast<char*>(malloc(capacity));
  s->buffer[0] = '\0';
  s->max = capacity;
  return s;
}

u32 qx_write_stream(qx_stream* s, const void* bytes, u32 count) {
  if (!reserve(s, count)) return 0;
  if (count > 0) memcpy(s->buffer + s->pos, bytes, count);
  s->pos += count;
  // Writing before the end overwrites in place. With size 10 and pos 4, writing 3 bytes moves pos
  // to 7 and size stays 10; the NUL goes at size, so the text behind pos survives.
  s->size = std::max(s->size, s->pos);
  s->buffer[s->size] = '\0';
  return count;
}

int qx_get_vprintf_size(const char* fmt, size_t* size, va_list ap) {
  char* scratch = static_cast<char*>(malloc(*size));
  if (scratch == nullptr) return -2;
  va_list copy;
  // vsnprintf consumes the list it is given, so it works on a copy and the caller's stays usable.
  va_copy(copy, ap);
  int n = vsnprintf(scratch, *size, fmt, copy);
  va_end(copy);
  free(scratch);
  if (n < 0) return -2;
  // The terminator needs a place too: with 1024 bytes, a text of 1023 fits, while one of 1024
  // returns -1 and raises the size to 1025.
  if (static_cast<size_t>(n) < *size) return n;
  *size = static_cast<size_t>(n) + 1;
  return -1;
}

int qx_vprintf_stream_va(qx_stream* s, size_t bufsize, const char* fmt, va_list ap) {
  if (bufsize == 0) return 0;
  char* buf = static_cast<char*>(malloc(bufsize));
  if (buf == nullptr) return 0;
  int n = vsnprintf(buf, bufsize, fmt, ap);
  int written = 0;
  if (n > 0) {
    // vsnprintf returns the full length even when it cuts the text. With bufsize 8 and a text of
    // 20, only the 7 bytes really in the buffer are written.
    u32 len = static_cast<u32>(std::min<size_t>(static_cast<size_t>(n), bufsize - 1));
    written = static_cast<int>(qx_write_stream(s, buf, len));
  }
  free(buf);
  return written;
}

int qx_vprintf_stream(qx_stream* s, const char* fmt, ...) {
  size_t size = kFirstScratch;
  int n;
  va_list ap;
  do {
    // The argument list is started anew for each attempt and once more for the final formatting,
    // as a list that has been read through cannot be reused. A text of 5000 bytes fails at 1024,
    // is measured with 5001 and is then formatted with that size.
    va_start(ap, fmt);
    n = qx_get_vprintf_size(fmt, &size, ap);
    va_end(ap);
  } while (n == -1);
  if (n <= 0) return 0;
  va_start(ap, fmt);
  int written = qx_vprintf_stream_va(s, size, fmt, ap);
  va_end(ap);
  return written;
}

// Takes the source from its beginning whatever its pos, and leaves that pos alone.
u32 qx_concat_stream(qx_stream* dst, const qx_stream* src) {
  if (src->buffer == nullptr || src->size == 0) return 0;
  return qx_write_stream(dst, src->buffer, src->size);
}

u32 qx_read_stream(qx_stream* s, void* buf, u32 count) {
  // Also keeps the unsigned subtraction below from wrapping.
  if (s->pos >= s->size) return 0;
  u32 n = std::min(count, s->size - s->pos);
  memcpy(buf, s->buffer + s->pos, n);
  s->pos += n;
  return n;
}

// The offset counts from the start of the content even when the search starts at pos. Looking for
// "ab" in "abcab" from pos 1 returns 3.
long qx_find_stream(const qx_stream* s, const void* pattern, u32 len, int whence) {
  if (s->pos > s->size) return -1;
  u32 start = whence == 1 ? s->pos : 0;
  if (len == 0) return start;
  if (s->buffer == nullptr || len > s->size - start) return -1;
  const char* p = static_cast<const char*>(pattern);
  for (u32 at = start; at + len <= s->size; ++at) {
    if (memcmp(s->buffer + at, p, len) == 0) return at;
  }
  return -1;
}

void qx_seek_stream(qx_stream* s, long offset, int whence) {
  // Works in a signed 64-bit type so that a negative result is seen as such and limited to 0. With
  // size 10 and pos 4, an offset of -6 gives 0 for whence 1, and -3 gives 7 for whence 2.
  auto limit = [s](long long v) -> u32 {
    return static_cast<u32>(std::clamp<long long>(v, 0, s->size));
  };
  switch (whence) {
    case 0:
      s->pos = limit(offset);
      break;
    case 1:
      s->pos = limit(static_cast<long long>(s->pos) + offset);
      break;
    case 2:
      s->pos = offset < 0 ? limit(static_cast<long long>(s->size) + offset) : s->size;
      break;
    default:
      break;
  }
}

void qx_rewind_stream(qx_stream* s) { s->pos = 0; }

void qx_reset_stream(qx_stream* s) {
  s->pos = 0;
  s->size = 0;
  if (s->buffer != nullptr && s->max > 0) s->buffer[0] = '\0';
}

u32 qx_resize_stream(qx_stream* s, u32 capacity) {
  // Handled apart because the result of realloc with size 0 differs between implementations.
  if (capacity == 0) {
    free(s->buffer);
    s->buffer = nullptr;
  } else {
    char* b = static_cast<char*>(realloc(s->buffer, capacity));
    // The old block is still valid after a failed realloc, so the stream is unchanged and its old
    // capacity is returned.
    if (b == nullptr) return s->max;
    s->buffer = b;
  }
  s->max = capacity;
  s->size = std::min(s->size, capacity);
  s->pos = std::min(s->pos, capacity);
  // Cutting 10 bytes of content to a capacity of 5 leaves size equal to max and no place for a
  // NUL. The test also keeps a stream resized to 0 from writing through its null buffer.
  if (s->size < s->max) s->buffer[s->size] = '\0';
  return capacity;
}

char* qx_get_data_stream(qx_stream* s, u32* size) {
  char* data = s->buffer;
  // A stream cut to its content by a resize has no room left for the terminator.
  if (data != nullptr && s->size >= s->max) {
    char* b = static_cast<char*>(realloc(data, static_cast<size_t>(s->size) + 1));
    if (b != nullptr) data = b;
    data[s->size] = '\0';
  }
  if (size != nullptr) *size = s->size;
  // The caller now owns the block. With the fields zeroed, the next write gets a new buffer
  // through reserve.
  s->buffer = nullptr;
  s->pos = 0;
  s->max = 0;
  s->size = 0;
  return data;
}

int qx_print_stream(int fd, const qx_stream* s) {
  const char* p = s->buffer;
  size_t left = s->buffer != nullptr ? s->size : 0;
  // write() may accept only part of the data, so the loop continues from where it stopped; a call
  // interrupted by a signal is simply repeated.
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return 0;
}

void qx_print_stream_binary(qx_stream* s, const void* bytes, u32 count) {
  const auto* b = static_cast<const unsigned char*>(bytes);
  for (u32 i = 0; i < count; ++i) {
    // Holds a blank, two digits and the NUL. Nine bytes come out as 16 digits, a blank and 2
    // digits.
    char hex[4];
    int n = 0;
    if (i > 0 && i % 8 == 0) hex[n++] = ' ';
    snprintf(hex + n, sizeof hex - n, "%02x", b[i]);
    qx_write_stream(s, hex, static_cast<u32>(n + 2));
  }
}

void qx_delete_stream(qx_stream* s) {
  if (s == nullptr) return;
  free(s->buffer);
  free(s);
}
