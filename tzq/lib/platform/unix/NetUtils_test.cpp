/*
 * Checks address conversion, lookup, interface and message-framing helpers, mostly with tables of
 * inputs and expected results. Where a second opinion helps, the system's own inet_pton and
 * inet_ntop act as the reference. Output buffers are often filled with a marker value before a
 * call, which shows whether a rejected input left them alone. Tests that need known interfaces run
 * their body in a child process with its own network namespace; there a failed check becomes an
 * exit code, which the parent turns into a skip, a pass or a failure.
 */
#include "lib/platform/NetUtils.h"

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "lib/platform/HXCSocket.h"
#include "lib/platform/unix/PlatformTesting.h"
#include "lib/primitives/TZQMsgStruct.h"
#include "lib/primitives/VList.h"

namespace {

// Parses with the system's inet_pton, so expected bytes never depend on the code under test. A bad
// literal records a failure and the function still returns 16 bytes, because an ASSERT cannot be
// used in a function that returns a value.
std::vector<u8> v6(const char* text) {
  std::vector<u8> b(16);
  EXPECT_EQ(inet_pton(AF_INET6, text, b.data()), 1) << text;
  return b;
}

TEST(NetUtilsNtop, WritesIPv6TextsInTheirShortForm) {
  struct Row {
    // The input is given as text but reaches the formatter as 16 bytes, so its spelling (upper
    // case, written-out zeros) cannot influence the output.
    const char* bytes_from;  // parsed by the system
    const char* text;
  } rows[] = {
      {"::1", "::1"},
      {"::", "::"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},  // first of two equal runs
      {"::ffff:a01:203", "::ffff:10.1.2.3"},
      {"::a01:203", "::10.1.2.3"},                    // six zero groups
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
      {"fe80::", "fe80::"},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},            // the longer run wins
      {"ABCD:EF01:2345:6789:ABCD:EF01:2345:6789", "abcd:ef01:2345:6789:abcd:ef01:2345:6789"},
      {"0:0:0:0:0:1:0:0", "::1:0:0"},
      {"::1:0:0:0:1", "::1:0:0:0:1"},      // equal runs: the first
      {"1:0:0:1:0:0:0:1", "1:0:0:1::1"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.bytes_from);
    auto b = v6(r.bytes_from);
    char out[64];
    // Success returns the caller's own buffer, not just something non-null. The ASSERT keeps the
    // next line from reading an unwritten buffer.
    ASSERT_EQ(NetUtils::inet_ntop6(b.data(), out, sizeof out), out);
    EXPECT_STREQ(out, r.text);
    EXPECT_EQ(NetUtils::inet_ntop(AF_INET6, b.data(), out, sizeof out), out);
    EXPECT_STREQ(out, r.text);
  }
}

TEST(NetUtilsNtop, AgreesWithTheSystemOnManyAddresses) {
  // The fixed seed yields the same addresses on every run, so a failure can be reproduced.
  std::mt19937 rng(12345);
  for (int i = 0; i < 20000; ++i) {
    u8 b[16];
    // Mostly zero groups, so that runs of every length and position appear.
    for (int g = 0; g < 8; ++g) {
      // About one group in three gets a random value and the rest stay zero.
      unsigned v = rng() % 3 == 0 ? static_cast<unsigned>(rng() & 0xffff) : 0;
      // Group 5 set to ffff after five zero groups is the IPv4-mapped form, which is printed with
      // a dotted tail. Five zero groups come up with chance (2/3)^5, about 0.13, and a quarter of
      // those get ffff here, so some 650 of the 20000 addresses take that path.
      if (g == 5 && rng() % 4 == 0) v = 0xffff;
      // High byte first: addresses are held in network order whatever the host's byte order.
      b[2 * g] = static_cast<u8>(v >> 8);
      b[2 * g + 1] = static_cast<u8>(v);
    }
    char ours[64], theirs[64];
    ASSERT_NE(NetUtils::inet_ntop6(b, ours, sizeof ours), nullptr);
    ASSERT_NE(inet_ntop(AF_INET6, b, theirs, sizeof theirs), nullptr);
    // ASSERT ends the test at the first disagreement instead of repeating it for thousands of
    // addresses.
    ASSERT_STREQ(ours, theirs);
    u8 back[16];
    // Round trip: the text just written must parse back to the same 16 bytes, which ties
    // inet_ntop6 and inet_pton6 together.
    ASSERT_EQ(NetUtils::inet_pton6(ours, back), 1) << ours;
    ASSERT_EQ(memcmp(back, b, 16), 0) << ours;
  }
}

