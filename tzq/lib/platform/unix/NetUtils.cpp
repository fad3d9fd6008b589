// Address texts, look-ups, interfaces and local addresses.
#include "lib/platform/NetUtils.h"

#include <errno.h>
#include <string.h>
#ifndef _WIN32
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <strings.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstring>
#include <string>

#include "lib/platform/HXCSocket.h"
#include "lib/platform/NetInterfaces.h"
#include "lib/primitives/BigEndian.h"
#include "lib/primitives/HXCString.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/TZQMsgStruct.h"
#include "lib/primitives/VList.h"

namespace {

// The copy comes from new[] and includes the terminator.
char* copy_text(const char* text) {
  size_t n = strlen(text);
  char* out = new char[n + 1];
  memcpy(out, text, n + 1);
  return out;
}

// The address of an IPv4 or IPv6 socket address, or null.
const void* host_bytes(const struct sockaddr* sa) {
  if (sa == nullptr) return nullptr;
  if (sa->sa_family == AF_INET) return &reinterpret_cast<const struct sockaddr_in*>(sa)->sin_addr;
  if (sa->sa_family == AF_INET6) {
    return &reinterpret_cast<const struct sockaddr_in6*>(sa)->sin6_addr;
  }
  return nullptr;
}

// Expects IPv4 or IPv6: any other family would be read as IPv6, so callers check host_bytes first.
unsigned port_of(const struct sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    return ntohs(reinterpret_cast<const struct sockaddr_in*>(sa)->sin_port);
  }
  return ntohs(reinterpret_cast<const struct sockaddr_in6*>(sa)->sin6_port);
}

// Deletes the ifc_info_t records before the list, casting back to the real type because the list
// holds them as void pointers. Null is accepted.
void delete_records(VList* list) {
  if (list == nullptr) return;
  for (VElem* e = list->head(); e != nullptr; e = e->next()) {
    delete static_cast<ifc_info_t*>(e->getptr());
  }
  delete list;
}

}  // namespace

// 1500 ms becomes 1 s and 500000 us. A null tv is ignored.
void NetUtils::timeval_from_milliseconds(struct timeval* tv, int ms) {
  if (tv == nullptr) return;
  // -1 is not converted but stands for a wait of one hour.
  if (ms == -1) {
    tv->tv_sec = 3600;
    tv->tv_usec = 0;
    return;
  }
  tv->tv_sec = ms / 1000;
  tv->tv_usec = (ms % 1000) * 1000;
}

// The codes run from 0 down to -26, and the negated code is the index: -4 gives
// "NET_ERR_TIMEDOUT". The texts are static and must not be freed.
const char* NetUtils::net_error_str(int code) {
  static const char* const names[] = {
      "NET_SUCCESS",
      "NET_ERR_OPEN",
      "NET_ERR_SEND",
      "NET_ERR_RECV",
      "NET_ERR_TIMEDOUT",
      "NET_ERR_EXITED",
      "NET_ERR_CLOSED",
      "ERR_SERV",
      "ERR_INVALID",
      "ERR_GENERIC",
      "ERR_UNSUPPORTED",
      "NET_ERR_OPEN_HOST_LOOKUP_FAILED",
      "NET_ERR_OPEN_SRC_HOST_LOOKUP_FAILED",
      "NET_ERR_OPEN_CONNECT_FAILED",
      "NET_ERR_CONNECT",
      "NET_ERR_SEC_HANDSHAKE_FAILED",
      "NET_ERR_SEC_AUTH_FAILED",
      "NET_ERR_SEC_PASSWD_REQD",
      "NET_ERR_SEC_INVALID_USER",
      "NET_ERR_SEC_CONNECT_FAILED",
      "NET_ERR_SEC_INIT_FAILED",
      "NET_ERR_SEC_TRUST_FAILED",
      "NET_ERR_SEC_PROMPT_DETAILS",
      "NET_ERR_PROTOCOL_MISMATCH",
      "NET_ERR_BUFLEN",
      "NET_ERR_SEC_CLOCK_SKEW",
      "NET_ERR_VERSION_MISMATCH",
  };
  // The bound must follow the table: 27 names, so -27 is the first code past the end. A new name
  // needs it moved by one.
  if (code > 0 || code <= -27) return "NET_ERR_UNKNOWN";
  return names[-code];
}

