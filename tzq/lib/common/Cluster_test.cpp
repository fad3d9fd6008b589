// The cluster registry over a host configuration in a temporary directory, with the peer
// transport, the connection probe and the jobs' clock replaced by test doubles.
#include "lib/common/Cluster.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lib/common/ClusterPing.h"
#include "lib/common/Host.h"
#include "lib/common/ModelTesting.h"
#include "lib/common/ObjectCache.h"
#include "lib/common/TZQOperation.h"
#include "lib/httpc/HTTPTransport.h"
#include "lib/platform/unix/CapturingLogSink.h"
#include "lib/primitives/HashTable.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/TZQMsgStruct.h"
#include "lib/primitives/TextDup.h"
#include "lib/primitives/VList.h"
#include "lib/schedtasks/SchedTesting.h"
#include "lib/schedtasks/TZQTaskScheduler.h"

namespace {

using model_testing::LogRecorder;
using model_testing::ModelScope;
using model_testing::ProbeSeam;
using model_testing::RecordingTransport;

// The snapshot records of a JSON array text.
std::unique_ptr<NVList> parse(const std::string& text) {
  // The flag is not checked; a null list is what marks a failed parse. That records a test failure
  // and yields an empty pointer, which cluster_record passes on as null and create_from_json_data
  // answers with null.
  bool bad = false;
  NVList* list = ObjectCache::extract_one_object(text.c_str(), &bad);
  EXPECT_NE(list, nullptr) << text;
  return std::unique_ptr<NVList>(list);
}

// The record is freed when this returns, so the tests rely on the cluster keeping its own copies
// of the values. The returned pointer is not the caller's to delete: the registry holds the
// cluster until Cluster::remove or a cleanup pass drops it.
Cluster* cluster_record(const std::string& json, bool* exists = nullptr) {
  auto record = parse(json);
  return Cluster::create_from_json_data(record.get(), exists);
}

// Nothing comes back, so the tests look at the result through the cluster whose UUID the record
// carries. They create that cluster first.
void hosts_record(const std::string& json) {
  auto record = parse(json);
  Cluster::create_hosts_from_json_data(record.get(), nullptr);
}

// Takes ownership of a text allocated with new[] and frees it. A null text becomes "(null)", so a
// comparison can tell it from an empty result.
std::string take(char* text) {
  std::string out = text != nullptr ? text : "(null)";
  delete[] text;
  return out;
}

// A peer cluster "c2" ("270c1b08-0000-4000-8000-4f3f146eb578") with two nodes, each with one address.
Cluster* two_node_peer() {
  // The cluster record has to come before the hosts records, because a cluster record empties the
  // node list. The name differs from the default local cluster name "local", which makes this
  // cluster a peer.
  Cluster* c = cluster_record(R"({"ClusterUUID": "270c1b08-0000-4000-8000-4f3f146eb578", "Name": "c2"})");
  hosts_record(R"({"ClusterUUID": "270c1b08-0000-4000-8000-4f3f146eb578", "NodeName": "n1", "IPAddresses": ["10.0.0.1"]})");
  hosts_record(R"({"ClusterUUID": "270c1b08-0000-4000-8000-4f3f146eb578", "NodeName": "n2", "IPAddresses": ["10.0.0.2"]})");
  return c;
}

// A known type is matched without regard to case and stored in upper case, so "hxc" reads back as
// "HXC". An empty or absent type falls back to "HXC", while an unknown one such as "Foo" is kept
// as given, not refused.
TEST(Cluster, TheTypeIsStoredInTheSupportedSpelling) {
  ModelScope model;
  struct Row {
    const char* record;
    const char* type;
  } rows[] = {
      {R"({"ClusterUUID": "e4774cdd-0000-4000-8000-a0793f86414e", "ClusterType": "hxc"})", "HXC"},
      {R"({"ClusterUUID": "270c1b08-0000-4000-8000-4f3f146eb578", "ClusterType": ""})", "HXC"},
      {R"({"ClusterUUID": "532a7b8e-0000-4000-8000-0328a8d05a8e"})", "HXC"},
      {R"({"ClusterUUID": "7b8d62fd-0000-4000-8000-2f0f5b2e3ba5", "ClusterType": "Foo"})", "Foo"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.record);
    Cluster* c = cluster_record(row.record);
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c->get_cluster_type(), row.type);
  }
  EXPECT_EQ(Cluster::get_supported_plats()->count(), 1);
}

