/*
 * Keeps the registered Tessarines, each a named set of service groups with a controller cluster
 * and a bounded list of tasks. Records enter through create_from_json_data, which checks the kinds
 * of their members before it changes anything and then brings the groups in line. Membership is
 * held on two sides, the ServiceGroupList key here and the group's own link, so add_service_group
 * and remove_service_group change both or neither. init() gives Cluster, Task and ObjectCache
 * functions through which they reach this class, and destroy() withdraws them before it empties
 * the registry.
 */
#include "lib/common/Tessarine.h"

#include <strings.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/common/Cluster.h"
#include "lib/common/Dependency.h"
#include "lib/common/ObjectCache.h"
#include "lib/common/ServiceGroup.h"
#include "lib/common/Task.h"
#include "lib/commoncmd/HostConfig.h"
#include "lib/primitives/HXCUtils.h"
#include "lib/primitives/Log.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/TextDup.h"
#include "lib/primitives/VList.h"

ObjectRegistry<Tessarine> Tessarine::registry("TZQ_Tessarine_Hash", 83);
// Both lists are shared by the whole class, freed in destroy() and null outside their use, so
// readers test them first.
NVList* Tessarine::controllers_list = nullptr;
NVList* Tessarine::hidden_attributes = nullptr;

namespace {

// Stands in when the configured timeout turns negative as a signed number, see get_task_timeout.
constexpr s32 kDefaultTaskTimeout = 7200;

// A thin wrapper, because the snapshot table takes a function that returns BusinessObject*, and
// the class's own returns Tessarine*. find_link below exists for the same reason.
BusinessObject* read_record(NVList* record, bool* exists) {
  return Tessarine::create_from_json_data(record, exists);
}

BusinessObject* find_link(const char* name) { return Tessarine::find(name); }

void collect_groups_link(BusinessObject* tzq, const char* cluster, NVList* out) {
  NVList* members = static_cast<Tessarine*>(tzq)->get_service_group_list();
  for (NVElem* e = members != nullptr ? members->head() : nullptr; e != nullptr; e = e->next()) {
    ServiceGroup* g = ServiceGroup::find(e->name());
    // Members that are not registered, or have no cluster, are passed over. Cluster names are
    // compared with case.
    if (g == nullptr || g->cluster_name() == nullptr || strcmp(g->cluster_name(), cluster) != 0) continue;
    // The check lets one list gather groups from several calls without a double entry. The final 1
    // is used in this code for items that belong elsewhere, 0 for those handed over to the list.
    if (out->inquire(g->name()) == nullptr) out->append(g->name(), static_cast<BusinessObject*>(g), 1);
  }
}

// A task of the Tessarine of that name ended.
void task_end_link(const char* name) {
  // Looked up by name at the time of the call, so a notice for a Tessarine that is already gone
  // does nothing.
  Tessarine* t = Tessarine::find(name);
  if (t != nullptr) t->task_end(t->get_in_progress_task());
}

// Every task of every Tessarine: Tessarines in list order, within one its tasks oldest first.
void collect_tasks_link(VList* out) {
  VList* all = Tessarine::get_tessarines();
  for (VElem* v = all != nullptr ? all->head() : nullptr; v != nullptr; v = v->next()) {
    NVList* tasks = static_cast<Tessarine*>(v->getobject())->get_tasks();
    for (NVElem* e = tasks != nullptr ? tasks->head() : nullptr; e != nullptr; e = e->next())
      if (e->vtype() == VTYPE_OBJECT && e->getobject() != nullptr) out->append(e->getobject(), 1);
  }
}

void wrong_kind(const char* member) { BusinessObject::log_wrong_kind(member, "Tessarines"); }

// The member names of a "ServiceGroupList" (an array of texts or an object's member names),
// in record order, as the record holds them; false for another kind.
bool member_names(NVElem* e, std::vector<const char*>& out) {
  // A single element that is not a text refuses the whole array. The names before it are already
  // in the output by then, so a caller must not use them after false.
  if (e->vtype() == VTYPE_VLIST) {
    for (VElem* v = e->getvlist()->head(); v != nullptr; v = v->next()) {
      if (v->vtype() != VTYPE_STR || v->getstr() == nullptr) return false;
      out.push_back(v->getstr());
    }
    return true;
  }
  if (e->vtype() == VTYPE_NVLIST) {
    // For an object only the member names count, the values are not looked at.
    for (NVElem* m = e->getnvlist()->head(); m != nullptr; m = m->next()) out.push_back(m->name());
    return true;
  }
  return false;
}

const char* local_cluster() { return HostConfig::instance()->get_local_cluster_name(); }

const char* text_of_str(NVList* record, const char* key) {
  NVElem* e = record != nullptr ? record->inquire(key) : nullptr;
  // A null record, a missing key and a value of another kind all give null, so callers have one
  // case to test.
  return e != nullptr && e->vtype() == VTYPE_STR ? e->getstr() : nullptr;
}

}  // namespace

