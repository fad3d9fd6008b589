// The I/O buffer and the plain socket class.
#include "lib/ehttpd/io.h"

#include "lib/ehttpd/defs.h"

void io_clear(io* b) { b->head = b->tail = b->total = 0; }
char* io_space(io* b) { return b->buf + b->head; }
size_t io_space_len(const io* b) { return b->size - b->head; }
char* io_data(io* b) { return b->buf + b->tail; }
size_t io_data_len(const io* b) { return b->head - b->tail; }

void io_inc_head(io* b, size_t n) {
  b->head += n;
  b->total += n;
}

// Only a complete drain gives space back: with head at 16384, consuming 100 bytes frees nothing,
// and consuming the other 16284 sets both offsets to 0. `total` is not rewound.
void io_inc_tail(io* b, size_t n) {
  b->tail += n;
  if (b->tail == b->head) b->head = b->tail = 0;
}

namespace {

int read_socket(stream* s, void* buf, size_t len) { return sock_recv(s->chan.sock, buf, len); }

int write_socket(stream* s, const void* buf, size_t len) {
  return sock_send(s->chan.sock, buf, len);
}

void close_socket(stream* s) {
  sock_close(s->chan.sock);
  // The number may soon belong to another descriptor, so the stream must not keep it.
  s->chan.sock = -1;
}

}  // namespace

const io_class io_socket = {"socket", read_socket, write_socket, close_socket};
