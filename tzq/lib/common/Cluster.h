// One cluster that takes part in a Tessarine, the local one included, and the registry of all
// of them ("TZQ_Cluster_Hash", keyed by the cluster's UUID): what a sender needs to reach the
// cluster's daemon (its addresses, the daemon port, the address that last worked, the nodes
// with their addresses and `Host` objects), the Tessarines that use it, and how a working
// address of each peer is found and kept.
//
// The registry owns its clusters; `find` and `get_clusters` hand out borrowed pointers.
// Clusters are made and refreshed from the "Clusters" and "Hosts" records of a configuration
// snapshot; a cluster owns its hosts and its nodes' address lists. A cluster's ping job holds
// a borrowed pointer to it and goes with it. Used by one thread; nothing is locked.
#pragma once

#include <functional>

#include "lib/common/BusinessObject.h"
#include "lib/common/ObjectRegistry.h"

class ControllerHB;
class Host;
class NVElem;
class NVList;
class TZQMsgStruct;
class TZQOperation;
class VElem;
class VList;

class Cluster : public BusinessObject {
 public:
  TZQ_MEM_OPERATORS(MEM_CLUSTER)

  // How a message reaches a peer daemon: the cluster's UUID and, for pings, an explicit
  // address. The peer transport by default; tests record instead.
  using PeerSend = bool (*)(TZQMsgStruct* msg, const char* cluster_uuid, const char* address);
  // Which of the blank-separated addresses accepts a connection on the daemon port: a new[]
  // copy of the first one, or null. The command client's probe by default.
  using ConnectProbe = char* (*)(const char* addresses);
  // Install another one (null: the default); returns the one installed before.
  static PeerSend set_peer_send(PeerSend send);
  static ConnectProbe set_connection_probe(ConnectProbe probe);
  // Whether the cluster's daemon accepts a connection now, within about a second: what a
  // start or stop asks before it plans anything (the probe a test installed, if any). True
  // for a cluster whose address is not known yet.
  bool answers_connect_now() const;

  // What a cluster asks of the classes that use it (Tessarines, service groups, virtual
  // machines), installed by their registries as they are initialised; a link left null
  // answers nothing (no Tessarine, no group, no machine).
  struct Links {
    // The registered Tessarine of that name, or null.
    BusinessObject* (*find_tessarine)(const char* name) = nullptr;
    // Starts the Tessarine's task in progress now that `cluster` answered; whether it did.
    bool (*try_initiate_inprogress_task)(BusinessObject* tessarine, Cluster* cluster) = nullptr;
    // Appends to `out`, under each one's full name, the groups of the Tessarine whose
    // "ClusterName" is `cluster_name` (values borrowed).
    void (*collect_groups)(BusinessObject* tessarine, const char* cluster_name, NVList* out) = nullptr;
    // Sets a group's state (no fault).
    void (*change_group_state)(BusinessObject* group, s32 state) = nullptr;
    // The registered virtual machine of that id, or null.
    BusinessObject* (*find_vm)(const char* id) = nullptr;
    // A machine whose cluster sent a message is online.
    void (*vm_online)(BusinessObject* vm) = nullptr;
  };
  static void set_links(const Links& links);
  static const Links& get_links();
  // Posts a message to the daemon of the cluster `uuid` through the installed transport.
  static bool post(TZQMsgStruct* msg, const char* uuid);
  // Why a queued message was lost (no connection, a TLS failure, the deadline, an error
  // answer), told to its sender once, on the loop's thread, after the send returned.
  using SendFailed = std::function<void(const char* why)>;
  // As `post`, and the peer transport calls `on_failed` when the message, once queued, does
  // not reach the daemon; a transport that a test installed does not call it.
  static bool post_watched(TZQMsgStruct* msg, const char* uuid, SendFailed on_failed);