// The two questions differ. A VIP is available when the first entry is not empty, however many
// follow; a virtual address also needs that entry to be the only one. Two addresses therefore give
// true and false, and an empty first entry gives false for both even with a usable second one.
TEST(Cluster, AVirtualAddressIsOneNonEmptyEntry) {
  ModelScope model;
  struct Row {
    const char* addresses;
    bool vip_available, virtual_address;
  } rows[] = {
      {R"([""])", false, false},
      {R"(["10.1.1.1"])", true, true},
      {R"(["10.1.1.1", "10.1.1.2"])", true, false},
      {R"(["", "10.1.1.2"])", false, false},
      {R"([])", false, false},
  };
  int i = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.addresses);
    // Each row needs a UUID of its own, since a repeated one would refresh the earlier cluster
    // instead of making a new one. The index fills the last digit, so the form holds for up to ten
    // rows.
    std::string uuid = "6f1c2a3b-0000-4000-8000-00000000000" + std::to_string(i++);
    Cluster* c = cluster_record(R"({"ClusterUUID": ")" + uuid + R"(", "ClusterAddresses": )" +
                                row.addresses + "}");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->is_cluster_vip_available(), row.vip_available);
    EXPECT_EQ(c->has_virtual_address(), row.virtual_address);
  }
  // This is the row with the single address 10.1.1.1. A second address takes the virtual address
  // away, and removing it brings it back, so the answer follows the current list and is not fixed
  // at creation.
  Cluster* c = Cluster::find("6f1c2a3b-0000-4000-8000-000000000001");
  EXPECT_TRUE(c->add_ip("10.1.1.3"));
  EXPECT_FALSE(c->add_ip(nullptr));
  EXPECT_FALSE(c->has_virtual_address());
  EXPECT_TRUE(c->remove_ip("10.1.1.3"));
  EXPECT_TRUE(c->has_virtual_address());
}

TEST(Cluster, RecordsRefreshTheClusterOfTheirUuid) {
  ModelScope model;
  LogRecorder log;
  // Starts as true so that the false expected below proves the call wrote it.
  bool exists = true;
  Cluster* c = cluster_record(
      R"({"ClusterUUID": "e4774cdd-0000-4000-8000-a0793f86414e", "Name": "c1", "TcpPort": 14141, "Other": 1})", &exists);
  ASSERT_NE(c, nullptr);
  EXPECT_FALSE(exists);
  EXPECT_FALSE(c->is_stale());
  EXPECT_EQ(c->get_tcp_port(), 14141);
  // A member the cluster does not know is dropped, not stored as an attribute.
  EXPECT_EQ(c->get_attribute("Other"), nullptr);
  // The bind port has a default of its own; the TcpPort of the record does not change it.
  EXPECT_STREQ(c->get_bind_port(), "2410");
  // UUIDs match without regard to case, and a refresh returns the same object, so pointers held
  // elsewhere stay good. Names, by contrast, are looked up with exact case, as the two
  // find_by_name calls below show.
  EXPECT_EQ(cluster_record(R"({"ClusterUUID": "E4774CDD-0000-4000-8000-A0793F86414E", "Name": "renamed"})", &exists), c);
  EXPECT_TRUE(exists);
  EXPECT_STREQ(c->name(), "renamed");
  EXPECT_EQ(c->get_tcp_port(), 14141);  // not in the record: kept
  EXPECT_EQ(Cluster::find_by_name("renamed"), c);
  EXPECT_EQ(Cluster::find_by_name("RENAMED"), nullptr);
  // Members of the wrong kind are skipped, each with one line naming the section.
  EXPECT_EQ(cluster_record(R"({"ClusterUUID": "e4774cdd-0000-4000-8000-a0793f86414e", "Name": 5, "TcpPort": "x",
                                "ClusterAddresses": "10.0.0.1"})"), c);
  EXPECT_STREQ(c->name(), "renamed");
  // One line each for Name, TcpPort and ClusterAddresses. The rest of the record still counts, and
  // the old name survives.
  EXPECT_EQ(log.count(40137), 3u);
  EXPECT_NE(log.texts(40137)[0].find("[Clusters]"), std::string::npos);
  // Without a text UUID there is no cluster.
  EXPECT_EQ(cluster_record(R"({"Name": "c9"})"), nullptr);
  EXPECT_EQ(cluster_record(R"({"ClusterUUID": 9})"), nullptr);
  EXPECT_EQ(Cluster::create_from_json_data(nullptr, nullptr), nullptr);
  // Neither the refused records nor the UUID in the other case added a second cluster.
  EXPECT_EQ(Cluster::get_clusters()->count(), 1);

  EXPECT_EQ(Cluster::create("", "x", &exists), nullptr);
  // Unlike an empty UUID, any other text will do here; "u5" does not have to look like a UUID.
  Cluster* made = Cluster::create("u5", "c5", &exists);
  ASSERT_NE(made, nullptr);
  EXPECT_FALSE(exists);
  EXPECT_EQ(Cluster::create("u5", "c5b", &exists), made);
  EXPECT_TRUE(exists);
  EXPECT_STREQ(made->name(), "c5b");
  // The pointer is taken by reference and set to null, so the caller's variable cannot be used by
  // mistake afterwards. Other copies of the pointer are not changed.
  EXPECT_TRUE(Cluster::remove(made));
  EXPECT_EQ(made, nullptr);
  EXPECT_EQ(Cluster::find("u5"), nullptr);
}

