/*
 * Keeps the known clusters in one registry, keyed by UUID, and holds for each its addresses,
 * nodes, hosts and the Tessarines with groups on it. Snapshot records come in two steps:
 * create_from_json_data makes or refreshes a cluster and empties its nodes, then
 * create_hosts_from_json_data fills them again. Messages leave through a replaceable send
 * function, and a working peer address is either the single virtual address or searched for with
 * pings and a scheduled job. Code that needs Tessarines, groups or virtual machines goes through
 * the function table given to set_links, and does nothing while the entries it needs are null.
 */
#include "lib/common/Cluster.h"

#include <strings.h>

#include <cstring>
#include <utility>

#include "lib/common/ClusterPing.h"
#include "lib/common/Host.h"
#include "lib/common/TZQOperation.h"
#include "lib/commoncmd/CommandClient.h"
#include "lib/commoncmd/HostConfig.h"
#include "lib/httpc/HTTPTransport.h"
#include "lib/platform/HXCAssert.h"
#include "lib/platform/HXCSystem.h"
#include "lib/primitives/HXCStrBuffer.h"
#include "lib/primitives/HXCString.h"
#include "lib/primitives/Log.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/TZQMsgStruct.h"
#include "lib/primitives/TextDup.h"
#include "lib/primitives/VList.h"
#include "lib/schedtasks/TZQTaskScheduler.h"

ObjectRegistry<Cluster> Cluster::registry("TZQ_Cluster_Hash", 37);
NVList* Cluster::supported_plats = nullptr;
// Shared by the whole class, not held per cluster; init gives both times their starting value.
u32 Cluster::last_check_time = 0;
u32 Cluster::last_hb_sent_time = 0;

namespace {

constexpr const char* kDefaultType = "HXC";
constexpr unsigned kPrincipalMax = 4095;

bool empty(const char* text) { return text == nullptr || *text == '\0'; }

// Gives null both for a missing member and for one that is not a string; callers that must tell
// the two apart ask inquire again.
const char* text_of(const NVList* list, const char* key) {
  NVElem* e = list->inquire(key);
  return e != nullptr && e->vtype() == VTYPE_STR ? e->getstr() : nullptr;
}

// Whether the transport writes its verbose network lines for the message being posted.
bool send_verbose = true;
// The failure hook of the message being posted, if its sender gave one.
Cluster::SendFailed send_failed;

// The PeerSend signature has no room for the verbose flag or the failure hook, so this reads them
// from the two file variables that the post overloads set around their call.
bool default_send(TZQMsgStruct* msg, const char* uuid, const char* address) {
  return HTTPTransport::send_message(msg, PROTO_HTTPS, "/TZQ", uuid, address, send_verbose, send_failed);
}

Cluster::PeerSend peer_send = &default_send;
// Filled by set_links. The methods that use an entry test it for null first, so a program that
// links no Tessarine code can still use clusters.
Cluster::Links links;
Cluster::ConnectProbe connection_probe = &do_check_connect;

u32 now() { return HXCGetElapsedTime(1); }

// One ERROR for a member of a record whose kind is not the one the snapshot gives it.
void wrong_kind(const char* member, const char* section) { BusinessObject::log_wrong_kind(member, section); }

}  // namespace

void Cluster::set_links(const Links& l) { links = l; }

const Cluster::Links& Cluster::get_links() { return links; }

// The null address leaves the choice of address to the transport; ping_all_host_ipaddrs is the one
// that names an address itself.
bool Cluster::post(TZQMsgStruct* msg, const char* uuid) {
  return msg != nullptr && uuid != nullptr && peer_send(msg, uuid, nullptr);
}

// The flag is file state, so it holds just for this call and goes back to true before returning;
// otherwise later plain posts would inherit the quiet setting.
bool Cluster::post(TZQMsgStruct* msg, const char* uuid, bool verbose) {
  send_verbose = verbose;
  bool queued = post(msg, uuid);
  send_verbose = true;
  return queued;
}

// The hook is set before the post and cleared after it, so it is seen by this one message and not
// by the next sender's. A result of false means the message was not queued.
bool Cluster::post_watched(TZQMsgStruct* msg, const char* uuid, SendFailed on_failed) {
  send_failed = std::move(on_failed);
  bool queued = post(msg, uuid);
  send_failed = nullptr;
  return queued;
}

// Returns the function in use before, so that a caller can put it back later; null restores the
// default transport.
Cluster::PeerSend Cluster::set_peer_send(PeerSend send) {
  PeerSend old = peer_send;
  peer_send = send != nullptr ? send : &default_send;
  return old;
}

