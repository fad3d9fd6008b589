// The handler of operations on Tessarines: the views, the start, stop and flush (turned back
// to the tool with the controller's address when another cluster controls the Tessarine),
// the answer to a global-group state request of a start, the acknowledgement of peer
// operations; the two questions the intake asks before the handler, and the sender of an
// operation to one named cluster.
#include <strings.h>

#include <cstring>

#include "lib/common/Cluster.h"
#include "lib/common/ServiceGroup.h"
#include "lib/common/TZQOperation.h"
#include "lib/common/Task.h"
#include "lib/common/Tessarine.h"
#include "lib/commoncmd/CommandClient.h"
#include "lib/commoncmd/HostConfig.h"
#include "lib/config/HXCErrorMsg.h"
#include "lib/primitives/Log.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/TZQMsgStruct.h"
#include "lib/primitives/VList.h"

namespace {

constexpr int kCat = HXC_MSG_CATEGORY;

// A null becomes an empty text here because passing null for a %s in the log and message formats
// is undefined.
const char* str(const char* s) { return s != nullptr ? s : ""; }

// The match is exact and minds letter case. A null type matches no word, so an operation without a
// type falls through to the 40228 answer at the end of process_operation.
bool is(const char* type, const char* word) { return type != nullptr && strcmp(type, word) == 0; }

// The acknowledgement of a peer's start, stop, flush or global-group state answer.
char* peer_ack() {
  TZQOperation* ack = TZQOperation::create("-ack", "ServiceGroup");
  // The text is made before the operation is destroyed and outlives it; it passes up to the
  // caller, who frees it with delete[].
  char* text = ack->to_JSON();
  TZQOperation::destroy_and_delete(ack);
  return text;
}

// The one name of a start, stop or flush; null when the operation names none or several.
const char* single_name(TZQOperation* op) {
  NVList* names = op->get_object_names();
  // Both an empty list and a list such as ["shop", "other"] give null, which start, stop and flush
  // turn into the 30067 answer.
  return names != nullptr && names->count() == 1 ? names->head()->name() : nullptr;
}

char* bad_parameters() {
  HXCErrorMsg err;
  err.format_err_msg(kCat, 30067, "Invalid request. Incorrect parameters");
  // With true the answer carries an "ExitCode" for the tool to read; the global-state answers pass
  // false and go out without one.
  return err.to_response_JSON(true);
}

// The name is shown as the request spelled it, since there is no Tessarine to take the registered
// spelling from.
char* unknown_tessarine(const char* verb, const char* name) {
  HXCErrorMsg err;
  err.format_err_msg(kCat, 40226, "Error invoking %s operation. Tessarine %s does not exist", verb, str(name));
  return err.to_response_JSON(true);
}

// The options of a stop or flush: "TZQName" first, then the operation's option words moved
// out of it, in order.
NVList* own_options(TZQOperation* op, const char* name) {
  NVList* options = new NVList();
  options->append("TZQName", const_cast<char*>(name), 1);
  NVList* given = op->get_operation_option();
  // Takes the head until the list is empty instead of stepping with next(), because unlink()
  // removes the element from the list being walked. A request with ["-force"] yields "TZQName",
  // "-force" and leaves the operation's own list empty.
  while (given != nullptr && given->head() != nullptr) {
    NVElem* e = given->head();
    e->unlink();
    options->attach_nvelem(e, e->ref(), e->name_ref());
  }
  return options;
}

// A view's text, also given to the command client's debug printer.
char* printed(const char* tag, char* view) {
  // Returns the same pointer it was given, so ownership of the view goes on to the caller; a null
  // view prints as empty and stays null.
  tzq_printf("<%s>\n%s\n</%s>\n", tag, str(view), tag);
  return view;
}

// The cluster UUID a sender stands for: a local login speaks for the local cluster.
const char* sender_uuid(const char* cluster_id) {
  // Another id is taken as a UUID and passed back unchanged, null included. "root" gives null when
  // the local cluster is not registered, and is_authorized then refuses the operations it checks
  // by membership.
  if (cluster_id != nullptr && strcmp(cluster_id, "root") == 0) {
    Cluster* local = Cluster::find_by_name(HostConfig::instance()->get_local_cluster_name());
    return local != nullptr ? local->get_uuid() : nullptr;
  }
  return cluster_id;
}

}  // namespace

