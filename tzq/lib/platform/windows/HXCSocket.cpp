// Socket wrappers and network utilities on Windows (Winsock 2.0, the IP helper's adapter list).
#include "lib/platform/HXCSocket.h"

#include <iphlpapi.h>
#include <windows.h>
#define SECURITY_WIN32
#include <security.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A caller that does not want the code passes null. The wrappers store 0 on success too, so an old
// code never survives a good call.
void set_err(int* err, int code) {
  if (err != nullptr) *err = code;
}

// The adapter list, in a buffer grown to the size the system asks for; empty when it cannot
// be read.
std::vector<unsigned char> adapters() {
  // The call writes the size it needs back into size on ERROR_BUFFER_OVERFLOW, so the next round
  // resizes to that. The list can grow between two calls, hence several tries instead of two.
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  for (int tries = 0; tries < 5; ++tries) {
    buf.resize(size);
    ULONG rc = GetAdaptersInfo(reinterpret_cast<IP_ADAPTER_INFO*>(buf.data()), &size);
    if (rc == ERROR_SUCCESS) return buf;
    if (rc != ERROR_BUFFER_OVERFLOW) break;
  }
  return {};
}

// Calls each with every adapter and address text in list order until it returns true. The adapter
// and the text point into buf, so a callback must copy what it wants to keep.
template <typename F>
void each_address(F each) {
  std::vector<unsigned char> buf = adapters();
  if (buf.empty()) return;
  for (auto* a = reinterpret_cast<IP_ADAPTER_INFO*>(buf.data()); a != nullptr; a = a->Next) {
    for (IP_ADDR_STRING* ip = &a->IpAddressList; ip != nullptr; ip = ip->Next) {
      if (each(*a, ip->IpAddress.String)) return;
    }
  }
}

// The copy comes from new[], so whoever receives it releases it with delete[].
char* dup(const std::string& s) {
  char* copy = new char[s.size() + 1];
  memcpy(copy, s.c_str(), s.size() + 1);
  return copy;
}

}  // namespace

int HXCSocketInit() {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 0), &data) != 0) return -1;
  // WSAStartup can succeed and still offer another version. The cleanup pairs with that successful
  // start, as Winsock counts the two against each other.
  if (data.wVersion != MAKEWORD(2, 0)) {
    WSACleanup();
    return -1;
  }
  return 0;
}

int HXCSocketCleanup() { return WSACleanup(); }

HXCSocketT HXCSocketOpen(int family, int type, int protocol, int* err) {
  SOCKET s = socket(family, type, protocol);
  set_err(err, s == INVALID_SOCKET ? WSAGetLastError() : 0);
  return s;
}

// The caller's variable is overwritten as well, so a second close through it hits INVALID_SOCKET
// and not a handle the system has given out again.
void HXCSocketClose(HXCSocketT* sock) {
  closesocket(*sock);
  *sock = INVALID_SOCKET;
}

int HXCSocketShutdown(HXCSocketT sock, int how) { return shutdown(sock, how); }

HXCSocketT HXCSocketAccept(HXCSocketT sock, int* err) {
  SOCKET s = accept(sock, nullptr, nullptr);
  set_err(err, s == INVALID_SOCKET ? WSAGetLastError() : 0);
  return s;
}

// Makes no system call and reports success, so shared callers need no special case for Windows.
int HXCSocketSetCloExec(HXCSocketT /*sock*/, int* err) {
  set_err(err, 0);
  return 0;
}

namespace {

// ioctlsocket reads the mode through a pointer, which is why on is a local copy: 1 makes calls
// return at once, 0 makes them wait.
int set_nonblocking(SOCKET sock, u_long on, int* err) {
  if (ioctlsocket(sock, FIONBIO, &on) != 0) {
    set_err(err, WSAGetLastError());
    return -1;
  }
  set_err(err, 0);
  return 0;
}

}  // namespace

int HXCSocketSetNonBlock(HXCSocketT sock, int* err) { return set_nonblocking(sock, 1, err); }
int HXCSocketSetBlock(HXCSocketT sock, int* err) { return set_nonblocking(sock, 0, err); }
int HXCSocketError() { return WSAGetLastError(); }

// Winsock ignores count and works from the sets alone; the parameter matters only to other
// platforms' select.
int HXCSockSelect(int count, fd_set* rd, fd_set* wr, fd_set* ex, struct timeval* timeout) {
  return select(count, rd, wr, ex, timeout);
}

