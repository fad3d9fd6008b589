/*
 * Exercises the socket wrappers against the real network stack over loopback, and the look-up and
 * text conversion wrappers against the system's own data. Addresses are built by two small helpers
 * and bound with port 0, after which getsockname supplies the port the kernel chose for the peer
 * to use. Steps that depend on how a machine is set up, such as reverse look-ups and the services
 * list, are checked only if they give an answer.
 */
#include "lib/platform/HXCSocket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

// Zeroes the whole storage first, so the unused bytes are equal in any two results. Port 0 lets
// the kernel choose one at bind.
struct sockaddr_storage v4(const char* text, unsigned port = 0) {
  struct sockaddr_storage ss {};
  auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
  sin->sin_family = AF_INET;
  sin->sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, text, &sin->sin_addr);
  return ss;
}

struct sockaddr_storage v6(const char* text, unsigned port = 0) {
  struct sockaddr_storage ss {};
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET6, text, &sin6->sin6_addr);
  return ss;
}

TEST(HXCSocketCompareHost, ComparesTheAddressOfTheFamilyItHas) {
  struct Row {
    const char* name;
    struct sockaddr_storage a, b;
    int equal;
  } rows[] = {
      {"same IPv4, other ports", v4("10.1.2.3", 1), v4("10.1.2.3", 2), 1},
      {"other IPv4", v4("10.1.2.3"), v4("10.1.2.4"), 0},
      {"same IPv6", v6("2001:db8::1", 5), v6("2001:db8::1", 6), 1},
      // These differ only in the last bytes, past what a plain sockaddr holds.
      {"IPv6 differing at the end", v6("2001:db8::1"), v6("2001:db8::2"), 0},
      {"IPv6 differing at the start", v6("2001:db8::1"), v6("2002:db8::1"), 0},
      {"different families", v4("0.0.0.0"), v6("::"), 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(HXCSocketCompareHost(r.a, r.b), r.equal);
    // The answer must not depend on the order of the arguments.
    EXPECT_EQ(HXCSocketCompareHost(r.b, r.a), r.equal);
  }
}

TEST(HXCSocket, OpensAcceptsAndSetsFlags) {
  EXPECT_EQ(HXCSocketInit(), 0);
  int err = -1;
  int listener = HXCSocketOpen(AF_INET, SOCK_STREAM, 0, &err);
  ASSERT_GE(listener, 0);
  EXPECT_EQ(err, 0);
  struct sockaddr_storage addr = v4("127.0.0.1");
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(sockaddr_in)), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  // Overwrites addr with the address and port actually bound, which connect needs below.
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);

  int client = HXCSocketOpen(AF_INET, SOCK_STREAM, 0, &err);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), len), 0);
  int served = HXCSocketAccept(listener, &err);
  ASSERT_GE(served, 0);
  EXPECT_EQ(err, 0);

  // Sets another flag beforehand so that the next check can show it is gone: HXCSocketSetNonBlock
  // replaces the flags instead of adding to them.
  ASSERT_EQ(fcntl(served, F_SETFL, O_APPEND), 0);
  EXPECT_EQ(HXCSocketSetNonBlock(served, &err), 0);
  EXPECT_EQ(fcntl(served, F_GETFL) & (O_NONBLOCK | O_APPEND), O_NONBLOCK) << "exactly non-blocking";
  char c;
  // Nothing has been sent yet, so a blocking socket would hang here, while a non-blocking one
  // fails at once.
  EXPECT_EQ(recv(served, &c, 1, 0), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(HXCSocketSetBlock(served, &err), 0);
  EXPECT_EQ(fcntl(served, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(HXCSocketSetCloExec(served, &err), 0);
  EXPECT_EQ(fcntl(served, F_GETFD), FD_CLOEXEC);

  int one = 1;
  EXPECT_EQ(HXCSetSockOpt(served, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one), 0);
  int got = 0;
  socklen_t gotlen = sizeof got;
  EXPECT_EQ(HXCGetSockOpt(served, SOL_SOCKET, SO_KEEPALIVE, &got, &gotlen), 0);
  EXPECT_EQ(got, 1);

  EXPECT_EQ(HXCSocketShutdown(client, SHUT_WR), 0);
  // A result of 0 means end of stream, which is the effect of shutting the client's sending side.
  EXPECT_EQ(recv(served, &c, 1, 0), 0) << "the peer's direction is shut";

  HXCSocketClose(&served);
  EXPECT_EQ(served, -1);
  HXCSocketClose(&client);
  HXCSocketClose(&listener);
  HXCSocketClose(&listener);  // closing -1 again is harmless

  // From here on the calls are meant to fail; each must return -1 and pass on the system's error
  // code.
  EXPECT_EQ(HXCSocketAccept(-1, &err), -1);
  EXPECT_EQ(err, EBADF);
  EXPECT_EQ(HXCSocketError(), EBADF);
  EXPECT_EQ(HXCSocketSetNonBlock(-1, &err), -1);
  EXPECT_EQ(err, EBADF);
  // The call before left EBADF in err; without the reset the check below could pass on that old
  // value.
  err = 0;
  EXPECT_EQ(HXCSocketSetBlock(-1, &err), -1);
  EXPECT_EQ(err, EBADF);
  EXPECT_EQ(HXCSocketOpen(12345, SOCK_STREAM, 0, &err), -1);
  EXPECT_EQ(err, EAFNOSUPPORT);
  EXPECT_EQ(HXCSocketCleanup(), 0);
}

TEST(HXCSocket, DatagramsOnIPv6Loopback) {
  int a = HXCSocketOpen(AF_INET6, SOCK_DGRAM, 0, nullptr);
  int b = HXCSocketOpen(AF_INET6, SOCK_DGRAM, 0, nullptr);
  ASSERT_GE(a, 0);
  struct sockaddr_storage addr = v6("::1");
  ASSERT_EQ(bind(a, reinterpret_cast<sockaddr*>(&addr), sizeof(sockaddr_in6)), 0);
  socklen_t len = sizeof addr;
  getsockname(a, reinterpret_cast<sockaddr*>(&addr), &len);
  EXPECT_EQ(HXCSockSendTo(b, "ping", 4, 0, reinterpret_cast<sockaddr*>(&addr), len), 4);

  fd_set rd;
  FD_ZERO(&rd);
  FD_SET(a, &rd);
  struct timeval tv {2, 0};
  // The first argument is the highest descriptor plus one. The two-second limit turns a lost
  // datagram into a failed check instead of a hang.
  EXPECT_EQ(HXCSockSelect(a + 1, &rd, nullptr, nullptr, &tv), 1);

  char buf[16] = {};
  struct sockaddr_storage from {};
  EXPECT_EQ(HXCSockRecvFrom(a, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from),
                            sizeof from),
            4);
  EXPECT_STREQ(buf, "ping");
  EXPECT_EQ(from.ss_family, AF_INET6);
  close(a);
  close(b);
}

TEST(HXCLookups, ReentrantHostLookupsAndTextConversions) {
  struct hostent he;
  char work[4096];
  int herr = -1;
  struct hostent* h = HXCGetHostByName("127.0.0.1", &he, work, sizeof work, &herr);
  // Success hands back the caller's own struct, which shows that the look-up did not use shared
  // storage.
  ASSERT_EQ(h, &he);
  EXPECT_EQ(herr, 0);
  EXPECT_EQ(h->h_addrtype, AF_INET);
  in_addr_t loop = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(memcmp(h->h_addr_list[0], &loop, 4), 0);
  // The top-level name "invalid" is reserved and should not resolve.
  EXPECT_EQ(HXCGetHostByName("host.invalid", &he, work, sizeof work, &herr), nullptr);
  EXPECT_NE(herr, 0);
  // Four bytes cannot hold the address lists and the name, so even a numeric address must fail,
  // again with a non-zero herr.
  char tiny[4];
  EXPECT_EQ(HXCGetHostByName("127.0.0.1", &he, tiny, sizeof tiny, &herr), nullptr);
  EXPECT_NE(herr, 0);

  h = HXCGetHostByAddr(&loop, 4, AF_INET, &he, work, sizeof work, &herr);
  // A machine may have no name for the loopback address, so a null result is accepted.
  if (h != nullptr) {
    EXPECT_EQ(h->h_addrtype, AF_INET);
  }

  unsigned char out[16];
  EXPECT_EQ(HXCInet_PtoN(AF_INET6, "::1", out), 1);
  // This and the next conversion must leave out as it was, since the IPv6 address stored there is
  // turned back into text below.
  EXPECT_EQ(HXCInet_PtoN(AF_INET, "1.2.3", out), 0);
  EXPECT_EQ(HXCInet_PtoN(12345, "1.2.3.4", out), -1);
  char text[64];
  EXPECT_STREQ(HXCInet_NtoP(AF_INET6, out, text, sizeof text), "::1");
  // "::1" needs four bytes with its terminator, so a size of 2 is refused.
  EXPECT_EQ(HXCInet_NtoP(AF_INET6, out, text, 2), nullptr);

  if (access("/etc/services", R_OK) == 0) {
    struct servent* s = HXCGetServByName("ssh", "tcp", nullptr, nullptr, 0);
    if (s != nullptr) {
    // The port is kept in network byte order and must be converted before comparing.
    EXPECT_EQ(ntohs(static_cast<uint16_t>(s->s_port)), 22);
  }
  }
  if (access("/etc/protocols", R_OK) == 0) {
    struct protoent* p = HXCGetProtoByName("tcp", nullptr, nullptr, 0);
    if (p != nullptr) {
    EXPECT_EQ(p->p_proto, IPPROTO_TCP);
  }
  }
}

TEST(HXCGetDomainName, CopiesTheHostName) {
  char expect[256] = "";
  ASSERT_EQ(gethostname(expect, sizeof expect), 0);
  char* name = HXCGetDomainName();
  if (expect[0] == '\0') {
    EXPECT_EQ(name, nullptr);
  } else {
    ASSERT_NE(name, nullptr);
    // Applies the same 254-character cut as the function, so a very long host name does not fail
    // the test.
    EXPECT_EQ(std::string(name), std::string(expect).substr(0, 254));
  }
  // The copy belongs to the caller; deleting null, as after an empty host name, does nothing.
  delete[] name;
}

}  // namespace