// Asks the virtual address when there is exactly one, otherwise the last address known to work. A
// true result therefore means "answered" or "no address to ask", and only false is evidence of a
// silent peer.
bool Cluster::answers_connect_now() const {
  const char* address = has_virtual_address() ? get_first_ip() : get_lastworking_ipaddr();
  // Without a known address nothing can be asked, and nothing is concluded.
  if (address == nullptr || *address == '\0') return true;
  // The probe takes a list in the form get_all_host_ipaddrs builds, with a blank after each
  // address, so even a single address gets its blank.
  const std::string list = std::string(address) + " ";
  // A second is long for a connect on the clusters' network and short against the standby's
  // heartbeat watch, which the loop must not keep waiting.
  char* found = connection_probe == &do_check_connect ? do_check_connect_within(list.c_str(), 1000)
                                                      : connection_probe(list.c_str());
  const bool ok = found != nullptr;
  delete[] found;
  return ok;
}

// As with set_peer_send, the old probe is returned and null restores the default.
// answers_connect_now compares against that default to decide whether it can use the variant with
// a time limit.
Cluster::ConnectProbe Cluster::set_connection_probe(ConnectProbe probe) {
  ConnectProbe old = connection_probe;
  connection_probe = probe != nullptr ? probe : &do_check_connect;
  return old;
}

Cluster::Cluster()
    : last_msg_recv_time(now()), hosts_list(new NVList()), hostobjs_list(new NVList()) {}

// The UUID is duplicated because set_attribute keeps the text it is handed. Only the UUID is set
// here; the name has to follow.
Cluster::Cluster(const char* uuid) : Cluster() {
  HXC_ASSERT(uuid != nullptr);
  set_attribute("ClusterUUID", text_dup(uuid), false);
}

// The ping job goes first, while the name and ping_job that identify it still exist. The job holds
// a pointer to this cluster and would otherwise run on a deleted object.
Cluster::~Cluster() {
  drop_ping_job();
  if (this_in_clusters != nullptr) {
    delete this_in_clusters;  // borrowed: unlinks only
    this_in_clusters = nullptr;
  }
  clear_nodes();
  delete hostobjs_list;
  delete hosts_list;
  delete tzq_list;
  delete[] ping_job;
}

// Looks under the name saved at scheduling and under the present one. A cluster scheduled as "A"
// and renamed "B" has its job at "ClusterPing:A", while "ClusterPing:B" may belong to another
// cluster, hence the comparison of get_cluster with this.
void Cluster::drop_ping_job() {
  // The job borrows this cluster; only the job that is this cluster's goes (a renamed
  // cluster's job still has the old name).
  char job[4096];
  ping_job_name(job, sizeof job);
  for (const char* name : {static_cast<const char*>(ping_job), static_cast<const char*>(job)}) {
    if (name == nullptr) continue;
    auto* ping = dynamic_cast<ClusterPing*>(TZQTaskScheduler::find_task(name));
    if (ping != nullptr && ping->get_cluster() == this) TZQTaskScheduler::remove_tasks(name);
  }
}

void Cluster::clear_nodes() {
  hostobjs_list->remove_all();
  hosts_list->remove_all();
}

bool Cluster::init() {
  if (!registry.init()) return false;
  // The table doubles as the mark of a first run: a repeated init leaves it and the two shared
  // times alone. After destroy it is null again, so the next init starts afresh.
  if (supported_plats == nullptr) {
    supported_plats = new NVList();
    supported_plats->append(kDefaultType, static_cast<s32>(1));
    last_check_time = now();
    last_hb_sent_time = now();
  }
  return true;
}

void Cluster::destroy() {
  remove_deleted_clusters();
  registry.destroy();
  delete supported_plats;
  supported_plats = nullptr;
}

Cluster* Cluster::find(const char* uuid) { return registry.find(uuid); }

// Walks the registry's list, since clusters are keyed by UUID and not by name. The match is
// case-sensitive, and if two clusters share a name the first in the list is returned.
Cluster* Cluster::find_by_name(const char* name) {
  VList* clusters = registry.list();
  if (name == nullptr || clusters == nullptr) return nullptr;
  for (VElem* v = clusters->head(); v != nullptr; v = v->next()) {
    Cluster* c = static_cast<Cluster*>(v->getobject());
    if (c->name() != nullptr && strcmp(c->name(), name) == 0) return c;
  }
  return nullptr;
}

VList* Cluster::get_clusters() { return registry.list(); }

bool Cluster::remove(Cluster*& cluster) { return registry.remove(cluster); }

void Cluster::remove_deleted_clusters() { registry.remove_stale(); }

