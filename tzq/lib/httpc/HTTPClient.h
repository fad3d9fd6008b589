// One HTTP/1.1 POST exchange over a non-blocking TCP socket: the request body goes to one URL
// and the whole answer is collected until the server closes the connection. Driven one step
// at a time by a poll loop (do_read/do_write on readiness) or synchronously by blocking_rw.
// TLS is added by HTTPClientQxAT through the four TLS hooks; here they do nothing.
//
// A client is used by one thread; the owner deletes it once it is DONE or FAILED. Every path
// into DONE or FAILED closes the socket exactly once; the destructor closes nothing.
#pragma once

#include <stddef.h>
#include <sys/types.h>
#include <time.h>

#include <string>

#include "lib/primitives/HXCStrBuffer.h"

#ifdef _WIN32
#include "lib/platform/HXCSocket.h"
// A Winsock socket; no socket compares equal to -1 (INVALID_SOCKET).
typedef HXCSocketT HTTPClientSocket;
#else
typedef int HTTPClientSocket;
#endif

class HTTPClient {
 public:
  enum ST {
    INVALID = 0,
    INIT = 1,
    CONNECTING = 2,
    FAILED = 3,
    CONNECTED = 4,
    SSL_CONNECTING = 5,
    SSL_CONNECTED = 6,
    SSL_CLOSING = 7,
    SSL_CLOSED = 8,
    DONE = 9,
  };
  enum METHOD {
    VERB_POST = 0,
    VERB_GET = 1,
    VERB_HEAD = 2,
    VERB_PUT = 3,
    VERB_DELETE = 4,
    VERB_TRACE = 5,
    VERB_CONNECT = 6,
  };

  // Parses the URL ("http://" or "https://", host, ":" port 1 to 65535, path), resolves the
  // host and opens the socket: afterwards CONNECTING or FAILED.
  explicit HTTPClient(const char* url);
  virtual ~HTTPClient();

  // Keeps a copy of the body; null: message 32221 and FAILED.
  void set_post_data(const char* body);
  // The most bytes of answer (status line and headers included) the client takes before it
  // fails the exchange; 262144 unless set before the exchange. Bounded: an answer about a
  // whole model takes HXCStrBuffer::kAnswerMaxBytes.
  void set_answer_limit(unsigned long bytes);
  void do_connect();
  void do_write();
  void do_read();
  // The whole exchange, waiting on the socket with poll(): true when it ended DONE. The
  // connect has one cycle of 5 seconds; the whole exchange ends FAILED `deadline_seconds`
  // after it began (message 32225), whatever the server did or did not send meanwhile.
  bool blocking_rw(const char* body, int deadline_seconds = kDeadlineSeconds);
  // A connect test of at most about 5 seconds: true when the server accepted the connection.
  bool check_connect_only();
  virtual bool write_needed();

  ST get_state() const { return m_state; }
  HTTPClientSocket get_fd() const { return m_sock; }
  const char* get_addr() const { return m_addr; }
  int get_port() const { return m_port; }
  const char* get_path() const { return m_in_uri; }
  const char* get_proto() const { return m_proto; }
  void set_log(bool on) { m_logging = on; }
  void close_conn();
  void do_err();
  // Ends an exchange that ran past its deadline: the TLS session and the socket are closed,
  // the client is FAILED.
  void give_up();
  // Why the exchange failed, as its log line says it (the reason of its first failure), or
  // "" while it has not failed or no reason was noted.
  const std::string& failure() const { return m_failure; }

  // Everything before the first blank line of the answer (new[] text, the caller's), or
  // null when nothing was received or there is no blank line; or copied into the buffer.
  char* get_response_headers();
  void get_response_headers(char* buffer, size_t size);
  // The status of the answer's first line ("HTTP/1.1 403 Forbidden" gives 403), or 0 when
  // the answer has no such line.
  int get_response_status();
  // Everything after the first blank line, the same ways.
  char* get_response_data();
  void get_response_data(char* buffer, size_t size);
  void add_request_header(const char*, const char*) {}

  // The clock of the exchange's deadline (the system's unless a test replaces it).
  static time_t (*clock)();
  static constexpr int kCycleSeconds = 5;
  static constexpr int kDeadlineSeconds = 300;

 protected:
  void do_pre();
  void do_init();
  void parse_uri(const char* url);
  bool parse_port();

  virtual void do_ssl_connect() {}
  virtual void do_ssl_close() {}
  virtual ssize_t ssl_write(const void*, size_t) { return 0; }
  virtual ssize_t ssl_read(void*, size_t) { return 0; }

  // The host's addresses for the port (freeaddrinfo), or null after message 32218.
  struct addrinfo* resolve();
  // Closes the socket once.
  void close_socket();
  // Ends the exchange after the server's close: DONE, or FAILED when the request was not sent
  // whole, the answer passed the buffer or its body ended short of its Content-Length.
  void finish_read();
  bool is_https() const;
  // Notes the reason of the exchange's first failure (printf-style).
  void note_failure(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

  HTTPClientSocket m_sock = static_cast<HTTPClientSocket>(-1);
  bool m_logging = true;
  char m_addr[4096];
  char m_uri[4096];
  char m_in_uri[4096];
  char m_proto[4096];
  HXCStrBuffer* m_recv_buf;
  int m_port = 0;
  ST m_state = INIT;
  METHOD m_method = VERB_POST;
  char* m_post_data = nullptr;
  size_t m_post_len = 0;
  char send_buf[4096];
  size_t data_ptr = 0;
  size_t send_ptr = 0;
  size_t send_tail_ptr = 0;
  bool sent_hdrs = false;
  bool sent_data = false;
  bool m_ipv6_host = false;
  std::string m_failure;

 private:
  HTTPClient(const HTTPClient&);
  HTTPClient& operator=(const HTTPClient&);
  // The text between the answer's start and its first blank line, and after it.
  const char* blank_line() const;
};

// Console trace of the client, off unless switched on; nothing switches it on.
void httpc_tzq_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
