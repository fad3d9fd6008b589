// Registry and configuration-load cases run in child processes: the registry and the host
// configuration live for the process.
#include "lib/common/ObjectCache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lib/common/Cluster.h"
#include "lib/common/ModelTesting.h"
#include "lib/commoncmd/CommandTesting.h"
#include "lib/commoncmd/HostConfig.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/TextDup.h"
#include "lib/primitives/VList.h"

namespace {

using cmd_testing::in_own_network;
using cmd_testing::listen_on;

// Ends the enclosing function or lambda with `code` as its result. The bodies that run in a child
// report through their exit status, so each check in a body needs its own number to tell which one
// failed.
#define CHECK_OR(code, cond) \
  if (!(cond)) return code

// Host configuration and registry over `dir`, whose "tzqmain.json" is `main`.
void set_up(const TempDir& dir, const std::string& main) {
  // Both files and the environment variable have to be in place before HostConfig::init, and the
  // host configuration before Cluster::init. An empty `main` writes no main file, which is how the
  // "no file" row of the bad-file test is made.
  write_text(dir / "tzq.conf", "TIER_TYPE=HXC\n");
  if (!main.empty()) write_text(dir / "tzqmain.json", main);
  setenv("TZQ_CONF", dir.path().c_str(), 1);
  HostConfig::init(HostConfig::get_local_config_path(0, nullptr), false);
  HostConfig::instance()->refresh_config();
  Cluster::init();
  // A child starts from what earlier tests of its process left: no snapshot taken in yet.
  ObjectCache::first_snapshot_received = false;
}

// The host configuration's kept local address as a text ("" for none).
std::string kept_address() {
  // The address may be null while none is kept. Building a std::string from null is undefined, so
  // null is turned into "" first.
  const char* a = HostConfig::instance()->get_local_cluster_address();
  return a != nullptr ? a : "";
}

// The local cluster is c2, placed between c1 and c3 so that a tool load has one foreign record to
// drop before it and one to leave unread after it. Host nx carries a UUID that none of the
// clusters has, and the Hosts section stands before the Clusters it refers to.
const char* kSnapshot = R"([{"TargetClusterName": "c2", "TargetClusterAddress": "10.0.0.9",
  "Snapshot": {
   "Hosts": [{"ClusterUUID": "270c1b08-0000-4000-8000-4f3f146eb578", "NodeName": "n1", "IPAddresses": ["127.0.0.1", "127.0.0.2"]},
             {"ClusterUUID": "5486259f-0000-4000-8000-9c01e2199ac7", "NodeName": "nx", "IPAddresses": ["10.9.9.9"]},
             {"ClusterUUID": "270c1b08-0000-4000-8000-4f3f146eb578", "NodeName": "n2", "IPAddresses": ["127.0.0.3"], "Name": "r"}],
   "Clusters": [{"ClusterUUID": "e4774cdd-0000-4000-8000-a0793f86414e", "Name": "c1", "ClusterAddresses": ["10.1.1.1"]},
                {"ClusterUUID": "270c1b08-0000-4000-8000-4f3f146eb578", "Name": "c2", "ClusterType": "hxc",
                 "ClusterAddresses": ["", "10.2.2.2"]},
                {"ClusterUUID": "532a7b8e-0000-4000-8000-0328a8d05a8e", "Name": "c3"}]}}])";

