// The display views of Tessarines: "-value", "-state", "-display", "-grpstate", "-showplan",
// "-grpdep", "-globalclus" and "-vminfo". They only read the model.
#include <strings.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/common/Cluster.h"
#include "lib/common/Dependency.h"
#include "lib/common/ServiceGroup.h"
#include "lib/common/Tessarine.h"
#include "lib/common/Views.h"
#include "lib/common/VirtualMachine.h"
#include "lib/commoncmd/HostConfig.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/TextDup.h"
#include "lib/primitives/VList.h"

namespace {

using views::add_error;

const char* text_of(const NVList* record, const char* key) {
  // A missing record, a missing key and a value of another type all give null, so callers have one
  // case to check. The type is tested first because getstr is meant for string elements.
  const NVElem* e = record != nullptr ? record->inquire(key) : nullptr;
  return e != nullptr && e->vtype() == VTYPE_STR ? e->getstr() : nullptr;
}

const char* local_cluster() { return HostConfig::instance()->get_local_cluster_name(); }

// The Tessarines a "-state" or "-display" view shows: every one in creation order without
// names (40241 when there is none), else each known name in order (40242 for the others).
std::vector<Tessarine*> select(NVList* names, VList* errors) {
  // The pointers belong to the model; the caller must not free them. In the branch with names,
  // repeats are kept: "L", "x", "L" gives L twice and one message 40242, and 40241 cannot arise
  // there.
  std::vector<Tessarine*> out;
  if (!views::has_names(names)) {
    VList* all = Tessarine::get_tessarines();
    for (VElem* v = all != nullptr ? all->head() : nullptr; v != nullptr; v = v->next()) {
      out.push_back(static_cast<Tessarine*>(v->getobject()));
    }
    if (out.empty()) add_error(errors, 40241, "No Tessarines are configured");
    return out;
  }
  for (NVElem* n = names->head(); n != nullptr; n = n->next()) {
    Tessarine* t = Tessarine::find(n->name());
    if (t == nullptr) {
      add_error(errors, 40242, "Tessarine %s does not exist", n->name());
    } else {
      out.push_back(t);
    }
  }
  return out;
}

// "Tessarines", "ErrorMessages", "ControllerAttributes", "ControllerClusters" and "ExitCode".
char* tessarine_list_answer(VList* entries, VList* errors) {
  // The controllers are worked out from the finished entries, so this has to come after the caller
  // has filled them.
  VList* controllers = new VList();
  Tessarine::add_controller_details(controllers, entries);
  NVList answer;
  answer.append("Tessarines", entries, 0);
  answer.append("ErrorMessages", errors, 0);
  answer.append("ControllerAttributes", views::static_texts({"AvailabilityStatus"}), 0);
  answer.append("ControllerClusters", controllers, 0);
  // The answer owns entries by now but is still alive, so the count may be read. No entry means
  // code 1, whatever the messages say.
  answer.append("ExitCode", static_cast<s32>(entries->count() == 0 ? 1 : 0));
  return views::write_answer(answer);
}

bool names_differ_with_case(const char* a, const char* b) {
  // A null on either side counts as a difference, and so does a change of case: "Local" is not
  // "local". In the plan view, an unknown local cluster name thus makes any controller a foreign
  // one.
  return a == nullptr || b == nullptr || strcmp(a, b) != 0;
}

// "Yes"/"No" of a plan row, the reason; an empty `can` leaves both out.
struct PlanRow {
  // The first two fields point at string literals and can be lent to an answer. The reason is
  // built at run time and dies with the row, so it has to be copied.
  const char* global;
  const char* can;
  std::string reason;
};

PlanRow plan_row(const ServiceGroup* g, bool all_global) {
  // The first matching rule decides, so their order matters: not global, then local authority,
  // then the remote cluster's state, and last the group's state over there. Being online here
  // changes only the reason in the first two rules, not the "Yes".
  const bool online = g->is_online();
  if (g->get_global_flag() == 0) return {"No", "Yes", online ? "Already online." : "Non global service group"};
  if (g->get_local_clus_sg_authority() == 1) {
    return {"Yes", "Yes", online ? "Already online." : "Service group has authority."};
  }
  const char* remote = g->get_remote_cluster_name();
  // Without a remote cluster to name there is nothing to judge by, so the row shows the group as
  // global and gives no verdict.
  if (remote == nullptr) return {"Yes", nullptr, ""};
  const std::string r = remote;
  // A faulted remote cluster is handled before the group's state on it is looked at, so that state
  // has no say while the cluster is down.
  if (g->get_remote_clus_state() == 0) {
    return {"Yes", "Yes", "Remote cluster " + r + " faulted. -force option will be used to" + " online the group."};
  }
  // Offline (0) and faulted (3) elsewhere allow an online here; online elsewhere (1) does not. Any
  // other value, 2 for example, gives no verdict.
  switch (g->get_remote_cluster_sg_state()) {
    case 0:
      return {"Yes", "Yes", "Offline on remote cluster " + r + "."};
    case 3:
      return {"Yes", "Yes",
              "Faulted on remote cluster " + r + "." + " -force option will be used to online" + " the group."};
    case 1:
      // Both branches say "No"; whether all groups are global changes only the reason, which
      // offers a switch in one case and explains its absence in the other.
      if (all_global) {
        return {"Yes", "No",
                "Online on remote cluster " + r + "." + " -switch option will be used to switch" +
                    " global service group."};
      }
      return {"Yes", "No",
              "Online on remote cluster " + r + "." + " At least one service group in " +
                  Tessarine::class_label() + " is not global."};
    default:
      return {"Yes", nullptr, ""};
  }
}

}  // namespace

