// Request parsing and dispatch.
#include "lib/ehttpd/parse.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include "lib/ehttpd/compat.h"
#include "lib/ehttpd/embedded.h"
#include "lib/ehttpd/shttpd.h"
#include "lib/ehttpd/str_helpers.h"

// Turns the bytes in a connection's remote buffer into a request and either hands it to a
// registered handler or composes an error answer. parse_http_request drives it: once the header
// block is whole it copies the block into the connection, cuts the request line and headers out of
// that copy, and passes on to decide_what_to_do, which settles namespace, URI, role and
// authorisation in that order before it looks for a handler. A failed check composes its answer in
// the local buffer and ends the work on the request. Header values point into the copied block, so
// that copy has to live as long as they are read.
const vec known_http_methods[] = {
    {"GET", 3}, {"POST", 4}, {"PUT", 3}, {"DELETE", 6}, {"HEAD", 4}, {nullptr, 0},
};

// sizeof counts the terminating zero, hence the minus one: "Referer: " gives 9. The colon and
// blank belong to the name, so the value starts right behind the match.
#define HDR(name, type, field) {static_cast<int>(sizeof(name) - 1), type, offsetof(headers, field), name}
const http_header http_headers[] = {
    HDR("Content-Length: ", 1, cl),
    HDR("User-Agent: ", 2, useragent),
    HDR("Authorization: ", 2, auth),
    HDR("Referer: ", 2, referer),
    HDR("X-FXQ-Namespace: ", 2, prod_namespace),
    HDR("X-FXQ-OnBehalf-User: ", 2, obu),
    HDR("X-FXQ-OnBehalf-Ip: ", 2, obi),
    HDR("X-FXQ-Operation: ", 2, operation),
    {0, 0, 0, nullptr},
};
#undef HDR

namespace {

constexpr size_t kMaxPath = 32768;

// The default namespace, kept in the context. A root given to it by the namespaces option
// stays; without one it is the document root.
nspace* fxq_namespace(shttpd_ctx* ctx) {
  nspace* d = &ctx->default_ns;
  if (d->name == nullptr) d->name = "fxq";
  if (d->root == nullptr) d->root = ctx->root;
  return d;
}

// The list is circular and ends where it meets its own head again. The name is a piece of the URI
// without a terminating zero, so lengths are compared first: "sal" does not find "sales".
nspace* find_namespace(shttpd_ctx* ctx, const char* name, int len) {
  for (llhead* lp = ctx->namespaces.next; lp != &ctx->namespaces; lp = lp->next) {
    nspace* ns = LL_ENTRY(lp, nspace, link);
    if (static_cast<int>(strlen(ns->name)) == len && strncmp(ns->name, name, len) == 0) return ns;
  }
  return nullptr;
}


// "HTTP/<major>.<minor>" and nothing after it.
bool read_version(const char* p, unsigned long* major, unsigned long* minor) {
  if (strncmp(p, "HTTP/", 5) != 0) return false;
  p += 5;
  // strtoul by itself would take leading blanks and a sign, so a digit is required before each
  // number; "HTTP/+1.1" fails here.
  if (!isdigit(static_cast<unsigned char>(*p))) return false;
  char* end;
  *major = strtoul(p, &end, 10);
  if (*end != '.' || !isdigit(static_cast<unsigned char>(end[1]))) return false;
  *minor = strtoul(end + 1, &end, 10);
  return *end == '\0';
}

// Whether the header lines leave the body's length open to two readings: more than one
// Content-Length, or Content-Length beside Transfer-Encoding. A proxy in front may read the
// other one, so the request is refused rather than framed by a guess.
bool ambiguous_length(const char* s, int len) {
  int lengths = 0, encodings = 0;
  const char* end = s + len;
  while (s < end) {
    const char* eol = static_cast<const char*>(memchr(s, '\n', static_cast<size_t>(end - s)));
    const char* line_end = eol != nullptr ? eol : end;
    const char* colon = static_cast<const char*>(memchr(s, ':', static_cast<size_t>(line_end - s)));
    if (colon != nullptr) {
      const size_t n = static_cast<size_t>(colon - s);
      // The length is compared before the text, so a longer name such as "Content-Length-Extra" is
      // not counted.
      if (n == 14 && my_strncasecmp(s, "Content-Length", 14) == 0) ++lengths;
      if (n == 17 && my_strncasecmp(s, "Transfer-Encoding", 17) == 0) ++encodings;
    }
    s = line_end + 1;
  }
  return lengths > 1 || (lengths > 0 && encodings > 0);
}

}  // namespace

