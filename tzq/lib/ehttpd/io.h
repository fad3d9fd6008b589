// Connection I/O: the linear buffer every stream owns, and the I/O classes through which a
// stream reads and writes.
//
// The buffer is linear: free space is only at its end, and it is rewound to the start when its
// data has been consumed completely. A read or write of a class returns the bytes moved, or 0
// or -1 (with errno; EINTR and EAGAIN mean try again later) when nothing moved.
#pragma once

#include <stddef.h>

struct stream;

struct io {
  char* buf;
  size_t size;   // capacity
  size_t head;   // end of the data: bytes are added here
  size_t tail;   // start of the unconsumed data
  size_t total;  // bytes added since the buffer was cleared
};

void io_clear(io* b);
char* io_space(io* b);
size_t io_space_len(const io* b);
char* io_data(io* b);
size_t io_data_len(const io* b);
void io_inc_head(io* b, size_t n);  // n bytes were added
void io_inc_tail(io* b, size_t n);  // n bytes were consumed

struct io_class {
  const char* name;
  int (*read)(stream* s, void* buf, size_t len);
  int (*write)(stream* s, const void* buf, size_t len);
  void (*close)(stream* s);
};

// The plain socket: end of stream reads as 0.
extern const io_class io_socket;
// TLS through the authentication library (reached through its loader): the server side of the
// handshake runs step by step on the stream's reads; the peer's end reads as -1, ECONNRESET.
extern const io_class io_qlnsat;
// A handler stream: a read is one call of the handler (see embedded.h).
extern const io_class io_embedded;

// One step of the server-side TLS handshake of a new connection's remote stream (option 4):
// complete with the peer's credential (0) or without a usable one (-2) sets the stream's
// handshake flag; EAGAIN leaves it pending; any other outcome closes the stream.
void qlnsat_handshake(stream* s);
