/*
 * Carries one start or stop of a Tessarine from creation through planned and activated subtasks to
 * a single final state. A task is created in the prechecks state with a unique id and an optional
 * time-out job. Subtasks are then added to the planned list, moved to the active list as they are
 * initiated, and counted off until the completed count meets the total. complete(), fail() and
 * abort() each refuse a finished task, so the first of them to run decides the outcome. Look-ups
 * across tasks and the report of a task's end go through the function pointers given to
 * set_links().
 */
#include "lib/common/Task.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <memory>

#include "lib/common/Cluster.h"
#include "lib/common/ScheduledDiscovery.h"
#include "lib/common/Subtask.h"
#include "lib/common/TaskAttributes.h"
#include "lib/common/TaskTimeout.h"
#include "lib/commoncmd/HostConfig.h"
#include "lib/platform/HXCSystem.h"
#include "lib/primitives/HXCUtils.h"
#include "lib/primitives/Log.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/TextDup.h"
#include "lib/primitives/VList.h"
#include "lib/schedtasks/TZQTaskScheduler.h"

VList* Task::hidden_attributes = nullptr;

namespace {

// Every pointer is null until set_links() copies a set in, so each use below tests its pointer
// first; before that, look-ups find nothing and the end of a task is not reported.
Task::Links installed_links;

constexpr size_t kTextSize = 4096;

void set_now(Task* task, const char* name) {
  char buf[kTextSize];
  // A failed time conversion stores an empty text, so the attribute is still set.
  if (HXCUtils::i18n_localtime(nullptr, buf, sizeof buf) == nullptr) buf[0] = '\0';
  task->set_attribute(name, text_dup(buf), false);
}

// Stands in for a null pointer, which must not be passed to a printf "%s".
const char* str(const char* s) { return s != nullptr ? s : ""; }

}  // namespace

void Task::set_links(const Links& links) { installed_links = links; }
const Task::Links& Task::links() { return installed_links; }

// A second call keeps the existing list. The names are string literals, which the list borrows and
// must not free.
void Task::init() {
  if (hidden_attributes != nullptr) return;
  hidden_attributes = new VList();
  for (const char* name :
       {"OperationOptions", "ProgressMessage", "CustomFlags", "IgnoreUnknownTiers", "MessageNo"}) {
    hidden_attributes->append(const_cast<char*>(name), 1);
  }
}

void Task::destroy() {
  delete hidden_attributes;
  // Back to null so that a later init() builds the list again and a second destroy() deletes
  // nothing.
  hidden_attributes = nullptr;
}

std::string Task::random_uuid() {
  unsigned char b[16] = {};
  // The system's source fails only when it is missing altogether; no identifier can be made
  // without it.
  while (HXCRandomBytes(b, sizeof b) != 0) {
  }
  // The version and variant bits are forced over the random ones: the high half of byte 6 becomes
  // 4 (0xa7 gives 0x47) and the top two bits of byte 8 become 10 (0xff gives 0xbf).
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  // 32 hex digits, 4 hyphens and the terminating null make 37.
  char out[37];
  snprintf(out, sizeof out,
           "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
           b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
           b[15]);
  return out;
}

Task* Task::create(const char* object_type, const char* object_name, const char* type,
                   const char* tag, s32 timeout) {
  if (object_type == nullptr || object_name == nullptr || type == nullptr) return nullptr;
  Task* t = new Task();
  t->set_attribute("ObjectType", text_dup(object_type), false);
  t->set_attribute("ObjectName", text_dup(object_name), false);
  t->set_attribute("Type", text_dup(type), false);
  if (tag != nullptr) t->set_attribute("Tag", text_dup(tag), false);
  // Every look-up goes by the id, so it must be one no other task holds.
  std::unique_ptr<char[]> tool(HostConfig::instance()->get_hostuuid());
  std::string id;
  // The tool's text is taken when it is present, is a well-formed UUID and is not yet the id of a
  // listed task. Failing any of these, a random id is drawn until one is free.
  if (tool != nullptr && HostConfig::is_uuid_text(tool.get()) && find_task(tool.get(), nullptr) == nullptr) {
    id = tool.get();
  } else {
    do {
      id = random_uuid();
    } while (find_task(id.c_str(), nullptr) != nullptr);
    char shown[256];
    TZQ_LOG_APP(SEV_WARN, 0, "The host UUID tool gave no new UUID (%s); task id %s is used",
                BusinessObject::printable(tool != nullptr ? tool.get() : "none", shown,
                                          sizeof shown),
                id.c_str());
  }
  t->set_attribute("TaskId", text_dup(id.c_str()), false);
  t->set_state(TASK_PRECHECKS_IN_PROGRESS);
  t->set_subtasks_total(0);
  t->set_attribute("SubtasksCompleted", 0);
  set_now(t, "StartTime");
  // Points at a literal rather than at the attribute, so nothing has to be freed; for another
  // object type it stays null and complete() prints it as empty.
  if (strcmp(object_type, "Tessarine") == 0) t->obj_type_str = "Tessarine";
  // Must follow the setting of "TaskId", because the job's name is built from it.
  t->set_timeout(timeout);
  return t;
}

