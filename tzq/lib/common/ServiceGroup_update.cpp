// State reports of service groups: a cluster reports its groups to its own daemon ("-update"
// from the local tool), which applies them and forwards each changed group once to every
// controller and standby controller of the Tessarines that hold it; there the forwarded
// report is applied and not sent on. A report changes only the groups of the cluster that
// sent it. On a cluster that is itself a virtual machine the count of its online groups goes
// to the machine and along with the forwards.
#include <strings.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "lib/common/Cluster.h"
#include "lib/common/ServiceGroup.h"
#include "lib/common/TZQOperation.h"
#include "lib/common/Tessarine.h"
#include "lib/common/Views.h"
#include "lib/common/VirtualMachine.h"
#include "lib/commoncmd/HostConfig.h"
#include "lib/config/HXCErrorMsg.h"
#include "lib/primitives/Log.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/TZQMsgStruct.h"
#include "lib/primitives/VList.h"

namespace {

constexpr int kCat = HXC_MSG_CATEGORY;

// The built-in infrastructure groups, ended by an empty entry.
const char* const hxc_infra_sg_list[] = {"ClusterService", "HXCAppMonHBSG", "HXCInfraSG", "TZQHAService", ""};

const char* local_name() { return HostConfig::instance()->get_local_cluster_name(); }
const char* str(const char* s) { return s != nullptr ? s : ""; }
bool same_nocase(const char* a, const char* b) { return a != nullptr && b != nullptr && strcasecmp(a, b) == 0; }

char* update_successful() {
  HXCErrorMsg msg;
  msg.format_success_msg(kCat, 50066, "Update Successful");
  return msg.to_response_JSON(true);
}

TZQOperation* peer_operation(const char* op_type, const char* obj_type, bool list) {
  TZQOperation* op = list ? TZQOperation::create_list(op_type, obj_type) : TZQOperation::create(op_type, obj_type);
  if (local_name() != nullptr) op->set_source_cluster(local_name());
  const char* host = HostConfig::instance()->get_host_name();
  if (host != nullptr) op->set_source_system(host);
  op->set_source_version();
  return op;
}

// What one entry of a report carried, kept for its forwards.
struct Entry {
  bool state_changed = false;
  s32 new_state = 0;
  s32 new_fault = 0;
  VList* faulted_nodes = nullptr;  // borrowed from the report
  const char* sg_scope = nullptr;
  const char* remote_cluster_name = nullptr;
  const char* remote_cluster_state = nullptr;
  s32 lstate = 0;
  s32 remote_cluster_sg_state = 0;
  s32 authority = 0;
};

// The "-update" operation of one target cluster.
struct Target {
  std::string name;
  Cluster* cluster;
  TZQOperation* op;
};

void read_attributes(ServiceGroup* g, VList* attributes, Entry& e) {
  // What the entry sets below leaves the flag as it is: it is read once for the whole entry.
  const bool awaited = g->get_req_state_update_flag() != 0;
  for (VElem* r = attributes->head(); r != nullptr; r = r->next()) {
    if (r->vtype() != VTYPE_NVLIST || r->getnvlist() == nullptr) continue;
    NVElem* n = r->getnvlist()->inquire("AttributeName");
    if (n == nullptr || n->vtype() != VTYPE_STR) continue;
    // While a report is awaited, any report of the group is a state change.
    if (awaited) e.state_changed = true;
    NVElem* v = r->getnvlist()->inquire("Value");
    if (v == nullptr) continue;
    const char* name = n->getstr();
    const bool integer = v->vtype() == VTYPE_S32;
    const char* text = v->vtype() == VTYPE_STR ? v->getstr() : nullptr;
    if (strcmp(name, "State") == 0) {
      if (!integer) continue;
      e.new_state = v->gets32();
      e.state_changed = true;
    } else if (strcmp(name, "NewFault") == 0) {
      if (integer) e.new_fault = v->gets32();
    } else if (strcmp(name, "FaultedNodeList") == 0) {
      if (v->vtype() != VTYPE_VLIST) continue;
      g->set_faulted_node_list(v->getvlist());
      e.faulted_nodes = v->getvlist();
    } else if (strcmp(name, "Sgscope") == 0) {
      if (text == nullptr) continue;
      g->set_sg_scope(strcmp(text, "Global") == 0 ? 1 : 0);
      e.sg_scope = text;
    } else if (strcmp(name, "Lstate") == 0) {
      if (!integer) continue;
      g->set_local_clus_sg_state(v->gets32());
      e.lstate = v->gets32();
    } else if (strcmp(name, "RemoteClusterName") == 0) {
      if (text == nullptr) continue;
      g->set_remote_cluster_name(text);
      e.remote_cluster_name = text;
    } else if (strcmp(name, "RemoteClusterState") == 0) {
      if (text == nullptr) continue;
      g->set_remote_clus_state(strcmp(text, "DOWN") == 0 ? 0 : 1);
      e.remote_cluster_state = text;
    } else if (strcmp(name, "RemoteClusterSgState") == 0) {
      if (!integer) continue;
      g->set_remote_cluster_sg_state(v->gets32());
      e.remote_cluster_sg_state = v->gets32();
    } else if (strcmp(name, "GlobalGroupAuthority") == 0) {
      if (!integer) continue;
      g->set_local_clus_sg_authority(v->gets32());
      e.authority = v->gets32();
    }
  }
}

// The forwards of one report: the operation of each target in the order the targets were
// met, the targets of each Tessarine (indices into `table`, -1 for none) as first worked out,
// the groups already forwarded, and the one scratch operation that holds the forwarded objects
// until they are sent.
struct Forwards {
  std::vector<Target> table;
  std::unordered_map<const Tessarine*, std::array<int, 2>> roles;
  // The registry holds one group of a name: the same object is the same name.
  std::unordered_set<const ServiceGroup*> forwarded;
  TZQOperation* built = nullptr;
  std::vector<int> given;  // the targets of the entry being forwarded

