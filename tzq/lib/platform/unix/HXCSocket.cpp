// Socket wrappers, look-ups and local addresses on Unix.
#include "lib/platform/HXCSocket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "lib/platform/NetUtils.h"
#include "lib/primitives/HXCString.h"
#include "lib/primitives/VList.h"

namespace {

// Callers may pass null when they do not want the error code.
void set_err(int* err, int value) {
  if (err != nullptr) *err = value;
}

// Stores errno for a negative result and 0 otherwise, so the wrappers built on it also clear an
// old error. The system call is evaluated as the argument, right before errno is read; nothing may
// be put between the two.
int with_err(int rc, int* err) {
  set_err(err, rc < 0 ? errno : 0);
  return rc;
}

// Copies at most max characters and adds the terminator, so the text may be unterminated if it has
// at least max readable bytes. The caller owns the result and frees it with delete[].
char* copy_text(const char* text, size_t max) {
  size_t n = strnlen(text, max);
  char* out = new char[n + 1];
  memcpy(out, text, n);
  out[n] = '\0';
  return out;
}

}  // namespace

int HXCSocketInit() { return 0; }
int HXCSocketCleanup() { return 0; }

int HXCSocketOpen(int family, int type, int protocol, int* err) {
  return with_err(socket(family, type, protocol), err);
}

// Sets the caller's variable to -1, so a second close does nothing and cannot hit a descriptor
// that has since been reused.
void HXCSocketClose(int* sock) {
  if (sock == nullptr) return;
  if (*sock >= 0) close(*sock);
  *sock = -1;
}

int HXCSocketShutdown(int sock, int how) { return shutdown(sock, how); }

int HXCSocketAccept(int sock, int* err) { return with_err(accept(sock, nullptr, nullptr), err); }

int HXCSocketSetCloExec(int sock, int* err) {
  return with_err(fcntl(sock, F_SETFD, FD_CLOEXEC), err);
}

#if !defined(HXC_SUNOS)  // Solaris has two non-blocking flags
// Replaces the status flags instead of adding to them: a socket that had O_APPEND loses it.
// HXCSocketSetBlock, in contrast, reads the flags first and clears just the one.
int HXCSocketSetNonBlock(int sock, int* err) {
  return with_err(fcntl(sock, F_SETFL, O_NONBLOCK), err);
}

int HXCSocketSetBlock(int sock, int* err) {
  int flags = fcntl(sock, F_GETFL);
  if (flags < 0) {
    set_err(err, errno);
    return -1;
  }
  int rc = fcntl(sock, F_SETFL, flags & ~O_NONBLOCK);
  // Unlike with_err, this leaves err untouched on success, so callers must go by the return value.
  if (rc < 0) set_err(err, errno);
  return rc;
}
#endif

// Meaningful only straight after a failed call, before anything else can change errno.
int HXCSocketError() { return errno; }

int HXCSockSelect(int count, fd_set* rd, fd_set* wr, fd_set* ex, struct timeval* timeout) {
  return select(count, rd, wr, ex, timeout);
}

ssize_t HXCSockRecvFrom(int sock, void* buf, size_t len, int flags, struct sockaddr* from,
                        socklen_t fromlen) {
  // The length is passed by value, so the caller does not learn the size of the sender's address
  // and has to go by its family. Without an address buffer the length pointer must be null too.
  return recvfrom(sock, buf, len, flags, from, from != nullptr ? &fromlen : nullptr);
}

ssize_t HXCSockSendTo(int sock, const void* buf, size_t len, int flags,
                      const struct sockaddr* to, socklen_t tolen) {
  return sendto(sock, buf, len, flags, to, tolen);
}

int HXCSetSockOpt(int sock, int level, int option, const void* value, socklen_t len) {
  return setsockopt(sock, level, option, value, len);
}

int HXCGetSockOpt(int sock, int level, int option, void* value, socklen_t* len) {
  return getsockopt(sock, level, option, value, len);
}

// Returns 1 for equal addresses and 0 otherwise. Ports are ignored, and families other than the
// two handled here compare as different even when identical. The full storage type is needed
// because an IPv6 address does not fit in a plain sockaddr.
int HXCSocketCompareHost(struct sockaddr_storage a, struct sockaddr_storage b) {
  if (a.ss_family != b.ss_family) return 0;
  if (a.ss_family == AF_INET) {
    const auto* x = reinterpret_cast<const struct sockaddr_in*>(&a);
    const auto* y = reinterpret_cast<const struct sockaddr_in*>(&b);
    return memcmp(&x->sin_addr, &y->sin_addr, sizeof x->sin_addr) == 0 ? 1 : 0;
  }
  if (a.ss_family == AF_INET6) {
    const auto* x = reinterpret_cast<const struct sockaddr_in6*>(&a);
    const auto* y = reinterpret_cast<const struct sockaddr_in6*>(&b);
    return memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr) == 0 ? 1 : 0;
  }
  return 0;
}

#if !defined(HXC_SUNOS)  // Solaris look-ups have shapes of their own
struct hostent* HXCGetHostByName(const char* name, struct hostent* result, char* buf, int buflen,
                                 int* herr) {
  struct hostent* found = nullptr;
  int h = 0;
  // The argument checks come first and short-circuit, so the look-up never sees a null buffer or a
  // negative size turned into a huge one. The strings and lists of the result live in buf, which
  // must outlive it.
  if (name == nullptr || result == nullptr || buf == nullptr || buflen <= 0 ||
      gethostbyname_r(name, result, buf, static_cast<size_t>(buflen), &found, &h) != 0) {
    found = nullptr;
    // Rejected arguments leave h at 0, which would read as success; NO_RECOVERY keeps herr
    // non-zero whenever the look-up failed.
    if (h == 0) h = NO_RECOVERY;
  }
  if (herr != nullptr) *herr = found != nullptr ? 0 : h;
  return found;
}