// Walks a freshly collected list on each call, so the cost grows with the number of tasks. The
// list borrows the tasks, so the returned pointer outlives it but not the task.
Task* Task::find_task(const char* task_id, const char* object_type) {
  if (task_id == nullptr) return nullptr;
  if (object_type != nullptr && strcmp(object_type, "Tessarine") != 0) return nullptr;
  if (installed_links.collect_tasks == nullptr) return nullptr;
  VList all;
  installed_links.collect_tasks(&all);
  for (VElem* e = all.head(); e != nullptr; e = e->next()) {
    Task* t = static_cast<Task*>(e->getobject());
    const char* id = t != nullptr ? t->get_task_id() : nullptr;
    if (id != nullptr && strcmp(id, task_id) == 0) return t;
  }
  return nullptr;
}

// The ids appended point into the tasks' own attributes, so the caller must be done with them
// before any of those tasks is deleted.
void Task::find_by_tag(const char* tag, VList* ids) {
  if (tag == nullptr || ids == nullptr || installed_links.collect_tasks == nullptr) return;
  VList all;
  installed_links.collect_tasks(&all);
  for (VElem* e = all.head(); e != nullptr; e = e->next()) {
    Task* t = static_cast<Task*>(e->getobject());
    if (t == nullptr || t->get_tag() == nullptr || strcmp(t->get_tag(), tag) != 0) continue;
    if (t->get_task_id() != nullptr) ids->append(const_cast<char*>(t->get_task_id()), 1);
  }
}

Task::~Task() {
  for (std::vector<Subtask*>* list : {&subtasks, &active_subtasks}) {
    for (Subtask* s : *list) {
      s->notify_subtask_end();
      delete s;
    }
    list->clear();
  }
  // Cleared without deleting: it holds the same pointers as the two lists just emptied.
  other_subtasks.clear();
  std::string job;
  // The job was given a pointer to this task, so it has to leave the scheduler before the task is
  // gone. The name is rebuilt from "TaskId", which still exists while this destructor body runs.
  get_timeout_job_name(job);
  TZQTaskScheduler::remove_tasks(job.c_str());
}

s32 Task::get_int(const char* name) const { return task_attributes::int_attribute(this, name); }

bool Task::set_subtasks_completed(s32 n) {
  if (n < 0 || n > get_subtasks_total()) return false;
  return set_attribute("SubtasksCompleted", n);
}

bool Task::set_error_message(const char* text) {
  if (text == nullptr || *text == '\0') return false;
  return set_attribute("ErrorMessage", text_dup(text), false);
}

bool Task::set_end_time() {
  set_now(this, "EndTime");
  return true;
}

bool Task::is_finished() const {
  s32 s = get_state();
  return s == TASK_COMPLETE || s == TASK_FAILED || s == TASK_ABORTED;
}

s32 Task::get_custom_flag(const char* name) const { return task_attributes::custom_flag(this, name); }

bool Task::set_operation_options(NVList* options) {
  if (options == nullptr) return false;
  return set_attribute("OperationOptions", options, false);
}

NVList* Task::get_operation_options() const { return get_attribute_keylist("OperationOptions"); }

bool Task::add_pending_cluster(const char* name, bool borrowed) {
  if (name == nullptr) return false;
  // A borrowed name must outlive its entry in the list; otherwise a copy is handed over.
  return add_attribute_key("PendingClusterList", borrowed ? const_cast<char*>(name) : text_dup(name),
                           borrowed);
}

bool Task::remove_pending_cluster(const char* name) {
  return remove_attribute_key("PendingClusterList", name);
}

void Task::reset_pending_cluster_states(bool send_query) {
  const char* type = get_object_type();
  if (type == nullptr || strcmp(type, "Tessarine") != 0) {
    TZQ_LOG_APP(SEV_ERR, 40504, "Unsupported object type '%s' for task '%s'. Please contact Korvane support.",
                str(type), str(get_task_id()));
    return;
  }
  NVList* pending = get_pending_cluster_list();
  if (pending == nullptr) return;
  for (NVElem* e = pending->head(); e != nullptr; e = e->next()) {
    Cluster* c = Cluster::find_by_name(e->name());
    // A pending name with no known cluster is passed over and stays in the list.
    if (c == nullptr) continue;
    c->reset_service_group_states(get_object_name());
    if (send_query && installed_links.add_job_to_query_tier != nullptr) {
      installed_links.add_job_to_query_tier(c);
    }
  }
}

