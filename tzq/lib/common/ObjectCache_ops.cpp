// The "ObjectCache" operations (liveness, controller heartbeat, snapshots between daemons,
// reload, dump), the notifications the object cache sends to peers, and the lists of peer
// clusters that matter to the local cluster.
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "client/osd/at_os.h"
#include "lib/common/Cluster.h"
#include "lib/common/Dependency.h"
#include "lib/common/ObjectCache.h"
#include "lib/common/ServiceGroup.h"
#include "lib/common/TZQOperation.h"
#include "lib/common/Tessarine.h"
#include "lib/commoncmd/HostConfig.h"
#include "lib/config/AnswerStatus.h"
#include "lib/config/HXCErrorMsg.h"
#include "lib/config/JSONEscape.h"
#include "lib/config/JSONGenerator.h"
#include "lib/platform/HXCProcess.h"
#include "lib/platform/HXCSystem.h"
#include "lib/primitives/HXCStrBuffer.h"
#include "lib/primitives/HXCString.h"
#include "lib/primitives/HXCUtils.h"
#include "lib/primitives/Log.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/TZQMsgStruct.h"
#include "lib/primitives/TextDup.h"
#include "lib/primitives/VList.h"

u32 ObjectCache::time_last_snap_polled = 0;

namespace {

// About what one group, and one other object, takes in a dump's text: the builder of a dump
// starts from them (a group's text carries its attributes and run-time attributes).
constexpr unsigned long kDumpBytesPerGroup = 1024;
constexpr unsigned long kDumpBytesPerObject = 512;

ObjectCache::DaemonSteps daemon_steps;

const char* local_name() { return HostConfig::instance()->get_local_cluster_name(); }
const char* or_null(const char* s) { return s != nullptr ? s : "(nullptr)"; }

Cluster* local_cluster() { return Cluster::find_by_name(local_name()); }

bool same(const char* a, const char* b) { return a != nullptr && b != nullptr && strcmp(a, b) == 0; }

// A new operation of this object cache with the local cluster as its source.
TZQOperation* operation(const char* op_type, const char* obj_type = "ObjectCache") {
  TZQOperation* op = TZQOperation::create(op_type, obj_type);
  if (local_name() != nullptr) op->set_source_cluster(local_name());
  const char* host = HostConfig::instance()->get_host_name();
  if (host != nullptr) op->set_source_system(host);
  op->set_source_version();
  return op;
}

char* text_of(TZQOperation* op) {
  char* text = op->to_JSON();
  TZQOperation::destroy_and_delete(op);
  return text;
}

char* ack() { return text_of(TZQOperation::create("-ack", "ObjectCache")); }

bool post_text(char* text, const char* uuid) {
  if (text == nullptr) return false;
  TZQMsgStruct msg(text, false);
  return Cluster::post(&msg, uuid);
}

bool post_operation(const char* op_type, const char* obj_type, const char* uuid) {
  if (uuid == nullptr) return false;
  return post_text(text_of(operation(op_type, obj_type)), uuid);
}

void add_cluster(NVList* out, Cluster* c) {
  if (c != nullptr && c->name() != nullptr && out->inquire(c->name(), true) == nullptr) {
    out->append(c->name(), static_cast<BusinessObject*>(c), 1);
  }
}

// Calls `each` with every registered Tessarine of the local cluster's list.
template <class Each>
void local_tessarines(Each each) {
  Cluster* local = local_cluster();
  NVList* list = local != nullptr ? local->get_tzq_list() : nullptr;
  for (NVElem* e = list != nullptr ? list->head() : nullptr; e != nullptr; e = e->next()) {
    Tessarine* t = Tessarine::find(e->name());
    if (t != nullptr) each(t);
  }
}

const char* role_holder(const Tessarine* t, controller_type role) {
  if (role == TZQ_ACTIVE_CONTROLLER) return t->get_controller_cluster();
  Cluster* standby = t->get_standby_controller();
  return standby != nullptr ? standby->name() : nullptr;
}

void answer_ping(const char* source) {
  TZQOperation* op = operation("-alive");
  TZQ_LOG_DBG(DBG_MSG, "Received PING message from cluster '%s'", or_null(source));
  char* text = op->to_JSON();
  TZQOperation::destroy_and_delete(op);
  Cluster* c = Cluster::find_by_name(source);
  if (c == nullptr) {
    TZQ_LOG_APP(SEV_INFO, 40130, "Cluster '%s' not found", or_null(source));
    delete[] text;
    return;
  }
  if (post_text(text, c->get_uuid())) {
    TZQ_LOG_DBG(DBG_MSG, "Sent Alive message to cluster [%s]", source);
  }
}

// A snapshot is taken only from the local cluster's own daemons and from the current
// controller of a Tessarine of the local cluster: no other peer decides this daemon's model.
bool snapshot_sender_trusted(const char* source) {
  if (source == nullptr) return false;
  if (same(source, local_name())) return true;
  bool trusted = false;
  local_tessarines([&](Tessarine* t) { trusted = trusted || same(t->get_controller_cluster(), source); });
  return trusted;
}

// Whether the snapshot's "Clusters" holds at least one record.
bool names_a_cluster(NVList* snapshot) {
  NVElem* e = snapshot->inquire("Clusters");
  if (e == nullptr || e->vtype() != VTYPE_VLIST) return false;
  for (VElem* v = e->getvlist()->head(); v != nullptr; v = v->next()) {
    if (v->vtype() == VTYPE_NVLIST) return true;
  }
  return false;
}

void compute_roles() {
  if (daemon_steps.compute_local_cluster_role != nullptr) daemon_steps.compute_local_cluster_role();
}

// What follows every intake of a configuration: the access list and the discovery.
void acl_and_discovery() {
  if (daemon_steps.gen_new_acl != nullptr && !daemon_steps.gen_new_acl()) {
    TZQ_LOG_APP(SEV_ERR, 40118, "Failed to generate new ACL.");
  }
  if (daemon_steps.refresh_discovery != nullptr) {
    daemon_steps.refresh_discovery();
  } else {
    HostConfig::instance()->refresh_discovery(nullptr);
  }
}

void take_snapshot(TZQOperation* op) {
  const char* source = op->get_source_cluster();
  if (!snapshot_sender_trusted(source)) {
    TZQ_LOG_APP(SEV_WARN, 40139,
                "Ignored a snapshot from cluster '%s', which controls no Tessarine of the local cluster.",
                or_null(source));
    return;
  }
  NVList* snapshot = op->get_snapshot_data();
  if (snapshot != nullptr && !names_a_cluster(snapshot)) {
    // Everything of the model hangs on its clusters: taking such a snapshot in would sweep
    // the whole model away, its Tessarines with it, and with them the trust in any later one.
    TZQ_LOG_APP(SEV_WARN, 0, "Ignored a snapshot from cluster '%s' that names no cluster; the model is kept.",
                or_null(source));
    return;
  }
  TZQ_LOG_APP(SEV_INFO, 40103, "Processing snapshot.");
  ObjectCache::first_snapshot_received = true;
  if (snapshot != nullptr) {
    // Child actions run programs here: only the configuration file names them.
    bool before = ServiceGroup::set_take_child_actions(false);
    BusinessObject::record_sender = source;
    ObjectCache::consume_snapshot(snapshot);
    BusinessObject::record_sender = nullptr;
    ServiceGroup::set_take_child_actions(before);
  }
  TZQ_LOG_APP(SEV_INFO, 40104, "Snapshot processing completed.");
  compute_roles();
  acl_and_discovery();
  ObjectCache::request_state_from_communicators();
}

void send_snapshot(TZQOperation* op) {
  const char* source = op->get_source_cluster();
  const char* system = op->get_source_system();
  TZQ_LOG_APP(SEV_INFO, 40133, "Processing snapshot request from cluster '%s'.", or_null(source));
  if (source == nullptr) return;
  Cluster* c = Cluster::find_by_name(source);
  if (c == nullptr) {
    TZQ_LOG_APP(SEV_INFO, 40134, "Received a request from an unknown cluster '%s'.", source);
    return;
  }
  char* text = ObjectCache::generate_snapshot(source);
  if (text == nullptr) return;
  TZQMsgStruct msg(text, false);
  auto post = [&] {
    bool ok = Cluster::post(&msg, c->get_uuid());
    if (ok) {
      TZQ_LOG_APP(SEV_INFO, 40108, "Snapshot send succeeded.");
    } else {
      TZQ_LOG_APP(SEV_INFO, 40109, "Snapshot send failed.");
    }
    return ok;
  };
  bool sent = false;
  if (system != nullptr) {
    TZQ_LOG_APP(SEV_INFO, 40107, "Sending snapshot to system %s on cluster %s.", system, source);
    sent = post();
  }
  if (!sent) {
    TZQ_LOG_APP(SEV_INFO, 40110, "Sending snapshot to IP on cluster %s.", source);
    sent = post();
  }
  if (sent) c->set_first_snapshot(true);
}

void reload() {
  if (ObjectCache::load_config(false) != 0) {
    TZQ_LOG_APP(SEV_ERR, 40116, "Loading configuration failed.");
    return;
  }
  compute_roles();
  TZQ_LOG_APP(SEV_INFO, 40117, "Loaded configuration successfully.");
  acl_and_discovery();
  ObjectCache::request_state_from_communicators();
}

char* dump(TZQOperation* op) {
  TZQ_LOG_APP(SEV_INFO, 40135, "Received request to dump in-memory configuration and state information.");
  if (Tessarine::get_tessarines() == nullptr || Tessarine::get_tessarines()->count() == 0) {
    return text_dup("{}");
  }
  char* text = ObjectCache::generate_dump(local_name(), op->get_object_names());
  if (text != nullptr || local_cluster() == nullptr) return text;
  // The dump passed its builder's ceiling (logged): a failure, answered as one.
  answer_status::mark_unbuilt();
  HXCErrorMsg msg;
  msg.format_err_msg(HXC_MSG_CATEGORY, 40129,
                     "JSON text of %s [%s] exceeds the size limit and is not written", "dump",
                     local_name());
  return msg.to_response_JSON(false);
}

}  // namespace

