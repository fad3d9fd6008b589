// The configuration load of the tools: "tzqmain.json" in the configuration directory gives the
// local cluster's name and address and a snapshot from which the local cluster and the nodes'
// addresses are registered. Class-wide operations only. Used by one thread.
#pragma once

class NVList;

class ObjectCache {
 public:
  ObjectCache() = delete;

  // Reads "tzqmain.json" from TZQ_CONF (default "/etc/QLNStzq"); 0 on success, 1 on failure
  // (registries and local cluster name then stay as they were). The tools pass true: only
  // the local cluster of the snapshot is taken in. The daemon's whole-snapshot intake is not
  // part of this library, so false takes in no snapshot and fails when the file has one.
  static int load_config(bool read_local_clus);
  // The whole file as a new[] text in `*text`; 0, or 1 with the error logged.
  static int read_config_file(const char* path, char** text);
  // The one object the text holds (an object or an array of one object) in `*object`, the
  // caller's; 0, or 1 with the error logged.
  static int parse_json_buffer(const char* text, NVList** object, const char* path);
  // The one object of a JSON text, or null; `*bad_syntax` tells a parse failure from a
  // text that holds something else. Nothing is logged.
  static NVList* extract_one_object(const char* text, bool* bad_syntax);
  // Registers the local cluster of the snapshot (clusters before it are dropped again) and
  // the nodes of registered clusters, then finds the local daemon's working address.
  static void consume_local_cluster_snapshot(NVList* snapshot);

  // A new list (the caller's) whose names are the UUIDs of the other clusters that host
  // service groups of the local cluster's Tessarines, each once (ObjectCache_clusuuid.cpp).
  static NVList* get_clusuuid_list();

  static bool first_snapshot_received;
};
