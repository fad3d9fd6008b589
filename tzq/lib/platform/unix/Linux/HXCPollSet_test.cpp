/*
 * Runs the poll set against real connected socket pairs: one end is watched, the other is written
 * to or closed to cause events. The callback appends what it is given to a Seen record passed as
 * the cookie, so a test can compare the returned count with the events delivered. Because the
 * record accumulates, tests clear it before counting a new wait that follows earlier events.
 */
#include "lib/platform/HXCPollSet.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "lib/platform/HXCFile.h"
#include "lib/platform/unix/PlatformTesting.h"

namespace {

struct Seen {
  std::vector<std::pair<int, u32>> events;
};

void record(int fd, u32 revents, void* cookie) {
  static_cast<Seen*>(cookie)->events.emplace_back(fd, revents);
}

// Pairs of connected stream sockets on this host, closed at the end.
class SocketPairs {
 public:
  // Stops at the first failure, so callers compare size() with the number asked for.
  explicit SocketPairs(int n) {
    for (int i = 0; i < n; ++i) {
      int sv[2];
      if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) break;
      pairs_.emplace_back(sv[0], sv[1]);
    }
  }
  ~SocketPairs() {
    for (auto& [a, b] : pairs_) {
      close(a);
      close(b);
    }
  }
  size_t size() const { return pairs_.size(); }
  int watched(size_t i) const { return pairs_[i].first; }
  int peer(size_t i) const { return pairs_[i].second; }

 private:
  std::vector<std::pair<int, int>> pairs_;
};

TEST(HXCPollSet, WakesForTheActiveSocketsAmongManyIdleOnes) {
  // 1010 pairs take 2020 descriptors; the rest is room for the poll set and what the process
  // already has open.
  ASSERT_TRUE(enough_descriptors(2200)) << "needs 2200 descriptors";
  SocketPairs pairs(1010);
  ASSERT_EQ(pairs.size(), 1010u);
  int ps = HXCSetupPoll(1010);
  ASSERT_GE(ps, 0);
  HXCPollStruct* events = HXCSetupPollStructure(1010);
  ASSERT_NE(events, nullptr);
  for (size_t i = 0; i < pairs.size(); ++i) {
    ASSERT_EQ(HXCAddfdToPoll(ps, pairs.watched(i), POLLIN), 0);
  }

  Seen seen;
  EXPECT_EQ(HXCWaitForPollEvents(ps, events, record, 1010, 0, &seen), 0) << "all idle";
  EXPECT_TRUE(seen.events.empty());

  // Every hundredth socket gets a byte.
  std::set<int> active;
  // Indexes 0, 101, up to 909 make ten active sockets.
  for (size_t i = 0; i < pairs.size(); i += 101) {
    ASSERT_EQ(write(pairs.peer(i), "x", 1), 1);
    active.insert(pairs.watched(i));
  }
  ASSERT_EQ(active.size(), 10u);
  EXPECT_EQ(HXCWaitForPollEvents(ps, events, record, 1010, 1000, &seen), 10);
  std::set<int> woke;
  for (auto& [fd, rev] : seen.events) {
    woke.insert(fd);
    EXPECT_EQ(rev, static_cast<u32>(POLLIN));
  }
  EXPECT_EQ(woke, active);

  // Fewer entries than ready descriptors: only that many are reported.
  seen.events.clear();
  // The bytes were not read, so the ten sockets are still ready and a zero timeout suffices.
  EXPECT_EQ(HXCWaitForPollEvents(ps, events, record, 4, 0, &seen), 4);
  EXPECT_EQ(seen.events.size(), 4u);

  HXCDestroyPollStructure(events);
  HXCCloseFile(ps);
}

TEST(HXCPollSet, ModifiesRemovesAndReportsHangUps) {
  SocketPairs pairs(2);
  int ps = HXCSetupPoll(4);
  HXCPollStruct* events = HXCSetupPollStructure(4);
  const int a = pairs.watched(0);
  const int b = pairs.watched(1);
  ASSERT_EQ(HXCAddfdToPoll(ps, a, POLLIN), 0);
  EXPECT_EQ(HXCAddfdToPoll(ps, a, POLLIN), -1) << "already watched";
  EXPECT_EQ(errno, EEXIST);
  Seen seen;
  EXPECT_EQ(HXCWaitForPollEvents(ps, events, record, 4, 0, &seen), 0);

  // Nothing has been sent, so the socket is writable at once. POLLOUT replaces the earlier mask
  // rather than adding to it.
  ASSERT_EQ(HXCModifyfdToPoll(ps, a, POLLOUT), 0);
  EXPECT_EQ(HXCWaitForPollEvents(ps, events, record, 4, 0, &seen), 1);
  ASSERT_EQ(seen.events.size(), 1u);
  EXPECT_EQ(seen.events[0].first, a);
  EXPECT_EQ(seen.events[0].second, static_cast<u32>(POLLOUT));

  ASSERT_EQ(HXCRemovefdFromPoll(ps, a), 0);
  // Once removed, the descriptor is unknown to the set, so both a second removal and a change
  // fail.
  EXPECT_EQ(HXCRemovefdFromPoll(ps, a), -1);
  EXPECT_EQ(HXCModifyfdToPoll(ps, a, POLLIN), -1);
  seen.events.clear();
  EXPECT_EQ(HXCWaitForPollEvents(ps, events, record, 4, 0, &seen), 0);

  ASSERT_EQ(HXCAddfdToPoll(ps, b, POLLIN), 0);
  close(pairs.peer(1));  // the peer goes away
  EXPECT_EQ(HXCWaitForPollEvents(ps, events, record, 4, 1000, &seen), 1);
  ASSERT_EQ(seen.events.size(), 1u);
  // Tests the single bit, since a closed peer also makes the socket readable. POLLHUP was not
  // asked for; epoll reports it regardless.
  EXPECT_NE(seen.events[0].second & POLLHUP, 0u);

  seen.events.clear();
  // Failed waits must not run the callback, which the empty record below confirms.
  EXPECT_EQ(HXCWaitForPollEvents(-1, events, record, 4, 0, &seen), -1);
  EXPECT_EQ(HXCWaitForPollEvents(ps, nullptr, record, 4, 0, &seen), -1);
  EXPECT_TRUE(seen.events.empty());
  EXPECT_EQ(HXCSetupPollStructure(0), nullptr);
  HXCDestroyPollStructure(nullptr);
  HXCDestroyPollStructure(events);
  HXCCloseFile(ps);
}

}  // namespace
