// Socket addresses as text (see v6sock.h), apart from the listening sockets so that every tree
// that logs a peer's address builds it.
#include "lib/ehttpd/v6sock.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#endif

#include "lib/platform/NetUtils.h"

const char* v6inet_ntop(const struct sockaddr* sa, char* buf, size_t size) {
  if (sa == nullptr) return nullptr;
  socklen_t n = static_cast<socklen_t>(size);
  if (sa->sa_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr)) {
      return NetUtils::inet_ntop4(sin6->sin6_addr.s6_addr + 12, buf, n);
    }
  } else if (sa->sa_family != AF_INET) {
    return nullptr;
  }
  return NetUtils::inet_ntop(sa, buf, n);
}
