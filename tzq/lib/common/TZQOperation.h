// The operation record: what a tool sends to its daemon and a daemon to its peers, one JSON
// object naming the operation, its object type, the objects, options and task context.
//
// Everything is held in the attribute list, one attribute per JSON key; "ObjectNames",
// "OperationOptions" and "AttributeNames" are key lists, "Objects" a value list of objects,
// "TaskContext" and "OperationOptionsMap" named-value lists. The record owns its list and all
// it holds. Builders copy the texts they are given unless said otherwise. Not thread-safe.
#pragma once

#include "lib/common/BusinessObject.h"

class NVList;
class VList;

class TZQOperation : public BusinessObject {
 public:
  TZQ_MEM_OPERATORS(MEM_TZQOPERATION)

  // A new record with "OperationType", "ObjectType" and "IsOperationList" 0; null when either
  // text is null or empty.
  static TZQOperation* create(const char* op_type, const char* obj_type);
  // Releases the record (null is allowed).
  static void destroy_and_delete(TZQOperation* op) { delete op; }

  ~TZQOperation() override;

  // "CLIOperation" 1 or 0.
  void set_cli_operation(bool cli_op);
  // Appends each text element (others are skipped) to "ObjectNames" unless present or empty;
  // false when no list is given or the record has "Objects".
  bool add_object_names(VList* names);
  // Adds a copy of each text element to "OperationOptions" unless present; false without a
  // list.
  bool add_oper_options(VList* options);
  // Merges copies of the list's elements into "OperationOptionsMap" (a present name is
  // replaced); false without a list.
  bool add_oper_options_map(NVList* options);
  // "TaskContext" becomes {"Tag": tag}; nothing for a null or empty tag.
  void set_task_tag(const char* tag);
  // "TaskContext" becomes `context`, which the record takes over (null: nothing).
  void set_task_context(NVList* context);
  // Sets "SourceCluster"; false for a null or empty name.
  bool set_source_cluster(const char* name);
  // Appends {"ObjectName": name} to "Objects"; false for a null or empty name or when the
  // record has "ObjectNames".
  bool add_object(const char* name);
  // Adds each text of `names` to the "AttributeNames" of the object `obj_name` (compared
  // without case) unless present; false for an unknown object or one with "Attributes".
  bool add_object_attribute_names(const char* obj_name, VList* names);

  // The attribute list (owned by the record).
  NVList* get_attributes() const { return attributes; }

  // One JSON object, keys in attribute order: a new[] text, or null when it could not be
  // written whole.
  char* to_JSON() const override;
  char* get_dump_JSON() const override { return to_JSON(); }
  const char* object_label() const override { return "TZQOperation"; }

 private:
  TZQOperation();
  // The key list under `key`, created when absent; null when the key holds something else.
  NVList* key_list(const char* key);
  NVList* find_object(const char* name) const;

  NVList* attributes;
};