// The size passed must cover the text and its terminating NUL, and each limit is tried from both
// sides.
TEST(NetUtilsNtop, FailsWithENOSPCWhenTheTextDoesNotFit) {
  const u8 a[4] = {1, 2, 3, 4};
  char out[16];
  errno = 0;
  EXPECT_EQ(NetUtils::inet_ntop4(a, out, 7), nullptr);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(NetUtils::inet_ntop4(a, out, 8), out);
  EXPECT_STREQ(out, "1.2.3.4");
  const u8 b[4] = {255, 255, 255, 255};
  EXPECT_EQ(NetUtils::inet_ntop4(b, out, 16), out);
  EXPECT_STREQ(out, "255.255.255.255");

  auto loop = v6("::1");
  errno = 0;
  EXPECT_EQ(NetUtils::inet_ntop6(loop.data(), out, 3), nullptr);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(NetUtils::inet_ntop6(loop.data(), out, 4), out);
  auto mapped = v6("::ffff:10.1.2.3");
  EXPECT_EQ(NetUtils::inet_ntop6(mapped.data(), out, 15), nullptr);
  EXPECT_EQ(NetUtils::inet_ntop6(mapped.data(), out, 16), out);
  // An unknown family gives null even though the buffer is large enough.
  EXPECT_EQ(NetUtils::inet_ntop(99, a, out, sizeof out), nullptr);
}

// This overload takes no family argument: it reads sa_family and from that picks where the address
// bytes lie. A family other than the two IP ones, such as AF_UNIX, gives null.
TEST(NetUtilsNtop, ReadsSocketAddressesByFamily) {
  struct sockaddr_in sin {};
  sin.sin_family = AF_INET;
  inet_pton(AF_INET, "192.0.2.7", &sin.sin_addr);
  char out[64];
  EXPECT_STREQ(NetUtils::inet_ntop(reinterpret_cast<sockaddr*>(&sin), out, sizeof out),
               "192.0.2.7");
  struct sockaddr_in6 sin6 {};
  sin6.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "2001:db8::5", &sin6.sin6_addr);
  EXPECT_STREQ(NetUtils::inet_ntop(reinterpret_cast<sockaddr*>(&sin6), out, sizeof out),
               "2001:db8::5");
  struct sockaddr un {};
  un.sa_family = AF_UNIX;
  EXPECT_EQ(NetUtils::inet_ntop(&un, out, sizeof out), nullptr);
}