void ObjectCache::set_daemon_steps(const DaemonSteps& steps) { daemon_steps = steps; }
const ObjectCache::DaemonSteps& ObjectCache::get_daemon_steps() { return daemon_steps; }

char* ObjectCache::process_operation(TZQOperation* op, bool is_cli_op) {
  if (op == nullptr) return nullptr;
  const char* source = op->get_source_cluster();
  const char* type = op->get_operation_type();
  if (type == nullptr) return nullptr;
  if (strcmp(type, "-ping") == 0) {
    if (!is_cli_op) return ack();
    answer_ping(source);
    return nullptr;
  }
  if (strcmp(type, "-alive") == 0) {
    if (is_cli_op) return nullptr;
    TZQ_LOG_DBG(DBG_MSG, "Received ALIVE message from cluster '%s'", or_null(source));
    return ack();
  }
  if (strcmp(type, "-controller-hb") == 0) {
    if (is_cli_op) return nullptr;
    TZQ_LOG_DBG(DBG_MSG, "Received heartbeat message from controller cluster '%s'", or_null(source));
    char* answer = ack();
    Cluster* c = Cluster::find_by_name(source);
    if (c != nullptr && daemon_steps.received_controller_heartbeat != nullptr) {
      daemon_steps.received_controller_heartbeat(c);
    }
    return answer;
  }
  if (strcmp(type, "-snapshot") == 0) {
    if (!is_cli_op) {
      TZQ_LOG_APP(SEV_INFO, 40132, "Processing snapshot from cluster '%s'.", or_null(source));
      return ack();
    }
    take_snapshot(op);
    return nullptr;
  }
  if (strcmp(type, "-request-snapshot") == 0) {
    if (!is_cli_op) {
      TZQ_LOG_APP(SEV_INFO, 40131, "Received request for snapshot  from cluster '%s'.", or_null(source));
      return ack();
    }
    send_snapshot(op);
    return nullptr;
  }
  if (strcmp(type, "-notify-config-update") == 0) {
    if (!is_cli_op) {
      TZQ_LOG_APP(SEV_INFO, 40125, "Received notification for reconfiguration");
      return ack();
    }
    reload();
    return nullptr;
  }
  if (strcmp(type, "-dump") == 0) return dump(op);
  return nullptr;
}

