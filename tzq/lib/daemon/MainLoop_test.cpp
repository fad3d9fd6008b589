#include "lib/daemon/MainLoop.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/common/ModelTesting.h"
#include "lib/common/ObjectCache.h"
#include "lib/daemon/DaemonOps.h"
#include "lib/daemon/DaemonTesting.h"
#include "lib/ehttpd/listeners.h"
#include "lib/ehttpd/shttpd.h"
#include "lib/ehttpd/tls_test_support.h"
#include "lib/platform/HXCSystem.h"

namespace {

// Each case runs in a child: the server's poll set and the loop's flags are process-wide.
TEST(MainLoop, AnAcknowledgedStopEndsTheLoopOnlyAfterMoreThanFiveSeconds) {
  int status = run_in_child([] {
    model_testing::LogRecorder logs;
    model_testing::ModelScope model;
    shttpd_ctx* ctx = shttpd_new_context();
    ctx->noauth = 1;
    ctx->ports = strdup((std::to_string(ehttpd_test::free_port()) + "u").c_str());
    open_listening_ports(ctx);
    ObjectCache::first_snapshot_received = true;
    tzqd::processing = true;
    daemon_testing::Answer ack(daemon_testing::ask(
        "{\"OperationType\":\"-stop\",\"ObjectType\":\"Daemon\",\"SourceCluster\":\"local\"}"));
    if (ack.ids() != std::vector<int>{30064} || ack.exit_code != 0) return 1;
    const u32 acked = HXCGetElapsedTime(1);
    bool fatal = false;
    int turns = 0;
    while (tzqd::run_turn(ctx, 1000, &fatal)) ++turns;
    const u32 ended = HXCGetElapsedTime(1);
    if (fatal || tzqd::processing) return 2;
    if (ended - acked < 6) return 3;  // more than 5 whole seconds
    if (turns < 1 || logs.count(30064) != 1) return 4;  // performed on the next turn, once
    return 0;
  });
  EXPECT_TRUE(exited_zero(status)) << "child step " << WEXITSTATUS(status);
}

// The host configuration keeps a local cluster name for the process once one was set, so this
// case runs in a fresh process: the death-test style that starts the program again.
int first_turn_without_a_name() {
  model_testing::LogRecorder logs;
  TempDir conf;
  write_text(conf / "tzq.conf", "TIER_TYPE=NONE\n");
  setenv("TZQ_CONF", conf.path().c_str(), 1);
  HostConfig::init(HostConfig::get_local_config_path(0, nullptr), false);
  HostConfig::instance()->refresh_config();
  const char* name = HostConfig::instance()->get_local_cluster_name();
  if (name != nullptr && name[0] != '\0') return 5;
  HashTable::init();
  Cluster::init();
  ObjectCache::first_snapshot_received = false;
  tzqd::processing = true;
  bool fatal = false;
  if (tzqd::run_turn(nullptr, 0, &fatal)) return 1;
  if (!fatal) return 2;
  if (logs.count(30105) != 1 || logs.count(30061) != 1) return 3;
  return 0;
}

TEST(MainLoop, WithoutALocalClusterNameTheFirstTurnEndsTheLoop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(_exit(first_turn_without_a_name()), ::testing::ExitedWithCode(0), "");
}

}  // namespace

namespace {

// The window after a stall, with the clock read before and after the stall was noted, and
// across the wrap of the 32-bit millisecond count.
TEST(StallWatch, TimersWaitForTheWholeWindowAfterAStall) {
  struct Row {
    u32 noted;
    u32 asked;
    bool waits;
  };
  const u32 wrap = 0xFFFFFFFFu - 500;
  const Row rows[] = {
      {10000, 10000, true},      {10000, 9999, true},  // the turn read the clock first
      {10000, 11999, true},      {10000, 12000, false},
      {wrap, wrap + 1000, true}, {wrap, wrap + 2000, false},
  };
  for (const Row& r : rows) {
    tzqd::StallWatch w;
    EXPECT_FALSE(w.timers_wait(r.asked)) << "no stall noted";
    w.note(r.noted);
    EXPECT_EQ(w.timers_wait(r.asked), r.waits) << r.noted << " " << r.asked;
  }
}

TEST(StallWatch, AWindowOnceOverStaysOverUntilTheNextStall) {
  tzqd::StallWatch w;
  w.note(5000);
  EXPECT_TRUE(w.timers_wait(6000));
  EXPECT_FALSE(w.timers_wait(7000));
  EXPECT_FALSE(w.timers_wait(5500));
  w.note(20000);
  EXPECT_TRUE(w.timers_wait(20001));
}

}  // namespace
