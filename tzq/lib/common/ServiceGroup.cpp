/*
 * Keeps service groups of local and remote clusters under the key "cluster:group" and fills them
 * from snapshot records. init() makes the registry and hooks this class into Cluster, Subtask and
 * ObjectCache, through which state changes, subtask ends and records then arrive. Names, states
 * and flags lie in named attributes, while the links to Dependency objects sit in two tables that
 * borrow them. create and create_from_json_data register what they make; remove is the way out,
 * because it unlinks the dependencies before the group is freed.
 */
#include "lib/common/ServiceGroup.h"

#include <strings.h>

#include <cstring>

#include "lib/common/Cluster.h"
#include "lib/common/Dependency.h"
#include "lib/common/ObjectCache.h"
#include "lib/common/Subtask.h"
#include "lib/common/Tessarine.h"
#include "lib/commoncmd/HostConfig.h"
#include "lib/platform/HXCSystem.h"
#include "lib/primitives/HXCString.h"
#include "lib/primitives/Log.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/TextDup.h"
#include "lib/primitives/VList.h"

// The constructor only stores the name and the bucket count. The table itself comes with init(),
// and until then find returns null and create fails.
ObjectRegistry<ServiceGroup> ServiceGroup::registry("TZQ_Service_Group_Hash", 113);

namespace {

bool take_child_actions = true;

u32 monotonic() { return HXCGetElapsedTime(1); }
// Both online time stamps read this one clock, so that their difference has a meaning; set_clock
// replaces it.
u32 (*clock_now)() = &monotonic;

// The order matters: create_from_json_data stops copying at ChildRecoveryScript, so a further
// plain text belongs before it. All entries are dropped when a known group is read again.
const char* const kChildActionTexts[] = {"ChildActionUser", "ChildActionUserDomain",
                                         "ChildActionPassword", "ChildRecoveryScript",
                                         "ChildFaultScript"};
const char* const kGlobalMembers[] = {"Sgscope", "Lstate", "RemoteClusterName",
                                      "RemoteClusterState", "RemoteClusterSgState",
                                      "GlobalGroupAuthority"};

// The kind each member of a record must have; "ChildAction" may be anything.
struct Member {
  const char* name;
  s8 kind;
};
// A member read through kind_of must be listed here, or it is asked for as VTYPE_NULL;
// wrong_member also checks only what is listed.
const Member kMembers[] = {
    {"GroupName", VTYPE_STR}, {"ClusterName", VTYPE_STR}, {"State", VTYPE_S32},
    {"NewFault", VTYPE_S32}, {"VMStart", VTYPE_STR}, {"VMStop", VTYPE_STR}, {"ID", VTYPE_STR},
    {"GlobalFlag", VTYPE_S32}, {"Sgscope", VTYPE_S32}, {"Lstate", VTYPE_S32},
    {"RemoteClusterName", VTYPE_STR}, {"RemoteClusterState", VTYPE_S32},
    {"RemoteClusterSgState", VTYPE_S32}, {"GlobalGroupAuthority", VTYPE_S32},
    {"ChildActionUser", VTYPE_STR}, {"ChildActionUserDomain", VTYPE_STR},
    {"ChildActionPassword", VTYPE_STR}, {"ChildRecoveryScript", VTYPE_STR},
    {"ChildFaultScript", VTYPE_STR},
};

s8 kind_of(const char* name) {
  for (const Member& m : kMembers) {
    if (strcmp(m.name, name) == 0) return m.kind;
  }
  return VTYPE_NULL;
}

// The first member of a record that has another kind than the group keeps, or null.
const char* wrong_member(NVList* record) {
  for (const Member& m : kMembers) {
    NVElem* e = record->inquire(m.name);
    if (e != nullptr && e->vtype() != m.kind) return m.name;
  }
  return nullptr;
}

bool accept_any(const char*) { return true; }

// The cast is unchecked, so the caller must hand in a ServiceGroup.
void group_state_link(BusinessObject* group, s32 state) {
  static_cast<ServiceGroup*>(group)->change_state(state, 0);
}

// The group is looked up by name at the end of the subtask, so a group removed in the meantime is
// simply skipped.
void group_subtask_end_link(const char* fq_name, Subtask* subtask) {
  ServiceGroup* g = ServiceGroup::find(fq_name);
  if (g != nullptr) g->subtask_end(subtask);
}

BusinessObject* read_record(NVList* record, bool* exists) {
  return ServiceGroup::create_from_json_data(record, exists);
}

const char* local_cluster() { return HostConfig::instance()->get_local_cluster_name(); }

// Null matches nothing, not even another null: a group without a cluster name is not local when
// the local name is unknown too.
bool same_nocase(const char* a, const char* b) {
  return a != nullptr && b != nullptr && strcasecmp(a, b) == 0;
}

}  // namespace