bool Tessarine::init() {
  // The registry comes first: if it fails, no link has been set and nothing needs undoing.
  if (!registry.init()) return false;
  if (hidden_attributes == nullptr) {
    hidden_attributes = new NVList();
    for (const char* n : {"ControllerCluster", "ControllerClusterList", "DisableControllerResiliency",
                          "ServiceGroupIDList"}) {
      hidden_attributes->append(n, static_cast<s32>(0));
    }
  }
  // Each set of links is read, changed in its own fields and written back, since the other fields
  // belong to other classes and would be lost if a fresh set were stored.
  Cluster::Links links = Cluster::get_links();
  links.find_tessarine = &find_link;
  links.collect_groups = &collect_groups_link;
  Cluster::set_links(links);
  Task::Links task_links = Task::links();
  task_links.tessarine_task_end = &task_end_link;
  task_links.collect_tasks = &collect_tasks_link;
  Task::set_links(task_links);
  ObjectCache::SnapshotClasses classes = ObjectCache::get_snapshot_classes();
  classes.tessarine = &read_record;
  classes.remove_deleted_business_services = &Tessarine::remove_deleted_business_services;
  ObjectCache::set_snapshot_classes(classes);
  install_controller_links(true);
  return true;
}

void Tessarine::destroy() {
  // Stale Tessarines go while the links are still in place. The rest are removed further down,
  // after the links are withdrawn, so nobody reaches a half-emptied registry through them.
  remove_deleted_business_services();
  install_controller_links(false);
  Cluster::Links links = Cluster::get_links();
  links.find_tessarine = nullptr;
  links.collect_groups = nullptr;
  Cluster::set_links(links);
  Task::Links task_links = Task::links();
  // Withdrawn only if it is still this code's function, so a link that someone else has set since
  // then survives.
  if (task_links.tessarine_task_end == &task_end_link) task_links.tessarine_task_end = nullptr;
  if (task_links.collect_tasks == &collect_tasks_link) task_links.collect_tasks = nullptr;
  Task::set_links(task_links);
  ObjectCache::SnapshotClasses classes = ObjectCache::get_snapshot_classes();
  classes.tessarine = nullptr;
  classes.remove_deleted_business_services = nullptr;
  ObjectCache::set_snapshot_classes(classes);
  // The loop ends because remove() takes the head out of the registry. The list is fetched anew
  // each time and not kept across a removal.
  while (registry.list() != nullptr && registry.list()->head() != nullptr) {
    Tessarine* t = static_cast<Tessarine*>(registry.list()->head()->getobject());
    remove(t);
  }
  registry.destroy();
  delete hidden_attributes;
  // Reset to null so that a later init() builds the list again.
  hidden_attributes = nullptr;
  delete controllers_list;
  controllers_list = nullptr;
}