  // Creates the registry once (later calls do nothing) with the supported cluster types
  // ("HXC") and the protocol clocks; false when the table's name is taken.
  static bool init();
  // One sweep (every cluster is stale by then at shut-down), then frees the registry.
  static void destroy();
  static Cluster* find(const char* uuid);
  // The first cluster whose "Name" equals `name` (with case), or null.
  static Cluster* find_by_name(const char* name);
  // All clusters in registration order (elements hold borrowed `Cluster`s); null before init.
  static VList* get_clusters();
  // The cluster of `uuid`, made when new (`*exists` false) with a copy of `name`; an existing
  // one takes the name when it differs. Null for an empty argument or a name that cannot name
  // a cluster (logged).
  static Cluster* create(const char* uuid, const char* name, bool* exists);
  // Takes one "Clusters" record (its members are moved out of it): refreshes the cluster of
  // its "ClusterUUID" or registers a new one. Null without a text "ClusterUUID" or with a
  // name that cannot name a cluster (logged); members of the wrong kind are skipped (logged).
  static Cluster* create_from_json_data(NVList* record, bool* exists);
  // Applies one "Hosts" record to the cluster its "ClusterUUID" names: the node's addresses
  // and its `Host`. Null for an unknown cluster.
  static Cluster* create_hosts_from_json_data(NVList* record, bool* exists);
  // Unregisters and destroys the cluster (and its ping job); `cluster` becomes null.
  static bool remove(Cluster*& cluster);
  // After a snapshot: stale clusters are removed with their ping jobs, the others marked stale.
  static void remove_deleted_clusters();
  // A peer's TLS user name to its cluster UUID (up to the first "@", at most 4095
  // characters) and to its cluster name (that, cut at its last "-"); new[] texts, null for
  // null.
  static char* get_cluster_id(const char* principal);
  static char* get_cluster_name(const char* principal);
  // The names of the supported cluster types (each with value 1).
  static NVList* get_supported_plats() { return supported_plats; }
  static u32 last_check_time;
  static u32 last_hb_sent_time;

  Cluster();
  // A cluster with that UUID (not null) in "ClusterUUID".
  explicit Cluster(const char* uuid);
  ~Cluster() override;

  const char* name() const { return get_attribute_str("Name"); }
  const char* get_uuid() const;
  // Whether "Name" equals the host configuration's local cluster name (with case).
  bool is_local() const;
  const char* get_cluster_type() const { return get_attribute_str("ClusterType"); }
  // Stores a copy; null stores "HXC".
  void set_cluster_type(const char* type);
  const char* get_username() const { return get_attribute_str("Username"); }
  void set_username(const char* user);
  // Takes over `name` (a new[] text).
  void set_name(char* name);
  s32 get_state() const;
  void set_state(s32 state);
  u16 get_tcp_port() const;
  void set_tcp_port(u16 port);
  const char* get_bind_port() const { return bind_port; }
  // Keeps a copy cut to 7 characters.
  void set_bind_port(const char* port);
  void set_tzq_version(s32 major_min, s32 maint_ppatch);
  s32 get_tzq_major_min_version() const { return tzq_major_min_version; }
  s32 get_tzq_maint_ppatch_version() const { return tzq_maint_ppatch_version; }

  // The "ClusterAddresses" key list, or null; its first entry, or null.
  NVList* get_cluster_addresses() const { return get_attribute_keylist("ClusterAddresses"); }
  const char* get_first_ip() const;
  bool add_ip(const char* address);
  bool remove_ip(const char* address);
  // Recomputes `vip_available` from the addresses and returns it.
  bool cluster_vip_available();
  bool is_cluster_vip_available() const { return vip_available; }
  // Exactly one non-empty entry: the cluster is reached at its virtual address.
  bool has_virtual_address() const;
  // The address at which the cluster's daemon last answered, null while none is known.
  const char* get_lastworking_ipaddr() const;
  // Keeps a copy cut to 47 characters (null or "" clears it).
  void set_lastworking_ipaddr(const char* address);
  const char* get_cs_reachable_addr() const { return cs_reachable_addr; }
  void set_cs_reachable_addr(const char* address);
  // For a peer a snapshot adds: the virtual address, else pings now and a ping job.
  void determine_working_ipaddr(bool logging);
  // After each snapshot: the virtual address, else a last working address that is no longer a
  // node address is cleared and a ping job looks for a new one.
  void check_lastworking_ipaddr(bool logging);
  // For a tool reaching its local daemon: without a virtual address, the first node address
  // that accepts a connection becomes the last working address.
  void determine_local_working_ipaddr(bool logging);
  // Whether the last working address is one of the nodes' addresses.
  bool is_valid_last_working_ip() const;
  // Sends "-ping" to every address of every node.
  void ping_all_host_ipaddrs();
  // Adds the job "ClusterPing:" and the name, which takes over `intervals`; false (the list
  // stays the caller's) when a job of that name exists or without a list.
  bool add_cluster_ping_task(VList* intervals, u32 frequency);