char* Tessarine::get_value_JSON(VList* objects) {
  if (objects == nullptr || objects->count() == 0) {
    return views::error_answer(40259, "Object and attibute names are not specified");
  }
  VList* entries = new VList();
  VList* errors = new VList();
  for (VElem* v = objects->head(); v != nullptr; v = v->next()) {
    // Elements that are not lists, or that lack a string "ObjectName", are passed over without a
    // message; an unknown name gets one.
    if (v->vtype() != VTYPE_NVLIST) continue;
    const NVList* object = v->getnvlist();
    const char* name = text_of(object, "ObjectName");
    if (name == nullptr) continue;
    Tessarine* t = find(name);
    if (t == nullptr) {
      add_error(errors, 40242, "Tessarine %s does not exist", name);
      continue;
    }
    std::vector<const char*> wanted;
    // The entry is created after this check, so skipping an object without attribute names leaves
    // nothing to free.
    if (!views::attribute_names(object, &wanted)) continue;
    NVList* entry = new NVList();
    entry->append("Name", const_cast<char*>(t->name()), 1);
    for (const char* attr : wanted) {
      const NVElem* a = t->get_attribute(attr);
      // The entry uses the attribute's own name, not the spelling of the request. An unknown
      // attribute is dropped silently, and the entry keeps at least "Name".
      if (a != nullptr) entry->append(a->name(), a->value());
    }
    entries->append(entry, 0);
  }
  return views::list_answer("Tessarines", entries, errors);
}

char* Tessarine::get_state_JSON(NVList* names) {
  VList* entries = new VList();
  VList* errors = new VList();
  // select fills errors while it chooses, so the messages are complete before the first entry is
  // made.
  for (Tessarine* t : select(names, errors)) {
    NVList* entry = new NVList();
    entry->append("Name", const_cast<char*>(t->name()), 1);
    entry->append("AvailabilityStatus", t->get_state());
    entries->append(entry, 0);
  }
  return tessarine_list_answer(entries, errors);
}

char* Tessarine::get_display_JSON(NVList* names, NVList* options) {
  // Only the presence of "-all" counts; its value is not read.
  const bool all = options != nullptr && options->inquire("-all") != nullptr;
  VList* entries = new VList();
  VList* errors = new VList();
  for (Tessarine* t : select(names, errors)) {
    NVList* entry = t->get_display_attribs(all);
    // A Tessarine that yields no attributes is left out without a message. If that happens to all
    // of them, the exit code is 1.
    if (entry != nullptr) entries->append(entry, 0);
  }
  return tessarine_list_answer(entries, errors);
}

