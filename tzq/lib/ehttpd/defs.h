// The embedded web server's run-time records: the server context and the connection.
//
// The server runs on one thread; the context's `mutex` guards only insertions into and
// removals from its connection list.
#pragma once

#include <stddef.h>
#include <stdio.h>
#include <time.h>
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include "lib/ehttpd/compat.h"
#include "lib/ehttpd/io.h"

// Membership in a circular doubly linked list.
struct llhead {
  llhead* prev;
  llhead* next;
};

// A socket address of either family.
struct usa {
  socklen_t len;
  union {
    struct sockaddr sa;
    struct sockaddr_in sin;
    struct sockaddr_in6 sin6;
    struct sockaddr_storage ss;
  } u;
};

// The list helpers: a head is a member of its own list; an empty list links to itself.
inline void ll_init(llhead* head) { head->prev = head->next = head; }
inline bool ll_empty(const llhead* head) { return head->next == head; }
inline void ll_add_tail(llhead* head, llhead* node) {
  node->prev = head->prev;
  node->next = head;
  head->prev->next = node;
  head->prev = node;
}
inline void ll_del(llhead* node) {
  node->prev->next = node->next;
  node->next->prev = node->prev;
  node->prev = node->next = node;
}
// The record holding a list member.
#define LL_ENTRY(ptr, type, member) \
  (reinterpret_cast<type*>(reinterpret_cast<char*>(ptr) - offsetof(type, member)))

// An extension of a file name and its MIME type.
struct mime_type_link {
  llhead link;
  char* ext;  // without the dot; owned
  int ext_len;
  char* mime;  // owned
};

typedef unsigned long big_int_t;

struct conn;
struct shttpd_arg;

// A namespace: requests of its name are served below its root. "fxq" always exists and has
// the document root as its root.
struct authz;
struct nspace {
  llhead link;
  const char* name;
  const char* root;
  authz* az;  // its role table (lib/security), or none
};

// The request authentication gate: 1 lets a request pass, 0 asks for credentials (the gate
// has composed its challenge), any other value refuses it.
typedef int (*shttpd_authorize_t)(conn* c);

struct shttpd_ctx {
  llhead connections;  // conn records, oldest first
  os_critical_section_t mutex;
  llhead mime_types;       // mime_type_link records in the order they were added
  llhead registered_uris;  // registered_uri records in registration order
  llhead namespaces;       // nspace records besides the default one
  char* ports;        // "2410u, 2411": a final u makes a port plain TCP, else TLS
  FILE* access_log;       // may be absent
  FILE* error_log;        // may be absent
  int inetd_mode;         // serving one connection on the standard descriptors
  int quiesce_mode;       // refusing to start children
  char* cgi_interpreter;  // script interpreter, may be absent
  size_t io_buf_size;     // each stream's buffer; 0 reads as 16384
  int noauth;             // requests pass without authentication
  char* root;             // document root: the root of the default namespace
  shttpd_authorize_t authorize;  // the gate when authentication is on; none refuses all
  void* at_handle;        // the server's own library handle, ended by shttpd_fini
  nspace default_ns;      // "fxq", rooted at `root`

  // Filled by the set-up from the options (options.h); released by shttpd_fini.
  time_t start_time;
  char* index_files;
  int dirlist;
  char* cgi_extensions;
  char* cgi_vars;
  char* ssi_extensions;
  char auth_realm[256];  // the host name
  char* pid_file;
  char* kqr_home;
  char* var_dir;
  char* put_auth_file;
  char* aliases;
  char* namesps;  // the namespaces option
  int daemon_mode;
  char* uid;
  char* domain_file;         // never set in this system
  struct security_info* sec;  // the server's security record
  char* lh_cred;              // the local host's credential for proxy use, or none
  struct qx_map* credmap;     // server name -> domain_cred
  struct auth_info* auth;     // the role authorisation state