// Returns the earlier setting, so that a caller can put it back.
bool ServiceGroup::set_take_child_actions(bool take) {
  bool before = take_child_actions;
  take_child_actions = take;
  return before;
}

// Takes and returns a pointer to a clock function; null installs monotonic again.
u32 (*ServiceGroup::set_clock(u32 (*clock)()))() {
  u32 (*before)() = clock_now;
  clock_now = clock != nullptr ? clock : &monotonic;
  return before;
}

bool ServiceGroup::init() {
  // Without a registry no hook is installed, so no other class calls into groups that cannot be
  // found.
  if (!registry.init()) return false;
  // The links are read, changed in one field and written back, which keeps the hooks that other
  // classes have set in the same structure.
  Cluster::Links links = Cluster::get_links();
  links.change_group_state = &group_state_link;
  Cluster::set_links(links);
  Subtask::Links subtask_links = Subtask::links();
  subtask_links.service_group_subtask_end = &group_subtask_end_link;
  Subtask::set_links(subtask_links);
  ObjectCache::SnapshotClasses classes = ObjectCache::get_snapshot_classes();
  classes.service_group = &read_record;
  ObjectCache::set_snapshot_classes(classes);
  return true;
}

void ServiceGroup::destroy() {
  // The hooks go first, so that none of them is called while the registry is being taken down.
  Cluster::Links links = Cluster::get_links();
  links.change_group_state = nullptr;
  Cluster::set_links(links);
  Subtask::Links subtask_links = Subtask::links();
  subtask_links.service_group_subtask_end = nullptr;
  Subtask::set_links(subtask_links);
  ObjectCache::SnapshotClasses classes = ObjectCache::get_snapshot_classes();
  classes.service_group = nullptr;
  ObjectCache::set_snapshot_classes(classes);
  // Groups still registered are deleted here directly, without the reference check and the
  // dependency unlinking of remove(), so the caller is to have removed them before.
  registry.destroy();
}

ServiceGroup* ServiceGroup::find(const char* fq) {
  if (fq == nullptr || *fq == '\0') return nullptr;
  return registry.find(fq);
}

ServiceGroup* ServiceGroup::find(const char* group, const char* cluster) {
  if (group == nullptr || cluster == nullptr) return nullptr;
  // The group comes first among the arguments but last in the key: "web" and "A" give "A:web".
  std::string fq = std::string(cluster) + ":" + group;
  return find(fq.c_str());
}

VList* ServiceGroup::get_service_groups() { return registry.list(); }

// Finds or makes the group. `exists` is written only once the arguments have passed the checks, so
// on an early null it keeps the caller's value.
ServiceGroup* ServiceGroup::create(const char* group, Cluster* cluster, bool* exists) {
  if (cluster == nullptr || cluster->name() == nullptr || !is_valid_object_name(group)) {
    return nullptr;
  }
  ServiceGroup* g = find(group, cluster->name());
  if (exists != nullptr) *exists = g != nullptr;
  if (g == nullptr) {
    g = new ServiceGroup(group, cluster);
    // A refused group still belongs to this method and is freed here.
    if (!registry.add(g)) {
      delete g;
      return nullptr;
    }
  }
  // Clearing the mark on a found group as well keeps it through the next remove_stale, which
  // deletes what is still stale.
  g->set_stale(false);
  return g;
}