// Returns a list the caller releases with freeaddrinfo, or null. *err receives the getaddrinfo
// code, which is not an errno value, or 0 on success.
struct addrinfo* NetUtils::get_addr_info(const char* host, int family, const char* service,
                                         int* err, int flags) {
  struct addrinfo hints {};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  // -1 means no flags, the same as 0.
  hints.ai_flags = flags == -1 ? 0 : flags;
  struct addrinfo* result = nullptr;
  int rc = getaddrinfo(host, service, &hints, &result);
  if (rc != 0) {
    if (err != nullptr) *err = rc;
    return nullptr;
  }
  if (err != nullptr) *err = 0;
  return result;
}

// Finds the address inside the structure and passes it to the overload that takes a family. Null
// or another family gives null without setting errno.
const char* NetUtils::inet_ntop(const struct sockaddr* sa, char* out, socklen_t size) {
  const void* bytes = host_bytes(sa);
  if (bytes == nullptr) return nullptr;
  return inet_ntop(sa->sa_family, bytes, out, size);
}

const char* NetUtils::inet_ntop(int family, const void* addr, char* out, socklen_t size) {
  if (family == AF_INET) return inet_ntop4(static_cast<const u8*>(addr), out, size);
  if (family == AF_INET6) return inet_ntop6(static_cast<const u8*>(addr), out, size);
  errno = EAFNOSUPPORT;
  return nullptr;
}

const char* NetUtils::inet_ntop4(const u8* addr, char* out, socklen_t size) {
  char text[sizeof "255.255.255.255"];
  int n = snprintf(text, sizeof text, "%u.%u.%u.%u", addr[0], addr[1], addr[2], addr[3]);
  if (out == nullptr || n < 0 || static_cast<socklen_t>(n) + 1 > size) {
    errno = ENOSPC;
    return nullptr;
  }
  memcpy(out, text, static_cast<size_t>(n) + 1);
  return out;
}

// Builds the text in a local buffer and copies it when complete, so out is untouched on failure.
// Groups are lower-case hex without leading zeros, and the longest zero run becomes "::", so
// 2001:db8:0:0:0:0:0:1 gives "2001:db8::1".
const char* NetUtils::inet_ntop6(const u8* addr, char* out, socklen_t size) {
  unsigned words[8];
  // The bytes are in network order, so the first of a pair is the high half of the group.
  for (int i = 0; i < 8; ++i) words[i] = static_cast<unsigned>(addr[2 * i]) << 8 | addr[2 * i + 1];

  // The longest run of zero groups (the first of equal runs); a single group stays.
  int best_base = -1, best_len = 0, cur_base = -1, cur_len = 0;
  for (int i = 0; i < 8; ++i) {
    if (words[i] == 0) {
      if (cur_base < 0) {
        cur_base = i;
        cur_len = 1;
      } else {
        ++cur_len;
      }
    } else if (cur_base >= 0) {
      if (best_base < 0 || cur_len > best_len) {
        best_base = cur_base;
        best_len = cur_len;
      }
      cur_base = -1;
    }
  }
  // A run reaching the last group has no non-zero group after it to close it in the loop, so it is
  // compared here.
  if (cur_base >= 0 && (best_base < 0 || cur_len > best_len)) {
    best_base = cur_base;
    best_len = cur_len;
  }
  if (best_base >= 0 && best_len < 2) best_base = -1;

  char text[sizeof "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255"];
  char* tp = text;
  for (int i = 0; i < 8; ++i) {
    if (best_base >= 0 && i >= best_base && i < best_base + best_len) {
      // Writes one colon for the whole run. The second comes from the separator of the next group,
      // or from the check after the loop when the run ends the address, as in "fe80::".
      if (i == best_base) *tp++ = ':';
      continue;
    }
    if (i != 0) *tp++ = ':';
    // An embedded IPv4 address: ::a.b.c.d or ::ffff:a.b.c.d.
    if (i == 6 && best_base == 0 && (best_len == 6 || (best_len == 5 && words[5] == 0xffff))) {
      if (inet_ntop4(addr + 12, tp, static_cast<socklen_t>(sizeof text - (tp - text))) ==
          nullptr) {
        return nullptr;
      }
      tp += strlen(tp);
      break;
    }
    tp += snprintf(tp, sizeof text - static_cast<size_t>(tp - text), "%x", words[i]);
  }
  if (best_base >= 0 && best_base + best_len == 8) *tp++ = ':';
  *tp++ = '\0';
  // tp is already past the terminator, so the difference is the full size needed.
  if (out == nullptr || static_cast<socklen_t>(tp - text) > size) {
    errno = ENOSPC;
    return nullptr;
  }
  memcpy(out, text, static_cast<size_t>(tp - text));
  return out;
}