namespace {

// The objects of a snapshot, in the order it lists them.
struct SnapshotObjects {
  std::vector<Cluster*> clusters;
  std::vector<ServiceGroup*> groups;
  std::vector<Tessarine*> tessarines;
  std::vector<Dependency*> deps;
  std::vector<BusinessObject*> vms;
  VList hosts;  // records made for the snapshot
};

struct SnapshotHead {
  const char* source_cluster;
  const char* source_system;
  const char* target;
};

template <size_t N>
void put(HXCStrBuffer& out, const char (&text)[N]) {
  out.append(text, text + N - 1);
}

template <class T>
void write_objects(HXCStrBuffer& out, const std::vector<T*>& objects, unsigned int flag) {
  put(out, "[");
  for (size_t i = 0; i < objects.size(); ++i) {
    if (i != 0) put(out, ", ");
    JSONGenerator::write_object(out, objects[i], flag);
  }
  put(out, "]");
}

// The snapshot as the writer writes the document of `document_of`, laid out here so that its
// lists of objects need no list of their own.
bool write_snapshot(HXCStrBuffer& out, const SnapshotHead& head, const SnapshotObjects& o, unsigned int flag) {
  put(out, "{");
  bool first = true;
  auto text_member = [&](const char* name, const char* text) {
    JSONGenerator::write_member_name(out, name, first);
    first = false;
    json_quote_append(out, text);
  };
  text_member("OperationType", "-snapshot");
  text_member("ObjectType", "ObjectCache");
  if (head.source_cluster != nullptr) text_member("SourceCluster", head.source_cluster);
  if (head.source_system != nullptr) text_member("SourceSystem", head.source_system);
  text_member("TargetClusterName", head.target);
  JSONGenerator::write_member_name(out, "Snapshot", false);
  put(out, "{");
  JSONGenerator::write_member_name(out, "Clusters", true);
  write_objects(out, o.clusters, flag);
  JSONGenerator::write_member_name(out, "ServiceGroups", false);
  write_objects(out, o.groups, flag);
  JSONGenerator::write_member_name(out, "Tessarines", false);
  write_objects(out, o.tessarines, flag);
  JSONGenerator::write_member_name(out, "Dependencies", false);
  write_objects(out, o.deps, flag);
  JSONGenerator::write_member_name(out, "VirtualMachines", false);
  write_objects(out, o.vms, flag);
  JSONGenerator::write_member_name(out, "Hosts", false);
  JSONGenerator::convert(out, &o.hosts, flag);
  put(out, "}}");
  return out.flag() == 0;
}

// The snapshot as one document the writer writes whole, each object asked for its text: the
// reference the laid-out text is held to.
bool write_snapshot_document(HXCStrBuffer& out, const SnapshotHead& head, const SnapshotObjects& o,
                             unsigned int flag) {
  auto list_of = [](const auto& objects) {
    VList* l = new VList();
    for (BusinessObject* obj : objects) l->append(obj, 1);
    return l;
  };
  NVList doc;
  doc.append("OperationType", const_cast<char*>("-snapshot"), 1);
  doc.append("ObjectType", const_cast<char*>("ObjectCache"), 1);
  if (head.source_cluster != nullptr) doc.append("SourceCluster", const_cast<char*>(head.source_cluster), 1);
  if (head.source_system != nullptr) doc.append("SourceSystem", const_cast<char*>(head.source_system), 1);
  doc.append("TargetClusterName", const_cast<char*>(head.target), 1);
  NVList* snapshot = new NVList();
  snapshot->append("Clusters", list_of(o.clusters), 0);
  snapshot->append("ServiceGroups", list_of(o.groups), 0);
  snapshot->append("Tessarines", list_of(o.tessarines), 0);
  snapshot->append("Dependencies", list_of(o.deps), 0);
  snapshot->append("VirtualMachines", list_of(o.vms), 0);
  snapshot->append("Hosts", const_cast<VList*>(&o.hosts), 1);
  doc.append("Snapshot", snapshot, 0);
  return JSONGenerator::convert(out, &doc, flag);
}

}  // namespace