struct hostent* HXCGetHostByAddr(const void* addr, socklen_t len, int family,
                                 struct hostent* result, char* buf, int buflen, int* herr) {
  struct hostent* found = nullptr;
  int h = 0;
  if (addr == nullptr || result == nullptr || buf == nullptr || buflen <= 0 ||
      gethostbyaddr_r(addr, len, family, result, buf, static_cast<size_t>(buflen), &found, &h) !=
          0) {
    found = nullptr;
    // Same rule as in HXCGetHostByName: a null result must come with a non-zero herr.
    if (h == 0) h = NO_RECOVERY;
  }
  if (herr != nullptr) *herr = found != nullptr ? 0 : h;
  return found;
}

struct servent* HXCGetServByName(const char* name, const char* proto, struct servent* /*result*/,
                                 char* /*buf*/, int /*buflen*/) {
  // The result is the library's own storage, not the caller's buffer: it must not be freed, and a
  // later look-up may overwrite it.
  return getservbyname(name, proto);
}

struct protoent* HXCGetProtoByName(const char* name, struct protoent* /*result*/, char* /*buf*/,
                                   int /*buflen*/) {
  return getprotobyname(name);
}
#endif

int HXCInet_PtoN(int family, const char* text, void* out) { return inet_pton(family, text, out); }

const char* HXCInet_NtoP(int family, const void* addr, char* out, socklen_t size) {
  return inet_ntop(family, addr, out, size);
}

int HXCIsLocalIP(const char* ip, int family) {
  if (ip == nullptr) return 0;
  // Large enough for either family; an IPv4 address uses the first 4 bytes, in network order like
  // the interface addresses it is compared with.
  unsigned char want[16];
  if (family == AF_INET) {
    struct in_addr a;
    // This parser also takes short forms: "127.1" is read as 127.0.0.1.
    if (inet_aton(ip, &a) == 0) return 0;  // the dotted-quad parser, as the text is read
    memcpy(want, &a, 4);
  } else if (family == AF_INET6) {
    if (inet_pton(AF_INET6, ip, want) != 1) return 0;
  } else {
    return 0;
  }
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return 0;
  int found = 0;
  for (struct ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
    // An interface without an address has a null ifa_addr, so that test must come first.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != family) continue;
    if (family == AF_INET) {
      const auto* sin = reinterpret_cast<const struct sockaddr_in*>(i->ifa_addr);
      found = memcmp(&sin->sin_addr, want, 4) == 0;
    } else {
      const auto* sin6 = reinterpret_cast<const struct sockaddr_in6*>(i->ifa_addr);
      found = memcmp(&sin6->sin6_addr, want, 16) == 0;
    }
  }
  freeifaddrs(list);
  return found ? 1 : 0;
}

#if !defined(HXC_SUNOS)  // Solaris reads the address-resolution table
char* HXCGetMacAddress(int sock, const char* ifname) {
  // Strictly shorter than IFNAMSIZ, so that the terminator copied below still fits.
  if (ifname == nullptr || strlen(ifname) >= IFNAMSIZ) return nullptr;
  struct ifreq req {};
  memcpy(req.ifr_name, ifname, strlen(ifname) + 1);
  if (ioctl(sock, SIOCGIFHWADDR, &req) != 0) return nullptr;
  // Reading the bytes as unsigned matters for the format: as a signed char, 0xff would print as
  // ffffffff and not ff.
  const auto* b = reinterpret_cast<const unsigned char*>(req.ifr_hwaddr.sa_data);
  char text[32];
  // Six pairs and five colons make 17 characters, well within the buffer. The caller frees the
  // copy with delete[].
  snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4],
           b[5]);
  return copy_text(text, sizeof text);
}

void HXCGetHWAddrForIP(const char* ip, char** hwaddr) {
  if (hwaddr == nullptr) return;
  *hwaddr = nullptr;
  VList* list = ip != nullptr ? NetUtils::get_ifc_details(AF_INET) : nullptr;
  if (list != nullptr) {
    for (VElem* e = list->head(); e != nullptr; e = e->next()) {
      auto* rec = static_cast<ifc_info_t*>(e->getptr());
      // The first matching record wins, but the loop goes on to the end because it also has to
      // delete the remaining records.
      if (*hwaddr == nullptr && strcmp(rec->ipaddress, ip) == 0) {
        *hwaddr = copy_text(rec->hwaddr, 256);
      }
      delete rec;
    }
    delete list;
  }
  // With a non-null hwaddr the caller gets a string to free in either case; a single space means
  // that no address was found.
  if (*hwaddr == nullptr) *hwaddr = copy_text(" ", 1);
}
#endif

// Despite its name this gives the host name as gethostname reports it, cut to 254 characters. It
// returns null if the call fails or the name is empty; otherwise the caller frees the result with
// delete[].
char* HXCGetDomainName() {
  char name[256] = "";
  if (gethostname(name, sizeof name) != 0) return nullptr;
  // A name that was cut to fit may come back without a terminator.
  name[sizeof name - 1] = '\0';
  if (name[0] == '\0') return nullptr;
  return copy_text(name, 254);
}