TEST(Cluster, NamesThatCannotNameAClusterAreRefused) {
  ModelScope model;
  LogRecorder log;
  const std::string long_name(10 * 1024 * 1024, 'n');
  // A colon, a leading dash, a ">" and control characters each make a name unusable.
  const std::string rows[] = {"a:b", "-x", "ctl\x01", "a>b", "nl\nx"};
  for (const std::string& name : rows) {
    // The list is filled directly, so the control characters reach the name check without having
    // to pass through JSON escapes.
    NVList record;
    record.append("ClusterUUID", text_dup("e4774cdd-0000-4000-8000-a0793f86414e"), 0);
    record.append("Name", text_dup(name.c_str()), 0);
    EXPECT_EQ(Cluster::create_from_json_data(&record, nullptr), nullptr) << name;
    EXPECT_EQ(Cluster::create("e4774cdd-0000-4000-8000-a0793f86414e", name.c_str(), nullptr), nullptr) << name;
  }
  EXPECT_EQ(Cluster::get_clusters()->count(), 0);
  auto lines = log.texts(40136);
  // Five names, each refused once as a record and once through create, give ten lines.
  ASSERT_EQ(lines.size(), 10u);
  for (const std::string& line : lines) {
    // A refused name must not reach the log raw: a newline in it would otherwise split the entry
    // into two lines.
    EXPECT_EQ(line.find_first_of("\x01\n"), std::string::npos) << line;
  }
  // A long name is taken as it is (the record is no threat), and its log lines stay short.
  NVList record;
  record.append("ClusterUUID", text_dup("e4774cdd-0000-4000-8000-a0793f86414e"), 0);
  record.append("Name", text_dup(long_name.c_str()), 0);
  Cluster* c = Cluster::create_from_json_data(&record, nullptr);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(strlen(c->name()), long_name.size());
}

// The id is the text before the first "@", or the whole text if there is none. The name is the id
// cut at its last dash, so "u-1-2" gives "u-1", and an id without a dash is its own name. With
// nothing before the "@" both are empty texts, not null.
TEST(Cluster, PrincipalsGiveTheClusterIdAndName) {
  struct Row {
    const char* principal;
    std::string id, name;
  } rows[] = {
      {"u-1-2@tzq_domain@h.qx", "u-1-2", "u-1"},
      {"nodash@d", "nodash", "nodash"},
      {"whole-text", "whole-text", "whole"},
      {"@d", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.principal);
    EXPECT_EQ(take(Cluster::get_cluster_id(row.principal)), row.id);
    EXPECT_EQ(take(Cluster::get_cluster_name(row.principal)), row.name);
  }
  std::string big(5000, 'u');
  // An id is cut at 4095 characters, here from 5000, without an error. Null input gives null.
  EXPECT_EQ(take(Cluster::get_cluster_id(big.c_str())).size(), 4095u);
  EXPECT_EQ(Cluster::get_cluster_id(nullptr), nullptr);
  EXPECT_EQ(Cluster::get_cluster_name(nullptr), nullptr);
}

TEST(Cluster, AddressesAreKeptWithinTheirSize) {
  ModelScope model;
  Cluster* c = cluster_record(R"({"ClusterUUID": "e4774cdd-0000-4000-8000-a0793f86414e", "Name": "c1"})");
  // Overlong values are cut, not refused: 47 of the 60 characters stay for either address, and 7
  // of the 9 for the bind port.
  c->set_lastworking_ipaddr(std::string(60, 'a').c_str());
  EXPECT_EQ(std::string(c->get_lastworking_ipaddr()), std::string(47, 'a'));
  c->set_cs_reachable_addr(std::string(60, 'b').c_str());
  EXPECT_EQ(std::string(c->get_cs_reachable_addr()), std::string(47, 'b'));
  c->set_bind_port("123456789");
  EXPECT_STREQ(c->get_bind_port(), "1234567");
  // Setting an empty address clears it, and the getter then reports null, so callers have a single
  // "no address" value to test for.
  c->set_lastworking_ipaddr("");
  EXPECT_EQ(c->get_lastworking_ipaddr(), nullptr);
}