TEST(NetUtilsPton, ParsesDottedQuadsStrictly) {
  struct Row {
    const char* text;
    // The expected return value, as with the system's inet_pton: 1 for a parsed text, 0 for a
    // malformed one.
    int ok;
    u8 bytes[4];
  } rows[] = {
      {"010.0.0.1", 1, {10, 0, 0, 1}},  // leading zeros are decimal
      {"255.255.255.255", 1, {255, 255, 255, 255}},
      {"0.0.0.0", 1, {0, 0, 0, 0}},
      {"1.2.3", 0, {}},
      {"1.2.3.4.5", 0, {}},
      {"256.1.1.1", 0, {}},
      {"1..2.3", 0, {}},
      {".1.2.3", 0, {}},
      {"1.2.3.4.", 0, {}},
      {"1.2.3.a", 0, {}},
      {" 1.2.3.4", 0, {}},
      {"", 0, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    // The nines mark untouched output. "1.2.3.a" goes wrong only in its last part, so the parser
    // must not store the first three numbers before the whole text has been accepted.
    u8 out[4] = {9, 9, 9, 9};
    EXPECT_EQ(NetUtils::inet_pton4(r.text, out), r.ok);
    if (r.ok) {
      EXPECT_EQ(memcmp(out, r.bytes, 4), 0);
    } else {
      EXPECT_EQ(out[0], 9) << "output unchanged";
    }
    u8 out2[4];
    EXPECT_EQ(NetUtils::inet_pton(AF_INET, r.text, out2), r.ok);
  }
  u8 out[16];
  // A family that isn't supported is -1, distinct from the 0 of a malformed text.
  EXPECT_EQ(NetUtils::inet_pton(99, "1.2.3.4", out), -1);
}

// The Windows layer's IPv4 reading: the strict dotted quad with white space allowed after it.
TEST(HXCInetPton4Blanks, ReadsFourDottedDecimalsWithTrailingWhiteSpaceOnly) {
  struct Row {
    const char* text;
    int ok;
    u8 bytes[4];
  } rows[] = {
      {"10.1.2.3", 1, {10, 1, 2, 3}},
      {"10.1.2.3 \t", 1, {10, 1, 2, 3}},
      {"10.1.2.3\r\n\v\f", 1, {10, 1, 2, 3}},
      {"00000000010.0.0.1", 1, {10, 0, 0, 1}},
      {"255.255.255.255 ", 1, {255, 255, 255, 255}},
      {"1.2.3", 0, {}},
      {"1.2.3 ", 0, {}},
      {"256.1.1.1", 0, {}},
      {"1.2.3.4 x", 0, {}},
      {"1.2.3.4 5", 0, {}},
      {" 1.2.3.4", 0, {}},
      {"1.2.3. 4", 0, {}},
      {"1.2.3.4.", 0, {}},
      {"1.2.3.-4", 0, {}},
      {"   ", 0, {}},
      {"", 0, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    u8 out[4] = {9, 9, 9, 9};
    // Unlike inet_pton4, this reader accepts blanks, tabs and line ends after the last number.
    // They are still refused in front of or inside the address, and nothing but white space may
    // follow.
    EXPECT_EQ(HXCInetPton4Blanks(r.text, out), r.ok);
    if (r.ok) {
      EXPECT_EQ(memcmp(out, r.bytes, 4), 0);
    } else {
      EXPECT_EQ(out[0], 9) << "output unchanged";
    }
  }
  u8 out[4];
  // A null text counts as malformed and is not dereferenced.
  EXPECT_EQ(HXCInetPton4Blanks(nullptr, out), 0);
  // A zero byte ends the text: what follows it is not read.
  const char cut[] = "1.2.3.4\0garbage";
  EXPECT_EQ(HXCInetPton4Blanks(cut, out), 1);
}

TEST(NetUtilsPton, ParsesIPv6Texts) {
  struct Row {
    const char* text;
    const char* same_as;  // null: rejected
  } rows[] = {
      {"::1", "::1"},
      {"::", "::"},
      {"2001:DB8::1", "2001:db8::1"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"::ffff:10.1.2.3", "::ffff:a01:203"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"fe80::", "fe80::"},
      {"1::2:3", "1:0:0:0:0:0:2:3"},
      {"1::2::3", nullptr},          // two compression points
      {":1:2:3:4:5:6:7", nullptr},   // a single leading colon
      {"1:2:3:4:5:6:7:", nullptr},   // a single trailing colon
      {"1:2:3:4:5:6:7", nullptr},    // too short without compression
      {"1:2:3:4:5:6:7:8:9", nullptr},
      {"1:2:3:4:5:6:7::8", nullptr},  // a compression with no room
      {"10000::1", nullptr},         // a group above ffff
      {"g::1", nullptr},
      {"::1.2.3", nullptr},
      {"1:2:3:4:5:6:7:1.2.3.4", nullptr},  // no room for the IPv4 part
      {"", nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    u8 out[16];
    // 0x77 marks untouched output, so a rejected text can be told from one that was partly stored.
    memset(out, 0x77, sizeof out);
    EXPECT_EQ(NetUtils::inet_pton6(r.text, out), r.same_as != nullptr ? 1 : 0);
    if (r.same_as != nullptr) {
      EXPECT_EQ(std::vector<u8>(out, out + 16), v6(r.same_as));
    } else {
      EXPECT_EQ(out[0], 0x77) << "output unchanged";
    }
  }
}

TEST(NetUtilsNames, ErrorNamesAndTimeouts) {
  struct Row {
    int code;
    const char* name;
  } rows[] = {{0, "NET_SUCCESS"},
              {-1, "NET_ERR_OPEN"},
              {-6, "NET_ERR_CLOSED"},
              {-7, "ERR_SERV"},
              {-8, "ERR_INVALID"},
              {-9, "ERR_GENERIC"},
              {-10, "ERR_UNSUPPORTED"},
              {-11, "NET_ERR_OPEN_HOST_LOOKUP_FAILED"},
              {-24, "NET_ERR_BUFLEN"},
              {-26, "NET_ERR_VERSION_MISMATCH"},
              {-27, "NET_ERR_UNKNOWN"},
              {-29, "NET_ERR_UNKNOWN"},
              {1, "NET_ERR_UNKNOWN"},
              {-1000, "NET_ERR_UNKNOWN"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.code);
    // Codes without a name of their own, positive ones included, share the text NET_ERR_UNKNOWN,
    // so the result can be printed for whatever code comes in.
    EXPECT_STREQ(NetUtils::net_error_str(r.code), r.name);
  }
  EXPECT_EQ(NET_ERR_OPEN_SRC_HOST_BIND_FAILED, -29);
  EXPECT_EQ(NET_ERR_MAX, -28);

  struct timeval tv {};
  // 2500 ms splits into 2 whole seconds and a rest of 500 ms, stored as 500 * 1000 microseconds.
  NetUtils::timeval_from_milliseconds(&tv, 2500);
  EXPECT_EQ(tv.tv_sec, 2);
  EXPECT_EQ(tv.tv_usec, 500000);
  // -1 does not become a negative time: it is turned into one hour, 3600 seconds.
  NetUtils::timeval_from_milliseconds(&tv, -1);
  EXPECT_EQ(tv.tv_sec, 3600);
  EXPECT_EQ(tv.tv_usec, 0);
  NetUtils::timeval_from_milliseconds(&tv, 999);
  EXPECT_EQ(tv.tv_sec, 0);
  EXPECT_EQ(tv.tv_usec, 999000);
}

// The decision rests on the text, not on the address it denotes: "::0001" is the same address as
// "::1" yet is not accepted, and neither are the name "localhost" or 127.0.0.2. Letter case in the
// mapped prefix doesn't matter.
TEST(NetUtilsNames, LocalhostTexts) {
  struct Row {
    const char* text;
    bool local;
  } rows[] = {{"127.0.0.1", true},
              {"::1", true},
              {"0000:0000:0000:0000:0000:0000:0000:0001", true},
              {"::ffff:127.0.0.1", true},
              {"::FFFF:127.0.0.1", true},
              {"127.0.0.2", false},
              {"localhost", false},
              {"::0001", false},
              {"", false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(NetUtils::islocalhost(r.text), r.local);
  }
  EXPECT_FALSE(NetUtils::islocalhost(nullptr));
}

// Takes ownership of the list: the strings are copied out and then the list is deleted, so a
// caller must not use it afterwards. Null gives an empty vector, so a test that cares about null
// has to compare the pointer itself.
std::vector<std::string> texts(VList* list) {
  std::vector<std::string> out;
  if (list == nullptr) return out;
  for (VElem* e = list->head(); e != nullptr; e = e->next()) out.push_back(e->getstr());
  delete list;
  return out;
}

TEST(NetUtilsLookups, ResolvesNumericHostsAndServices) {
  int err = -1;
  // err starts at -1, so the check for 0 proves that the call stored its result there.
  struct addrinfo* ai = NetUtils::get_addr_info("127.0.0.1", AF_INET, "8080", &err, -1);
  ASSERT_NE(ai, nullptr);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(ai->ai_socktype, SOCK_STREAM);
  EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_port), 8080);
  // The result chain belongs to the caller and is released with the system's freeaddrinfo.
  freeaddrinfo(ai);
  // AI_NUMERICHOST forbids name resolution, so this fails without asking a name server and the
  // test needs no network.
  EXPECT_EQ(NetUtils::get_addr_info("no-such-host.invalid", AF_INET, "80", &err, AI_NUMERICHOST),
            nullptr);
  EXPECT_NE(err, 0);

  EXPECT_EQ(texts(NetUtils::get_ip_addresses_for_host_or_port("::1", "80", AF_INET6,
                                                              SOCK_STREAM)),
            std::vector<std::string>{"::1"});
  // No host: the passive form gives the wildcard address.
  EXPECT_EQ(texts(NetUtils::get_ip_addresses_for_host_or_port(nullptr, "80", AF_INET,
                                                              SOCK_STREAM)),
            std::vector<std::string>{"0.0.0.0"});
  // One text per result, repeats kept (one per socket type here).
  EXPECT_EQ(texts(NetUtils::get_ip_addresses_for_host_or_port("127.0.0.1", "80", AF_INET, 0))
                .size(),
            3u);
  // Compared with null directly, because texts() would make null and an empty list look alike.
  EXPECT_EQ(NetUtils::get_ip_addresses_for_host_or_port("256.1.1.1", "80", AF_INET,
                                                        SOCK_STREAM),
            nullptr);
}

TEST(NetUtilsSockaddr, HostPortAndAddressTexts) {
  struct sockaddr_in6 sin6 {};
  sin6.sin6_family = AF_INET6;
  sin6.sin6_port = htons(4443);
  inet_pton(AF_INET6, "::1", &sin6.sin6_addr);
  // The "x" contents make sure that the texts checked below were really written by the calls.
  char host[64] = "x", port[16] = "x", addr[64] = "x";
  NetUtils::sockaddr_to_host_and_port(reinterpret_cast<sockaddr*>(&sin6), host, sizeof host,
                                      port, sizeof port);
  EXPECT_STREQ(host, "::1");
  EXPECT_STREQ(port, "4443");
  // For the loopback address this variant gives the name "localhost" as host and puts the numeric
  // form in the separate address buffer, while sockaddr_to_host_and_port gave "::1" as host.
  NetUtils::sockaddr_to_host_port_and_address(reinterpret_cast<sockaddr*>(&sin6), sizeof sin6,
                                              host, sizeof host, port, sizeof port, addr,
                                              sizeof addr);
  EXPECT_STREQ(host, "localhost");
  EXPECT_STREQ(addr, "::1");

  struct sockaddr_in sin {};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(80);
  inet_pton(AF_INET, "192.0.2.1", &sin.sin_addr);
  char small[4] = "x";
  // A null port buffer of size 0 means that the port isn't wanted. The address is cut to fit: 4
  // bytes hold "192" and the NUL.
  NetUtils::sockaddr_to_host_port_and_address(reinterpret_cast<sockaddr*>(&sin), sizeof sin,
                                              host, sizeof host, nullptr, 0, small, sizeof small);
  EXPECT_STREQ(host, "192.0.2.1") << "no name look-up";
  EXPECT_STREQ(small, "192");
  struct sockaddr un {};
  un.sa_family = AF_UNIX;
  // An unsupported family leaves the host buffer as it was.
  strcpy(host, "kept");
  NetUtils::sockaddr_to_host_and_port(&un, host, sizeof host, port, sizeof port);
  EXPECT_STREQ(host, "kept");
}

TEST(NetUtilsSockaddr, LocalInfoOfLoopbackSockets) {
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family);
    int s = socket(family, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    struct sockaddr_storage ss {};
    socklen_t len;
    if (family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
      sin->sin_family = AF_INET;
      inet_pton(AF_INET, "127.0.0.1", &sin->sin_addr);
      len = sizeof *sin;
    } else {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
      sin6->sin6_family = AF_INET6;
      sin6->sin6_addr = in6addr_loopback;
      len = sizeof *sin6;
    }
    // The port in ss is still 0, so the kernel picks a free one and the test cannot collide with a
    // port in use.
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&ss), len), 0);
    socklen_t got = sizeof ss;
    // Reads back the port the kernel chose, for comparison with what getlocalinfo reports.
    getsockname(s, reinterpret_cast<sockaddr*>(&ss), &got);
    // The port field lies at the same offset in sockaddr_in and sockaddr_in6, so this one cast
    // serves both families.
    const unsigned port = ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    char host[64] = "", portbuf[16] = "", addr[64] = "";
    NetUtils::getlocalinfo(s, host, sizeof host, portbuf, sizeof portbuf, addr, sizeof addr);
    EXPECT_STREQ(host, "localhost");
    EXPECT_EQ(std::string(portbuf), std::to_string(port));
    EXPECT_STREQ(addr, family == AF_INET ? "127.0.0.1" : "::1");
    close(s);
  }
  char host[8] = "kept";
  // A bad descriptor must leave the buffer unchanged, and the null buffers must be tolerated.
  NetUtils::getlocalinfo(-1, host, sizeof host, nullptr, 0, nullptr, 0);
  EXPECT_STREQ(host, "kept");
}

