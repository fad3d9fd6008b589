// The HTTP client connection.
#include "lib/httpc/HTTPClient.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#ifndef _WIN32
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <string>

#include "lib/platform/HXCLogHook.h"
#include "lib/platform/HXCSocket.h"
#include "lib/platform/NetUtils.h"

// Runs one HTTP POST exchange as a state machine over a non-blocking socket. The constructor
// parses the URL, resolves the host and opens the socket; do_write then sends the headers and body
// through send_buf, and do_read gathers the answer in m_recv_buf until the peer closes, when
// finish_read chooses DONE or FAILED. Both steps first pass through do_pre, which moves a pending
// connect or TLS handshake on and needs the body set beforehand. A step that would block returns
// with its state kept and is simply called again; blocking_rw supplies that loop with poll.
time_t (*HTTPClient::clock)() = [] { return time(nullptr); };

namespace {

constexpr u32 kDebugTag = DBG_NETWORK1;  // 44
bool console_trace = false;

#define HTTPC_LOG(sev, num, ...) HXCLogApp(sev, HXC_MSG_CATEGORY, num, __VA_ARGS__)

#ifdef _WIN32
// WinSock: its own error codes, texts from the system's message table.
constexpr HTTPClientSocket kNoSocket = INVALID_SOCKET;
constexpr int kSendFlags = 0;
int socket_error() { return WSAGetLastError(); }
bool would_block(int err) { return err == WSAEWOULDBLOCK; }
// A non-blocking connect under way is reported as WSAEWOULDBLOCK here, where POSIX systems say
// EINPROGRESS.
bool connect_pending(int err) { return err == WSAEWOULDBLOCK || err == WSAEALREADY; }
bool connect_done(int err) { return err == WSAEISCONN; }
std::string error_text(int err) {
  char text[512] = "";
  // Without IGNORE_INSERTS, a message text holding %1 would ask for arguments that are not passed.
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           static_cast<DWORD>(err), 0, text, sizeof text, nullptr);
  while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == ' ')) text[--n] = '\0';
  return n > 0 ? text : "Error " + std::to_string(err);
}
int poll_sockets(pollfd* p, int ms) { return WSAPoll(p, 1, ms); }
#else
constexpr HTTPClientSocket kNoSocket = -1;
// Writing to a connection the peer has closed then returns an error instead of raising SIGPIPE,
// which by default ends the process.
constexpr int kSendFlags = MSG_NOSIGNAL;
int socket_error() { return errno; }
bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }
bool connect_pending(int err) { return err == EAGAIN || err == EINPROGRESS || err == EALREADY; }
// The answer to a repeated connect call once the connection stands; do_connect relies on it to
// learn of success.
bool connect_done(int err) { return err == EISCONN; }
std::string error_text(int err) { return strerror(err); }
int poll_sockets(pollfd* p, int ms) { return poll(p, 1, ms); }
#endif

}  // namespace

void httpc_tzq_printf(const char* fmt, ...) {
  if (!console_trace) return;
  va_list ap;
  va_start(ap, fmt);
  vprintf(fmt, ap);
  va_end(ap);
  fflush(stdout);
}

HTTPClient::HTTPClient(const char* url) {
  m_recv_buf = new HXCStrBuffer(4096);
  m_addr[0] = m_uri[0] = m_in_uri[0] = m_proto[0] = '\0';
  send_buf[0] = '\0';
  m_state = INIT;
  parse_uri(url);
  m_method = VERB_POST;
  // A URL that did not parse left INVALID, which becomes FAILED below, so callers need to test for
  // one failure state.
  if (m_state == INIT) {
    do_init();
  } else {
    m_state = FAILED;
  }
}

HTTPClient::~HTTPClient() {
  delete[] m_post_data;
  delete m_recv_buf;
}

bool HTTPClient::is_https() const { return strcmp(m_proto, "https") == 0; }