// Picks the operation by its type word and returns a text the caller frees with delete[], or null
// for a null operation and for a global-state answer that has nothing to say. The views are
// answered to both tool and peer, but start, stop and flush are carried out for the tool alone:
// from a peer they get an acknowledgement and change nothing.
char* Tessarine::process_operation(TZQOperation* op, bool is_cli_op) {
  if (op == nullptr) return nullptr;
  const char* type = op->get_operation_type();
  NVList* names = op->get_object_names();
  if (is(type, "-display")) {
    return printed("get_display_JSON", get_display_JSON(names, op->get_operation_option()));
  }
  if (is(type, "-globalclus")) return printed("get_globalclus_JSON", get_globalclus_JSON(names));
  if (is(type, "-showplan")) return get_showplan_JSON(names);
  if (is(type, "-globalsgstate-ack")) {
    // The parameter decides, not a field of the operation: false ends in a log line and an
    // acknowledgement, true goes on to global_state_answer, which may start the Tessarine.
    if (!is_cli_op) {
      TZQ_LOG_APP(SEV_INFO, 40201, "Global state Ack Received");
      return peer_ack();
    }
    return global_state_answer(op);
  }
  if (is(type, "-grpdep")) return get_dependency_JSON(names);
  if (is(type, "-state")) return get_state_JSON(names);
  if (is(type, "-grpstate")) return get_grpstate_JSON(names, op->get_operation_option());
  if (is(type, "-start")) return is_cli_op ? start_operation(op) : peer_ack();
  if (is(type, "-stop")) return is_cli_op ? stop_operation(op) : peer_ack();
  if (is(type, "-value")) return get_value_JSON(op->get_objects());
  if (is(type, "-vminfo")) return vminfo_json(names, op->get_operation_option());
  if (is(type, "-flush")) return is_cli_op ? flush_operation(op) : peer_ack();
  // Reached by a type that matched no word above, such as "-online", and by a null type.
  HXCErrorMsg err;
  err.format_err_msg(kCat, 40228, "Invalid request. Operation type %s not found", str(type));
  return err.to_response_JSON(true);
}

namespace {

// What a start and a stop share before they are carried out here: the one named Tessarine,
// the sender logged, the configuration check and the redirect to another controller. The
// Tessarine when this cluster controls it; null with `*answer` set otherwise.
Tessarine* controlled_here(TZQOperation* op, bool is_start, char** answer) {
  const char* verb = is_start ? "start" : "stop";
  const char* name = single_name(op);
  if (name == nullptr) {
    *answer = bad_parameters();
    return nullptr;
  }
  Tessarine* t = Tessarine::find(name);
  if (t == nullptr) {
    *answer = unknown_tessarine(verb, name);
    return nullptr;
  }
  // The lookup accepts another letter case ("SHOP" finds "shop"), so from here on the registered
  // spelling goes into the logs, the redirect and the answers.
  name = t->name();
  if (op->get_source_cluster() != nullptr) {
    TZQ_LOG_APP(SEV_INFO, 40296, "Received Operation '%s' from cluster '%s'", str(op->get_operation_type()),
                op->get_source_cluster());
  }
  HXCErrorMsg err;
  // A refusal leaves its reason in err, and that becomes the answer. The check comes before the
  // redirect, so a bad configuration is refused here even when another cluster is the controller.
  if (!t->validate_config(err)) {
    TZQ_LOG_DBG(DBG_RES2, "Invalid configuration for tzq '%s'.", name);
    *answer = err.to_response_JSON(true);
    return nullptr;
  }
  const char* controller = t->get_controller_cluster();
  char* redirect = nullptr;
  // 1 means this cluster is the controller, 2 means the redirect text is ready for the tool, and
  // another value means the request could not be forwarded. The text is ours to free unless it
  // becomes the answer.
  const s32 where = Tessarine::redirect_operation_to_controller(op->get_operation_option(), controller, name,
                                                                op->get_task_context(), &redirect);
  if (where == 1) {
    delete[] redirect;
    return t;
  }
  const char* label = Tessarine::class_label();
  if (where == 2) {
    if (is_start) {
      TZQ_LOG_APP(SEV_INFO, 40267, "Forward request to start tessarine '%s' to controller '%s'.", name,
                  str(controller));
    } else {
      TZQ_LOG_APP(SEV_INFO, 40286, "Forward request to stop %s '%s' to controller '%s'.", label, name,
                  str(controller));
    }
    *answer = redirect;
    // The redirect text now belongs to the caller through the answer, so it is not deleted on this
    // path.
    return nullptr;
  }
  delete[] redirect;
  // The log names the controller that could not be reached with the request, while the tool gets
  // just the general failure. A Tessarine without a controller ends here: 40254 and 40269 for a
  // start, 40287 and 40270 for a stop.
  if (is_start) {
    TZQ_LOG_APP(SEV_ERR, 40254, "Failed to forward the request to start the tessarine '%s' to the controller '%s'.",
                name, str(controller));
    err.format_err_msg(kCat, 40269, "Failed to start Tessarine %s.", name);
  } else {
    TZQ_LOG_APP(SEV_ERR, 40287, "Failed to forward the request to stop the %s '%s' to the controller '%s'.", label,
                name, str(controller));
    err.format_err_msg(kCat, 40270, "Failed to stop Tessarine %s.", name);
  }
  *answer = err.to_response_JSON(true);
  return nullptr;
}

}  // namespace