Tessarine* Tessarine::find(const char* name) {
  // Callers rely on this for null: add_controller_details passes on whatever text the request
  // held.
  if (name == nullptr || *name == '\0') return nullptr;
  return registry.find(name);
}

VList* Tessarine::get_tessarines() { return registry.list(); }

Tessarine* Tessarine::create(const char* name, bool* exists) {
  // A refused name returns before *exists is written, so the caller must not read it after null.
  if (!is_valid_object_name(name)) return nullptr;
  Tessarine* t = find(name);
  if (exists != nullptr) *exists = t != nullptr;
  if (t == nullptr) {
    t = new Tessarine(name);
    if (!registry.add(t)) {
      // The registry did not take the object, so it is still owned here and has to be freed.
      delete t;
      return nullptr;
    }
  }
  // Marks the object as still wanted. Without this the next sweep of stale Tessarines would remove
  // it.
  t->set_stale(false);
  return t;
}

Tessarine* Tessarine::create_from_json_data(NVList* record, bool* exists) {
  if (exists != nullptr) *exists = false;
  if (record == nullptr) return nullptr;
  NVElem* name = record->inquire("Name");
  if (name == nullptr || name->vtype() != VTYPE_STR) return nullptr;
  if (!is_valid_object_name(name->getstr())) {
    log_invalid_name("Tessarines", name->getstr());
    return nullptr;
  }
  // Members of another kind than kept skip the record before anything changes.
  const struct {
    const char* key;
    s8 kind;
  } kinds[] = {{"ControllerCluster", VTYPE_STR}, {"ID", VTYPE_STR}, {"Description", VTYPE_STR},
               {"DisableControllerResiliency", VTYPE_S32}, {"ControllerClusterList", VTYPE_VLIST}};
  // An absent member is fine; only one that is present with another kind refuses the record.
  for (const auto& k : kinds) {
    NVElem* e = record->inquire(k.key);
    if (e != nullptr && e->vtype() != k.kind) {
      wrong_kind(k.key);
      return nullptr;
    }
  }
  // The record outlives the call: the names stay its own.
  std::vector<const char*> names;
  NVElem* sgl = record->inquire("ServiceGroupList");
  if (sgl != nullptr && !member_names(sgl, names)) {
    wrong_kind("ServiceGroupList");
    return nullptr;
  }
  const char* controller = text_of_str(record, "ControllerCluster");
  // A named controller must already be a registered cluster. The check stands before the creation,
  // so a refusal leaves no new Tessarine behind.
  if (controller != nullptr && Cluster::find_by_name(controller) == nullptr) return nullptr;

  Tessarine* t = find(name->getstr());
  // Kept for later, because a failure below has to remove a Tessarine made by this call but must
  // leave an older one alone.
  const bool found = t != nullptr;
  if (exists != nullptr) *exists = found;
  if (!found) {
    t = new Tessarine();
    // The default constructor sets no name, and the object has to carry one before the log lines
    // and the registry use it.
    t->acquire_attribute(record, "Name", VTYPE_STR, nullptr, false);
    TZQ_LOG_APP(SEV_INFO, 40615, "Creating tessarine '%s'.", t->name());
    TZQ_LOG_APP(SEV_INFO, 40618, "Initializing tessarine '%s' state to unknown", t->name());
    if (!registry.add(t)) {
      delete t;
      return nullptr;
    }
  }
  t->set_stale(false);

  // A record without the list leaves the members as they are, while an empty list removes them
  // all. With members a and b and a record naming b and c, c is noted first, then a is removed,
  // then c is added.
  if (sgl != nullptr) {
    std::vector<ServiceGroup*> added;
    for (const char* n : names) {
      ServiceGroup* g = ServiceGroup::find(n);
      if (g == nullptr) {
        // This pass only collects, so an unknown group stops the call with the membership
        // untouched. A Tessarine made by this call is removed and null returned; an older one is
        // returned with its former members and settings.
        if (!found) remove(t);
        return found ? t : nullptr;
      }
      if (!g->is_part_of(t)) {
        bool noted = false;
        // A record may name the same group twice. Comparing the found objects keeps it to one log
        // line and one addition.
        for (ServiceGroup* a : added) noted = noted || a == g;
        if (!noted) {
          added.push_back(g);
          TZQ_LOG_APP(SEV_INFO, 40616, "Adding service group '%s' to tessarine '%s'.", g->name(), t->name());
        }
      }
    }
    NVList* members = t->get_service_group_list();
    for (NVElem* e = members != nullptr ? members->head() : nullptr; e != nullptr;) {
      // Taken before the removal, which frees the current element.
      NVElem* next = e->next();
      bool named = false;
      // Case is ignored here, so a member that the record spells with other capitals is kept.
      for (const char* n : names) named = named || strcasecmp(n, e->name()) == 0;
      if (!named) {
        ServiceGroup* g = ServiceGroup::find(e->name());
        TZQ_LOG_APP(SEV_INFO, 40617, "Deleting service group '%s' from tessarine '%s'.", e->name(), t->name());
        // The list may go with its last member.
        const bool last = next == nullptr;
        t->remove_service_group(g);
        if (last) break;
      }
      e = next;
    }
    for (ServiceGroup* g : added) t->add_service_group(g);
  }

  t->take_controller_settings(record);
  t->acquire_attribute(record, "ID", VTYPE_STR, nullptr, false);
  t->acquire_attribute(record, "Description", VTYPE_STR, nullptr, false);
  // Comes last, so that the state is reported with the new members and settings in place.
  t->report_state();
  return t;
}