// Finds or makes the cluster for this UUID and brings its name up to date. On the early refusals
// *exists is not written, so a caller that reads it must set it beforehand.
Cluster* Cluster::create(const char* uuid, const char* name, bool* exists) {
  if (empty(uuid) || empty(name) || !registry.ready()) return nullptr;
  if (!is_valid_object_name(name)) {
    log_invalid_name("Clusters", name);
    return nullptr;
  }
  Cluster* c = find(uuid);
  if (exists != nullptr) *exists = c != nullptr;
  if (c == nullptr) {
    c = new Cluster(uuid);
    // Until the registry has accepted the object it belongs to this method, which is why a refused
    // one is deleted here.
    if (!registry.add(c)) {
      delete c;
      return nullptr;
    }
    c->set_attribute("Name", text_dup(name), false);
  } else if (c->name() == nullptr || strcmp(c->name(), name) != 0) {
    c->set_attribute("Name", text_dup(name), false);
  }
  // Clears the mark that remove_deleted_clusters goes by, so a cluster named again survives the
  // next sweep.
  c->set_stale(false);
  return c;
}

// Checks UUID and name before touching the registry, so a refused record changes no existing
// cluster. After that, a member of the wrong kind is logged and skipped while the rest of the
// record still applies.
Cluster* Cluster::create_from_json_data(NVList* record, bool* exists) {
  if (record == nullptr || !registry.ready()) return nullptr;
  const char* uuid = text_of(record, "ClusterUUID");
  if (uuid == nullptr) {
    if (record->inquire("ClusterUUID") != nullptr) wrong_kind("ClusterUUID", "Clusters");
    return nullptr;
  }
  // The UUID names the cluster's daemon in the access list and in peer principals: any other
  // text could write lines of its own there.
  if (!HostConfig::is_uuid_text(uuid)) {
    log_invalid_uuid("Clusters", uuid);
    return nullptr;
  }
  // Only a string that breaks the naming rules refuses the record. A missing name, or one of
  // another kind, passes here; the latter is logged further down and the cluster keeps the name it
  // had.
  NVElem* name = record->inquire("Name");
  if (name != nullptr && name->vtype() == VTYPE_STR && !is_valid_object_name(name->getstr())) {
    log_invalid_name("Clusters", name->getstr());
    return nullptr;
  }
  Cluster* c = find(uuid);
  if (exists != nullptr) *exists = c != nullptr;
  if (c == nullptr) {
    c = new Cluster();
    // The UUID must be in place before registry.add, because the registry finds clusters by it.
    c->acquire_attribute(record, "ClusterUUID", VTYPE_NULL, nullptr, false);
    if (!registry.add(c)) {
      delete c;
      return nullptr;
    }
  }
  // The "Hosts" records that follow make the nodes again.
  c->clear_nodes();
  c->set_stale(false);

  // A member absent from the record is skipped, so an existing cluster keeps its earlier name or
  // port.
  for (const char* key : {"Name", "TcpPort"}) {
    NVElem* e = record->inquire(key);
    if (e == nullptr) continue;
    const s8 kind = strcmp(key, "Name") == 0 ? VTYPE_STR : VTYPE_S32;
    if (!c->acquire_attribute(record, key, kind, nullptr, false)) wrong_kind(key, "Clusters");
  }

  // Unlike name and port, a missing, empty or wrongly typed cluster type does not keep the old
  // value: it resets the type to the default.
  NVElem* type = record->inquire("ClusterType");
  if (type != nullptr && type->vtype() != VTYPE_STR) wrong_kind("ClusterType", "Clusters");
  const char* given = type != nullptr && type->vtype() == VTYPE_STR ? type->getstr() : nullptr;
  if (empty(given)) {
    c->set_cluster_type(nullptr);
  } else {
    // A type found in the table is stored under the table's own name; an unknown one is stored as
    // given and not refused.
    NVElem* known = supported_plats != nullptr ? supported_plats->inquire(given) : nullptr;
    c->set_cluster_type(known != nullptr ? known->name() : given);
  }

  NVElem* addresses = record->inquire("ClusterAddresses");
  if (addresses != nullptr && addresses->vtype() == VTYPE_VLIST) {
    // The attribute is a list keyed by address, with 0 as a filler value, because get_first_ip
    // reads the name of its first element. Array entries that are not strings are left out without
    // a log line.
    NVList* keys = new NVList(false, true);
    for (VElem* v = addresses->getvlist()->head(); v != nullptr; v = v->next()) {
      if (v->vtype() == VTYPE_STR) keys->append(v->getstr(), static_cast<s32>(0), nullptr, true);
    }
    c->set_attribute("ClusterAddresses", keys, false);
  } else if (addresses != nullptr && addresses->vtype() == VTYPE_NVLIST) {
    c->acquire_attribute(record, "ClusterAddresses", VTYPE_NVLIST, nullptr, false);
  } else if (addresses != nullptr) {
    wrong_kind("ClusterAddresses", "Clusters");
  }
  // Has to come after the addresses are stored, as it computes the flag that has_virtual_address
  // relies on from the first of them.
  c->cluster_vip_available();
  return c;
}

