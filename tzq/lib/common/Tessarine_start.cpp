// The controller's side of a Tessarine's start and stop: the checks made before a task is
// created, the task with its reachability prechecks, the subtasks of every member group (and
// of every virtual machine that starts or stops with them) handed to the groups' planning,
// and the small rules other classes ask of a Tessarine (its state, whether a group may go
// offline inside it, the end of its task, the global-group checks).
#include <strings.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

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

// Category passed along with the message number whenever a text is put into an HXCErrorMsg.
constexpr int kCat = HXC_MSG_CATEGORY;

// Lets a null name go into a %s argument or a std::string, where a null pointer would be undefined
// behaviour; it prints as nothing.
const char* str(const char* s) { return s != nullptr ? s : ""; }

// Tests presence alone: an option stored with the value 0 still counts as given. A null list means
// no options.
bool has_option(const NVList* options, const char* word) {
  return options != nullptr && options->inquire(word) != nullptr;
}

// Each registered member in member order; a name the registry does not hold is logged once
// and passed over.
template <class F>
void for_each_member(const Tessarine* tzq, F&& f) {
  // The walk has no early exit, so a callback that wants to stop early has to keep its own flag,
  // as validate_config() does. The next element is read after f returns, so f must not remove the
  // current member from the list.
  NVList* members = tzq->get_service_group_list();
  for (NVElem* e = members != nullptr ? members->head() : nullptr; e != nullptr; e = e->next()) {
    ServiceGroup* g = ServiceGroup::find(e->name());
    if (g == nullptr) {
      TZQ_LOG_APP(SEV_ERR, 40621, "Internal error: member [%s] of tessarine [%s] is not registered",
                  e->name(), str(tzq->name()));
      continue;
    }
    f(g);
  }
}

// Gives one word even if several bits are set, with offline tested first. The attention bit is not
// reported here; report_state() adds it to the text itself. A state with none of the four bits
// gives an empty word.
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
  // The comma goes in front of each name but the first, so clusters a and b give "a,b" and a
  // single cluster gives "a"; the full stop is added at the end.
  bool first = true;
  for (NVElem* e = clusters->head(); e != nullptr; e = e->next()) {
    if (!first) text += ",";
    text += e->name();
    first = false;
  }
  return text + ".";
}

}  // namespace

// These are the numbers launch_task() stores as the operation in progress: 1 for a stop, 2 for a
// start. Any other number, 0 included, reads as "none".
const char* Tessarine::operation_word(s32 operation) {
  if (operation == 1) return "offline";
  if (operation == 2) return "online";
  return "none";
}

// Tells whether the state has reached what the operation aims at. It tests single bits, so a
// tessarine that is online with the attention bit also set still completes operation 2. With no
// operation (0) there is nothing to wait for; an unknown number is not complete.
bool Tessarine::state_change_complete(s32 operation, s32 state) {
  if (operation == 0) return true;
  if (operation == 1) return (state & tzq_offline) != 0;
  if (operation == 2) return (state & tzq_online) != 0;
  return false;
}

