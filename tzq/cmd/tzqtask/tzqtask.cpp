/*
 * Turns one command line into one request about tasks and turns the answer into printed text and
 * an exit status. tzqtask_process_args scans the words, takes a tag out of them and passes what is
 * left to display or one_task, which check where the words stand and call through tzqtask_ops. The
 * default functions behind that table send the request with ask, which also merges in the answers
 * of controller clusters, and then print the result. The word checks come before the call through
 * the table, so a refused line sends no request.
 */
#include "cmd/tzqtask/tzqtask.h"

#include <memory>

#include "lib/cmdframe/ArgScan.h"
#include "lib/cmdframe/ToolFrame.h"
#include "lib/commoncmd/CommandClient.h"
#include "lib/commoncmd/PrintFormatter.h"
#include "lib/config/JSONGenerator.h"
#include "lib/primitives/HXCStrBuffer.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/TZQMsgStruct.h"
#include "lib/primitives/VList.h"

namespace {

// Operation bits of the mask.
constexpr u32 kDisplay = 0x1;
constexpr u32 kProgress = 0x2;
// This bit has no line in tzqtask_cs_usage: a refused "-details" prints the heading and the help
// line, not the full usage that a mask of 0 gives.
constexpr u32 kDetails = 0x4;
constexpr u32 kSubtasks = 0x8;

const ToolOption kOptions[] = {
    {ARG_DISPLAY, kDisplay, true}, {ARG_PROGRESS, kProgress, true},
    {ARG_DETAILS, kDetails, true}, {ARG_SUBTASKS, kSubtasks, true},
    {ARG_TZQ, 0, true},            {ARG_TAG, 0, true},
    {ARG_JSON, 0, true},           {ARG_HELP, 0, true},
};

// "-display": by tag alone, or by ids or Tessarine names (none: all tasks).
int display(const ArgScan& scan, int argc, char* tag) {
  if (tag != nullptr) {
    // take_tag has already taken the tag and its value out of argc: "-display -tag night" arrives
    // with 2, while "-display 12 -tag night" arrives with 3 and is refused.
    if (argc != 2) return scan.invalid_arguments();
    VList names;
    names.append(tag, 1);
    return tzqtask_ops.display(&names, ARG_TAG);
  }
  bool by_tessarine = scan.given(ARG_TZQ);
  int from = 2;
  if (by_tessarine) {
    // "-tzq" must stand directly after "-display" with a name behind it, so four words is the
    // minimum and the names begin at index 3.
    if (argc < 4 || !scan.at(ARG_TZQ, 2)) {
      tool_warning(30701, "Tessarine name is not specified or is invalid");
      return tzqtask_cs_usage(scan.mask());
    }
    from = 3;
  }
  const char* kind = by_tessarine ? "tzq" : "task";
  // The values are checked in a pass of their own, so a bad one ends the run before the list is
  // built.
  for (int i = from; i < argc; ++i) {
    if (scan.check_value(i, kind, argname(ARG_DISPLAY)) != 0) return 1;
  }
  VList names;
  for (int i = from; i < argc; ++i) names.append(scan.argv()[i], 1);
  // An empty list is passed as null, which is how the operation is asked for all tasks.
  return tzqtask_ops.display(names.count() > 0 ? &names : nullptr,
                             by_tessarine ? ARG_TZQ : -1);
}

// "-details", "-subtasks" and "-progress" about one task.
int one_task(const ArgScan& scan, int argc, char* tag) {
  // The counts include the program name and no longer the tag. "-details" gets through with three
  // words, so that its id is checked before the missing "-json" is refused below.
  bool details = scan.at(ARG_DETAILS, 1) && (argc == 3 || argc == 4);
  bool subtasks = scan.at(ARG_SUBTASKS, 1) && (tag != nullptr || argc == 3);
  bool progress = scan.at(ARG_PROGRESS, 1) && (tag != nullptr || argc == 3 || argc == 4);
  if (!details && !subtasks && !progress) return scan.invalid_arguments();
  char** argv = scan.argv();
  // The id is read for "-details" even with a tag: the tag names no task for it.
  if (tag == nullptr || details) {
    argvalue_t op = scan.given(ARG_DETAILS) ? ARG_DETAILS
                    : scan.given(ARG_SUBTASKS) ? ARG_SUBTASKS
                                               : ARG_PROGRESS;
    // A blank id such as " " is refused here with the message that names the option.
    if (!scan.is_word(2)) return scan.invalid_value(argc > 2 ? argv[2] : "", "task", argname(op));
  }
  if (details) {
    if (argc != 4 || !scan.at(ARG_JSON, 3)) return scan.invalid_arguments();
    return tzqtask_ops.details(argv[2], ARG_JSON);
  }
  if (subtasks) {
    // The tag wins over an id: "-subtasks 12 -tag night" asks about "night".
    return tag != nullptr ? tzqtask_ops.subtasks(tag, ARG_TAG) : tzqtask_ops.subtasks(argv[2], -1);
  }
  if (tag != nullptr) return tzqtask_ops.progress(tag, ARG_TAG);
  int option = -1;
  if (argc == 4) {
    if (!scan.at(ARG_JSON, 3)) return scan.invalid_arguments();
    option = ARG_JSON;
  }
  return tzqtask_ops.progress(argv[2], option);
}

// Sends the operation about tasks and follows it to the controller clusters the answer names
// (their tasks and exit codes merged, their messages not); null after 30301 or 30302, with
// `*failed` set.
std::unique_ptr<NVList> ask(const char* op, VList* names, int option, bool* failed) {
  tzq_cli_init();
  VList options;
  if (option >= 0) options.append(const_cast<char*>(argname(option)), 1);
  // A null answer has two causes, and this flag tells them apart: the request could not be built,
  // or no daemon answered it.
  bool built = false;
  TZQMsgStruct* answer = request_operation(op, "Task", names, option >= 0 ? &options : nullptr,
                                           nullptr, nullptr, &built);
  *failed = answer == nullptr;
  if (!built) {
    report_no_request();
    return nullptr;
  }
  if (answer == nullptr) {
    report_no_daemon();
    return nullptr;
  }
  std::unique_ptr<NVList> response(msg_to_nvlist(answer));
  delete answer;
  // A daemon that holds none of the tasks but names their controllers answers 1 for "none
  // here"; the controllers' answers decide then, or the task they list would still give 1.
  VList* controllers = nullptr;
  NVElem* named = response != nullptr ? response->inquire("ControllerClusters") : nullptr;
  if (named != nullptr && named->vtype() == VTYPE_VLIST) controllers = named->getvlist();
  NVElem* tasks = response != nullptr ? response->inquire("Tasks") : nullptr;
  VList* local = tasks != nullptr && tasks->vtype() == VTYPE_VLIST ? tasks->getvlist() : nullptr;
  NVElem* errors = response != nullptr ? response->inquire("ErrorMessages") : nullptr;
  // A missing entry, one of another type and an empty list all count as no errors. With an error
  // present, the daemon's own exit code stands.
  const bool no_errors = errors == nullptr || errors->vtype() != VTYPE_VLIST || errors->getvlist()->count() == 0;
  if (controllers != nullptr && controllers->count() > 0 && (local == nullptr || local->count() == 0) &&
      no_errors) {
    // The old entry goes first, so that the controllers' codes are merged into 0 and not into the
    // daemon's 1.
    response->remove("ExitCode");
    response->append("ExitCode", static_cast<s32>(0));
  }
  redirect_to_controller(response.get(), op, "Task", "Tasks", false);
  return response;
}

// Wraps one id or tag in a list, so these operations do not send the null list that means all
// tasks.
std::unique_ptr<NVList> ask_one(const char* op, char* id, int option, bool* failed) {
  VList names;
  names.append(id, 1);
  return ask(op, &names, option, failed);
}

// The list belongs to the response and is valid as long as that lives. Null stands for a missing
// entry as well as for one of another type.
VList* tasks_of(NVList* response) {
  NVElem* e = response != nullptr ? response->inquire("Tasks") : nullptr;
  return e != nullptr && e->vtype() == VTYPE_VLIST ? e->getvlist() : nullptr;
}

// The whole answer as JSON text, in pieces.
void print_json(NVList* response) {
  if (response == nullptr) return;
  HXCStrBuffer text(4096);
  if (JSONGenerator::convert(text, response, 0)) PrintFormatter::dump_message_str(text.str());
}

// The exit code of a run that printed the tasks' own messages.
int tasks_exit_code(NVList* response, VList* tasks) {
  int code = get_exit_code(response);
  // A nonzero code of the answer wins and the loop does not start; otherwise the first task with
  // an error record turns 0 into 1.
  for (VElem* v = tasks->head(); code == 0 && v != nullptr; v = v->next()) {
    if (v->vtype() == VTYPE_NVLIST && has_error_record(v->getnvlist())) code = 1;
  }
  return code;
}

}  // namespace

