// The per-address state of the server: address keys and the back-off of password logins.
#include "lib/ehttpd/peer_guard.h"

#include <gtest/gtest.h>
#include <string.h>
#ifndef _WIN32
#include <arpa/inet.h>
#include <sys/un.h>
#endif

#include <string>

namespace {

// Checks that address keys ignore the port and treat an IPv4 peer and its mapped IPv6 form alike,
// and that the back-off grows, ends, resets and stays within its capacity. The two small builders
// make socket addresses from text, and their keys feed the back-off tests. Time is passed in as
// plain numbers, so no test has to wait for a hold to run out.
usa v4(const char* text, int port) {
  usa sa{};
  sa.u.sin.sin_family = AF_INET;
  sa.u.sin.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, text, &sa.u.sin.sin_addr);
  sa.len = sizeof sa.u.sin;
  return sa;
}

usa v6(const char* text, int port) {
  usa sa{};
  sa.u.sin6.sin6_family = AF_INET6;
  sa.u.sin6.sin6_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET6, text, &sa.u.sin6.sin6_addr);
  sa.len = sizeof sa.u.sin6;
  return sa;
}

TEST(PeerKey, NamesTheAddressWithoutItsPortAndAMappedIpv4PeerAsItself) {
  EXPECT_EQ(peer_key(v4("127.0.0.1", 1000)), peer_key(v4("127.0.0.1", 2000)));
  // The mapped address already carries ten zero bytes and two of 0xFF before its IPv4 part, the
  // same bytes peer_address writes for an IPv4 socket.
  EXPECT_EQ(peer_key(v4("127.0.0.1", 1000)), peer_key(v6("::ffff:127.0.0.1", 3000)));
  EXPECT_NE(peer_key(v4("127.0.0.1", 1000)), peer_key(v4("127.0.0.2", 1000)));
  EXPECT_NE(peer_key(v6("::1", 1000)), peer_key(v6("::2", 1000)));
  usa local{};
  local.u.sa.sa_family = AF_UNIX;
  EXPECT_EQ("", peer_key(local));
}

// The connection limit compares these bytes where the back-off keys by the string: both must
// name the same peers.
TEST(PeerKey, TheAddressBytesAreTheKeysBytes) {
  for (const usa& sa : {v4("127.0.0.1", 1000), v4("10.1.2.3", 9), v6("::ffff:127.0.0.1", 3000),
                        v6("fe80::1", 1), v6("::1", 2)}) {
    unsigned char bytes[16];
    ASSERT_TRUE(peer_address(sa, bytes));
    EXPECT_EQ(peer_key(sa), std::string(reinterpret_cast<const char*>(bytes), sizeof bytes));
  }
  usa local{};
  local.u.sa.sa_family = AF_UNIX;
  unsigned char bytes[16];
  EXPECT_FALSE(peer_address(local, bytes)) << "a local peer has no address to count";
}

TEST(LoginBackoff, EachFailureDoublesTheHoldFromOneSecondUpToThirty) {
  LoginBackoff b;
  const std::string a = peer_key(v4("10.0.0.1", 1)), other = peer_key(v4("10.0.0.2", 1));
  EXPECT_EQ(0, b.held_for(a, 100)) << "an address never seen";
  time_t now = 100;
  // The sixth value would be 32 by doubling and is cut to 30; the further ones show that it stays
  // there.
  const int expected[] = {1, 2, 4, 8, 16, 30, 30, 30};
  for (int want : expected) {
    SCOPED_TRACE(want);
    b.failed(a, now);
    EXPECT_EQ(want, b.held_for(a, now));
    // One second before the end 1 is still left; at the end itself nothing is, as a hold is over
    // once its time equals now.
    EXPECT_EQ(1, b.held_for(a, now + want - 1));
    EXPECT_EQ(0, b.held_for(a, now + want)) << "the hold ends after its time";
    EXPECT_EQ(0, b.held_for(other, now)) << "another address is never held";
    // The next failure comes just as the hold ends. The delay still doubles, because an expired
    // hold does not reset the count.
    now += want;
  }
  b.succeeded(a);
  EXPECT_EQ(0, b.held_for(a, now));
  // The entry was erased, so this failure counts as the first and holds for 1 second instead of
  // 30.
  b.failed(a, now);
  EXPECT_EQ(1, b.held_for(a, now)) << "a right login starts the count again";
}

TEST(LoginBackoff, TheTableStaysWithinItsBoundAndDropsTheHoldThatEndsFirst) {
  LoginBackoff b(3);
  const std::string k[] = {peer_key(v4("10.0.0.1", 1)), peer_key(v4("10.0.0.2", 1)),
                           peer_key(v4("10.0.0.3", 1)), peer_key(v4("10.0.0.4", 1))};
  b.failed(k[0], 100);  // held until 101
  b.failed(k[1], 100);
  b.failed(k[1], 100);  // until 102
  b.failed(k[2], 100);
  b.failed(k[2], 100);
  b.failed(k[2], 100);  // until 104
  // The table is full with holds until 101, 102 and 104, so the new key pushes out the one until
  // 101, although that hold is still running at 100.
  b.failed(k[3], 100);
  EXPECT_EQ(3u, b.size());
  EXPECT_EQ(0, b.held_for(k[0], 100)) << "the hold that ended first made room";
  EXPECT_EQ(2, b.held_for(k[1], 100));
  EXPECT_EQ(4, b.held_for(k[2], 100));
  EXPECT_EQ(1, b.held_for(k[3], 100));
  for (int i = 0; i < 10000; ++i) b.failed(peer_key(v4(("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256)).c_str(), 1)), 200);
  EXPECT_EQ(3u, b.size());
}

}  // namespace