// Runs `body` in a child with a network namespace of its own whose loopback is up and also
// holds 10.9.8.7 (as "lo:1"); 77 when no such namespace can be made.
int in_own_network(const std::function<int()>& body) {
  return run_in_child([&] {
    // unshare moves the whole calling process, hence the child. It needs privileges; 77 tells the
    // parent to skip the test, while 78 to 80 name the setup step that failed.
    if (unshare(CLONE_NEWNET) != 0) return 77;
    // Only a handle for the ioctl calls; no traffic goes through it. It must be opened after
    // unshare, since a socket stays in the namespace it was created in.
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    struct ifreq req {};
    strcpy(req.ifr_name, "lo");
    // The present flags are read first so that adding IFF_UP keeps the others.
    if (ioctl(s, SIOCGIFFLAGS, &req) != 0) return 78;
    req.ifr_flags |= IFF_UP;
    if (ioctl(s, SIOCSIFFLAGS, &req) != 0) return 79;
    struct ifreq alias {};
    strcpy(alias.ifr_name, "lo:1");
    auto* sin = reinterpret_cast<sockaddr_in*>(&alias.ifr_addr);
    sin->sin_family = AF_INET;
    inet_pton(AF_INET, "10.9.8.7", &sin->sin_addr);
    if (ioctl(s, SIOCSIFADDR, &alias) != 0) return 80;
    close(s);
    return body();
  });
}

