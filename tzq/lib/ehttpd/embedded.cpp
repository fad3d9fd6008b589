// The handler interface and the handler I/O class.
#include "lib/ehttpd/embedded.h"

#include <ctype.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lib/ehttpd/parse.h"
#include "lib/ehttpd/str_helpers.h"
#include "lib/ehttpd/v6sock.h"

namespace {

// The handler's state of a connection, kept in its local stream's channel.
struct embedded_state {
  // Carried from call to call: fill_arg hands it to the callback and take_results keeps what the
  // callback left there. Null at the first call, as the record comes from calloc.
  void* state;
  shttpd_callback_t callback;
  void* callback_data;
};

// Fills the record of one call from the connection's buffers.
void fill_arg(conn* c, embedded_state* es, shttpd_arg* arg) {
  memset(arg, 0, sizeof *arg);
  arg->priv = c;
  arg->state = es->state;
  arg->user_data = es->callback_data;
  arg->out.buf = io_space(&c->loc.io);
  arg->out.len = static_cast<int>(io_space_len(&c->loc.io));
  arg->in.buf = io_data(&c->rem.io);
  size_t in_len = io_data_len(&c->rem.io);
  // Bytes that came with the header block beyond the declared body are not the body's.
  if (c->rem.content_len > 0) {
    // Bytes received less those still buffered are the ones already taken. With content_len 10 and
    // 14 bytes received, none taken, in_len drops from 14 to 10; once 6 are taken, 8 stay buffered
    // and only 4 are offered.
    size_t consumed = c->rem.io.total - in_len;
    size_t left = consumed < c->rem.content_len ? c->rem.content_len - consumed : 0;
    if (in_len > left) in_len = left;
  }
  arg->in.len = static_cast<int>(in_len);
  // The buffer is linear: the input fills it once no space is left behind it.
  if (in_len > 0 && io_space_len(&c->rem.io) == 0) arg->flags |= SHTTPD_POST_BUFFER_FULL;
  // Tells that body bytes are still to arrive, not that the handler has some left to take.
  if (c->rem.content_len > 0 && c->rem.io.total < c->rem.content_len)
    arg->flags |= SHTTPD_MORE_POST_DATA;
}

// Moves both buffers by the counts the callback reported; input it did not count is offered again
// at the next call.
void take_results(conn* c, embedded_state* es, const shttpd_arg* arg) {
  // The status of the handler's own answer, for the access line.
  if (c->status == 0 && arg->out.num_bytes >= 12 && strncmp(arg->out.buf, "HTTP/", 5) == 0) {
    const char* sp = static_cast<const char*>(memchr(arg->out.buf, ' ', arg->out.num_bytes));
    if (sp != nullptr) c->status = atoi(sp + 1);
  }
  io_inc_head(&c->loc.io, static_cast<size_t>(arg->out.num_bytes));
  io_inc_tail(&c->rem.io, static_cast<size_t>(arg->in.num_bytes));
  es->state = arg->state;
}

// Runs the callback once. The buffer arguments go unused and the result is 0, because the callback
// works on the connection's buffers directly and take_results does the accounting. FLAG_DONT_CLOSE
// therefore has to keep the stream going until the callback sets SHTTPD_END_OF_OUTPUT.
int do_embedded(stream* s, void*, size_t) {
  conn* c = s->conn;
  auto* es = static_cast<embedded_state*>(s->chan.priv);
  shttpd_arg arg;
  fill_arg(c, es, &arg);
  es->callback(&arg);
  take_results(c, es, &arg);
  if (arg.flags & SHTTPD_END_OF_OUTPUT) {
    s->flags &= ~FLAG_DONT_CLOSE;
  } else {
    s->flags |= FLAG_DONT_CLOSE;
  }
  return 0;
}

int write_embedded(stream* s, const void* buf, size_t len) {
  return do_embedded(s, const_cast<void*>(buf), len);
}

// A handler that has not finished is called one last time to release its state.
void close_embedded(stream* s) {
  auto* es = static_cast<embedded_state*>(s->chan.priv);
  if (es == nullptr) return;
  // do_embedded leaves this flag set after an unfinished call. The error flag is added after
  // fill_arg, which zeroes the record, and without take_results the output of this last call is
  // dropped.
  if (s->flags & FLAG_DONT_CLOSE) {
    conn* c = s->conn;
    shttpd_arg arg;
    fill_arg(c, es, &arg);
    arg.flags |= SHTTPD_CONNECTION_ERROR;
    es->callback(&arg);
    s->flags &= ~FLAG_DONT_CLOSE;
  }
  free(es);
  s->chan.priv = nullptr;
}

}  // namespace