ServiceGroup* ServiceGroup::create_from_json_data(NVList* record, bool* exists) {
  if (exists != nullptr) *exists = false;
  if (record == nullptr) return nullptr;
  NVElem* gname = record->inquire("GroupName");
  NVElem* cname = record->inquire("ClusterName");
  // A record whose cluster is not known is dropped, so clusters have to be read before their
  // groups.
  if (gname == nullptr || cname == nullptr || gname->vtype() != VTYPE_STR ||
      cname->vtype() != VTYPE_STR || Cluster::find_by_name(cname->getstr()) == nullptr) {
    return nullptr;
  }
  if (!is_valid_object_name(gname->getstr())) {
    log_invalid_name("ServiceGroups", gname->getstr());
    return nullptr;
  }
  // Checked before anything is changed: one member of the wrong kind leaves a known group as it
  // was and makes no new one.
  if (const char* bad = wrong_member(record)) {
    log_wrong_kind(bad, "ServiceGroups");
    return nullptr;
  }
  ServiceGroup* g = find(gname->getstr(), cname->getstr());
  if (g != nullptr) {
    if (exists != nullptr) *exists = true;
    if (take_child_actions) {
      // Dropped before the record is read, so that a child action missing from the new record does
      // not live on with its old value.
      g->remove_attribute("ChildAction");
      for (const char* key : kChildActionTexts) g->remove_attribute(key);
    }
  } else {
    g = new ServiceGroup();
    g->acquire_attribute(record, "GroupName", VTYPE_STR, nullptr, false);
    g->acquire_attribute(record, "ClusterName", VTYPE_STR, nullptr, false);
    // The test needs ClusterName, hence its place after the two names. Only a new group of another
    // cluster takes State and NewFault here; a new local one starts with SG_UNKNOWN, and a known
    // group keeps its own state.
    if (!g->is_local_group()) {
      g->acquire_attribute(record, "State", VTYPE_S32, nullptr, false);
      g->acquire_attribute(record, "NewFault", VTYPE_S32, nullptr, false);
    }
    // Needs both names and must come before the registration, which goes by the full name.
    g->set_fq_name();
    if (!registry.add(g)) {
      delete g;
      return nullptr;
    }
  }
  for (const char* key : {"VMStart", "VMStop", "ID"}) {
    g->acquire_attribute(record, key, kind_of(key), nullptr, false);
  }
  g->set_stale(false);
  g->acquire_attribute(record, "GlobalFlag", VTYPE_S32, nullptr, false);
  // GlobalFlag has just been read from the record and decides here: with 1 the six global members
  // are read too, with another value the group keeps those it has.
  if (g->get_global_flag() == 1) {
    for (const char* key : kGlobalMembers) {
      g->acquire_attribute(record, key, kind_of(key), nullptr, false);
    }
  }
  if (take_child_actions) {
    NVElem* action = record->inquire("ChildAction");
    if (action != nullptr && action->vtype() == VTYPE_VLIST) {
      // A plain list is requested as a named list; if that fails, an empty one takes its place, so
      // the attribute is present either way.
      if (!g->acquire_attribute(record, "ChildAction", VTYPE_NVLIST, &accept_any, true)) {
        g->set_attribute("ChildAction", new NVList(false, true), false);
      }
    } else if (action != nullptr) {
      g->acquire_attribute(record, "ChildAction", VTYPE_NULL, nullptr, false);
    }
    for (const char* key : kChildActionTexts) {
      // The two scripts, last in the list, are taken by set_child_action_scripts.
      if (strcmp(key, "ChildRecoveryScript") == 0) break;
      g->acquire_attribute(record, key, VTYPE_STR, nullptr, false);
    }
    g->set_child_action_scripts(record);
  }
  return g;
}

bool ServiceGroup::remove(ServiceGroup*& group) {
  // On refusal the group and the caller's pointer stay as they are; on success the registry sets
  // the pointer to null.
  if (group == nullptr || group->is_referenced()) return false;
  // Must precede the deletion, or the groups at the other end would keep dependencies that point
  // to a freed group.
  group->remove_all_dependencies();
  return registry.remove(group);
}

// Starting values for a group read from a record, which may lack any of these members.
void ServiceGroup::init_attributes() {
  set_attribute("ActionFlag", 0);
  set_attribute("State", SG_UNKNOWN);
  set_attribute("IState", ISTATE_NONE);
  set_attribute("GlobalFlag", 0);
  set_attribute("Sgscope", 0);
  set_attribute("Lstate", 0);
  set_attribute("RemoteClusterName", text_dup("UNKNOWN"), false);
  set_attribute("RemoteClusterState", 0);
  set_attribute("RemoteClusterSgState", 0);
  set_attribute("GlobalGroupAuthority", 0);
}

ServiceGroup::ServiceGroup() { init_attributes(); }