bool Tessarine::remove(Tessarine*& tzq) {
  if (tzq == nullptr) return false;
  NVList* members = tzq->get_service_group_list();
  while (members != nullptr && members->head() != nullptr) {
    NVElem* e = members->head();
    // Read before the removal, since e is gone afterwards and the list may be gone with it.
    const bool last = e->next() == nullptr;
    ServiceGroup* g = ServiceGroup::find(e->name());
    // A member that cannot be removed in the regular way is logged, and then only its key is
    // dropped. Without that the same head would come up again in each pass.
    if (g == nullptr || !tzq->remove_service_group(g)) {
      TZQ_LOG_APP(SEV_ERR, 40621, "Internal error: member [%s] of tessarine [%s] is not registered",
                  e->name(), tzq->name());
      tzq->remove_attribute_key("ServiceGroupList", e->name());
    }
    if (last) break;
    members = tzq->get_service_group_list();
  }
  if (!destroy_objects) TZQ_LOG_APP(SEV_INFO, 40614, "Deleting tessarine '%s'.", tzq->name());
  return registry.remove(tzq);
}

void Tessarine::remove_deleted_business_services() {
  // The sweep goes through remove(), so that the groups of a stale Tessarine are detached before
  // the object leaves the registry.
  registry.remove_stale([](Tessarine*& t) { remove(t); });
}

// Shared by both constructors: a new Tessarine starts with unknown availability, not frozen and
// enabled, until its groups and records say otherwise.
void Tessarine::init_attributes() {
  set_attribute("AvailabilityStatus", tzq_unknown);
  set_attribute("Frozen", 0);
  set_attribute("Enabled", 1);
}

Tessarine::Tessarine() { init_attributes(); }

Tessarine::Tessarine(const char* name) {
  init_attributes();
  set_attribute("Name", text_dup(name), false);
}

Tessarine::~Tessarine() {
  // in_progress_task_id points at a name inside this list and is dead from here on.
  delete tasks;
  delete this_in_tessarines;
}

s32 Tessarine::get_int(const char* name, s32 absent) const {
  NVElem* e = get_attribute(name);
  // The fallback is also used when the attribute exists but is not an integer.
  return e != nullptr && e->vtype() == VTYPE_S32 ? e->gets32() : absent;
}

void Tessarine::set_id(const char* id) {
  if (id != nullptr) set_attribute("ID", text_dup(id), false);
}