  // Node name to a value list of address texts.
  NVList* get_hosts_list() const { return hosts_list; }
  // The first address of the first node / of the node `node` (found without case), or null.
  const char* get_first_host_ip() const;
  const char* get_first_host_ip(const char* node) const;
  bool is_hostip_partof_cluster(const char* address) const;
  // Every address of every node, each followed by one blank, as a new[] text.
  char* get_all_host_ipaddrs() const;
  // Adds a copy of the address to the node's list (made when new); false for a null argument.
  bool add_host_ip(const char* node, const char* address);
  // Removes the address, or every address without one; the node goes with its last address.
  // False for a null or unknown node.
  bool remove_host_ip(const char* node, const char* address);
  // The cluster's `Host` objects by host id.
  NVList* get_hostobjs_list() const { return hostobjs_list; }
  Host* get_hostobj_byname(const char* name) const;
  // One record per node for a dump: the node's host attributes (copied), "NodeName",
  // "ClusterUUID" and "IPAddresses" (these three borrowed from the cluster), appended to `out`.
  void get_hosts_dump(VList* out) const;

  // The Tessarines that use the cluster, each with a reference count; names are borrowed.
  bool add_tessarine(const char* name);
  bool remove_tessarine(const char* name);
  const char* get_first_tessarine() const;
  NVList* get_tzq_list() const { return tzq_list; }

  // Every group of the cluster's Tessarines that lives on this cluster, under its full name
  // (values borrowed), appended to `out`.
  void get_all_sgs(NVList* out) const;
  // Every such group (or those of the one Tessarine named) becomes unknown (16).
  void reset_service_group_states();
  void reset_service_group_states(const char* tessarine);
  // After a message from the cluster: starts the in-progress tasks of its Tessarines that
  // waited for it (40328 for each); whether one was started.
  bool try_initiate_inprogress_tasks();
  // The virtual machine a one-host cluster is, or null.
  BusinessObject* get_vm() const;

  // A message arrived from the cluster: now is its last message time, and a one-host
  // virtual-machine cluster is alive with its machine online.
  void update_vm_cluster();
  u32 get_last_msg_recv_time() const { return last_msg_recv_time; }
  void set_last_msg_recv_time(u32 when) { last_msg_recv_time = when; }
  bool get_hb_status() const { return hb_status; }
  void set_hb_status(bool status) { hb_status = status; }
  void set_first_snapshot(bool sent) { first_snapshot_recvsent = sent; }
  bool get_first_snapshot() const { return first_snapshot_recvsent; }

  char* to_JSON() const override { return BusinessObject::to_JSON(); }
  char* get_dump_JSON() const override { return BusinessObject::get_dump_JSON(); }
  bool writes_attribute_list() const override { return true; }
  s32 visit_rt_attrs(RtAttrs& rt) const override;
  const char* object_label() const override { return "cluster"; }

