// One start or stop of a Tessarine carried out by its controller daemon: who asked (an
// optional tag), when it started and ended, its state, its subtasks (planned, then active in
// the order they were initiated), the clusters whose reachability answer the prechecks still
// await, and the progress messages the tools show.
//
// A task owns its subtasks; its Tessarine owns the task. A task with a positive time-out has
// one "TaskTimeout:<id>" job in the scheduler, removed with the task. What a task asks of the
// Tessarines (the list of tasks, the end of a task) and of the controller protocol (a query of
// a cluster) goes through `Task::Links`, installed by those classes. Used by the main loop's
// thread only.
#pragma once

#include <string>
#include <vector>

#include "lib/common/BusinessObject.h"

class Cluster;
class Subtask;
class TZQOperation;

// Values of "State".
enum task_state : s32 {
  TASK_IN_PROGRESS = 1,
  TASK_COMPLETE = 2,
  TASK_FAILED = 4,
  TASK_ABORTED = 8,
  TASK_PRECHECKS_IN_PROGRESS = 16,
};

class Task : public BusinessObject {
 public:
  TZQ_MEM_OPERATORS(MEM_TASK)

  struct Links {
    // Appends every task of every Tessarine (borrowed): Tessarines in list order, within one
    // its tasks oldest first.
    void (*collect_tasks)(VList* out) = nullptr;
    // The Tessarine of that name (when it exists) clears its operation in progress and its
    // task in progress.
    void (*tessarine_task_end)(const char* tessarine) = nullptr;
    // Schedules a query of the cluster's tier (controller protocol).
    void (*add_job_to_query_tier)(Cluster* cluster) = nullptr;
  };
  static void set_links(const Links& links);
  static const Links& links();

  // A new task in state 16 with its id and time-out job, or null when the object type, the
  // object name or the type is missing. `tag` may be null; a `timeout` of 0 or less makes no
  // time-out job.
  static Task* create(const char* object_type, const char* object_name, const char* type,
                      const char* tag, s32 timeout);
  // The task of that id among all Tessarines' tasks; null for a missing id or an object type
  // given that is not "Tessarine".
  static Task* find_task(const char* task_id, const char* object_type);
  // Appends (borrowed) the "TaskId" of every task whose "Tag" is exactly `tag`.
  static void find_by_tag(const char* tag, VList* ids);
  // The names the task list view leaves out; made once, freed once.
  static void init();
  static void destroy();
  static VList* get_hidden_attributes() { return hidden_attributes; }

  // Tells the objects of every subtask, deletes them and removes the time-out job.
  ~Task() override;

  const char* get_task_id() const { return get_attribute_str("TaskId"); }
  const char* get_type() const { return get_attribute_str("Type"); }
  const char* get_object_type() const { return get_attribute_str("ObjectType"); }
  const char* get_object_name() const { return get_attribute_str("ObjectName"); }
  const char* get_tag() const { return get_attribute_str("Tag"); }
  const char* get_start_time() const { return get_attribute_str("StartTime"); }
  const char* get_end_time() const { return get_attribute_str("EndTime"); }
  const char* get_error_message() const { return get_attribute_str("ErrorMessage"); }
  s32 get_state() const { return get_int("State"); }
  s32 get_subtasks_total() const { return get_int("SubtasksTotal"); }
  s32 get_subtasks_completed() const { return get_int("SubtasksCompleted"); }
  bool set_state(s32 state) { return set_attribute("State", state); }
  bool set_subtasks_total(s32 n) { return set_attribute("SubtasksTotal", n); }
  // Refused below 0 or above "SubtasksTotal".
  bool set_subtasks_completed(s32 n);
  // A copy; refused for a missing or empty text.
  bool set_error_message(const char* text);
  bool set_end_time();
  bool is_finished() const;
  const char* get_obj_type_str() const { return obj_type_str; }
  s32 get_custom_flag(const char* name) const;
  // Takes over `options`.
  bool set_operation_options(NVList* options);
  NVList* get_operation_options() const;

  // "PendingClusterList": no duplicates; with `borrowed` the list only borrows `name`.
  bool add_pending_cluster(const char* name, bool borrowed);
  bool remove_pending_cluster(const char* name);
  NVList* get_pending_cluster_list() const { return get_attribute_keylist("PendingClusterList"); }
  // For a Tessarine's task: every known pending cluster's groups of the Tessarine become
  // unknown and, with `send_query`, a query of that cluster is scheduled. Any other object
  // type: message 40504.
  void reset_pending_cluster_states(bool send_query);