// Adds one node to a cluster that must already exist; it never creates one, so the "Clusters"
// records have to be handled first. The record is modified, since its address array is moved out.
Cluster* Cluster::create_hosts_from_json_data(NVList* record, bool* exists) {
  if (record == nullptr) return nullptr;
  Cluster* c = find(text_of(record, "ClusterUUID"));
  if (c == nullptr) return nullptr;
  if (exists != nullptr) *exists = true;
  NVElem* node = record->inquire("NodeName");
  if (node != nullptr && node->vtype() != VTYPE_STR) wrong_kind("NodeName", "Hosts");
  if (node != nullptr && node->vtype() == VTYPE_STR) {
    const char* node_name = node->getstr();
    NVElem* ips = record->inquire("IPAddresses");
    if (ips != nullptr && ips->vtype() == VTYPE_VLIST) {
      // A node named twice ends up with the later address list instead of two entries.
      c->hosts_list->remove(node_name);
      // The array itself becomes the node's list.
      NVElem* taken = record->detach_nvelem("IPAddresses");
      taken->set_name(node_name);
      c->hosts_list->attach_nvelem(taken, taken->ref(), 0);
    } else if (ips != nullptr) {
      wrong_kind("IPAddresses", "Hosts");
    }
    const char* id = text_of(record, "HostID");
    const char* vmid = text_of(record, "VirtualMachineID");
    for (const char* key : {"HostID", "VirtualMachineID"}) {
      NVElem* e = record->inquire(key);
      if (e != nullptr && e->vtype() != VTYPE_STR) wrong_kind(key, "Hosts");
    }
    // A Host object needs both ids. With one missing the node still has its addresses, but
    // get_hostobj_byname will not find it and get_vm does not count it.
    if (id != nullptr && vmid != nullptr) {
      Host* host = new Host(id, node_name, vmid);
      host->set_cluster(c);
      // Host objects are keyed by host id, so a repeated id replaces the earlier object.
      c->hostobjs_list->remove(host->id());
      c->hostobjs_list->append(host->id(), static_cast<BusinessObject*>(host), 0);
    }
  }
  NVElem* reachable = record->inquire("Name");
  if (reachable != nullptr && reachable->vtype() == VTYPE_STR) {
    c->set_cs_reachable_addr(reachable->getstr());
  } else if (reachable != nullptr) {
    wrong_kind("Name", "Hosts");
  }
  c->set_stale(false);
  return c;
}

// Returns the part before the first '@', or the whole text if there is none, cut to 4095
// characters: "a-b-c@dom" gives "a-b-c". The caller owns the copy and frees it with delete[].
char* Cluster::get_cluster_id(const char* principal) {
  if (principal == nullptr) return nullptr;
  const char* at = strchr(principal, '@');
  size_t len = at != nullptr ? static_cast<size_t>(at - principal) : strlen(principal);
  return text_dup(principal, len < kPrincipalMax ? len : kPrincipalMax);
}

// Cuts the id at its last dash, so "a-b-c@dom" gives "a-b". An id without a dash comes back whole.
// The caller owns the result.
char* Cluster::get_cluster_name(const char* principal) {
  char* id = get_cluster_id(principal);
  if (id == nullptr) return nullptr;
  char* dash = strrchr(id, '-');
  if (dash != nullptr) *dash = '\0';
  return id;
}

// Never null: a cluster without a UUID gives an empty string, so the result can go straight into
// log formats.
const char* Cluster::get_uuid() const {
  const char* uuid = get_attribute_str("ClusterUUID");
  return uuid != nullptr ? uuid : "";
}

// Compares names, not UUIDs, with case. A missing name on either side counts as not local.
bool Cluster::is_local() const {
  const char* mine = name();
  const char* local = HostConfig::instance()->get_local_cluster_name();
  return mine != nullptr && local != nullptr && strcmp(mine, local) == 0;
}

void Cluster::set_cluster_type(const char* type) {
  set_attribute("ClusterType", text_dup(type != nullptr ? type : kDefaultType), false);
}

void Cluster::set_username(const char* user) {
  if (user != nullptr) set_attribute("Username", text_dup(user), false);
}

// Passes new_name on without duplicating it, unlike set_username and set_cluster_type, so the
// caller must hand over a heap string and not use it as its own afterwards.
void Cluster::set_name(char* new_name) { set_attribute("Name", new_name, false); }