void HTTPClient::parse_uri(const char* url) {
  if (url == nullptr) {
    HTTPC_LOG(SEV_ERR, 32200, "URI is NULL");
    m_state = INVALID;
    return;
  }
  // The other text fields are as large as m_uri, so any piece cut from it fits them.
  snprintf(m_uri, sizeof m_uri, "%s", url);
  const char* rest = nullptr;
  if (strncmp(m_uri, "http://", 7) == 0) {
    rest = m_uri + 7;
    strcpy(m_proto, "http");
  } else if (strncmp(m_uri, "https://", 8) == 0) {
    rest = m_uri + 8;
    strcpy(m_proto, "https");
  }
  const char* slash = rest != nullptr ? strchr(rest, '/') : nullptr;
  // The path stops at the first white space, which keeps spaces and line breaks out of the request
  // line built in do_write.
  size_t path_len = slash != nullptr ? strcspn(slash, " \t\r\n\f\v") : 0;
  if (rest == nullptr || slash == nullptr || slash == rest || path_len == 0) {
    m_proto[0] = '\0';
    HTTPC_LOG(SEV_ERR, 32201, "Invalid URI format %s", m_uri);
    m_state = INVALID;
    return;
  }
  snprintf(m_addr, sizeof m_addr, "%.*s", static_cast<int>(slash - rest), rest);
  snprintf(m_in_uri, sizeof m_in_uri, "%.*s", static_cast<int>(path_len), slash);
  if (!parse_port()) {
    HTTPC_LOG(SEV_ERR, 32202, "Invalid format, Failed to get port from URI %s", m_uri);
    m_state = INVALID;
    return;
  }
  const char* port = m_addr + strlen(m_addr) + 1;  // parse_port leaves it after the host
  long value = atol(port);
  // Ports are 1 to 65535; the text must be the plain decimal of its value.
  char rendered[32];
  snprintf(rendered, sizeof rendered, "%ld", value);
  // Comparing the rendered number with the text refuses "080", "80x" and an empty port. The upper
  // bound is tested on the long, before it is narrowed to int.
  if (strcmp(rendered, port) != 0 || value > 65535) {
    HTTPC_LOG(SEV_ERR, 32203, "Port %s is invalid", rendered);
    m_state = INVALID;
    return;
  }
  m_port = static_cast<int>(value);
  // Zero and negative numbers such as "-5" survive the text comparison and are stopped here.
  if (m_port <= 0) {
    HTTPC_LOG(SEV_ERR, 32204, "Port %d is invalid.Port should be greater than zero", m_port);
    m_state = INVALID;
  }
  HXCLogDebug(kDebugTag, "HTTPClient: %s parsed: %s host %s port %d path %s", m_uri, m_proto,
              m_addr, m_port, m_in_uri);
}

// Cuts m_addr at its last colon and drops the brackets of an IPv6 host. For "[::1]:8080" the colon
// is at 5; two brackets before it are removed, so it moves to 3 in "::1:8080", leaving "::1" and
// "8080".
bool HTTPClient::parse_port() {
  char* colon = strrchr(m_addr, ':');
  long pos = colon != nullptr && colon != m_addr ? colon - m_addr : -1;
  if (m_addr[0] == '[') {
    int removed = 0, before = 0;
    char* out = m_addr;
    for (char* in = m_addr; *in != '\0'; ++in) {
      if ((in == m_addr && *in == '[') || *in == ']') {
        removed++;
        if (in - m_addr < pos) before++;
        continue;
      }
      *out++ = *in;
    }
    *out = '\0';
    // An odd count means an unpaired bracket, as in "[::1:80".
    if (removed % 2 != 0) return false;
    if (pos >= 0) pos -= before;
    m_ipv6_host = true;
  }
  // No colon, or nothing before it; "[]:80" ends here too, because its colon moves to 0.
  if (pos <= 0) return false;
  m_addr[pos] = '\0';  // the port text follows the terminator
  return true;
}

addrinfo* HTTPClient::resolve() {
  char service[16];
  snprintf(service, sizeof service, "%d", m_port);
  int err = 0;
  addrinfo* ai = NetUtils::get_addr_info(m_addr, 0, service, &err, -1);
  if (ai == nullptr) {
    HTTPC_LOG(SEV_ERR, 32218, "Failed to get address information for %s. %s", m_addr,
              gai_strerror(err));
    note_failure("Failed to get address information for %s. %s", m_addr, gai_strerror(err));
  }
  return ai;
}

