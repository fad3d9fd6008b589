/*
 * Takes a tool from start-up to its exit status and gives it common messages, a usage text and a
 * way to run one daemon operation. `run_tool` sets the name and the logs before the tool's own
 * function runs, because usage lines and messages depend on them. An operation takes two calls:
 * `request_operation` sends it, and `finish_operation` takes over the answer together with the
 * `built` flag, prints the messages and gives the exit code.
 */
#include "lib/cmdframe/ToolFrame.h"

#include <cstdarg>
#include <memory>
#include <vector>

#include "common/i18n_log.h"
#include "lib/commoncmd/CommandClient.h"
#include "lib/commoncmd/PrintFormatter.h"
#include "lib/platform/HXCFile.h"
#include "lib/primitives/HXCString.h"
#include "lib/primitives/Log.h"
#include "lib/primitives/MsgStruct.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/TZQMsgStruct.h"
#include "lib/primitives/VList.h"

char* cmdname = nullptr;

namespace {

// Bare text: no time stamp, mnemonic, severity or identifier; the log takes the record.
constexpr u32 kBareFlags = 0x809E;

// The source location is taken here, so the record of every tool message names this function and
// not the caller.
void vmessage(ILog* target, u32 sev, u32 number, const char* fmt, va_list args) {
  Log::vlog_app(target, sev, __func__, __FILE__, __LINE__, HXC_MSG_CATEGORY, number, fmt, args);
}

}  // namespace

// For example, 256 and 512 become 1, while 0 and 2 stay as they are.
int exit_status(int result) { return result != 0 && (result & 0xFF) == 0 ? 1 : result; }

int run_tool(int argc, char** argv, ToolProcessArgs process_args) {
  cmdname = HXCCLIBasename(argv[0]);
  // The tools' logs on the terminal show the catalog texts of their messages.
  Log::set_catalog_hook(i18n_log_hook());
  initialization(cmdname);
  // One entry more than `argc` keeps a null pointer at the end, as in `argv`.
  std::vector<char*> converted(static_cast<size_t>(argc) + 1, nullptr);
  if (l10nconversion(converted.data(), argc, argv) != 0) {
    int result = process_args(argc, converted.data(), nullptr, 0);
    for (char* arg : converted) delete[] arg;
    return exit_status(result);
  }
  return exit_status(process_args(argc, argv, nullptr, 0));
}

void tool_warning(u32 number, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  vmessage(_unified_logerr_function__, SEV_WARN, number, fmt, args);
  va_end(args);
}

void tool_error(u32 number, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  vmessage(_unified_logerr_function__, SEV_ERR, number, fmt, args);
  va_end(args);
}

int report_no_request() {
  tool_error(30301, "Error creating request");
  return 1;
}

int report_no_daemon() {
  tool_error(30302, "Cannot connect to TZQ daemon");
  return 1;
}

// The buffer is both the destination and the first argument, so standard snprintf, which leaves
// such overlap undefined, cannot replace this call.
void UsageText::add(const char* format) {
  hxcsnprintf(text_, sizeof text_, format, text_, cmdname != nullptr ? cmdname : "");
}

void UsageText::print() const {
  Log::log_app(_unified_log_function__, SEV_INFO, __func__, __FILE__, __LINE__, HXC_MSG_CATEGORY,
               30001, "Usage:");
  // The text is written through the pointer itself, so a null log has to end the call here.
  if (_unified_log_function__ == nullptr) return;
  // Passing the text through "%s" keeps a '%' in it from being read as a format.
  _unified_log_function__->write_app(SEV_INFO, __func__, __FILE__, __LINE__, kBareFlags,
                                     HXC_MSG_CATEGORY, 0, Log::process_args("%s", text_));
}

TZQMsgStruct* request_operation(const char* op_type, const char* obj_type, VList* names,
                                VList* options, NVList* options_map, char* tag, bool* built,
                                const char* host) {
  char* text = get_operation_JSON(true, op_type, obj_type, names, options, options_map, tag);
  *built = text != nullptr;
  // `*built` is set before this return, so the caller can tell this null from a missing answer.
  if (text == nullptr) return nullptr;
  TZQMsgStruct* answer = do_command(text, host);
  delete[] text;
  return answer;
}

int finish_operation(TZQMsgStruct* answer, bool built) {
  // This test comes first because the answer is null in this case too, and 30302 would then be
  // reported instead.
  if (!built) return report_no_request();
  if (answer == nullptr) return report_no_daemon();
  std::unique_ptr<NVList> response(msg_to_nvlist(answer));
  delete answer;
  print_messages(response.get());
  return get_exit_code(response.get());
}

void print_messages(NVList* response) {
  PrintFormatter formatter(response, nullptr, "ErrorMessages", nullptr);
  formatter.print_errors();
}

// A missing list, one of another kind, and records without an integer "Severity" count as no
// error; the first non-zero severity ends the search.
bool has_error_record(NVList* response) {
  NVElem* records = response != nullptr ? response->inquire("ErrorMessages") : nullptr;
  if (records == nullptr || records->vtype() != VTYPE_VLIST) return false;
  for (VElem* v = records->getvlist()->head(); v != nullptr; v = v->next()) {
    if (v->vtype() != VTYPE_NVLIST) continue;
    NVElem* sev = v->getnvlist()->inquire("Severity");
    if (sev != nullptr && sev->vtype() == VTYPE_S32 && sev->gets32() != 0) return true;
  }
  return false;
}

// A code of 0 with an error record gives 1, while a code of 5 stays 5 whatever the records hold.
int answer_exit_code(NVList* response) {
  int code = get_exit_code(response);
  return code == 0 && has_error_record(response) ? 1 : code;
}
