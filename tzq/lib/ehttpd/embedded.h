// The handler interface: functions of the program that answer the requests of a URI pattern
// from inside the poll loop. A handler is called once per round with what has arrived of the
// request body and the free output space, until it reports its answer complete (flag 1).
//
// Handlers run on the poll-loop thread, one at a time.
#pragma once

#include <stddef.h>

#include "lib/ehttpd/defs.h"

// The view of a buffer: its start, its length and the bytes used.
struct ubuf {
  char* buf;
  int len;
  int num_bytes;
};

// Flags of `shttpd_arg`.
enum {
  SHTTPD_END_OF_OUTPUT = 1,  // handler: the answer is complete
  SHTTPD_CONNECTION_ERROR = 2,  // server: last call, the connection is closing
  SHTTPD_MORE_POST_DATA = 4,    // server: more body is still to come
  SHTTPD_POST_BUFFER_FULL = 8,  // server: the input fills the whole input buffer
};

struct shttpd_arg {
  void* priv;       // the connection
  void* state;      // the handler's own, NULL at the first call
  void* user_data;  // given at registration
  ubuf in;          // body received and not consumed; num_bytes = bytes consumed
  ubuf out;         // free output space; num_bytes = bytes written
  unsigned int flags;
};

typedef void (*shttpd_callback_t)(shttpd_arg* arg);

struct registered_uri {
  llhead link;
  char* uri;  // the pattern; owned
  shttpd_callback_t callback;
  void* callback_data;
};

// Appends a registration (a copy of the pattern); nothing when memory runs out.
void shttpd_register_uri(shttpd_ctx* ctx, const char* uri, shttpd_callback_t callback,
                         void* data);
// The first registration in order whose pattern matches, or none.
registered_uri* is_registered_uri(shttpd_ctx* ctx, const char* uri);
// Releases the context's registrations.
void free_registered_uris(shttpd_ctx* ctx);
// 1 when the pattern matches the whole URI: a run of "*" takes the shortest run up to the
// pattern's next character (no backtracking); a final run matches the rest.
int match_regexp(const char* pattern, const char* uri);
// Makes the connection's local stream the handler's.
void setup_embedded_stream(conn* c, shttpd_callback_t callback, void* data);

// Formatted output into the free space, cut to it less one character; the characters added.
size_t shttpd_printf(shttpd_arg* arg, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// The text's characters, as many as fit; the characters added.
size_t shttpd_printf_str(shttpd_arg* arg, const char* text);
// REQUEST_METHOD, REQUEST_URI, QUERY_STRING, REMOTE_USER, REMOTE_ADDR (the last in one
// process-wide buffer the next call overwrites); NULL for other names.
const char* shttpd_get_env(shttpd_arg* arg, const char* name);
// The decoded value of the first item `name` (without regard to case) of the form-encoded
// buffer into `value` (size at least 1): its length, or -1 when there is none.
int shttpd_get_var(const char* name, const char* buf, int buf_len, char* value, int value_size);
// Decodes %XX and "+" into dst, which is always ended with NUL: the bytes written.
int url_decode(const char* src, int src_len, char* dst, int dst_size);
// A complete plain-text error answer; marks the answer complete.
void show_error(shttpd_arg* arg, const char* status, const char* message);
