// Tier-script options.
#include "lib/primitives/TierOperation.h"

#include "lib/platform/HXCLogHook.h"
#include "lib/primitives/ILog.h"
#include "lib/primitives/VList.h"

namespace {

// Null and empty count alike as not set, so none of the named options is followed by an empty
// word.
bool given(const char* s) { return s != nullptr && *s != '\0'; }

}  // namespace

void TierOperation::to_cmd_opts(std::vector<std::string>& argv) const {
  const std::pair<const char*, const char*> named[] = {
      {"--tier-type", tier_type},           {"--object-name", obj_name},
      {"--object-type", obj_type},          {"--action", action},
      {"--source-cluster", source_cluster}, {"--task-id", task_id},
  };
  for (const auto& [option, value] : named) {
    if (!given(value)) continue;
    argv.emplace_back(option);
    argv.emplace_back(value);
  }
  if (subtask_id != 0) {
    argv.emplace_back("--subtask-id");
    argv.push_back(std::to_string(subtask_id));
  }
  if (sync) argv.emplace_back("--sync");
  // The log hook may be null, so it is tested before it is asked for the tag.
  if (_unified_log_function__ != nullptr && _unified_log_function__->is_enabled(DBG_TPC)) {
    argv.emplace_back("--dbg");
  }
  if (given(attribute)) {
    argv.emplace_back("--attribute");
    argv.emplace_back(attribute);
  }
  std::string value;
  // Tells a present list from an empty value: a list without texts and no ids still yields
  // "--options" and an empty word.
  bool any = false;
  if (options != nullptr) {
    any = true;
    // A flag, not a test for an empty `value`, decides the comma, so an empty first text keeps its
    // place: "" and "b" give ",b".
    bool first = true;
    for (VElem* e = options->head(); e != nullptr; e = e->next()) {
      if (e->vtype() != VTYPE_STR || e->getstr() == nullptr) continue;
      if (!first) value += ",";
      value += e->getstr();
      first = false;
    }
    // After a list the comma is written even when no text came before it: an empty list with ids V
    // and S gives ",vmid=V,sgid=S".
    if (given(vm_id)) value += std::string(",vmid=") + vm_id;
    if (given(sg_id)) value += std::string(",sgid=") + sg_id;
  } else if (given(vm_id)) {
    any = true;
    value = std::string("vmid=") + vm_id;
    if (given(sg_id)) value += std::string(",sgid=") + sg_id;
  } else if (given(sg_id)) {
    any = true;
    value = std::string("sgid=") + sg_id;
  }
  if (any) {
    argv.emplace_back("--options");
    argv.push_back(value);
  }
}

std::vector<std::string>* TierOperation::to_cmd_opts() const {
  auto* argv = new std::vector<std::string>();
  to_cmd_opts(*argv);
  return argv;
}