Subtask* Task::add_subtask(const char* object_type, const char* object_name, const char* object_id,
                           const char* type, const char* platform) {
  Subtask* s = Subtask::create(this, object_type, object_name, object_id, type, platform);
  if (s == nullptr) return nullptr;
  subtasks.push_back(s);
  // A second, non-owning reference, kept for the quick search in find_subtask(). Every path that
  // deletes a subtask has to drop it here too.
  if (strcmp(object_type, "ServiceGroup") != 0) other_subtasks.push_back(s);
  set_subtasks_total(get_subtasks_total() + 1);
  return s;
}

// May complete the task, which deletes the remaining planned subtasks, so a caller must not go on
// iterating over get_subtasks() or use another planned pointer afterwards. With a total of 3 and 2
// completed, removing one makes it 2 of 2 and the task completes.
void Task::remove_subtask(Subtask* subtask) {
  auto it = std::find(subtasks.begin(), subtasks.end(), subtask);
  // An active subtask is not in the planned list, so it is left alone here.
  if (subtask == nullptr || it == subtasks.end()) return;
  subtask->notify_subtask_end();
  subtasks.erase(it);
  std::erase(other_subtasks, subtask);
  delete subtask;
  set_subtasks_total(get_subtasks_total() - 1);
  complete_if_counted();
}

bool Task::activate_subtask(Subtask* subtask) {
  if (subtask == nullptr) return false;
  if (subtask->is_active()) return true;
  auto it = std::find(subtasks.begin(), subtasks.end(), subtask);
  if (it == subtasks.end()) return false;
  subtasks.erase(it);
  subtask->set_active(true);
  subtask->set_state(SUBTASK_INITIATED);
  // The number is the position in the active list plus one: the third subtask activated gets 3 and
  // sits at index 2. get_active_subtask() relies on this, so the list must not be reordered or
  // thinned out.
  subtask->set_subtask_id(static_cast<s32>(active_subtasks.size()) + 1);
  active_subtasks.push_back(subtask);
  return true;
}

Subtask* Task::get_first_active_subtask() const {
  return active_subtasks.empty() ? nullptr : active_subtasks.front();
}

Subtask* Task::get_active_subtask(s32 number) const {
  // The lower bound is tested first, so the cast to an unsigned type never sees a negative number.
  if (number < 1 || static_cast<size_t>(number) > active_subtasks.size()) return nullptr;
  return active_subtasks[static_cast<size_t>(number) - 1];
}

Subtask* Task::find_subtask(const char* object_type, const char* object_id) const {
  if (object_type == nullptr || object_id == nullptr) return nullptr;
  auto matches = [&](const Subtask* s) {
    const char* id = s->get_object_id();
    const char* type = s->get_object_type();
    return id != nullptr && type != nullptr && strcmp(id, object_id) == 0 && strcmp(type, object_type) == 0;
  };
  if (strcmp(object_type, "ServiceGroup") != 0) {
    // As the search of both lists finds it: the first active one in activation (number)
    // order, else the first planned one.
    Subtask* active = nullptr;
    Subtask* planned = nullptr;
    for (Subtask* s : other_subtasks) {
      if (!matches(s)) continue;
      if (s->is_active()) {
        // The list is in creation order, which can differ from activation order, so the lowest
        // number is sought: of matches numbered 4 and 2, the one numbered 2 is returned.
        if (active == nullptr || s->get_subtask_id() < active->get_subtask_id()) active = s;
      } else if (planned == nullptr) {
        planned = s;
      }
    }
    return active != nullptr ? active : planned;
  }
  // Active subtasks come first, so a planned one for the same object is returned only when no
  // active one matches.
  for (const std::vector<Subtask*>* list : {&active_subtasks, &subtasks}) {
    for (Subtask* s : *list) {
      const char* id = s->get_object_id();
      const char* type = s->get_object_type();
      if (id != nullptr && type != nullptr && strcmp(id, object_id) == 0 &&
          strcmp(type, object_type) == 0) {
        return s;
      }
    }
  }
  return nullptr;
}

void Task::add_progress_message(const char* format, ...) {
  if (format == nullptr || *format == '\0') return;
  char buf[kTextSize];
  va_list ap;
  va_start(ap, format);
  vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  progress_msgs.emplace_back(buf);
  ScheduledDiscovery::schedule();
}

void Task::add_skipped_tier(const char* name) {
  if (name != nullptr && std::find(skipped_tiers.begin(), skipped_tiers.end(), name) == skipped_tiers.end()) {
    skipped_tiers.emplace_back(name);
  }
}

