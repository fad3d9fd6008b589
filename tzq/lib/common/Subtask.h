// One action a task needs on one service group or virtual machine (bring a group online or
// offline, start or stop a machine): what it was, the state it reached and what the command
// that carried it out printed.
//
// A subtask belongs to exactly one task, first in its planned list and then in its active
// list; the task deletes it, telling the group or machine first (`notify_subtask_end`), which
// reaches the group and machine classes through `Subtask::Links`. Used by the main loop's
// thread only.
#pragma once

#include "lib/common/BusinessObject.h"

class Task;

// Values of "State".
enum subtask_state : s32 {
  SUBTASK_PLANNED = 1,
  SUBTASK_COMPLETE = 2,
  SUBTASK_FAILED = 4,
  SUBTASK_REJECTED = 8,
  SUBTASK_INITIATED = 16,
  SUBTASK_NO_ACTION = 32,
};

class Subtask : public BusinessObject {
 public:
  TZQ_MEM_OPERATORS(MEM_SUBTASK)

  // What a subtask asks of the classes whose objects it acts on, installed by them as they
  // are initialised; a link left null has no object to tell.
  struct Links {
    // The group whose full name is `object_id` forgets the subtask (when it exists).
    void (*service_group_subtask_end)(const char* object_id, Subtask* subtask) = nullptr;
    // The same for the virtual machine of id `object_id`.
    void (*virtual_machine_subtask_end)(const char* object_id, Subtask* subtask) = nullptr;
    // The start (`start`) or stop of the virtual machine of id `object_id` that `subtask`
    // carries failed for the reason `why`: the machine fails the subtask, naming itself, and
    // what of its task waits for it. False when there is no such machine (the caller fails the
    // subtask itself).
    bool (*virtual_machine_failed)(const char* object_id, Subtask* subtask, bool start, const char* why) = nullptr;
  };
  static void set_links(const Links& links);
  static const Links& links();

  // A new subtask in state PLANNED with its display word, or null when the task, object type,
  // object name, object id or type is missing. `platform` may be null.
  static Subtask* create(Task* task, const char* object_type, const char* object_name,
                         const char* object_id, const char* type, const char* platform);
  // The names the subtask view leaves out ("ObjectId", "CustomFlags"); made once, freed once.
  static void init();
  static void destroy();
  static VList* get_hidden_attributes() { return hidden_attributes; }

  ~Subtask() override = default;

  // Hands the subtask to its task's `activate_subtask`.
  bool activate();
  // The ends of a subtask; each activates it first when it is not active yet.
  bool completed();
  bool ignore();
  bool failed();
  bool rejected(const char* reason);
  // Tells the group or machine that the subtask is over (the task calls it, never the
  // subtask itself).
  void notify_subtask_end();

  Task* get_task() const { return task; }
  bool is_active() const { return active; }
  void set_active(bool a) { active = a; }
  const char* get_obj_type_str() const { return obj_type_str; }

  const char* get_type() const { return get_attribute_str("Type"); }
  const char* get_object_type() const { return get_attribute_str("ObjectType"); }
  const char* get_object_name() const { return get_attribute_str("ObjectName"); }
  const char* get_object_id() const { return get_attribute_str("ObjectId"); }
  const char* get_platform() const { return get_attribute_str("Platform"); }
  const char* get_command_str() const { return get_attribute_str("Command"); }
  const char* get_out_str() const { return get_attribute_str("OutStr"); }
  const char* get_err_str() const { return get_attribute_str("ErrStr"); }
  const char* get_msg_str() const { return get_attribute_str("MsgStr"); }
  s32 get_state() const { return get_int("State"); }
  s32 get_exit_code() const { return get_int("ExitCode"); }
  s32 get_subtask_id() const { return get_int("SubtaskId"); }

  bool set_state(s32 state) { return set_attribute("State", state); }
  bool set_exit_code(s32 code) { return set_attribute("ExitCode", code); }
  bool set_subtask_id(s32 id) { return set_attribute("SubtaskId", id); }
  // Copies; refused for a missing text (the empty text is stored).
  bool set_out_str(const char* text) { return set_copy("OutStr", text); }
  bool set_err_str(const char* text) { return set_copy("ErrStr", text); }
  bool set_msg_str(const char* text) { return set_copy("MsgStr", text); }
  // A copy; refused for a missing or empty text.
  bool set_command_str(const char* text);

  // The integer entry `name` of "CustomFlags", 0 when the map, the entry or the name is missing.
  s32 get_custom_flag(const char* name) const;
  // Replaces or appends the entry; false only for a missing name.
  bool set_custom_flag(const char* name, s32 value);

  const char* object_label() const override { return "Subtask"; }
  char* to_JSON() const override { return BusinessObject::to_JSON(); }
  char* get_dump_JSON() const override { return BusinessObject::get_dump_JSON(); }

 private:
  Subtask(Task* owner, const char* object_type, const char* object_name, const char* object_id,
          const char* type, const char* platform);
  s32 get_int(const char* name) const;
  bool set_copy(const char* name, const char* text);
  // Activates when needed, sets the end state and returns the task.
  Task* end_with(s32 state);
  void add_abort_message(const char* what);

  Task* task;
  bool active = false;
  const char* obj_type_str = nullptr;
  static VList* hidden_attributes;
};