// Derives the tessarine's state from its members' states, stores it and logs a change. The result
// says whether the attribute was stored, not whether the state changed.
bool Tessarine::report_state() {
  // Taken before the new state is stored, so that the comparison at the end can keep an unchanged
  // state out of the log.
  const s32 before = get_state();
  s32 groups = 0, faulted = 0, online = 0, partial = 0, unknown = 0;
  for_each_member(this, [&](ServiceGroup* g) {
    ++groups;
    const s32 s = g->get_state();
    // The cases match a state that is exactly one value. A combined state falls to the default,
    // where it can raise several counters: an online member that is also faulted counts as online
    // and as faulted.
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
  // Offline is what remains if no test below applies. One unknown member outweighs the rest;
  // online needs all the members; otherwise a single online or partial member makes the whole
  // partial.
  s32 state = tzq_offline;
  if (unknown > 0) {
    state = tzq_unknown;
  } else if (online == groups) {
    state = tzq_online;
  } else if (online > 0 || partial > 0) {
    state = tzq_partial;
  }
  // Attention is added to the state and does not replace it. With three members, one online, one
  // online and faulted, one offline, the counts are online 2 and faulted 1 of 3, which gives
  // partial plus attention, logged as "partial + attn."
  if (faulted > 0) state |= tzq_attn;
  const bool stored = set_attribute("AvailabilityStatus", state);
  // While destroy_objects is set the change is stored but not logged.
  if (!destroy_objects && state != before) {
    TZQ_LOG_APP(SEV_INFO, 40222, "The tessarine '%s' state is %s%s", str(name()), state_word(state),
                (state & tzq_attn) != 0 ? " + attn." : ".");
  }
  return stored;
}

// A group may go offline when no parent that belongs to this same tessarine is still up. Parents
// outside the tessarine do not hold it back, and neither do parents already offline. With
// ignore_unknown an unprobed parent is passed over too.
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
    // The walk goes on after a blocking parent, so the remaining unprobed parents are still logged
    // and the list is still released below.
    result = false;
  }
  // The dependency list is handed over to this method, which must delete it; the parents found
  // through it are left alone.
  delete parents;
  return result;
}

void Tessarine::task_end(BusinessObject* task) {
  (void)task;
  // Back to 0, which start() and stop() need before they accept a new operation.
  set_operation_in_progress(0);
  clear_in_progress_task();
}