char* Tessarine::get_grpstate_JSON(NVList* names, NVList* options) {
  const char* name = views::single_name(names);
  // The refusal comes before the lists are allocated, so the early return has nothing to free.
  if (name == nullptr) return views::one_name_refusal();
  const bool vmstate = options != nullptr && options->inquire("-vmstate") != nullptr;
  VList* groups = new VList();
  VList* errors = new VList();
  Tessarine* t = find(name);
  // An unknown Tessarine leaves members null, so the loop is passed over and the call still ends
  // in a complete answer: one message, no groups, code 1.
  NVList* members = t != nullptr ? t->get_service_group_list() : nullptr;
  if (t == nullptr) add_error(errors, 40242, "Tessarine %s does not exist", name);
  for (NVElem* m = members != nullptr ? members->head() : nullptr; m != nullptr; m = m->next()) {
    ServiceGroup* g = ServiceGroup::find(m->name());
    if (g == nullptr) continue;
    NVList* entry = new NVList();
    entry->append("Name", const_cast<char*>(g->name()), 1);
    entry->append("State", g->get_state());
    const char* type = g->get_cluster_type();
    entry->append("ClusterType", const_cast<char*>(type != nullptr ? type : ""), 1);
    // With "-vmstate" all three machine members are written even for a group without a machine:
    // empty name, state 0, empty platform. For a remote group the recorded state is shown.
    if (vmstate) {
      const VirtualMachine* vm = static_cast<const VirtualMachine*>(g->get_vm());
      const char* vm_name = vm != nullptr ? vm->vm_name() : nullptr;
      entry->append("VMName", const_cast<char*>(vm_name != nullptr ? vm_name : ""), 1);
      // A local group runs here, so its machine is up whatever was last recorded for it.
      entry->append("VMState", vm == nullptr ? 0 : g->is_local_group() ? static_cast<s32>(VM_ONLINE) : vm->get_state());
      entry->append("Platform", const_cast<char*>(vm != nullptr ? vm->plat() : ""), 1);
    }
    NVList* nodes = g->get_faulted_node_list();
    if (nodes != nullptr) entry->append("FaultedNodeList", nodes, 1);
    groups->append(entry, 0);
  }
  VList* controllers = new VList();
  // This reads the entries just built, so it must follow the loop.
  ServiceGroup::add_controller_details(controllers, groups);
  VList* attributes = views::static_texts({"State", "FaultedNodeList"});
  // The list tells which attributes the controller has to supply, so VMState joins it only when
  // the entries show that member.
  if (vmstate) attributes->append(const_cast<char*>("VMState"), 1);
  NVList answer;
  answer.append("ServiceGroups", groups, 0);
  answer.append("ErrorMessages", errors, 0);
  answer.append("ControllerAttributes", attributes, 0);
  answer.append("ControllerClusters", controllers, 0);
  answer.append("ExitCode", static_cast<s32>(groups->count() == 0 ? 1 : 0));
  return views::write_answer(answer);
}