TEST(Cluster, NodesAndHostsComeFromHostsRecords) {
  ModelScope model;
  Cluster* c = cluster_record(R"({"ClusterUUID": "e4774cdd-0000-4000-8000-a0793f86414e", "Name": "c1"})");
  hosts_record(R"({"ClusterUUID": "e4774cdd-0000-4000-8000-a0793f86414e", "NodeName": "n1", "IPAddresses": ["10.0.0.1", "10.0.0.2"],
                   "HostID": "h1", "VirtualMachineID": "vm1", "Name": "reach"})");
  hosts_record(R"({"ClusterUUID": "e4774cdd-0000-4000-8000-a0793f86414e", "NodeName": "n2", "IPAddresses": ["10.0.0.3"], "HostID": "h2"})");
  // No cluster has this UUID, so the record must leave the nodes of c1 alone.
  hosts_record(R"({"ClusterUUID": "5486259f-0000-4000-8000-9c01e2199ac7", "NodeName": "nx", "IPAddresses": ["10.9.9.9"]})");
  // Addresses come in record order, and each is followed by a space, the last one too.
  EXPECT_EQ(take(c->get_all_host_ipaddrs()), "10.0.0.1 10.0.0.2 10.0.0.3 ");
  EXPECT_STREQ(c->get_first_host_ip(), "10.0.0.1");
  // Node names are matched without regard to case, and so are host names further down.
  EXPECT_STREQ(c->get_first_host_ip("N2"), "10.0.0.3");
  EXPECT_EQ(c->get_first_host_ip("n9"), nullptr);
  EXPECT_TRUE(c->is_hostip_partof_cluster("10.0.0.2"));
  // This is a leading part of addresses that do belong to the cluster; only a whole address may
  // match.
  EXPECT_FALSE(c->is_hostip_partof_cluster("10.0.0."));
  // The reachable address comes from the "Name" member of the hosts record, which is not the node
  // name.
  EXPECT_STREQ(c->get_cs_reachable_addr(), "reach");
  // Only a record with both ids makes a host.
  ASSERT_EQ(c->get_hostobjs_list()->count(), 1);
  Host* h = c->get_hostobj_byname("N1");
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(h->vmid(), "vm1");
  EXPECT_EQ(h->get_cluster(), c);

  VList dump;
  c->get_hosts_dump(&dump);
  ASSERT_EQ(dump.count(), 2);
  NVList* first = dump.head()->getnvlist();
  EXPECT_STREQ(first->inquire("HostID")->getstr(), "h1");
  EXPECT_STREQ(first->inquire("NodeName")->getstr(), "n1");
  EXPECT_STREQ(first->inquire("ClusterUUID")->getstr(), "e4774cdd-0000-4000-8000-a0793f86414e");
  EXPECT_EQ(first->inquire("IPAddresses")->getvlist()->count(), 2);
  // Node n2 has no Host object, and its dump entry shows no HostID although its record carried
  // one.
  EXPECT_EQ(dump.inquire(1)->getnvlist()->inquire("HostID"), nullptr);

  // Adding an address to an unknown node creates the node.
  EXPECT_TRUE(c->add_host_ip("n3", "10.0.0.4"));
  EXPECT_FALSE(c->add_host_ip(nullptr, "x"));
  EXPECT_TRUE(c->remove_host_ip("n1", "10.0.0.1"));
  EXPECT_TRUE(c->remove_host_ip("n3", "10.0.0.4"));  // the last address takes the node along
  EXPECT_EQ(c->get_hosts_list()->inquire("n3"), nullptr);
  // A null address means the whole node. That succeeds for n2 below but fails for a name that is
  // not there, so a caller can tell the two apart.
  EXPECT_FALSE(c->remove_host_ip("n9", nullptr));
  EXPECT_TRUE(c->remove_host_ip("n2", nullptr));
  EXPECT_EQ(take(c->get_all_host_ipaddrs()), "10.0.0.2 ");

  // A "Clusters" record rebuilds the nodes: a node the next "Hosts" records drop has gone.
  cluster_record(R"({"ClusterUUID": "e4774cdd-0000-4000-8000-a0793f86414e"})");
  EXPECT_EQ(c->get_hosts_list()->count(), 0);
  // The hosts go together with the nodes, so a Host pointer taken before a refresh should not be
  // kept across it.
  EXPECT_EQ(c->get_hostobjs_list()->count(), 0);
}

// Each name carries a count that add raises and remove lowers, and the entry leaves the list when
// the count reaches zero. Every add therefore needs a matching remove, or the name stays.
TEST(Cluster, TessarinesAreCountedByName) {
  ModelScope model;
  Cluster* c = cluster_record(R"({"ClusterUUID": "e4774cdd-0000-4000-8000-a0793f86414e", "Name": "c1"})");
  EXPECT_FALSE(c->remove_tessarine("t1"));
  EXPECT_TRUE(c->add_tessarine("t1"));
  EXPECT_TRUE(c->add_tessarine("t1"));
  EXPECT_TRUE(c->add_tessarine("t2"));
  EXPECT_FALSE(c->add_tessarine(nullptr));
  EXPECT_STREQ(c->get_first_tessarine(), "t1");
  EXPECT_FALSE(c->remove_tessarine("t3"));
  // Three additions but two names: t1 stands in the list once, with a count of two.
  EXPECT_EQ(c->get_tzq_list()->count(), 2);
  EXPECT_TRUE(c->remove_tessarine("t1"));
  EXPECT_STREQ(c->get_first_tessarine(), "t1");  // added twice: one removal left
  EXPECT_TRUE(c->remove_tessarine("t1"));
  EXPECT_STREQ(c->get_first_tessarine(), "t2");
}

