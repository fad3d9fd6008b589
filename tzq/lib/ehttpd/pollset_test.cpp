/*
 * Checks the poll set against real sockets and by reading the global table directly. Each test
 * gets a fresh set from the fixture, because all of them share the one process-wide poll_fd_set.
 * The slot tests follow the free chain and count through taking, freeing and growth, using
 * descriptor numbers that are never polled. The readiness tests use socket pairs, and one of them
 * lowers the process's descriptor limit for a moment to compare raw poll() with poll_slots.
 */
#include "lib/ehttpd/pollset.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "lib/ehttpd/defs.h"
#include "lib/platform/unix/PlatformTesting.h"

namespace {

class PollSet : public ::testing::Test {
 protected:
  void SetUp() override { create_poll_set(); }
  void TearDown() override { free_poll_set(); }
};

TEST_F(PollSet, StartsWith32FreeSlotsChainedInOrder) {
  EXPECT_EQ(poll_fd_set.size, 32);
  EXPECT_EQ(poll_fd_set.count, 0);
  EXPECT_EQ(poll_fd_set.lastempty, 0);
  EXPECT_EQ(poll_fd_set.lpsize, 4);
  for (int i = 0; i < 32; ++i) {
    EXPECT_EQ(poll_fd_set.fds[i].fd, -1);
    EXPECT_EQ(poll_fd_set.fdmap[i], i < 31 ? i + 1 : -1);
  }
}

TEST_F(PollSet, ReusesFreedSlotsAndMovesCountByItsRule) {
  for (int i = 0; i < 4; ++i) EXPECT_EQ(get_poll_index(100 + i), i);
  EXPECT_EQ(poll_fd_set.count, 4);
  EXPECT_EQ(poll_fd_set.fds[2].events, POLLIN);
  // Freeing 3 and then 1 leaves the chain as 1, 3, 4 and onwards, which fixes the order of the two
  // takes below.
  put_poll_index(3);
  EXPECT_EQ(poll_fd_set.count, 4) << "freeing the highest slot leaves count";
  put_poll_index(1);
  EXPECT_EQ(get_poll_index(200), 1) << "the freed slot is reused first";
  // Taking slot 1 finds slot 3 free at the top and stops at slot 2, which is in use, so count goes
  // from 4 to 3. Taking slot 3 next raises it to 4 again.
  EXPECT_EQ(poll_fd_set.count, 3) << "taking a lower slot shrinks past free trailing slots";
  EXPECT_EQ(get_poll_index(201), 3);
  EXPECT_EQ(poll_fd_set.count, 4);
}

TEST_F(PollSet, GrowsBy32UpTo32768AndRefusesBadFrees) {
  for (int i = 0; i < 32; ++i) get_poll_index(7);
  EXPECT_EQ(get_poll_index(7), 32);
  EXPECT_EQ(poll_fd_set.size, 64);
  EXPECT_EQ(poll_fd_set.fdmap[63], -1);
  // ASSERT ends the test at the first wrong index instead of reporting thousands of follow-on
  // failures.
  for (int i = 33; i < POLL_SET_MAX; ++i) ASSERT_EQ(get_poll_index(7), i);
  EXPECT_EQ(poll_fd_set.size, POLL_SET_MAX);
  EXPECT_EQ(get_poll_index(7), -1);
  EXPECT_EQ(poll_fd_set.count, POLL_SET_MAX);

  TempDir dir;
  ASSERT_TRUE(dir.ok());
  std::string err = dir / "stderr";
  // Standard error is pointed at a file to capture what elog prints; the saved copy is put back
  // before the checks, so that their own messages reach the terminal.
  int saved = dup(2);
  int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(fd, 2);
  close(fd);
  put_poll_index(40000);
  put_poll_index(-1);
  put_poll_index(5);
  put_poll_index(5);  // twice: refused, the chain stays sound
  dup2(saved, 2);
  close(saved);
  // Each message carries one newline of its own, and the expected output has a second one after
  // it.
  EXPECT_EQ(read_text(err), "Trying to free invalid poll index = 40000\n\n"
                            "Trying to free invalid poll index = -1\n\n"
                            "Trying to free invalid poll index = 5\n\n");
  EXPECT_EQ(get_poll_index(9), 5);
  // Slot 5 was the only free slot. Had the second free been accepted, its link would point to
  // itself and this call would hand out 5 again.
  EXPECT_EQ(get_poll_index(9), -1);
}

TEST_F(PollSet, ReportsReadinessOfPolledSlots) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  int a = get_poll_index(sv[0]);
  EXPECT_EQ(sock_ready_r(a), 0);
  EXPECT_EQ(sock_ready_r(-1), 0);
  ASSERT_EQ(write(sv[1], "x", 1), 1);
  // A new slot requests only POLLIN, so writability has to be asked for before the poll that
  // checks it.
  poll_rw(a);
  ASSERT_EQ(poll(poll_fd_set.fds, poll_fd_set.count, 1000), 1);
  EXPECT_EQ(sock_ready_r(a), 1);
  EXPECT_EQ(sock_ready_w(a), 1);
  EXPECT_EQ(sock_ready_w(-1), 0);
  poll_rw(a);
  EXPECT_EQ(sock_ready_r(a), 1) << "returned events stay";
  poll_r(a);
  EXPECT_EQ(sock_ready_r(a), 0);
  EXPECT_EQ(poll_fd_set.fds[a].events, POLLIN);
  poll_reset(a);
  EXPECT_EQ(poll_fd_set.fds[a].events, 0);
  close(sv[1]);
  poll_r(a);
  ASSERT_EQ(poll(poll_fd_set.fds, poll_fd_set.count, 1000), 1);
  EXPECT_EQ(sock_ready_r(a), 1) << "hang-up reads as ready";
  close(sv[0]);
}

