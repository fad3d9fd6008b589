// The ping job on the scheduler's test clock, one scheduler pass per second.
#include "lib/common/ClusterPing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "lib/common/Cluster.h"
#include "lib/common/ModelTesting.h"
#include "lib/common/ObjectCache.h"
#include "lib/primitives/NVList.h"
#include "lib/schedtasks/SchedTesting.h"
#include "lib/schedtasks/TZQTaskScheduler.h"

namespace {

using model_testing::LogRecorder;
using model_testing::ModelScope;
using model_testing::RecordingTransport;
using sched_testing::FakeClock;

// Feeds one peer with node n1 and two addresses through the record functions a configuration
// snapshot uses, and returns the registry's borrowed pointer. The "Clusters" record goes first
// because a "Hosts" record is refused for a cluster that is not registered yet. The parsed
// document has to outlive both calls, since the records belong to it.
Cluster* peer(const char* uuid, const char* name) {
  const std::string text = std::string(R"({"Snapshot": {"Clusters": [{"ClusterUUID": ")") + uuid +
                           R"(", "Name": ")" + name + R"("}], "Hosts": [{"ClusterUUID": ")" + uuid +
                           R"(", "NodeName": "n1", "IPAddresses": ["10.0.0.1", "10.0.0.2"]}]}})";
  bool bad = false;
  std::unique_ptr<NVList> doc(ObjectCache::extract_one_object(text.c_str(), &bad));
  NVList* snapshot = doc->inquire("Snapshot")->getnvlist();
  Cluster::create_from_json_data(snapshot->inquire("Clusters")->getvlist()->head()->getnvlist(), nullptr);
  Cluster::create_hosts_from_json_data(snapshot->inquire("Hosts")->getvlist()->head()->getnvlist(), nullptr);
  return Cluster::find(uuid);
}

// Runs one scheduler pass each second from `from` to `to` (seconds after `start`) and gives
// the seconds at which pings went out and those at which 50500 was logged.
struct Runs {
  std::vector<u32> pings, warnings;
};
// Compares the counts before and after each pass, so a second appears once however many messages
// that pass sent. The clock is set to `start + t`, while the results keep `t`, so expectations do
// not depend on the start time.
Runs passes(u32 start, u32 from, u32 to, const LogRecorder& log) {
  Runs runs;
  for (u32 t = from; t <= to; ++t) {
    FakeClock::now = start + t;
    size_t sent = RecordingTransport::sends().size();
    size_t warned = log.count(50500);
    TZQTaskScheduler::schedule_tasks();
    if (RecordingTransport::sends().size() > sent) runs.pings.push_back(t);
    if (log.count(50500) > warned) runs.warnings.push_back(t);
  }
  return runs;
}

TEST(ClusterPing, FollowsTheIntervalsAndTheFrequency) {
  ModelScope model;
  LogRecorder log;
  RecordingTransport transport;
  FakeClock clock(1000);
  Cluster* c = peer("270c1b08-0000-4000-8000-4f3f146eb578", "c2");
  ASSERT_TRUE(c->add_cluster_ping_task(sched_testing::intervals({5, 10}), 2));
  // Seconds 0 and 5 use up the two runs of the 5-second interval, so 5 warns. The runs at 6 and 15
  // belong to the 10-second interval before its allotment is used up. From 25 on that last
  // interval repeats and each run warns. Eight runs to two addresses give the 16 sends below.
  Runs runs = passes(1000, 0, 60, log);
  EXPECT_EQ(runs.pings, (std::vector<u32>{0, 5, 6, 15, 25, 35, 45, 55}));
  EXPECT_EQ(runs.warnings, (std::vector<u32>{5, 25, 35, 45, 55}));
  // Each run pings both node addresses.
  EXPECT_EQ(transport.sends().size(), 16u);
  EXPECT_EQ(log.texts(50500)[0], "Working ipaddress is not set for cluster [c2]");
  // An answer sets the address: the next pass ends the job without a ping.
  c->set_lastworking_ipaddr("10.0.0.2");
  runs = passes(1000, 61, 80, log);
  EXPECT_TRUE(runs.pings.empty());
  EXPECT_EQ(TZQTaskScheduler::find_task("ClusterPing:c2"), nullptr);
  EXPECT_TRUE(log.has_debug("Task Complete. LastWorking ipaddress is set 10.0.0.2 for cluster [c2] "));
}

TEST(ClusterPing, WithoutAFrequencyEveryRunWarns) {
  ModelScope model;
  LogRecorder log;
  RecordingTransport transport;
  FakeClock clock(500);
  Cluster* c = peer("270c1b08-0000-4000-8000-4f3f146eb578", "c2");
  // A frequency of 0 satisfies the first condition in `ClusterPing::execute`, so warnings and
  // pings coincide. The 10-second interval is still the one in use at second 30.
  ASSERT_TRUE(c->add_cluster_ping_task(sched_testing::intervals({10, 20}), 0));
  Runs runs = passes(500, 0, 30, log);
  EXPECT_EQ(runs.pings, (std::vector<u32>{0, 10, 20, 30}));
  EXPECT_EQ(runs.warnings, runs.pings);
}

TEST(ClusterPing, AKnownAddressEndsTheJobBeforeItsFirstPing) {
  ModelScope model;
  LogRecorder log;
  RecordingTransport transport;
  FakeClock clock(100);
  Cluster* c = peer("270c1b08-0000-4000-8000-4f3f146eb578", "c2");
  ASSERT_TRUE(c->add_cluster_ping_task(sched_testing::intervals({5}), 1));
  // Set after the job is added but before the first pass. The job is due at second 0, so two pings
  // would go out there if the scheduler did not ask `complete` before `execute`.
  c->set_lastworking_ipaddr("10.0.0.1");
  passes(100, 0, 10, log);
  EXPECT_TRUE(transport.sends().empty());
  EXPECT_EQ(TZQTaskScheduler::find_task("ClusterPing:c2"), nullptr);
}

TEST(ClusterPing, TheLocalClusterCompletesAtOnce) {
  // The local cluster name is "c1" here, so `complete` holds through `is_local` although no
  // working address is ever set.
  ModelScope model("", "c1");
  LogRecorder log;
  RecordingTransport transport;
  FakeClock clock(100);
  Cluster* c = peer("e4774cdd-0000-4000-8000-a0793f86414e", "c1");
  ASSERT_TRUE(c->add_cluster_ping_task(sched_testing::intervals({5}), 1));
  passes(100, 0, 10, log);
  EXPECT_TRUE(transport.sends().empty());
  EXPECT_EQ(TZQTaskScheduler::find_task("ClusterPing:c1"), nullptr);
}

TEST(ClusterPing, TheJobIsNamedAfterItsCluster) {
  ModelScope model;
  Cluster* c = peer("270c1b08-0000-4000-8000-4f3f146eb578", "c2");
  // Built directly, without the scheduler, so only the object's own answers are tested. `complete`
  // is false because c2 has no working address and is not the local cluster.
  ClusterPing job(c, "ClusterPing:c2");
  EXPECT_STREQ(job.obj_name(), "ClusterPing:c2");
  EXPECT_EQ(job.get_cluster(), c);
  EXPECT_FALSE(job.complete());
}

}  // namespace