s32 Cluster::get_state() const {
  NVElem* e = get_attribute("State");
  return e != nullptr && e->vtype() == VTYPE_S32 ? e->gets32() : 0;
}

void Cluster::set_state(s32 value) { set_attribute("State", value); }

// The port is kept as a 32-bit attribute; 0 stands for absent or not a number.
u16 Cluster::get_tcp_port() const {
  NVElem* e = get_attribute("TcpPort");
  return e != nullptr && e->vtype() == VTYPE_S32 ? static_cast<u16>(e->gets32()) : 0;
}

void Cluster::set_tcp_port(u16 port) { set_attribute("TcpPort", static_cast<s32>(port)); }

// Null leaves the present port, whereas null given to set_lastworking_ipaddr or
// set_cs_reachable_addr clears the address.
void Cluster::set_bind_port(const char* port) {
  if (port != nullptr) hxcstrlcpy(bind_port, port, sizeof bind_port);
}

void Cluster::set_tzq_version(s32 major_min, s32 maint_ppatch) {
  tzq_major_min_version = major_min;
  tzq_maint_ppatch_version = maint_ppatch;
}

const char* Cluster::get_first_ip() const {
  NVList* list = get_cluster_addresses();
  return list != nullptr && list->head() != nullptr ? list->head()->name() : nullptr;
}

bool Cluster::add_ip(const char* address) {
  if (address == nullptr) return false;
  return add_attribute_key("ClusterAddresses", text_dup(address), false);
}

bool Cluster::remove_ip(const char* address) {
  if (address == nullptr) return false;
  return remove_attribute_key("ClusterAddresses", address);
}

// Stores its answer in vip_available, which visit_rt_attrs also reports.
bool Cluster::cluster_vip_available() {
  const char* first = get_first_ip();
  vip_available = first != nullptr && *first != '\0';
  return vip_available;
}

// Needs both the stored flag and a count of exactly one. With two addresses neither is taken as
// the virtual one, and the working address has to be searched for.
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

void Cluster::set_cs_reachable_addr(const char* address) {
  hxcstrlcpy(cs_reachable_addr, address != nullptr ? address : "", sizeof cs_reachable_addr);
}

// The name is part of the job's identity, so it changes when the cluster is renamed; ping_job
// keeps the name that was really used.
void Cluster::ping_job_name(char* buffer, unsigned size) const {
  hxcsnprintf(buffer, size, "ClusterPing:%s", name() != nullptr ? name() : "");
}

// Pings at once if asked, even when no retry intervals are configured; without intervals just the
// repeated job is left out.
void Cluster::schedule_pings(bool ping_now, bool for_check) {
  if (ping_now) ping_all_host_ipaddrs();
  VList* intervals = HostConfig::instance()->get_ping_retry_intervals();
  if (intervals == nullptr) {
    if (for_check) {
      TZQ_LOG_DBG(DBG_MSG, "Automatic finding of virtual is not enabled in the cluster[%s]",
                  name() != nullptr ? name() : "");
    } else {
      TZQ_LOG_DBG(DBG_MSG, "Automatic finding of virtual IP is not enabled in the cluster");
    }
    return;
  }
  u32 frequency = HostConfig::instance()->get_ping_retry_frequency();
  // All bits set is how the configuration reports a frequency that was not given.
  if (frequency == 0xFFFFFFFFu) {
    TZQ_LOG_APP(SEV_WARN, 40322, "Ping frequency not set. Set default to one");
    frequency = 1;
  }
  // The new job takes over the interval list. If none was added, for instance because one of that
  // name is already scheduled, the list is still ours and is freed here.
  if (!add_cluster_ping_task(intervals, frequency)) delete intervals;
}

// True means no pings are needed: either the cluster is local, and its stored address is left as
// it is, or it has one virtual address, which becomes the last working one. With log_when_kept
// false the INFO line appears only if that address differs from the stored one.
bool Cluster::address_needs_no_search(bool logging, bool log_when_kept) {
  if (is_local()) {
    TZQ_LOG_DBG(DBG_NETWORK1,
                "This is the local cluster [%s],  no need to find the last working ip address",
                get_uuid());
    return true;
  }
  if (!has_virtual_address()) return false;
  const char* last = get_lastworking_ipaddr();
  // The comparison has to come before the store below, which would make the two addresses equal.
  if (logging && (log_when_kept || last == nullptr || strcmp(last, get_first_ip()) != 0)) {
    TZQ_LOG_APP(SEV_INFO, 40311, "Cluster [%s] has virtual IP [%s] set.", get_uuid(),
                get_first_ip());
  }
  set_lastworking_ipaddr(get_first_ip());
  return true;
}

