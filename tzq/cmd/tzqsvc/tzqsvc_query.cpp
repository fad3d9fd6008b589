// The query operations of tzqsvc: the listings (display, state, group dependencies, group
// states, virtual-machine information), the plan, the service level with its effective
// values, the object-cache dump, the raw request and the connection probe. Each sends one
// operation to the local daemon, completes the answer where the daemon points elsewhere
// (controller attributes, controller clusters, global clusters) and prints it.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "cmd/tzqsvc/tzqsvc.h"
#include "lib/cmdframe/ToolFrame.h"
#include "lib/commoncmd/CommandClient.h"
#include "lib/commoncmd/PrintFormatter.h"
#include "lib/config/HXCErrorMsg.h"
#include "lib/config/JSONGenerator.h"
#include "lib/primitives/ArgNames.h"
#include "lib/primitives/HXCStrBuffer.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/TZQMsgStruct.h"
#include "lib/primitives/VList.h"

namespace {

constexpr int kCategory = 25;

using Answer = std::unique_ptr<NVList>;

VList* list_of(NVList* list, const char* key) {
  NVElem* e = list != nullptr ? list->inquire(key) : nullptr;
  return e != nullptr && e->vtype() == VTYPE_VLIST ? e->getvlist() : nullptr;
}

char* option_text(int option) { return const_cast<char*>(argname(option)); }

// Sends the operation about Tessarines; the raw answer, or null after 30301 or 30302.
std::unique_ptr<TZQMsgStruct> send_tessarine_op(const char* op, VList* names, int option) {
  tzq_cli_init();
  VList options;
  if (option >= 0) options.append(option_text(option), 1);
  bool built = false;
  TZQMsgStruct* answer = request_operation(op, "Tessarine", names,
                                           option >= 0 ? &options : nullptr, nullptr, nullptr,
                                           &built);
  if (!built) {
    report_no_request();
  } else if (answer == nullptr) {
    report_no_daemon();
  }
  return std::unique_ptr<TZQMsgStruct>(answer);
}

// A JSON text bare and whole, then a line end. A message record holds at most 4095
// characters, so the text goes out in pieces rather than as one carrier message.
void print_carried(const char* text) { PrintFormatter::dump_message_str(text != nullptr ? text : ""); }

// The listings share one shape: send, complete, turn states into text, print, exit code.
enum class Listing { kDisplay, kState, kGrpdep, kGrpstate, kVminfo };

int listing(Listing kind, const char* op, VList* names, int option) {
  std::unique_ptr<TZQMsgStruct> answer = send_tessarine_op(op, names, option);
  if (answer == nullptr) return 1;
  Answer response(msg_to_nvlist(answer.get()));
  NVList* r = response.get();
  switch (kind) {
    case Listing::kDisplay:
    case Listing::kState:
      fetch_ctrl_attr_values(r, "Tessarine", "Tessarines", "Name", nullptr);
      interpret_tzq_states(r);
      break;
    case Listing::kGrpstate: {
      VList options;
      if (option >= 0) options.append(option_text(option), 1);
      fetch_ctrl_attr_values(r, "ServiceGroup", "ServiceGroups", "Name",
                             option >= 0 ? &options : nullptr);
      interpret_sg_states(r);
      interpret_vm_states(r);
      break;
    }
    default:
      break;
  }
  PrintFormatter formatter(r, kind == Listing::kGrpstate ? "ServiceGroups" : "Tessarines",
                           "ErrorMessages", "Name");
  if (kind == Listing::kDisplay) {
    formatter.display_attribute_values(true, "Attribute", "Value");
  } else {
    formatter.display_object(kind == Listing::kGrpdep ? "Dependencies" : nullptr);
  }
  return answer_exit_code(r);
}

void append_success(VList* errors, const HXCErrorMsg& msg) {
  NVList* record = msg.attribute_list();
  if (record != nullptr) errors->append(record, 0);
}

// The characters at which a start-up time is cut.
bool is_cut(char c) { return c == ' ' || c == 's' || c == 'e' || c == 'c'; }

// Cuts the start-up time in place after its leading number-like part and reads that part: a
// part of anything but digits counts 0.
unsigned long startup_seconds(char* text) {
  char* start = text;
  while (*start != '\0' && is_cut(*start)) ++start;
  if (*start == '\0') return 0;
  char* end = start;
  while (*end != '\0' && !is_cut(*end)) ++end;
  *end = '\0';
  for (const char* p = start; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return 0;
  }
  errno = 0;
  unsigned long value = strtoul(start, nullptr, 10);
  return errno == ERANGE ? ULONG_MAX : value;
}

// Whether the later recovery point replaces the current one: the current one is "N/A", or
// the later one is no shorter, compares greater byte by byte and is not "N/A".
bool replaces(const char* current, const char* later) {
  if (strcmp(current, "N/A") == 0) return true;
  return strlen(later) >= strlen(current) && strcmp(later, current) > 0 &&
         strcmp(later, "N/A") != 0;
}

}  // namespace