// Runs the tool form of the load against kSnapshot, with a real listener for the connect probe to
// find. The address and port are fixed, so the body runs through in_own_network instead of
// run_in_child.
TEST(ObjectCache, ToolsTakeInOnlyTheLocalClusterAndItsNodes) {
  TempDir dir;
  int status = in_own_network([&] {
    set_up(dir, kSnapshot);
    // The listener must be open before load_config, because the probe runs during the load. Of the
    // three addresses of the local cluster's hosts only this one is opened here.
    int probe = listen_on("127.0.0.2", 2410);
    CHECK_OR(2, probe >= 0);
    // `true` asks for the tool's load, which registers the local cluster alone; the daemon's load
    // passes `false` and registers every cluster of the snapshot.
    CHECK_OR(3, ObjectCache::load_config(true) == 0);
    CHECK_OR(4, ObjectCache::first_snapshot_received);
    HostConfig* hc = HostConfig::instance();
    // This is the top-level "TargetClusterAddress", not one of the cluster record's own
    // "ClusterAddresses".
    CHECK_OR(5, std::string(hc->get_local_cluster_address()) == "10.0.0.9");
    // The cluster before the local one is dropped again, the one after it never read.
    CHECK_OR(6, Cluster::find("e4774cdd-0000-4000-8000-a0793f86414e") == nullptr && Cluster::find("532a7b8e-0000-4000-8000-0328a8d05a8e") == nullptr);
    CHECK_OR(7, Cluster::get_clusters()->count() == 1);
    Cluster* c = Cluster::find("270c1b08-0000-4000-8000-4f3f146eb578");
    CHECK_OR(8, c != nullptr && c->is_local() && std::string(c->name()) == "c2");
    // Looking up a null UUID gives null, and the lookup by name returns the same object as the
    // lookup by UUID.
    CHECK_OR(9, Cluster::find(nullptr) == nullptr && Cluster::find_by_name("c2") == c);
    // An empty first address is no virtual IP.
    CHECK_OR(10, !c->is_cluster_vip_available() && std::string(c->get_first_ip()).empty());
    // The text comes from new[] and belongs to the caller, so it is copied and then released
    // before a check can return early.
    char* all = c->get_all_host_ipaddrs();
    std::string addrs = all;
    delete[] all;
    CHECK_OR(11, addrs == "127.0.0.1 127.0.0.2 127.0.0.3 ");
    // "r" is the "Name" of host n2; n1 has no such member.
    CHECK_OR(12, std::string(c->get_cs_reachable_addr()) == "r");
    // The connect probe found the node address that listens.
    CHECK_OR(13, c->get_lastworking_ipaddr() != nullptr &&
                     std::string(c->get_lastworking_ipaddr()) == "127.0.0.2");
    // The snapshot gives no "TcpPort", so 2410 is what a cluster gets without one. It has to match
    // the port the listener above was opened on.
    CHECK_OR(14, std::string(c->get_bind_port()) == "2410");
    char* json = c->to_JSON();
    std::string text = json;
    delete[] json;
    // The record says "hxc" in lower case; the output has the upper-case form.
    CHECK_OR(15, text.find("\"ClusterType\" : \"HXC\"") != std::string::npos);
    close(probe);
    // After destroy the list itself is null, unlike an empty registry, whose list exists and
    // counts 0. Nothing may use `c` from here on.
    Cluster::destroy();
    CHECK_OR(16, Cluster::get_clusters() == nullptr);
    return 0;
  });
  EXPECT_CHILD_OK(status);
}

TEST(ObjectCache, AVirtualAddressNeedsExactlyOneEntry) {
  TempDir dir;
  int status = run_in_child([&] {
    set_up(dir, R"({"TargetClusterName": "c1", "Snapshot": {"Clusters": [
      {"ClusterUUID": "e4774cdd-0000-4000-8000-a0793f86414e", "Name": "c1", "ClusterType": "Other", "TcpPort": 14141,
       "ClusterAddresses": ["10.1.1.1"]}]}})");
    CHECK_OR(2, ObjectCache::load_config(true) == 0);
    Cluster* c = Cluster::find("e4774cdd-0000-4000-8000-a0793f86414e");
    CHECK_OR(3, c != nullptr && c->is_cluster_vip_available() && c->has_virtual_address());
    CHECK_OR(4, std::string(c->get_first_ip()) == "10.1.1.1");
    CHECK_OR(5, c->get_lastworking_ipaddr() == nullptr);  // no probe for a virtual address
    // The setter shortens instead of refusing: of the 60 characters passed in, the first 47 are
    // kept.
    c->set_lastworking_ipaddr(std::string(60, 'a').c_str());
    CHECK_OR(6, std::string(c->get_lastworking_ipaddr()) == std::string(47, 'a'));
    char* json = c->to_JSON();
    std::string text = json;
    delete[] json;
    CHECK_OR(7, text.find("\"ClusterType\" : \"Other\"") != std::string::npos);
    CHECK_OR(8, text.find("\"TcpPort\" : 14141") != std::string::npos);
    // A second snapshot refreshes the registered cluster.
    NVList record;
    // append takes a non-const pointer, hence the casts. The texts are literals, so nothing may
    // write to or free them through the record.
    record.append("ClusterUUID", const_cast<char*>("e4774cdd-0000-4000-8000-a0793f86414e"), 1);
    record.append("Name", const_cast<char*>("renamed"), 1);
    bool exists = false;
    // The known UUID makes this an update in place: the same object comes back and `exists` turns
    // true, so pointers held to the cluster stay good.
    CHECK_OR(9, Cluster::create_from_json_data(&record, &exists) == c && exists);
    // Being local follows the name. The local name is still "c1", so the renamed cluster no longer
    // counts as local.
    CHECK_OR(10, std::string(c->name()) == "renamed" && !c->is_local());
    // A record without addresses keeps those registered before.
    CHECK_OR(11, c->has_virtual_address() && c->get_cluster_addresses()->count() == 1);
    return 0;
  });
  EXPECT_CHILD_OK(status);
}