TEST(Cluster, TheDumpAddsTheRuntimeAttributes) {
  ModelScope model;
  Cluster* c = cluster_record(R"({"ClusterUUID": "e4774cdd-0000-4000-8000-a0793f86414e", "Name": "c1", "ClusterAddresses": ["10.1.1.1"]})");
  c->add_tessarine("t1");
  c->set_lastworking_ipaddr("10.1.1.1");
  // The dump prints the version as a decimal number: 0x70000 is 7 * 65536 = 458752.
  c->set_tzq_version(0x70000, 0);
  std::string dump = take(c->get_dump_JSON());
  // The parts are compared as exact text, so the order of the attributes, the spaces and the line
  // breaks all count. A new attribute placed between these breaks the test.
  for (const char* part : {"\"RuntimeAttributes\" : {\"State\" : 0,\n\"FirstSnapshotRecvsent\" : 0,\n"
                           "\"VIPAvailable\" : 1,\n\"HBStatus\" : 1,\n\"TZQMajorMinVersion\" : 458752,",
                           "\"LastWorkingIPAddr\" : \"10.1.1.1\",\n\"CSReachableAddr\" : \"\",\n"
                           "\"BindPort\" : \"2410\",\n\"TZQList\" : {\"t1\" : 1}}}"}) {
    EXPECT_NE(dump.find(part), std::string::npos) << dump;
  }
  // The runtime values are put together for the dump only; the cluster itself does not keep them
  // as an attribute.
  EXPECT_EQ(c->get_attribute("RuntimeAttributes"), nullptr);
  EXPECT_EQ(c->collect_rt_attrs(nullptr), 1);
  EXPECT_STREQ(c->object_label(), "cluster");
}

TEST(Cluster, AVirtualAddressBecomesTheLastWorkingOne) {
  // Retry intervals are set so that the missing job at the end is due to the virtual address and
  // not to the configuration.
  ModelScope model("PING_RETRY_INTERVALS=5\n");
  LogRecorder log;
  RecordingTransport transport;
  Cluster* c = cluster_record(R"({"ClusterUUID": "e4774cdd-0000-4000-8000-a0793f86414e", "Name": "c1", "ClusterAddresses": ["10.1.1.1"]})");
  hosts_record(R"({"ClusterUUID": "e4774cdd-0000-4000-8000-a0793f86414e", "NodeName": "n1", "IPAddresses": ["10.0.0.1"]})");
  c->determine_working_ipaddr(true);
  EXPECT_STREQ(c->get_lastworking_ipaddr(), "10.1.1.1");
  ASSERT_EQ(log.count(40311), 1u);
  EXPECT_EQ(log.texts(40311)[0], "Cluster [e4774cdd-0000-4000-8000-a0793f86414e] has virtual IP [10.1.1.1] set.");
  c->check_lastworking_ipaddr(true);  // already the virtual address: not logged again
  EXPECT_EQ(log.count(40311), 1u);
  EXPECT_TRUE(transport.sends().empty());
  EXPECT_EQ(TZQTaskScheduler::find_task("ClusterPing:c1"), nullptr);
}

TEST(Cluster, TheLocalClusterNeedsNoAddress) {
  // The second argument names the local cluster, so c1 is this host's own cluster. With intervals
  // set and a node address present, being local is the one reason left for sending nothing.
  ModelScope model("PING_RETRY_INTERVALS=5\n", "c1");
  LogRecorder log;
  RecordingTransport transport;
  Cluster* c = cluster_record(R"({"ClusterUUID": "e4774cdd-0000-4000-8000-a0793f86414e", "Name": "c1"})");
  hosts_record(R"({"ClusterUUID": "e4774cdd-0000-4000-8000-a0793f86414e", "NodeName": "n1", "IPAddresses": ["10.0.0.1"]})");
  EXPECT_TRUE(c->is_local());
  c->determine_working_ipaddr(true);
  c->check_lastworking_ipaddr(true);
  EXPECT_TRUE(transport.sends().empty());
  EXPECT_EQ(TZQTaskScheduler::find_task("ClusterPing:c1"), nullptr);
  // One line for each of the two calls.
  EXPECT_EQ(log.debug(), (std::vector<std::string>{
                             "This is the local cluster [e4774cdd-0000-4000-8000-a0793f86414e],  no need to find the last working ip address",
                             "This is the local cluster [e4774cdd-0000-4000-8000-a0793f86414e],  no need to find the last working ip address"}));
}

