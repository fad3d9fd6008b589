// Network result codes, interface records and `NetUtils`, the static helpers for address
// texts, look-ups, interfaces and local addresses.
//
// Address families are 2 (IPv4) and 10 (IPv6). New texts are new[] arrays; new lists are
// `VList`s the caller deletes (see each function for what the list holds). Nothing here keeps
// state; every function is thread-safe.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#endif

#include "lib/platform/HXCTypes.h"

class VList;
class TZQMsgStruct;

// The network result code of the web transport.
enum NetError : s32 {
  NET_SUCCESS = 0,
  NET_ERR_OPEN = -1,
  NET_ERR_SEND = -2,
  NET_ERR_RECV = -3,
  NET_ERR_TIMEDOUT = -4,
  NET_ERR_EXITED = -5,
  NET_ERR_CLOSED = -6,
  NET_ERR_SERV = -7,
  NET_ERR_INVALID = -8,
  NET_ERR_GENERIC = -9,
  NET_ERR_UNSUPPORTED = -10,
  NET_ERR_OPEN_HOST_LOOKUP_FAILED = -11,
  NET_ERR_OPEN_SRC_HOST_LOOKUP_FAILED = -12,
  NET_ERR_OPEN_CONNECT_FAILED = -13,
  NET_ERR_CONNECT = -14,
  NET_ERR_SEC_HANDSHAKE_FAILED = -15,
  NET_ERR_SEC_AUTH_FAILED = -16,
  NET_ERR_SEC_PASSWD_REQD = -17,
  NET_ERR_SEC_INVALID_USER = -18,
  NET_ERR_SEC_CONNECT_FAILED = -19,
  NET_ERR_SEC_INIT_FAILED = -20,
  NET_ERR_SEC_TRUST_FAILED = -21,
  NET_ERR_SEC_PROMPT_DETAILS = -22,
  NET_ERR_PROTOCOL_MISMATCH = -23,
  NET_ERR_BUFLEN = -24,
  NET_ERR_SEC_CLOCK_SKEW = -25,
  NET_ERR_VERSION_MISMATCH = -26,
  NET_ERR_UDS_CONNECTION_FAILED = -27,
  NET_ERR_UDS_CONNECTION_FAILED_CRITICAL = -28,
  NET_ERR_OPEN_SRC_HOST_BIND_FAILED = -29,
  NET_ERR_MAX = -28
};

// One interface address. Heap records cleared to zero before they are filled; released with
// delete.
struct ifc_info_t {
  char hwaddr[1024];         // "%02x:...:%02x", IPv4 interfaces only
  char ifname[1024];
  char ipaddress[1024];
  char subnetmask[1024];
  char broadcastaddr[1024];  // only when is_bcast_address_valid
  bool is_loopback;
  bool is_point_to_point;
  bool is_bcast_address_valid;
  bool is_mcast_capable;
  bool is_up;
};

class NetUtils {
 public:
  NetUtils() = delete;

  // -1 gives 3600 s; otherwise ms / 1000 s and (ms mod 1000) * 1000 us.
  static void timeval_from_milliseconds(struct timeval* tv, int ms);
  // The code's name; -7 to -10 give "ERR_SERV", "ERR_INVALID", "ERR_GENERIC",
  // "ERR_UNSUPPORTED"; -27 and below and positive codes give "NET_ERR_UNKNOWN".
  static const char* net_error_str(int code);
  // getaddrinfo for stream sockets of `family` (0 for any); `flags` -1 for none. The list
  // (freed with freeaddrinfo), or null with the resolver's code in `*err`.
  static struct addrinfo* get_addr_info(const char* host, int family, const char* service,
                                        int* err, int flags);

  // Address texts. The output, or null (ENOSPC when the text and its terminator do not fit;
  // null for families other than 2 and 10).
  static const char* inet_ntop(const struct sockaddr* sa, char* out, socklen_t size);
  static const char* inet_ntop(int family, const void* addr, char* out, socklen_t size);
  static const char* inet_ntop4(const u8* addr, char* out, socklen_t size);
  static const char* inet_ntop6(const u8* addr, char* out, socklen_t size);
  // 1 with the 4 or 16 bytes in network order, 0 for a bad text (output unchanged), -1 for
  // another family.
  static int inet_pton(int family, const char* text, void* out);
  static int inet_pton4(const char* text, u8* out);
  static int inet_pton6(const char* text, u8* out);

  // A new list of new `ifc_info_t` records (stored borrowed: delete each record, then the
  // list), one per interface address of `family`, in the system's order; null when the
  // interfaces cannot be listed or none has an address of the family.
  static VList* get_ifc_details(int family);
  // A new list of new[] address texts (owned by the list), without repeats and "0.0.0.0";
  // with `active_only` only of interfaces that are up. Null when the interfaces cannot be
  // listed.
  static VList* get_ip_addresses(int family, bool active_only);
  // getaddrinfo with the passive flag (the local host name when both are null); a new list of
  // new[] address texts, one per result, repeats kept; null when the look-up fails.
  static VList* get_ip_addresses_for_host_or_port(const char* host, const char* service,
                                                  int family, int socktype);

  // The address text and port of an IPv4 or IPv6 address, each only into a given buffer of
  // positive size; nothing for other families.
  static void sockaddr_to_host_and_port(const struct sockaddr* sa, char* host, size_t hostsize,
                                        char* port, size_t portsize);
  // The same with the host "localhost" for a loopback address (else the address text, no
  // name look-up) and the address text separately; nothing for null.
  static void sockaddr_to_host_port_and_address(const struct sockaddr* sa, socklen_t len,
                                                char* host, size_t hostsize, char* port,
                                                size_t portsize, char* addr, size_t addrsize);
  // The socket's own address through `sockaddr_to_host_port_and_address`; nothing when all
  // three buffers are null or the address cannot be read.
  static void getlocalinfo(int sock, char* host, size_t hostsize, char* port, size_t portsize,
                           char* addr, size_t addrsize);
  // True for exactly "127.0.0.1", "::1", "0000:0000:0000:0000:0000:0000:0000:0001", and
  // "::ffff:127.0.0.1" without case.
  static bool islocalhost(const char* addr);
};

// Reads one frame (a 4-byte big-endian length, then that many bytes of JSON text) from `buf`
// into a new message. NET_SUCCESS with `*used` the payload's length (the 4 frame bytes come on
// top); NET_ERR_INVALID with a null message for fewer than 4 bytes or a text the message
// refuses; NET_ERR_BUFLEN when the buffer does not hold the whole frame or the payload holds a
// NUL before its end. `*used` is 0 on failure.
NetError NetTZQMessageFromNetworkBuffer(TZQMsgStruct** msg, const char* buf, s32 buflen,
                                        s32* used);
