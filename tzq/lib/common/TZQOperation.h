// The operation record: what a tool sends to its daemon and a daemon to its peers, one JSON
// object naming the operation, its object type, the objects, options and task context, and
// who sent it.
//
// Everything is held in the attribute list, one attribute per JSON key and in the order the
// keys were set; the wire form is that list written by `to_JSON`. "ObjectNames",
// "OperationOptions", "AttributeNames" and the array form of an attribute's "Value" are key
// lists; "Objects", "OperationList" and "Attributes" value lists of named-value lists;
// "TaskContext", "OperationOptionsMap" and "Snapshot" named-value lists. A received
// "OperationOptions" stays a value list until `get_operation_option` first reads it. The record
// owns its list and all it holds; builders copy the texts they are given unless said
// otherwise, readers return what the record holds. Not thread-safe.
#pragma once

#include "lib/common/BusinessObject.h"

class NVElem;
class NVList;
class VList;

class TZQOperation : public BusinessObject {
 public:
  TZQ_MEM_OPERATORS(MEM_TZQOPERATION)

  // A new record with "OperationType", "ObjectType" and "IsOperationList" 0; null when either
  // text is null or empty.
  static TZQOperation* create(const char* op_type, const char* obj_type);
  // As `create`, with "IsOperationList" 1.
  static TZQOperation* create_list(const char* op_type, const char* obj_type);
  // The record of a received JSON object, whose members it takes over (moved out of `data`;
  // what stays there is the caller's to free). Null without an object, without text
  // "OperationType" and "ObjectType", or when a key of the record has another JSON type
  // than the wire form gives it.
  static TZQOperation* create_from_JSON_data(NVList* data);
  // Releases the record (null is allowed).
  static void destroy_and_delete(TZQOperation* op) { delete op; }

  ~TZQOperation() override;

  // Set or replace the text key; false (nothing changes) for a null or empty text.
  bool set_operation_type(const char* type);
  bool set_object_type(const char* type);
  bool set_source_cluster(const char* name);
  bool set_source_system(const char* name);
  bool set_object_context(const char* name);
  // "SourceMajorVersion" 0x70000 and "SourceMaintVersion" 0.
  void set_source_version();
  // "CLIOperation" 1 or 0.
  void set_cli_operation(bool cli_op);
  // "TaskContext" becomes {"TaskId", "SubtaskId"}; nothing for an empty id or subtask 0.
  void set_task_context(const char* task_id, s32 subtask_id);
  // "TaskContext" becomes {"Tag": tag}; nothing for a null or empty tag.
  void set_task_tag(const char* tag);
  // "TaskContext" becomes `context`, which the record takes over (null: nothing).
  void set_task_context(NVList* context);
  // "Snapshot" becomes `snapshot`, which the record takes over; false for null.
  bool set_snapshot(NVList* snapshot);

  // Adds to "ObjectNames" unless present; false for a null or empty name or when the record
  // has "Objects".
  bool add_object_name(const char* name);
  // `add_object_name` for each text element (others skipped); false only without a list.
  bool add_object_names(VList* names);
  // Appends {"ObjectName": name} to "Objects"; false for a null or empty name or when the
  // record has "ObjectNames".
  bool add_object(const char* name);
  // Appends {"AttributeName", "Value"} to the "Attributes" of the object `obj_name` (found
  // without case). The list form becomes a key list of its texts. False for an empty
  // attribute name, an unknown object, one with "AttributeNames" or whose "Attributes" is no
  // array.
  bool add_object_attribute(const char* obj_name, const char* attr_name, const char* value);
  bool add_object_attribute(const char* obj_name, const char* attr_name, s32 value);
  bool add_object_attribute(const char* obj_name, const char* attr_name, VList* value);
  // `add_object` that gives the object it appended (null when it appends none), and the
  // additions above made to such an object directly: a writer of many objects fills each one
  // without looking it up by name among the others.
  NVList* add_object_record(const char* name);
  bool add_object_attribute(NVList* object, const char* attr_name, const char* value);
  bool add_object_attribute(NVList* object, const char* attr_name, s32 value);
  bool add_object_attribute(NVList* object, const char* attr_name, VList* value);
  // Adds the name to the object's "AttributeNames" unless present; false for an empty name,
  // an unknown object or one with "Attributes".
  bool add_object_attribute_name(const char* obj_name, const char* attr_name);
  // `add_object_attribute_name` for each text element; false for an unknown object, one with
  // "Attributes" or without a list.
  bool add_object_attribute_names(const char* obj_name, VList* names);
  // Adds to "OperationOptions" unless present; false for a null or empty word.
  bool add_oper_option(const char* option);
  // Adds a copy of each text element unless present; false without a list. The given list
  // keeps its texts, so one list may be handed to several records.
  bool add_oper_options(VList* options);
  // Merges the list into "OperationOptionsMap" (present names keep their value); its texts,
  // lists and names move to the record, and `options` keeps borrowed references. False for
  // null.
  bool add_oper_options_map(NVList* options);
  // Appends the other record's attribute list to "OperationList"; with `borrowed` the list
  // only refers to it (the other record must outlive this one), else it takes it over and
  // the other record is left empty.
  bool add_operation_to_list(TZQOperation* op, bool borrowed);
  // Sets or replaces a value-list attribute.
  bool set_list_attribute(const char* name, VList* list, bool borrowed);
  // Appends to the value-list attribute `name`, made when absent.
  bool add_attribute_obj_list(const char* name, NVList* object, bool borrowed);