// Does not call init_attributes, so a default added there has to be added here too.
ServiceGroup::ServiceGroup(const char* group, Cluster* cluster) {
  set_attribute("GroupName", text_dup(group), false);
  set_attribute("ClusterName", text_dup(cluster->name()), false);
  set_fq_name();
  set_attribute("State", SG_UNKNOWN);
  set_attribute("GlobalFlag", 0);
  set_attribute("Sgscope", 0);
  set_attribute("Lstate", 0);
  set_attribute("RemoteClusterName", text_dup("UNKNOWN"), false);
  set_attribute("RemoteClusterState", 0);
  set_attribute("RemoteClusterSgState", 0);
  set_attribute("GlobalGroupAuthority", 0);
  set_attribute("ActionFlag", 0);
  set_attribute("IState", ISTATE_NONE);
}

// Deleting the two tables leaves the Dependency objects alive, as the entries only borrow them.
ServiceGroup::~ServiceGroup() {
  delete parents;
  delete children;
  delete subtasks;
  delete[] fq_name;
  delete this_in_service_groups;
}

// Replaces the text that name() hands out, so pointers obtained earlier become invalid, and a
// registered group must not be renamed this way. A missing part counts as empty: without a
// cluster, "web" becomes ":web".
void ServiceGroup::set_fq_name() {
  delete[] fq_name;
  std::string fq = std::string(cluster_name() != nullptr ? cluster_name() : "") + ":" +
                   (group_name() != nullptr ? group_name() : "");
  fq_name = text_dup(fq.c_str());
}

// Never returns null, so log calls can pass it to %s; "NULL" stands for a group whose full name
// has not been built yet.
const char* ServiceGroup::name() const {
  return fq_name != nullptr && *fq_name != '\0' ? fq_name : "NULL";
}

// `absent` is also returned when the attribute exists but is not an integer.
s32 ServiceGroup::get_int(const char* name, s32 absent) const {
  NVElem* e = get_attribute(name);
  return e != nullptr && e->vtype() == VTYPE_S32 ? e->gets32() : absent;
}

// Null leaves the stored value alone and returns false; it does not clear the attribute.
bool ServiceGroup::set_text(const char* name, const char* value) {
  if (value == nullptr) return false;
  return set_attribute(name, text_dup(value), false);
}

bool ServiceGroup::set_action_flag(s32 v) {
  TZQ_LOG_DBG(DBG_POLICY, "%s ActionFlag for the service group '%s'.", v != 0 ? "SETTING" : "CLEARING",
              name());
  return set_attribute("ActionFlag", v);
}

bool ServiceGroup::set_fp_flag(s32 v) {
  TZQ_LOG_DBG(DBG_POLICY, "%s FaultPolicyFlag for the service group '%s'.",
              v != 0 ? "SETTING" : "CLEARING", name());
  return set_attribute("FaultPolicyFlag", v);
}

bool ServiceGroup::set_intended_operations_state(s32 v) {
  // The value 8 is logged and refused, and the state stored before stays.
  if (v == 8) {
    TZQ_LOG_APP(SEV_ERR, 40138, "Internal error: intended operations state [%d] refused for [%s]",
                v, name());
    return false;
  }
  return set_attribute("IntendedOperationsState", v);
}

// The bits are tested in the order offline, online, partial, so the first match names the state if
// several are set. The faulted bit without any of them gives "unknown".
const char* ServiceGroup::get_state_str(s32 state) {
  if (state == SG_UNKNOWN) return "unknown";
  const bool f = (state & SG_FAULTED_BIT) != 0;
  if ((state & SG_OFFLINE) != 0) return f ? "offline | faulted" : "offline";
  if ((state & SG_ONLINE) != 0) return f ? "online | faulted" : "online";
  if ((state & SG_PARTIAL) != 0) return f ? "partial | faulted" : "partial";
  return "unknown";
}

// Matches whole values, not bits: 4 gives "online", but 5 (1 and 4 together) gives null, which
// callers must expect.
const char* ServiceGroup::get_istate_str(s32 istate) {
  switch (istate) {
    case 1: return "offline";
    case 2: return "offline reverse";
    case 4: return "online";
    case 8: return "online reverse";
    case 16: return "offline restart";
    case 32: return "online restart";
    case 64: return "none";
    default: return nullptr;
  }
}

void ServiceGroup::set_faulted_node_list(VList* nodes) {
  // The old list always goes first, so null or a list without texts leaves no attribute; elements
  // of other kinds are skipped.
  remove_attribute("FaultedNodeList");
  if (nodes == nullptr) return;
  for (VElem* v = nodes->head(); v != nullptr; v = v->next()) {
    if (v->vtype() == VTYPE_STR) add_attribute_key("FaultedNodeList", text_dup(v->getstr()), false);
  }
}