// The source table holds function addresses alone and is filled at constant initialization, so it
// is ready for this copy whatever the order of the source files.
TzqtaskOperations tzqtask_ops = tzqtask_default_ops;

// The 1 is for refused lines; an empty line and "-help" show the same text but end with 0, a
// result that comes from the scan.
int usage() {
  UsageText text;
  text.add("%s\t%s -display [<taskId>(s)] [-tzq <tzq>(s)] [-tag <tag>]\n");
  text.add("%s\t%s -subtasks [<taskId>] [-tag <tag>]\n");
  text.add("%s\t%s -progress [<taskId>] [-tag <tag>]\n");
  text.add_help();
  text.print();
  return 1;
}

int tzqtask_cs_usage(u32 mask) {
  if (mask == 0) return usage();
  UsageText text;
  if (mask & kDisplay) text.add("%s\t%s -display [<taskId>(s)][-tzq <tzq>(s)] [-tag <tag>]\n");
  if (mask & kSubtasks) text.add("%s\t%s -subtasks [<taskId>] [-tag <tag>]\n");
  if (mask & kProgress) text.add("%s\t%s -progress [<taskId>] [-tag <tag>]\n");
  text.add_help();
  text.print();
  return 1;
}

int tzqtask_process_args(int argc, char** argv, const char* file, int line) {
  (void)file;
  (void)line;
  ArgScan scan(kOptions, sizeof kOptions / sizeof kOptions[0], usage, tzqtask_cs_usage);
  int result = scan.scan(argc, argv);
  // Anything but kGoOn is already the tool's final result.
  if (result != ArgScan::kGoOn) return result;
  result = scan.unknown_or_help();
  if (result != ArgScan::kGoOn) return result;

  // Serves to name the option in take_tag's message. A line with no operation falls through to
  // ARG_DETAILS here and is refused later by one_task.
  argvalue_t op = scan.at(ARG_DISPLAY, 1)    ? ARG_DISPLAY
                  : scan.at(ARG_SUBTASKS, 1) ? ARG_SUBTASKS
                  : scan.at(ARG_PROGRESS, 1) ? ARG_PROGRESS
                                             : ARG_DETAILS;
  char* tag = nullptr;
  // Must run before the dispatch, because display and one_task count the words that remain.
  if (scan.take_tag(&argc, argname(op), &tag) != 0) return 1;
  if (scan.at(ARG_DISPLAY, 1)) return display(scan, argc, tag);
  return one_task(scan, argc, tag);
}

