// The operations of object type "Task": the four views the task tool asks for (the task list,
// one task in detail, the subtasks and the progress messages of tasks), each able to send the
// tool on to the controllers that hold what it did not find here, and the two operations that
// bring the results of subtasks run on a cluster back to the daemon that owns the task.
#include <strings.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lib/common/Cluster.h"
#include "lib/common/ServiceGroup.h"
#include "lib/common/Subtask.h"
#include "lib/common/TZQOperation.h"
#include "lib/common/Task.h"
#include "lib/common/Tessarine.h"
#include "lib/common/Views.h"
#include "lib/commoncmd/HostConfig.h"
#include "lib/config/HXCErrorMsg.h"
#include "lib/primitives/ArgNames.h"
#include "lib/primitives/HXCString.h"
#include "lib/primitives/Log.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/TZQMsgStruct.h"
#include "lib/primitives/VList.h"

namespace {

constexpr int kCat = HXC_MSG_CATEGORY;

const char* local_name() { return HostConfig::instance()->get_local_cluster_name(); }
const char* str(const char* s) { return s != nullptr ? s : ""; }
bool same(const char* a, const char* b) { return a != nullptr && b != nullptr && strcmp(a, b) == 0; }

char* ack() {
  TZQOperation* op = TZQOperation::create("-ack", "Task");
  char* text = op->to_JSON();
  TZQOperation::destroy_and_delete(op);
  return text;
}

// The success answer of the two result operations, with its "ExitCode".
char* success(int number, const char* text) {
  HXCErrorMsg msg;
  msg.format_success_msg(kCat, number, text, nullptr);
  return msg.to_response_JSON(true);
}

bool has_option(NVList* options, argvalue_t which) {
  return options != nullptr && options->inquire(argname(which), true) != nullptr;
}

// One view's answer as it is built: the task entries, the error records, the controller
// entries and the options the command client adds when it follows them. The name lists the
// controller entries borrow live as long as the answer.
class ViewAnswer {
 public:
  VList* tasks = new VList();
  VList* errors = new VList();
  VList* controllers = new VList();
  VList* options = new VList();

  ~ViewAnswer() {
    delete tasks;
    delete errors;
    delete controllers;
    delete options;
  }

  void error(int number, const char* fmt, const char* arg) { views::add_error(errors, number, fmt, arg); }
  void option(argvalue_t which) { options->append(const_cast<char*>(argname(which)), 1); }
  // A name list (texts borrowed from the operation) that lives with the answer.
  VList* names() {
    kept_.push_back(std::make_unique<VList>());
    return kept_.back().get();
  }
  // Controller entries for task ids or a tag.
  void task_controllers(VList* names) {
    if (names != nullptr && names->count() > 0) Tessarine::add_task_controller_details(controllers, names);
  }

  // The answer text; "-display" writes its options before the controller entries.
  char* write(bool options_first) {
    NVList out;
    out.append("Tasks", take(tasks), 0);
    out.append("ErrorMessages", take(errors), 0);
    if (options_first) out.append("ControllerOperationOptions", take(options), 0);
    out.append("ControllerClusters", take(controllers), 0);
    if (!options_first) out.append("ControllerOperationOptions", take(options), 0);
    VList* written = out.inquire("Tasks")->getvlist();
    out.append("ExitCode", static_cast<s32>(written->count() > 0 ? 0 : 1));
    return views::write_answer(out);
  }