void ServiceGroup::set_sg_online_start_time() { sg_online_start_time = static_cast<s32>(clock_now()); }
void ServiceGroup::set_sg_online_response_time() {
  sg_online_response_time = static_cast<s32>(clock_now());
}

s32 ServiceGroup::get_sg_online_time() const {
  // Zero means not stamped yet. A start of 100 and a response of 160 give 60; a newer start of 200
  // beside the old response of 160 would be negative and gives 0.
  if (sg_online_start_time == 0 || sg_online_response_time == 0) return 0;
  s32 d = sg_online_response_time - sg_online_start_time;
  return d > 0 ? d : 0;
}

bool ServiceGroup::is_local_group() const { return same_nocase(cluster_name(), local_cluster()); }

const char* ServiceGroup::get_cluster_type() const {
  Cluster* c = Cluster::find_by_name(cluster_name());
  return c != nullptr ? c->get_cluster_type() : nullptr;
}

BusinessObject* ServiceGroup::get_vm() const {
  // Two look-ups through the attribute list's index.
  const NVElem* start_e = get_attribute("VMStart");
  const NVElem* stop_e = get_attribute("VMStop");
  const char* start = start_e != nullptr && start_e->vtype() == VTYPE_STR ? start_e->getstr() : nullptr;
  const char* stop = stop_e != nullptr && stop_e->vtype() == VTYPE_STR ? stop_e->getstr() : nullptr;
  // One of the two is enough, but only as the exact text "true"; "True" does not count.
  if (!(start != nullptr && strcmp(start, "true") == 0) && !(stop != nullptr && strcmp(stop, "true") == 0)) {
    return nullptr;
  }
  Cluster* c = Cluster::find_by_name(cluster_name());
  return c != nullptr ? c->get_vm() : nullptr;
}

bool ServiceGroup::attach_to(Tessarine* tzq) {
  if (tzq == nullptr || tzq->name() == nullptr) return false;
  Cluster* c = Cluster::find_by_name(cluster_name());
  // Tested before the first change, so that a false result leaves the list and the count
  // untouched.
  if (c == nullptr) return false;
  add_attribute_key("BusinessServiceList", text_dup(tzq->name()), false);
  ++tzq_ref_count;
  c->add_tessarine(tzq->name());
  return true;
}

bool ServiceGroup::detach_from(Tessarine* tzq) {
  if (tzq == nullptr || tzq->name() == nullptr) return false;
  // The list decides: a name that is not in it ends the call here, so a repeated detach cannot
  // lower the count again.
  if (!remove_attribute_key("BusinessServiceList", tzq->name())) return false;
  --tzq_ref_count;
  Cluster* c = Cluster::find_by_name(cluster_name());
  if (c != nullptr) c->remove_tessarine(tzq->name());
  return true;
}

bool ServiceGroup::is_part_of(const char* tzq_name) const {
  NVList* list = get_attribute_keylist("BusinessServiceList");
  return tzq_name != nullptr && list != nullptr && list->inquire(tzq_name) != nullptr;
}

bool ServiceGroup::is_part_of(const Tessarine* tzq) const {
  return tzq != nullptr && is_part_of(tzq->name());
}

const char* ServiceGroup::get_first_tessarine() const {
  NVList* list = get_attribute_keylist("BusinessServiceList");
  return list != nullptr && list->head() != nullptr ? list->head()->name() : nullptr;
}

// One match among the group's Tessarines is enough; a listed name without a registered Tessarine
// is passed over.
bool ServiceGroup::is_cluster_controller(const char* cluster) const {
  if (cluster == nullptr || *cluster == '\0') return false;
  NVList* list = get_attribute_keylist("BusinessServiceList");
  for (NVElem* e = list != nullptr ? list->head() : nullptr; e != nullptr; e = e->next()) {
    Tessarine* t = Tessarine::find(e->name());
    if (t != nullptr && same_nocase(t->get_controller_cluster(), cluster)) return true;
  }
  return false;
}

bool ServiceGroup::is_local_cluster_controller() const { return is_cluster_controller(local_cluster()); }