// Refuses a tessarine that holds both a global group and the group of the same name on its remote
// cluster. The reason goes to the log and into err.
bool Tessarine::validate_config(HXCErrorMsg& err) {
  bool ok = true;
  for_each_member(this, [&](ServiceGroup* g) {
    // for_each_member() cannot be stopped, so once one pair is found the remaining members are
    // passed over here, and err holds the first pair found.
    if (!ok || g->get_global_flag() != 1) return;
    const char* remote = g->get_remote_cluster_name();
    if (remote == nullptr) {
      TZQ_LOG_APP(SEV_INFO, 40620, "Failed to find remote cluster name of global service group '%s'.",
                  str(g->group_name()));
      // A missing remote cluster name is logged but does not fail the check, as no counterpart can
      // be looked up without it.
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

// Checks in the order frozen, enabled, probed, and ends at the first that fails. A frozen or
// disabled tessarine is explained in the log alone; err is filled only if unprobed groups come
// with clusters of unknown state.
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
    // Unprobed groups stop the start unless -ignore is given, in which case the check passes with
    // a log entry.
    if (!has_option(options, "-ignore")) {
      TZQ_LOG_APP(SEV_ERR, 40257,
                  "Cannot start tessarine '%s'. Some service groups in the tessarine are not fully probed.",
                  str(name()));
      NVList* clusters = get_unknown_clusters();
      if (clusters->count() > 0) {
        // The finished text is passed as an argument to "%s" and not as the format, so a percent
        // sign in a name is not taken for a conversion.
        err.format_err_msg(kCat, 40609, "%s", unreachable_text("start", name(), clusters).c_str());
        err.set_exit_code(2);
      }
      // The list of unknown clusters belongs to this caller, empty or not.
      delete clusters;
      return false;
    }
    TZQ_LOG_APP(SEV_INFO, 40280, "Ignoring one or more unprobed service groups.");
  }
  return true;
}

// Decides whether global groups allow a start here. If all members are global the answer is yes,
// with a -switch option added; otherwise each probed global group must pass the tests below.
// Because options is a reference, a list created here comes back to the caller through its own
// pointer.
bool Tessarine::checktzqdr(NVList*& options, HXCErrorMsg& err, const char* tzq_name) {
  const char* label = class_label();
  bool all_global = true;
  // Stays true when no member was visited, so a tessarine without registered members takes the
  // all-global path.
  for_each_member(this, [&](ServiceGroup* g) { all_global = all_global && g->get_global_flag() == 1; });
  if (all_global) {
    TZQ_LOG_APP(SEV_INFO, 40212,
                "All Service Groups are Global in %s %s. All global groups in remote cluster will be "
                "taken offline. Start %s.",
                label, str(tzq_name), label);
    if (options == nullptr) options = new NVList();
    // A -switch given by the caller keeps its value; 0 is written only if there was none. Since
    // has_option() looks at presence alone, the added 0 still makes start_subtasks() see the
    // option.
    if (options->inquire("-switch") == nullptr) options->append("-switch", static_cast<s32>(0));
    return true;
  }
  bool result = true;
  for_each_member(this, [&](ServiceGroup* g) {
    if (g->get_global_flag() == 0 || g->is_unprobed()) return;
    const char* remote = str(g->get_remote_cluster_name());
    // The order matters: local authority settles the matter, then an unreachable remote cluster,
    // and only for a reachable one is the remote group state consulted. Offline (0) and faulted
    // (3) there let the start go on.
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
      // The other members are still examined, so the log names each blocking group and not just
      // the first.
      result = false;
    }
  });
  return result;
}

// Picks the state and the tessarine name out of a list of objects with attributes. The state comes
// back through the parameter: -1 for a null list, the caller's own value if no GSTATE entry is
// found. The name is null if none is found.
const char* Tessarine::check_tzq_online(VList* objects, s32& state) {
  if (objects == nullptr) {
    state = -1;
    return nullptr;
  }
  const char* found = nullptr;
  // Handles one attribute, a list with AttributeName and Value entries. An entry lacking either,
  // or with a value of an unexpected type, is passed over. A later match replaces an earlier one,
  // so the last in the list wins.
  auto take = [&](NVList* attribute) {
    NVElem* n = attribute->inquire("AttributeName");
    NVElem* v = attribute->inquire("Value");
    if (n == nullptr || v == nullptr || n->vtype() != VTYPE_STR) return;
    if (strcmp(n->getstr(), "GSTATE") == 0 && v->vtype() == VTYPE_S32) state = v->gets32();
    // The pointer is passed on as getstr() gave it, with no copy made here.
    if (strcmp(n->getstr(), "TzqName") == 0 && v->vtype() == VTYPE_STR) found = v->getstr();
  };
  for (VElem* o = objects->head(); o != nullptr; o = o->next()) {
    if (o->vtype() != VTYPE_NVLIST) continue;
    NVElem* attrs = o->getnvlist()->inquire("Attributes");
    if (attrs == nullptr) continue;
    // The attributes may come as a plain list or as a name-value list; both shapes lead to the
    // same handling.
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

// Makes the checks that need no task, then leaves the rest to launch_task(). Frozen, disabled and
// unprobed are tested in start_precheck(), not here. A null result does not always mean failure:
// for a tessarine already online, err carries a success message.
Task* Tessarine::start(NVList* options, HXCErrorMsg& err, const char* tag) {
  const char* label = class_label();
  const char* controller = get_controller_cluster();
  if (controller == nullptr) {
    TZQ_LOG_APP(SEV_ERR, 40252, "Cannot start tessarine '%s'. Controller not set.", str(name()));
    return nullptr;
  }
  const char* local = HostConfig::instance()->get_local_cluster_name();
  // Only the controller cluster may run the operation. An unknown local name counts as not being
  // the controller, and the comparison ignores case.
  if (local == nullptr || strcasecmp(controller, local) != 0) {
    TZQ_LOG_APP(SEV_WARN, 40605, "Cannot start %s '%s'. %s '%s' is not the Controller.", label, str(name()),
                "cluster", str(local));
    return nullptr;
  }
  static const char kBusy[] =
      "Another '%s' operation is already in progress on the %s '%s'. Flush previous operations before "
      "retrying this operation.";
  if (get_operation_in_progress() != 0) {
    const char* word = operation_word(get_operation_in_progress());
    TZQ_LOG_APP(SEV_ERR, 40289, kBusy, word, label, str(name()));
    err.format_err_msg(kCat, 40289, kBusy, word, label, str(name()));
    return nullptr;
  }
  if ((get_state() & tzq_online) != 0) {
    TZQ_LOG_APP(SEV_INFO, 40271, "Tessarine '%s' is already online.", str(name()));
    err.format_success_msg(kCat, 40271, "Tessarine '%s' is already online.", str(name()));
    return nullptr;
  }
  return launch_task(TZQ_OPERATION_START, options, err, tag);
}

// Like start(), but with the frozen, enabled and probed checks built in. A null result with a
// success message in err means the tessarine was already offline.
Task* Tessarine::stop(NVList* options, HXCErrorMsg& err, const char* tag) {
  const char* label = class_label();
  const char* controller = get_controller_cluster();
  if (controller == nullptr) {
    TZQ_LOG_APP(SEV_ERR, 40246, "Cannot stop tessarine '%s'. Controller not set.", str(name()));
    return nullptr;
  }
  const char* local = HostConfig::instance()->get_local_cluster_name();
  if (local == nullptr || strcasecmp(controller, local) != 0) {
    TZQ_LOG_APP(SEV_WARN, 40606, "Cannot stop %s '%s'. %s '%s' is not the Controller.", label, str(name()),
                "cluster", str(local));
    return nullptr;
  }
  if (is_frozen()) {
    TZQ_LOG_APP(SEV_ERR, 40248, "Cannot stop tessarine '%s'. The tessarine is frozen.", str(name()));
    return nullptr;
  }
  if (!is_enabled()) {
    TZQ_LOG_APP(SEV_ERR, 40249, "Cannot stop tessarine '%s'. The tessarine is not enabled.", str(name()));
    return nullptr;
  }
  const bool ignore = has_option(options, "-ignore");
  if (ignore) TZQ_LOG_APP(SEV_INFO, 40282, "Ignoring any unprobed service groups.");
  if (is_unprobed()) {
    if (!ignore) {
      TZQ_LOG_APP(SEV_ERR, 40250,
                  "Cannot stop tessarine '%s'. Some service groups in the tessarine are not fully probed.",
                  str(name()));
      NVList* clusters = get_unknown_clusters();
      if (clusters->count() > 0) {
        err.format_err_msg(kCat, 40610, "%s", unreachable_text("stop", name(), clusters).c_str());
        err.set_exit_code(2);
      }
      delete clusters;
      return nullptr;
    }
    TZQ_LOG_APP(SEV_INFO, 40280, "Ignoring one or more unprobed service groups.");
  }
  const s32 busy = get_operation_in_progress();
  // With -force a stop may follow a stop still in progress (1), but not a start (2): busy 2 is
  // refused with or without -force. This comes before the offline test, so a busy tessarine is
  // reported as busy even if it is offline already.
  if (busy != 0 && !(busy == 1 && has_option(options, "-force"))) {
    static const char kBusy[] =
        "Another '%s' operation is already in progress on the %s '%s'. Flush previous operations before "
        "retrying this operation.";
    TZQ_LOG_APP(SEV_ERR, 40289, kBusy, operation_word(busy), label, str(name()));
    err.format_err_msg(kCat, 40289, kBusy, operation_word(busy), label, str(name()));
    return nullptr;
  }
  if ((get_state() & tzq_offline) != 0) {
    TZQ_LOG_APP(SEV_INFO, 40272, "Tessarine '%s' is already offline.", str(name()));
    err.format_success_msg(kCat, 40272, "Tessarine '%s' is already offline.", str(name()));
    return nullptr;
  }
  return launch_task(TZQ_OPERATION_STOP, options, err, tag);
}

// Creates the task, marks the operation and sets the task going, through the prechecks or
// directly. Returns the task, or null with the reason in err after undoing its own changes. The
// returned task must not be deleted by the caller, since it sits in the task list.
Task* Tessarine::launch_task(tzq_operation_type type, NVList* options, HXCErrorMsg& err, const char* tag) {
  const char* label = class_label();
  const bool is_start = type == TZQ_OPERATION_START;
  const char* word = is_start ? "Start" : "Stop";
  static const char kNoTask[] =
      "Failed to create task for %s operation on %s %s. Flush previous operations before retrying this "
      "operation.";
  Task* task = Task::create("Tessarine", name(), word, tag, get_task_timeout());
  // A full list would lose its oldest task to the new one; that task is kept aside until the
  // new one is launched, so that a task given up leaves the list as it was.
  NVElem* oldest = nullptr;
  if (task != nullptr && get_in_progress_task_id() == nullptr && tasks != nullptr &&
      tasks->count() >= kMaxTasks) {
    oldest = tasks->head();
    // Once unlinked, the element belongs to this method, so each way out below must either delete
    // it or put it back.
    oldest->unlink();
  }
  if (task == nullptr || !add_task(task->get_task_id(), task)) {
    if (oldest != nullptr) restore_oldest_task(oldest);
    TZQ_LOG_APP(SEV_ERR, 40290, kNoTask, word, label, str(name()));
    err.format_err_msg(kCat, 40290, kNoTask, word, label, str(name()));
    // A task the list did not accept is still owned here. Deleting null is harmless, which covers
    // the case where none was created.
    delete task;
    return nullptr;
  }
  // Usually 0, but 1 when stop() was let through by -force over an earlier stop; a failed launch
  // has to return to that value.
  const s32 old_operation = get_operation_in_progress();
  if (is_start) {
    TZQ_LOG_APP(SEV_INFO, 40285, "Task %s created for start operation on  %s %s", task->get_task_id(), label,
                str(name()));
    task->add_progress_message("Attempting to start Tessarine: <b>%s</b>", str(name()));
    // The same numbers that operation_word() and state_change_complete() read: 2 for online here,
    // 1 for offline below.
    set_operation_in_progress(2);
    if (has_option(options, "-ignore")) TZQ_LOG_APP(SEV_INFO, 40282, "Ignoring any unprobed service groups.");
  } else {
    TZQ_LOG_APP(SEV_INFO, 40612, "Task %s created for stop operation on  tessarine %s", task->get_task_id(),
                str(name()));
    task->add_progress_message("Attempting to stop Tessarine: <b>%s</b>", str(name()));
    set_operation_in_progress(1);
  }
  // The prechecks need both a preferred and a backup controller. If either is not set, the task is
  // started at once.
  if (get_preferred_controller() == nullptr || get_backup_controller() == nullptr) {
    // The new task stays from here on, so the one kept aside is dropped for good; null if the list
    // was not full.
    delete oldest;
    TZQ_LOG_DBG(DBG_RES2, "Skipping reachability prechecks for %s '%s'.", label, str(name()));
    initiate_inprogress_task(options);
    return task;
  }
  if (initiate_prechecks(type, options)) {
    delete oldest;
    return task;
  }
  static const char kNoPrechecks[] = "Failed to initiate prechecks for %s operation on %s '%s'.";
  TZQ_LOG_APP(SEV_ERR, 40297, kNoPrechecks, word, label, str(name()));
  err.format_err_msg(kCat, 40297, kNoPrechecks, word, label, str(name()));
  // Given up: the task leaves the list (and with it its time-out job), nothing is in
  // progress any more and the operation word is what it was.
  clear_in_progress_task();
  // The new task is taken to be the last element. The in-progress task is cleared before this, so
  // that it does not go on referring to a deleted task.
  delete tasks->tail();
  if (oldest != nullptr) restore_oldest_task(oldest);
  set_operation_in_progress(old_operation);
  return nullptr;
}

// Undoes the unlink in launch_task(). An empty list has no head to insert at, so the element is
// attached to the list itself.
void Tessarine::restore_oldest_task(NVElem* oldest) {
  if (tasks->head() != nullptr) {
    tasks->head()->insert(oldest);
  } else {
    tasks->attach_nvelem(oldest, oldest->ref(), oldest->name_ref());
  }
}

bool Tessarine::initiate_prechecks(const char* operation_type, NVList* options) {
  // Stands for neither operation. A null or unknown word leaves it as it is, and the other
  // overload then logs the unsupported value and returns false.
  tzq_operation_type type = static_cast<tzq_operation_type>(-1);
  if (operation_type != nullptr) {
    if (strcasecmp(operation_type, "start") == 0) type = TZQ_OPERATION_START;
    if (strcasecmp(operation_type, "stop") == 0) type = TZQ_OPERATION_STOP;
  }
  return initiate_prechecks(type, options);
}

// Asks the clusters of the members whether they can be reached and schedules the job that checks
// the answers. True means the queries are under way, not that the clusters were reached.
bool Tessarine::initiate_prechecks(tzq_operation_type type, NVList* options) {
  const char* label = class_label();
  TZQ_LOG_DBG(DBG_RES2, "Initiating prechecks for '%s' '%s'.", label, str(name()));
  if (type != TZQ_OPERATION_START && type != TZQ_OPERATION_STOP) {
    TZQ_LOG_APP(SEV_ERR, 40298, "Unsupported operation '%d' for %s '%s'. Please contact Korvane support.",
                static_cast<int>(type), label, str(name()));
    return false;
  }
  Task* task = static_cast<Task*>(get_in_progress_task());
  // The in-progress task must already exist and be in its precheck state, so this has to run after
  // the task was added to the list.
  if (task == nullptr || task->get_state() != TASK_PRECHECKS_IN_PROGRESS) return false;
  TZQ_LOG_APP(SEV_INFO, 40299, "Initiating reachability prechecks for %s operation on %s '%s' (Task '%s')",
              type == TZQ_OPERATION_START ? "start" : "stop", label, str(name()), str(task->get_task_id()));
  // The task gets a deep copy, so it does not depend on the caller's list staying alive.
  if (options != nullptr) task->set_operation_options(options->deep_dup());
  const char* controller = get_controller_cluster();
  for_each_member(this, [&](ServiceGroup* g) {
    // Members on the controller's own cluster need no query. With the controller on c1 and members
    // on c1, c2 and c3, the pending clusters are c2 and c3.
    if (controller != nullptr && g->cluster_name() != nullptr && strcmp(controller, g->cluster_name()) != 0) {
      task->add_pending_cluster(g->cluster_name(), false);
    }
  });
  bool vm_tier = false;
  NVList* pending = task->get_pending_cluster_list();
  for (NVElem* e = pending != nullptr ? pending->head() : nullptr; e != nullptr; e = e->next()) {
    Cluster* c = Cluster::find_by_name(e->name());
    // A cluster that is not registered gets no query, but it is not taken off the pending list
    // here.
    if (c == nullptr) continue;
    c->send_reachability_query(name());
    if (c->get_vm() != nullptr) {
      send_vm_status_request(c);
      vm_tier = true;
    }
  }
  // Added even if no cluster is pending. The flag says whether at least one queried cluster has a
  // virtual machine, whose status was then requested as well.
  add_job_for_tiers_reachability_check(vm_tier);
  return true;
}

// Second half of a start: creates the subtasks for the in-progress task and has the groups plan
// them. False if there is no such task or a group could not be planned.
bool Tessarine::start_subtasks(NVList* options) {
  Task* task = static_cast<Task*>(get_in_progress_task());
  if (task == nullptr) return false;
  const bool ignore = has_option(options, "-ignore");
  if (ignore) TZQ_LOG_APP(SEV_INFO, 40282, "Ignoring any unprobed service groups.");
  TZQ_LOG_DBG(DBG_RES2, "Initiating subtasks for '%s' '%s'.", class_label(), str(name()));
  // Carries the option over to the task's own options, creating that list if needed. A -switch
  // already there, for instance copied in by initiate_prechecks(), keeps its value; otherwise 1 is
  // written.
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

// Counterpart of start_subtasks() for a stop, without the -switch handling.
bool Tessarine::stop_subtasks(NVList* options) {
  Task* task = static_cast<Task*>(get_in_progress_task());
  if (task == nullptr) return false;
  const bool ignore = has_option(options, "-ignore");
  if (ignore) TZQ_LOG_APP(SEV_INFO, 40282, "Ignoring any unprobed service groups.");
  TZQ_LOG_DBG(DBG_RES2, "Initiating subtasks for '%s' '%s'.", class_label(), str(name()));
  return plan_members(task, options, ignore, false);
}

namespace {

// The subtasks of every member (table of the start and stop), in member order; each member
// with the subtask it got (none for an unprobed group left out) goes to `made` when given.
void make_subtasks(Tessarine* tzq, Task* task, bool ignore_unknown,
                   std::vector<std::pair<ServiceGroup*, Subtask*>>* made) {
  // Matches the word launch_task() gives to Task::create(), case included; any other type, or
  // none, is treated as a stop.
  const bool is_start = task->get_type() != nullptr && strcmp(task->get_type(), "Start") == 0;
  for_each_member(tzq, [&](ServiceGroup* g) {
    if (ignore_unknown && g->is_unprobed()) {
      TZQ_LOG_DBG(DBG_RES, "Ignoring unprobed service group '%s'", g->name());
      TZQ_LOG_APP(SEV_INFO, 40281, "Ignoring unprobed service group '%s'", g->name());
      // Recorded on the task as skipped. The return below also leaves out its virtual machine,
      // unless another member brings that in.
      task->add_skipped_tier(g->name());
      if (made != nullptr) made->emplace_back(g, nullptr);
      return;
    }
    Subtask* s = task->add_subtask("ServiceGroup", g->name(), g->name(), is_start ? "online" : "offline",
                                   g->get_cluster_type());
    if (s != nullptr && ignore_unknown) s->set_custom_flag("IgnoreUnknownTiers", 1);
    if (made != nullptr) made->emplace_back(g, s);
    VirtualMachine* vm = static_cast<VirtualMachine*>(g->get_vm());
    // The machine takes part only if the group is set to start or stop it along with itself.
    if (vm == nullptr || !(is_start ? g->is_vm_start() : g->is_vm_stop())) return;
    // Looked up by id, so several groups on one machine share a single machine subtask.
    Subtask* machine = task->find_subtask("VirtualMachine", vm->id());
    if (machine == nullptr) {
      machine = task->add_subtask("VirtualMachine", vm->name(), vm->id(), is_start ? "start" : "stop", vm->plat());
      // Counts the groups that stop together with the machine. Three such groups on one machine
      // give 1 when the subtask is created, then 2 and 3. A start keeps no count.
      if (machine != nullptr && !is_start) machine->set_custom_flag("VMSGRefCount", 1);
    } else if (!is_start) {
      machine->set_custom_flag("VMSGRefCount", machine->get_custom_flag("VMSGRefCount") + 1);
    }
  });
}

}  // namespace

bool Tessarine::plan_members(Task* task, NVList* options, bool ignore, bool online) {
  // Each member with its subtask as they were made: one walk of the members, no search of
  // the task's lists. A subtask leaves its task only with the task's end (all of them) or,
  // for the group being planned, through that group's own planning.
  std::vector<std::pair<ServiceGroup*, Subtask*>> made;
  // All subtasks are made before the first group is planned, so planning finds the task with its
  // full set.
  make_subtasks(this, task, ignore, &made);
  for (const auto& [g, subtask] : made) {
    // An ended task has no planned subtask left for the later groups.
    if (task->is_finished()) break;
    // Null for a member left out as unprobed, or if the task gave no subtask; neither can be
    // planned.
    if (subtask == nullptr) continue;
    const s32 planned = online ? g->plan_online(options, subtask) : g->plan_offline(options, subtask);
    // A result of 0 is a failure. The walk ends there, and groups planned before it are not undone
    // here.
    if (planned == 0) {
      task->set_error_message(online ? "Failed to schedule online of Service Group"
                                     : "Failed to schedule offline of Service Group");
      return false;
    }
  }
  // A task whose subtasks all ended during the planning, or that has none (every member
  // left out), is done now: no later report would count it.
  task->complete_if_counted();
  return true;
}

// Creates the subtasks without planning them. A null task is accepted: nothing is made and the
// result is still true.
bool Tessarine::create_subtasks(Task* task, bool ignore_unknown) {
  if (task != nullptr) make_subtasks(this, task, ignore_unknown, nullptr);
  return true;
}