 private:
  static VList* take(VList*& list) {
    VList* l = list;
    list = nullptr;
    return l;
  }
  std::vector<std::unique_ptr<VList>> kept_;
};

// The attributes of an object (copies) without the names of `hidden` (a list of texts).
NVList* attributes_without(const BusinessObject* o, const VList* hidden) {
  NVList* out = o->copy_attribute_list();
  if (out == nullptr) out = new NVList();
  for (VElem* v = hidden != nullptr ? hidden->head() : nullptr; v != nullptr; v = v->next()) {
    if (v->vtype() == VTYPE_STR) out->remove(v->getstr());
  }
  return out;
}

void copy_attribute(NVList* out, const BusinessObject* o, const char* name) {
  NVElem* e = o->get_attribute(name);
  if (e != nullptr) out->append(name, e->value());
}

NVList* display_entry(const Task* t) {
  if (Task::get_hidden_attributes() == nullptr) Task::init();
  return attributes_without(t, Task::get_hidden_attributes());
}

NVList* details_entry(const Task* t) {
  NVList* out = new NVList();
  for (const char* name : {"TaskId", "ObjectName", "ObjectType", "Type", "StartTime", "EndTime", "State",
                           "SubtasksCompleted", "SubtasksTotal"}) {
    copy_attribute(out, t, name);
  }
  VList* subtasks = new VList();
  for (const Subtask* s : t->get_active_subtasks()) subtasks->append(attributes_without(s, nullptr), 0);
  out->append("Subtasks", subtasks, 0);
  return out;
}

NVList* subtasks_entry(const Task* t) {
  if (Subtask::get_hidden_attributes() == nullptr) Subtask::init();
  NVList* out = new NVList();
  copy_attribute(out, t, "TaskId");
  VList* subtasks = new VList();
  for (const Subtask* s : t->get_active_subtasks()) {
    subtasks->append(attributes_without(s, Subtask::get_hidden_attributes()), 0);
  }
  out->append("Subtasks", subtasks, 0);
  return out;
}

// The numbers run on across the tasks of one answer.
NVList* progress_entry(const Task* t, s32* number) {
  NVList* out = new NVList();
  copy_attribute(out, t, "TaskId");
  VList* messages = new VList();
  for (const std::string& text : t->get_progress_msgs()) {
    NVList* m = new NVList();
    m->append("MessageNo", ++*number);
    char* copy = new char[text.size() + 1];
    memcpy(copy, text.c_str(), text.size() + 1);
    m->append("ProgressMessage", copy, 0);
    messages->append(m, 0);
  }
  out->append("ProgressMessages", messages, 0);
  return out;
}

// The names of "ObjectNames" in order (borrowed from the operation).
std::vector<const char*> names_of(TZQOperation* op) {
  std::vector<const char*> out;
  NVList* names = op->get_object_names();
  for (NVElem* e = names != nullptr ? names->head() : nullptr; e != nullptr; e = e->next()) {
    if (e->name() != nullptr) out.push_back(e->name());
  }
  return out;
}

std::vector<Task*> tasks_of_tag(const char* tag) {
  std::vector<Task*> out;
  VList ids;
  Task::find_by_tag(tag, &ids);
  for (VElem* v = ids.head(); v != nullptr; v = v->next()) {
    Task* t = v->vtype() == VTYPE_STR ? Task::find_task(v->getstr(), nullptr) : nullptr;
    if (t != nullptr) out.push_back(t);
  }
  return out;
}

struct ViewRequest {
  std::vector<const char*> names;
  bool redirect = true;
  bool by_tzq = false;
  bool by_tag = false;
};

// "-progress" and "-subtasks": by the first name's tag or as one task id.
template <class Entry>
char* one_or_tag_view(const ViewRequest& req, Entry entry) {
  ViewAnswer a;
  if (req.names.empty()) {
    if (req.by_tag)
      a.error(40507, "No Tag name specified", nullptr);
    else
      a.error(40500, "No Task ID specified", nullptr);
  } else if (req.by_tag) {
    for (Task* t : tasks_of_tag(req.names[0])) a.tasks->append(entry(t), 0);
    // Other controllers may hold tasks of the same tag, found here or not.
    if (req.redirect) {
      VList* names = a.names();
      names->append(const_cast<char*>(req.names[0]), 1);
      a.task_controllers(names);
    }
    a.option(ARG_TAG);
  } else {
    Task* t = Task::find_task(req.names[0], nullptr);
    if (t != nullptr) {
      a.tasks->append(entry(t), 0);
    } else if (req.redirect) {
      VList* names = a.names();
      names->append(const_cast<char*>(req.names[0]), 1);
      a.task_controllers(names);
    } else {
      a.error(40502, "Task %s does not exist", req.names[0]);
    }
  }
  a.option(ARG_DONOT_REDIRECT);
  return a.write(false);
}

char* details_view(ViewRequest req) {
  req.by_tag = false;
  return one_or_tag_view(req, details_entry);
}

char* display_view(const ViewRequest& req) {
  ViewAnswer a;
  VList* all = Tessarine::get_tessarines();
  if (all == nullptr || all->count() == 0) {
    a.error(40241, "No Tessarines are configured", nullptr);
  } else if (req.names.empty() || req.by_tzq) {
    std::vector<const char*> left = req.names;
    VList requests;  // {"Name"} of each Tessarine controlled elsewhere
    for (VElem* v = all->head(); v != nullptr; v = v->next()) {
      Tessarine* tzq = static_cast<Tessarine*>(v->getobject());
      if (tzq == nullptr || tzq->name() == nullptr) continue;
      if (req.by_tzq) {
        bool named = false;
        for (auto it = left.begin(); it != left.end(); ++it) {
          // Tessarines are named without regard to case, as their registry finds them.
          if (strcasecmp(*it, tzq->name()) == 0) {
            left.erase(it);
            named = true;
            break;
          }
        }
        if (!named) continue;
      }
      const char* controller = tzq->get_controller_cluster();
      if (controller == nullptr) continue;
      if (same(controller, local_name())) {
        NVList* tasks = tzq->get_tasks();
        for (NVElem* e = tasks != nullptr ? tasks->head() : nullptr; e != nullptr; e = e->next()) {
          if (e->vtype() == VTYPE_OBJECT && e->getobject() != nullptr)
            a.tasks->append(display_entry(static_cast<Task*>(e->getobject())), 0);
        }
      } else if (req.redirect) {
        NVList* request = new NVList();
        request->append("Name", const_cast<char*>(tzq->name()), 1);
        requests.append(request, 0);
      }
    }
    if (req.redirect && req.by_tzq) {
      for (const char* name : left) a.error(40242, "Tessarine %s does not exist", name);
    }
    Tessarine::add_controller_details(a.controllers, &requests);
    a.option(ARG_TZQ);
  } else if (req.by_tag) {
    for (Task* t : tasks_of_tag(req.names[0])) a.tasks->append(display_entry(t), 0);
    if (req.redirect) {
      VList* names = a.names();
      names->append(const_cast<char*>(req.names[0]), 1);
      a.task_controllers(names);
    }
    a.option(ARG_TAG);
  } else {
    VList* missing = a.names();
    for (const char* id : req.names) {
      Task* t = Task::find_task(id, nullptr);
      if (t != nullptr)
        a.tasks->append(display_entry(t), 0);
      else if (req.redirect)
        missing->append(const_cast<char*>(id), 1);
      else
        a.error(40502, "Task %s does not exist", id);
    }
    a.task_controllers(missing);
  }
  a.option(ARG_DONOT_REDIRECT);
  return a.write(true);
}

// The cluster on which the subtask's group or machine lives, as a name to compare: the part
// of a group's full name before ":", the cluster whose virtual machine the machine is.
std::string subtask_cluster(const Subtask* s) {
  const char* type = s->get_object_type();
  const char* id = s->get_object_id();
  if (type == nullptr || id == nullptr) return std::string();
  if (strcmp(type, "ServiceGroup") == 0) {
    const char* colon = strchr(id, ':');
    return colon != nullptr ? std::string(id, static_cast<size_t>(colon - id)) : std::string();
  }
  if (strcmp(type, "VirtualMachine") == 0) {
    BusinessObject* (*find_vm)(const char*) = Cluster::get_links().find_vm;
    BusinessObject* vm = find_vm != nullptr ? find_vm(id) : nullptr;
    VList* clusters = Cluster::get_clusters();
    for (VElem* v = clusters != nullptr ? clusters->head() : nullptr; vm != nullptr && v != nullptr;
         v = v->next()) {
      Cluster* c = static_cast<Cluster*>(v->getobject());
      if (c != nullptr && c->get_vm() == vm && c->name() != nullptr) return c->name();
    }
  }
  return std::string();
}

// A machine's requests run on the controller itself, so the local cluster speaks for its
// subtasks as well as the machine's own cluster.
bool sender_holds_subtask(const Subtask* s, const char* sender) {
  if (sender == nullptr) return false;
  std::string cluster = subtask_cluster(s);
  if (!cluster.empty() && strcasecmp(cluster.c_str(), sender) == 0) return true;
  return same(s->get_object_type(), "VirtualMachine") && same(sender, local_name());
}

// Whether `cluster` controls a Tessarine that holds a group of the local cluster.
bool controls_local_group(const Cluster* cluster) {
  VList* all = Tessarine::get_tessarines();
  for (VElem* v = all != nullptr ? all->head() : nullptr; v != nullptr; v = v->next()) {
    Tessarine* tzq = static_cast<Tessarine*>(v->getobject());
    if (tzq == nullptr || !same(tzq->get_controller_cluster(), cluster->name())) continue;
    NVList* members = tzq->get_service_group_list();
    for (NVElem* e = members != nullptr ? members->head() : nullptr; e != nullptr; e = e->next()) {
      ServiceGroup* g = ServiceGroup::find(e->name());
      if (g != nullptr && g->is_local_group()) return true;
    }
  }
  return false;
}

// The "ObjectName" text and "Attributes" list of an entry, or false.
bool entry_parts(VElem* v, const char** name, NVElem** attributes) {
  if (v->vtype() != VTYPE_NVLIST || v->getnvlist() == nullptr) return false;
  NVList* entry = v->getnvlist();
  NVElem* n = entry->inquire("ObjectName");
  NVElem* a = entry->inquire("Attributes");
  if (n == nullptr || n->vtype() != VTYPE_STR || a == nullptr || a->vtype() != VTYPE_VLIST) return false;
  *name = n->getstr();
  *attributes = a;
  return true;
}

// Calls `each(name, value)` for every attribute record with a text "AttributeName".
template <class Each>
void each_attribute(NVElem* attributes, Each each) {
  for (VElem* r = attributes->getvlist()->head(); r != nullptr; r = r->next()) {
    if (r->vtype() != VTYPE_NVLIST || r->getnvlist() == nullptr) continue;
    NVElem* n = r->getnvlist()->inquire("AttributeName");
    NVElem* value = r->getnvlist()->inquire("Value");
    if (n == nullptr || n->vtype() != VTYPE_STR || value == nullptr) continue;
    each(n->getstr(), value);
  }
}

const char* text_value(NVElem* v) { return v->vtype() == VTYPE_STR ? v->getstr() : nullptr; }

// The result of one run of the tier script, as one entry carries it.
struct SubtaskResult {
  s32 subtask_id = 0;
  const char* command = nullptr;
  const char* out = nullptr;
  const char* err = nullptr;
  s32 exit_code = -1;
  const char* source_cluster = nullptr;
};

// False when the result was refused here (the tool that sent it is answered with an error).
bool forward_result(const char* task_id, const SubtaskResult& r, NVElem* attributes) {
  Cluster* target = Cluster::find_by_name(r.source_cluster);
  if (target == nullptr) {
    TZQ_LOG_APP(SEV_WARN, 0, "Update for subtask %d of task %s names the unknown cluster %s; it is dropped",
                r.subtask_id, task_id, r.source_cluster);
    return false;
  }
  if (!controls_local_group(target)) {
    TZQ_LOG_APP(SEV_WARN, 0,
                "Update for subtask %d of task %s is not sent to cluster %s, which controls no Tessarine "
                "of a group of this cluster",
                r.subtask_id, task_id, r.source_cluster);
    // The result goes nowhere, so the task that waits for it is told at once.
    char reason[512];
    hxcsnprintf(reason, sizeof reason,
                "Cluster %s does not take subtask results for cluster %s, which does not control the Tessarine "
                "of its group",
                str(local_name()), r.source_cluster);
    Task::refuse_subtask(r.source_cluster, task_id, r.subtask_id, reason);
    return false;
  }
  TZQOperation* op = TZQOperation::create("-update-subtasks", "Task");
  if (local_name() != nullptr) op->set_source_cluster(local_name());
  const char* host = HostConfig::instance()->get_host_name();
  if (host != nullptr) op->set_source_system(host);
  op->set_source_version();
  op->add_object(task_id);
  NVList* object = op->get_object(task_id);
  // The received array goes over unchanged, as a copy: the received operation keeps its own,
  // which outlives this record.
  if (object != nullptr) object->append("Attributes", attributes->getvlist()->deep_dup(), 0);
  char* text = op->to_JSON();
  TZQOperation::destroy_and_delete(op);
  bool sent = false;
  if (text != nullptr) {
    TZQMsgStruct msg(text, false);
    sent = Cluster::post(&msg, target->get_uuid());
  }
  if (!sent) {
    TZQ_LOG_APP(SEV_ERR, 40508, "Sending update for subtask %d of task %s to Cluster %s failed", r.subtask_id,
                task_id, r.source_cluster);
  }
  return sent;
}

// A failed start or stop of a virtual machine goes to the machine, which names itself in the
// task's error and, for a start, fails with it the groups that wait for it; false for any other
// subtask or a machine no longer known.
bool machine_failed(Subtask* subtask, const SubtaskResult& r) {
  const auto link = Subtask::links().virtual_machine_failed;
  if (link == nullptr || !same(subtask->get_object_type(), "VirtualMachine")) return false;
  const bool start = same(subtask->get_type(), "start");
  if (!start && !same(subtask->get_type(), "stop")) return false;
  std::string why = r.err != nullptr && *r.err != '\0' ? r.err : "";
  if (why.empty()) {
    why = std::string("its ") + (start ? "start" : "stop") + " command exited with code " + std::to_string(r.exit_code);
  }
  return link(subtask->get_object_id(), subtask, start, why.c_str());
}

// False when the result was refused: no such running task or subtask here, or a sender that
// does not hold the subtask.
bool apply_result(const char* task_id, const SubtaskResult& r, const char* sender) {
  Task* task = Task::find_task(task_id, nullptr);
  Subtask* subtask = task != nullptr ? task->get_active_subtask(r.subtask_id) : nullptr;
  if (subtask == nullptr || task->is_finished()) {
    TZQ_LOG_APP(SEV_WARN, 0, "Refused the update for subtask %d of task %s from cluster %s: no such running task here",
                r.subtask_id, task_id, str(sender));
    return false;
  }
  if (!sender_holds_subtask(subtask, sender)) {
    TZQ_LOG_APP(SEV_WARN, 0, "Ignored the update for subtask %d of task %s from cluster %s, which does not hold it",
                r.subtask_id, task_id, str(sender));
    return false;
  }
  std::string text;
  if (r.command != nullptr && *r.command != '\0') {
    subtask->set_command_str(r.command);
    text = r.command;
  }
  for (const char* part : {r.out, r.err}) {
    if (part == nullptr) continue;
    if (part == r.out)
      subtask->set_out_str(part);
    else
      subtask->set_err_str(part);
    if (*part == '\0') continue;
    if (!text.empty()) text += "<br>";
    text += part;
  }
  if (!text.empty()) task->add_progress_message("%s", text.c_str());
  if (r.exit_code != -1) {
    subtask->set_exit_code(r.exit_code);
    if (r.exit_code != 0 && !machine_failed(subtask, r)) subtask->failed();
  }
  return true;
}

}  // namespace