TEST(ObjectCache, ABadFileLeavesTheLocalNameAsItWas) {
  struct Row {
    const char* name;
    const char* text;
  } rows[] = {
      {"no file", ""},
      {"not JSON", "{\"TargetClusterName\": "},
      {"two objects", "[{\"TargetClusterName\": \"a\"}, {}]"},
      {"a number", "[1]"},
      {"no name", "{\"TargetClusterAddress\": \"1.2.3.4\"}"},
      {"name not a text", "{\"TargetClusterName\": 5}"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    int status = run_in_child([&] {
      set_up(dir, row.text);
      // Taken after set_up and compared with itself later, not with "", because the child may
      // inherit an address from earlier tests of the process.
      const std::string before = kept_address();
      CHECK_OR(2, ObjectCache::load_config(true) == 1);
      CHECK_OR(3, !ObjectCache::first_snapshot_received);
      CHECK_OR(4, kept_address() == before);
      return 0;
    });
    // On failure the printed exit status is the number of the CHECK_OR that returned.
    EXPECT_TRUE(exited_zero(status)) << WEXITSTATUS(status);
  }
}

// A document with a name but no "Snapshot" is a success: the name is taken over, the unknown
// member "Other" does no harm, and first_snapshot_received stays false.
TEST(ObjectCache, AFileWithoutSnapshotLoadsAndRegistersNothing) {
  TempDir dir;
  int status = run_in_child([&] {
    set_up(dir, "{\"TargetClusterName\": \"c1\", \"Other\": [1]}");
    CHECK_OR(2, ObjectCache::load_config(true) == 0);
    CHECK_OR(3, !ObjectCache::first_snapshot_received);
    CHECK_OR(4, std::string(HostConfig::instance()->get_local_cluster_name()) == "c1");
    CHECK_OR(5, Cluster::get_clusters()->count() == 0);
    // An empty name keeps the known one.
    write_text(dir / "tzqmain.json", "{\"TargetClusterName\": \"\"}");
    // The file is read again on each load, within the same process. The empty name succeeds here
    // only because "c1" is already known; the test AnEmptyNameNeedsAKnownOne covers the other
    // case.
    CHECK_OR(6, ObjectCache::load_config(true) == 0);
    CHECK_OR(7, std::string(HostConfig::instance()->get_local_cluster_name()) == "c1");
    return 0;
  });
  EXPECT_TRUE(exited_zero(status)) << WEXITSTATUS(status);
}

using model_testing::LogRecorder;
using model_testing::ModelScope;
using model_testing::ProbeSeam;
using model_testing::RecordingTransport;

TEST(ObjectCache, AnEmptyNameNeedsAKnownOne) {
  // The child inherits the state of this process. With a local name already stored, the empty one
  // would be accepted and the load would return 0 instead of 1.
  if (model_testing::ModelScope::local_name_stored()) GTEST_SKIP() << "a local name is known here";
  TempDir dir;
  int status = run_in_child([&] {
    set_up(dir, "{\"TargetClusterName\": \"\"}");
    CHECK_OR(2, ObjectCache::load_config(true) == 1);
    return 0;
  });
  EXPECT_TRUE(exited_zero(status)) << WEXITSTATUS(status);
}

// The daemon's load for each outer form of the file. One object may stand bare or as the single
// element of an array; an array of two, of a number or of another array is refused with 40123,
// while broken JSON gives 40122 and a missing file 40128.
TEST(ObjectCache, TheFileFormsAndTheirErrors) {
  struct Row {
    const char* name;
    const char* text;  // null: no file
    int result;
    u32 error;
  } rows[] = {
      {"an object", R"({"TargetClusterName": "c1"})", 0, 0},
      {"an array of one object", R"([{"TargetClusterName": "c1"}])", 0, 0},
      {"no file", nullptr, 1, 40128},
      {"not JSON", R"({"TargetClusterName": )", 1, 40122},
      {"two objects", R"([{"TargetClusterName": "c1"}, {}])", 1, 40123},
      {"a number", "[1]", 1, 40123},
      {"nested array", R"([[{"TargetClusterName": "c1"}]])", 1, 40123},
      {"name a number", R"({"TargetClusterName": 5, "Snapshot": {"Clusters": [{"ClusterUUID": "e4774cdd-0000-4000-8000-a0793f86414e"}]}})", 1, 0},
  };
  // A zero `error` means nothing is logged, which is not the same as success: the "name a number"
  // row returns 1 silently. That row also carries a cluster, so the count of 0 shows that the name
  // is checked before the snapshot is taken in.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ModelScope model;
    LogRecorder log;
    if (row.text != nullptr) model.main_file(row.text);
    // The flag is static and these rows run in the test process itself, so a value left by an
    // earlier test would show through.
    ObjectCache::first_snapshot_received = false;
    EXPECT_EQ(ObjectCache::load_config(false), row.result);
    EXPECT_FALSE(ObjectCache::first_snapshot_received);
    EXPECT_EQ(Cluster::get_clusters()->count(), 0);
    if (row.error == 0) {
      EXPECT_TRUE(log.ids().empty());
      continue;
    }
    // A fatal check, because the next line indexes the first logged text. That text has to name
    // the full path of the file.
    ASSERT_EQ(log.ids(), std::vector<u32>{row.error});
    EXPECT_NE(log.texts(row.error)[0].find(model.dir() / "tzqmain.json"), std::string::npos);
  }
}