// fromlen is passed by value, so the length the system writes back stays in this call's copy. A
// null from gets a null length pointer too, as on a connected socket.
int HXCSockRecvFrom(HXCSocketT sock, void* buf, size_t len, int flags, struct sockaddr* from,
                    int fromlen) {
  return recvfrom(sock, static_cast<char*>(buf), static_cast<int>(len), flags, from,
                  from != nullptr ? &fromlen : nullptr);
}

int HXCSockSendTo(HXCSocketT sock, const void* buf, size_t len, int flags,
                  const struct sockaddr* to, int tolen) {
  return sendto(sock, static_cast<const char*>(buf), static_cast<int>(len), flags, to, tolen);
}

int HXCSetSockOpt(HXCSocketT sock, int level, int option, const void* value, int len) {
  return setsockopt(sock, level, option, static_cast<const char*>(value), len);
}

int HXCGetSockOpt(HXCSocketT sock, int level, int option, void* value, int* len) {
  return getsockopt(sock, level, option, static_cast<char*>(value), len);
}

// Compares only the four IPv4 address bytes; port and family play no part. Equal addresses give 1,
// the reverse of memcmp's 0.
int HXCSocketCompareHost(struct sockaddr_storage a, struct sockaddr_storage b) {
  const auto* x = reinterpret_cast<const sockaddr_in*>(&a);
  const auto* y = reinterpret_cast<const sockaddr_in*>(&b);
  return memcmp(&x->sin_addr, &y->sin_addr, 4) == 0 ? 1 : 0;
}

// The answer lies in storage Winsock keeps for the thread, not in the caller's buffer. It must not
// be freed, and a later look-up on the same thread may overwrite it, so copy what is needed first.
struct hostent* HXCGetHostByName(const char* name, struct hostent* /*result*/, char* /*buf*/,
                                 int /*buflen*/, int* herr) {
  hostent* h = gethostbyname(name);
  set_err(herr, h == nullptr ? WSAGetLastError() : 0);
  return h;
}

struct hostent* HXCGetHostByAddr(const void* addr, int len, int family, struct hostent* /*result*/,
                                 char* /*buf*/, int /*buflen*/, int* herr) {
  hostent* h = gethostbyaddr(static_cast<const char*>(addr), len, family);
  set_err(herr, h == nullptr ? WSAGetLastError() : 0);
  return h;
}

struct servent* HXCGetServByName(const char* name, const char* proto, struct servent* /*result*/,
                                 char* /*buf*/, int /*buflen*/) {
  return getservbyname(name, proto);
}

struct protoent* HXCGetProtoByName(const char* name, struct protoent* /*result*/, char* /*buf*/,
                                   int /*buflen*/) {
  return getprotobyname(name);
}

// Three outcomes: 1 for an address read, 0 for text that is no address, -1 for an unknown family.
// IPv6 counts as unreadable text (0), not as an unknown family.
int HXCInet_PtoN(int family, const char* text, void* out) {
  if (family == HXC_AF_INET6) return 0;
  if (family != AF_INET) return -1;
  return HXCInetPton4Blanks(text, out);
}

const char* HXCInet_NtoP(int /*family*/, const void* /*addr*/, char* /*out*/, int /*size*/) {
  return nullptr;
}

int HXCIsLocalIP(const char* ip, int /*family*/) {
  if (ip == nullptr) return 0;
  int found = 0;
  each_address([&](const IP_ADAPTER_INFO&, const char* text) {
    found = strcmp(text, ip) == 0;
    return found != 0;
  });
  return found;
}

// Unless hwaddr is null, it always receives a new[] string for the caller to delete[]; the string
// is empty when ip is null or no adapter holds it.
void HXCGetHWAddrForIP(const char* ip, char** hwaddr) {
  if (hwaddr == nullptr) return;
  std::string mac;
  if (ip != nullptr) {
    each_address([&](const IP_ADAPTER_INFO& a, const char* text) {
      if (strcmp(text, ip) != 0) return false;
      // The separator goes before each byte but the first, and one-digit values are padded: bytes
      // 0, 26, 43 become "00:1A:2B".
      for (UINT i = 0; i < a.AddressLength; ++i) {
        char byte[4];
        snprintf(byte, sizeof byte, "%.2X", a.Address[i]);
        if (i > 0) mac += ":";
        mac += byte;
      }
      return true;
    });
  }
  *hwaddr = dup(mac);
}

char* HXCGetDomainName() {
  char name[512];
  ULONG size = sizeof name;
  // The logged-on user in the "domain\user" form.
  if (!GetUserNameExA(NameSamCompatible, name, &size)) return nullptr;
  const char* slash = strchr(name, '\\');
  if (slash == nullptr) return nullptr;
  return dup(std::string(name, slash - name));
}