TEST(Cluster, APeerWithoutVirtualAddressIsPingedAtEveryNodeAddress) {
  ModelScope model("PING_RETRY_INTERVALS=5,10\nPING_RETRY_FREQUENCY=2\n");
  LogRecorder log;
  RecordingTransport transport;
  Cluster* c = two_node_peer();
  c->determine_working_ipaddr(true);
  EXPECT_EQ(transport.addresses(), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
  // Each message is read back as an operation, which checks what a receiver would see and not just
  // the text.
  for (const auto& send : transport.sends()) {
    EXPECT_EQ(send.uuid, "270c1b08-0000-4000-8000-4f3f146eb578");
    auto body = parse(send.text);
    std::unique_ptr<TZQOperation> ping(TZQOperation::create_from_JSON_data(body.get()));
    ASSERT_NE(ping, nullptr);
    EXPECT_STREQ(ping->get_operation_type(), "-ping");
    EXPECT_STREQ(ping->get_object_type(), "ObjectCache");
    EXPECT_STREQ(ping->get_source_cluster(), "local");
    EXPECT_STREQ(ping->get_source_system(), HostConfig::instance()->get_host_name());
    EXPECT_EQ(ping->get_source_major_min_version(), 0x70000);
    EXPECT_FALSE(ping->is_cli_operation());
  }
  // Task names are found without regard to case. The cast gives null for any other kind of job, so
  // the assertion checks the type as well.
  auto* job = dynamic_cast<ClusterPing*>(TZQTaskScheduler::find_task("clusterping:C2"));
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(job->get_cluster(), c);
  EXPECT_EQ(job->get_frequency(), 2u);
  EXPECT_EQ(log.count(40322), 0u);
  // A second job for the same cluster is refused; the first stays.
  std::unique_ptr<VList> refused(sched_testing::intervals({1}));  // stays the caller's
  // The job found afterwards has to be the same object, so a refusal must neither replace the
  // running job nor change it. Missing intervals are refused too.
  EXPECT_FALSE(c->add_cluster_ping_task(refused.get(), 1));
  EXPECT_FALSE(c->add_cluster_ping_task(nullptr, 1));
  EXPECT_EQ(TZQTaskScheduler::find_task("ClusterPing:c2"), job);
  EXPECT_TRUE(log.has_debug("Ping message sent to cluster [c2] with address [10.0.0.2]"));
}

TEST(Cluster, AMissingFrequencyIsOne) {
  ModelScope model("PING_RETRY_INTERVALS=5\n");
  LogRecorder log;
  RecordingTransport transport;
  Cluster* c = two_node_peer();
  c->check_lastworking_ipaddr(true);  // no address yet: a job, but no ping at once
  EXPECT_TRUE(transport.sends().empty());
  EXPECT_EQ(log.texts(40322), (std::vector<std::string>{"Ping frequency not set. Set default to one"}));
  auto* job = TZQTaskScheduler::find_task("ClusterPing:c2");
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(job->get_frequency(), 1u);
}

TEST(Cluster, WithoutIntervalsThereIsNoPingJob) {
  ModelScope model;
  LogRecorder log;
  RecordingTransport transport;
  Cluster* c = two_node_peer();
  // Both calls below would set up a retry job if intervals were configured, but only this one
  // sends pings at once.
  c->determine_working_ipaddr(true);
  EXPECT_EQ(transport.sends().size(), 2u);  // pinged once all the same
  c->check_lastworking_ipaddr(true);
  EXPECT_EQ(TZQTaskScheduler::find_task("ClusterPing:c2"), nullptr);
  EXPECT_TRUE(log.has_debug("Automatic finding of virtual IP is not enabled in the cluster"));
  EXPECT_TRUE(log.has_debug("Automatic finding of virtual is not enabled in the cluster[c2]"));
}

TEST(Cluster, ALastWorkingAddressThatLeftTheNodesIsCleared) {
  ModelScope model;
  LogRecorder log;
  Cluster* c = two_node_peer();
  c->set_lastworking_ipaddr("10.0.0.2");
  c->check_lastworking_ipaddr(true);
  EXPECT_STREQ(c->get_lastworking_ipaddr(), "10.0.0.2");
  // The next snapshot drops node n2.
  cluster_record(R"({"ClusterUUID": "270c1b08-0000-4000-8000-4f3f146eb578", "Name": "c2"})");
  hosts_record(R"({"ClusterUUID": "270c1b08-0000-4000-8000-4f3f146eb578", "NodeName": "n1", "IPAddresses": ["10.0.0.1"]})");
  EXPECT_FALSE(c->is_hostip_partof_cluster("10.0.0.2"));
  EXPECT_FALSE(c->is_valid_last_working_ip());
  c->check_lastworking_ipaddr(true);
  EXPECT_EQ(c->get_lastworking_ipaddr(), nullptr);
  // The transport now has no address for the cluster and refuses the send.
  CapturingLogSink sink;
  TZQMsgStruct msg(text_dup("{}"), false);
  // Without an address the send has to report false and log one line; the caller learns of the
  // failure from the return value.
  EXPECT_FALSE(HTTPTransport::send_message(&msg, PROTO_HTTPS, "/TZQ", "270c1b08-0000-4000-8000-4f3f146eb578", nullptr, false));
  EXPECT_EQ(sink.app(32001).size(), 1u);
}

TEST(Cluster, AToolFindsItsDaemonThroughTheProbe) {
  ModelScope model;
  Cluster* c = two_node_peer();
  {
    // The double answers with 10.0.0.2. It is asked once with all node addresses in one text, in
    // the form get_all_host_ipaddrs returns, and its answer becomes the last working address.
    ProbeSeam probe("10.0.0.2");
    c->determine_local_working_ipaddr(false);
    EXPECT_EQ(ProbeSeam::asked(), std::vector<std::string>{"10.0.0.1 10.0.0.2 "});
    EXPECT_STREQ(c->get_lastworking_ipaddr(), "10.0.0.2");
  }
  {
    ProbeSeam probe("");
    c->set_lastworking_ipaddr(nullptr);
    c->determine_local_working_ipaddr(false);
    EXPECT_EQ(c->get_lastworking_ipaddr(), nullptr);
  }
  LogRecorder log;
  ProbeSeam probe("10.0.0.1");
  Cluster* vip = cluster_record(R"({"ClusterUUID": "532a7b8e-0000-4000-8000-0328a8d05a8e", "Name": "c3", "ClusterAddresses": ["10.3.3.3"]})");
  // A virtual address makes the probe needless. Unlike determine_working_ipaddr, this call logs
  // the address but does not store it as the last working one.
  vip->determine_local_working_ipaddr(true);
  EXPECT_TRUE(ProbeSeam::asked().empty());
  EXPECT_EQ(vip->get_lastworking_ipaddr(), nullptr);
  EXPECT_EQ(log.count(40311), 1u);
}

// Cleanup works by marking: a record makes its cluster fresh, and each pass removes the stale
// clusters and marks the others stale. Here the first pass keeps both; then only c1 is named
// again, so the second pass removes c2 along with its job.
TEST(Cluster, ADroppedClusterLosesItsJobInTheSamePass) {
  ModelScope model("PING_RETRY_INTERVALS=5\nPING_RETRY_FREQUENCY=1\n");
  RecordingTransport transport;
  cluster_record(R"({"ClusterUUID": "e4774cdd-0000-4000-8000-a0793f86414e", "Name": "c1"})");
  Cluster* c = two_node_peer();
  c->check_lastworking_ipaddr(false);
  ASSERT_NE(TZQTaskScheduler::find_task("ClusterPing:c2"), nullptr);
  Cluster::remove_deleted_clusters();  // both named: kept, stale again
  EXPECT_EQ(Cluster::get_clusters()->count(), 2);
  cluster_record(R"({"ClusterUUID": "e4774cdd-0000-4000-8000-a0793f86414e", "Name": "c1"})");  // the next snapshot names only u1
  Cluster::remove_deleted_clusters();
  EXPECT_EQ(Cluster::find("270c1b08-0000-4000-8000-4f3f146eb578"), nullptr);
  EXPECT_NE(Cluster::find("e4774cdd-0000-4000-8000-a0793f86414e"), nullptr);
  EXPECT_EQ(TZQTaskScheduler::find_task("ClusterPing:c2"), nullptr);
  // Running the scheduler after the removal shows that no job is left that would still use the
  // deleted cluster. From the second pass on, c points to a removed object and must not be used.
  EXPECT_TRUE(TZQTaskScheduler::schedule_tasks());
  EXPECT_TRUE(transport.sends().empty());
  // A renamed cluster's job goes with it all the same.
  Cluster* peer = two_node_peer();
  peer->check_lastworking_ipaddr(false);
  cluster_record(R"({"ClusterUUID": "270c1b08-0000-4000-8000-4f3f146eb578", "Name": "c2new"})");
  // The job was registered under the old name c2, while the cluster is now called c2new. Removal
  // therefore cannot rely on the current name to find the job.
  Cluster::remove(peer);
  EXPECT_EQ(TZQTaskScheduler::find_task("ClusterPing:c2"), nullptr);
}

TEST(Cluster, ATakenRegistryNameLeavesNoRegistry) {
  ModelScope model;
  Cluster::destroy();
  // Holds the registry's table name so that init cannot take it. The real registry has to be
  // destroyed first, or this table would be the one refused. Lookups and creation must then answer
  // null instead of touching a missing table.
  HashTable squatter;
  ASSERT_EQ(squatter.init("TZQ_Cluster_Hash", 3, ht_func), 0);
  EXPECT_FALSE(Cluster::init());
  EXPECT_EQ(cluster_record(R"({"ClusterUUID": "e4774cdd-0000-4000-8000-a0793f86414e", "Name": "c1"})"), nullptr);
  EXPECT_EQ(Cluster::find("e4774cdd-0000-4000-8000-a0793f86414e"), nullptr);
  EXPECT_EQ(Cluster::create("e4774cdd-0000-4000-8000-a0793f86414e", "c1", nullptr), nullptr);
}

// Stand-ins for the classes that use clusters, as their registries link them in.
class Fake : public BusinessObject {
 public:
  Fake(const char* label, const char* name) : label_(label) { set_attribute("Name", text_dup(name), false); }
  char* to_JSON() const override { return BusinessObject::to_JSON(); }
  char* get_dump_JSON() const override { return BusinessObject::get_dump_JSON(); }
  const char* object_label() const override { return label_; }
  const char* name() const { return get_attribute_str("Name"); }

 private:
  // Only the pointer is kept, so the label must outlive the object; the string literals used here
  // do.
  const char* label_;
};

// The calls made through the links, in order. It is shared by all the callbacks and lives until
// the program ends, so a test clears it before the part it wants to check.
std::vector<std::string>& asked() {
  static std::vector<std::string> a;
  return a;
}

Fake tessarine("tessarine", "t1");
Fake group("service group", "c1:g1");
Fake machine("vm", "vm1");

// Links that know one object of each kind. Any other name gives null, which is how "gone" stands
// for a tessarine that is listed in the cluster but does not exist. The casts to Fake hold because
// these links hand out nothing but Fake objects.
Cluster::Links fake_links() {
  Cluster::Links links;
  links.find_tessarine = [](const char* name) -> BusinessObject* {
    return strcmp(name, "t1") == 0 ? &tessarine : nullptr;
  };
  links.try_initiate_inprogress_task = [](BusinessObject* tzq, Cluster* c) {
    asked().push_back(std::string("initiate ") + static_cast<Fake*>(tzq)->name() + " " + c->name());
    return true;
  };
  // Selects by cluster name alone, so the group is reported for whichever tessarine is asked
  // about, as long as the cluster is c1.
  links.collect_groups = [](BusinessObject*, const char* cluster, NVList* out) {
    if (strcmp(cluster, "c1") == 0) out->append("c1:g1", static_cast<BusinessObject*>(&group), 1);
  };
  links.change_group_state = [](BusinessObject* g, s32 state) {
    asked().push_back(std::string("state ") + static_cast<Fake*>(g)->name() + " " + std::to_string(state));
  };
  links.find_vm = [](const char* id) -> BusinessObject* {
    return strcmp(id, "vm1") == 0 ? &machine : nullptr;
  };
  links.vm_online = [](BusinessObject* vm) {
    asked().push_back(std::string("online ") + static_cast<Fake*>(vm)->name());
  };
  return links;
}

TEST(Cluster, TessarinesGroupsAndMachinesAreReachedThroughTheirLinks) {
  ModelScope model;
  LogRecorder log;
  Cluster* c = cluster_record(R"({"ClusterUUID": "e4774cdd-0000-4000-8000-a0793f86414e", "Name": "c1"})");
  c->add_tessarine("t1");
  c->add_tessarine("gone");
  // Without links there is nothing to reach.
  NVList none;
  c->get_all_sgs(&none);
  EXPECT_EQ(none.count(), 0);
  EXPECT_FALSE(c->try_initiate_inprogress_tasks());
  // The links belong to the class, not to one cluster, so they take effect for c although it was
  // created earlier.
  Cluster::set_links(fake_links());
  asked().clear();
  NVList groups;
  c->get_all_sgs(&groups);
  ASSERT_EQ(groups.count(), 1);
  EXPECT_STREQ(groups.head()->name(), "c1:g1");
  c->reset_service_group_states();
  c->reset_service_group_states("t1");
  c->reset_service_group_states("gone");
  c->reset_service_group_states(nullptr);
  EXPECT_TRUE(c->try_initiate_inprogress_tasks());
  // Four resets give two state changes: one for the whole cluster and one for t1. The name "gone"
  // leads to no object, and null names none. The start of tasks likewise passes over "gone" and
  // reports true because t1 was started.
  EXPECT_EQ(asked(), (std::vector<std::string>{"state c1:g1 16", "state c1:g1 16", "initiate t1 c1"}));
  EXPECT_EQ(log.texts(40328), std::vector<std::string>{"Initiated in-progress task for 'tessarine' 't1'."});

  // A one-host cluster whose host is a registered machine is that machine's cluster.
  asked().clear();
  EXPECT_EQ(c->get_vm(), nullptr);
  hosts_record(R"({"ClusterUUID": "e4774cdd-0000-4000-8000-a0793f86414e", "NodeName": "n1", "HostID": "h1", "VirtualMachineID": "vm1"})");
  EXPECT_EQ(c->get_vm(), &machine);
  // Both values are set to what the update must change, so the checks below cannot pass on
  // leftovers from creation.
  c->set_hb_status(false);
  c->set_last_msg_recv_time(0);
  c->update_vm_cluster();
  EXPECT_TRUE(c->get_hb_status());
  EXPECT_NE(c->get_last_msg_recv_time(), 0u);
  EXPECT_EQ(asked(), std::vector<std::string>{"online vm1"});
  hosts_record(R"({"ClusterUUID": "e4774cdd-0000-4000-8000-a0793f86414e", "NodeName": "n2", "HostID": "h2", "VirtualMachineID": "vm1"})");
  EXPECT_EQ(c->get_vm(), nullptr);  // two hosts: no machine's cluster
  // The links outlive this test, so they are emptied here; otherwise later tests in the same
  // process would call the fakes.
  Cluster::set_links(Cluster::Links{});
}

}  // namespace