  const char* get_operation_type() const { return get_attribute_str("OperationType"); }
  const char* get_object_type() const { return get_attribute_str("ObjectType"); }
  const char* get_source_cluster() const { return get_attribute_str("SourceCluster"); }
  const char* get_source_system() const { return get_attribute_str("SourceSystem"); }
  const char* get_object_context() const { return get_attribute_str("ObjectContext"); }
  // The integers, -1 when absent.
  s32 get_source_major_min_version() const;
  s32 get_source_maint_ppatch_version() const;
  // "%d.%d.%d.%d" of the four 16-bit halves into `buffer`; nothing unless both are present.
  void get_source_version_str(char* buffer, u32 size) const;
  bool is_cli_operation() const;
  bool is_operation_list() const;
  // "OperationList" when it is an array.
  VList* get_operation_list() const { return get_attribute_list("OperationList"); }
  // The value-list attribute `name`, null when absent or of another kind.
  VList* get_attribute_list(const char* name) const;
  NVList* get_task_context() const { return get_attribute_keylist("TaskContext"); }
  const char* get_task_id() const;
  // "SubtaskId", 0 when absent or not an integer.
  s32 get_subtask_id() const;
  const char* get_task_tag() const;
  NVList* get_object_names() const { return get_attribute_keylist("ObjectNames"); }
  const char* get_first_object_name() const;
  // "OperationOptions" as a key list; a received value list is turned into one (kept by the
  // record) on the first call, an empty one gives null.
  NVList* get_operation_option();
  NVList* get_operation_option_map() const { return get_attribute_keylist("OperationOptionsMap"); }
  NVList* get_snapshot_data() const { return get_attribute_keylist("Snapshot"); }
  VList* get_objects() const { return get_attribute_list("Objects"); }
  // The first element of "Objects" whose "ObjectName" equals `name` without case.
  NVList* get_object(const char* name) const;
  VList* get_object_attributes(const char* name) const;
  // The first attribute record of the object whose "AttributeName" equals `attr_name`
  // without case.
  NVList* get_object_attribute(const char* obj_name, const char* attr_name) const;
  NVList* get_object_attribute_names(const char* name) const;

  char* to_JSON() const override { return BusinessObject::to_JSON(); }
  char* get_dump_JSON() const override { return BusinessObject::get_dump_JSON(); }
  const char* object_label() const override { return "TZQOperation"; }

 protected:
  const char* message_name() const override { return get_operation_type(); }

 private:
  TZQOperation() = default;
  bool set_text(const char* key, const char* text);
  // The key list under `key`, made when absent; null when the key holds something else.
  NVList* key_list(const char* key);
  // Appends a finished attribute record to the object's "Attributes"; frees it on failure.
  bool add_attribute_record(const char* obj_name, NVList* record);
  bool add_attribute_record(NVList* object, NVList* record);
};