const io_class io_embedded = {"embedded", do_embedded, write_embedded, close_embedded};

// The pattern is copied, but `data` stays the caller's: it must remain valid while registered, and
// free_registered_uris does not release it.
void shttpd_register_uri(shttpd_ctx* ctx, const char* uri, shttpd_callback_t callback,
                         void* data) {
  auto* ru = static_cast<registered_uri*>(calloc(1, sizeof(registered_uri)));
  if (ru == nullptr) return;
  ru->uri = my_strdup(uri);
  if (ru->uri == nullptr) {
    free(ru);
    return;
  }
  ru->callback = callback;
  ru->callback_data = data;
  ll_add_tail(&ctx->registered_uris, &ru->link);
}

// The first match in registration order wins, so a narrow pattern has to be registered before a
// wide one that covers it.
registered_uri* is_registered_uri(shttpd_ctx* ctx, const char* uri) {
  for (llhead* lp = ctx->registered_uris.next; lp != &ctx->registered_uris; lp = lp->next) {
    registered_uri* ru = LL_ENTRY(lp, registered_uri, link);
    if (match_regexp(ru->uri, uri)) return ru;
  }
  return nullptr;
}

void free_registered_uris(shttpd_ctx* ctx) {
  while (!ll_empty(&ctx->registered_uris)) {
    llhead* lp = ctx->registered_uris.next;
    ll_del(lp);
    registered_uri* ru = LL_ENTRY(lp, registered_uri, link);
    free(ru->uri);
    free(ru);
  }
}

// The pattern must cover the whole URI: "/a" refuses "/ab", while a trailing '*' accepts any rest,
// even an empty one.
int match_regexp(const char* pattern, const char* uri) {
  for (;;) {
    if (*pattern == '*') {
      while (*pattern == '*') ++pattern;
      if (*pattern == '\0') return 1;
      const char* x = strchr(uri, *pattern);
      if (x == nullptr) return 0;
      uri = x + 1;
      ++pattern;
      continue;
    }
    if (*pattern == '\0') return *uri == '\0';
    if (*pattern != *uri) return 0;
    ++pattern;
    ++uri;
  }
}

void setup_embedded_stream(conn* c, shttpd_callback_t callback, void* data) {
  auto* es = static_cast<embedded_state*>(calloc(1, sizeof(embedded_state)));
  if (es == nullptr) {
    send_server_error(c, 500, "Internal Error");
    return;
  }
  es->callback = callback;
  es->callback_data = data;
  c->loc.chan.priv = es;
  c->loc.io_class = &io_embedded;
  c->loc.poll_index = -1;
  // Without a poll slot no event would wake this stream, so FLAG_ALWAYS_READY has it read every
  // round.
  c->loc.flags |= FLAG_R | FLAG_W | FLAG_ALWAYS_READY;
  c->do_close = 1;
}

size_t shttpd_printf(shttpd_arg* arg, const char* fmt, ...) {
  int space = arg->out.len - arg->out.num_bytes;
  if (space <= 0) return 0;
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(arg->out.buf + arg->out.num_bytes, static_cast<size_t>(space), fmt, ap);
  va_end(ap);
  if (n < 0) n = 0;
  // vsnprintf returns the length of the uncut text. With 10 bytes of space and a text of 25, 9
  // characters and a NUL are stored and n becomes 9; the next output overwrites the NUL.
  if (n >= space) n = space - 1;
  arg->out.num_bytes += n;
  return static_cast<size_t>(n);
}