char* Task::update_subtasks(VList* objects, const char* sender, bool from_tool) {
  if (objects == nullptr) return views::error_answer(50065, "No updates found");
  // The first entry refused here, for the answer: a tool that reported a result nobody takes
  // must not hear that it was taken.
  std::string refused;
  s32 refused_subtask = 0;
  std::string refused_cluster;
  for (VElem* v = objects->head(); v != nullptr; v = v->next()) {
    const char* task_id = nullptr;
    NVElem* attributes = nullptr;
    if (!entry_parts(v, &task_id, &attributes)) continue;
    SubtaskResult r;  // afresh for every entry
    each_attribute(attributes, [&](const char* name, NVElem* value) {
      bool integer = value->vtype() == VTYPE_S32;
      if (strcmp(name, "SubtaskId") == 0) {
        if (integer) r.subtask_id = value->gets32();
      } else if (strcmp(name, "Command") == 0) {
        if (text_value(value) != nullptr) r.command = text_value(value);
      } else if (strcmp(name, "OutStr") == 0) {
        if (text_value(value) != nullptr) r.out = text_value(value);
      } else if (strcmp(name, "ErrStr") == 0) {
        if (text_value(value) != nullptr) r.err = text_value(value);
      } else if (strcmp(name, "ExitCode") == 0) {
        if (integer) r.exit_code = value->gets32();
      } else if (strcmp(name, "SourceCluster") == 0) {
        if (text_value(value) != nullptr) r.source_cluster = text_value(value);
      }
    });
    if (r.source_cluster == nullptr) {
      TZQ_LOG_APP(SEV_WARN, 0, "Update for subtask %d of task %s names no source cluster; it is dropped",
                  r.subtask_id, task_id);
      continue;
    }
    if (same(r.source_cluster, local_name())) {
      if (!apply_result(task_id, r, sender) && refused.empty()) {
        refused = task_id;
        refused_subtask = r.subtask_id;
      }
    } else if (from_tool) {
      if (!forward_result(task_id, r, attributes) && refused.empty()) {
        refused = task_id;
        refused_subtask = r.subtask_id;
        refused_cluster = r.source_cluster;
      }
    } else {
      // A forwarded result is applied where it was sent, never sent on again.
      TZQ_LOG_APP(SEV_WARN, 0,
                  "Ignored the update for subtask %d of task %s from cluster %s, which names cluster %s",
                  r.subtask_id, task_id, str(sender), r.source_cluster);
    }
  }
  if (!refused.empty() && !refused_cluster.empty()) {
    return views::error_answer(40508, "Sending update for subtask %d of task %s to Cluster %s failed",
                               refused_subtask, refused.c_str(), refused_cluster.c_str());
  }
  if (!refused.empty()) {
    return views::error_answer(0, "Refused the update for subtask %d of task %s: no such running subtask here",
                               refused_subtask, refused.c_str());
  }
  return success(50066, "Update Successful");
}