char* Tessarine::get_showplan_JSON(NVList* names) {
  const char* name = views::single_name(names);
  if (name == nullptr) return views::one_name_refusal();
  VList* groups = new VList();
  VList* errors = new VList();
  // Stays null unless the plan must be made elsewhere; the end of the method uses that to decide
  // whether to write "ControllerClusters".
  VList* controllers = nullptr;
  s32 exit_code = 0;
  Tessarine* t = find(name);
  const char* controller = t != nullptr ? t->get_controller_cluster() : nullptr;
  if (t == nullptr) {
    add_error(errors, 40242, "Tessarine %s does not exist", name);
    exit_code = 1;
  } else if (controller != nullptr && names_differ_with_case(controller, local_cluster())) {
    // Only the controller plans: the tool is sent there.
    controllers = new VList();
    // A list of one entry with just a "Name", in the form add_controller_details reads. It is on
    // the stack and frees its entry at the end of the block.
    VList request;
    NVList* r = new NVList();
    r->append("Name", const_cast<char*>(t->name()), 1);
    request.append(r, 0);
    add_controller_details(controllers, &request);
  } else {
    NVList* members = t->get_service_group_list();
    // This needs a pass of its own, because a row can depend on groups behind it: if the first
    // group is global and the second is not, the first row must already know.
    bool all_global = true;
    for (NVElem* m = members != nullptr ? members->head() : nullptr; m != nullptr; m = m->next()) {
      ServiceGroup* g = ServiceGroup::find(m->name());
      if (g != nullptr && g->get_global_flag() == 0) all_global = false;
    }
    // Only a "No" blocks the start. A row without a verdict leaves this true, so such a Tessarine
    // is still reported as startable.
    bool startable = true;
    for (NVElem* m = members != nullptr ? members->head() : nullptr; m != nullptr; m = m->next()) {
      ServiceGroup* g = ServiceGroup::find(m->name());
      if (g == nullptr) continue;
      PlanRow row = plan_row(g, all_global);
      NVList* entry = new NVList();
      entry->append("Name", const_cast<char*>(g->name()), 1);
      entry->append("Global", const_cast<char*>(row.global), 1);
      if (row.can != nullptr) {
        entry->append("CanBeOnline", const_cast<char*>(row.can), 1);
        // The row ends with this turn of the loop, so its reason is copied, while the two literals
        // are lent.
        entry->append("Reason", text_dup(row.reason.c_str()), 0);
        if (strcmp(row.can, "No") == 0) startable = false;
      }
      groups->append(entry, 0);
    }
    // Being online wins over the rows: a Tessarine that is already up is reported as such even
    // when one of its groups got a "No".
    const char* format = t->get_state() == tzq_online ? "%s %s already online."
                         : startable                 ? "%s %s can be started."
                                                     : "%s %s cannot be started.";
    // The summary is a success message but goes into "ErrorMessages", so that list is not empty
    // after a plan that worked; the exit code stays 0.
    views::add_success(errors, 40234, format, class_label(), t->name());
  }
  NVList answer;
  if (controllers != nullptr) answer.append("ControllerClusters", controllers, 0);
  answer.append("ErrorMessages", errors, 0);
  answer.append("ExitCode", exit_code);
  // When the tool is sent to the controller, this list is written empty and the exit code is 0,
  // with no message.
  answer.append("ServiceGroups", groups, 0);
  return views::write_answer(answer);
}

char* Tessarine::get_dependency_JSON(NVList* names) {
  VList* entries = new VList();
  VList* errors = new VList();
  std::vector<Tessarine*> chosen;
  // Only null means every Tessarine here. An empty list chooses none and also misses the closing
  // 40231, which asks for null as well.
  if (names == nullptr) {
    VList* all = get_tessarines();
    for (VElem* v = all != nullptr ? all->head() : nullptr; v != nullptr; v = v->next()) {
      chosen.push_back(static_cast<Tessarine*>(v->getobject()));
    }
  } else {
    for (NVElem* n = names->head(); n != nullptr; n = n->next()) {
      Tessarine* t = find(n->name());
      if (t == nullptr) {
        add_error(errors, 40242, "Tessarine %s does not exist", n->name());
      } else {
        chosen.push_back(t);
      }
    }
  }
  for (Tessarine* t : chosen) {
    // The list belongs to this loop, unlike the Tessarine itself, and is deleted on both ways out.
    VList* deps = t->get_dependencies();
    if (deps == nullptr || deps->count() == 0) {
      // When every Tessarine is shown, those without dependencies are passed over quietly, and one
      // message at the end covers the case that none had any.
      if (names != nullptr) {
        add_error(errors, 40236, "No Service Group dependencies are configured for Tessarine %s", t->name());
      }
      delete deps;
      continue;
    }
    VList* list = new VList();
    for (VElem* v = deps->head(); v != nullptr; v = v->next()) {
      // The answer gets copies of the attributes, so it does not depend on the list deleted below.
      NVList* record = v->getobject()->copy_attribute_list();
      if (record != nullptr) list->append(record, 0);
    }
    delete deps;
    NVList* entry = new NVList();
    entry->append("Name", const_cast<char*>(t->name()), 1);
    entry->append("Dependencies", list, 0);
    entries->append(entry, 0);
  }
  if (names == nullptr && entries->count() == 0) {
    add_error(errors, 40231, "No Service Group dependencies are configured");
  }
  return views::list_answer("Tessarines", entries, errors);
}

