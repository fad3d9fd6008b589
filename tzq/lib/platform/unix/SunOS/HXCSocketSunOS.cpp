// Look-ups, hardware addresses and blocking modes of sockets on Solaris. The hardware address
// of an IPv4 address comes from the address-resolution table; interfaces do not report theirs.
#include "lib/platform/HXCSocket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/sockio.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "lib/platform/unix/SunOS/HXCSunOSIO.h"

namespace {

// Wraps the system's reentrant look-ups, the descriptor flag calls and an address-table query in
// one set of conventions. The look-ups work in the caller's record and buffer, and answer null for
// missing ones before the system is called. The mode setters return the fcntl result and pass
// errno out through an optional pointer. The hardware address is the one result allocated here,
// and the caller frees it.
void set_err(int* err, int value) {
  if (err != nullptr) *err = value;
}

// A new[] empty text.
char* empty_text() { return new char[1]{'\0'}; }

}  // namespace

// Solaris keeps O_NDELAY (reads of nothing give 0) apart from O_NONBLOCK (they give EAGAIN):
// both are set and both cleared, whichever of them another caller may have set.
int HXCSocketSetNonBlock(int sock, int* err) {
  int rc = fcntl(sock, F_SETFL, O_NONBLOCK | O_NDELAY);
  set_err(err, rc < 0 ? errno : 0);
  return rc;
}

int HXCSocketSetBlock(int sock, int* err) {
  int flags = fcntl(sock, F_GETFL);
  if (flags < 0) {
    set_err(err, errno);
    return -1;
  }
  // Only the two non-blocking bits are taken out of the flags just read, so the others stay as
  // they were.
  int rc = fcntl(sock, F_SETFL, flags & ~(O_NONBLOCK | O_NDELAY));
  if (rc < 0) set_err(err, errno);
  return rc;
}

struct hostent* HXCGetHostByName(const char* name, struct hostent* result, char* buf, int buflen,
                                 int* herr) {
  // This stands as the error when the arguments are refused and the system look-up is not made.
  int h = NO_RECOVERY;
  struct hostent* found = nullptr;
  if (name != nullptr && result != nullptr && buf != nullptr && buflen > 0)
    found = gethostbyname_r(name, result, buf, buflen, &h);
  if (herr != nullptr) *herr = found != nullptr ? 0 : h;
  return found;
}

struct hostent* HXCGetHostByAddr(const void* addr, socklen_t len, int family,
                                 struct hostent* result, char* buf, int buflen, int* herr) {
  int h = NO_RECOVERY;
  struct hostent* found = nullptr;
  if (addr != nullptr && result != nullptr && buf != nullptr && buflen > 0)
    found = gethostbyaddr_r(static_cast<const char*>(addr), static_cast<int>(len), family, result,
                            buf, buflen, &h);
  if (herr != nullptr) *herr = found != nullptr ? 0 : h;
  return found;
}

struct servent* HXCGetServByName(const char* name, const char* proto, struct servent* result,
                                 char* buf, int buflen) {
  if (name == nullptr || result == nullptr || buf == nullptr || buflen <= 0) return nullptr;
  return getservbyname_r(name, proto, result, buf, buflen);
}

struct protoent* HXCGetProtoByName(const char* name, struct protoent* result, char* buf,
                                   int buflen) {
  if (name == nullptr || result == nullptr || buf == nullptr || buflen <= 0) return nullptr;
  return getprotobyname_r(name, result, buf, buflen);
}

char* HXCGetMacAddress(int /*sock*/, const char* /*ifname*/) { return nullptr; }

void HXCGetHWAddrForIP(const char* ip, char** hwaddr) {
  // With a null argument nothing is stored. On the other paths *hwaddr receives a new[] text,
  // empty on failure, which the caller releases with delete[].
  if (ip == nullptr || hwaddr == nullptr) return;
  // The socket is not connected to anything; it only carries the ioctl.
  int sock = socket(AF_INET, SOCK_STREAM, 0);
  if (sock < 0) {
    *hwaddr = empty_text();
    return;
  }
  struct arpreq req;
  memset(&req, 0, sizeof req);
  auto* sin = reinterpret_cast<struct sockaddr_in*>(&req.arp_pa);
  sin->sin_family = AF_INET;
  // An address that does not parse ends the condition before the table is asked.
  if (inet_pton(AF_INET, ip, &sin->sin_addr) != 1 ||
      hxc_sunos_ioctl(sock, SIOCGARP, &req) != 0) {
    close(sock);
    *hwaddr = empty_text();
    return;
  }
  close(sock);
  // Unsigned bytes keep %02x at two digits; a signed 0x8b would widen and print as ffffff8b.
  const auto* b = reinterpret_cast<const unsigned char*>(req.arp_ha.sa_data);
  // 17 characters and the terminator make 18 bytes.
  constexpr size_t kTextSize = sizeof "00:00:00:00:00:00";
  *hwaddr = new char[kTextSize];
  snprintf(*hwaddr, kTextSize, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4],
           b[5]);
}
