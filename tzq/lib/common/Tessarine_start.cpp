// The controller's side of a Tessarine's start and stop: the checks made before a task is
// created, the task with its reachability prechecks, the subtasks of every member group (and
// of every virtual machine that starts or stops with them) handed to the groups' planning,
// and the small rules other classes ask of a Tessarine (its state, whether a group may go
// offline inside it, the end of its task, the global-group checks).
#include <strings.h>

#include <cstring>
#include <string>

#include "lib/common/Cluster.h"
#include "lib/common/Dependency.h"
#include "lib/common/ServiceGroup.h"
#include "lib/common/Subtask.h"
#include "lib/common/Task.h"
#include "lib/common/Tessarine.h"
#include "lib/common/VirtualMachine.h"
#include "lib/commoncmd/HostConfig.h"
#include "lib/config/HXCErrorMsg.h"
#include "lib/primitives/Log.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/VList.h"

namespace {

constexpr int kCat = HXC_MSG_CATEGORY;

const char* str(const char* s) { return s != nullptr ? s : ""; }

bool has_option(const NVList* options, const char* word) {
  return options != nullptr && options->inquire(word) != nullptr;
}

// Each registered member in member order; a name the registry does not hold is logged once
// and passed over.
template <class F>
void for_each_member(const Tessarine* tzq, F&& f) {
  NVList* members = tzq->get_service_group_list();
  for (NVElem* e = members != nullptr ? members->head() : nullptr; e != nullptr; e = e->next()) {
    ServiceGroup* g = ServiceGroup::find(e->name());
    if (g == nullptr) {
      TZQ_LOG_APP(SEV_ERR, 40619, "Internal error: member [%s] of tessarine [%s] is not registered",
                  e->name(), str(tzq->name()));
      continue;
    }
    f(g);
  }
}

const char* state_word(s32 state) {
  if ((state & tzq_offline) != 0) return "offline";
  if ((state & tzq_online) != 0) return "online";
  if ((state & tzq_partial) != 0) return "partial";
  if ((state & tzq_unknown) != 0) return "unknown";
  return "";
}

// "Failed to <verb> Tessarine <name>. Following cluster(s) are unreachable: a,b."
std::string unreachable_text(const char* verb, const char* name, NVList* clusters) {
  std::string text = std::string("Failed to ") + verb + " Tessarine " + str(name) + "." +
                     " Following cluster(s) are unreachable: ";
  bool first = true;
  for (NVElem* e = clusters->head(); e != nullptr; e = e->next()) {
    if (!first) text += ",";
    text += e->name();
    first = false;
  }
  return text + ".";
}

}  // namespace

const char* Tessarine::operation_word(s32 operation) {
  if (operation == 1) return "offline";
  if (operation == 2) return "online";
  return "none";
}

bool Tessarine::state_change_complete(s32 operation, s32 state) {
  if (operation == 0) return true;
  if (operation == 1) return (state & tzq_offline) != 0;
  if (operation == 2) return (state & tzq_online) != 0;
  return false;
}

bool Tessarine::report_state() {
  const s32 before = get_state();
  s32 groups = 0, faulted = 0, online = 0, partial = 0, unknown = 0;
  for_each_member(this, [&](ServiceGroup* g) {
    ++groups;
    const s32 s = g->get_state();
    switch (s) {
      case SG_FAULTED_BIT: ++faulted; break;
      case SG_ONLINE: ++online; break;
      case SG_PARTIAL: ++partial; break;
      case SG_UNKNOWN: ++unknown; break;
      default:
        if ((s & SG_ONLINE) != 0) ++online;
        if ((s & SG_PARTIAL) != 0) ++partial;
        if ((s & SG_FAULTED_BIT) != 0) ++faulted;
    }
  });
  s32 state = tzq_offline;
  if (unknown > 0) {
    state = tzq_unknown;
  } else if (online == groups) {
    state = tzq_online;
  } else if (online > 0 || partial > 0) {
    state = tzq_partial;
  }
  if (faulted > 0) state |= tzq_attn;
  const bool stored = set_attribute("AvailabilityStatus", state);
  if (!destroy_objects && state != before) {
    TZQ_LOG_APP(SEV_INFO, 40222, "The tessarine '%s' state is %s%s", str(name()), state_word(state),
                (state & tzq_attn) != 0 ? " + attn." : ".");
  }
  return stored;
}

bool Tessarine::can_offline_group(ServiceGroup* group, bool ignore_unknown) {
  if (group == nullptr) return false;
  VList* parents = group->get_dependencies(PARENT);
  if (parents == nullptr) return true;
  bool result = true;
  for (VElem* v = parents->head(); v != nullptr; v = v->next()) {
    ServiceGroup* parent = static_cast<Dependency*>(v->getobject())->parent();
    if (parent == nullptr || !parent->is_part_of(this) || parent->is_offline()) continue;
    if (parent->is_unprobed() && ignore_unknown) {
      TZQ_LOG_DBG(DBG_RES, "Skipping unprobed child service group '%s'.", parent->name());
      TZQ_LOG_APP(SEV_INFO, 40283, "Skipping unprobed parent service group '%s'.", parent->name());
      continue;
    }
    result = false;
  }
  delete parents;
  return result;
}