char* Tessarine::start_operation(TZQOperation* op) {
  char* answer = nullptr;
  Tessarine* t = controlled_here(op, true, &answer);
  if (t == nullptr) return answer;
  const char* name = t->name();
  NVList* options = op->get_operation_option();
  NVList* own = nullptr;
  // Holds a list made here because the request had no options. It is kept apart from options so
  // that the end of the function frees this list and leaves the operation's own one alone.
  if (options == nullptr) options = own = new NVList();
  // Unlike own_options, this adds the name to the end of the operation's list in place, so the
  // list is changed for whoever reads it afterwards.
  options->append("TZQName", const_cast<char*>(name), 1);
  HXCErrorMsg err;
  Task* task = nullptr;
  // The groups of a cluster that was cut off a moment ago still show their last states: the
  // first start after the cut must already ask whether to go on without it.
  if (options == nullptr || options->inquire("-ignore") == nullptr) t->refresh_reachability();
  if (t->start_precheck(options, err)) {
    // A refusal of an earlier start leaves this flag at 1, and global_state_answer drops consents
    // while it is set. It must be cleared before this start goes further, or its own consent would
    // be ignored.
    t->set_global_flag = 0;
    // When this says no, task stays null and the tool gets whatever message was left in err, or
    // 40269 if there is none.
    if (t->checktzqdr(options, err, name)) {
      TZQ_LOG_APP(SEV_INFO, 40244, "Starting tessarine '%s'.", name);
      task = t->start(options, err, op->get_task_tag());
    }
  }
  // A message set by the steps above wins, be it a refusal such as 40609 or the success 40271 of a
  // Tessarine already online, which comes without a task. The general texts fill in when no step
  // wrote one.
  if (err.get_msg() == nullptr) {
    if (task != nullptr) {
      err.format_success_msg(kCat, 40288, "Start of %s %s initiated successfully with Task Id %s", class_label(),
                             name, str(task->get_task_id()));
    } else {
      err.format_err_msg(kCat, 40269, "Failed to start Tessarine %s.", name);
    }
  }
  delete own;
  return err.to_response_JSON(true);
}

