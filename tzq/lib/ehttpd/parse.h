// The HTTP/1.x request as the embedded server reads it: the header block in the remote buffer,
// the request line, the headers it knows, the checks a request must pass and its dispatch to
// the registered handler of "/TZQ", and the answers the server composes itself.
#pragma once

#include "lib/ehttpd/defs.h"

// The methods, by index: GET, POST, PUT, DELETE, HEAD; ended by an empty entry.
extern const vec known_http_methods[];

// One header the server reads: the length of its name with the colon and blank, its type
// (1 decimal number, 2 text), the offset of its field in `headers`.
struct http_header {
  int len;
  int type;
  size_t offset;
  const char* name;
};
extern const http_header http_headers[];

// The length of the header block with its final empty line; 0 while its end is not in the
// buffer; -1 when a byte before the end is neither printable, CR, LF nor above 0x7F.
int get_headers_len(const char* buf, size_t len);
// Reads the request of the connection's remote buffer: 0 while the header block is
// incomplete; otherwise the block's length (non-zero) and either a handler stream set up or an
// answer composed in the local buffer (the local stream stopped, the connection closing).
int parse_http_request(conn* c);
// 0 and `method` set when the request starts with a known method, else 1.
int set_request_method(conn* c);
// Fills `ch` from the header lines of `len` bytes (the last occurrence of a header wins).
void parse_headers(const char* s, int len, struct headers* ch);
// The request's namespace: the URI's first segment when a namespace of that name exists (the
// segment then leaves the URI), else "fxq".
void figure_out_namespace(conn* c);
// The first path segment of the URI as the connection's role.
void get_role_from_uri(conn* c, int unused);
void decide_what_to_do(conn* c);
// Composes "HTTP/1.1 <status> <reason>\r\n\r\n<status> <reason>" in the local buffer, stops the
// local stream and marks the connection closing.
void send_server_error(conn* c, int status, const char* reason);
// The same with "HTTP/1.1 <status> <header>\r\n\r\n <body>".
void send_server_error_with_header(conn* c, int status, const char* header, const char* body);
