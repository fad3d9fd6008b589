// The flush of a Tessarine stuck in an operation and of its member groups: the controller
// forgets the operation in progress, detaches the Tessarine's waiting subtasks from the
// groups, resets what they intend and aborts the task in progress; any other daemon forwards
// the flush to the controller. What the cluster product already does is not stopped.
#include <strings.h>

#include <cstring>

#include "lib/common/ServiceGroup.h"
#include "lib/common/Subtask.h"
#include "lib/common/TZQOperation.h"
#include "lib/common/Task.h"
#include "lib/common/Tessarine.h"
#include "lib/commoncmd/HostConfig.h"
#include "lib/primitives/Log.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/VList.h"

bool ServiceGroup::flush(NVList* args) {
  if (args == nullptr) return false;
  TZQ_LOG_APP(SEV_INFO, 50067, "Initiating flush of the service group '%s'.", name());
  const NVElem* tzq = args->inquire("TZQName");
  const char* tzq_name = tzq != nullptr && tzq->vtype() == VTYPE_STR ? tzq->getstr() : nullptr;
  for (VElem* v = subtasks != nullptr && tzq_name != nullptr ? subtasks->head() : nullptr; v != nullptr;
       v = v->next()) {
    if (v->vtype() != VTYPE_OBJECT || v->getobject() == nullptr) continue;
    Task* task = static_cast<Subtask*>(v->getobject())->get_task();
    const char* owner = task != nullptr ? task->get_object_name() : nullptr;
    if (owner != nullptr && strcmp(owner, tzq_name) == 0) {
      delete v;  // the entry only; the subtask stays its task's
      break;
    }
  }
  return set_intended_operations_state(1);
}

bool Tessarine::flush(NVList* args) {
  const char* controller = get_controller_cluster();
  if (controller == nullptr || *controller == '\0') {
    TZQ_LOG_APP(SEV_ERR, 40262, "Cannot flush tessarine '%s'. Controller not set.", name());
    return false;
  }
  const char* local = HostConfig::instance()->get_local_cluster_name();
  if (local == nullptr || strcasecmp(controller, local) != 0) {
    // The controller carries the flush out; only the option words travel with it.
    TZQOperation* op = TZQOperation::create("-flush", "Tessarine");
    for (NVElem* e = args != nullptr ? args->head() : nullptr; e != nullptr; e = e->next()) {
      if (e->name()[0] == '-') op->add_oper_option(e->name());
    }
    const bool sent = dispatch_to_cluster(op, controller, name());
    TZQOperation::destroy_and_delete(op);
    if (!sent) {
      TZQ_LOG_APP(SEV_ERR, 40263, "Failed to forward the request to flush the tessarine '%s' to the controller '%s'.",
                  name(), controller);
    }
    return sent;
  }
  if (get_operation_in_progress() != 0) {
    set_operation_in_progress(0);
  } else {
    TZQ_LOG_DBG(DBG_TRACE, "No operation is in progress on the tessarine '%s'.", name());
  }
  NVList* members = get_service_group_list();
  for (NVElem* m = members != nullptr ? members->head() : nullptr; m != nullptr; m = m->next()) {
    ServiceGroup* g = ServiceGroup::find(m->name());
    if (g != nullptr && !g->flush(args)) break;
  }
  Task* task = static_cast<Task*>(get_in_progress_task());
  if (task != nullptr && task->abort()) task->add_progress_message("Tessarine %s aborted", task->get_type());
  // Forgotten whether it was aborted or had ended: a new start or stop may be given.
  clear_in_progress_task();
  return true;
}