// Hosts come before Clusters, n4 refers to a cluster that is not listed, "DeletedObjects" holds a
// plain number, and c3 brings "RuntimeAttributes". None of these may stop the load.
const char* kDaemonSnapshot = R"({"TargetClusterName": "c1", "Snapshot": {
  "Hosts": [{"ClusterUUID": "270c1b08-0000-4000-8000-4f3f146eb578", "NodeName": "n1", "IPAddresses": ["10.0.0.1"]},
            {"ClusterUUID": "7b8d62fd-0000-4000-8000-2f0f5b2e3ba5", "NodeName": "n4", "IPAddresses": ["10.0.0.4"]}],
  "DeletedObjects": [1],
  "Clusters": [{"ClusterUUID": "e4774cdd-0000-4000-8000-a0793f86414e", "Name": "c1"}, {"ClusterUUID": "270c1b08-0000-4000-8000-4f3f146eb578", "Name": "c2"},
               {"ClusterUUID": "532a7b8e-0000-4000-8000-0328a8d05a8e", "Name": "c3", "RuntimeAttributes": {"State": 1}}]}})";

// Loads several snapshots in a row into one registry. Each is the complete list of clusters: new
// UUIDs are added, known ones refreshed, and those no longer listed removed.
TEST(ObjectCache, TheDaemonTakesInTheWholeSnapshot) {
  ModelScope model;
  LogRecorder log;
  model.main_file(kDaemonSnapshot);
  ObjectCache::first_snapshot_received = false;
  ASSERT_EQ(ObjectCache::load_config(false), 0);
  EXPECT_TRUE(ObjectCache::first_snapshot_received);
  EXPECT_EQ(Cluster::get_clusters()->count(), 3);
  // Hosts stand before Clusters in the text, yet refer to clusters made in the same snapshot;
  // a host of an unknown cluster is skipped.
  EXPECT_STREQ(Cluster::find("270c1b08-0000-4000-8000-4f3f146eb578")->get_first_host_ip(), "10.0.0.1");
  // The record of c3 did carry "RuntimeAttributes", so they are left out when a snapshot is taken
  // in.
  EXPECT_EQ(Cluster::find("532a7b8e-0000-4000-8000-0328a8d05a8e")->get_attribute("RuntimeAttributes"), nullptr);
  // The lines follow the order of the "Clusters" array.
  EXPECT_EQ(log.texts(40126), (std::vector<std::string>{"Found new Cluster [e4774cdd-0000-4000-8000-a0793f86414e] in snapshot",
                                                        "Found new Cluster [270c1b08-0000-4000-8000-4f3f146eb578] in snapshot",
                                                        "Found new Cluster [532a7b8e-0000-4000-8000-0328a8d05a8e] in snapshot"}));
  EXPECT_EQ(log.texts(40124), std::vector<std::string>{"Consumed snapshot successfully"});
  // The same snapshot again logs no new cluster; one that drops u3 removes it.
  log.clear();
  ASSERT_EQ(ObjectCache::load_config(false), 0);
  EXPECT_EQ(log.count(40126), 0u);
  model.main_file(R"({"TargetClusterName": "c1", "Snapshot": {
      "Clusters": [{"ClusterUUID": "e4774cdd-0000-4000-8000-a0793f86414e", "Name": "c1"}, {"ClusterUUID": "270c1b08-0000-4000-8000-4f3f146eb578", "Name": "c2"}]}})");
  ASSERT_EQ(ObjectCache::load_config(false), 0);
  EXPECT_EQ(Cluster::find("532a7b8e-0000-4000-8000-0328a8d05a8e"), nullptr);
  EXPECT_EQ(Cluster::get_clusters()->count(), 2);
  // A snapshot without "Clusters" removes every cluster.
  model.main_file(R"({"TargetClusterName": "c1", "Snapshot": {}})");
  // The local cluster gets no exception: c1 is still the local name, yet it is removed with the
  // others.
  ASSERT_EQ(ObjectCache::load_config(false), 0);
  EXPECT_EQ(Cluster::get_clusters()->count(), 0);
}

