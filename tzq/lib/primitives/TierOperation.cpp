// Tier-script options.
#include "lib/primitives/TierOperation.h"

#include "lib/platform/HXCLogHook.h"
#include "lib/primitives/ILog.h"

void TierOperation::to_cmd_opts(std::vector<std::string>& argv) const {
  const std::pair<const char*, const std::string*> named[] = {
      {"--tier-type", &tier_type},   {"--object-name", &object_name},
      {"--object-type", &object_type}, {"--action", &action},
      {"--source-cluster", &source_cluster}, {"--task-id", &task_id},
  };
  for (const auto& [option, value] : named) {
    if (value->empty()) continue;
    argv.emplace_back(option);
    argv.push_back(*value);
  }
  if (subtask_id >= 0) {
    argv.emplace_back("--subtask-id");
    argv.push_back(std::to_string(subtask_id));
  }
  if (sync) argv.emplace_back("--sync");
  if (_unified_log_function__ != nullptr && _unified_log_function__->is_enabled(DBG_TPC)) {
    argv.emplace_back("--dbg");
  }
  if (!attribute.empty()) {
    argv.emplace_back("--attribute");
    argv.push_back(attribute);
  }
  for (const std::string& o : options) argv.push_back(o);
}