char* Tessarine::stop_operation(TZQOperation* op) {
  char* answer = nullptr;
  Tessarine* t = controlled_here(op, false, &answer);
  if (t == nullptr) return answer;
  const char* name = t->name();
  // This empties the operation's option list, so it has to come after controlled_here, which hands
  // that same list to the redirect.
  NVList* options = own_options(op, name);
  TZQ_LOG_APP(SEV_INFO, 40245, "Stopping tessarine '%s'.", name);
  HXCErrorMsg err;
  // Brings the reachability of the clusters up to date before the stop judges the groups; with
  // "-ignore" this step is left out.
  if (options == nullptr || options->inquire("-ignore") == nullptr) t->refresh_reachability();
  Task* task = t->stop(options, err, op->get_task_tag());
  if (err.get_msg() == nullptr) {
    if (task != nullptr) {
      err.format_success_msg(kCat, 40227, "Stop of Tessarine %s initiated successfully with Task Id %s", name,
                             str(task->get_task_id()));
    } else {
      err.format_err_msg(kCat, 40270, "Failed to stop Tessarine %s.", name);
    }
  }
  delete options;
  return err.to_response_JSON(true);
}

// A flush has no controller check and no redirect: it runs on the cluster that received it,
// whichever cluster controls the Tessarine. Nothing is read back from flush(), so once the name is
// found the answer is success.
char* Tessarine::flush_operation(TZQOperation* op) {
  const char* name = single_name(op);
  if (name == nullptr) return bad_parameters();
  Tessarine* t = find(name);
  if (t == nullptr) return unknown_tessarine("flush", name);
  name = t->name();
  if (op->get_source_cluster() != nullptr) {
    TZQ_LOG_APP(SEV_INFO, 40296, "Received Operation '%s' from cluster '%s'", str(op->get_operation_type()),
                op->get_source_cluster());
  }
  NVList* options = own_options(op, name);
  TZQ_LOG_APP(SEV_INFO, 40264, "Initiating Flush of tessarine '%s'.", name);
  t->flush(options);
  delete options;
  HXCErrorMsg err;
  err.format_success_msg(kCat, 40261, "Flush of tessarine %s initiated successfully", name);
  return err.to_response_JSON(true);
}

char* Tessarine::global_state_answer(TZQOperation* op) {
  TZQ_LOG_APP(SEV_INFO, 40201, "Global state Ack Received");
  // Just 0 counts as consent; other values, this starting -1 included, take the refusal path
  // below.
  s32 state = -1;
  const char* name = check_tzq_online(op->get_objects(), state);
  TZQ_LOG_APP(SEV_INFO, 40202, "Global service group state=%d\n", state);
  Tessarine* t = find(name);
  if (t == nullptr) return nullptr;
  name = t->name();
  // Called before the state is judged, so it runs for a refusal too, although its count matters
  // just for a consent.
  const s32 awaited = t->probed_globalsg();
  HXCErrorMsg err;
  if (state != 0) {
    TZQ_LOG_APP(SEV_ERR, 40265,
                "Global service group cannot be brought online as  service group is online on remote cluster");
    TZQ_LOG_APP(SEV_ERR, 40266, "Tessarine %s cannot be started as global service group cannot be brought online",
                name);
    err.format_err_msg(kCat, 40224, "Global Group cannot be online as Service group is online in the remote cluster");
    // Remembers the refusal, so a consent that arrives later for the same start is dropped below.
    // The next start_operation that passes its precheck clears it.
    t->set_global_flag = 1;
    return err.to_response_JSON(false);
  }
  if (t->set_global_flag != 0) return nullptr;
  // Other global groups have yet to answer; the start is left to the answer that brings this count
  // down to 0.
  if (awaited > 0) {
    TZQ_LOG_APP(SEV_INFO, 40204, "Global Service Status waited for other service group");
    return nullptr;
  }
  TZQ_LOG_APP(SEV_INFO, 40253, "Forward request to start tessarine '%s'. Global service group state '%d'.", name,
              state);
  // The tool's request was checked when it came in, so this goes straight to start() with the
  // options the answer carried and with no task tag.
  Task* task = t->start(op->get_operation_option(), err, nullptr);
  if (err.get_msg() == nullptr) {
    if (task != nullptr) {
      err.format_success_msg(kCat, 40288, "Start of %s %s initiated successfully with Task Id %s", class_label(),
                             name, str(task->get_task_id()));
    } else {
      err.format_err_msg(kCat, 40269, "Failed to start Tessarine %s.", name);
    }
  }
  return err.to_response_JSON(false);
}

