// The option record of the product's tier script and its options as an argument vector.
#pragma once

#include <string>
#include <vector>

#include "lib/platform/HXCTypes.h"

struct TierOperation {
  std::string tier_type;
  std::string object_name;
  std::string object_type;
  std::string action;
  std::string source_cluster;
  std::string task_id;
  s32 subtask_id = -1;  // -1: not set
  bool sync = false;
  std::string attribute;
  std::vector<std::string> options;  // further options, each one argument
  std::string vm_ids;
  std::string group_ids;

  // Appends, for each non-empty field in this order, --tier-type, --object-name,
  // --object-type, --action, --source-cluster and --task-id each followed by its value; then
  // --subtask-id and the number when set, --sync when set, --dbg when the debug tag of the
  // tier operations is on, --attribute and its value when set, then the options.
  void to_cmd_opts(std::vector<std::string>& argv) const;
};
