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
// The "ObjectCache" operations between daemons (liveness, heartbeat, snapshots, reload, dump),
// the notifications sent to peers and the lists of peer clusters are here too; a snapshot
// from a peer is taken only from the local cluster or a controller of one of its Tessarines.
// Class-wide operations only; used by one thread (the daemon's main loop or a tool's only
// thread).
#pragma once

#include "lib/platform/HXCTypes.h"

class BusinessObject;
class Cluster;
class NVList;
class TZQOperation;
class VList;

// Controller roles.
enum controller_type : int { TZQ_ACTIVE_CONTROLLER = 0, TZQ_STANDBY_CONTROLLER = 1 };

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

  // What the daemon's other parts do after a configuration or snapshot intake and on a
  // controller heartbeat, installed as those parts start; a step left null does nothing.
  struct DaemonSteps {
    // The local cluster's controller role in every Tessarine.
    void (*compute_local_cluster_role)() = nullptr;
    // Rewrites the web server's access list; false when it could not.
    bool (*gen_new_acl)() = nullptr;
    // A controller heartbeat came from `sender`.
    void (*received_controller_heartbeat)(Cluster* sender) = nullptr;
    // Refreshes the discovery of the local cluster (the host configuration's by default).
    void (*refresh_discovery)() = nullptr;
  };
  static void set_daemon_steps(const DaemonSteps& steps);
  static const DaemonSteps& get_daemon_steps();

  // The "ObjectCache" operations: the answer text (the caller's, new[]) or null.
  static char* process_operation(TZQOperation* op, bool is_cli_op);
  // The snapshot operation for the cluster `cluster_name` with the Tessarines `names` (all of
  // that cluster's when null or empty) as JSON; "Tessarine X does not exist" for an unknown
  // name; null for an unknown cluster. The objects are written in place into the one text;
  // `object_texts` asks each for its own text instead, which gives the same text more slowly.
  static char* generate_dump(const char* cluster_name, NVList* names, bool object_texts = false);
  static char* generate_snapshot(const char* cluster_name) { return generate_dump(cluster_name, nullptr); }
  // Posts to the cluster of that UUID; whether the transport took the message.
  static bool notify_request_state_update(const char* cluster_uuid);
  static bool notify_config_update(const char* cluster_uuid);
  static bool request_snapshot(const char* cluster_uuid);
  // Asks every communicator of the active role for its group states; 1 when one was asked.
  static int request_state_from_communicators();
  // Peer-cluster lists, keyed by cluster name, values the borrowed clusters, each once.
  static void get_communicator_clusters(NVList* out, controller_type role);
  static void get_controller_clusters(NVList* out, controller_type role);
  static void get_standby_from_ctrlist(NVList* out, bool skip_discovering);
  static void get_controllers_from_ctrlist(NVList* out);
  // Runs "tzqconf.pl" of TZQ_HOME's "bin" directory and waits: its exit status, -1 when it
  // could not be run (missing, untrusted, not started).
  static int get_latest_config();
  // The elapsed time at which a snapshot was last requested.
  static u32 time_last_snap_polled;

  // Set once a snapshot was taken in, from the file or from a peer.
  static bool first_snapshot_received;
};