bool Task::refuse_subtask(const char* to, const char* task_id, s32 subtask_id, const char* reason) {
  Cluster* target = Cluster::find_by_name(to);
  if (target == nullptr || task_id == nullptr || subtask_id <= 0) return false;
  TZQOperation* op = TZQOperation::create("-reject-subtasks", "Task");
  if (op == nullptr) return false;
  if (local_name() != nullptr) op->set_source_cluster(local_name());
  const char* host = HostConfig::instance()->get_host_name();
  if (host != nullptr) op->set_source_system(host);
  op->set_source_version();
  op->add_object(task_id);
  op->add_object_attribute(task_id, "SubtaskId", subtask_id);
  if (reason != nullptr) op->add_object_attribute(task_id, "MsgStr", reason);
  char* text = op->to_JSON();
  TZQOperation::destroy_and_delete(op);
  if (text == nullptr) return false;
  TZQMsgStruct msg(text, false);
  const bool sent = Cluster::post(&msg, target->get_uuid());
  if (!sent) {
    TZQ_LOG_APP(SEV_ERR, 50099, "Request to reject Subtask %d of Task %s failed", subtask_id, task_id);
  }
  return sent;
}

char* Task::reject_subtasks(VList* objects, const char* sender) {
  if (objects == nullptr) return views::error_answer(50068, "No objects found");
  for (VElem* v = objects->head(); v != nullptr; v = v->next()) {
    const char* task_id = nullptr;
    NVElem* attributes = nullptr;
    if (!entry_parts(v, &task_id, &attributes)) continue;
    Task* task = Task::find_task(task_id, nullptr);
    // A finished task keeps the states it ended with.
    if (task == nullptr || task->is_finished()) continue;
    s32 subtask_id = 0;
    const char* reason = nullptr;
    each_attribute(attributes, [&](const char* name, NVElem* value) {
      if (strcmp(name, "SubtaskId") == 0 && value->vtype() == VTYPE_S32) subtask_id = value->gets32();
      if (strcmp(name, "MsgStr") == 0 && text_value(value) != nullptr) reason = text_value(value);
    });
    Subtask* subtask = task->get_active_subtask(subtask_id);
    if (subtask == nullptr) continue;
    if (!sender_holds_subtask(subtask, sender)) {
      TZQ_LOG_APP(SEV_WARN, 0, "Ignored the rejection of subtask %d of task %s from cluster %s, which does not hold it",
                  subtask_id, task_id, str(sender));
      continue;
    }
    TZQ_LOG_APP(SEV_WARN, 50097, "Rejecting subtask %d of task %s", subtask_id, task_id);
    subtask->rejected(reason);
  }
  return success(50071, "Subtask rejects successful");
}

