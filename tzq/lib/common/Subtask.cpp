/*
 * Turns a task's planned action into a set of attributes and carries it to its end. Each end
 * method goes through `end_with`, which activates the subtask if needed and sets the final state,
 * and then lets the task count the result; the task's answer is what the caller gets. When a
 * failure or rejection ends the task, a progress message names the subtask that caused it. The
 * links to the group and machine classes and the hidden names are shared by all subtasks.
 */
#include "lib/common/Subtask.h"

#include <cstring>

#include "lib/common/Task.h"
#include "lib/common/TaskAttributes.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/TextDup.h"
#include "lib/primitives/VList.h"

VList* Subtask::hidden_attributes = nullptr;

namespace {
Subtask::Links installed_links;
}  // namespace

void Subtask::set_links(const Links& links) { installed_links = links; }
const Subtask::Links& Subtask::links() { return installed_links; }

void Subtask::init() {
  if (hidden_attributes != nullptr) return;
  hidden_attributes = new VList();
  for (const char* name : {"ObjectId", "CustomFlags"}) {
    // The 1 marks the text as lent: the list must not free a string literal.
    hidden_attributes->append(const_cast<char*>(name), 1);
  }
}

void Subtask::destroy() {
  delete hidden_attributes;
  hidden_attributes = nullptr;
}

Subtask::Subtask(Task* owner, const char* object_type, const char* object_name,
                 const char* object_id, const char* type, const char* platform)
    : task(owner) {
  set_attribute("ObjectType", text_dup(object_type), false);
  set_attribute("ObjectName", text_dup(object_name), false);
  set_attribute("ObjectId", text_dup(object_id), false);
  set_attribute("Type", text_dup(type), false);
  if (platform != nullptr) set_attribute("Platform", text_dup(platform), false);
}

Subtask* Subtask::create(Task* task, const char* object_type, const char* object_name,
                         const char* object_id, const char* type, const char* platform) {
  // Checked before the constructor runs, since it copies these four texts without a test; only
  // `platform` may be null there.
  if (task == nullptr || object_type == nullptr || object_name == nullptr ||
      object_id == nullptr || type == nullptr) {
    return nullptr;
  }
  Subtask* s = new Subtask(task, object_type, object_name, object_id, type, platform);
  s->set_state(SUBTASK_PLANNED);
  if (strcmp(object_type, "ServiceGroup") == 0) {
    // Points to a literal, so nothing is freed; for another object type it stays null and the
    // abort message shows an empty word.
    s->obj_type_str = "Service Group";
  } else if (strcmp(object_type, "VirtualMachine") == 0) {
    s->obj_type_str = "Virtual Machine";
  }
  return s;
}

s32 Subtask::get_int(const char* name) const { return task_attributes::int_attribute(this, name); }

bool Subtask::set_copy(const char* name, const char* text) {
  if (text == nullptr) return false;
  return set_attribute(name, text_dup(text), false);
}

bool Subtask::set_command_str(const char* text) {
  if (text == nullptr || *text == '\0') return false;
  return set_copy("Command", text);
}

s32 Subtask::get_custom_flag(const char* name) const {
  return task_attributes::custom_flag(this, name);
}

bool Subtask::set_custom_flag(const char* name, s32 value) {
  if (name == nullptr) return false;
  NVList* flags = get_attribute_keylist("CustomFlags");
  if (flags == nullptr) {
    flags = new NVList();
    set_attribute("CustomFlags", flags, false);
  }
  NVElem* e = flags->inquire(name);
  // An existing entry is changed in place, so a name set to 1 and then to 2 keeps one entry,
  // holding 2.
  if (e != nullptr) {
    e->set(value);
  } else {
    flags->append(name, value);
  }
  return true;
}

bool Subtask::activate() { return task->activate_subtask(this); }

Task* Subtask::end_with(s32 state) {
  // A failing task deletes its planned subtasks, so this one must be active before the task hears
  // of its end: `failed` and `rejected` still use its attributes afterwards.
  if (!active) activate();
  set_state(state);
  return task;
}

bool Subtask::completed() { return end_with(SUBTASK_COMPLETE)->subtask_completed(); }

bool Subtask::ignore() { return end_with(SUBTASK_NO_ACTION)->subtask_completed(); }

void Subtask::add_abort_message(const char* what) {
  // A null argument for %s is undefined, so missing words print as empty text.
  auto str = [](const char* s) { return s != nullptr ? s : ""; };
  task->add_progress_message("%s %s %s aborted because %s %s %s %s", str(task->get_obj_type_str()),
                             str(task->get_object_name()), str(task->get_type()), str(obj_type_str),
                             str(get_object_name()), str(get_type()), what);
}

bool Subtask::failed() {
  bool ended = end_with(SUBTASK_FAILED)->subtask_failed();
  // Only the failure that ends the task is announced; later ones get false from the task and add
  // no message.
  if (ended) add_abort_message("failed");
  return ended;
}

bool Subtask::rejected(const char* reason) {
  bool ended = end_with(SUBTASK_REJECTED)->subtask_failed();
  if (ended) add_abort_message("was rejected");
  // Stored whether or not this rejection ended the task; a null reason leaves "MsgStr" as it was.
  if (reason != nullptr) set_msg_str(reason);
  return ended;
}

void Subtask::notify_subtask_end() {
  const char* type = get_object_type();
  const char* id = get_object_id();
  if (type == nullptr || id == nullptr) return;
  if (strcmp(type, "ServiceGroup") == 0) {
    if (installed_links.service_group_subtask_end != nullptr) {
      installed_links.service_group_subtask_end(id, this);
    }
  } else if (strcmp(type, "VirtualMachine") == 0) {
    if (installed_links.virtual_machine_subtask_end != nullptr) {
      installed_links.virtual_machine_subtask_end(id, this);
    }
  }
}
