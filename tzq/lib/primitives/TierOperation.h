// One request to the product's tier script "execTierCmd.pl" and its options as an argument
// vector, one word per option and one per value, whatever the value holds.
//
// Every text and the list are borrowed from the caller; the record frees nothing.
#pragma once

#include <string>
#include <vector>

#include "lib/platform/HXCTypes.h"

class VList;

struct TierOperation {
  const char* tier_type = nullptr;
  const char* obj_name = nullptr;
  const char* obj_type = nullptr;
  const char* action = nullptr;
  const char* source_cluster = nullptr;
  VList* options = nullptr;  // texts joined by "," into "--options"; other entries skipped
  const char* attribute = nullptr;
  const char* vm_id = nullptr;
  const char* sg_id = nullptr;
  const char* task_id = nullptr;
  u32 subtask_id = 0;  // 0: no "--subtask-id"
  bool sync = false;

  // Appends, in this order and each only when set and not empty: --tier-type, --object-name,
  // --object-type, --action, --source-cluster and --task-id, each followed by its value;
  // --subtask-id and the number when not 0; --sync; --dbg when the debug tag of the tier
  // operations is on; --attribute and its value; --options and its one value (the list's
  // texts joined by ",", then ",vmid=" and ",sgid=" with their ids; without a list "vmid=..."
  // and ",sgid=...", or "sgid=..." alone).
  void to_cmd_opts(std::vector<std::string>& argv) const;
  // The same as a new vector the caller owns (`CmdOperator::exec_tier_cmd` takes it over).
  std::vector<std::string>* to_cmd_opts() const;
};