// Returns 1 for a valid text, 0 for an invalid one and -1 for an unsupported family, with errno
// set in the last case alone.
int NetUtils::inet_pton(int family, const char* text, void* out) {
  if (family == AF_INET) return inet_pton4(text, static_cast<u8*>(out));
  if (family == AF_INET6) return inet_pton6(text, static_cast<u8*>(out));
  errno = EAFNOSUPPORT;
  return -1;
}

int NetUtils::inet_pton4(const char* text, u8* out) {
  if (text == nullptr || out == nullptr) return 0;
  u8 tmp[4];
  u8* tp = tmp;
  *tp = 0;
  int octets = 0;
  bool saw_digit = false;
  for (const char* p = text; *p != '\0'; ++p) {
    char ch = *p;
    if (ch >= '0' && ch <= '9') {
      unsigned value = *tp * 10u + static_cast<unsigned>(ch - '0');
      if (value > 255) return 0;
      *tp = static_cast<u8>(value);
      // A part is counted at its first digit, so "1..2" fails at the second dot, which has no
      // digit before it.
      if (!saw_digit) {
        if (++octets > 4) return 0;
        saw_digit = true;
      }
    } else if (ch == '.' && saw_digit) {
      // A dot after the fourth part is refused here, before tp could step past tmp.
      if (octets == 4) return 0;
      *++tp = 0;
      saw_digit = false;
    } else {
      return 0;
    }
  }
  // Catches texts that end early, such as "1.2.3" or "1.2.3.".
  if (octets < 4) return 0;
  memcpy(out, tmp, 4);
  return 1;
}

int HXCInetPton4Blanks(const char* text, void* out) {
  if (text == nullptr || out == nullptr) return 0;
  size_t n = strlen(text);
  while (n > 0 && strchr(" \t\n\v\f\r", text[n - 1]) != nullptr) --n;
  const std::string address(text, n);
  u8 bytes[4];
  if (NetUtils::inet_pton4(address.c_str(), bytes) != 1) return 0;
  memcpy(out, bytes, sizeof bytes);
  return 1;
}