// Adds no NUL, so the text may fill the space to its last byte; a result below the text's length
// means the rest did not fit.
size_t shttpd_printf_str(shttpd_arg* arg, const char* text) {
  int space = arg->out.len - arg->out.num_bytes;
  if (space <= 0) return 0;
  size_t n = strnlen(text, static_cast<size_t>(space));
  memcpy(arg->out.buf + arg->out.num_bytes, text, n);
  arg->out.num_bytes += static_cast<int>(n);
  return n;
}

const char* shttpd_get_env(shttpd_arg* arg, const char* name) {
  static char remote_addr[46];
  conn* c = static_cast<conn*>(arg->priv);
  if (strcmp(name, "REQUEST_METHOD") == 0) return known_http_methods[c->method].ptr;
  if (strcmp(name, "REQUEST_URI") == 0) return c->uri;
  if (strcmp(name, "QUERY_STRING") == 0) return c->query;
  if (strcmp(name, "REMOTE_USER") == 0) {
    // The user's text is a view into the request; the copy lives as long as the connection.
    if (c->ch.user.v_vec.len <= 0) return nullptr;
    if (c->user_name == nullptr) {
      c->user_name = my_strndup(c->ch.user.v_vec.ptr, static_cast<size_t>(c->ch.user.v_vec.len));
    }
    return c->user_name;
  }
  if (strcmp(name, "REMOTE_ADDR") == 0) {
    // The buffer is static: the next REMOTE_ADDR query, for whichever connection, overwrites the
    // text.
    return v6inet_ntop(&c->sa.u.sa, remote_addr, sizeof remote_addr);
  }
  return nullptr;
}

// A '%' without two hex digits after it is copied as it stands. "a%20b+c" becomes "a b c", result
// 5. Since "%00" puts a NUL inside the text, its length is the result, not what strlen gives.
int url_decode(const char* src, int src_len, char* dst, int dst_size) {
  int i = 0, j = 0;
  for (; i < src_len && j < dst_size - 1; ++i, ++j) {
    if (src[i] == '%' && i + 2 < src_len &&
        isxdigit(static_cast<unsigned char>(src[i + 1])) &&
        isxdigit(static_cast<unsigned char>(src[i + 2]))) {
      char hex[3] = {src[i + 1], src[i + 2], '\0'};
      dst[j] = static_cast<char>(strtol(hex, nullptr, 16));
      i += 2;
    } else if (src[i] == '+') {
      dst[j] = ' ';
    } else {
      dst[j] = src[i];
    }
  }
  dst[j] = '\0';
  return j;
}

// The first matching item counts; -1 means absent, 0 an empty value. For "id" in "pid=1&ID=7",
// position 1 fails because no '&' precedes it, and position 6 matches, giving "7".
int shttpd_get_var(const char* name, const char* buf, int buf_len, char* value, int value_size) {
  int name_len = static_cast<int>(strlen(name));
  for (int i = 0; i + name_len < buf_len; ++i) {
    if ((i == 0 || buf[i - 1] == '&') && buf[i + name_len] == '=' &&
        my_strncasecmp(name, buf + i, static_cast<size_t>(name_len)) == 0) {
      const char* v = buf + i + name_len + 1;
      const char* end = static_cast<const char*>(memchr(v, '&', buf + buf_len - v));
      int vlen = static_cast<int>((end != nullptr ? end : buf + buf_len) - v);
      return url_decode(v, vlen, value, value_size);
    }
  }
  return -1;
}

// `status` has to begin with its number, as in "404 Not Found", since take_results reads it back
// from the status line.
void show_error(shttpd_arg* arg, const char* status, const char* message) {
  shttpd_printf(arg, "HTTP/1.1 %s %s\r\n", status, message);
  shttpd_printf(arg, "Content-Type: text/plain\r\n\r\n");
  shttpd_printf(arg, "%s", message);
  arg->flags |= SHTTPD_END_OF_OUTPUT;
}
