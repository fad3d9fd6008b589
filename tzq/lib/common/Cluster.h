// One cluster that takes part in a Tessarine, and the registry of all of them, keyed by the
// cluster's UUID: what a sender needs to reach the cluster's daemon (addresses, the daemon
// port, the address that last worked, the nodes' addresses).
//
// The registry owns its clusters; `find` and `get_clusters` hand out borrowed pointers.
// Clusters are registered from the "Clusters" and "Hosts" records of a configuration snapshot.
// Used by one thread; nothing is locked.
#pragma once

#include "lib/common/BusinessObject.h"

class HashTable;
class NVList;
class VElem;
class VList;

class Cluster : public BusinessObject {
 public:
  TZQ_MEM_OPERATORS(MEM_CLUSTER)

  // Creates the registry once ("TZQ_Cluster_Hash", 37 buckets, and the cluster list); later
  // calls do nothing.
  static void init();
  // Removes every cluster and frees the registry.
  static void destroy();
  // The cluster of that UUID, or null (also for a null UUID).
  static Cluster* find(const char* uuid);
  // The first cluster whose "Name" equals `name` (with case), or null.
  static Cluster* find_by_name(const char* name);
  // The list of all clusters in registration order (each element holds a `Cluster`); null
  // before `init`.
  static VList* get_clusters();
  // Takes one "Clusters" record of a snapshot: refreshes the cluster of its "ClusterUUID" or
  // registers a new one (`*exists` tells which). The record's elements are moved out of it.
  // Null without a record or a text "ClusterUUID".
  static Cluster* create_from_json_data(NVList* record, bool* exists);
  // Applies one "Hosts" record to the cluster its "ClusterUUID" names; null for an unknown
  // cluster.
  static Cluster* create_hosts_from_json_data(NVList* record, bool* exists);
  // Unregisters and destroys the cluster; `cluster` becomes null.
  static void remove(Cluster*& cluster);

  explicit Cluster(const char* uuid);
  ~Cluster() override;

  // "Name", or null.
  const char* name() const;
  // "ClusterUUID", or "".
  const char* get_uuid() const;
  // Whether "Name" equals the host configuration's local cluster name (with case).
  bool is_local() const;
  // The "ClusterAddresses" key list, or null; its first entry, or null.
  NVList* get_cluster_addresses() const;
  const char* get_first_ip() const;
  // Whether "ClusterAddresses" has a first entry that is not empty.
  bool is_cluster_vip_available() const { return vip_available; }
  // Exactly one non-empty entry: the cluster is reached at its virtual address.
  bool has_virtual_address() const;
  // The address at which the cluster last answered, or null when none is known.
  const char* get_lastworking_ipaddr() const;
  // Keeps a copy cut to 47 characters (null clears it).
  void set_lastworking_ipaddr(const char* address);
  const char* get_cs_reachable_addr() const { return cs_reachable_addr; }
  // The daemon's port as text, "2410".
  const char* get_bind_port() const { return bind_port; }
  // Node name to a value list of address texts.
  NVList* get_hosts_list() const { return hosts_list; }
  // Every address of every node, each followed by one blank, as a new[] text.
  char* get_all_host_ipaddrs() const;
  // For a tool reaching its local daemon: without a virtual address, the first node address
  // that accepts a connection on the daemon port becomes the last working address.
  void determine_local_working_ipaddr(bool logging);

  char* to_JSON() const override;
  char* get_dump_JSON() const override { return to_JSON(); }
  const char* object_label() const override { return "cluster"; }

 private:
  Cluster();

  NVList* attributes;
  VElem* this_in_clusters = nullptr;
  bool vip_available = false;
  bool stale = false;
  char lastworking_ipaddr[48] = {};
  char cs_reachable_addr[48] = {};
  char bind_port[8] = "2410";
  NVList* hosts_list;

  static HashTable* clusters_table;
  static VList* clusters;
};