  ~Forwards() {
    for (Target& t : table) TZQOperation::destroy_and_delete(t.op);
    TZQOperation::destroy_and_delete(built);
  }

  int target_for(Cluster* cluster) {
    if (cluster == nullptr || cluster->name() == nullptr || same_nocase(cluster->name(), local_name())) return -1;
    for (size_t i = 0; i < table.size(); ++i)
      if (same_nocase(table[i].name.c_str(), cluster->name())) return static_cast<int>(i);
    table.push_back({cluster->name(), cluster, peer_operation("-update", "ServiceGroup", false)});
    return static_cast<int>(table.size() - 1);
  }
  // Its controller and its standby controller, other than this cluster.
  const std::array<int, 2>& targets_of(const Tessarine* tzq) {
    auto it = roles.find(tzq);
    if (it != roles.end()) return it->second;
    const char* controller = tzq->get_controller_cluster();
    std::array<int, 2> both = {target_for(controller != nullptr ? Cluster::find_by_name(controller) : nullptr),
                               target_for(tzq->get_standby_controller())};
    return roles.emplace(tzq, both).first->second;
  }
};

// The object that forwards one entry: {"ObjectName", "Attributes"} of the group.
NVList* forward_object(TZQOperation* scratch, ServiceGroup* g, const Entry& e) {
  NVList* object = scratch->add_object_record(g->name());
  if (object == nullptr) return nullptr;
  scratch->add_object_attribute(object, "State", e.new_state);
  scratch->add_object_attribute(object, "NewFault", e.new_fault);
  if (e.faulted_nodes != nullptr) scratch->add_object_attribute(object, "FaultedNodeList", e.faulted_nodes);
  if (g->get_global_flag() != 0) {
    if (e.sg_scope != nullptr) scratch->add_object_attribute(object, "Sgscope", e.sg_scope);
    scratch->add_object_attribute(object, "Lstate", e.lstate);
    if (e.remote_cluster_name != nullptr) scratch->add_object_attribute(object, "RemoteClusterName", e.remote_cluster_name);
    if (e.remote_cluster_state != nullptr)
      scratch->add_object_attribute(object, "RemoteClusterState", e.remote_cluster_state);
    scratch->add_object_attribute(object, "RemoteClusterSgState", e.remote_cluster_sg_state);
    scratch->add_object_attribute(object, "GlobalGroupAuthority", e.authority);
  }
  return object;
}

// The entry goes once to each controller and standby of the group's Tessarines other than
// this cluster, however many of its Tessarines a target holds a role in. The targets borrow
// the one object of the entry. A group reported again in the same report has reached all its
// targets with its first entry and is not forwarded again.
void forward(Forwards& f, ServiceGroup* g, const Entry& e) {
  if (f.forwarded.count(g) != 0) return;
  NVList* object = nullptr;
  bool any = false;
  // The targets this entry went to: a few, as a group is held by a few Tessarines.
  std::vector<int>& given = f.given;
  given.clear();
  NVList* holders = g->get_attribute_keylist("BusinessServiceList");
  for (NVElem* h = holders != nullptr ? holders->head() : nullptr; h != nullptr; h = h->next()) {
    Tessarine* tzq = Tessarine::find(h->name());
    if (tzq == nullptr) continue;
    for (int i : f.targets_of(tzq)) {
      if (i < 0 || std::find(given.begin(), given.end(), i) != given.end()) continue;
      given.push_back(i);
      any = true;
      Target& t = f.table[static_cast<size_t>(i)];
      if (object == nullptr) {
        if (f.built == nullptr) f.built = TZQOperation::create("-update", "ServiceGroup");
        object = forward_object(f.built, g, e);
      }
      if (object != nullptr) t.op->add_attribute_obj_list("Objects", object, true);
    }
  }
  if (any) f.forwarded.insert(g);
}

bool post(const TZQOperation* op, const Cluster* cluster) {
  char* text = op->to_JSON();
  if (text == nullptr) return false;
  TZQMsgStruct msg(text, false);
  return Cluster::post(&msg, cluster->get_uuid());
}

}  // namespace

