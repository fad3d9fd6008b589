/*
 * Turns one command line into at most one question about service groups for the local daemon and
 * prints the answer as a table. The line is scanned and checked first, and only one that passes
 * reaches an operation, through the replaceable table `tzqgrp_ops`. Both operations send their
 * request through a shared helper that reports a failure itself, so on failure they just return 1.
 * Otherwise they print the parsed answer and return the exit code it carries.
 */
#include "cmd/tzqgrp/tzqgrp.h"

#include <memory>

#include "lib/cmdframe/ArgScan.h"
#include "lib/cmdframe/ToolFrame.h"
#include "lib/commoncmd/CommandClient.h"
#include "lib/commoncmd/PrintFormatter.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/TZQMsgStruct.h"
#include "lib/primitives/VList.h"

const char* const obj_type = "Cluster:Service_Group";

namespace {

constexpr u32 kDep = 0x1;
constexpr u32 kState = 0x2;

const ToolOption kOptions[] = {
    {ARG_DEP, kDep, true},
    {ARG_STATE, kState, true},
    {ARG_HELP, 0, true},
};

// Sends the operation about service groups; the parsed answer (null when it is not one
// object), or null with `*failed` set after 30301 or 30302.
std::unique_ptr<NVList> ask(const char* op, VList* names, bool* failed) {
  tzq_cli_init();
  bool built = false;
  // `built` separates the two reasons for a null answer: false means the request was never made,
  // true that it was made but brought nothing back.
  TZQMsgStruct* answer =
      request_operation(op, "ServiceGroup", names, nullptr, nullptr, nullptr, &built);
  *failed = answer == nullptr;
  if (!built) {
    report_no_request();
  } else if (answer == nullptr) {
    report_no_daemon();
  }
  if (answer == nullptr) return nullptr;
  std::unique_ptr<NVList> response(msg_to_nvlist(answer));
  delete answer;
  return response;
}

}  // namespace

// The source table holds only function addresses, so it is filled before any run-time
// initialisation and this copy is sound whichever file is initialised first.
TzqgrpOperations tzqgrp_ops = tzqgrp_default_ops;

int usage() {
  UsageText text;
  text.add("%s\t%s -dep <cluster:service_group>(s)\n");
  text.add("%s\t%s -state [<cluster:service_group>(s)]\n");
  text.add_help();
  text.print();
  return 1;
}

int tzqgrp_cs_usage(u32 mask) {
  if (mask == 0) return usage();
  UsageText text;
  if (mask & kDep) text.add("%s\t%s -dep <cluster>:<service_group>(s)\n");
  if (mask & kState) text.add("%s\t%s -state [<cluster:service_group>(s)]\n");
  text.add_help();
  text.print();
  return 1;
}

int tzqgrp_process_args(int argc, char** argv, const char* file, int line) {
  (void)file;
  (void)line;
  ArgScan scan(kOptions, sizeof kOptions / sizeof kOptions[0], usage, tzqgrp_cs_usage);
  int result = scan.scan(argc, argv);
  if (result != ArgScan::kGoOn) return result;
  result = scan.unknown_or_help();
  if (result != ArgScan::kGoOn) return result;

  bool dep = scan.at(ARG_DEP, 1);
  if (!dep && !scan.at(ARG_STATE, 1)) return scan.invalid_arguments();
  // A bare "-state" means all groups, but "-dep" has no such default: it needs a name at index 2,
  // and another option there, as in "-dep -state", does not count.
  if (dep && !scan.is_value(2)) {
    tool_warning(30400, "%s name is not specified or is invalid", obj_type);
    return tzqgrp_cs_usage(scan.mask());
  }
  const char* op = argname(dep ? ARG_DEP : ARG_STATE);
  for (int i = 2; i < argc; ++i) {
    if (scan.check_value(i, "service group", op) != 0) return 1;
  }
  VList names;
  for (int i = 2; i < argc; ++i) names.append(argv[i], 1);
  if (dep) return tzqgrp_ops.dep(&names);
  return tzqgrp_ops.state(names.count() > 0 ? &names : nullptr);
}

int dep_grp(VList* names) {
  bool failed = false;
  std::unique_ptr<NVList> response = ask("-dep", names, &failed);
  if (failed) return 1;
  PrintFormatter formatter(response.get(), "ServiceGroups", "ErrorMessages", nullptr);
  formatter.display_object("Dependencies");
  return answer_exit_code(response.get());
}

int state_grp(VList* names) {
  bool failed = false;
  std::unique_ptr<NVList> response = ask("-state", names, &failed);
  if (failed) return 1;
  // The fetch must come before the states are turned into text, because fetched values are numbers
  // too: a local 1 replaced by a controller's 4 has to print as |ONLINE|, not |OFFLINE|.
  fetch_ctrl_attr_values(response.get(), "ServiceGroup", "ServiceGroups", "Name", nullptr);
  interpret_sg_states(response.get());
  PrintFormatter formatter(response.get(), "ServiceGroups", "ErrorMessages", "Name");
  formatter.display_object(nullptr);
  return answer_exit_code(response.get());
}