  int peer_connections;  // connections one peer address may hold; 0 reads as 64
  int request_timeout;   // seconds a connection has for its request head; 0 reads as 10
  class LoginBackoff* login_backoff;  // made at the first password login; owned
};



// Stream flags.
enum {
  FLAG_HEADERS_PARSED = 0x01,  // request headers parsed (remote stream)
  FLAG_SSL_ACCEPTED = 0x02,    // TLS handshake complete (remote stream)
  FLAG_R = 0x04,               // readable
  FLAG_W = 0x08,               // writable
  FLAG_CLOSED = 0x10,
  FLAG_DONT_CLOSE = 0x20,  // a read returning nothing does not stop the stream
  FLAG_ALWAYS_READY = 0x40,  // read every round without a poll event
};

struct conn;

// What a stream reads and writes: a socket, or a handler's state.
union channel {
  int sock;
  void* priv;
};

// One side of a connection: the local stream (the handler) or the remote one (the peer).
struct stream {
  struct conn* conn;
  union channel chan;
  int poll_index;  // -1: no poll slot
  struct io io;
  const struct io_class* io_class;  // none: no I/O
  int nread_last;
  int headers_len;
  big_int_t content_len;  // 0: unknown
  unsigned int flags;
};

// A text inside another one: pointer and length.
struct vec {
  const char* ptr;
  int len;
};

// A parsed header value: a text or a number.
union variant {
  vec v_vec;
  big_int_t v_big_int;
};

// The request headers the server reads.
struct headers {
  union variant cl;         // "Content-Length: " (number)
  union variant useragent;  // "User-Agent: "
  union variant auth;       // "Authorization: "
  union variant referer;    // "Referer: "
  union variant prod_namespace;  // "X-FXQ-Namespace: "
  union variant obu;        // "X-FXQ-OnBehalf-User: "
  union variant obi;        // "X-FXQ-OnBehalf-Ip: "
  union variant operation;  // "X-FXQ-Operation: "
  union variant user;       // the authenticated user; filled by authentication
};

// TLS state of a connection's remote stream. The credential is borrowed; the peer's is owned
// (released with qlnsAtFree).
struct qlnsat_ctx {
  void* handle;
  void* creds;
  struct sslconn_s* session;  // none until the handshake has begun
  char* credential;
  char* peer_credential;
};

struct qx_vector;

struct conn {
  llhead link;  // membership in the context's connections
  shttpd_ctx* ctx;
  usa sa;  // the peer's address
  time_t birth_time;
  time_t expire_time;  // idle deadline
  int status;          // status of an answer the server composed itself
  int method;          // index into the method table
  char* uri;           // owned copy of the request URI
  char* request;       // owned copy of the header block, its first line the request line
  char* headers;       // the header lines inside `request`
  char* query;         // the query inside `uri`
  unsigned long major_version;
  unsigned long minor_version;
  char* user_name;  // set by authentication
  nspace* ns;       // the request's namespace
  struct headers ch;
  struct stream loc;  // the handler's side
  struct stream rem;  // the peer's socket
  struct qlnsat_ctx at_ctx;
  vec role;  // the first path segment of the URI
  qx_vector* perms;
  qx_vector* groups;
  int do_close;
};

// A listening port of a context: plain TCP or TLS.
struct listener {
  llhead link;
  shttpd_ctx* ctx;
  int is_unsecure;  // 1 plain TCP, 0 TLS
  int pair_id;      // the port's socket pair (v6sock.h)
};

// The server's clock, refreshed at the start of every poll step from `shttpd_clock` (the
// system clock unless a test replaces it).
extern time_t current_time;
extern time_t (*shttpd_clock)(void);

constexpr size_t DEFAULT_IO_BUF_SIZE = 16384;
constexpr int IDLE_TIMEOUT = 300;
constexpr int DEFAULT_PEER_CONNECTIONS = 64;
constexpr int DEFAULT_REQUEST_TIMEOUT = 10;