// Looks for an LF followed directly by LF or CR LF. In "GET / HTTP/1.1\r\n\r\n" the LF at index 15
// is followed by CR at 16 and LF at 17, which gives 18. A zero byte or a tab gives -1, so the
// copied block can later be handled as a C string.
int get_headers_len(const char* buf, size_t len) {
  for (size_t i = 0; i + 1 < len; ++i) {
    unsigned char ch = static_cast<unsigned char>(buf[i]);
    if (!((ch >= 0x20 && ch <= 0x7E) || ch == '\r' || ch == '\n' || ch >= 0x80)) return -1;
    if (ch != '\n') continue;
    if (buf[i + 1] == '\n') return static_cast<int>(i + 2);
    if (buf[i + 1] == '\r' && i + 2 < len && buf[i + 2] == '\n') return static_cast<int>(i + 3);
  }
  return 0;
}

// Compares a prefix, so "GETX" passes as GET here; parse_http_request checks the whole token
// afterwards. The stored value is the table index, and decide_what_to_do relies on POST being 1.
int set_request_method(conn* c) {
  const char* data = io_data(&c->rem.io);
  size_t n = io_data_len(&c->rem.io);
  for (int i = 0; known_http_methods[i].ptr != nullptr; ++i) {
    const vec& m = known_http_methods[i];
    if (n >= static_cast<size_t>(m.len) && memcmp(data, m.ptr, m.len) == 0) {
      c->method = i;
      return 0;
    }
  }
  return 1;
}

void parse_headers(const char* s, int len, struct headers* ch) {
  const char* end = s + len;
  while (s < end) {
    const char* eol = static_cast<const char*>(memchr(s, '\n', end - s));
    const char* line_end = eol != nullptr ? eol : end;
    for (const http_header* h = http_headers; h->len != 0; ++h) {
      // The name must match with at least one byte left after it in the block. No name in the
      // table holds an LF, so a match cannot run over into the next line.
      if (h->len >= end - s || my_strncasecmp(s, h->name, h->len) != 0) continue;
      const char* value = s + h->len;
      auto* field = reinterpret_cast<variant*>(reinterpret_cast<char*>(ch) + h->offset);
      if (h->type == 1) {
        big_int_t n = 0;
        // Reading stops at the first non-digit: "12x" gives 12, and a value without leading digits
        // gives 0.
        for (const char* p = value; p < line_end && isdigit(static_cast<unsigned char>(*p)); ++p)
          n = n * 10 + static_cast<big_int_t>(*p - '0');
        field->v_big_int = n;
      } else {
        const char* v_end = line_end;
        // The comparison with value keeps an empty value from looking at the byte before it.
        // "Referer: a\r\n" ends up with length 1.
        if (v_end > value && v_end[-1] == '\r') --v_end;
        field->v_vec.ptr = value;
        field->v_vec.len = static_cast<int>(v_end - value);
      }
      break;
    }
    s = line_end + 1;
  }
}

// Clearing the buffer first drops whatever answer was already in it. No Content-Length is sent, so
// it is the closing of the connection that tells the client where the body ends.
void send_server_error(conn* c, int status, const char* reason) {
  io* b = &c->loc.io;
  io_clear(b);
  int n = my_snprintf(b->buf, b->size, "HTTP/1.1 %d %s\r\n\r\n%d %s", status, reason, status,
                      reason);
  io_inc_head(b, static_cast<size_t>(n));
  c->status = status;
  stop_stream(&c->loc);
  c->do_close = 1;
}

// The header text stands right after the status number, so it has to begin with the reason phrase;
// further header lines follow inside it, separated by CR LF.
void send_server_error_with_header(conn* c, int status, const char* header, const char* body) {
  io* b = &c->loc.io;
  io_clear(b);
  int n = my_snprintf(b->buf, b->size, "HTTP/1.1 %d %s\r\n\r\n %s", status, header, body);
  io_inc_head(b, static_cast<size_t>(n));
  c->status = status;
  stop_stream(&c->loc);
  c->do_close = 1;
}

// The namespace that authorises a request comes from its URI alone: "X-FXQ-Namespace: " is
// what the peer says and only reaches the access log.
void figure_out_namespace(conn* c) {
  const char* name = c->uri + 1;
  int len = static_cast<int>(strcspn(name, "/"));
  nspace* ns = len > 0 ? find_namespace(c->ctx, name, len) : nullptr;
  if (ns == nullptr) {
    c->ns = fxq_namespace(c->ctx);
    return;
  }
  c->ns = ns;
  // Source and target overlap, hence memmove, and the extra byte carries the terminating zero.
  // With a namespace "sales", "/sales/TZQ" becomes "/TZQ"; an unknown first segment stays and
  // later fails the URI comparison.
  memmove(c->uri, c->uri + 1 + len, strlen(c->uri + 1 + len) + 1);
}

// The role points into the URI and is not a copy, so this has to run after figure_out_namespace
// has shifted the text. For "/TZQ" it is "TZQ", length 3.
void get_role_from_uri(conn* c, int) {
  c->role.ptr = c->uri + 1;
  c->role.len = static_cast<int>(strcspn(c->uri + 1, "/"));
}