int display_task(VList* names, int option) {
  bool failed = false;
  std::unique_ptr<NVList> response = ask("-display", names, option, &failed);
  if (failed) return 1;
  // Must come before the formatter prints, or the listing would show state numbers.
  interpret_task_states(response.get());
  PrintFormatter formatter(response.get(), "Tasks", "ErrorMessages", nullptr);
  formatter.display_attribute_values(true, "Attribute", "Value");
  return answer_exit_code(response.get());
}

int subtasks_task(char* id, int option) {
  bool failed = false;
  std::unique_ptr<NVList> response = ask_one("-subtasks", id, option, &failed);
  if (failed) return 1;
  VList* tasks = tasks_of(response.get());
  // An answer without a task list fails here even when its exit code is 0, unlike in
  // progress_task.
  if (tasks == nullptr) return 1;
  for (VElem* v = tasks->head(); v != nullptr; v = v->next()) {
    if (v->vtype() != VTYPE_NVLIST) continue;
    NVList* task = v->getnvlist();
    interpret_subtask_states(task);
    // Reads the messages inside this task; those at the top of the answer are not printed.
    PrintFormatter formatter(task, "Subtasks", "ErrorMessages", nullptr);
    formatter.display_attribute_values(false, "Attribute", "Value");
    if (v->next() != nullptr) PrintFormatter::print_seperator();
  }
  return tasks_exit_code(response.get(), tasks);
}

int progress_task(char* id, int option) {
  bool failed = false;
  std::unique_ptr<NVList> response = ask_one("-progress", id, option, &failed);
  if (failed) return 1;
  // Handled before the task list is looked up, so an answer without tasks is still printed as
  // JSON.
  if (option == ARG_JSON) {
    print_json(response.get());
    return get_exit_code(response.get());
  }
  VList* tasks = tasks_of(response.get());
  if (tasks == nullptr) return get_exit_code(response.get());
  for (VElem* v = tasks->head(); v != nullptr; v = v->next()) {
    if (v->vtype() != VTYPE_NVLIST) continue;
    PrintFormatter formatter(v->getnvlist(), "ProgressMessages", "ErrorMessages", nullptr);
    formatter.display_object(nullptr);
    if (v->next() != nullptr) PrintFormatter::print_seperator();
  }
  return tasks_exit_code(response.get(), tasks);
}

int details_task(char* id, int option) {
  bool failed = false;
  std::unique_ptr<NVList> response = ask_one("-details", id, option, &failed);
  if (failed) return 1;
  print_json(response.get());
  return get_exit_code(response.get());
}