char* Task::process_operation(TZQOperation* op, bool is_cli_op) {
  if (op == nullptr) return nullptr;
  if (!is_cli_op) return ack();
  NVList* options = op->get_operation_option();
  ViewRequest req;
  req.redirect = !has_option(options, ARG_DONOT_REDIRECT);
  req.by_tzq = has_option(options, ARG_TZQ);
  req.by_tag = has_option(options, ARG_TAG);
  req.names = names_of(op);
  const char* type = str(op->get_operation_type());
  // Who the results come from: a local tool speaks for this cluster, a peer for its own.
  const char* sender = op->is_cli_operation() ? local_name() : op->get_source_cluster();
  // Operation types are whole option names, never abbreviations.
  argvalue_t which = argvalue(type);
  if (which != ARG_ERROR && strcmp(argname(which), type) != 0) which = ARG_ERROR;
  switch (which) {
    case ARG_DISPLAY:
      return display_view(req);
    case ARG_DETAILS:
      return details_view(req);
    case ARG_SUBTASKS:
      return one_or_tag_view(req, subtasks_entry);
    case ARG_PROGRESS: {
      s32 number = 0;
      return one_or_tag_view(req, [&number](const Task* t) { return progress_entry(t, &number); });
    }
    case ARG_UPDATE_SUBTASKS:
      return update_subtasks(op->get_objects(), sender, op->is_cli_operation());
    case ARG_REJECT_SUBTASKS:
      return reject_subtasks(op->get_objects(), sender);
    default:
      return views::error_answer(40228, "Invalid request. Operation type %s not found", type);
  }
}
