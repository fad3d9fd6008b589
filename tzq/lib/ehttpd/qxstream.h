// A growable byte stream of the embedded web server: texts are printed into it and taken out
// as one block.
//
// After every write the content is followed by a NUL, so it can be used as text. The stream
// owns its buffer until `qx_get_data_stream` hands it over (release it with free()). No
// locking: a stream is used by one thread at a time.
#pragma once

#include <stdarg.h>
#include <stddef.h>

#include "lib/platform/HXCTypes.h"

struct qx_stream {
  char* buffer;  // absent after the data has been taken
  u32 pos;       // position for writing, reading and searching; never beyond size
  u32 max;       // capacity of buffer
  u32 size;      // length of the content
};

// A new empty stream; capacity 0 means 256.
qx_stream* new_qx_stream(u32 capacity);
// Writes `count` bytes at pos, growing first when fewer than count + 1 bytes are free after
// pos (to the old capacity plus the larger of the old capacity and count + 1). Returns count,
// or 0 when growing fails (the stream is then unchanged).
u32 qx_write_stream(qx_stream* s, const void* bytes, u32 count);
// Appends the formatted text at pos; its length, or 0 (nothing appended) for an empty text or
// a formatting error.
int qx_vprintf_stream(qx_stream* s, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Formats with a buffer of `bufsize` bytes (the text cut to bufsize - 1) and writes the text;
// the length written.
int qx_vprintf_stream_va(qx_stream* s, size_t bufsize, const char* fmt, va_list ap);
// Measures the formatted text with a scratch buffer of `*size` bytes: the text's length when it
// fits with its terminator; -1 when it does not, with `*size` raised for another attempt; -2
// for a formatting error (or no scratch buffer).
int qx_get_vprintf_size(const char* fmt, size_t* size, va_list ap);
// Writes the source's content into the destination; the count written.
u32 qx_concat_stream(qx_stream* dst, const qx_stream* src);
// Copies up to `count` bytes from pos, no further than the content's end; pos advances.
u32 qx_read_stream(qx_stream* s, void* buf, u32 count);
// Offset of the first occurrence of the pattern lying wholly inside the content, searching
// from pos when whence is 1, else from 0; -1 when there is none or pos lies beyond the
// content. An empty pattern is found at the starting point.
long qx_find_stream(const qx_stream* s, const void* pattern, u32 len, int whence);
// whence 0: pos = offset; 1: pos += offset (both limited to 0 and the content's length);
// 2: a negative offset counts back from the end (not below 0), any other puts pos at the end.
// Other values of whence change nothing.
void qx_seek_stream(qx_stream* s, long offset, int whence);
void qx_rewind_stream(qx_stream* s);  // pos 0
void qx_reset_stream(qx_stream* s);   // pos 0, content length 0, capacity kept
// Reallocates to `capacity`; pos and the content length are limited to it. The capacity.
u32 qx_resize_stream(qx_stream* s, u32 capacity);
// Hands the buffer (content and its NUL) and the content length to the caller; the stream is
// left empty with no buffer and capacity 0.
char* qx_get_data_stream(qx_stream* s, u32* size);
// Writes the whole content to `fd`, stopping at the first failed write; 0.
int qx_print_stream(int fd, const qx_stream* s);
// Appends the bytes as "%02x" each, a blank before every eighth byte after the first.
void qx_print_stream_binary(qx_stream* s, const void* bytes, u32 count);
void qx_delete_stream(qx_stream* s);