void HTTPClient::do_init() {
  addrinfo* ai = resolve();
  if (ai == nullptr) {
    m_state = FAILED;
    return;
  }
  // A host name that resolves to IPv6 sets this as well; do_write adds brackets only when the
  // address text itself holds a colon.
  if (ai->ai_family == AF_INET6) m_ipv6_host = true;
  int err = 0;
  // The family of the first address found decides the kind of socket; do_connect likewise uses the
  // first address.
  m_sock = HXCSocketOpen(ai->ai_family, SOCK_STREAM, 0, &err);
  freeaddrinfo(ai);
  if (m_sock == kNoSocket) {
    HTTPC_LOG(SEV_ERR, 32219, "Failed to create socket for %s", m_addr);
    note_failure("Failed to create socket for %s", m_addr);
    m_state = FAILED;
    return;
  }
  HXCSocketSetCloExec(m_sock, &err);
  // The connect, send and receive steps count on returning at once; on a blocking socket one slow
  // peer would hold up the caller's whole loop.
  HXCSocketSetNonBlock(m_sock, &err);
  m_state = CONNECTING;
  HXCLogDebug(kDebugTag, "HTTPClient: socket %lld for %s", static_cast<long long>(m_sock), m_addr);
}

void HTTPClient::close_socket() {
  if (m_sock != kNoSocket) HXCSocketClose(&m_sock);
  // Resetting the handle makes a second call do nothing, so failure paths can call this without
  // knowing whether the socket is still open.
  m_sock = kNoSocket;
}

void HTTPClient::close_conn() { close_socket(); }

void HTTPClient::note_failure(const char* fmt, ...) {
  // The first reason is kept, since later failures are often only its consequences. The text is
  // cut at 1023 characters.
  if (!m_failure.empty()) return;
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  m_failure = text;
}

void HTTPClient::give_up() {
  // The TLS hook runs while the socket is still open, so that it can still use the connection.
  if (is_https()) do_ssl_close();
  close_socket();
  m_state = FAILED;
}

// Unlike give_up, this skips the TLS hook. Neither of them notes a reason, so failure() may stay
// empty.
void HTTPClient::do_err() {
  close_socket();
  m_state = FAILED;
}

void HTTPClient::set_answer_limit(unsigned long bytes) {
  // Only before anything was received: an answer is held by one buffer.
  if (m_recv_buf->size() != 0) return;
  delete m_recv_buf;
  m_recv_buf = new HXCStrBuffer(4096, bytes);
}

void HTTPClient::set_post_data(const char* body) {
  if (body == nullptr) {
    HTTPC_LOG(SEV_ERR, 32221, "Request to %s failed. Post data is invalid", m_addr);
    close_socket();
    m_state = FAILED;
    return;
  }
  delete[] m_post_data;
  // The length excludes the terminator, which is copied but not sent; the body therefore ends at
  // its first zero byte.
  m_post_len = strlen(body);
  m_post_data = new char[m_post_len + 1];
  memcpy(m_post_data, body, m_post_len + 1);
}

// May be called repeatedly while CONNECTING: each call issues connect again and reads the progress
// from its result. Pending keeps the state, connected moves it to CONNECTED or, for https,
// SSL_CONNECTING, and any other error ends in FAILED.
void HTTPClient::do_connect() {
  if (m_state != CONNECTING) return;
  addrinfo* ai = resolve();
  if (ai == nullptr) {
    close_socket();
    m_state = FAILED;
    return;
  }
  int rc = connect(m_sock, ai->ai_addr, static_cast<int>(ai->ai_addrlen));
  // The error is fetched before freeaddrinfo and the socket's closing, either of which could
  // overwrite it.
  int e = rc == 0 ? 0 : socket_error();
  freeaddrinfo(ai);
  HXCLogDebug(kDebugTag, "HTTPClient: connect %s: %d", m_addr, e);
  if (rc == 0 || connect_done(e)) {
    m_state = strcmp(m_proto, "http") == 0 ? CONNECTED : SSL_CONNECTING;
    return;
  }
  if (connect_pending(e)) return;
  close_socket();
  const std::string reason = error_text(e);
  // Switching logging off silences only the log line; the reason is still noted for failure().
  if (m_logging) {
    HTTPC_LOG(SEV_INFO, 32220, "Error connecting to TZQ daemon on %s. %s", m_addr, reason.c_str());
  }
  note_failure("Error connecting to TZQ daemon on %s. %s", m_addr, reason.c_str());
  m_state = FAILED;
}

void HTTPClient::do_pre() {
  if (m_state == FAILED || m_state == DONE) return;
  if (m_post_data == nullptr) {
    HTTPC_LOG(SEV_ERR, 32221, "Request to %s failed. Post data is invalid", m_addr);
    close_socket();
    m_state = FAILED;
    return;
  }
  // Two separate tests rather than an else, so a connect that completes here goes on to the TLS
  // handshake in the same call.
  if (m_state == CONNECTING) do_connect();
  if (m_state == SSL_CONNECTING) do_ssl_connect();
}