char* ObjectCache::generate_dump(const char* cluster_name, NVList* names, bool object_texts) {
  Cluster* target = cluster_name != nullptr ? Cluster::find_by_name(cluster_name) : nullptr;
  if (target == nullptr) return nullptr;
  std::vector<const char*> wanted;
  NVList* from = names != nullptr && names->count() > 0 ? names : target->get_tzq_list();
  for (NVElem* e = from != nullptr ? from->head() : nullptr; e != nullptr; e = e->next()) {
    wanted.push_back(e->name());
  }
  SnapshotObjects o;
  NVList seen_vms, seen_tzqs;
  // Every member met, a group of several Tessarines as often as it is met, with its name: its
  // cluster and its machine are taken once each all the same, and the repeats leave the list
  // once it is sorted.
  std::vector<std::pair<const char*, ServiceGroup*>> members_met;
  // The clusters named so far, by the text that named them: a model has few clusters and many
  // groups, and a cluster is found by its exact name.
  std::vector<std::pair<const char*, Cluster*>> named;
  for (const char* n : wanted) {
    Tessarine* t = Tessarine::find(n);
    if (t == nullptr) return text_dup(("Tessarine " + std::string(n) + " does not exist").c_str());
    if (seen_tzqs.inquire(t->name(), true) != nullptr) continue;
    seen_tzqs.append(t->name(), static_cast<s32>(0));
    o.tessarines.push_back(t);
    NVList* members = t->get_service_group_list();
    for (NVElem* m = members != nullptr ? members->head() : nullptr; m != nullptr; m = m->next()) {
      ServiceGroup* g = ServiceGroup::find(m->name());
      if (g == nullptr) continue;
      members_met.emplace_back(g->name(), g);
      // The registry holds one cluster of a name: the same object is the same name.
      const char* cluster_name = g->cluster_name();
      Cluster* c = nullptr;
      if (cluster_name != nullptr) {
        auto known = std::find_if(named.begin(), named.end(),
                                  [cluster_name](const auto& n) { return strcmp(n.first, cluster_name) == 0; });
        if (known != named.end()) {
          c = known->second;
        } else {
          c = Cluster::find_by_name(cluster_name);
          named.emplace_back(cluster_name, c);
        }
      }
      if (c != nullptr && c->name() != nullptr &&
          std::find(o.clusters.begin(), o.clusters.end(), c) == o.clusters.end()) {
        o.clusters.push_back(c);
      }
      BusinessObject* vm = g->get_vm();
      if (vm != nullptr) {
        const char* id = vm->get_attribute_str("VirtualMachineID");
        std::string key = id != nullptr ? id : std::to_string(reinterpret_cast<uintptr_t>(vm));
        if (seen_vms.inquire(key.c_str(), true) == nullptr) {
          seen_vms.append(key.c_str(), static_cast<s32>(0));
          o.vms.push_back(vm);
        }
      }
    }
  }
  // By name, the names at hand rather than behind each group.
  std::sort(members_met.begin(), members_met.end(),
            [](const auto& a, const auto& b) { return strcmp(a.first, b.first) < 0; });
  o.groups.reserve(members_met.size());
  for (const auto& m : members_met) {
    // One group of a name: a repeat lies beside the first.
    if (o.groups.empty() || o.groups.back() != m.second) o.groups.push_back(m.second);
  }
  std::vector<const ServiceGroup*> held(o.groups.begin(), o.groups.end());
  std::sort(held.begin(), held.end());
  auto is_held = [&held](const ServiceGroup* g) { return std::binary_search(held.begin(), held.end(), g); };
  for (Cluster* c : o.clusters) c->get_hosts_dump(&o.hosts);
  VList* all = Dependency::get_dependencies();
  for (VElem* v = all != nullptr ? all->head() : nullptr; v != nullptr; v = v->next()) {
    Dependency* d = static_cast<Dependency*>(v->getobject());
    // A dependency links registered groups, one object a name.
    if (is_held(d->parent()) && is_held(d->child())) o.deps.push_back(d);
  }
  const SnapshotHead head{local_name(), HostConfig::instance()->get_host_name(), target->name()};
  // A model's dump grows with it: past the common ceiling, up to the answers' one. The builder
  // starts near the size the objects will take, as growing it step by step from a small one
  // would fill and copy about as many bytes again as the text has.
  const unsigned long objects =
      static_cast<unsigned long>(o.groups.size()) * kDumpBytesPerGroup +
      static_cast<unsigned long>(o.tessarines.size() + o.clusters.size() + o.vms.size() +
                                 static_cast<size_t>(o.hosts.count()) + o.deps.size()) *
          kDumpBytesPerObject;
  HXCStrBuffer out(std::min(std::max(16384ul, objects), HXCStrBuffer::answer_max_bytes()),
                   HXCStrBuffer::answer_max_bytes());
  const bool written = object_texts ? write_snapshot_document(out, head, o, JSONGenerator::kObjectTexts)
                                    : write_snapshot(out, head, o, 1);
  if (!written) {
    TZQ_LOG_APP(SEV_ERR, 40129, "JSON text of %s [%s] exceeds the size limit and is not written",
                "snapshot", target->name());
    return nullptr;
  }
  return out.detach();
}