  // Peer messages of object type "Cluster" and the controller protocol on the other party's
  // cluster object (Cluster_protocol.cpp).
  // Posts one "Cluster" operation `option` (e.g. "-controller-query") to this cluster's
  // daemon, with the Tessarine as its one object name when given; nothing is reported back.
  void send_message(const char* option, const char* tessarine, bool verbose);
  void send_reachability_query(const char* tessarine);
  void send_reachability_response();
  void send_controller_notification_response(const char* tessarine);
  void notify_controller_change(const char* tessarine);
  // The "-ack" (`is_cli_op` false) or the carrying out (true, null answer) of an operation.
  static char* process_operation(TZQOperation* op, bool is_cli_op);
  // Posts through the installed transport with or without the verbose network lines.
  static bool post(TZQMsgStruct* msg, const char* uuid, bool verbose);
  // Once per loop turn: the virtual-machine liveness check of a controller and the "-alive"
  // round of a virtual-machine cluster.
  static void check_hb_status();
  // After the daemon did not run for `seconds` (frozen, or the machine stalled): it heard
  // nothing in that time, so the silence of the peers it watches counts only the time it ran.
  // Each watched peer's last message moves on by that much, never past the present.
  static void credit_silence(u32 seconds);
  static void heartbeat_with_controllers();
  // A "-controller-hb" came from this cluster.
  void received_controller_heartbeat();
  // This controller fell silent / this standby did not answer the query: the local cluster
  // takes the role where it is the one to.
  void has_not_sent_hb();
  void has_not_responded_to_query();
  // The local cluster becomes the Tessarine's controller and notifies the other clusters.
  void become_controller(const char* tessarine);
  // Queues the Tessarine in this cluster's "-controller-query" of `pending` (by UUID).
  void query_tzq_controller(const char* tessarine, NVList* pending);
  // The "-controller-response" text about the Tessarines `names` that `asker` takes part in
  // (null: every known one), or null when none is answered.
  static char* get_controllers(NVList* names, Cluster* asker = nullptr);
  static void update_controllers(VList* objects, Cluster* source);
  static void process_controller_notification(NVList* names, Cluster* source);
  static void process_controller_notification_response(NVList* names, Cluster* source);
  void add_task_for_query_timeout();
  void delete_task_for_query_timeout();
  void add_job_for_controller_notification(const char* tessarine);
  void remove_job_for_controller_notification(const char* tessarine);
  // "-request-state-update" to this cluster 60 s from now.
  void add_job_to_query_tier();
  static void controller_notification_timer_expired(ControllerHB* job);
  static void query_state_timer_expired(ControllerHB* job);

  // For the registry.
  const char* registry_key() const { return get_uuid(); }
  VElem*& registry_entry() { return this_in_clusters; }

 protected:
  const char* message_name() const override { return get_uuid(); }

 private:
  // Destroys the hosts and the nodes' address lists (a "Clusters" record rebuilds them).
  void clear_nodes();
  // The local cluster and one with a virtual address (which becomes the last working one,
  // with 40311 when logging and, unless `log_when_kept`, only when it changes) need no search.
  bool address_needs_no_search(bool logging, bool log_when_kept);
  // The ping job of the host configuration's schedule; `ping_now` pings once first.
  void schedule_pings(bool ping_now, bool for_check);
  // The ping job's name, "ClusterPing:" and the name.
  void ping_job_name(char* buffer, unsigned size) const;
  // Removes this cluster's ping job, under the name it was made with or the present one.
  void drop_ping_job();

  s32 state = 0;
  VElem* this_in_clusters = nullptr;
  NVList* tzq_list = nullptr;
  bool first_snapshot_recvsent = false;
  bool vip_available = false;
  bool hb_status = true;
  s32 tzq_major_min_version = 0;
  s32 tzq_maint_ppatch_version = 0;
  char lastworking_ipaddr[48] = {};
  char cs_reachable_addr[48] = {};
  char bind_port[8] = "2410";
  u32 last_msg_recv_time = 0;
  NVList* hosts_list;
  NVList* hostobjs_list;
  char* ping_job = nullptr;  // the name the job was made with

  static ObjectRegistry<Cluster> registry;
  static NVList* supported_plats;
};