bool ServiceGroup::is_infra_group(const char* name) {
  const char* colon = name != nullptr ? strchr(name, ':') : nullptr;
  if (colon == nullptr) return false;
  for (const char* const* g = hxc_infra_sg_list; **g != '\0'; ++g)
    if (strcmp(colon + 1, *g) == 0) return true;
  return false;
}

s32 ServiceGroup::get_online_sg_count(VList* objects) {
  s32 count = 0;
  for (VElem* v = objects != nullptr ? objects->head() : nullptr; v != nullptr; v = v->next()) {
    if (v->vtype() != VTYPE_NVLIST || v->getnvlist() == nullptr) continue;
    NVElem* name = v->getnvlist()->inquire("ObjectName");
    NVElem* attributes = v->getnvlist()->inquire("Attributes");
    if (name == nullptr || name->vtype() != VTYPE_STR || is_infra_group(name->getstr())) continue;
    if (attributes == nullptr || attributes->vtype() != VTYPE_VLIST) continue;
    for (VElem* r = attributes->getvlist()->head(); r != nullptr; r = r->next()) {
      if (r->vtype() != VTYPE_NVLIST || r->getnvlist() == nullptr) continue;
      NVElem* n = r->getnvlist()->inquire("AttributeName");
      NVElem* value = r->getnvlist()->inquire("Value");
      if (n == nullptr || n->vtype() != VTYPE_STR || strcmp(n->getstr(), "State") != 0) continue;
      if (value != nullptr && value->vtype() == VTYPE_S32 && (value->gets32() & SG_ONLINE) != 0) ++count;
    }
  }
  return count;
}

char* ServiceGroup::update(VList* objects, bool is_cli_op) {
  return update(objects, is_cli_op, is_cli_op ? local_name() : nullptr);
}

char* ServiceGroup::update(VList* objects, bool is_cli_op, const char* sender) {
  if (objects == nullptr) return views::error_answer(50065, "No updates found");
  Cluster* local = Cluster::find_by_name(local_name());
  VirtualMachine* vm = local != nullptr ? static_cast<VirtualMachine*>(local->get_vm()) : nullptr;
  s32 online_count = 0;
  if (vm != nullptr) {
    online_count = get_online_sg_count(objects);
    vm->set_online_sg_count(online_count);
  }
  Forwards forwards;
  forwards.forwarded.reserve(static_cast<size_t>(objects->count()));
  for (VElem* v = objects->head(); v != nullptr; v = v->next()) {
    if (v->vtype() != VTYPE_NVLIST || v->getnvlist() == nullptr) continue;
    NVElem* name = v->getnvlist()->inquire("ObjectName");
    NVElem* attributes = v->getnvlist()->inquire("Attributes");
    ServiceGroup* g = name != nullptr && name->vtype() == VTYPE_STR ? find(name->getstr()) : nullptr;
    if (g == nullptr || attributes == nullptr || attributes->vtype() != VTYPE_VLIST) continue;
    // A cluster reports its own groups only.
    if (!same_nocase(g->cluster_name(), sender)) {
      TZQ_LOG_APP(SEV_WARN, 0, "Ignored the state of service group %s reported by cluster %s", g->name(),
                  sender != nullptr ? sender : "(unknown)");
      continue;
    }
    Entry e;
    read_attributes(g, attributes->getvlist(), e);
    if (!e.state_changed) continue;
    g->change_state(e.new_state, e.new_fault);
    if (is_cli_op) forward(forwards, g, e);
  }
  TZQOperation* vm_op = nullptr;
  if (vm != nullptr) {
    vm_op = peer_operation("-update", "VirtualMachine", false);
    vm_op->add_object(vm->id());
    vm_op->add_object_attribute(vm->id(), "OnlineSGCount", online_count);
    TZQ_LOG_DBG(DBG_POLICY, "Online service group count is %d", online_count);
  }
  for (Target& t : forwards.table) {
    TZQOperation* list = nullptr;
    if (vm_op != nullptr) {
      list = peer_operation("-update", "VirtualMachine", true);
      list->add_operation_to_list(vm_op, true);
      list->add_operation_to_list(t.op, true);
    }
    TZQ_LOG_APP(SEV_INFO, 50054, "Sending state update to cluster [%s]", str(t.cluster->get_uuid()));
    post(list != nullptr ? list : t.op, t.cluster);
    TZQOperation::destroy_and_delete(list);
  }
  TZQOperation::destroy_and_delete(vm_op);
  return update_successful();
}

char* ServiceGroup::send_state_update() {
  HostConfig::instance()->refresh_discovery(nullptr);
  TZQOperation* ack = TZQOperation::create("-ack", "ServiceGroup");
  char* text = ack->to_JSON();
  TZQOperation::destroy_and_delete(ack);
  return text;
}