bool ServiceGroup::is_local_cluster_controller(const Dependency* dep) {
  if (dep == nullptr || dep->parent() == nullptr || dep->child() == nullptr) return false;
  NVList* list = dep->parent()->get_attribute_keylist("BusinessServiceList");
  for (NVElem* e = list != nullptr ? list->head() : nullptr; e != nullptr; e = e->next()) {
    // Only a Tessarine that holds both ends counts. If "shop" holds "A:web" and "B:app" under
    // controller "A", their dependency gives true on A and false on B, whatever other Tessarines
    // hold just one of them.
    if (!dep->child()->is_part_of(e->name())) continue;
    Tessarine* t = Tessarine::find(e->name());
    const char* controller = t != nullptr ? t->get_controller_cluster() : nullptr;
    if (controller != nullptr && same_nocase(controller, local_cluster())) return true;
  }
  return false;
}

namespace {

// A dependency table made on first use; a name already present keeps its first entry.
bool enter(NVList*& table, const char* key, Dependency* dep) {
  if (table == nullptr) table = new NVList();
  if (table->inquire(key) == nullptr) table->append(key, static_cast<BusinessObject*>(dep), 1);
  return true;
}

}  // namespace

// The key is the parent's full name, so `dep` must already have its parent. True is also returned
// when that name was present and the earlier entry stayed.
bool ServiceGroup::set_parent_dependency(Dependency* dep) {
  return dep != nullptr && enter(parents, dep->parent()->name(), dep);
}

bool ServiceGroup::set_child_dependency(Dependency* dep) {
  return dep != nullptr && enter(children, dep->child()->name(), dep);
}

// The key is read from the parent again, so this has to run while the dependency still has its
// parent.
bool ServiceGroup::remove_parent_dependency(Dependency* dep) {
  return dep != nullptr && parents != nullptr && parents->remove(dep->parent()->name()) == 1;
}

bool ServiceGroup::remove_child_dependency(Dependency* dep) {
  return dep != nullptr && children != nullptr && children->remove(dep->child()->name()) == 1;
}

void ServiceGroup::remove_all_dependencies() {
  for (NVList* side : {parents, children}) {
    while (side != nullptr && side->head() != nullptr) {
      Dependency* d = static_cast<Dependency*>(side->head()->getobject());
      // The loop ends only if each pass shortens the table. When the unlinking reports false, the
      // entry is deleted here instead; the dependency itself is only borrowed by it.
      if (!Dependency::unlink_service_groups(d->parent(), d->child())) delete side->head();
    }
  }
}

// The caller frees the returned list but not the dependencies in it; parents come before children.
// Null means a bad `side` or no table, while a table emptied since gives an empty list, so callers
// must handle both.
VList* ServiceGroup::get_dependencies(s32 side) const {
  if (side != BOTH && side != PARENT && side != CHILD) return nullptr;
  const bool want_parents = side != CHILD && parents != nullptr;
  const bool want_children = side != PARENT && children != nullptr;
  if (!want_parents && !want_children) return nullptr;
  VList* out = new VList();
  if (want_parents) {
    for (NVElem* e = parents->head(); e != nullptr; e = e->next()) out->append(e->getobject(), 1);
  }
  if (want_children) {
    for (NVElem* e = children->head(); e != nullptr; e = e->next()) out->append(e->getobject(), 1);
  }
  return out;
}

// Although const, this changes attribute_list during the call: a return added between detaching
// and attaching would cost the group its password.
char* ServiceGroup::to_JSON() const {
  // The password is left out of every text; it goes back where it was.
  NVElem* secret = attribute_list->detach_nvelem("ChildActionPassword");
  char* text = BusinessObject::to_JSON();
  if (secret != nullptr) attribute_list->attach_nvelem(secret, secret->ref(), secret->name_ref());
  return text;
}

// Adds values kept in plain fields, which are not in the attribute list; Subtasks appears only
// once its table exists.
s32 ServiceGroup::visit_rt_attrs(RtAttrs& rt) const {
  rt.add("NonOfflineParents", static_cast<s32>(non_offline_parents));
  rt.add("NonOnlineChildren", static_cast<s32>(non_online_children));
  rt.add("UnprobedChildren", static_cast<s32>(unprobed_children));
  rt.add("UnprobedParents", static_cast<s32>(unprobed_parents));
  rt.add("SGOnlineStartTime", sg_online_start_time);
  rt.add("SGOnlineResponseTime", sg_online_response_time);
  rt.add("FqName", name());
  rt.add("TZQRefCount", tzq_ref_count);
  if (subtasks != nullptr) rt.add("Subtasks", subtasks);
  return 0;
}