void Tessarine::task_end(BusinessObject* task) {
  (void)task;
  set_operation_in_progress(0);
  clear_in_progress_task();
}

bool Tessarine::validate_config(HXCErrorMsg& err) {
  bool ok = true;
  for_each_member(this, [&](ServiceGroup* g) {
    if (!ok || g->get_global_flag() != 1) return;
    const char* remote = g->get_remote_cluster_name();
    if (remote == nullptr) {
      TZQ_LOG_APP(SEV_INFO, 40620, "Failed to find remote cluster name of global service group '%s'.",
                  str(g->group_name()));
      return;
    }
    ServiceGroup* other = ServiceGroup::find(g->group_name(), remote);
    if (other == nullptr || !other->is_part_of(name())) return;
    static const char kText[] =
        "Failed to operate on tessarine '%s'. Invalid configuration. The tzq also contains ZGQ "
        "counterpart of the service group '%s'.";
    TZQ_LOG_APP(SEV_INFO, 40619, kText, str(name()), str(g->group_name()));
    err.format_err_msg(kCat, 40619, kText, str(name()), str(g->group_name()));
    ok = false;
  });
  return ok;
}

bool Tessarine::start_precheck(NVList* options, HXCErrorMsg& err) {
  if (is_frozen()) {
    TZQ_LOG_APP(SEV_ERR, 40255, "Cannot start tessarine '%s'. The tessarine is frozen.", str(name()));
    return false;
  }
  if (!is_enabled()) {
    TZQ_LOG_APP(SEV_ERR, 40256, "Cannot start tessarine '%s'. The tessarine is not enabled.", str(name()));
    return false;
  }
  if (is_unprobed()) {
    if (!has_option(options, "-ignore")) {
      TZQ_LOG_APP(SEV_ERR, 40257,
                  "Cannot start tessarine '%s'. Some service groups in the tessarine are not fully probed.",
                  str(name()));
      NVList* clusters = get_unknown_clusters();
      if (clusters->count() > 0) {
        err.format_err_msg(kCat, 40609, "%s", unreachable_text("start", name(), clusters).c_str());
        err.set_exit_code(2);
      }
      delete clusters;
      return false;
    }
    TZQ_LOG_APP(SEV_INFO, 40280, "Ignoring one or more unprobed service groups.");
  }
  return true;
}

bool Tessarine::checktzqdr(NVList*& options, HXCErrorMsg& err, const char* tzq_name) {
  const char* label = class_label();
  bool all_global = true;
  for_each_member(this, [&](ServiceGroup* g) { all_global = all_global && g->get_global_flag() == 1; });
  if (all_global) {
    TZQ_LOG_APP(SEV_INFO, 40212,
                "All Service Groups are Global in %s %s. All global groups in remote cluster will be "
                "taken offline. Start %s.",
                label, str(tzq_name), label);
    if (options == nullptr) options = new NVList();
    if (options->inquire("-switch") == nullptr) options->append("-switch", static_cast<s32>(0));
    return true;
  }
  bool result = true;
  for_each_member(this, [&](ServiceGroup* g) {
    if (g->get_global_flag() == 0 || g->is_unprobed()) return;
    const char* remote = str(g->get_remote_cluster_name());
    if (g->get_local_clus_sg_authority() == 1) {
      TZQ_LOG_APP(SEV_INFO, 40292, "Global service Group %s has authority.", g->name());
    } else if (g->get_remote_clus_state() == 0) {
      TZQ_LOG_APP(SEV_INFO, 40613,
                  "Remote Cluster %s is not reachable. -force option will be will be used to online "
                  "service group %s",
                  remote, g->name());
    } else if (g->get_remote_cluster_sg_state() == 0) {
      TZQ_LOG_APP(SEV_INFO, 40294, "Global service Group %s is offline on remote cluster %s ", g->name(),
                  remote);
    } else if (g->get_remote_cluster_sg_state() == 3) {
      TZQ_LOG_APP(SEV_INFO, 40295, "Global service Group %s is faulted on remote cluster %s ", g->name(),
                  remote);
    } else {
      static const char kText[] =
          "Failed to start Tessarine %s.Global %s %s : Online on remote cluster %s. At least one "
          "service group in %s is not global.";
      TZQ_LOG_APP(SEV_ERR, 40611, kText, str(tzq_name), "service group", str(g->group_name()), remote,
                  str(tzq_name));
      err.format_err_msg(kCat, 40611, kText, str(tzq_name), "service group", str(g->group_name()), remote,
                         str(tzq_name));
      result = false;
    }
  });
  return result;
}