void Tessarine::set_description(const char* text) {
  // Unlike the ID, an empty description is ignored and the former text stays.
  if (text != nullptr && *text != '\0') set_attribute("Description", text_dup(text), false);
}

const char* Tessarine::get_first_service_group() const {
  NVList* l = get_service_group_list();
  return l != nullptr && l->head() != nullptr ? l->head()->name() : nullptr;
}

Cluster* Tessarine::get_standby_controller() const {
  NVList* l = get_controller_list();
  // With fewer than two controllers there is nothing to stand by.
  if (l == nullptr || l->count() < 2) return nullptr;
  const char* controller = get_controller_cluster();
  for (NVElem* e = l->head(); e != nullptr; e = e->next()) {
    // The first registered cluster in list order that is not the controller wins. With c1, c2 and
    // c3 listed, c1 in control and c2 not registered, the answer is c3.
    if (controller != nullptr && strcmp(e->name(), controller) == 0) continue;
    Cluster* c = Cluster::find_by_name(e->name());
    if (c != nullptr) return c;
  }
  return nullptr;
}

bool Tessarine::add_service_group(ServiceGroup* g) {
  if (g == nullptr) return false;
  // An existing membership counts as success, but the state is not reported again.
  if (g->is_part_of(this)) return true;
  add_attribute_key("ServiceGroupList", text_dup(g->name()), false);
  // The key is set before the group is asked. If the group refuses, the key is taken back, so the
  // two sides never disagree after the call.
  if (!g->attach_to(this)) {
    remove_attribute_key("ServiceGroupList", g->name());
    return false;
  }
  report_state();
  return true;
}

bool Tessarine::remove_service_group(ServiceGroup* g) {
  if (g == nullptr || !g->is_part_of(this)) return false;
  if (!remove_attribute_key("ServiceGroupList", g->name())) return false;
  // The mirror of the addition: when the group will not let go, its key is put back.
  if (!g->detach_from(this)) {
    add_attribute_key("ServiceGroupList", text_dup(g->name()), false);
    return false;
  }
  // Called only once both sides have let go. The group may end here, so it is not touched
  // afterwards.
  ServiceGroup::remove(g);
  report_state();
  return true;
}

bool Tessarine::has_service_group(const char* fq) const {
  NVList* l = get_service_group_list();
  return fq != nullptr && l != nullptr && l->inquire(fq) != nullptr;
}

void Tessarine::get_cluster_list(NVList* out) const {
  NVList* l = get_service_group_list();
  if (out == nullptr) return;
  for (NVElem* e = l != nullptr ? l->head() : nullptr; e != nullptr; e = e->next()) {
    ServiceGroup* g = ServiceGroup::find(e->name());
    if (g != nullptr && g->cluster_name() != nullptr && out->inquire(g->cluster_name()) == nullptr) {
      out->append(g->cluster_name(), static_cast<s32>(0));
    }
  }
}

NVList* Tessarine::get_unknown_clusters() const {
  // The caller gets a new list to free, and an empty one when each cluster is known. Several
  // unprobed groups on one cluster give a single entry.
  NVList* out = new NVList();
  NVList* l = get_service_group_list();
  for (NVElem* e = l != nullptr ? l->head() : nullptr; e != nullptr; e = e->next()) {
    ServiceGroup* g = ServiceGroup::find(e->name());
    if (g != nullptr && g->is_unprobed() && g->cluster_name() != nullptr &&
        out->inquire(g->cluster_name()) == nullptr) {
      out->append(g->cluster_name(), static_cast<s32>(1));
    }
  }
  return out;
}