bool ObjectCache::notify_request_state_update(const char* uuid) {
  return post_operation("-request-state-update", "ServiceGroup", uuid);
}

bool ObjectCache::notify_config_update(const char* uuid) {
  return post_operation("-notify-config-update", "ObjectCache", uuid);
}

bool ObjectCache::request_snapshot(const char* uuid) {
  bool sent = post_operation("-request-snapshot", "ObjectCache", uuid);
  time_last_snap_polled = HXCGetElapsedTime(1);
  return sent;
}

int ObjectCache::request_state_from_communicators() {
  NVList list;
  get_communicator_clusters(&list, TZQ_ACTIVE_CONTROLLER);
  for (NVElem* e = list.head(); e != nullptr; e = e->next()) {
    Cluster* c = static_cast<Cluster*>(e->getobject());
    TZQ_LOG_APP(SEV_INFO, 40127, "Requesting cluster [%s] for state update", c->get_uuid());
    notify_request_state_update(c->get_uuid());
  }
  return list.count() > 0 ? 1 : 0;
}

void ObjectCache::get_communicator_clusters(NVList* out, controller_type role) {
  if (out == nullptr) return;
  Cluster* local = local_cluster();
  if (local == nullptr) return;
  local_tessarines([&](Tessarine* t) {
    if (!same(role_holder(t, role), local->name())) return;
    NVList* members = t->get_service_group_list();
    for (NVElem* m = members != nullptr ? members->head() : nullptr; m != nullptr; m = m->next()) {
      ServiceGroup* g = ServiceGroup::find(m->name());
      Cluster* c = g != nullptr ? Cluster::find_by_name(g->cluster_name()) : nullptr;
      if (c != nullptr && c != local) add_cluster(out, c);
    }
  });
}