// Searches from scratch: pings all node addresses immediately and then schedules the repeated job.
void Cluster::determine_working_ipaddr(bool logging) {
  if (!address_needs_no_search(logging, true)) schedule_pings(true, false);
}

// Keeps a stored address that is still among the nodes' addresses. Otherwise it is cleared and a
// search is scheduled without an immediate ping, so there may be no working address for a while.
void Cluster::check_lastworking_ipaddr(bool logging) {
  if (address_needs_no_search(logging, false)) return;
  if (is_valid_last_working_ip()) {
    TZQ_LOG_DBG(DBG_MSG, "LastWorking Ipaddress is part of host list address\n");
    return;
  }
  set_lastworking_ipaddr(nullptr);
  schedule_pings(false, true);
}

// Finds the address by connecting, not by ping messages, so the result is there on return. If
// nothing answers, the earlier address is kept.
void Cluster::determine_local_working_ipaddr(bool logging) {
  if (has_virtual_address()) {
    if (logging) {
      TZQ_LOG_APP(SEV_INFO, 40311, "Cluster [%s] has virtual IP [%s] set.", get_uuid(),
                  get_first_ip());
    }
    return;
  }
  char* all = get_all_host_ipaddrs();
  char* working = connection_probe(all);
  if (working != nullptr) set_lastworking_ipaddr(working);
  delete[] working;
  delete[] all;
}

// Tests only that the address still belongs to a node, not that it answers.
bool Cluster::is_valid_last_working_ip() const {
  const char* last = get_lastworking_ipaddr();
  if (last != nullptr && is_hostip_partof_cluster(last)) return true;
  TZQ_LOG_DBG(DBG_MSG, "LastWorking ipaddress %s of cluster [%s] not part of host list",
              last != nullptr ? last : "", name() != nullptr ? name() : "");
  return false;
}

// Sends the same message once to each node address, built a single time up front. The results of
// the sends are ignored here, and last working address is not set in this method.
void Cluster::ping_all_host_ipaddrs() {
  TZQOperation* op = TZQOperation::create("-ping", "ObjectCache");
  HostConfig* hc = HostConfig::instance();
  op->set_source_cluster(hc->get_local_cluster_name());
  op->set_source_system(hc->get_host_name());
  op->set_source_version();
  char* text = op->to_JSON();
  TZQOperation::destroy_and_delete(op);
  if (text == nullptr) return;
  TZQMsgStruct msg(text, false);
  for (NVElem* node = hosts_list->head(); node != nullptr; node = node->next()) {
    if (node->vtype() != VTYPE_VLIST) continue;
    for (VElem* v = node->getvlist()->head(); v != nullptr; v = v->next()) {
      if (v->vtype() != VTYPE_STR) continue;
      TZQ_LOG_DBG(DBG_PING, "Ping message sent to cluster [%s] with address [%s]",
                  name() != nullptr ? name() : "", v->getstr());
      peer_send(&msg, get_uuid(), v->getstr());
    }
  }
}

// Adds at most one job per job name. True means the job now holds the intervals; on false they
// stay with the caller.
bool Cluster::add_cluster_ping_task(VList* intervals, u32 frequency) {
  if (intervals == nullptr) return false;
  char job[4096];
  ping_job_name(job, sizeof job);
  if (TZQTaskScheduler::find_task(job) != nullptr) return false;
  ClusterPing* ping = new ClusterPing(this, job);
  ping->set_interval(intervals);
  ping->set_frequency(frequency);
  TZQTaskScheduler::add_task(ping, false);
  delete[] ping_job;
  ping_job = text_dup(job);
  return true;
}

// Looks at the first node only: if it has no addresses the result is null, even if a later node
// has some.
const char* Cluster::get_first_host_ip() const {
  NVElem* node = hosts_list->head();
  if (node == nullptr || node->vtype() != VTYPE_VLIST) return nullptr;
  VElem* v = node->getvlist()->head();
  return v != nullptr && v->vtype() == VTYPE_STR ? v->getstr() : nullptr;
}

const char* Cluster::get_first_host_ip(const char* node_name) const {
  NVElem* node = node_name != nullptr ? hosts_list->inquire(node_name) : nullptr;
  if (node == nullptr || node->vtype() != VTYPE_VLIST) return nullptr;
  VElem* v = node->getvlist()->head();
  return v != nullptr && v->vtype() == VTYPE_STR ? v->getstr() : nullptr;
}