VList* Tessarine::get_dependencies() const {
  NVList* l = get_service_group_list();
  VList* out = nullptr;
  for (NVElem* a = l != nullptr ? l->head() : nullptr; a != nullptr; a = a->next()) {
    // Starting behind a visits each pair once: three groups give a-b, a-c and b-c. Since a
    // dependency has a direction, the reverse order is tried when the first finds nothing.
    for (NVElem* b = a->next(); b != nullptr; b = b->next()) {
      Dependency* d = Dependency::find(a->name(), b->name());
      if (d == nullptr) d = Dependency::find(b->name(), a->name());
      if (d == nullptr) continue;
      // Made at the first hit, so null means that no two members depend on each other.
      if (out == nullptr) out = new VList();
      out->append(static_cast<BusinessObject*>(d), 1);
    }
  }
  return out;
}

bool Tessarine::add_task(const char* task_id, BusinessObject* task) {
  // One task at a time: while one is in progress a new one is refused, and on false the list has
  // not taken it.
  if (task == nullptr || task_id == nullptr || *task_id == '\0' || in_progress_task_id != nullptr) {
    return false;
  }
  if (tasks == nullptr) tasks = new NVList();
  // At the limit the oldest task makes room. It cannot be the running one, because the check above
  // lets nothing through while a task is in progress.
  if (tasks->count() >= kMaxTasks) delete tasks->head();
  NVElem* e = nullptr;
  tasks->append(task_id, task, 0, &e);
  // Points at the list's own copy of the id, not at the caller's text, so it holds as long as the
  // entry does.
  in_progress_task_id = e != nullptr ? e->name() : nullptr;
  return true;
}

BusinessObject* Tessarine::get_task(const char* task_id) const {
  if (task_id == nullptr || tasks == nullptr) return nullptr;
  NVElem* e = tasks->inquire(task_id);
  return e != nullptr && e->vtype() == VTYPE_OBJECT ? e->getobject() : nullptr;
}

BusinessObject* Tessarine::get_first_task() const {
  return tasks != nullptr && tasks->head() != nullptr ? tasks->head()->getobject() : nullptr;
}

s32 Tessarine::get_task_timeout() {
  u32 v = HostConfig::instance()->get_task_timeout();
  // A configured value above 2147483647 turns negative here, for example 4294967295 becomes -1,
  // and gives 7200. Zero is passed on as it is.
  return static_cast<s32>(v) < 0 ? kDefaultTaskTimeout : static_cast<s32>(v);
}

s32 Tessarine::probed_globalsg() {
  // Stops at zero, so a surplus call cannot make the count negative. The result is the number
  // still open.
  if (unprobed_global_sg > 0) --unprobed_global_sg;
  return unprobed_global_sg;
}

NVList* Tessarine::get_display_attribs(bool all) const {
  NVList* out = HXCUtils::get_display_attributes(attribute_list, hidden_attributes, all);
  NVList* members = get_service_group_list();
  // The id list is built only for the full view. It is added by hand after the filter, which has
  // this name among the hidden ones.
  if (out == nullptr || !all || members == nullptr) return out;
  VList* ids = new VList();
  for (NVElem* e = members->head(); e != nullptr; e = e->next()) {
    ServiceGroup* g = ServiceGroup::find(e->name());
    Cluster* c = g != nullptr ? Cluster::find_by_name(g->cluster_name()) : nullptr;
    if (c == nullptr) continue;
    // Cluster UUID and group id joined by a colon; a group without an id gives the UUID and a bare
    // colon.
    std::string id = std::string(c->get_uuid()) + ":" + (g->get_id() != nullptr ? g->get_id() : "");
    ids->append(text_dup(id.c_str()), 0);
  }
  out->append("ServiceGroupIDList", ids, 0);
  return out;
}

NVList* Tessarine::controller_entry(VList* entries, const char* controller, VList* names) {
  for (VElem* v = entries->head(); v != nullptr; v = v->next()) {
    if (v->vtype() != VTYPE_NVLIST) continue;
    const char* n = text_of_str(v->getnvlist(), "Name");
    if (n != nullptr && strcmp(n, controller) == 0) return v->getnvlist();
  }
  // The new entry joins the list at once, so the next Tessarine with the same controller finds it.
  // When an entry is found above, the names argument is not used.
  NVList* entry = new_controller_entry(controller, names);
  entries->append(entry, 0);
  return entry;
}

