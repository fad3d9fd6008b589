#include "lib/common/Cluster.h"

#include <cstring>

#include "lib/commoncmd/CommandClient.h"
#include "lib/platform/HXCAssert.h"
#include "lib/commoncmd/HostConfig.h"
#include "lib/config/JSONGenerator.h"
#include "lib/primitives/HXCStrBuffer.h"
#include "lib/primitives/HXCString.h"
#include "lib/primitives/HashTable.h"
#include "lib/primitives/Log.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/TextDup.h"
#include "lib/primitives/VList.h"

HashTable* Cluster::clusters_table = nullptr;
VList* Cluster::clusters = nullptr;

namespace {

constexpr const char* kSupportedType = "HXC";

const char* text_of(const NVList* list, const char* key) {
  NVElem* e = list->inquire(key);
  return e != nullptr && e->vtype() == VTYPE_STR ? e->getstr() : nullptr;
}

// Moves the element `key` of `from` into `to`, replacing an element of that name there.
void move_element(NVList* from, NVList* to, const char* key) {
  NVElem* e = from->detach_nvelem(key);
  if (e != nullptr) to->attach_nvelem(e, e->ref(), e->name_ref());
}

}  // namespace

Cluster::Cluster() : attributes(new NVList()), hosts_list(new NVList()) {}

Cluster::Cluster(const char* uuid) : Cluster() {
  HXC_ASSERT(uuid != nullptr);
  attributes->append("ClusterUUID", text_dup(uuid), 0);
}

Cluster::~Cluster() {
  if (this_in_clusters != nullptr) {
    this_in_clusters->set_ref(1);
    delete this_in_clusters;
  }
  delete hosts_list;
  delete attributes;
}

void Cluster::init() {
  if (clusters_table != nullptr) return;
  HashTable::init();
  clusters_table = new HashTable();
  clusters_table->init("TZQ_Cluster_Hash", 37, ht_func);
  clusters = new VList();
}

void Cluster::destroy() {
  if (clusters_table == nullptr) return;
  while (clusters->head() != nullptr) {
    Cluster* c = static_cast<Cluster*>(clusters->head()->getobject());
    remove(c);
  }
  delete clusters_table;
  delete clusters;
  clusters_table = nullptr;
  clusters = nullptr;
}

Cluster* Cluster::find(const char* uuid) {
  if (uuid == nullptr || clusters_table == nullptr) return nullptr;
  NVElem* e = clusters_table->inquire(uuid);
  return e != nullptr && e->vtype() == VTYPE_OBJECT ? static_cast<Cluster*>(e->getobject())
                                                     : nullptr;
}

Cluster* Cluster::find_by_name(const char* name) {
  if (name == nullptr || clusters == nullptr) return nullptr;
  for (VElem* v = clusters->head(); v != nullptr; v = v->next()) {
    Cluster* c = static_cast<Cluster*>(v->getobject());
    if (c->name() != nullptr && strcmp(c->name(), name) == 0) return c;
  }
  return nullptr;
}

VList* Cluster::get_clusters() { return clusters; }

void Cluster::remove(Cluster*& cluster) {
  if (cluster == nullptr) return;
  if (clusters_table != nullptr) {
    // The table's entry only refers to the object; the object goes below.
    NVElem* e = clusters_table->inquire(cluster->get_uuid());
    if (e != nullptr && e->getobject() == cluster) {
      e->set_ref(1);
      clusters_table->remove(cluster->get_uuid());
    }
  }
  delete cluster;
  cluster = nullptr;
}

Cluster* Cluster::create_from_json_data(NVList* record, bool* exists) {
  bool found = false;
  if (record == nullptr || clusters_table == nullptr) return nullptr;
  const char* uuid = text_of(record, "ClusterUUID");
  if (uuid == nullptr) return nullptr;
  Cluster* c = find(uuid);
  if (c != nullptr) {
    found = true;
  } else {
    c = new Cluster();
    move_element(record, c->attributes, "ClusterUUID");
    clusters_table->append(c->get_uuid(), c, 1);
    c->this_in_clusters = clusters->append(c, 0);
  }
  if (exists != nullptr) *exists = found;
  c->stale = false;
  NVElem* name = record->inquire("Name");
  if (name != nullptr && name->vtype() == VTYPE_STR) move_element(record, c->attributes, "Name");
  NVElem* port = record->inquire("TcpPort");
  if (port != nullptr && port->vtype() == VTYPE_S32) move_element(record, c->attributes, "TcpPort");

  const char* type = text_of(record, "ClusterType");
  c->attributes->remove("ClusterType");
  if (type == nullptr || *type == '\0' || strcasecmp(type, kSupportedType) == 0) {
    c->attributes->append("ClusterType", text_dup(kSupportedType), 0);
  } else {
    c->attributes->append("ClusterType", text_dup(type), 0);
  }

  NVElem* addresses = record->inquire("ClusterAddresses");
  if (addresses != nullptr && addresses->vtype() == VTYPE_VLIST) {
    NVList* keys = new NVList(false, true);
    for (VElem* v = addresses->getvlist()->head(); v != nullptr; v = v->next()) {
      if (v->vtype() == VTYPE_STR) keys->append(v->getstr());
    }
    c->attributes->remove("ClusterAddresses");
    c->attributes->append("ClusterAddresses", keys, 0);
  } else if (addresses != nullptr && addresses->vtype() == VTYPE_NVLIST) {
    move_element(record, c->attributes, "ClusterAddresses");
  }
  const char* first = c->get_first_ip();
  c->vip_available = first != nullptr && *first != '\0';
  return c;
}

