/*
 * Carries out the daemon's own operations and builds their JSON answers. process_operation has two
 * modes: without `is_cli_op` it merely acknowledges a request, recording the time of a permitted
 * stop; with it, the work is done by add_del_logtags or process_log_message, or the stop is
 * logged. Answers with an exit code are built from a list of message records by answer(). The stop
 * time and the two replaceable functions, controller_of and log_forward, are state shared by all
 * requests.
 */
#include "lib/daemon/DaemonOps.h"

#include <string.h>
#include <strings.h>

#include "lib/commoncmd/HostConfig.h"
#include "lib/common/Cluster.h"
#include "lib/common/TZQOperation.h"
#include "lib/config/HXCErrorMsg.h"
#include "lib/config/JSONGenerator.h"
#include "lib/httpc/HTTPTransport.h"
#include "lib/platform/HXCSystem.h"
#include "lib/primitives/ArgNames.h"
#include "lib/primitives/HXCStrBuffer.h"
#include "lib/primitives/HXCUtils.h"
#include "lib/primitives/Log.h"
#include "lib/primitives/LogSafe.h"
#include "lib/primitives/MsgStruct.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/TZQMsgStruct.h"
#include "lib/primitives/VList.h"

namespace tzqd {

u32 stop_req_time = 0;

namespace {

constexpr int kCat = HXC_MSG_CATEGORY;

// Stands in while no registry is installed, so that controller_of can be called without a null
// check.
const char* no_controller(const char*) { return nullptr; }

// A log message goes to the controller cluster's management agent, as the tool's own request:
// the daemons take log messages from local tools only.
bool transport_forward(TZQMsgStruct* msg, const char* uuid) {
  return HTTPTransport::send_message(msg, PROTO_HTTPS, "/agent/cgi-bin/tzqpost.pl", uuid, nullptr, true);
}

// Neither pointer is ever null: the setters below put the default back when they are given null,
// and return the former function so that a caller can restore it.
ControllerOf controller_of = &no_controller;
LogForward log_forward = &transport_forward;

char* success_record(int number, const char* text) {
  HXCErrorMsg msg;
  msg.format_success_msg(kCat, number, text, nullptr);  // a text without conversions
  return msg.to_response_JSON(true);
}

// The answer object: "ErrorMessages" with the records, "ExitCode".
char* answer(VList* records, s32 exit_code) {
  // The callers allocate `records` for this call and do not touch it afterwards. A failed
  // conversion gives null, otherwise the text is detached from the buffer and belongs to the
  // caller.
  NVList out;
  out.append("ErrorMessages", records, 0);
  out.append("ExitCode", exit_code);
  HXCStrBuffer text(256);
  if (!JSONGenerator::convert(text, &out, 0)) return nullptr;
  return text.detach();
}

void add_record(VList* records, bool error, int number, const char* fmt, const char* arg) {
  HXCErrorMsg msg;
  if (error)
    msg.format_err_msg(kCat, number, fmt, arg);
  else
    msg.format_success_msg(kCat, number, fmt, arg);
  NVList* record = msg.attribute_list();
  if (record != nullptr) records->append(record, 0);
}

char* one_error(int number, const char* fmt, const char* arg) {
  VList* records = new VList();
  add_record(records, true, number, fmt, arg);
  return answer(records, 1);
}

// Null when the request lacks the option. The value may have any type a request can carry, so
// callers check vtype() before reading it.
NVElem* option(NVList* map, argvalue_t which) { return map->inquire(argname(which)); }

// A request without a source cluster counts as local. If a source is named but the local name is
// unknown, it counts as remote, so that a stop is ignored rather than obeyed in doubt.
bool is_remote_source(TZQOperation* op) {
  const char* source = op->get_source_cluster();
  if (source == nullptr) return false;
  const char* local = HostConfig::instance()->get_local_cluster_name();
  return local == nullptr || strcmp(source, local) != 0;
}

// Looks in the list of plain options, which is separate from the options map that option() reads;
// presence alone counts, whatever the value.
bool carries_option(TZQOperation* op, argvalue_t which) {
  NVList* opts = op->get_operation_option();
  return opts != nullptr && opts->inquire(argname(which)) != nullptr;
}

}  // namespace

ControllerOf set_controller_of(ControllerOf lookup) {
  ControllerOf old = controller_of;
  controller_of = lookup != nullptr ? lookup : &no_controller;
  return old;
}

LogForward set_log_forward(LogForward forward) {
  LogForward old = log_forward;
  log_forward = forward != nullptr ? forward : &transport_forward;
  return old;
}

char* add_del_logtags(const char* op_type, VList* names) {
  VList* records = new VList();
  // Starts as failure, and one tag switched is enough to make it 0. For "-addtags" with "DBG_MSG"
  // and "bogus" the answer holds 30114 for the second name, then 30101, with exit code 0; with
  // "bogus" alone the exit code stays 1.
  s32 result = 1;
  if (names == nullptr || names->count() == 0) {
    add_record(records, true, 30070, "No debug tags are set", nullptr);
    return answer(records, 1);
  }
  const bool add = strcmp(op_type, "-addtags") == 0;
  const bool del = strcmp(op_type, "-deltags") == 0;
  for (VElem* v = names->head(); v != nullptr; v = v->next()) {
    const char* name = v->vtype() == VTYPE_STR ? v->getstr() : "";
    int tag = Log::get_dbgtag_ndx(name);
    // The sign is tested first because the cast would turn -1 into a huge index. An index whose
    // level has no name is refused too.
    if (tag < 0 || Log::dbg_lev_name(static_cast<u32>(tag))[0] == '\0') {
      add_record(records, true, 30114, "%s is an invalid debug log tag.", name);
      continue;
    }
    if (_unified_log_function__ == nullptr) continue;
    if (add) {
      _unified_log_function__->enable_debug(name);
      result = 0;
    } else if (del) {
      _unified_log_function__->disable_debug(name);
      result = 0;
    }
  }
  // The tags now on are reported whether or not this call changed any, so even a request with
  // nothing but unknown names ends with 30101 or 30100.
  char enabled[4096] = "";
  if (_unified_log_function__ != nullptr)
    _unified_log_function__->get_all_set_dbg_tags(enabled, sizeof enabled);
  if (enabled[0] != '\0')
    add_record(records, false, 30101, "Debug tags enabled are %s", enabled);
  else
    add_record(records, false, 30100, "All debug tags are disabled", nullptr);
  return answer(records, result);
}

// Checks the text, the severity and the number in that order and answers with the first error. A
// valid message is written to the local log before any forwarding, and the outcome of forwarding
// does not change the answer: trouble there is at most logged, and the exit code stays 0.
char* process_log_message(const char* op_type, TZQOperation* op) {
  (void)op_type;
  NVList* map = op->get_operation_option_map();
  if (map == nullptr || map->count() == 0) return nullptr;
  constexpr const char* kExpected = "Incorrect log message. Argument '%s' expected";

  NVElem* text = option(map, ARG_ADD);
  if (text == nullptr || text->vtype() != VTYPE_STR) return one_error(30107, kExpected, "-add");
  NVElem* sev_e = option(map, ARG_SEV);
  // A missing severity becomes 5 and one of the wrong type -1. Both lie outside 0 to 4, so the
  // range check below refuses them together with bad numbers.
  s32 sev = sev_e == nullptr ? 5 : (sev_e->vtype() == VTYPE_S32 ? sev_e->gets32() : -1);
  if (sev < 0 || sev > 4) return one_error(30107, kExpected, "-sev");
  NVElem* tzq_e = option(map, ARG_TZQ);
  const char* tessarine = tzq_e != nullptr && tzq_e->vtype() == VTYPE_STR ? tzq_e->getstr() : nullptr;
  NVElem* id_e = option(map, ARG_MSGID);
  // Missing or mistyped becomes -1 and fails the range check. 65534 is the highest number
  // accepted.
  s32 msgid = id_e == nullptr ? -1 : (id_e->vtype() == VTYPE_S32 ? id_e->gets32() : -1);
  if (msgid < 0 || msgid > 65534)
    return one_error(30108, "Incorrect log message. Message ID must be under 65535", nullptr);
  NVElem* params_e = option(map, ARG_PARAMETERS);
  VList* params = params_e != nullptr && params_e->vtype() == VTYPE_VLIST ? params_e->getvlist() : nullptr;

  MsgStruct* record = HXCUtils::msg_to_msgstruct(text->getstr(), kCat, msgid, params, nullptr);
  if (record == nullptr) return one_error(30109, "Error processing log message.", nullptr);
  const u32 usev = static_cast<u32>(sev);
  // This must come before write_app, which receives the record with LOGF_TAKE; the record is not
  // used after that. Without a logger it is deleted here instead.
  if (Log::is_ffdc_enabled())
    Log::write_ffdc(usev, __func__, __FILE__, static_cast<u32>(__LINE__), 0, kCat,
                    static_cast<u32>(msgid), record);
  if (_unified_log_function__ != nullptr)
    _unified_log_function__->write_app(usev, __func__, __FILE__, static_cast<u32>(__LINE__),
                                       LOGF_TAKE, kCat, static_cast<u32>(msgid), record);
  else
    delete record;

  // A message forwarded by a daemon that is not the controller is written here and goes no
  // further, so that two daemons never send one message back and forth.
  if (tessarine != nullptr && !carries_option(op, ARG_DONOT_REDIRECT)) {
    const char* controller = controller_of(tessarine);
    Cluster* cluster = controller != nullptr ? Cluster::find_by_name(controller) : nullptr;
    const char* address = cluster != nullptr ? cluster->get_lastworking_ipaddr() : nullptr;
    // An unknown Tessarine and a controller name without a known cluster both end here, before
    // `cluster` is dereferenced.
    if (cluster == nullptr) {
      TZQ_LOG_APP(SEV_WARN, 30111,
                  "Could not find the remote cluster to log the message for tessarine '%s'.",
                  log_safe(tessarine).c_str());
    } else if (cluster->is_local()) {
      // the controller is this daemon: written above
    } else if (address != nullptr && address[0] != '\0') {
      // A new operation is built instead of sending `op` on, because it must name this cluster as
      // its source and carry the mark against redirecting. It stays a command-line operation,
      // since the receiving daemon takes log messages from tools only.
      TZQOperation* copy = TZQOperation::create(op->get_operation_type(), op->get_object_type());
      char* json = nullptr;
      if (copy != nullptr) {
        copy->set_cli_operation(true);
        copy->set_source_cluster(HostConfig::instance()->get_local_cluster_name());
        copy->set_source_version();
        NVList* opts = map->deep_dup();
        copy->add_oper_options_map(opts);
        delete opts;
        copy->add_oper_option(argname(ARG_DONOT_REDIRECT));
        json = copy->to_JSON();
        TZQOperation::destroy_and_delete(copy);
      }
      // `json` is still null if the operation could not be created, and then nothing is sent.
      if (json != nullptr) {
        TZQMsgStruct msg(json, true);  // the text stays ours
        log_forward(&msg, cluster->get_uuid());
      }
      delete[] json;
    } else {
      TZQ_LOG_APP(SEV_WARN, 30110,
                  "Cluster '%s' is not yet discovered. So cannot send log message to it.",
                  log_safe(controller).c_str());
    }
  }
  return answer(new VList(), 0);
}

// Returns null for a null operation, for a stop with `is_cli_op` set and for types it does not
// know in that mode. Without `is_cli_op`, an unknown type is still acknowledged, with 30113.
char* process_operation(TZQOperation* op, bool is_cli_op) {
  if (op == nullptr) return nullptr;
  const char* type = op->get_operation_type();
  if (!is_cli_op) {
    if (strcmp(type, "-stop") == 0) {
      // A stop from another cluster gets the same acknowledgement as a local one but leaves
      // stop_req_time alone, so the daemon keeps running.
      if (!is_remote_source(op)) {
        stop_req_time = HXCGetElapsedTime(1);
        if (stop_req_time == 0) stop_req_time = 1;  // 0 means "no stop"
      }
      return success_record(30064, "Initiating shutdown of the tessarine daemon.");
    }
    if (strcmp(type, "-add") == 0)
      return success_record(30112, "Adding log message to the tessarine daemon.");
    return success_record(30113, "Received message in business service daemon.");
  }
  if (strcmp(type, "-addtags") == 0 || strcmp(type, "-deltags") == 0) {
    // "ObjectNames" is a key list: the tag names are its member names.
    NVList* names = op->get_object_names();
    VList list;
    if (names != nullptr)
      for (NVElem* e = names->head(); e != nullptr; e = e->next())
        list.append(const_cast<char*>(e->name()), 1);
    // A missing "ObjectNames" is passed on as null and, like an empty list, is answered with
    // 30070.
    return add_del_logtags(type, names != nullptr ? &list : nullptr);
  }
  if (strcmp(type, "-add") == 0) return process_log_message(type, op);
  // Only logs: the stop time is set in the acknowledging branch above, so a stop that arrives
  // directly as a command-line operation does not end the daemon.
  if (strcmp(type, "-stop") == 0) {
    if (is_remote_source(op))
      TZQ_LOG_APP(SEV_WARN, 30063, "Request to stop daemon received from remote cluster %s ignored.",
                  log_safe(op->get_source_cluster()).c_str());
    else
      TZQ_LOG_APP(SEV_INFO, 30064, "Initiating shutdown of the tessarine daemon.");
  }
  return nullptr;
}

}  // namespace tzqd