bool Cluster::is_hostip_partof_cluster(const char* address) const {
  if (address == nullptr) return false;
  for (NVElem* node = hosts_list->head(); node != nullptr; node = node->next()) {
    if (node->vtype() != VTYPE_VLIST) continue;
    for (VElem* v = node->getvlist()->head(); v != nullptr; v = v->next()) {
      if (v->vtype() == VTYPE_STR && strcmp(v->getstr(), address) == 0) return true;
    }
  }
  return false;
}

// Each address is followed by a blank, the last one too, which is the form the connection probe is
// given. Without addresses the result is an empty string, not null; the caller frees it with
// delete[].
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

bool Cluster::add_host_ip(const char* node_name, const char* address) {
  if (node_name == nullptr || address == nullptr) return false;
  NVElem* node = hosts_list->inquire(node_name);
  // The last argument hands back the new element, so the append below works the same for a new and
  // a known node.
  if (node == nullptr) hosts_list->append(node_name, new VList(), 0, &node);
  HXC_ASSERT(node->vtype() == VTYPE_VLIST);
  node->getvlist()->append(text_dup(address), 0);
  return true;
}

// A null address removes the whole node. Otherwise one address goes, and the node follows when its
// list becomes empty: with two addresses the first call leaves the node, the second deletes it.
// True means the node was known, not that the address was found.
bool Cluster::remove_host_ip(const char* node_name, const char* address) {
  NVElem* node = node_name != nullptr ? hosts_list->inquire(node_name) : nullptr;
  if (node == nullptr) return false;
  if (address != nullptr && node->vtype() == VTYPE_VLIST) {
    VElem* match = node->getvlist()->inquire_str(address, true);
    // Deleting an element also unlinks it from its list, which is why the count tested below is
    // already the reduced one.
    delete match;
  }
  if (address == nullptr || node->vtype() != VTYPE_VLIST || node->getvlist()->count() == 0) {
    delete node;
  }
  return true;
}

// Ignores case, unlike the search for clusters by name, and steps over nodes that have addresses
// but no Host object.
Host* Cluster::get_hostobj_byname(const char* host_name) const {
  if (host_name == nullptr) return nullptr;
  for (NVElem* e = hostobjs_list->head(); e != nullptr; e = e->next()) {
    if (e->vtype() != VTYPE_OBJECT) continue;
    Host* h = static_cast<Host*>(e->getobject());
    if (strcasecmp(h->name(), host_name) == 0) return h;
  }
  return nullptr;
}

// Goes by the address lists, so a Host without one is not written. A node without a Host object
// still gets a record with its name, cluster UUID and addresses.
void Cluster::get_hosts_dump(VList* out) const {
  if (out == nullptr) return;
  for (NVElem* node = hosts_list->head(); node != nullptr; node = node->next()) {
    Host* host = get_hostobj_byname(node->name());
    NVList* record = host != nullptr ? host->copy_attribute_list() : new NVList();
    // The copied host attributes may already hold these members; removing them first avoids having
    // the same name twice in the record.
    record->remove("NodeName");
    record->append("NodeName", const_cast<char*>(node->name()), 1);
    record->remove("ClusterUUID");
    record->append("ClusterUUID", const_cast<char*>(get_uuid()), 1);
    // The node's own list goes into the record with no copy made here, as do the name and the UUID
    // above.
    if (node->vtype() == VTYPE_VLIST) record->append("IPAddresses", node->getvlist(), 1);
    out->append(record, 0);
  }
}

// Counts uses: each group added for a Tessarine raises its number by one. Three adds give 3, and
// remove_tessarine drops the entry on the third removal, so every add needs its matching remove.
bool Cluster::add_tessarine(const char* tzq_name) {
  if (tzq_name == nullptr) return false;
  if (tzq_list == nullptr) {
    tzq_list = new NVList();
    tzq_list->set_name_ref(true);
    // One entry per Tessarine with a group here, looked up for every group added.
    tzq_list->set_hashed(true);
  }
  NVElem* e = tzq_list->inquire(tzq_name);
  if (e != nullptr && e->vtype() == VTYPE_S32) {
    e->set(e->gets32() + 1);
  } else {
    tzq_list->append(tzq_name, static_cast<s32>(1));
  }
  return true;
}

bool Cluster::remove_tessarine(const char* tzq_name) {
  if (tzq_name == nullptr || tzq_list == nullptr) return false;
  NVElem* e = tzq_list->inquire(tzq_name);
  if (e == nullptr || e->vtype() != VTYPE_S32) return false;
  if (e->gets32() <= 1) {
    delete e;
  } else {
    e->set(e->gets32() - 1);
  }
  return true;
}

const char* Cluster::get_first_tessarine() const {
  return tzq_list != nullptr && tzq_list->head() != nullptr ? tzq_list->head()->name() : nullptr;
}

