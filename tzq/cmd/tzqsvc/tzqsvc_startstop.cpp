// The operations that change Tessarines: start and stop (carried out by the Tessarine's
// controller cluster, with the offer to go on without clusters that cannot be reached) and
// flush.
#include <strings.h>

#include <cstdio>
#include <memory>
#include <string>

#include "cmd/tzqsvc/tzqsvc.h"
#include "lib/cmdframe/ToolFrame.h"
#include "lib/commoncmd/CommandClient.h"
#include "lib/primitives/ArgNames.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/TZQMsgStruct.h"
#include "lib/primitives/TextDup.h"
#include "lib/primitives/VList.h"

namespace {

// Exit-code bit of an answer whose Tessarine has clusters that could not be reached.
constexpr int kUnreachable = 0x2;

char* option_text(int option) { return const_cast<char*>(argname(option)); }

// Asks whether to go on ignoring the unreachable clusters; true for "y". Each answer is read
// as at most three characters of a line, so "yes" counts as two answers that are neither "y"
// nor "n"; the end of input counts as "n".
bool go_on_ignoring() {
  fputs("Do you want to perform the operation ignoring any unreachable tiers? ", stdout);
  char answer[4];
  for (;;) {
    fputs("Continue (y/n)? ", stdout);
    fflush(stdout);
    if (fgets(answer, sizeof answer, stdin) == nullptr) return false;
    if (strcasecmp(answer, "y\n") == 0) return true;
    if (strcasecmp(answer, "n\n") == 0) return false;
  }
}

// The answer's messages after the controller redirect; its exit code.
int finish(NVList* response, const char* op) {
  redirect_to_controller(response, op, "Tessarine", nullptr, true);
  print_messages(response);
  return get_exit_code(response);
}

// The repetition through the controller: the first answer again, with "-ignore" added to the
// options the controller is to receive.
int repeat_at_controller(const std::string& first_answer, const char* op) {
  TZQMsgStruct again(text_dup(first_answer.c_str()), false);
  std::unique_ptr<NVList> response(msg_to_nvlist(&again));
  NVElem* options = response->inquire("ControllerOperationOptions");
  if (options == nullptr || options->vtype() != VTYPE_VLIST) {
    response->remove("ControllerOperationOptions");
    VList* created = new VList();
    response->append("ControllerOperationOptions", created, 0);
    created->append(text_dup(argname(ARG_IGNORE_UNKNOWN)), 0);
  } else {
    options->getvlist()->append(text_dup(argname(ARG_IGNORE_UNKNOWN)), 0);
  }
  return finish(response.get(), op);
}

// The repetition at the local daemon: "-ignore" before the given option.
int repeat_here(char* name, const char* op, int option, char* tag, int first_code) {
  VList names;
  names.append(name, 1);
  VList options;
  options.append(option_text(ARG_IGNORE_UNKNOWN), 1);
  if (option >= 0) options.append(option_text(option), 1);
  bool built = false;
  TZQMsgStruct* answer = request_operation(op, "Tessarine", &names, &options, nullptr, tag, &built);
  if (!built) {
    report_no_request();
    return first_code;
  }
  if (answer == nullptr) return 1;
  std::unique_ptr<NVList> response(msg_to_nvlist(answer));
  delete answer;
  return finish(response.get(), op);
}

}  // namespace

int start_stop_svc(char* name, int oper, int option, int prompt, char* tag) {
  tzq_cli_init();
  const char* op = argname(oper);
  VList names;
  names.append(name, 1);
  VList options;
  if (option >= 0) options.append(option_text(option), 1);
  if (prompt == 2) options.append(option_text(ARG_IGNORE_UNKNOWN), 1);
  bool built = false;
  TZQMsgStruct* answer = request_operation(
      op, "Tessarine", &names, options.count() > 0 ? &options : nullptr, nullptr, tag, &built);
  if (!built) return report_no_request();
  if (answer == nullptr) return report_no_daemon();
  std::string first_answer = answer->getnwmessage() != nullptr ? answer->getnwmessage() : "";
  std::unique_ptr<NVList> response(msg_to_nvlist(answer));
  delete answer;
  redirect_to_controller(response.get(), op, "Tessarine", nullptr, true);
  int code = get_exit_code(response.get());

  if (!(code & kUnreachable) || prompt != 0) {
    print_messages(response.get());
    return code;
  }
  print_messages(response.get());
  if (!go_on_ignoring()) return code;
  if (response->inquire("ControllerClusters") != nullptr) {
    return repeat_at_controller(first_answer, op);
  }
  return repeat_here(name, op, option, tag, code);
}

int flush_svc(char* name, int oper, int option) {
  (void)option;
  tzq_cli_init();
  VList names;
  names.append(name, 1);
  bool built = false;
  TZQMsgStruct* answer =
      request_operation(argname(oper), "Tessarine", &names, nullptr, nullptr, nullptr, &built);
  if (!built) return report_no_request();
  if (answer == nullptr) return report_no_daemon();
  std::unique_ptr<NVList> response(msg_to_nvlist(answer));
  delete answer;
  print_messages(response.get());
  return get_exit_code(response.get());
}