// A round trip: a cluster is dumped, removed, and made again from its own dump. It ties the format
// get_dump_JSON writes to the one consume_snapshot reads, so a change to either side alone shows
// up here.
TEST(ObjectCache, ASnapshotADaemonWroteIsReadByAnother) {
  ModelScope model;
  Cluster* c = Cluster::create("6f1c2a3b-0000-4000-8000-000000000007", "c7", nullptr);
  c->add_ip("10.7.7.7");
  c->cluster_vip_available();
  char* dump = c->get_dump_JSON();
  // The dump is one cluster record, so it needs the "Clusters" array around it to form a snapshot.
  std::string text = std::string(R"({"Clusters": [)") + dump + "]}";
  delete[] dump;
  // Removed before the snapshot is consumed; otherwise the lookup below could find the old object
  // and prove nothing.
  Cluster::remove(c);
  bool bad = false;
  // The caller owns the extracted list. consume_snapshot only gets a borrowed pointer, and the
  // list is freed at the end of the test.
  std::unique_ptr<NVList> snapshot(ObjectCache::extract_one_object(text.c_str(), &bad));
  ASSERT_NE(snapshot, nullptr) << text;
  ObjectCache::consume_snapshot(snapshot.get());
  Cluster* again = Cluster::find("6f1c2a3b-0000-4000-8000-000000000007");
  ASSERT_NE(again, nullptr);
  EXPECT_STREQ(again->name(), "c7");
  EXPECT_TRUE(again->has_virtual_address());
  EXPECT_EQ(again->get_attribute("RuntimeAttributes"), nullptr);
}