// Sends at most one piece per call. send_buf holds the bytes from send_ptr to send_tail_ptr still
// to go, and data_ptr counts the body bytes already copied in. With 150 header bytes and a body of
// 10000, the buffer is filled with 150 + 3946, then 4096, then 1958 bytes.
void HTTPClient::do_write() {
#ifdef _WIN32
  // WinSock reports a completed connect as writability alone; a second connect call may still
  // answer that it is in progress.
  if (m_state == CONNECTING) m_state = strcmp(m_proto, "http") == 0 ? CONNECTED : SSL_CONNECTING;
#endif
  do_pre();
  if (m_state != CONNECTED && m_state != SSL_CONNECTED) return;
  if (!sent_hdrs) {
    // An IPv6 host is written in brackets, so the port stays apart from the address.
    const char* open = m_ipv6_host && strchr(m_addr, ':') != nullptr ? "[" : "";
    const char* close_b = *open != '\0' ? "]" : "";
    int n = snprintf(send_buf, sizeof send_buf,
                     "POST %s HTTP/1.1\r\nContent-Length: %u\r\nHost: %s%s%s:%d\r\n"
                     "Content-Type: application/x-www-form-urlencoded\r\n\r\n",
                     m_in_uri, static_cast<unsigned>(m_post_len), open, m_addr, close_b, m_port);
    if (n < 0) n = 0;
    // snprintf returns the length the whole text would have had, so the count is capped at what
    // the buffer really holds.
    if (n > static_cast<int>(sizeof send_buf) - 1) n = sizeof send_buf - 1;
    send_tail_ptr = static_cast<size_t>(n);
    sent_hdrs = true;
  }
  if (data_ptr < m_post_len) {
    size_t n = m_post_len - data_ptr;
    // Only the free room behind the tail is filled; after a partial send of a full buffer that is
    // nothing, and the rest goes out first.
    if (n > sizeof send_buf - send_tail_ptr) n = sizeof send_buf - send_tail_ptr;
    memcpy(send_buf + send_tail_ptr, m_post_data + data_ptr, n);
    data_ptr += n;
    send_tail_ptr += n;
  }
  if (sent_data) return;
  HXCLogDebug(kDebugTag, "HTTPClient: sending %lu bytes to %s",
              static_cast<unsigned long>(send_tail_ptr - send_ptr), m_addr);
  ssize_t n;
  if (is_https()) {
    n = ssl_write(send_buf + send_ptr, send_tail_ptr - send_ptr);
  } else {
    n = send(m_sock, send_buf + send_ptr, static_cast<int>(send_tail_ptr - send_ptr), kSendFlags);
  }
  // Zero bytes taken while some were waiting counts as failure, and so does a count above what was
  // offered, which would push send_ptr past the tail.
  if (n < 0 || (n == 0 && send_tail_ptr > send_ptr) ||
      static_cast<size_t>(n) > send_tail_ptr - send_ptr) {
    // The pointers have not moved, so the next call offers the same bytes. This test serves TLS
    // too: ssl_write asks for a retry by returning a negative value with the would-block error
    // set.
    if (n < 0 && would_block(socket_error())) return;
    if (is_https()) {
      do_ssl_close();
    } else {
      close_socket();
    }
    HTTPC_LOG(SEV_ERR, 32222, "Write operation to %s failed", m_addr);
    note_failure("Write operation to %s failed", m_addr);
    m_state = FAILED;
    return;
  }
  send_ptr += static_cast<size_t>(n);
  if (send_ptr == send_tail_ptr && data_ptr == m_post_len) {
    sent_data = true;
  } else if (send_ptr >= sizeof send_buf) {
    // The buffer is reused only after all of it has gone out, so no unsent byte is overwritten.
    send_ptr = send_tail_ptr = 0;
  }
}