const char* Tessarine::check_tzq_online(VList* objects, s32& state) {
  if (objects == nullptr) {
    state = -1;
    return nullptr;
  }
  const char* found = nullptr;
  auto take = [&](NVList* attribute) {
    NVElem* n = attribute->inquire("AttributeName");
    NVElem* v = attribute->inquire("Value");
    if (n == nullptr || v == nullptr || n->vtype() != VTYPE_STR) return;
    if (strcmp(n->getstr(), "GSTATE") == 0 && v->vtype() == VTYPE_S32) state = v->gets32();
    if (strcmp(n->getstr(), "TzqName") == 0 && v->vtype() == VTYPE_STR) found = v->getstr();
  };
  for (VElem* o = objects->head(); o != nullptr; o = o->next()) {
    if (o->vtype() != VTYPE_NVLIST) continue;
    NVElem* attrs = o->getnvlist()->inquire("Attributes");
    if (attrs == nullptr) continue;
    if (attrs->vtype() == VTYPE_VLIST) {
      for (VElem* a = attrs->getvlist()->head(); a != nullptr; a = a->next()) {
        if (a->vtype() == VTYPE_NVLIST) take(a->getnvlist());
      }
    } else if (attrs->vtype() == VTYPE_NVLIST) {
      for (NVElem* a = attrs->getnvlist()->head(); a != nullptr; a = a->next()) {
        if (a->vtype() == VTYPE_NVLIST) take(a->getnvlist());
      }
    }
  }
  return found;
}

bool Tessarine::start_subtasks(NVList* options) {
  Task* task = static_cast<Task*>(get_in_progress_task());
  if (task == nullptr) return false;
  const bool ignore = has_option(options, "-ignore");
  if (ignore) TZQ_LOG_APP(SEV_INFO, 40282, "Ignoring any unprobed service groups.");
  TZQ_LOG_DBG(DBG_RES2, "Initiating subtasks for '%s' '%s'.", class_label(), str(name()));
  if (has_option(options, "-switch")) {
    NVList* task_options = task->get_operation_options();
    if (task_options == nullptr) {
      task->set_operation_options(new NVList());
      task_options = task->get_operation_options();
    }
    if (task_options != nullptr && task_options->inquire("-switch") == nullptr) {
      task_options->append("-switch", static_cast<s32>(1));
    }
  }
  return plan_members(task, options, ignore, true);
}

bool Tessarine::stop_subtasks(NVList* options) {
  Task* task = static_cast<Task*>(get_in_progress_task());
  if (task == nullptr) return false;
  const bool ignore = has_option(options, "-ignore");
  if (ignore) TZQ_LOG_APP(SEV_INFO, 40282, "Ignoring any unprobed service groups.");
  TZQ_LOG_DBG(DBG_RES2, "Initiating subtasks for '%s' '%s'.", class_label(), str(name()));
  return plan_members(task, options, ignore, false);
}

bool Tessarine::plan_members(Task* task, NVList* options, bool ignore, bool online) {
  create_subtasks(task, ignore);
  NVList* members = get_service_group_list();
  for (NVElem* e = members != nullptr ? members->head() : nullptr; e != nullptr; e = e->next()) {
    ServiceGroup* g = ServiceGroup::find(e->name());
    if (g == nullptr) {
      TZQ_LOG_APP(SEV_ERR, 40619, "Internal error: member [%s] of tessarine [%s] is not registered",
                  e->name(), str(name()));
      continue;
    }
    Subtask* subtask = task->find_subtask("ServiceGroup", g->name());
    if (subtask == nullptr) continue;
    const s32 planned = online ? g->plan_online(options, subtask) : g->plan_offline(options, subtask);
    if (planned == 0) {
      task->set_error_message(online ? "Failed to schedule online of Service Group"
                                     : "Failed to schedule offline of Service Group");
      return false;
    }
  }
  return true;
}

bool Tessarine::create_subtasks(Task* task, bool ignore_unknown) {
  if (task == nullptr) return true;
  const bool is_start = task->get_type() != nullptr && strcmp(task->get_type(), "Start") == 0;
  for_each_member(this, [&](ServiceGroup* g) {
    if (ignore_unknown && g->is_unprobed()) {
      TZQ_LOG_DBG(DBG_RES, "Ignoring unprobed service group '%s'", g->name());
      TZQ_LOG_APP(SEV_INFO, 40281, "Ignoring unprobed service group '%s'", g->name());
      return;
    }
    Subtask* s = task->add_subtask("ServiceGroup", g->name(), g->name(), is_start ? "online" : "offline",
                                   g->get_cluster_type());
    if (s != nullptr && ignore_unknown) s->set_custom_flag("IgnoreUnknownTiers", 1);
    VirtualMachine* vm = static_cast<VirtualMachine*>(g->get_vm());
    if (vm == nullptr || !(is_start ? g->is_vm_start() : g->is_vm_stop())) return;
    Subtask* machine = task->find_subtask("VirtualMachine", vm->id());
    if (machine == nullptr) {
      machine = task->add_subtask("VirtualMachine", vm->name(), vm->id(), is_start ? "start" : "stop", vm->plat());
      if (machine != nullptr && !is_start) machine->set_custom_flag("VMSGRefCount", 1);
    } else if (!is_start) {
      machine->set_custom_flag("VMSGRefCount", machine->get_custom_flag("VMSGRefCount") + 1);
    }
  });
  return true;
}