  // A new planned subtask (null when refused).
  Subtask* add_subtask(const char* object_type, const char* object_name, const char* object_id,
                       const char* type, const char* platform);
  // Deletes a planned subtask after telling its object (active ones are not touched); the
  // task completes when the rest are all counted.
  void remove_subtask(Subtask* subtask);
  bool activate_subtask(Subtask* subtask);
  Subtask* get_first_active_subtask() const;
  // The active subtask numbered `number` (from 1), null outside 1 to the list's length.
  Subtask* get_active_subtask(s32 number) const;
  Subtask* find_subtask(const char* object_type, const char* object_id) const;
  const std::vector<Subtask*>& get_subtasks() const { return subtasks; }
  const std::vector<Subtask*>& get_active_subtasks() const { return active_subtasks; }

  // A member that the task leaves out ("-ignore" and not probed), by its full name: the
  // completion names every one, so that a start or stop that skipped a tier does not read as
  // one that did it all.
  void add_skipped_tier(const char* name);
  const std::vector<std::string>& get_skipped_tiers() const { return skipped_tiers; }

  // Formats and appends a progress message (cut to 4095 characters) and schedules the
  // discovery refresh. Text from outside is only ever an argument, never the format.
  void add_progress_message(const char* format, ...) __attribute__((format(printf, 2, 3)));
  const std::vector<std::string>& get_progress_msgs() const { return progress_msgs; }

  // The ends of a task; false (nothing changes) for a finished task.
  bool complete();
  bool fail();
  bool abort();
  bool subtask_completed();
  bool subtask_failed();
  // Completes a running task once every subtask is counted, none at all included: called
  // after its planning and after every change to either count. True when it completed.
  bool complete_if_counted();
  void notify_task_end();

  // Appends "TaskTimeout:" and the task id.
  void get_timeout_job_name(std::string& buffer) const;
  // A positive time-out adds a "TaskTimeout" job that first runs `seconds` from now.
  void set_timeout(s32 seconds);

  const char* object_label() const override { return "Task"; }
  char* to_JSON() const override { return BusinessObject::to_JSON(); }
  char* get_dump_JSON() const override { return BusinessObject::get_dump_JSON(); }

  // A random version-4 UUID text.
  static std::string random_uuid();

  // Task operations and views.
  // Carries out ("-ack" only, without `is_cli_op`) an operation of object type "Task": the
  // four views, "-update-subtasks" and "-reject-subtasks". The answer text (new[], the
  // caller's) or null for no operation.
  static char* process_operation(TZQOperation* op, bool is_cli_op);
  // Applies or forwards the results of subtask runs; 50066 or 50065. `sender` is the cluster
  // the results come from (the local one for a local tool's, `from_tool`): only the subtasks
  // of its groups or machines take them, and only a local tool's results are forwarded.
  static char* update_subtasks(VList* objects, const char* sender, bool from_tool);
  // The cluster `sender` refused subtasks of its groups or machines; 50071 or 50068.
  static char* reject_subtasks(VList* objects, const char* sender);
  // Sends "-reject-subtasks" for subtask `subtask_id` of `task_id` to the cluster named `to`,
  // with `reason`: a request or result that this cluster does not take is refused to the
  // cluster whose task waits for it, which fails the subtask at once instead of waiting for
  // a message no cluster will send. False when nothing could be sent.
  static bool refuse_subtask(const char* to, const char* task_id, s32 subtask_id, const char* reason);

 private:
  Task() = default;
  s32 get_int(const char* name) const;
  // Tells every planned subtask's object, deletes them; tells the active ones' objects too
  // when `active_too`.
  void end_subtasks(bool active_too);
  bool finish(s32 state);

  std::vector<Subtask*> subtasks;
  std::vector<Subtask*> active_subtasks;
  // The subtasks of objects other than service groups (machines: one per cluster at most),
  // planned or active, in creation order, so that finding one does not read the subtask of
  // every group.
  std::vector<Subtask*> other_subtasks;
  std::vector<std::string> progress_msgs;
  std::vector<std::string> skipped_tiers;
  const char* obj_type_str = nullptr;
  static VList* hidden_attributes;
};