// Takes at most 4095 bytes per call, leaving one for the terminator. The peer's close and any
// error other than would-block both end the answer, and finish_read judges what has arrived.
void HTTPClient::do_read() {
  do_pre();
  if (m_state != CONNECTED && m_state != SSL_CONNECTED) return;
  char buf[4096];
  ssize_t n;
  if (is_https()) {
    n = ssl_read(buf, sizeof buf - 1);
  } else {
    n = recv(m_sock, buf, static_cast<int>(sizeof buf - 1), 0);
  }
  if (n > 0 && static_cast<size_t>(n) < sizeof buf) {
    buf[n] = '\0';
    m_recv_buf->append(buf, buf + n);
    HXCLogDebug(kDebugTag, "HTTPClient: read %ld bytes from %s", static_cast<long>(n), m_addr);
    return;
  }
  if (n < 0 && would_block(socket_error())) return;
  if (is_https()) {
    do_ssl_close();
  } else {
    close_socket();
  }
  finish_read();
}

void HTTPClient::finish_read() {
  // A server that closes before the whole request was sent has failed the exchange, even if it
  // answered something.
  if (write_needed()) {
    HTTPC_LOG(SEV_ERR, 32223, "Read operation from %s failed", m_addr);
    note_failure("Read operation from %s failed", m_addr);
    m_state = FAILED;
    return;
  }
  HXCLogDebug(kDebugTag, "HTTPClient: received from %s: %s", m_addr, m_recv_buf->str());
  // An answer cut by the buffer's limit, or shorter than it declared, is no answer: the read
  // failed, and says so.
  if (m_recv_buf->flag()) {
    HTTPC_LOG(SEV_ERR, 32223, "Read operation from %s failed", m_addr);
    note_failure("Read operation from %s failed", m_addr);
    m_state = FAILED;
    return;
  }
  const char* body = blank_line();
  // Without a blank line nothing more is checked: even an empty answer ends DONE, and
  // get_response_status then gives 0.
  if (body != nullptr) {
    std::string head(m_recv_buf->str(), static_cast<size_t>(body - m_recv_buf->str()));
    for (size_t p = 0; p < head.size();) {
      size_t eol = head.find("\r\n", p);
      // The last header line has no line break, because the head stops just before the blank line.
      if (eol == std::string::npos) eol = head.size();
      if (strncasecmp(head.c_str() + p, "Content-Length:", 15) == 0) {
        unsigned long declared = strtoul(head.c_str() + p + 15, nullptr, 10);
        size_t got = m_recv_buf->size() - static_cast<size_t>(body + 4 - m_recv_buf->str());
        // With 10 declared and 7 received the exchange fails; surplus bytes are accepted. The 4
        // skipped above are the blank line's own characters.
        if (got < declared) {
          HTTPC_LOG(SEV_ERR, 32223, "Read operation from %s failed", m_addr);
          note_failure("Read operation from %s failed", m_addr);
          m_state = FAILED;
          return;
        }
      }
      p = eol + 2;
    }
  }
  m_state = DONE;
}

// Tells the poll loops whether to wait for writability, and tells finish_read whether the request
// went out whole.
bool HTTPClient::write_needed() { return !sent_data; }

// Points at the first of the four characters "\r\n\r\n": the headers end there and the body starts
// 4 further on.
const char* HTTPClient::blank_line() const {
  if (m_recv_buf->size() == 0) return nullptr;
  return strstr(m_recv_buf->str(), "\r\n\r\n");
}

char* HTTPClient::get_response_headers() {
  const char* b = blank_line();
  if (b == nullptr) return nullptr;
  size_t n = static_cast<size_t>(b - m_recv_buf->str());
  char* out = new char[n + 1];
  memcpy(out, m_recv_buf->str(), n);
  out[n] = '\0';
  return out;
}

void HTTPClient::get_response_headers(char* buffer, size_t size) {
  const char* b = blank_line();
  // Without a blank line the buffer is left untouched, so the caller should set it beforehand, as
  // get_response_status does.
  if (b == nullptr || buffer == nullptr || size == 0) return;
  size_t n = static_cast<size_t>(b - m_recv_buf->str());
  if (n > size - 1) n = size - 1;
  memcpy(buffer, m_recv_buf->str(), n);
  buffer[n] = '\0';
}

// Reads the number after the first space of the status line: "HTTP/1.1 403 Forbidden" gives 403,
// while "HTTP/1.1 2000" and "HTTP/1.1 099" give 0. The first 63 characters of the headers are
// enough for this.
int HTTPClient::get_response_status() {
  char head[64] = "";
  get_response_headers(head, sizeof head);
  if (strncmp(head, "HTTP/", 5) != 0) return 0;
  const char* space = strchr(head, ' ');
  const char* eol = strpbrk(head, "\r\n");
  // A space found only after the line's end belongs to a later header, not to the status.
  if (space == nullptr || (eol != nullptr && eol < space)) return 0;
  int status = 0;
  int digits = 0;
  for (const char* p = space + 1; *p >= '0' && *p <= '9'; ++p) {
    if (++digits > 3) return 0;
    status = status * 10 + (*p - '0');
  }
  const char after = space[1 + digits];
  const bool ends = after == ' ' || after == '\r' || after == '\0';
  return digits == 3 && ends && status >= 100 ? status : 0;
}