// The list holds names only, so each Tessarine is looked up anew; one that is gone is passed over.
void Cluster::get_all_sgs(NVList* out) const {
  if (out == nullptr || tzq_list == nullptr || links.find_tessarine == nullptr ||
      links.collect_groups == nullptr || name() == nullptr) {
    return;
  }
  for (NVElem* e = tzq_list->head(); e != nullptr; e = e->next()) {
    BusinessObject* tzq = links.find_tessarine(e->name());
    if (tzq != nullptr) links.collect_groups(tzq, name(), out);
  }
}

void Cluster::reset_service_group_states() {
  if (links.change_group_state == nullptr) return;
  NVList groups;
  // The groups are gathered into a list of their own before any state changes, so the walk does
  // not depend on what a state change does to the Tessarines.
  get_all_sgs(&groups);
  for (NVElem* g = groups.head(); g != nullptr; g = g->next()) {
    if (g->vtype() == VTYPE_OBJECT) links.change_group_state(g->getobject(), 16);
  }
}

// The same reset limited to one Tessarine. It is looked up directly, without asking whether this
// cluster's own list names it.
void Cluster::reset_service_group_states(const char* tessarine) {
  if (tessarine == nullptr || links.find_tessarine == nullptr || links.collect_groups == nullptr ||
      links.change_group_state == nullptr || name() == nullptr) {
    return;
  }
  BusinessObject* tzq = links.find_tessarine(tessarine);
  if (tzq == nullptr) return;
  NVList groups;
  links.collect_groups(tzq, name(), &groups);
  for (NVElem* g = groups.head(); g != nullptr; g = g->next()) {
    if (g->vtype() == VTYPE_OBJECT) links.change_group_state(g->getobject(), 16);
  }
}

// Tries all Tessarines in the list and does not stop at the first success; true means at least one
// task was started.
bool Cluster::try_initiate_inprogress_tasks() {
  if (tzq_list == nullptr || links.find_tessarine == nullptr ||
      links.try_initiate_inprogress_task == nullptr) {
    return false;
  }
  bool started = false;
  for (NVElem* e = tzq_list->head(); e != nullptr; e = e->next()) {
    BusinessObject* tzq = links.find_tessarine(e->name());
    if (tzq == nullptr || !links.try_initiate_inprogress_task(tzq, this)) continue;
    TZQ_LOG_APP(SEV_INFO, 40328, "Initiated in-progress task for '%s' '%s'.", tzq->object_label(),
                e->name());
    started = true;
  }
  return started;
}

// A cluster stands for a virtual machine only if it has exactly one host and that host has a
// machine id. With two hosts the result is null.
BusinessObject* Cluster::get_vm() const {
  if (hostobjs_list->count() != 1 || links.find_vm == nullptr) return nullptr;
  NVElem* only = hostobjs_list->head();
  if (only->vtype() != VTYPE_OBJECT) return nullptr;
  const Host* host = static_cast<const Host*>(only->getobject());
  return host->vmid()[0] != '\0' ? links.find_vm(host->vmid()) : nullptr;
}

// The receive time is renewed for any cluster, but the heartbeat flag and the online call are for
// those that get_vm ties to a virtual machine.
void Cluster::update_vm_cluster() {
  last_msg_recv_time = now();
  BusinessObject* vm = get_vm();
  if (vm == nullptr) return;
  hb_status = true;
  if (links.vm_online != nullptr) links.vm_online(vm);
}

s32 Cluster::visit_rt_attrs(RtAttrs& rt) const {
  rt.add("State", state);
  rt.add("FirstSnapshotRecvsent", static_cast<s32>(first_snapshot_recvsent ? 1 : 0));
  rt.add("VIPAvailable", static_cast<s32>(vip_available ? 1 : 0));
  rt.add("HBStatus", static_cast<s32>(hb_status ? 1 : 0));
  rt.add("TZQMajorMinVersion", tzq_major_min_version);
  rt.add("TZQMaintPpatchVersion", tzq_maint_ppatch_version);
  rt.add("LastMsgRecvTime", static_cast<s32>(last_msg_recv_time));
  // This time and the next are class-wide, so they come out the same for all clusters, while the
  // receive time above is this cluster's own.
  rt.add("LastCheckTime", static_cast<s32>(last_check_time));
  rt.add("LastHBSentTime", static_cast<s32>(last_hb_sent_time));
  rt.add("LastWorkingIPAddr", static_cast<const char*>(lastworking_ipaddr));
  rt.add("CSReachableAddr", static_cast<const char*>(cs_reachable_addr));
  rt.add("BindPort", static_cast<const char*>(bind_port));
  rt.add("TZQList", tzq_list);
  return 0;
}