// Collects groups in tmp from the left and remembers where "::" stood; the groups after it are
// moved to the end once the text is read. out is written only when exactly 16 bytes result.
int NetUtils::inet_pton6(const char* text, u8* out) {
  if (text == nullptr || out == nullptr) return 0;
  // The digits appear twice, with lower-case and upper-case letters, so the position modulo 16 is
  // the value in either case.
  static const char hex[] = "0123456789abcdef0123456789ABCDEF";
  u8 tmp[16] = {};
  u8* tp = tmp;
  u8* const endp = tmp + 16;
  u8* colonp = nullptr;
  const char* p = text;
  // Steps over the first colon of a leading "::", so the loop meets the second one with no digits
  // seen and records the compression point.
  if (*p == ':' && *++p != ':') return 0;  // a leading ':' must be "::"
  const char* curtok = p;
  bool saw_xdigit = false;
  unsigned val = 0;
  for (char ch; (ch = *p++) != '\0';) {
    const char* pch = strchr(hex, ch);
    if (pch != nullptr && ch != '\0') {
      val = val << 4 | static_cast<unsigned>((pch - hex) % 16);
      if (val > 0xffff) return 0;
      saw_xdigit = true;
      continue;
    }
    if (ch == ':') {
      // Remembers the start of the next group, because a dot shows only later that the digits were
      // an IPv4 part and must be read again as decimal.
      curtok = p;
      if (!saw_xdigit) {
        if (colonp != nullptr) return 0;  // a second compression point
        // A colon with no digits before it is the second of "::". The position is kept; no bytes
        // are stored yet.
        colonp = tp;
        continue;
      }
      if (*p == '\0') return 0;  // a trailing single ':'
      if (tp + 2 > endp) return 0;
      *tp++ = static_cast<u8>(val >> 8);
      *tp++ = static_cast<u8>(val);
      saw_xdigit = false;
      val = 0;
      continue;
    }
    // inet_pton4 reads from the group's start to the end of the text, so whatever follows the
    // address makes it fail. Clearing saw_xdigit keeps the digits already read as hex from being
    // stored below as another group.
    if (ch == '.' && tp + 4 <= endp && inet_pton4(curtok, tp) > 0) {
      tp += 4;
      saw_xdigit = false;
      break;  // the IPv4 part ends the text
    }
    return 0;
  }
  // The last group has no colon after it and is stored here.
  if (saw_xdigit) {
    if (tp + 2 > endp) return 0;
    *tp++ = static_cast<u8>(val >> 8);
    *tp++ = static_cast<u8>(val);
  }
  if (colonp != nullptr) {
    // Move the groups after the compression point to the end.
    const long n = tp - colonp;
    // With 16 bytes already filled, "::" would stand for no group at all, and such a text is
    // refused.
    if (tp == endp) return 0;
    // Goes from the back so that overlapping bytes are moved before they are overwritten. For
    // "fe80::1", tmp holds fe 80 00 01 and n is 2: 00 01 goes to bytes 14 and 15, and its old
    // place is cleared.
    for (long i = 1; i <= n; ++i) {
      endp[-i] = colonp[n - i];
      colonp[n - i] = 0;
    }
    tp = endp;
  }
  // Without "::" the text must have supplied all 16 bytes; "1:2:3" stops here.
  if (tp != endp) return 0;
  memcpy(out, tmp, 16);
  return 1;
}

#ifndef _WIN32
// The listing over getifaddrs (Windows: windows/NetInterfaces.cpp).
bool list_interface_addresses(int family, VList* list) {
  // The socket only serves the hardware-address queries of IPv4 interfaces.
  int sock = family == AF_INET ? socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0) : -1;
  if (family == AF_INET && sock < 0) return false;
  struct ifaddrs* addrs = nullptr;
  if (getifaddrs(&addrs) != 0) {
    if (sock >= 0) close(sock);
    return false;
  }
  for (struct ifaddrs* i = addrs; i != nullptr; i = i->ifa_next) {
    // Entries may have no address, and those of other families are skipped. An interface with two
    // addresses of the family gives two records of the same name.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != family) continue;
    auto* rec = new ifc_info_t();
    hxcstrlcpy(rec->ifname, i->ifa_name, sizeof rec->ifname);
    NetUtils::inet_ntop(i->ifa_addr, rec->ipaddress, sizeof rec->ipaddress);
    const unsigned flags = i->ifa_flags;
    rec->is_up = (flags & IFF_UP) != 0;
    rec->is_loopback = (flags & IFF_LOOPBACK) != 0;
    rec->is_point_to_point = (flags & IFF_POINTOPOINT) != 0;
    rec->is_mcast_capable = (flags & IFF_MULTICAST) != 0;
    if (i->ifa_netmask != nullptr) {
      NetUtils::inet_ntop(i->ifa_netmask, rec->subnetmask, sizeof rec->subnetmask);
    }
    // The broadcast address is read only under its flag, since on Linux the same field holds the
    // peer's address for point-to-point links.
    if ((flags & IFF_BROADCAST) != 0 && i->ifa_broadaddr != nullptr &&
        i->ifa_broadaddr->sa_family == family) {
      rec->is_bcast_address_valid = true;
      NetUtils::inet_ntop(i->ifa_broadaddr, rec->broadcastaddr, sizeof rec->broadcastaddr);
    }
    if (family == AF_INET) {
      if (char* hw = HXCGetMacAddress(sock, i->ifa_name)) {
        hxcstrlcpy(rec->hwaddr, hw, sizeof rec->hwaddr);
        // The text from HXCGetMacAddress belongs to this function; it has been copied into the
        // record.
        delete[] hw;
      }
    }
    list->append(static_cast<void*>(rec), 1);
  }
  freeifaddrs(addrs);
  if (sock >= 0) close(sock);
  return true;
}
#endif