char* HTTPClient::get_response_data() {
  const char* b = blank_line();
  if (b == nullptr) return nullptr;
  const char* start = b + 4;
  // Measured to the buffer's end rather than with strlen, so bytes behind a zero byte in the body
  // are copied too.
  size_t n = static_cast<size_t>(m_recv_buf->end() - start);
  char* out = new char[n + 1];
  memcpy(out, start, n);
  out[n] = '\0';
  return out;
}

void HTTPClient::get_response_data(char* buffer, size_t size) {
  const char* b = blank_line();
  if (b == nullptr || buffer == nullptr || size == 0) return;
  const char* start = b + 4;
  size_t n = static_cast<size_t>(m_recv_buf->end() - start);
  if (n > size - 1) n = size - 1;
  memcpy(buffer, start, n);
  buffer[n] = '\0';
}

bool HTTPClient::blocking_rw(const char* body, int deadline_seconds) {
  if (body == nullptr) return false;
  // Zero or a negative number of seconds selects the default of 300.
  const time_t deadline = clock() + (deadline_seconds > 0 ? deadline_seconds : kDeadlineSeconds);
  set_post_data(body);
  // The connect is started before the first poll, which then waits for its outcome. If the
  // constructor already failed, this does nothing and the loop returns false at once.
  do_connect();
  for (;;) {
    if (m_state == FAILED) return false;
    if (m_state == DONE) return true;
    const time_t now = clock();
    if (now >= deadline) {
      HTTPC_LOG(SEV_ERR, 32225, "No answer from %s within %d seconds", m_addr,
                deadline_seconds > 0 ? deadline_seconds : kDeadlineSeconds);
      give_up();
      return false;
    }
    // No wait outlasts the deadline: a server that accepted and then keeps silent ends the
    // exchange when it is due, not one cycle later.
    const time_t left = deadline - now;
    // With 2 seconds left the wait is 2000 ms, with 250 left it is 5000. The deadline test above
    // guarantees at least one second.
    const int wait_ms = static_cast<int>(left < kCycleSeconds ? left : kCycleSeconds) * 1000;
    // POLLOUT is asked for only while something is unsent; an idle socket is nearly always
    // writable and would turn the wait into a busy loop.
    pollfd p{m_sock, static_cast<short>(POLLIN | (write_needed() ? POLLOUT : 0)), 0};
    int n = poll_sockets(&p, wait_ms);
    if (m_state == CONNECTING && n <= 0) {
      close_socket();
      m_state = FAILED;
      return false;
    }
    // A timeout or an interrupted wait goes round again, where the deadline is tested.
    if (n <= 0) continue;
    // Errors and hang-ups go to the read step, whose connect or receive call brings out the actual
    // result.
    if (p.revents & (POLLIN | POLLERR | POLLHUP)) do_read();
    // The state is tested again because do_read may have ended the exchange and closed the socket.
    if (m_state != FAILED && m_state != DONE && (p.revents & POLLOUT)) do_write();
  }
}

// Needs no body, since it calls do_connect directly and not through do_pre. SSL_CONNECTING counts
// as success: the TCP connection stands, and no handshake is tried.
bool HTTPClient::check_connect_only() {
  do_connect();
  if (m_state == CONNECTED || m_state == SSL_CONNECTING) {
    close_socket();
    m_state = DONE;
    return true;
  }
  if (m_state == FAILED) return false;
  pollfd p{m_sock, POLLOUT, 0};
  int n = poll_sockets(&p, kCycleSeconds * 1000);
  if (n <= 0) {
    close_socket();
    m_state = FAILED;
    return false;
  }
  // Writability says only that the connect has finished; this second call tells whether it
  // succeeded.
  do_connect();
  if (m_state == CONNECTED || m_state == SSL_CONNECTING) {
    close_socket();
    m_state = DONE;
    return true;
  }
  close_socket();
  m_state = FAILED;
  return false;
}
