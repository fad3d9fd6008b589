// The configuration load and the snapshot intake: "tzqmain.json" in the configuration
// directory gives the local cluster's name and address and a snapshot, one JSON object of six
// sections of records, from which the class registries are filled. Records make or refresh
// objects, and objects a snapshot no longer names are removed by the sweeps that follow.
//
// The sections are taken in a fixed order, whatever their order in the text: "Clusters",
// "VirtualMachines", "Hosts", "ServiceGroups", "Tessarines", "Dependencies". Clusters and
// hosts are this library's own; the other classes register their record readers and sweeps
// (`SnapshotClasses`) when their registries are initialised, and a section whose class is not
// registered is passed over. A part of the wrong kind (a "Snapshot" that is not an object, a
// section that is not an array, a record that is not an object) is skipped with one ERROR.
// Class-wide operations only; used by one thread (the daemon's main loop or a tool's only
// thread).
#pragma once

#include "lib/platform/HXCTypes.h"

class BusinessObject;
class NVList;
class VList;

class ObjectCache {
 public:
  ObjectCache() = delete;

  // What the registered classes contribute to a snapshot's intake. A record reader takes one
  // record (moving what it keeps out of it), sets `*exists` and returns the object, or null
  // when the record is skipped; a sweep removes what the snapshot did not name.
  struct SnapshotClasses {
    BusinessObject* (*virtual_machine)(NVList* record, bool* exists) = nullptr;
    void (*remove_deleted_vms)() = nullptr;
    BusinessObject* (*service_group)(NVList* record, bool* exists) = nullptr;
    BusinessObject* (*tessarine)(NVList* record, bool* exists) = nullptr;
    void (*remove_deleted_business_services)() = nullptr;
    // With `create_new` false an existing dependency is refreshed and nothing new is made.
    BusinessObject* (*dependency)(NVList* record, bool create_new, bool* exists) = nullptr;
    void (*remove_deleted_dependencies)() = nullptr;
    // The UUIDs (texts) of the peer clusters that matter to the local cluster: communicators
    // and controllers of both controller roles, without repeats; a new list, the caller's.
    VList* (*peer_clusters)() = nullptr;
    // Schedules the heartbeat jobs towards standbys and from controllers when the local
    // cluster has any (each does nothing when its job exists).
    void (*schedule_heartbeats)() = nullptr;
  };
  // Replaces the registered classes' contributions (members left null are passed over).
  static void set_snapshot_classes(const SnapshotClasses& classes);
  static const SnapshotClasses& get_snapshot_classes();

  // Reads "tzqmain.json" from TZQ_CONF (default "/etc/QLNStzq"); 0 on success, 1 on failure
  // (the registries and the local cluster name then stay as they were). The tools pass true:
  // only the local cluster and the nodes are taken from the snapshot; the daemon passes false.
  static int load_config(bool read_local_clus);
  // The whole file as a new[] text in `*text`; 0, or 1 with the error logged (40128, 40120,
  // 40121).
  static int read_config_file(const char* path, char** text);
  // The one object the text holds (an object or an array of one object) in `*object`, the
  // caller's; 0, or 1 with 40122 (not JSON) or 40123 (not one object) naming `path`.
  static int parse_json_buffer(const char* text, NVList** object, const char* path);
  // The one object of a JSON text, or null; `*bad_syntax` tells a parse failure from a
  // text that holds something else. Nothing is logged.
  static NVList* extract_one_object(const char* text, bool* bad_syntax);
  // Takes the whole snapshot into the registries and runs the sweeps; its records are
  // consumed (members moved out).
  static void consume_snapshot(NVList* snapshot);
  // The tools' form: the first local cluster of "Clusters" (clusters before it are dropped
  // again) and the nodes of registered clusters, then the local daemon's working address.
  static void consume_local_cluster_snapshot(NVList* snapshot);

  // A new list (the caller's) named after the UUIDs of the other clusters that host service
  // groups of the local cluster's Tessarines, each once (ObjectCache_clusuuid.cpp).
  static NVList* get_clusuuid_list();

  // Set once a snapshot was taken in, from the file or from a peer.
  static bool first_snapshot_received;
};