// The local cluster is third of four, so the tool has to pass over two foreign records and leave
// out the one after it. ProbeSeam answers in place of the connect probe and notes what it was
// asked.
TEST(ObjectCache, AToolRegistersOnlyTheLocalClusterTheThirdRecord) {
  ModelScope model;
  ProbeSeam probe("10.0.0.3");
  model.main_file(R"({"TargetClusterName": "c3", "Snapshot": {
    "Clusters": [{"ClusterUUID": "e4774cdd-0000-4000-8000-a0793f86414e", "Name": "c1"}, {"ClusterUUID": "270c1b08-0000-4000-8000-4f3f146eb578", "Name": "c2"},
                 {"ClusterUUID": "532a7b8e-0000-4000-8000-0328a8d05a8e", "Name": "c3"}, {"ClusterUUID": "7b8d62fd-0000-4000-8000-2f0f5b2e3ba5", "Name": "c4"}],
    "Hosts": [{"ClusterUUID": "532a7b8e-0000-4000-8000-0328a8d05a8e", "NodeName": "n3", "IPAddresses": ["10.0.0.3"]},
              {"ClusterUUID": "e4774cdd-0000-4000-8000-a0793f86414e", "NodeName": "n1", "IPAddresses": ["10.0.0.1"]}]}})");
  ASSERT_EQ(ObjectCache::load_config(true), 0);
  ASSERT_EQ(Cluster::get_clusters()->count(), 1);
  Cluster* local = Cluster::find("532a7b8e-0000-4000-8000-0328a8d05a8e");
  ASSERT_NE(local, nullptr);
  EXPECT_TRUE(local->is_local());
  EXPECT_EQ(ProbeSeam::asked(), std::vector<std::string>{"10.0.0.3 "});
  EXPECT_STREQ(local->get_lastworking_ipaddr(), "10.0.0.3");
}

// The first and third records share one UUID under the names "c2" and "c1". The first makes a
// cluster that is not local yet; the third renames that same object to the local name. Dropping
// the foreign clusters met on the way must therefore spare it and remove only c3.
TEST(ObjectCache, AToolKeepsALocalClusterAnEarlierRecordMade) {
  ModelScope model;
  ProbeSeam probe("");
  model.main_file(R"({"TargetClusterName": "c1", "Snapshot": {
    "Clusters": [{"ClusterUUID": "e4774cdd-0000-4000-8000-a0793f86414e", "Name": "c2"}, {"ClusterUUID": "532a7b8e-0000-4000-8000-0328a8d05a8e", "Name": "c3"},
                 {"ClusterUUID": "e4774cdd-0000-4000-8000-a0793f86414e", "Name": "c1"}],
    "Hosts": [{"ClusterUUID": "e4774cdd-0000-4000-8000-a0793f86414e", "NodeName": "n1", "IPAddresses": ["127.0.0.1"]}]}})");
  ASSERT_EQ(ObjectCache::load_config(true), 0);
  ASSERT_EQ(Cluster::get_clusters()->count(), 1);
  Cluster* local = Cluster::find("e4774cdd-0000-4000-8000-a0793f86414e");
  ASSERT_NE(local, nullptr);
  EXPECT_STREQ(local->name(), "c1");
  EXPECT_EQ(ProbeSeam::asked(), std::vector<std::string>{"127.0.0.1 "});
}

