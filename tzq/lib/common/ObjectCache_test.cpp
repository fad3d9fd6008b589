// Registry and configuration-load cases run in child processes: the registry and the host
// configuration live for the process.
#include "lib/common/ObjectCache.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/common/Cluster.h"
#include "lib/common/ModelTesting.h"
#include "lib/commoncmd/CommandTesting.h"
#include "lib/commoncmd/HostConfig.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/VList.h"

namespace {

using cmd_testing::in_own_network;
using cmd_testing::listen_on;

#define CHECK_OR(code, cond) \
  if (!(cond)) return code

// Host configuration and registry over `dir`, whose "tzqmain.json" is `main`.
void set_up(const TempDir& dir, const std::string& main) {
  write_text(dir / "tzq.conf", "TIER_TYPE=HXC\n");
  if (!main.empty()) write_text(dir / "tzqmain.json", main);
  setenv("TZQ_CONF", dir.path().c_str(), 1);
  HostConfig::init(HostConfig::get_local_config_path(0, nullptr), false);
  HostConfig::instance()->refresh_config();
  Cluster::init();
}

const char* kSnapshot = R"([{"TargetClusterName": "c2", "TargetClusterAddress": "10.0.0.9",
  "Snapshot": {
   "Hosts": [{"ClusterUUID": "u2", "NodeName": "n1", "IPAddresses": ["127.0.0.1", "127.0.0.2"]},
             {"ClusterUUID": "u9", "NodeName": "nx", "IPAddresses": ["10.9.9.9"]},
             {"ClusterUUID": "u2", "NodeName": "n2", "IPAddresses": ["127.0.0.3"], "Name": "r"}],
   "Clusters": [{"ClusterUUID": "u1", "Name": "c1", "ClusterAddresses": ["10.1.1.1"]},
                {"ClusterUUID": "u2", "Name": "c2", "ClusterType": "hxc",
                 "ClusterAddresses": ["", "10.2.2.2"]},
                {"ClusterUUID": "u3", "Name": "c3"}]}}])";

TEST(ObjectCache, ToolsTakeInOnlyTheLocalClusterAndItsNodes) {
  TempDir dir;
  int status = in_own_network([&] {
    set_up(dir, kSnapshot);
    int probe = listen_on("127.0.0.2", 2410);
    CHECK_OR(2, probe >= 0);
    CHECK_OR(3, ObjectCache::load_config(true) == 0);
    CHECK_OR(4, ObjectCache::first_snapshot_received);
    HostConfig* hc = HostConfig::instance();
    CHECK_OR(5, std::string(hc->get_local_cluster_address()) == "10.0.0.9");
    // The cluster before the local one is dropped again, the one after it never read.
    CHECK_OR(6, Cluster::find("u1") == nullptr && Cluster::find("u3") == nullptr);
    CHECK_OR(7, Cluster::get_clusters()->count() == 1);
    Cluster* c = Cluster::find("u2");
    CHECK_OR(8, c != nullptr && c->is_local() && std::string(c->name()) == "c2");
    CHECK_OR(9, Cluster::find(nullptr) == nullptr && Cluster::find_by_name("c2") == c);
    // An empty first address is no virtual IP.
    CHECK_OR(10, !c->is_cluster_vip_available() && std::string(c->get_first_ip()).empty());
    char* all = c->get_all_host_ipaddrs();
    std::string addrs = all;
    delete[] all;
    CHECK_OR(11, addrs == "127.0.0.1 127.0.0.2 127.0.0.3 ");
    CHECK_OR(12, std::string(c->get_cs_reachable_addr()) == "r");
    // The connect probe found the node address that listens.
    CHECK_OR(13, c->get_lastworking_ipaddr() != nullptr &&
                     std::string(c->get_lastworking_ipaddr()) == "127.0.0.2");
    CHECK_OR(14, std::string(c->get_bind_port()) == "2410");
    char* json = c->to_JSON();
    std::string text = json;
    delete[] json;
    CHECK_OR(15, text.find("\"ClusterType\" : \"HXC\"") != std::string::npos);
    close(probe);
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
      {"ClusterUUID": "u1", "Name": "c1", "ClusterType": "Other", "TcpPort": 14141,
       "ClusterAddresses": ["10.1.1.1"]}]}})");
    CHECK_OR(2, ObjectCache::load_config(true) == 0);
    Cluster* c = Cluster::find("u1");
    CHECK_OR(3, c != nullptr && c->is_cluster_vip_available() && c->has_virtual_address());
    CHECK_OR(4, std::string(c->get_first_ip()) == "10.1.1.1");
    CHECK_OR(5, c->get_lastworking_ipaddr() == nullptr);  // no probe for a virtual address
    c->set_lastworking_ipaddr(std::string(60, 'a').c_str());
    CHECK_OR(6, std::string(c->get_lastworking_ipaddr()) == std::string(47, 'a'));
    char* json = c->to_JSON();
    std::string text = json;
    delete[] json;
    CHECK_OR(7, text.find("\"ClusterType\" : \"Other\"") != std::string::npos);
    CHECK_OR(8, text.find("\"TcpPort\" : 14141") != std::string::npos);
    // A second snapshot refreshes the registered cluster.
    NVList record;
    record.append("ClusterUUID", const_cast<char*>("u1"), 1);
    record.append("Name", const_cast<char*>("renamed"), 1);
    bool exists = false;
    CHECK_OR(9, Cluster::create_from_json_data(&record, &exists) == c && exists);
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
      {"empty name, none known", "{\"TargetClusterName\": \"\"}"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    int status = run_in_child([&] {
      set_up(dir, row.text);
      CHECK_OR(2, ObjectCache::load_config(true) == 1);
      CHECK_OR(3, !ObjectCache::first_snapshot_received);
      CHECK_OR(4, HostConfig::instance()->get_local_cluster_address() == nullptr);
      return 0;
    });
    EXPECT_TRUE(exited_zero(status)) << WEXITSTATUS(status);
  }
}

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
    CHECK_OR(6, ObjectCache::load_config(true) == 0);
    CHECK_OR(7, std::string(HostConfig::instance()->get_local_cluster_name()) == "c1");
    return 0;
  });
  EXPECT_TRUE(exited_zero(status)) << WEXITSTATUS(status);
}

}  // namespace
