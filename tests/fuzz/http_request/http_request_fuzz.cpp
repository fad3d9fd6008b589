// Feeds arbitrary bytes to the embedded server's request reader as a peer's first bytes: the
// reader must neither crash nor read beyond the buffer, an answer it composes must be a whole
// status line, and the access line written when the connection ends must be one line.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cstdint>
#include <string>

#include "lib/ehttpd/embedded.h"
#include "lib/ehttpd/log.h"
#include "lib/ehttpd/parse.h"
#include "lib/ehttpd/shttpd.h"

namespace {

constexpr size_t kBufSize = 16384;

void consume_all(shttpd_arg* arg) {
  arg->in.num_bytes = arg->in.len;
  shttpd_printf(arg, "HTTP/1.1 200 OK\r\n\r\n");
  arg->flags |= SHTTPD_END_OF_OUTPUT;
}

shttpd_ctx* context() {
  static shttpd_ctx* ctx = [] {
    shttpd_ctx* c = shttpd_new_context();
    c->noauth = 1;
    shttpd_register_uri(c, "/TZQ", consume_all, nullptr);
    return c;
  }();
  return ctx;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  shttpd_ctx* ctx = context();
  auto* c = static_cast<conn*>(calloc(1, sizeof(conn) + 2 * kBufSize));
  c->ctx = ctx;
  c->loc.conn = c->rem.conn = c;
  c->loc.poll_index = c->rem.poll_index = -1;
  c->loc.io.buf = reinterpret_cast<char*>(c + 1);
  c->rem.io.buf = c->loc.io.buf + kBufSize;
  c->loc.io.size = c->rem.io.size = kBufSize;
  size_t n = size < kBufSize ? size : kBufSize;
  memcpy(c->rem.io.buf, data, n);
  io_inc_head(&c->rem.io, n);
  ll_add_tail(&ctx->connections, &c->link);

  int rc = parse_http_request(c);
  if (rc != 0 && (c->loc.flags & FLAG_CLOSED)) {
    std::string answer(io_data(&c->loc.io), io_data_len(&c->loc.io));
    if (answer.compare(0, 9, "HTTP/1.1 ") != 0 || answer.find("\r\n\r\n") == std::string::npos)
      abort();
  }
  if (c->loc.io_class != nullptr) read_stream(&c->loc);  // one handler call

  char line[65536];
  FILE* log = fmemopen(line, sizeof line, "w");
  if (log != nullptr) {
    log_access(log, c);
    long len = ftell(log);
    fclose(log);
    // The line and its newline: no value may start a line of its own.
    if (len > 0 && (memchr(line, '\n', static_cast<size_t>(len)) != line + len - 1)) abort();
  }
  disconnect(c);
  return 0;
}
