// Socket wrappers with an error out-parameter, host and service look-ups, local-address tests
// and hardware addresses.
//
// Wrappers return what the system call returns (0 or -1, a descriptor or a count) and store
// errno, or 0, in the error out-parameter. `HXCGetServByName` and `HXCGetProtoByName` return
// the system's shared record and are called from one thread at a time; everything else is
// thread-safe. New texts are new[] arrays the caller releases with delete[].
#pragma once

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
