// The operations of object type "ServiceGroup": the views the tools ask for, the state
// reports of the clusters, the initiations of online, offline and clear that controllers ask
// of a group's own cluster, the global-group exchange and the child actions. Each goes to the
// code that does the work; what is here is the dispatch, the arguments each operation hands
// on, who may ask for it, and the answers.
#include <strings.h>

#include <cstring>
#include <string>

#include "lib/common/ServiceGroup.h"
#include "lib/common/Task.h"
#include "lib/common/TZQOperation.h"
#include "lib/common/Views.h"
#include "lib/commoncmd/HostConfig.h"
#include "lib/config/HXCErrorMsg.h"
#include "lib/primitives/HXCString.h"
#include "lib/primitives/Log.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/VList.h"

namespace {

constexpr int kCat = HXC_MSG_CATEGORY;

using Initiation = s32 (ServiceGroup::*)(NVList*, Subtask*);

const char* local_name() { return HostConfig::instance()->get_local_cluster_name(); }
const char* str(const char* s) { return s != nullptr ? s : ""; }

char* initiated(int number, const char* fmt, const char* group) {
  HXCErrorMsg msg;
  msg.format_success_msg(kCat, number, fmt, group);
  return msg.to_response_JSON(true);
}

char* ack() {
  TZQOperation* op = TZQOperation::create("-ack", "ServiceGroup");
  char* text = op->to_JSON();
  TZQOperation::destroy_and_delete(op);
  return text;
}

// "-online", "-offline" and "-clear" on the one group the operation names.
char* single_group_operation(TZQOperation* op, const char* type) {
  const std::string word = type + 1;  // the operation type less its "-"
  NVList* names = op->get_object_names();
  if (names == nullptr || names->count() != 1 || names->head()->name() == nullptr) {
    return views::error_answer(50096, "Error invoking %s operation. Service group name not in expected format",
                               word.c_str());
  }
  const char* name = names->head()->name();
  ServiceGroup* group = ServiceGroup::find(name);
  if (group == nullptr) {
    return views::error_answer(50056, "Error invoking %s operation. ServiceGroup %s does not exist", word.c_str(),
                               name);
  }
  const char* source = op->get_source_cluster();
  // Only a controller of a Tessarine that holds the group decides what it does.
  if (!op->is_cli_operation() && !group->is_cluster_controller(source)) {
    TZQ_LOG_APP(SEV_WARN, 0,
                "Refused the %s operation of service group %s from cluster %s, which controls no "
                "Tessarine that holds it",
                word.c_str(), group->name(), str(source));
    // The sender's task would wait for this subtask until its time-out: it is told now.
    char reason[512];
    hxcsnprintf(reason, sizeof reason,
                "Cluster %s refused the %s of service group %s: cluster %s does not control its Tessarine",
                str(local_name()), word.c_str(), group->name(), str(source));
    Task::refuse_subtask(source, op->get_task_id(), op->get_subtask_id(), reason);
    return views::error_answer(0, "%s", reason);
  }
  const bool clear = strcmp(type, "-clear") == 0;
  if (clear) {
    ServiceGroup::dispatch_single_group_operation(group, &ServiceGroup::initiate_clear, nullptr, nullptr);
    return initiated(50059, "Clear of Service Group %s initiated successfully", group->name());
  }
  const bool online = strcmp(type, "-online") == 0;
  // The texts stay the operation's, which outlives the initiation.
  NVList args;
  const char* task_id = op->get_task_id();
  if (task_id != nullptr) args.append("TaskId", const_cast<char*>(task_id), 1);
  if (op->get_subtask_id() > 0) args.append("SubtaskId", op->get_subtask_id());
  if (source != nullptr) args.append("SourceCluster", const_cast<char*>(source), 1);
  const char* context = op->get_object_context();
  if (!online && context != nullptr && *context != '\0') args.append("TZQName", const_cast<char*>(context), 1);
  NVList* options = op->get_operation_option();
  for (NVElem* e = options != nullptr ? options->head() : nullptr; e != nullptr; e = e->next()) {
    if (e->name() != nullptr && args.inquire(e->name(), true) == nullptr) args.append(e->name(), e->value());
  }
  // The options leave the operation with the arguments.
  op->remove_attribute("OperationOptions");
  Initiation initiation = online ? &ServiceGroup::initiate_online : &ServiceGroup::initiate_offline;
  // A failed initiation reports itself through its task and the log.
  ServiceGroup::dispatch_single_group_operation(group, initiation, &args, nullptr);
  if (online) return initiated(50057, "Online of Service Group %s initiated successfully", group->name());
  return initiated(50058, "Offline of Service Group %s initiated successfully", group->name());
}

}  // namespace

s32 ServiceGroup::dispatch_single_group_operation(ServiceGroup* group, s32 (ServiceGroup::*op)(NVList*, Subtask*),
                                                  NVList* args, Subtask* subtask) {
  if (group == nullptr || op == nullptr) return 0;
  return (group->*op)(args, subtask);
}

char* ServiceGroup::process_operation(TZQOperation* op, bool is_cli_op) {
  if (op == nullptr) return nullptr;
  if (!is_cli_op) return ack();
  const char* type = str(op->get_operation_type());
  // A local tool speaks for this cluster; a peer's operation names its sender, which the
  // intake has checked.
  const bool from_tool = op->is_cli_operation();
  const char* sender = from_tool ? local_name() : op->get_source_cluster();
  if (strcmp(type, "-dep") == 0) return get_dependency_JSON(op->get_object_names());
  if (strcmp(type, "-showsla") == 0) return get_showsla_JSON(op->get_object_names());
  if (strcmp(type, "-globalsgstate") == 0) {
    TZQ_LOG_DBG(DBG_MSG, "Received message to find the global state.");
    return tzqd_find_gsgstate(op->get_objects(), op->get_source_cluster(), op->get_operation_option());
  }
  if (strcmp(type, "-state") == 0) return get_state_JSON(op->get_object_names());
  if (strcmp(type, "-request-state-update") == 0) return send_state_update();
  if (strcmp(type, "-update") == 0) return update(op->get_objects(), from_tool, sender);
  if (strcmp(type, "-online") == 0 || strcmp(type, "-offline") == 0 || strcmp(type, "-clear") == 0)
    return single_group_operation(op, type);
  if (strcmp(type, "-value") == 0) return get_value_JSON(op->get_objects(), op->get_operation_option());
  if (strcmp(type, "-execute-child-action") == 0) {
    if (from_tool) return execute_child_action_script_local(op->get_objects(), type);
    return execute_child_action_request(op->get_objects(), type, sender);
  }
  return views::error_answer(40228, "Invalid request. Operation type %s not found", type);
}
