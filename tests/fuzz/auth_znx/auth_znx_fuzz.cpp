// Plays the port exchange with arbitrary bytes. The input is
//   [flags][service id length][service id][address length][address][what the exchange sends]
// (flags: bit 0 a blocking socket, bit 1 a reply asked for, bit 2 a definite time-out). The
// client, handed one end of a socket pair, must write exactly its request for the service id
// (cut at a NUL and at 128 bytes) and return 0 when a reply was asked for and at least one byte
// came, or -1 with a documented errno, well within its time-out. Filling an address from the
// text returns 0 or -1 with a documented errno, and a numeric address comes back as it was.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "znx_c/znx_c.h"

namespace {

void fail(const char* what, const std::string& detail = "") {
  fprintf(stderr, "auth_znx: %s %s\n", what, detail.c_str());
  abort();
}

struct Reader {
  const uint8_t* p;
  size_t n;
  size_t i = 0;
  std::string take(size_t len) {
    if (len > n - i) len = n - i;
    std::string s(reinterpret_cast<const char*>(p + i), len);
    i += len;
    return s;
  }
  uint8_t byte() { return i < n ? p[i++] : 0; }
};

double now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

void check_address(const std::string& text, const std::string& sid) {
  znx_inet_addr_storage_t a;
  memset(&a, 0x5a, sizeof a);
  errno = 0;
  int rc = znxSetAddrEx(&a, text.c_str(), 1556, sid.c_str());
  if (rc != 0 && rc != -1) fail("undocumented result of znxSetAddrEx");
  if (rc == -1 && errno != ENETUNREACH && errno != EINVAL)
    fail("undocumented errno of znxSetAddrEx", strerror(errno));
  if (rc != 0) return;
  if (strnlen(a.service_id, ZNX_SERVICE_ID_LEN) > ZNX_SERVICE_ID_LEN) fail("service id overran");
  if (strncmp(a.service_id, sid.c_str(), ZNX_SERVICE_ID_LEN) != 0) fail("service id changed");
  // A numeric address is kept as written.
  unsigned char bin[16];
  char back[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET, text.c_str(), bin) == 1) {
    auto* in = reinterpret_cast<sockaddr_in*>(&a.addr);
    if (in->sin_family != AF_INET || ntohs(in->sin_port) != 1556 ||
        memcmp(&in->sin_addr, bin, 4) != 0)
      fail("numeric IPv4 address changed", text);
  } else if (inet_pton(AF_INET6, text.c_str(), bin) == 1) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.addr);
    if (in6->sin6_family != AF_INET6 || ntohs(in6->sin6_port) != 1556 ||
        memcmp(&in6->sin6_addr, bin, 16) != 0)
      fail("numeric IPv6 address changed", inet_ntop(AF_INET6, bin, back, sizeof back));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Names are resolved when an address is filled in: in a network namespace of its own (where
  // the target may make one) each lookup fails at once instead of waiting on a name server.
  (void)unshare(CLONE_NEWNET);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader r{data, size};
  const uint8_t flags = r.byte();
  const std::string sid_raw = r.take(r.byte());
  const std::string addr = r.take(r.byte());
  const std::string answer = r.take(size);
  const bool blocking = flags & 1, reply = flags & 2, definite = flags & 4;

  const std::string sid = sid_raw.substr(0, sid_raw.find('\0'));
  check_address(addr.substr(0, addr.find('\0')), sid);

  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) fail("no socket pair");
  if (!answer.empty() && write(sv[1], answer.data(), answer.size()) != ssize_t(answer.size()))
    fail("the socket pair does not take the answer");
  shutdown(sv[1], SHUT_WR);
  if (!blocking) fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);

  znx_socket_t s = nullptr;
  if (znxAllocSocket(&s) != 0) fail("no handle");
  znxSetSocketHandle(s, sv[0], blocking ? 1 : 0);
  znx_inet_addr_storage_t remote{};
  memcpy(remote.service_id, sid_raw.data(), sid_raw.size() < ZNX_SERVICE_ID_LEN ? sid_raw.size()
                                                                              : ZNX_SERVICE_ID_LEN);
  auto* in = reinterpret_cast<sockaddr_in*>(&remote.addr);
  in->sin_family = AF_INET;
  in->sin_port = htons(1556);
  in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  znx_timeout_t timeout = definite ? znx_timeout_t{2, 0} : znx_timeout_t{0, 0};

  const double start = now();
  errno = 0;
  int rc = znxConnectEx(s, &remote, reply ? 1 : 0, timeout);
  const int err = errno;
  // The exchange's side is closed: nothing can keep the client waiting.
  if (now() - start > 1.5) fail("the client waited on a closed exchange");
  const std::string id = std::string(remote.service_id, strnlen(remote.service_id,
                                                                ZNX_SERVICE_ID_LEN));
  if (id.empty()) {
    if (rc != -1 || err != EINVAL) fail("an empty service id was not refused");
  } else if (rc == 0) {
    if (reply && answer.empty()) fail("no answer taken for an acknowledgement");
  } else if (rc == -1) {
    if (!(reply && answer.empty() && err == ECONNRESET)) fail("a request failed", strerror(err));
  } else {
    fail("undocumented result of znxConnectEx");
  }
  // What went to the exchange is the request and nothing else.
  if (!id.empty()) {
    std::string sent;
    char buf[512];
    fcntl(sv[1], F_SETFL, fcntl(sv[1], F_GETFL) | O_NONBLOCK);
    ssize_t n;
    while ((n = read(sv[1], buf, sizeof buf)) > 0) sent.append(buf, size_t(n));
    const std::string want = std::string("ack=") + (reply ? "1" : "0") + "\nextension=" + id + "\n\n";
    if (sent != want) fail("the request differs", sent);
  }
  znxFree(s);
  close(sv[0]);
  close(sv[1]);
  return 0;
}