void svc_get_effective_sla(const char* name, NVList* response) {
  VList* groups = list_of(response, "ServiceGroups");
  if (groups == nullptr) return;
  const char* recovery = nullptr;
  unsigned long long startup = 0;
  for (VElem* g = groups->head(); g != nullptr; g = g->next()) {
    if (g->vtype() != VTYPE_NVLIST) continue;
    VList* sla = list_of(g->getnvlist(), "SLAINFO");
    if (sla == nullptr || sla->head() == nullptr || sla->head()->vtype() != VTYPE_NVLIST) continue;
    NVList* first = sla->head()->getnvlist();
    NVElem* point = first->inquire("AppRecoveryPoint");
    if (point != nullptr && point->vtype() == VTYPE_STR) {
      if (recovery == nullptr || replaces(recovery, point->getstr())) recovery = point->getstr();
    }
    NVElem* time = first->inquire("StartupTime");
    if (time != nullptr && time->vtype() == VTYPE_STR) {
      startup += startup_seconds(time->getstr());
      if (startup > INT_MAX) startup = INT_MAX;
    }
  }
  VList* errors = list_of(response, "ErrorMessages");
  if (errors == nullptr) return;
  if (recovery != nullptr) {
    HXCErrorMsg msg;
    msg.format_success_msg(kCategory, 30310, "Effective Recovery Point for the tessarine %s = %s",
                           name, recovery);
    append_success(errors, msg);
  }
  if (startup != 0) {
    HXCErrorMsg msg;
    msg.format_success_msg(kCategory, 30309,
                           "Effective Service StartUpTime for the tessarine %s = %d secs", name,
                           static_cast<int>(startup));
    append_success(errors, msg);
  }
}

int display_svc(VList* names, int option) {
  return listing(Listing::kDisplay, "-display", names, option);
}

int state_svc(VList* names) { return listing(Listing::kState, "-state", names, -1); }

int grpdep_svc(VList* names) { return listing(Listing::kGrpdep, "-grpdep", names, -1); }

int grpstate_svc(VList* names, int option) {
  return listing(Listing::kGrpstate, "-grpstate", names, option);
}

int vminfo_svc(VList* names, int option) {
  return listing(Listing::kVminfo, "-vminfo", names, option);
}

int tzqsvc_showplan(char* name, int option) {
  VList names;
  names.append(name, 1);
  std::unique_ptr<TZQMsgStruct> answer = send_tessarine_op("-showplan", &names, -1);
  if (answer == nullptr) return 1;
  Answer response(msg_to_nvlist(answer.get()));
  if (option == ARG_JSON) {
    print_carried(answer->getnwmessage());
    return get_exit_code(response.get());
  }
  redirect_to_controller(response.get(), "-showplan", "Tessarine", "ServiceGroups", true);
  PrintFormatter formatter(response.get(), "ServiceGroups", "ErrorMessages", "Name");
  formatter.display_object(nullptr);
  return answer_exit_code(response.get());
}

int tzqsvc_showsla(char* name, int option) {
  VList names;
  names.append(name, 1);
  std::unique_ptr<TZQMsgStruct> answer = send_tessarine_op("-globalclus", &names, -1);
  if (answer == nullptr) return 1;
  Answer response(msg_to_nvlist(answer.get()));
  NVList* r = response.get();
  redirect_to_global_cluster(r, "-showsla", "ServiceGroup", "ServiceGroups");
  svc_get_effective_sla(name, r);
  if (option == ARG_JSON) {
    if (r != nullptr) {
      HXCStrBuffer text(4096);
      if (JSONGenerator::convert(text, r, 0)) print_carried(text.str());
    }
  } else {
    PrintFormatter formatter(r, "ServiceGroups", "ErrorMessages", nullptr);
    formatter.add_filler_columns("SLAINFO");
    formatter.display_object("SLAINFO");
  }
  return answer_exit_code(r);
}

int dump_svc(VList* names) {
  tzq_cli_init();
  bool built = false;
  TZQMsgStruct* answer =
      request_operation("-dump", "ObjectCache", names, nullptr, nullptr, nullptr, &built);
  if (!built) return report_no_request();
  if (answer == nullptr) return report_no_daemon();
  // A dump the daemon could not build comes as its error record: the tool's messages, and a
  // failed run, not a text printed as if it were the dump.
  Answer response(msg_to_nvlist(answer));
  if (response.get() != nullptr && response.get()->inquire("Snapshot") == nullptr &&
      has_error_record(response.get())) {
    print_messages(response.get());
    delete answer;
    return answer_exit_code(response.get());
  }
  PrintFormatter::dump_message_str(answer->getnwmessage());
  delete answer;
  return 0;
}

int send_svc(char* text, const char* address) {
  if (text == nullptr || *text == '\0') {
    tool_error(30303, "Error in request");
    return 1;
  }
  std::unique_ptr<TZQMsgStruct> answer(do_command_local(text, address));
  if (answer == nullptr) return report_no_daemon();
  PrintFormatter::dump_message_str(answer->getnwmessage());
  return 0;
}

int check_conn(char* addresses) {
  // The probe tries the addresses that a blank follows; the last one typed gets its blank here.
  std::string list = addresses != nullptr ? addresses : "";
  if (!list.empty() && list.back() != ' ') list += ' ';
  char* found = do_check_connect(list.c_str());
  delete[] found;
  return found != nullptr ? 0 : 1;
}
