// Socket wrappers with an error out-parameter, host and service look-ups, local-address tests
// and hardware addresses.
//
// Wrappers return what the system call returns (0 or -1, a descriptor or a count) and store
// errno, or 0, in the error out-parameter. `HXCGetServByName` and `HXCGetProtoByName` return
// the system's shared record and are called from one thread at a time; everything else is
// thread-safe. New texts are new[] arrays the caller releases with delete[].
#pragma once

#ifdef _WIN32

// Windows: Winsock 2.0 (HXCSocketInit first); sockets are SOCKET values, errors the socket
// library's codes; IPv6 is family 23.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstddef>

#include "lib/platform/HXCTypes.h"

typedef SOCKET HXCSocketT;
constexpr int HXC_AF_INET6 = 23;

int HXCSocketInit();  // 0 when Winsock 2.0 was granted, else -1 (and Winsock stopped again)
int HXCSocketCleanup();
HXCSocketT HXCSocketOpen(int family, int type, int protocol, int* err);
void HXCSocketClose(HXCSocketT* sock);  // stores INVALID_SOCKET
int HXCSocketShutdown(HXCSocketT sock, int how);
HXCSocketT HXCSocketAccept(HXCSocketT sock, int* err);
int HXCSocketSetCloExec(HXCSocketT sock, int* err);  // nothing to do: 0
int HXCSocketSetNonBlock(HXCSocketT sock, int* err);
int HXCSocketSetBlock(HXCSocketT sock, int* err);
int HXCSocketError();
int HXCSockSelect(int count, fd_set* rd, fd_set* wr, fd_set* ex, struct timeval* timeout);
int HXCSockRecvFrom(HXCSocketT sock, void* buf, size_t len, int flags, struct sockaddr* from,
                    int fromlen);
int HXCSockSendTo(HXCSocketT sock, const void* buf, size_t len, int flags,
                  const struct sockaddr* to, int tolen);
int HXCSetSockOpt(HXCSocketT sock, int level, int option, const void* value, int len);
int HXCGetSockOpt(HXCSocketT sock, int level, int option, void* value, int* len);
int HXCSocketCompareHost(struct sockaddr_storage a, struct sockaddr_storage b);

// The shared look-ups; the caller's record and buffers are not used.
struct hostent* HXCGetHostByName(const char* name, struct hostent* result, char* buf, int buflen,
                                 int* herr);
struct hostent* HXCGetHostByAddr(const void* addr, int len, int family, struct hostent* result,
                                 char* buf, int buflen, int* herr);
struct servent* HXCGetServByName(const char* name, const char* proto, struct servent* result,
                                 char* buf, int buflen);
struct protoent* HXCGetProtoByName(const char* name, struct protoent* result, char* buf,
                                   int buflen);

// Family 2: four dotted decimal parts below 256, optionally followed by white space, into four
// bytes in network order: 1, or 0 for another text. Family 23: 0. Other families: -1.
int HXCInet_PtoN(int family, const char* text, void* out);
// Not available on this build: null.
const char* HXCInet_NtoP(int family, const void* addr, char* out, int size);
// 1 when `ip` is the text of an address of one of the host's adapters, else 0.
int HXCIsLocalIP(const char* ip, int family);
// The hardware address of the adapter holding `ip` as "%.2X" bytes joined by ":", or "" when
// none holds it, as a new[] text; nothing for a null `hwaddr`.
void HXCGetHWAddrForIP(const char* ip, char** hwaddr);
// A new[] copy of the domain part of the logged-on user's "domain\user" name, or null.
char* HXCGetDomainName();
#else  // Unix

#include <netdb.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "lib/platform/HXCTypes.h"

int HXCSocketInit();     // 0: nothing to do on Unix
int HXCSocketCleanup();  // 0
int HXCSocketOpen(int family, int type, int protocol, int* err);
// Closes `*sock` and stores -1 in it.
void HXCSocketClose(int* sock);
int HXCSocketShutdown(int sock, int how);
// The accepted socket (the peer's address is not returned), or -1.
int HXCSocketAccept(int sock, int* err);
// The descriptor flags become exactly close-on-exec.
int HXCSocketSetCloExec(int sock, int* err);
// The status flags become exactly non-blocking.
int HXCSocketSetNonBlock(int sock, int* err);
// The status flags without non-blocking; the error is set only on failure.
int HXCSocketSetBlock(int sock, int* err);
int HXCSocketError();
int HXCSockSelect(int count, fd_set* rd, fd_set* wr, fd_set* ex, struct timeval* timeout);
// One datagram; `fromlen` is taken by value, so the length the system writes is not returned.
ssize_t HXCSockRecvFrom(int sock, void* buf, size_t len, int flags, struct sockaddr* from,
                        socklen_t fromlen);
ssize_t HXCSockSendTo(int sock, const void* buf, size_t len, int flags,
                      const struct sockaddr* to, socklen_t tolen);
int HXCSetSockOpt(int sock, int level, int option, const void* value, socklen_t len);
int HXCGetSockOpt(int sock, int level, int option, void* value, socklen_t* len);
// 1 when both addresses are of the same family and their host addresses are equal (4 bytes
// for IPv4, 16 for IPv6), else 0.
int HXCSocketCompareHost(struct sockaddr_storage a, struct sockaddr_storage b);

// Reentrant look-ups into the caller's record and work buffer: the record, or null with the
// look-up error in `*herr`.
struct hostent* HXCGetHostByName(const char* name, struct hostent* result, char* buf, int buflen,
                                 int* herr);
struct hostent* HXCGetHostByAddr(const void* addr, socklen_t len, int family,
                                 struct hostent* result, char* buf, int buflen, int* herr);
// The system's shared records; the caller's record and buffer are not used on Linux.
struct servent* HXCGetServByName(const char* name, const char* proto, struct servent* result,
                                 char* buf, int buflen);
struct protoent* HXCGetProtoByName(const char* name, struct protoent* result, char* buf,
                                   int buflen);
// The system's conversions: 1, 0 for a bad text, -1 for an unknown family; the output or null.
int HXCInet_PtoN(int family, const char* text, void* out);
const char* HXCInet_NtoP(int family, const void* addr, char* out, socklen_t size);

// 1 when the address text (IPv4 for family 2, IPv6 for 10) is an address of one of the host's
// interfaces, else 0.
int HXCIsLocalIP(const char* ip, int family);
// The interface's hardware address as "%02x:%02x:%02x:%02x:%02x:%02x", or null.
char* HXCGetMacAddress(int sock, const char* ifname);
// Nothing for a null `hwaddr`; else the hardware address of the IPv4 interface holding `ip`,
// or " " when none does.
void HXCGetHWAddrForIP(const char* ip, char** hwaddr);
// A copy of the host name (at most 254 characters), or null when it is empty.
char* HXCGetDomainName();
#endif  // Unix

// ---- Both platforms -----------------------------------------------------------------------

// Four dotted decimals, each below 256 (leading zeros allowed), optionally followed by white
// space: 1 with the four bytes in network order in `out`, else 0 with `out` unchanged. The
// Windows `HXCInet_PtoN` reads IPv4 texts so; it is built on Unix too, for the fuzz target.
int HXCInetPton4Blanks(const char* text, void* out);