// Free slots below `count` must not count against the descriptor limit: with a soft limit of
// 64 and the one live slot at index 199, poll() over the raw table fails with EINVAL.
TEST_F(PollSet, PollsOnlyTheSlotsInUsePastTheDescriptorLimit) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  int last = -1;
  for (int i = 0; i < 200; ++i) last = get_poll_index(sv[0]);
  ASSERT_EQ(last, 199);
  // Freeing never lowers count, so it stays at 200 with slot 199 alone in use, the sparse table
  // this test needs.
  for (int i = 0; i < 199; ++i) put_poll_index(i);
  ASSERT_EQ(poll_fd_set.count, 200);
  ASSERT_EQ(write(sv[1], "x", 1), 1);

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  // Only the soft limit is lowered; the hard limit stays, so the process may raise the soft one
  // back.
  low.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  errno = 0;
  int raw = poll(poll_fd_set.fds, static_cast<nfds_t>(poll_fd_set.count), 0);
  // Saved at once, because poll_slots makes calls of its own that may change errno.
  int raw_errno = errno;
  int ready = poll_slots(1000);
  // The limit is restored before the results are checked, so a failed check cannot leave it
  // lowered for later tests.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

  EXPECT_EQ(raw, -1);
  EXPECT_EQ(raw_errno, EINVAL);
  EXPECT_EQ(ready, 1);
  EXPECT_EQ(sock_ready_r(199), 1);
  EXPECT_EQ(sock_ready_r(0), 0) << "a free slot reads as not ready";
  // A second poll replaces the returned events of the slot, as poll() itself does.
  char c;
  // Drains the only byte, so the next poll has nothing to report and must clear the slot's earlier
  // POLLIN.
  ASSERT_EQ(read(sv[0], &c, 1), 1);
  poll_r(199);
  EXPECT_EQ(poll_slots(0), 0);
  EXPECT_EQ(sock_ready_r(199), 0);
  close(sv[0]);
  close(sv[1]);
}

TEST_F(PollSet, ListenerPositionsFillTheFirstFreeEntryAndGrowBy4) {
  listener l1{}, l2{};
  // The first four calls fill the initial entries 0 to 3; the fifth finds none free and grows the
  // table from 4 to 8, leaving entry 5 free.
  for (int i = 0; i < 5; ++i) set_lp_poll_position(10 + i, i % 2 ? &l2 : &l1);
  EXPECT_EQ(poll_fd_set.lpsize, 8);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(poll_fd_set.lp[i].pos, 10 + i);
  EXPECT_EQ(poll_fd_set.lp[1].l, &l2);
  EXPECT_EQ(poll_fd_set.lp[5].pos, -1);
}

}  // namespace