void Task::end_subtasks(bool active_too) {
  // Must come before the deletions, because the test reads each subtask. Active entries stay, as
  // their subtasks live on.
  std::erase_if(other_subtasks, [](const Subtask* s) { return !s->is_active(); });
  for (Subtask* s : subtasks) {
    s->notify_subtask_end();
    delete s;
  }
  subtasks.clear();
  if (!active_too) return;
  // Active subtasks are told but not deleted; they stay listed with their states until the task
  // itself is destroyed.
  for (Subtask* s : active_subtasks) s->notify_subtask_end();
}

bool Task::complete() {
  if (is_finished()) return false;
  // Set before anything else, so that any attempt to end the task again during the steps below is
  // refused by is_finished().
  set_state(TASK_COMPLETE);
  if (!skipped_tiers.empty()) {
    std::string names;
    // The separator precedes each name but the first: "a" and "b" give "a, b".
    for (const std::string& n : skipped_tiers) names += (names.empty() ? "" : ", ") + n;
    add_progress_message("Skipped the unprobed tier(s) <b>%s</b>", names.c_str());
  }
  add_progress_message("Done with the %s %s", str(obj_type_str), str(get_type()));
  TZQ_LOG_APP(SEV_INFO, 40501, "Task %s completed successfully", str(get_task_id()));
  // A planned subtask left here is forgotten by its object before it goes, so that no group
  // keeps a pointer to it.
  end_subtasks(false);
  set_end_time();
  notify_task_end();
  return true;
}

// Shared by fail() and abort(). It leaves notify_task_end() to the caller, and of the two only
// fail() calls it.
bool Task::finish(s32 state) {
  if (is_finished()) return false;
  set_state(state);
  if (state == TASK_FAILED) {
    TZQ_LOG_APP(SEV_INFO, 40505, "Task %s failed. Aborting all uninitiated subtasks",
                str(get_task_id()));
  } else {
    TZQ_LOG_APP(SEV_INFO, 40503, "Task %s aborted. Aborting all  uninitiated subtasks",
                str(get_task_id()));
  }
  end_subtasks(true);
  if (state == TASK_ABORTED) {
    // Nothing will end an initiated subtask of an aborted task any more (its group or machine
    // no longer waits for it): it ends with the task instead of showing INITIATED for ever.
    for (Subtask* s : active_subtasks) {
      // Subtasks that already hold a result keep it. A failed task does not come through here, so
      // its initiated subtasks stay as they are.
      if (s->get_state() != SUBTASK_INITIATED) continue;
      s->set_state(SUBTASK_FAILED);
      s->set_msg_str("The task was aborted");
    }
  }
  set_end_time();
  return true;
}

bool Task::fail() {
  if (!finish(TASK_FAILED)) return false;
  notify_task_end();
  return true;
}

bool Task::abort() { return finish(TASK_ABORTED); }

// With 4 of 5 counted, this call makes it 5 of 5 and completes the task. A count beyond the total
// is refused by set_subtasks_completed() and the old value stays.
bool Task::subtask_completed() {
  set_subtasks_completed(get_subtasks_completed() + 1);
  return complete_if_counted();
}

bool Task::complete_if_counted() {
  // Before the prechecks end nothing is planned yet: no subtasks is not the same as done.
  if (get_state() == TASK_PRECHECKS_IN_PROGRESS) return false;
  // A task planned with no subtasks has 0 of 0 and completes at once. For a finished task the
  // counts may still match, but complete() then returns false.
  if (get_subtasks_total() != get_subtasks_completed()) return false;
  return complete();
}

// One failed subtask fails the whole task and drops those still planned.
bool Task::subtask_failed() { return fail(); }

void Task::notify_task_end() {
  const char* type = get_object_type();
  if (type == nullptr || strcmp(type, "Tessarine") != 0) return;
  if (installed_links.tessarine_task_end != nullptr && get_object_name() != nullptr) {
    installed_links.tessarine_task_end(get_object_name());
  }
}

// Appends to the buffer without clearing it, so callers pass an empty string. set_timeout() and
// the destructor must get the same name, hence "TaskId" must not change in between.
void Task::get_timeout_job_name(std::string& buffer) const {
  buffer += "TaskTimeout:";
  buffer += str(get_task_id());
}

void Task::set_timeout(s32 seconds) {
  if (seconds <= 0) return;
  std::string name;
  get_timeout_job_name(name);
  TaskTimeout* job = new TaskTimeout(this, name.c_str());
  VList* intervals = new VList();
  intervals->append(seconds);
  job->set_interval(intervals);
  TZQTaskScheduler::add_task(job, false);
}