// Null covers an unsupported family, a failed listing and an empty one, so a returned list has at
// least one record.
VList* NetUtils::get_ifc_details(int family) {
  if (family != AF_INET && family != AF_INET6) return nullptr;
  VList* list = new VList();
  if (!list_interface_addresses(family, list) || list->count() == 0) {
    delete_records(list);
    return nullptr;
  }
  return list;
}

// Returns distinct address texts in the order of the interfaces. Unlike get_ifc_details, an
// unsupported family or no address yields an empty list, and null means the listing failed.
VList* NetUtils::get_ip_addresses(int family, bool active_only) {
  if (family != AF_INET && family != AF_INET6) return new VList();
  VList* details = new VList();
  if (!list_interface_addresses(family, details)) {
    // No address of the family is an empty answer; a failed listing is none.
    delete_records(details);
    return nullptr;
  }
  VList* out = new VList();
  NVList seen;
  for (VElem* e = details->head(); e != nullptr; e = e->next()) {
    const auto* rec = static_cast<const ifc_info_t*>(e->getptr());
    // An interface without a configured address is not reported.
    if (strcmp(rec->ipaddress, "0.0.0.0") == 0) continue;
    if (active_only && !rec->is_up) continue;
    // The same address on two interfaces is listed once.
    if (seen.inquire(rec->ipaddress, true) != nullptr) continue;
    seen.append(rec->ipaddress);
    // Copied because the records, and the texts inside them, are deleted below.
    out->append(copy_text(rec->ipaddress), 0);
  }
  delete_records(details);
  return out;
}

// Resolves host, service or both to address texts; with neither, this machine's own name is looked
// up. Null means the name or the look-up failed.
VList* NetUtils::get_ip_addresses_for_host_or_port(const char* host, const char* service,
                                                   int family, int socktype) {
  char local[1024];
  if (host == nullptr && service == nullptr) {
    if (gethostname(local, sizeof local) != 0) return nullptr;
    // gethostname need not terminate a name that was cut to fit.
    local[sizeof local - 1] = '\0';
    host = local;
  }
  struct addrinfo hints {};
  hints.ai_family = family;
  hints.ai_socktype = socktype;
  // Matters when a service is given without a host: the look-up then yields the wildcard addresses
  // rather than loopback.
  hints.ai_flags = AI_PASSIVE;
  struct addrinfo* result = nullptr;
  if (getaddrinfo(host, service, &hints, &result) != 0) return nullptr;
  VList* out = new VList();
  for (struct addrinfo* a = result; a != nullptr; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN];
    if (inet_ntop(a->ai_addr, text, sizeof text) != nullptr) out->append(copy_text(text), 0);
  }
  freeaddrinfo(result);
  return out;
}

// Each output is optional: a null buffer or zero size skips it. A null address or one that is
// neither IPv4 nor IPv6 leaves both buffers as they were.
void NetUtils::sockaddr_to_host_and_port(const struct sockaddr* sa, char* host, size_t hostsize,
                                         char* port, size_t portsize) {
  if (host_bytes(sa) == nullptr) return;
  if (host != nullptr && hostsize > 0) {
    char text[INET6_ADDRSTRLEN];
    if (inet_ntop(sa, text, sizeof text) != nullptr) {
      hxcstrlcpy(host, text, static_cast<unsigned>(hostsize));
    }
  }
  if (port != nullptr && portsize > 0) {
    hxcsnprintf(port, static_cast<unsigned>(portsize), "%u", port_of(sa));
  }
}