// Wrong kinds inside the snapshot do not fail the load: the result stays 0 and one 40137 line is
// logged per document, not per bad part. The "records of other kinds" row has three unusable
// entries before a good one, and still gives one line and one cluster.
TEST(ObjectCache, PartsOfTheWrongKindAreSkippedWithOneLine) {
  struct Row {
    const char* name;
    const char* snapshot;
    size_t clusters;
    bool taken;  // the snapshot was taken in
  } rows[] = {
      {"snapshot an array", "[]", 0, false},
      {"snapshot a text", "\"x\"", 0, false},
      {"section an object", R"({"Clusters": {"ClusterUUID": "e4774cdd-0000-4000-8000-a0793f86414e"}})", 0, true},
      {"records of other kinds", R"({"Clusters": [5, "x", [], {"ClusterUUID": "e4774cdd-0000-4000-8000-a0793f86414e"}]})", 1, true},
      {"hosts of other kinds", R"({"Clusters": [{"ClusterUUID": "e4774cdd-0000-4000-8000-a0793f86414e"}], "Hosts": [3, null]})", 1, true},
      {"a name of another kind", R"({"Clusters": [{"ClusterUUID": "e4774cdd-0000-4000-8000-a0793f86414e", "Name": ["c1"]}]})", 1, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ModelScope model;
    LogRecorder log;
    model.main_file(std::string(R"({"TargetClusterName": "c1", "Snapshot": )") + row.snapshot + "}");
    ObjectCache::first_snapshot_received = false;
    EXPECT_EQ(ObjectCache::load_config(false), 0);
    // Only a snapshot that is itself an object counts as received; an unusable section inside it
    // does not change that.
    EXPECT_EQ(ObjectCache::first_snapshot_received, row.taken);
    EXPECT_EQ(static_cast<size_t>(Cluster::get_clusters()->count()), row.clusters);
    EXPECT_EQ(log.count(40137), 1u);
  }
}

// What the registered classes were asked, in order.
std::vector<std::string>& calls() {
  // The hooks below have no context argument to write to, so they share this one list. It outlives
  // a test, which is why the test clears it before each run.
  static std::vector<std::string> c;
  return c;
}
// A missing "Key" or one that is not a text gives "?", so the kind is checked before getstr is
// called.
std::string key_of(NVList* record) {
  NVElem* e = record->inquire("Key");
  return e != nullptr && e->vtype() == VTYPE_STR ? e->getstr() : "?";
}
// Returns no object, so the test sees only the order of the calls; consume_snapshot has to cope
// with the null.
BusinessObject* vm_record(NVList* r, bool* exists) {
  calls().push_back("vm " + key_of(r));
  *exists = false;
  return nullptr;
}
BusinessObject* group_record(NVList* r, bool*) {
  calls().push_back("group " + key_of(r));
  return nullptr;
}
BusinessObject* tessarine_record(NVList* r, bool*) {
  calls().push_back("tessarine " + key_of(r));
  return nullptr;
}
// Dependencies are asked for in two passes, told apart by `create_new`. In the refresh pass "old"
// reports that it exists and "new" that it does not, so only "new" should come back in the create
// pass. Both return null, so `exists` has to decide, not the pointer.
BusinessObject* dependency_record(NVList* r, bool create_new, bool* exists) {
  calls().push_back(std::string(create_new ? "create " : "refresh ") + key_of(r));
  *exists = !create_new && key_of(r) == "old";
  return nullptr;
}
// Names c2 of the test's snapshot as the only peer. Each call builds a new list with its own copy
// of the text.
VList* peer_list() {
  calls().push_back("peers");
  VList* peers = new VList();
  peers->append(text_dup("270c1b08-0000-4000-8000-4f3f146eb578"), 0);
  return peers;
}

// The document lists its sections in nearly the reverse of the order they must be handled in, so
// the calls can only match if consume_snapshot sets the order itself.
TEST(ObjectCache, TheRegisteredClassesAreAskedInSectionOrder) {
  ModelScope model;
  LogRecorder log;
  RecordingTransport transport;
  ObjectCache::SnapshotClasses classes;
  classes.virtual_machine = vm_record;
  classes.remove_deleted_vms = [] { calls().push_back("vm sweep"); };
  classes.service_group = group_record;
  classes.tessarine = tessarine_record;
  classes.remove_deleted_business_services = [] { calls().push_back("tessarine sweep"); };
  classes.dependency = dependency_record;
  classes.remove_deleted_dependencies = [] { calls().push_back("dependency sweep"); };
  classes.peer_clusters = peer_list;
  classes.schedule_heartbeats = [] { calls().push_back("heartbeats"); };
  ObjectCache::set_snapshot_classes(classes);
  calls().clear();
  bool bad = false;
  std::unique_ptr<NVList> snapshot(ObjectCache::extract_one_object(R"({
      "Dependencies": [{"Key": "old"}, {"Key": "new"}],
      "Tessarines": [{"Key": "t1"}], "ServiceGroups": [{"Key": "g1"}],
      "Hosts": [{"ClusterUUID": "270c1b08-0000-4000-8000-4f3f146eb578", "NodeName": "n2", "IPAddresses": ["10.0.0.2"]}],
      "VirtualMachines": [{"Key": "v1"}],
      "Clusters": [{"ClusterUUID": "e4774cdd-0000-4000-8000-a0793f86414e", "Name": "c1"}, {"ClusterUUID": "270c1b08-0000-4000-8000-4f3f146eb578", "Name": "c2"}]})", &bad));
  ObjectCache::consume_snapshot(snapshot.get());
  // Dependencies are refreshed, swept and only then created. The sweeps for tessarines and virtual
  // machines wait until all records are in, and the heartbeats are scheduled last, after the peers
  // were asked for.
  EXPECT_EQ(calls(), (std::vector<std::string>{"vm v1", "group g1", "tessarine t1", "refresh old",
                                               "refresh new", "dependency sweep", "create new",
                                               "tessarine sweep", "vm sweep", "peers", "heartbeats"}));
  // The new peer cluster without a virtual address was pinged at once; the other is no peer.
  EXPECT_EQ(transport.addresses(), std::vector<std::string>{"10.0.0.2"});
  EXPECT_EQ(transport.sends()[0].uuid, "270c1b08-0000-4000-8000-4f3f146eb578");
  // Without a "Dependencies" section only the sweep runs.
  calls().clear();
  std::unique_ptr<NVList> empty(ObjectCache::extract_one_object("{}", &bad));
  // Sections that are absent still get their sweeps, since everything known before may now be
  // gone. The clusters of the first snapshot are removed the same way, which the count below
  // confirms.
  ObjectCache::consume_snapshot(empty.get());
  EXPECT_EQ(calls(), (std::vector<std::string>{"dependency sweep", "tessarine sweep", "vm sweep",
                                               "peers", "heartbeats"}));
  EXPECT_EQ(Cluster::get_clusters()->count(), 0);
  // The hooks are kept beyond this test, so an empty set is put back; later snapshots would
  // otherwise call them.
  ObjectCache::set_snapshot_classes(ObjectCache::SnapshotClasses{});
}

TEST(ObjectCache, HostileDocumentsAreSkippedWithoutACrash) {
  ModelScope model;
  LogRecorder log;
  // 500 brackets opened and 500 closed are well-formed JSON, so the expected 40122 comes from the
  // depth alone.
  std::string deep = std::string(500, '[') + std::string(500, ']');
  std::string big_name(10 * 1024 * 1024, 'x');
  // Excessive depth fails the whole document with 1, while a bad value costs only a log line and
  // the load returns 0. The control byte is written as a JSON escape and becomes a real byte only
  // in parsing, so names have to be checked after that.
  struct Row {
    const char* name;
    std::string text;
    int result;
    u32 logged;
  } rows[] = {
      {"deep nesting", R"({"TargetClusterName": "c1", "Snapshot": {"Clusters": )" + deep + "}}", 1, 40122},
      {"a separator in a name", R"({"TargetClusterName": "c1", "Snapshot": {"Clusters": [{"ClusterUUID": "e4774cdd-0000-4000-8000-a0793f86414e", "Name": "a:b"}]}})", 0, 40136},
      {"an option word", R"({"TargetClusterName": "c1", "Snapshot": {"Clusters": [{"ClusterUUID": "e4774cdd-0000-4000-8000-a0793f86414e", "Name": "-x"}]}})", 0, 40136},
      {"control bytes", "{\"TargetClusterName\": \"c1\", \"Snapshot\": {\"Clusters\": [{\"ClusterUUID\": \"e4774cdd-0000-4000-8000-a0793f86414e\", \"Name\": \"a\\u0001b\"}]}}", 0, 40136},
      {"a 10 MB string", R"({"TargetClusterName": "c1", "Snapshot": {"Clusters": [{"ClusterUUID": ")" + big_name + R"(", "ClusterAddresses": [")" + big_name + R"("]}]}})", 0, 40141},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // All rows share one model and one log, so the log is emptied to count only this row's lines.
    // The registry carries over too, but the last row's snapshot lists no usable UUID and so
    // leaves it empty.
    log.clear();
    model.main_file(row.text);
    EXPECT_EQ(ObjectCache::load_config(false), row.result);
    EXPECT_GE(log.count(row.logged), 1u);
  }
  // The long text is no UUID: nothing was registered.
  EXPECT_EQ(Cluster::get_clusters()->count(), 0);
}

}  // namespace