void ObjectCache::get_controller_clusters(NVList* out, controller_type role) {
  if (out == nullptr || local_cluster() == nullptr) return;
  local_tessarines([&](Tessarine* t) {
    const char* holder = role_holder(t, role);
    if (holder == nullptr || same(holder, local_name())) return;
    add_cluster(out, Cluster::find_by_name(holder));
  });
}

void ObjectCache::get_standby_from_ctrlist(NVList* out, bool skip_discovering) {
  if (out == nullptr || local_cluster() == nullptr) return;
  local_tessarines([&](Tessarine* t) {
    if (!same(t->get_controller_cluster(), local_name())) return;
    if (skip_discovering && t->get_build_state() == TZQ_DISCOVERING_CONTROLLER) return;
    add_cluster(out, t->get_standby_controller());
  });
}

void ObjectCache::get_controllers_from_ctrlist(NVList* out) {
  if (out == nullptr || local_cluster() == nullptr) return;
  local_tessarines([&](Tessarine* t) {
    const char* controller = t->get_controller_cluster();
    Cluster* standby = t->get_standby_controller();
    if (controller == nullptr || same(controller, local_name()) || standby == nullptr ||
        !same(standby->name(), local_name())) {
      return;
    }
    add_cluster(out, Cluster::find_by_name(controller));
  });
}

int ObjectCache::get_latest_config() {
  char* home = HXCUtils::get_home();
  std::string script = std::string(home != nullptr ? home : "/opt/QLNStzq") + "/bin/tzqconf.pl";
  delete[] home;
  char resolved[4096];
  hxcstrlcpy(resolved, script.c_str(), sizeof resolved);
  // A privileged daemon runs only a script that root (on Windows the administrators) alone may
  // change.
  if (HXCRunsPrivileged() &&
      at_os_check_trusted_tree(script.c_str(), static_cast<uid_t>(-1), resolved, sizeof resolved) != 0) {
    TZQ_LOG_APP(SEV_ERR, 40140, "The configuration script [%s] is missing or not trusted", script.c_str());
    return -1;
  }
  char* argv[] = {resolved, nullptr};
  int status = 0;
  int started = HXCCreateProcessArgv(argv, 1, nullptr, nullptr, nullptr, &status);
  TZQ_LOG_APP(SEV_INFO, 40101, "Getting latest cf file from cluster nodes.");
  if (!started) return -1;
  return HXCCommandExitStatus(status);
}