void decide_what_to_do(conn* c) {
  if (c->ns == nullptr) figure_out_namespace(c);
  char* q = strchr(c->uri, '?');
  if (q != nullptr) {
    *q = '\0';
    c->query = q + 1;
    send_server_error(c, 400, kQueryNotSupportedText);
    return;
  }
  if (strcmp(c->uri, "/TZQ") != 0) {
    send_server_error(c, 400, "uri has to be /TZQ in embedded dremxd");
    return;
  }
  get_role_from_uri(c, 0);
  size_t root_len = c->ns->root != nullptr ? strlen(c->ns->root) : 0;
  // The URI is "/TZQ" by now, so the root decides: one of 32763 bytes passes, one of 32764 is
  // refused.
  if (root_len + strlen(c->uri) >= kMaxPath) {
    send_server_error(c, 400, "URI is too long");
    return;
  }
  if (!c->ctx->noauth) {
    // Without a gate nothing passes: a server that authenticates never lets a request through
    // for want of the code that checks it.
    int verdict = c->ctx->authorize != nullptr ? c->ctx->authorize(c) : 2;
    if (verdict == 0) return;  // the gate composed its challenge
    // Just 1 lets the request go on; the 2 that stands for an absent gate ends here as well.
    if (verdict != 1) {
      send_server_error(c, 403, "Forbidden");
      return;
    }
  }
  // A registered handler is set up whatever the method; the method merely picks the error when
  // there is none.
  registered_uri* ru = is_registered_uri(c->ctx, c->uri);
  if (ru != nullptr) {
    setup_embedded_stream(c, ru->callback, ru->callback_data);
  } else if (c->method == 1) {
    send_server_error(c, 500, "Internal Error");
  } else {
    send_server_error(c, 501, "Bad method ");
  }
}

int parse_http_request(conn* c) {
  io* rb = &c->rem.io;
  int len = get_headers_len(io_data(rb), io_data_len(rb));
  if (len == 0) {
    // While the buffer has room, 0 asks for more bytes. A full buffer without the end of the
    // headers could never be completed, so it is answered at once.
    if (io_space_len(rb) > 0) return 0;
    io_clear(rb);
    send_server_error(c, 400, "Request is too big");
    return 1;
  }
  // Catches the -1 too, which is turned into 1 because 0 would mean "incomplete". The shortest
  // proper request, "GET / HTTP/1.1" with two LFs, has 16 bytes.
  if (len <= 15) {
    send_server_error(c, 400, "Bad request");
    return len < 0 ? 1 : len;
  }
  if (set_request_method(c) != 0) {
    send_server_error(c, 501, "Method Not Implemented");
    return len;
  }
  // The copy is made before the tail moves on, since after that the buffer no longer holds these
  // bytes for the request.
  c->request = my_strndup(io_data(rb), static_cast<size_t>(len));
  if (c->request == nullptr) {
    send_server_error(c, 500, "Cannot allocate request");
    return len;
  }
  io_inc_tail(rb, static_cast<size_t>(len));
  c->rem.flags |= FLAG_HEADERS_PARSED;

  char* eol = strchr(c->request, '\n');
  if (eol == nullptr) eol = c->request + strlen(c->request);  // cannot happen: the block ends in LF
  if (eol > c->request && eol[-1] == '\r') eol[-1] = '\0';
  // The start of the headers is worked out while the LF is still there, because the test reads it;
  // the next statement overwrites it with the end of the request line.
  c->headers = *eol != '\0' ? eol + 1 : eol;
  *eol = '\0';

  // The method is the whole first token: a request line of "GETX ..." is no GET.
  char* p = c->request;
  size_t mlen = strcspn(p, " ");
  if (mlen != static_cast<size_t>(known_http_methods[c->method].len)) {
    send_server_error(c, 501, "Method Not Implemented");
    return len;
  }
  p += mlen;
  while (*p == ' ') ++p;
  char* uri = p;
  while (*p != '\0' && !isspace(static_cast<unsigned char>(*p))) ++p;
  char* uri_end = p;
  while (*p == ' ') ++p;
  if (!read_version(p, &c->major_version, &c->minor_version)) {
    send_server_error(c, 400, "Bad HTTP version");
    return len;
  }
  if (c->major_version > 1) {
    send_server_error(c, 505, "HTTP version not supported");
    return len;
  }
  if (uri_end == uri) {
    send_server_error(c, 400, "Bad URI");
    return len;
  }
  c->uri = my_strndup(uri, static_cast<size_t>(uri_end - uri));
  if (c->uri == nullptr) {
    send_server_error(c, 500, "Cannot allocate URI");
    return len;
  }
  int hlen = static_cast<int>(c->request + len - c->headers);
  if (hlen > 0 && ambiguous_length(c->headers, hlen)) {
    send_server_error(c, 400, "Bad request");
    return len;
  }
  if (hlen > 0) parse_headers(c->headers, hlen, &c->ch);
  rb->total -= static_cast<size_t>(len);
  c->rem.content_len = c->ch.cl.v_big_int;
  decide_what_to_do(c);
  return len;
}