char* Tessarine::get_globalclus_JSON(NVList* names) {
  const char* name = views::single_name(names);
  if (name == nullptr) return views::one_name_refusal();
  VList* clusters = new VList();
  VList* errors = new VList();
  Tessarine* t = find(name);
  NVList* members = t != nullptr ? t->get_service_group_list() : nullptr;
  if (t == nullptr) add_error(errors, 40242, "Tessarine %s does not exist", name);
  for (NVElem* m = members != nullptr ? members->head() : nullptr; m != nullptr; m = m->next()) {
    ServiceGroup* g = ServiceGroup::find(m->name());
    // Members that are not registered or not global are skipped without a message. A Tessarine
    // with no global group therefore ends with code 1 and an empty message list.
    if (g == nullptr || g->get_global_flag() == 0) continue;
    Cluster* c = Cluster::find_by_name(g->cluster_name());
    if (c == nullptr) continue;
    // One entry per group, also when two share a cluster.
    NVList* entry = new_controller_entry(c->name(), nullptr);
    // The new entry already brings its "ObjectNames" list, which is filled here with a single lent
    // name.
    entry->inquire("ObjectNames")->getvlist()->append(const_cast<char*>(g->name()), 1);
    clusters->append(entry, 0);
  }
  // Stricter than the state views: any message makes the code 1, not just an empty list.
  const s32 exit_code = clusters->count() == 0 || errors->count() > 0 ? 1 : 0;
  NVList answer;
  if (clusters->count() > 0) {
    answer.append("GLOBAL_CLUSTERS", clusters, 0);
  } else {
    // The answer leaves the member out when there is no cluster, so nobody else would free the
    // list.
    delete clusters;
  }
  answer.append("ErrorMessages", errors, 0);
  answer.append("ExitCode", exit_code);
  return views::write_answer(answer);
}

char* Tessarine::vminfo_json(NVList* names, NVList* options) {
  const bool details = options != nullptr && options->inquire("-details") != nullptr;
  VList* entries = new VList();
  VList* errors = new VList();
  VList* all = get_tessarines();
  bool selected = false;
  if (all == nullptr || all->count() == 0) {
    add_error(errors, 40241, "No Tessarines are configured");
  } else {
    const bool named = views::has_names(names);
    // Unknown names are reported in a pass of their own because the loop below walks the
    // Tessarines, not the names. Its entries thus come in creation order, and asking for "R", "L",
    // "L" shows L's machines once, then R's.
    for (NVElem* n = named ? names->head() : nullptr; n != nullptr; n = n->next()) {
      if (find(n->name()) == nullptr) add_error(errors, 40242, "Tessarine %s does not exist", n->name());
    }
    for (VElem* v = all->head(); v != nullptr; v = v->next()) {
      Tessarine* t = static_cast<Tessarine*>(v->getobject());
      if (named && names->inquire(t->name()) == nullptr) continue;
      // Set before the members are examined, so it tells "chosen but without machines" from
      // "nothing chosen".
      selected = true;
      NVList* members = t->get_service_group_list();
      for (NVElem* m = members != nullptr ? members->head() : nullptr; m != nullptr; m = m->next()) {
        ServiceGroup* g = ServiceGroup::find(m->name());
        if (g == nullptr) continue;  // a member not (or no longer) registered is passed over
        const VirtualMachine* vm = static_cast<const VirtualMachine*>(g->get_vm());
        // Groups without a machine give no entry, so one Tessarine may yield several entries or
        // none.
        if (vm == nullptr) continue;
        NVList* entry = new NVList();
        entry->append("Name", const_cast<char*>(t->name()), 1);
        entry->append("ServiceGroup", const_cast<char*>(g->name()), 1);
        if (details) entry->append("ID", const_cast<char*>(g->get_id() != nullptr ? g->get_id() : ""), 1);
        entry->append("VMName", const_cast<char*>(vm->vm_name() != nullptr ? vm->vm_name() : ""), 1);
        if (details) entry->append("VMId", const_cast<char*>(vm->id()), 1);
        entry->append("VMType", const_cast<char*>(vm->plat()), 1);
        entry->append("VMStart", static_cast<s32>(g->is_vm_start() ? 1 : 0));
        entry->append("VMStop", static_cast<s32>(g->is_vm_stop() ? 1 : 0));
        entries->append(entry, 0);
      }
    }
  }
  // If all names were unknown, selected is still false and the 40242 messages stand alone, without
  // a misleading 40273.
  if (selected && entries->count() == 0) {
    add_error(errors, 40273, "No VirtualMachines are configured for VM start stop");
  }
  return views::list_answer("Tessarines", entries, errors);
}