// A GoogleTest failure recorded in a forked child would be lost with it, so a failed check returns
// its own number, which becomes the exit status. Use a distinct number for each check in a body,
// and not 0 or 77 to 80, which have other meanings.
#define CHECK_OR(code, cond) \
  if (!(cond)) return code

TEST(NetUtilsInterfaces, ListsTheAddressesOfTheInterfaces) {
  int status = in_own_network([] {
    VList* list = NetUtils::get_ifc_details(AF_INET);
    // Two entries on one loopback device: the list holds one record per address, not per device.
    CHECK_OR(2, list != nullptr && list->count() == 2);
    std::set<std::string> seen;
    for (VElem* e = list->head(); e != nullptr; e = e->next()) {
      auto* r = static_cast<ifc_info_t*>(e->getptr());
      // A prefix test, so that the alias name "lo:1" passes as well as "lo".
      CHECK_OR(3, std::string(r->ifname).rfind("lo", 0) == 0);
      CHECK_OR(4, r->is_loopback && r->is_up && !r->is_point_to_point);
      CHECK_OR(5, strcmp(r->hwaddr, "00:00:00:00:00:00") == 0);
      seen.insert(std::string(r->ipaddress) + "/" + r->subnetmask);
      // The records belong to the caller and are deleted one by one, apart from the list that
      // holds their pointers.
      delete r;
    }
    delete list;
    // The set makes the order irrelevant; the count checked above rules out a repeated address
    // that the set would hide.
    CHECK_OR(6, seen == (std::set<std::string>{"127.0.0.1/255.0.0.0", "10.9.8.7/255.0.0.0"}));

    VList* six = NetUtils::get_ifc_details(AF_INET6);
    CHECK_OR(7, six != nullptr && six->count() == 1);
    auto* r6 = static_cast<ifc_info_t*>(six->head()->getptr());
    // IPv6 records carry an empty hardware address, whereas the IPv4 ones above show the
    // loopback's zeros.
    CHECK_OR(8, strcmp(r6->ipaddress, "::1") == 0 && r6->hwaddr[0] == '\0');
    delete r6;
    delete six;

    std::vector<std::string> all = texts(NetUtils::get_ip_addresses(AF_INET, true));
    CHECK_OR(9, (std::set<std::string>(all.begin(), all.end()) ==
                 std::set<std::string>{"127.0.0.1", "10.9.8.7"}) &&
                    all.size() == 2);
    return 0;
  });
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "needs root";
  // The exit status means something only after a normal exit, so a child killed by a signal stops
  // the test here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(NetUtilsInterfaces, ADownInterfaceIsSkippedWhenOnlyActiveOnesAreAsked) {
  // Uses run_in_child directly, because in_own_network would bring the loopback up.
  int status = run_in_child([] {
    if (unshare(CLONE_NEWNET) != 0) return 77;
    // The loopback of a new namespace is down and has no address yet.
    std::vector<std::string> active = texts(NetUtils::get_ip_addresses(AF_INET, true));
    CHECK_OR(2, active.empty());
    // With no address to report the result is null, not an empty list, so callers must check
    // before using it.
    return NetUtils::get_ifc_details(AF_INET) == nullptr ? 0 : 3;
  });
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "needs root";
  EXPECT_TRUE(exited_zero(status));
}

