// Sockets on Windows: Winsock start, the dotted-quad reader, bytes over loopback through the
// wrappers, and the adapter look-ups.
#include "lib/platform/HXCSocket.h"

#include <gtest/gtest.h>
#include <iphlpapi.h>

#include <cstring>
#include <string>

namespace {

// Ties Winsock to the test's scope: a failed ASSERT returns early from the test, and the
// destructor still runs the matching cleanup.
struct Winsock {
  Winsock() { EXPECT_EQ(HXCSocketInit(), 0); }
  ~Winsock() { HXCSocketCleanup(); }
};

// The families are plain numbers: 2 is AF_INET, 23 is AF_INET6 on Windows, 99 is none the function
// knows. The "010" row pins leading zeros as decimal, so it reads as 10 and not as octal 8.
TEST(HXCInet_PtoN, ReadsFourDottedDecimalsWithTrailingBlanks) {
  struct Row {
    int family;
    const char* text;
    int rc;
    unsigned char bytes[4];
  };
  const Row rows[] = {
      {2, "10.1.2.3", 1, {10, 1, 2, 3}},
      {2, "10.1.2.3 \t", 1, {10, 1, 2, 3}},
      {2, "010.0.0.255", 1, {10, 0, 0, 255}},
      {2, "1.2.3", 0, {}},
      {2, "256.1.1.1", 0, {}},
      {2, "1.2.3.4.5", 0, {}},
      {2, "1..2.3", 0, {}},
      {2, " 1.2.3.4", 0, {}},
      {2, "1.2.3.4x", 0, {}},
      {2, "", 0, {}},
      {23, "::1", 0, {}},
      {99, "1.2.3.4", -1, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.family) + " \"" + row.text + "\"");
    // The 0xAA fill makes a stray write visible: a rejected text must leave all four bytes as they
    // were.
    unsigned char out[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    EXPECT_EQ(HXCInet_PtoN(row.family, row.text, out), row.rc);
    if (row.rc == 1) {
      EXPECT_EQ(memcmp(out, row.bytes, 4), 0);
    } else {
      const unsigned char untouched[4] = {0xAA, 0xAA, 0xAA, 0xAA};
      EXPECT_EQ(memcmp(out, untouched, 4), 0);
    }
  }
}

// The address is valid and the buffer large enough, so the null result can only come from the
// function itself.
TEST(HXCInet_NtoP, IsNotAvailable) {
  unsigned char addr[4] = {127, 0, 0, 1};
  char out[64];
  EXPECT_EQ(HXCInet_NtoP(2, addr, out, sizeof out), nullptr);
}

// Both ends run on one thread. That works because connect completes against the listen queue
// before accept is called.
TEST(HXCSocket, CarriesBytesOverLoopbackThroughTheWrappers) {
  Winsock ws;
  int err = -1;
  HXCSocketT listener = HXCSocketOpen(AF_INET, SOCK_STREAM, 0, &err);
  ASSERT_NE(listener, INVALID_SOCKET);
  EXPECT_EQ(err, 0);
  // The port stays 0, so bind picks a free one and parallel runs do not collide. getsockname below
  // reads the chosen port back into addr for the client to connect to.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  ASSERT_EQ(HXCInet_PtoN(AF_INET, "127.0.0.1", &addr.sin_addr), 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  int len = sizeof addr;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  HXCSocketT client = HXCSocketOpen(AF_INET, SOCK_STREAM, 0, &err);
  ASSERT_NE(client, INVALID_SOCKET);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  HXCSocketT server = HXCSocketAccept(listener, &err);
  ASSERT_NE(server, INVALID_SOCKET);
  EXPECT_EQ(err, 0);

  // sizeof counts the terminating zero, so it travels with the text and the received bytes can be
  // compared as a string.
  const char hello[] = "hello over loopback";
  EXPECT_EQ(HXCSockSendTo(client, hello, sizeof hello, 0, nullptr, 0),
            static_cast<int>(sizeof hello));
  char got[64] = {};
  // TCP keeps no message borders, so the bytes may arrive in pieces. The loop adds them up until
  // all are there, or stops on an error or the peer's end.
  int n = 0, total = 0;
  while (total < static_cast<int>(sizeof hello) &&
         (n = HXCSockRecvFrom(server, got + total, sizeof got - total, 0, nullptr, 0)) > 0)
    total += n;
  EXPECT_EQ(total, static_cast<int>(sizeof hello));
  EXPECT_STREQ(got, hello);

  // Non-blocking with nothing to read: the call fails with WSAEWOULDBLOCK.
  EXPECT_EQ(HXCSocketSetNonBlock(server, &err), 0);
  EXPECT_EQ(HXCSockRecvFrom(server, got, sizeof got, 0, nullptr, 0), -1);
  EXPECT_EQ(HXCSocketError(), WSAEWOULDBLOCK);
  // Blocking mode must be back before the last receive below: it then waits for the client's close
  // to arrive instead of failing with WSAEWOULDBLOCK.
  EXPECT_EQ(HXCSocketSetBlock(server, &err), 0);
  EXPECT_EQ(HXCSocketSetCloExec(server, &err), 0);
  EXPECT_EQ(err, 0);

  HXCSocketClose(&client);
  EXPECT_EQ(client, INVALID_SOCKET);
  EXPECT_EQ(HXCSockRecvFrom(server, got, sizeof got, 0, nullptr, 0), 0);  // the peer's end
  HXCSocketClose(&server);
  HXCSocketClose(&listener);
}

TEST(HXCGetHWAddrForIP, GivesAnEmptyTextForAnAddressNoAdapterHolds) {
  // Starts from a non-null dummy pointer, so the checks below prove that the function stored a
  // string of its own even without a match.
  char* hw = reinterpret_cast<char*>(1);
  HXCGetHWAddrForIP("192.0.2.77", &hw);
  ASSERT_NE(hw, nullptr);
  EXPECT_STREQ(hw, "");
  delete[] hw;
  // A null result pointer must be accepted and simply return.
  HXCGetHWAddrForIP("192.0.2.77", nullptr);
  EXPECT_EQ(HXCIsLocalIP("192.0.2.77", AF_INET), 0);
}

// Every address the adapter list names is local, and its hardware address has the upper-case
// form.
TEST(HXCIsLocalIP, KnowsTheAddressesOfTheHostsAdapters) {
  // With no buffer the call only reports the size it needs; a size still 0 means there is no
  // adapter to test with.
  ULONG size = 0;
  GetAdaptersInfo(nullptr, &size);
  if (size == 0) GTEST_SKIP() << "no network adapter in this environment";
  std::string buf(size, '\0');
  auto* info = reinterpret_cast<IP_ADAPTER_INFO*>(buf.data());
  ASSERT_EQ(GetAdaptersInfo(info, &size), static_cast<ULONG>(ERROR_SUCCESS));
  // Takes the first address of the first adapter. The look-up stops at the first match in list
  // order, so it must report this same adapter's bytes.
  const char* ip = info->IpAddressList.IpAddress.String;
  EXPECT_EQ(HXCIsLocalIP(ip, AF_INET), 1) << ip;
  char* hw = nullptr;
  HXCGetHWAddrForIP(ip, &hw);
  ASSERT_NE(hw, nullptr);
  // The expected text is built here from the raw bytes, independently of the function's own
  // formatting.
  std::string want;
  for (UINT i = 0; i < info->AddressLength; ++i) {
    char b[4];
    snprintf(b, sizeof b, "%02X", info->Address[i]);
    want += (i > 0 ? ":" : "") + std::string(b);
  }
  EXPECT_EQ(std::string(hw), want);
  delete[] hw;
}

}  // namespace