Cluster* Cluster::create_hosts_from_json_data(NVList* record, bool* exists) {
  if (record == nullptr) return nullptr;
  Cluster* c = find(text_of(record, "ClusterUUID"));
  if (c == nullptr) return nullptr;
  if (exists != nullptr) *exists = true;
  const char* node = text_of(record, "NodeName");
  NVElem* ips = record->inquire("IPAddresses");
  if (node != nullptr && ips != nullptr && ips->vtype() == VTYPE_VLIST) {
    VList* list = new VList();
    for (VElem* v = ips->getvlist()->head(); v != nullptr; v = v->next()) {
      if (v->vtype() == VTYPE_STR) list->append(text_dup(v->getstr()), 0);
    }
    c->hosts_list->remove(node);
    c->hosts_list->append(node, list, 0);
  }
  const char* reachable = text_of(record, "Name");
  if (reachable != nullptr) hxcstrlcpy(c->cs_reachable_addr, reachable, sizeof c->cs_reachable_addr);
  c->stale = false;
  return c;
}

const char* Cluster::name() const { return text_of(attributes, "Name"); }

const char* Cluster::get_uuid() const {
  const char* uuid = text_of(attributes, "ClusterUUID");
  return uuid != nullptr ? uuid : "";
}

bool Cluster::is_local() const {
  const char* mine = name();
  const char* local = HostConfig::instance()->get_local_cluster_name();
  return mine != nullptr && local != nullptr && strcmp(mine, local) == 0;
}

NVList* Cluster::get_cluster_addresses() const {
  NVElem* e = attributes->inquire("ClusterAddresses");
  return e != nullptr && e->vtype() == VTYPE_NVLIST ? e->getnvlist() : nullptr;
}

const char* Cluster::get_first_ip() const {
  NVList* list = get_cluster_addresses();
  return list != nullptr && list->head() != nullptr ? list->head()->name() : nullptr;
}

bool Cluster::has_virtual_address() const {
  NVList* list = get_cluster_addresses();
  return vip_available && list != nullptr && list->count() == 1;
}

const char* Cluster::get_lastworking_ipaddr() const {
  return lastworking_ipaddr[0] != '\0' ? lastworking_ipaddr : nullptr;
}

void Cluster::set_lastworking_ipaddr(const char* address) {
  hxcstrlcpy(lastworking_ipaddr, address != nullptr ? address : "", sizeof lastworking_ipaddr);
}

char* Cluster::get_all_host_ipaddrs() const {
  HXCStrBuffer out(256);
  for (NVElem* node = hosts_list->head(); node != nullptr; node = node->next()) {
    if (node->vtype() != VTYPE_VLIST) continue;
    for (VElem* v = node->getvlist()->head(); v != nullptr; v = v->next()) {
      if (v->vtype() == VTYPE_STR) out << v->getstr() << ' ';
    }
  }
  char* text = out.detach();
  return text != nullptr ? text : text_dup("");
}

void Cluster::determine_local_working_ipaddr(bool logging) {
  if (has_virtual_address()) {
    if (logging) {
      TZQ_LOG_APP(SEV_INFO, 40311, "Cluster [%s] has virtual IP [%s] set.", get_uuid(),
                  get_first_ip());
    }
    return;
  }
  char* all = get_all_host_ipaddrs();
  char* working = do_check_connect(all);
  if (working != nullptr) set_lastworking_ipaddr(working);
  delete[] working;
  delete[] all;
}

char* Cluster::to_JSON() const {
  HXCStrBuffer out(512);
  if (!JSONGenerator::convert(out, attributes, 0)) return nullptr;
  return out.detach();
}