TEST(NetUtilsInterfaces, LocalAddressesAndHardwareAddresses) {
  int status = in_own_network([] {
    CHECK_OR(2, HXCIsLocalIP("10.9.8.7", AF_INET) == 1);
    CHECK_OR(3, HXCIsLocalIP("127.0.0.1", AF_INET) == 1);
    CHECK_OR(4, HXCIsLocalIP("10.9.8.6", AF_INET) == 0);
    CHECK_OR(5, HXCIsLocalIP("::1", AF_INET6) == 1);
    CHECK_OR(6, HXCIsLocalIP("::2", AF_INET6) == 0);
    CHECK_OR(7, HXCIsLocalIP("not an address", AF_INET) == 0);
    CHECK_OR(8, HXCIsLocalIP(nullptr, AF_INET) == 0);
    char* hw = nullptr;
    // The text is handed over through the pointer and must be released with delete[].
    HXCGetHWAddrForIP("10.9.8.7", &hw);
    CHECK_OR(9, hw != nullptr && strcmp(hw, "00:00:00:00:00:00") == 0);
    delete[] hw;
    HXCGetHWAddrForIP("192.0.2.99", &hw);
    // An address that no interface holds gives a single blank rather than null, and that text has
    // to be released too.
    CHECK_OR(10, hw != nullptr && strcmp(hw, " ") == 0);
    delete[] hw;
    // With nowhere to store the result the call must simply return.
    HXCGetHWAddrForIP("10.9.8.7", nullptr);
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    char* mac = HXCGetMacAddress(s, "lo");
    CHECK_OR(11, mac != nullptr && strcmp(mac, "00:00:00:00:00:00") == 0);
    delete[] mac;
    // Here an unknown interface does give null, unlike the blank from HXCGetHWAddrForIP.
    CHECK_OR(12, HXCGetMacAddress(s, "nosuchif0") == nullptr);
    close(s);
    return 0;
  });
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "needs root";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Builds a wire frame: a 4-byte payload length, high byte first, then the payload. Seven bytes of
// payload give the header 00 00 00 07; each cast keeps the low 8 bits of the shifted length.
std::string frame(const std::string& payload) {
  std::string f(4, '\0');
  const u32 n = static_cast<u32>(payload.size());
  f[0] = static_cast<char>(n >> 24);
  f[1] = static_cast<char>(n >> 16);
  f[2] = static_cast<char>(n >> 8);
  f[3] = static_cast<char>(n);
  return f + payload;
}

TEST(NetTZQMessageFromNetworkBuffer, ReadsOneFrame) {
  // The address 1 is only a marker and is never dereferenced; it shows whether the call replaced
  // the pointer.
  TZQMsgStruct* msg = reinterpret_cast<TZQMsgStruct*>(1);
  s32 used = -1;
  const std::string good = frame("{\"a\":1}") + "trailing";
  EXPECT_EQ(NetTZQMessageFromNetworkBuffer(&msg, good.data(), static_cast<s32>(good.size()),
                                           &used),
            NET_SUCCESS);
  ASSERT_NE(msg, nullptr);
  EXPECT_STREQ(msg->getnwmessage(), "{\"a\":1}");
  // Counts the payload alone: the frame takes 4 + 7 = 11 bytes, so moving on to the next frame
  // means adding the header's 4. The trailing bytes are left unread.
  EXPECT_EQ(used, 7);
  delete msg;

  struct Row {
    const char* name;
    // A std::string, since one row holds a NUL. That payload is built with an explicit length of
    // 8; without it the text would end after 4 characters. The truncated row keeps 8 of 11 bytes,
    // so only 4 of the 7 announced payload bytes are there.
    std::string buf;
    NetError result;
  } rows[] = {
      {"fewer than 4 bytes", "abc", NET_ERR_INVALID},
      {"payload not all there", frame("{\"a\":1}").substr(0, 8), NET_ERR_BUFLEN},
      {"a NUL inside the payload", frame(std::string("{\"a\"\0:1}", 8)), NET_ERR_BUFLEN},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Both outputs are set to markers again for each row, because a failed read must reset them to
    // null and 0 itself.
    msg = reinterpret_cast<TZQMsgStruct*>(1);
    used = -1;
    EXPECT_EQ(NetTZQMessageFromNetworkBuffer(&msg, r.buf.data(), static_cast<s32>(r.buf.size()),
                                             &used),
              r.result);
    EXPECT_EQ(msg, nullptr);
    EXPECT_EQ(used, 0);
  }
}

}  // namespace