// True means "pass it on to the handler", not that the Tessarine exists. False comes in one case:
// a tool's start or stop that names exactly one Tessarine which is not registered.
bool Tessarine::is_exist(TZQOperation* op, bool is_cli_op) {
  if (op == nullptr || !is_cli_op) return true;
  const char* type = op->get_operation_type();
  if (!is(type, "-start") && !is(type, "-stop")) return true;
  // A count of names other than one is the handler's to refuse.
  const char* name = single_name(op);
  return name == nullptr || find(name) != nullptr;
}

// Asks whether the sender's cluster has a stake in the Tessarine. A start, a stop and a peer's
// flush need a cluster that holds at least one member group; a global-state answer needs the
// remote cluster of a global member; other types pass unchecked.
bool Tessarine::is_authorized(TZQOperation* op, bool is_cli_op, const char* cluster_id) {
  if (op == nullptr) return true;
  const char* type = op->get_operation_type();
  const char* uuid = sender_uuid(cluster_id);
  if (is(type, "-globalsgstate-ack")) {
    // Only the remote cluster of one of the Tessarine's global groups answers for them.
    s32 state = -1;
    Tessarine* t = find(check_tzq_online(op->get_objects(), state));
    if (t == nullptr) return true;
    // Groups record their remote cluster by name, so the sender's UUID is first resolved to a
    // registered cluster and the names are compared.
    Cluster* sender = uuid != nullptr ? Cluster::find(uuid) : nullptr;
    if (sender == nullptr || sender->name() == nullptr) return false;
    NVList* members = t->get_service_group_list();
    for (NVElem* e = members != nullptr ? members->head() : nullptr; e != nullptr; e = e->next()) {
      ServiceGroup* g = ServiceGroup::find(e->name());
      if (g != nullptr && g->get_global_flag() == 1 && g->get_remote_cluster_name() != nullptr &&
          strcmp(g->get_remote_cluster_name(), sender->name()) == 0) {
        return true;
      }
    }
    return false;
  }
  const bool checked = is(type, "-start") || is(type, "-stop") || (!is_cli_op && is(type, "-flush"));
  if (!checked) return true;
  NVList* names = op->get_object_names();
  // Passing here lets the handler give a tool its 30067 answer instead of an authorization
  // refusal.
  if (names == nullptr || names->count() != 1) return true;
  Tessarine* t = find(names->head()->name());
  if (t == nullptr || uuid == nullptr) return false;
  NVList* members = t->get_service_group_list();
  for (NVElem* e = members != nullptr ? members->head() : nullptr; e != nullptr; e = e->next()) {
    ServiceGroup* g = ServiceGroup::find(e->name());
    // Here the comparison is by UUID, reached through the name of the cluster that holds the
    // group. Members whose group or cluster is not registered are passed over, and one match is
    // enough.
    Cluster* c = g != nullptr ? Cluster::find_by_name(g->cluster_name()) : nullptr;
    if (c != nullptr && c->get_uuid() != nullptr && strcmp(c->get_uuid(), uuid) == 0) return true;
  }
  return false;
}

bool Tessarine::dispatch_to_cluster(TZQOperation* op, const char* cluster_name, const char* object_name) {
  Cluster* c = Cluster::find_by_name(cluster_name);
  // Checked before the operation is touched, so a failed call leaves it as it was.
  if (c == nullptr || op == nullptr) {
    TZQ_LOG_DBG(DBG_RES2, "Internal error: cannot send an operation of %s '%s' to cluster '%s'.", class_label(),
                str(name()), str(cluster_name));
    return false;
  }
  HostConfig* hc = HostConfig::instance();
  // These calls write into the caller's operation, which keeps its new source and the added name
  // after the send. It still belongs to the caller, who destroys it.
  op->set_source_cluster(hc->get_local_cluster_name());
  op->set_source_system(hc->get_host_name());
  op->set_source_version();
  if (object_name != nullptr) op->add_object_name(object_name);
  char* text = op->to_JSON();
  if (text == nullptr) return false;
  TZQMsgStruct msg(text, false);
  return Cluster::post(&msg, c->get_uuid());
}