NVList* Tessarine::new_controller_entry(const char* controller, VList* names) {
  Cluster* c = Cluster::find_by_name(controller);
  NVList* entry = new NVList();
  entry->append("Name", const_cast<char*>(c != nullptr ? c->name() : controller), 1);
  if (c != nullptr) {
    NVList* addresses = c->get_cluster_addresses();
    // The cluster's own address list is used only if its VIP is available and it holds exactly one
    // address. Otherwise the last working address goes into a list made for this entry, and with
    // neither the key is left out.
    if (c->is_cluster_vip_available() && addresses != nullptr && addresses->count() == 1) {
      entry->append("ClusterAddresses", addresses, 1);
    } else if (c->get_lastworking_ipaddr() != nullptr && *c->get_lastworking_ipaddr() != '\0') {
      NVList* keys = new NVList(false, true);
      keys->append(c->get_lastworking_ipaddr(), static_cast<s32>(0));
      entry->append("ClusterAddresses", keys, 0);
    }
  }
  if (names != nullptr) {
    // The given list stays the caller's and may be shared by several entries, so it has to outlive
    // them. Without one the entry gets an empty list of its own to be filled.
    entry->append("ObjectNames", names, 1);
  } else {
    entry->append("ObjectNames", new VList(), 0);
  }
  return entry;
}

void Tessarine::add_controller_details(VList* entries, VList* requests) {
  if (entries == nullptr || requests == nullptr) return;
  const char* local = local_cluster();
  for (VElem* v = requests->head(); v != nullptr; v = v->next()) {
    if (v->vtype() != VTYPE_NVLIST) continue;
    Tessarine* t = find(text_of_str(v->getnvlist(), "Name"));
    const char* controller = t != nullptr ? t->get_controller_cluster() : nullptr;
    // Tessarines without a controller, or controlled by the local cluster, need no entry. If the
    // local name is unknown, no controller counts as local.
    if (controller == nullptr || (local != nullptr && strcmp(controller, local) == 0)) continue;
    NVList* entry = controller_entry(entries, controller, nullptr);
    // Entries made by controller_entry hold this list from the start; one that the caller put in
    // beforehand must hold it too. Two Tessarines under c2 end as one c2 entry with both names.
    NVElem* names = entry->inquire("ObjectNames");
    names->getvlist()->append(const_cast<char*>(t->name()), 1);
  }
}

void Tessarine::add_task_controller_details(VList* entries, VList* task_names) {
  if (entries == nullptr || task_names == nullptr) return;
  const char* local = local_cluster();
  VList* list = registry.list();
  for (VElem* v = list != nullptr ? list->head() : nullptr; v != nullptr; v = v->next()) {
    const char* controller = static_cast<Tessarine*>(v->getobject())->get_controller_cluster();
    if (controller == nullptr || (local != nullptr && strcmp(controller, local) == 0)) continue;
    // Each remote controller gets one entry, and all new entries refer to the same task_names. A
    // second Tessarine under the same controller changes nothing.
    controller_entry(entries, controller, task_names);
  }
}

s32 Tessarine::visit_rt_attrs(RtAttrs& rt) const {
  rt.add("UnprobedGlobalSg", unprobed_global_sg);
  rt.add("SetGlobalFlag", set_global_flag);
  rt.add("InProgressTaskID", in_progress_task_id);
  rt.add("ControllerChanged", static_cast<s32>(controller_changed ? 1 : 0));
  rt.add("BuildState", static_cast<s32>(build_state));
  // The two lists are left out while they are null, where the plain values above are written in
  // any case.
  if (tasks != nullptr) rt.add("Tasks", tasks);
  if (controllers_list != nullptr) rt.add("ControllersList", controllers_list);
  return 0;
}