// addr receives the numeric text, while host receives "localhost" for a loopback address. For a
// family other than IPv4 or IPv6 both become empty texts and port is left unchanged.
void NetUtils::sockaddr_to_host_port_and_address(const struct sockaddr* sa, socklen_t /*len*/,
                                                 char* host, size_t hostsize, char* port,
                                                 size_t portsize, char* addr,
                                                 size_t addrsize) {
  if (sa == nullptr) return;
  char text[256] = "";
  if (host_bytes(sa) != nullptr) inet_ntop(sa, text, sizeof text);
  if (addr != nullptr && addrsize > 0) hxcstrlcpy(addr, text, static_cast<unsigned>(addrsize));
  if (host != nullptr && hostsize > 0) {
    hxcstrlcpy(host, islocalhost(text) ? "localhost" : text, static_cast<unsigned>(hostsize));
  }
  if (port != nullptr && portsize > 0 && host_bytes(sa) != nullptr) {
    hxcsnprintf(port, static_cast<unsigned>(portsize), "%u", port_of(sa));
  }
}

// Describes the local end of the socket. If getsockname fails, the buffers are not written, so
// callers should set them beforehand.
void NetUtils::getlocalinfo(int sock, char* host, size_t hostsize, char* port, size_t portsize,
                            char* addr, size_t addrsize) {
  if (host == nullptr && port == nullptr && addr == nullptr) return;
  // Aligned so that the bytes can be read as any socket address type.
  alignas(struct sockaddr_storage) char buf[256];
  socklen_t len = sizeof buf;
  if (getsockname(sock, reinterpret_cast<struct sockaddr*>(buf), &len) != 0) return;
  sockaddr_to_host_port_and_address(reinterpret_cast<struct sockaddr*>(buf), len, host, hostsize,
                                    port, portsize, addr, addrsize);
}

bool NetUtils::islocalhost(const char* addr) {
  if (addr == nullptr) return false;
  return strcmp(addr, "127.0.0.1") == 0 || strcmp(addr, "::1") == 0 ||
         strcmp(addr, "0000:0000:0000:0000:0000:0000:0000:0001") == 0 ||
         strcasecmp(addr, "::ffff:127.0.0.1") == 0;
}

// Reads one message: a big-endian length first, then the text after kFrameBytes bytes. *msg and
// *used are reset before the checks, so a failure leaves null and 0. On success the caller owns
// *msg.
NetError NetTZQMessageFromNetworkBuffer(TZQMsgStruct** msg, const char* buf, s32 buflen,
                                        s32* used) {
  if (msg != nullptr) *msg = nullptr;
  if (used != nullptr) *used = 0;
  if (msg == nullptr || buf == nullptr || buflen < TZQMsgStruct::kFrameBytes) {
    return NET_ERR_INVALID;
  }
  const u32 length = BigEndian::get_u32(buf);
  // buflen is at least kFrameBytes here, so the subtraction cannot go negative. The bound also
  // keeps length + 1 below from wrapping.
  if (length > static_cast<u32>(buflen - TZQMsgStruct::kFrameBytes)) return NET_ERR_BUFLEN;
  char* text = new char[length + 1];
  memcpy(text, buf + TZQMsgStruct::kFrameBytes, length);
  text[length] = '\0';
  TZQMsgStruct* parsed = nullptr;
  // The message takes the text whatever the outcome.
  s32 rc = TZQMsgStruct::from_nwbuffer(parsed, text,
                                       static_cast<int>(length) + TZQMsgStruct::kFrameBytes);
  if (rc == TZQ_MSG_EBUFLEN) return NET_ERR_BUFLEN;
  if (rc != TZQ_MSG_SOK || parsed == nullptr) {
    delete parsed;
    return NET_ERR_INVALID;
  }
  *msg = parsed;
  // Counts the text alone, without the frame bytes.
  if (used != nullptr) *used = static_cast<s32>(length);
  return NET_SUCCESS;
}
