/*
 * Turns a tool's request into JSON, posts it over HTTPS to a daemon and parses the answer into an
 * NVList. When an answer names other clusters, the redirect functions send the operation on to
 * them and fold their objects, errors and, for controllers, exit codes into the first answer. The
 * fetch function does the same for single attributes, and the interpret functions last replace
 * numeric states by text. All sending meets in send_command, which reloads the shared HostConfig
 * and remembers the answering daemon's domain; a redirected call is held to that domain, so the
 * order of calls matters.
 */
#include "lib/commoncmd/CommandClient.h"


#include <clocale>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "lib/common/Cluster.h"
#include "lib/common/ObjectCache.h"
#include "lib/common/TZQOperation.h"
#include "lib/commoncmd/HostConfig.h"
#include "lib/config/HXCErrorMsg.h"
#include "lib/platform/HXCAssert.h"
#include "lib/platform/HXCSocket.h"
#include "lib/httpc/HTTPClientQxAT.h"
#include "lib/primitives/HXCString.h"
#include "lib/primitives/HashTable.h"
#include "lib/primitives/Log.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/TZQMsgStruct.h"
#include "lib/primitives/TextDup.h"
#include "lib/primitives/VList.h"
#include "qlnsat_details.h"

namespace {

constexpr int kCategory = 25;
constexpr const char* kLoopback = "127.0.0.1";
constexpr int kUrlSize = 4096;
constexpr int kStateSize = 256;
constexpr int kAddrSize = 128;
bool debug_switch = false;

// Null covers a null list, a missing key and a value of another type alike, so lookups can be
// chained without checks. The result still belongs to `list` and must not be deleted.
VList* list_of(NVList* list, const char* key) {
  NVElem* e = list != nullptr ? list->inquire(key) : nullptr;
  return e != nullptr && e->vtype() == VTYPE_VLIST ? e->getvlist() : nullptr;
}

NVList* object_of(NVList* list, const char* key) {
  NVElem* e = list != nullptr ? list->inquire(key) : nullptr;
  return e != nullptr && e->vtype() == VTYPE_NVLIST ? e->getnvlist() : nullptr;
}

const char* text_of(NVList* list, const char* key) {
  NVElem* e = list != nullptr ? list->inquire(key) : nullptr;
  return e != nullptr && e->vtype() == VTYPE_STR ? e->getstr() : nullptr;
}

// The list under `key`, added empty when absent.
VList* list_or_add(NVList* list, const char* key) {
  VList* found = list_of(list, key);
  if (found != nullptr) return found;
  // The key can be present with a value of another type, which list_of also reports as null; that
  // value goes first so that it does not stay beside the new list.
  list->remove(key);
  VList* added = new VList();
  // The 0 makes the container the owner, so the pointer returned below is borrowed.
  list->append(key, added, 0);
  return added;
}

// An error record of category 25 whose message is `text` exactly, without arguments.
void add_error(VList* errors, int msg_id, const char* text) {
  HXCErrorMsg msg;
  // The text goes in as an argument of "%s", never as the format, so a percent sign in a cluster's
  // or object's name is not read as a conversion.
  msg.format_err_msg(kCategory, msg_id, "%s", text);
  NVList* record = msg.attribute_list();
  if (record == nullptr) return;
  record->remove("Arguments");
  errors->append(record, 0);
}

// Moves each element of `from` to the end of `to`: `to` takes the payload, `from` is left
// borrowing it.
void move_elements(VList* from, VList* to) {
  for (VElem* v = from->head(); v != nullptr; v = v->next()) {
    // A list can only give away what it owns, so an element that already borrows its payload is
    // passed over.
    if (v->vtype() != VTYPE_NVLIST || v->ref() != 0) continue;
    to->append(v->getnvlist(), 0);
    // The callers delete the answer that holds `from` right after this. Without the mark, that
    // would free records `to` now owns.
    v->set_ref(1);
  }
}

// Where this holds, head() is not null; ask_cluster counts on its callers having tested the
// addresses so.
bool non_empty(VList* list) { return list != nullptr && list->count() > 0; }

// Whether `url_host` is the local daemon of this host: the UUID it must present.
const char* expected_uuid(const char* remote_host) {
  // Only a call that names no host is held to the local cluster's UUID. Any explicit address, even
  // one of this host, yields null.
  if (remote_host != nullptr) return nullptr;
  return HostConfig::instance()->get_local_clusteruuid();
}

// The domain of the daemon whose answer `do_command` returned last ("" before the first). A
// redirection names clusters on that daemon's word, so their daemons must be of its domain.
std::string answered_domain;

// The domain name of a credential, or "".
std::string domain_of(qlnsat_credential_t cred) {
  HostConfig* hc = HostConfig::instance();
  qlnsat_credential_detials_t* details = nullptr;
  // Each failure here ends in "", which do_redirected_command takes as a reason not to send.
  if (cred == nullptr || hc == nullptr || hc->sec_handle == nullptr ||
      qlnsAtExtractInfo(hc->sec_handle, cred, &details) != 0 || details == nullptr) {
    return "";
  }
  // The name is copied into the string because it lives inside `details`, which is freed before
  // the return.
  std::string d = details->userinfo != nullptr && details->userinfo->domain.domainname != nullptr
                      ? details->userinfo->domain.domainname
                      : "";
  qlnsAtFree(details);
  return d;
}

// Declared early because do_redirected_command calls it. Its body stands in a later unnamed
// namespace block, which is the same namespace within one source file.
TZQMsgStruct* send_command(const char* json_str, const char* remote_host, const char* domain);

// One operation to a cluster a daemon's answer named: its daemon must be of the answering
// daemon's domain (of the host's own credential when no daemon has answered yet).
TZQMsgStruct* do_redirected_command(const char* json_str, const char* address) {
  // A copy, because send_command assigns answered_domain while it still holds the pointer passed
  // to it below.
  std::string domain = answered_domain;
  if (domain.empty()) {
    HostConfig::init(HostConfig::get_local_config_path(0, nullptr), false);
    HostConfig* hc = HostConfig::instance();
    hc->refresh_config();
    if (!hc->init_cred()) return nullptr;
    domain = domain_of(hc->tzq_cred);
    // An empty domain stops the command here. Passing null to send_command instead would mean that
    // no domain is demanded at all.
    if (domain.empty()) return nullptr;
  }
  return send_command(json_str, address, domain.c_str());
}

}  // namespace

void initialization(const char* cmdname) {
  char errname[256];
  hxcsnprintf(errname, sizeof errname, "%s-err", cmdname);
#ifdef SIGIO  // Windows has no such signal
  // On Linux the default action of SIGIO ends the process.
  signal(SIGIO, SIG_IGN);
#endif
  // Until this call a C program runs in the "C" locale; the empty name selects the one set in the
  // environment.
  setlocale(LC_ALL, "");
  Log::init("HXC", "Q-16", cmdname);
  Log* out = new Log();
  Log* err = new Log();
  out->open(cmdname, stdout, 18, nullptr);
  err->open(errname, stderr, 131090, nullptr);
  // Later logging goes through these two globals; send_command, for one, writes its warning about
  // a 403 to the second, so this belongs before the first command.
  _unified_log_function__ = out;
  _unified_logerr_function__ = err;
}

int l10nconversion(char** new_argv, int argc, char** argv) {
  (void)new_argv;
  (void)argc;
  (void)argv;
  return 0;
}

// The result is the shared instance that the other functions here also work on, so the caller must
// not delete it.
HostConfig* tzq_cli_init() {
  char* path = HostConfig::get_local_config_path(0, nullptr);
  HashTable::init();
  Cluster::init();
  HostConfig::init(path, false);
  ObjectCache::load_config(true);
  return HostConfig::instance();
}

// Each list and the tag are optional, and null skips them. The caller disposes of the result with
// TZQOperation::destroy_and_delete; null means the operation could not be created or one of the
// lists was refused.
TZQOperation* get_operation(bool cli_op, const char* op_type, const char* obj_type,
                            VList* obj_list, VList* oper_opts, NVList* oper_opts_map,
                            char* tagname) {
  TZQOperation* op = TZQOperation::create(op_type, obj_type);
  if (op == nullptr) return nullptr;
  if (cli_op) op->set_cli_operation(true);
  // The tests stop at the first list that is refused, and the half-built operation is thrown away
  // whole, so a caller never gets one that lacks some of its objects or options.
  if ((obj_list != nullptr && !op->add_object_names(obj_list)) ||
      (oper_opts != nullptr && !op->add_oper_options(oper_opts)) ||
      (oper_opts_map != nullptr && !op->add_oper_options_map(oper_opts_map))) {
    TZQOperation::destroy_and_delete(op);
    return nullptr;
  }
  if (tagname != nullptr) op->set_task_tag(tagname);
  // The configuration is loaded and refreshed before the name is read, so the operation carries
  // the local cluster's name as currently configured.
  HostConfig::init(HostConfig::get_local_config_path(0, nullptr), false);
  HostConfig::instance()->refresh_config();
  op->set_source_cluster(HostConfig::instance()->get_local_cluster_name());
  return op;
}

// The text outlives the operation it was made from, and the caller releases it with delete[]. Null
// means get_operation failed or no text could be made.
char* get_operation_JSON(bool cli_op, const char* op_type, const char* obj_type,
                         VList* obj_list, VList* oper_opts, NVList* oper_opts_map,
                         char* tagname) {
  TZQOperation* op =
      get_operation(cli_op, op_type, obj_type, obj_list, oper_opts, oper_opts_map, tagname);
  if (op == nullptr) return nullptr;
  char* text = op->to_JSON();
  TZQOperation::destroy_and_delete(op);
  return text;
}

// Tries the configured local address first, then the first cached cluster if it is the local one,
// preferring its virtual address to the one that last worked. The result is borrowed.
const char* get_tzqd_node(HostConfig* phc) {
  const char* address = phc != nullptr ? phc->get_local_cluster_address() : nullptr;
  if (address != nullptr && *address != '\0') return address;
  VList* clusters = Cluster::get_clusters();
  // Only the head of the list is looked at; a local cluster further down is not found.
  if (clusters != nullptr && clusters->head() != nullptr &&
      clusters->head()->vtype() == VTYPE_OBJECT) {
    Cluster* c = static_cast<Cluster*>(clusters->head()->getobject());
    if (c != nullptr && c->is_local()) {
      if (c->has_virtual_address()) return c->get_first_ip();
      return c->get_lastworking_ipaddr();
    }
  }
  // At this point the address is null or empty. send_command accepts both and falls back to
  // kLoopback.
  return address;
}

// Whether the status line (the headers' first line) carries the code 403.
static bool status_is_403(const char* headers) {
  if (headers == nullptr) return false;
  const char* blank = strchr(headers, ' ');
  if (blank == nullptr) return false;
  // In "HTTP/1.1 403 Forbidden" the blank is at index 8, the code at 9 to 11, and blank[4] is the
  // space at 12. The check of that character keeps a longer number such as 4031 from matching. It
  // is read only after three characters matched, so it is at worst the terminator.
  return strncmp(blank + 1, "403", 3) == 0 && (blank[4] == ' ' || blank[4] == '\r' ||
                                              blank[4] == '\n' || blank[4] == '\0');
}

// A null remote_host means the local daemon, and the null domain means the peer's domain is not
// checked. The caller deletes the result.
TZQMsgStruct* do_command(const char* json_str, const char* remote_host) {
  return send_command(json_str, remote_host, nullptr);
}

namespace {

// do_command; with `domain`, the daemon's credential must be of that domain exactly.
TZQMsgStruct* send_command(const char* json_str, const char* remote_host, const char* domain) {
  HostConfig::init(HostConfig::get_local_config_path(0, nullptr), false);
  HostConfig* hc = HostConfig::instance();
  hc->refresh_config();
  if (!hc->init_cred()) return nullptr;
  const char* target = remote_host;
  // Only null is replaced by the local daemon's address. An empty remote_host is refused further
  // down, so a blank name given by a user does not quietly reach the local daemon.
  if (target == nullptr) {
    target = get_tzqd_node(hc);
    if (target == nullptr || *target == '\0') target = kLoopback;
  }
  if (*target == '\0' || json_str == nullptr) return nullptr;
  char url[kUrlSize];
  hxcsnprintf(url, sizeof url, "https://%s:2410/TZQ", target);
  HTTPClientQxAT* client = new HTTPClientQxAT(url, &hc->tzq_cred, expected_uuid(remote_host));
  // The UUID above and the domain here have to be set before blocking_rw, which makes the
  // connection they apply to.
  client->set_peer_domain(domain);
  // A dump or a view of a whole model passes the common ceiling of a text.
  client->set_answer_limit(HXCStrBuffer::answer_max_bytes());
  // A daemon that accepts and then keeps silent must not hold the tool: the whole exchange
  // has the tool's time-out.
  if (!client->blocking_rw(json_str, hc->get_cli_timeout())) {
    delete client;
    return nullptr;
  }
  // Domain, body and headers are all fetched while the client exists; the body is used after the
  // client is gone, and the headers are released here with delete[].
  std::string peer_domain = client->get_peer_domain();
  char* body = client->get_response_data();
  char* headers = client->get_response_headers();
  // A refusal is logged but not turned into null: its body still goes back to the caller, which
  // can show the error records in it.
  if (status_is_403(headers)) {
    Log::log_app(_unified_logerr_function__, SEV_WARN, __func__, __FILE__, __LINE__,
                 kCategory, 30903, "TZQD did not allow access");
  }
  delete[] headers;
  delete client;
  if (body == nullptr) return nullptr;
  // Reached only with a body in hand, so a failed exchange leaves the domain of the last daemon
  // that did answer.
  answered_domain = peer_domain;
  return new TZQMsgStruct(body, false);
}

}  // namespace

// An address given here counts as a named host like any other, so no UUID is expected of it; null
// is what selects the local daemon.
TZQMsgStruct* do_command_local(const char* json_str, const char* ipaddr) {
  return do_command(json_str, ipaddr);
}

// The message stays the caller's, and the list returned is the caller's to delete. The syntax flag
// is not passed on, so null is the only sign of failure a caller gets.
NVList* msg_to_nvlist(TZQMsgStruct* msgp) {
  bool bad_syntax = false;
  if (msgp == nullptr) return nullptr;
  return ObjectCache::extract_one_object(msgp->getnwmessage(), &bad_syntax);
}

// A missing or non-integer code counts as failure: {"ExitCode": 0} gives 0, while a null list
// gives 1.
int get_exit_code(NVList* response_list) {
  NVElem* e = response_list != nullptr ? response_list->inquire("ExitCode") : nullptr;
  return e != nullptr && e->vtype() == VTYPE_S32 ? e->gets32() : 1;
}

namespace {

// One redirect target: sends the operation text and parses the answer, adding the error
// record of the step that failed. Null on failure.
NVList* ask_cluster(const char* text, VList* addresses, VList* errors) {
  // A null text is how the callers report that the operation could not be built.
  if (text == nullptr) {
    add_error(errors, 40232, "Error creating request for remote cluster");
    return nullptr;
  }
  // Only the first address is tried, and the list must not be empty.
  VElem* first = addresses->head();
  if (first->vtype() != VTYPE_STR) {
    add_error(errors, 40233, "ClusterAddress not configured for remote cluster");
    return nullptr;
  }
  TZQMsgStruct* answer = do_redirected_command(text, first->getstr());
  if (answer == nullptr) {
    add_error(errors, 40230, "Error connecting to remote cluster");
    return nullptr;
  }
  NVList* parsed = msg_to_nvlist(answer);
  delete answer;
  if (parsed == nullptr) add_error(errors, 40235, "Invalid response from remote cluster");
  return parsed;
}

}  // namespace

// Repeats the operation at each controller cluster the response names, for the objects listed in
// that entry, and folds the answers into response_list. Without "ControllerClusters" the response
// is left as it was, with no lists added.
void redirect_to_controller(NVList* response_list, const char* oper_type, const char* obj_type,
                            const char* obj_collection, bool append_err) {
  if (response_list == nullptr || obj_type == nullptr || oper_type == nullptr) return;
  VList* controllers = list_of(response_list, "ControllerClusters");
  if (controllers == nullptr) return;
  VList* options = list_of(response_list, "ControllerOperationOptions");
  NVList* context = object_of(response_list, "ControllerTaskContext");
  VList* collection = obj_collection != nullptr ? list_or_add(response_list, obj_collection)
                                                : nullptr;
  VList* errors = list_or_add(response_list, "ErrorMessages");
  // The merged exit code reports every condition any answer reported, and a controller that
  // could not give its answer counts as a failure (1).
  NVElem* code = response_list->inquire("ExitCode");
  // A response without a code starts at 0 here, unlike in get_exit_code, so that the controllers'
  // answers alone decide. Codes are joined bit by bit: 0, then 2 from one controller, then 1 for a
  // silent one, gives 3.
  s32 merged = code != nullptr && code->vtype() == VTYPE_S32 ? code->gets32() : 0;

  for (VElem* v = controllers->head(); v != nullptr; v = v->next()) {
    if (v->vtype() != VTYPE_NVLIST) continue;
    NVList* entry = v->getnvlist();
    VList* addresses = list_of(entry, "ClusterAddresses");
    VList* names = list_of(entry, "ObjectNames");
    if (!non_empty(addresses) || !non_empty(names)) continue;
    VList* opts = options != nullptr ? options->deep_dup() : nullptr;
    TZQOperation* op = get_operation(true, oper_type, obj_type, names, opts, nullptr, nullptr);
    delete opts;
    char* text = nullptr;
    if (op != nullptr) {
      // Each operation is given its own copy, because the context in response_list is needed again
      // for the next controller.
      if (context != nullptr) op->set_task_context(context->deep_dup());
      text = op->to_JSON();
      TZQOperation::destroy_and_delete(op);
    }
    NVList* answer = ask_cluster(text, addresses, errors);
    // The text is null when no operation could be built; ask_cluster has then recorded error
    // 40232, and delete[] accepts null.
    delete[] text;
    if (answer == nullptr) {
      merged |= 1;
      continue;
    }
    VList* further = list_of(answer, "ControllerClusters");
    // Redirection goes one step deep. An answer that points to yet another controller is not
    // followed, which also rules out going round in circles; its content is dropped and the user
    // is told which cluster to use.
    if (non_empty(further)) {
      NVList* next = further->head()->vtype() == VTYPE_NVLIST ? further->head()->getnvlist()
                                                              : nullptr;
      // text_of returns null for a null `next`, so an unreadable entry yields no record, yet the
      // failure is still counted below.
      const char* name = text_of(next, "Name");
      if (name != nullptr) {
        HXCErrorMsg msg;
        msg.format_err_msg(kCategory, 30904,
                           "Can't perform the operation, retry after sometime or perform the "
                           "operation from cluster[%s]",
                           name);
        NVList* record = msg.attribute_list();
        if (record != nullptr) errors->append(record, 0);
      }
      merged |= 1;
      delete answer;
      continue;
    }
    VList* theirs = obj_collection != nullptr ? list_of(answer, obj_collection) : nullptr;
    if (theirs != nullptr) move_elements(theirs, collection);
    VList* their_errors = append_err ? list_of(answer, "ErrorMessages") : nullptr;
    // The moved records remain in the answer's list as borrowed ones, so its count, tested below
    // when there is no exit code, is unchanged.
    if (their_errors != nullptr) move_elements(their_errors, errors);
    NVElem* their_code = answer->inquire("ExitCode");
    if (their_code != nullptr && their_code->vtype() == VTYPE_S32) {
      merged |= their_code->gets32();
    } else if (non_empty(list_of(answer, "ErrorMessages"))) {
      // An error answer without an exit code (a refusal) is a failure, shown or not.
      merged |= 1;
    }
    delete answer;
  }
  // The old element is removed first so that the response ends with a single "ExitCode", whatever
  // type the old value had.
  response_list->remove("ExitCode");
  response_list->append("ExitCode", merged);
}

// Works like redirect_to_controller but sends no options or task context, passes on the errors of
// every parsed answer and leaves "ExitCode" alone. A cluster that fails therefore shows only in
// "ErrorMessages".
void redirect_to_global_cluster(NVList* response_list, const char* oper_type,
                                const char* obj_type, const char* obj_collection) {
  if (response_list == nullptr || obj_type == nullptr || oper_type == nullptr) return;
  VList* globals = list_of(response_list, "GLOBAL_CLUSTERS");
  if (globals == nullptr) return;
  VList* collection = obj_collection != nullptr ? list_or_add(response_list, obj_collection)
                                                : nullptr;
  VList* errors = list_or_add(response_list, "ErrorMessages");
  for (VElem* v = globals->head(); v != nullptr; v = v->next()) {
    if (v->vtype() != VTYPE_NVLIST) continue;
    VList* addresses = list_of(v->getnvlist(), "ClusterAddresses");
    VList* names = list_of(v->getnvlist(), "ObjectNames");
    if (!non_empty(addresses) || !non_empty(names)) continue;
    char* text = get_operation_JSON(true, oper_type, obj_type, names, nullptr, nullptr, nullptr);
    NVList* answer = ask_cluster(text, addresses, errors);
    delete[] text;
    // ask_cluster has already recorded the reason, and the remaining clusters are still asked.
    if (answer == nullptr) continue;
    VList* theirs = obj_collection != nullptr ? list_of(answer, obj_collection) : nullptr;
    if (theirs != nullptr) move_elements(theirs, collection);
    VList* their_errors = list_of(answer, "ErrorMessages");
    if (their_errors != nullptr) move_elements(their_errors, errors);
    delete answer;
  }
}

// With attributes A and B, object g1 and the message "Invalid response." the record reads "Failed
// to get A, B for g1. Invalid response." Null lists and a null message add nothing.
void append_ctrl_error(VList* ctrl_attribs, VList* obj_names, const char* msg, VList* err_list,
                       int err_msg_id) {
  if (err_list == nullptr) return;
  std::string text = "Failed to get ";
  auto add_names = [&text](VList* names) {
    if (names == nullptr) return;
    for (VElem* v = names->head(); v != nullptr; v = v->next()) {
      if (v->vtype() == VTYPE_STR) text += v->getstr();
      if (v->next() != nullptr) text += ", ";
    }
  };
  add_names(ctrl_attribs);
  text += " for ";
  add_names(obj_names);
  text += ". ";
  text += msg != nullptr ? msg : "";
  add_error(err_list, err_msg_id, text.c_str());
}

// Asks each controller cluster for the values of "ControllerAttributes" and writes them into the
// objects already present in obj_collection, matched by the text under obj_name_attr. Objects are
// never added, and a failing cluster costs an error record but does not stop the others.
void fetch_ctrl_attr_values(NVList* response_list, const char* obj_type,
                            const char* obj_collection, const char* obj_name_attr,
                            VList* oper_opts) {
  if (response_list == nullptr || obj_type == nullptr || obj_collection == nullptr ||
      obj_name_attr == nullptr) {
    return;
  }
  VList* attrs = list_of(response_list, "ControllerAttributes");
  VList* controllers = list_of(response_list, "ControllerClusters");
  if (attrs == nullptr || controllers == nullptr) return;
  // Added before the emptiness checks below, so "ErrorMessages" exists afterwards even if there
  // was nothing to fetch.
  VList* errors = list_or_add(response_list, "ErrorMessages");
  VList* collection = list_of(response_list, obj_collection);
  if (attrs->count() == 0 || controllers->count() == 0 || collection == nullptr) return;

  for (VElem* v = controllers->head(); v != nullptr; v = v->next()) {
    if (v->vtype() != VTYPE_NVLIST) continue;
    VList* addresses = list_of(v->getnvlist(), "ClusterAddresses");
    VList* names = list_of(v->getnvlist(), "ObjectNames");
    if (!non_empty(addresses) || !non_empty(names)) continue;
    TZQOperation* op = TZQOperation::create("-value", obj_type);
    HXC_ASSERT(op != nullptr);
    for (VElem* n = names->head(); n != nullptr; n = n->next()) {
      if (n->vtype() != VTYPE_STR) continue;
      op->add_object(n->getstr());
      // Each object asks for the same attributes, so one request covers all the names of this
      // cluster.
      op->add_object_attribute_names(n->getstr(), attrs);
    }
    op->set_cli_operation(true);
    if (oper_opts != nullptr) op->add_oper_options(oper_opts);
    char* text = op->to_JSON();
    TZQOperation::destroy_and_delete(op);
    if (text == nullptr) {
      append_ctrl_error(attrs, names, "Error creating Request.", errors, 30301);
      continue;
    }
    if (addresses->head()->vtype() != VTYPE_STR) {
      delete[] text;
      continue;
    }
    TZQMsgStruct* msg = do_redirected_command(text, addresses->head()->getstr());
    delete[] text;
    if (msg == nullptr) {
      append_ctrl_error(attrs, names, "Error connecting to remote cluster.", errors, 30901);
      continue;
    }
    NVList* answer = msg_to_nvlist(msg);
    delete msg;
    // A parse that failed gives a null answer. list_of turns that into null too, so it shares the
    // error path with an answer that lacks the collection, and deleting null does nothing.
    VList* theirs = list_of(answer, obj_collection);
    if (theirs == nullptr) {
      append_ctrl_error(attrs, names, "Invalid response.", errors, 30902);
      delete answer;
      continue;
    }
    for (VElem* t = theirs->head(); t != nullptr; t = t->next()) {
      if (t->vtype() != VTYPE_NVLIST) continue;
      const char* their_name = text_of(t->getnvlist(), obj_name_attr);
      if (their_name == nullptr) continue;
      for (VElem* l = collection->head(); l != nullptr; l = l->next()) {
        if (l->vtype() != VTYPE_NVLIST) continue;
        NVList* local = l->getnvlist();
        const char* local_name = text_of(local, obj_name_attr);
        // Names match without regard to case, so "SG1" takes the value of "sg1". The loop does not
        // stop at a match: every local object of that name is filled.
        if (local_name == nullptr || strcasecmp(local_name, their_name) != 0) continue;
        for (VElem* a = attrs->head(); a != nullptr; a = a->next()) {
          if (a->vtype() != VTYPE_STR) continue;
          NVElem* value = t->getnvlist()->inquire(a->getstr());
          // An attribute the answer lacks leaves the local value as it is.
          if (value == nullptr) continue;
          NVElem* mine = local->inquire(a->getstr());
          if (mine != nullptr) {
            mine->value()->set(value->value());
          } else {
            local->append(a->getstr(), value->value());
          }
        }
      }
    }
    delete answer;
  }
}

namespace {

// Whether a set of select can hold the socket: a descriptor below FD_SETSIZE on Unix; on
// Windows, where a set holds up to FD_SETSIZE sockets of any value, any socket.
bool selectable(HTTPClientSocket fd) {
#ifdef _WIN32
  return fd != INVALID_SOCKET;
#else
  return fd >= 0 && fd < FD_SETSIZE;
#endif
}

}  // namespace

// Takes a list of HTTPClient pointers whose connections have been started and returns the address
// of one that is found established, or null when the time is up or none is left to wait for. The
// address is borrowed, so it has to be copied before the clients are deleted.
const char* find_tzqd_node(VList* hc_list, int limit_ms) {
  if (hc_list == nullptr) return nullptr;
  fd_set wset, eset;
  FD_ZERO(&wset);
  FD_ZERO(&eset);
  int maxfd = -1;  // not read on Windows
  bool any = false;
  for (VElem* v = hc_list->head(); v != nullptr; v = v->next()) {
    HTTPClientSocket fd = static_cast<HTTPClient*>(v->getptr())->get_fd();
    // On Unix, FD_SET with a descriptor of FD_SETSIZE or more would write outside the set, so such
    // a client takes no part.
    if (!selectable(fd)) continue;
    FD_SET(fd, &wset);
    FD_SET(fd, &eset);
    any = true;
#ifndef _WIN32
    if (fd > maxfd) maxfd = fd;
#endif
  }
  if (!any) return nullptr;
  // select overwrites its sets with the sockets that are ready. These copies hold the ones still
  // waited for and restore the sets after each round.
  fd_set keep_w = wset, keep_e = eset;
  // The monotonic clock does not jump when the system time is set, so the limit holds.
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  // Whole seconds as ever for the five-second test; a shorter limit counts milliseconds.
  const long limit = limit_ms > 0 ? limit_ms : 5000;
  long elapsed = 0;
  // From 5000 up, whole seconds are compared: 4999 ms gives 4 and goes on, 5000 gives 5 and stops,
  // and a larger limit_ms ends there too. After 2300 ms the next wait is 5000 - 2000 = 3000 ms.
  // With a limit of 800 and 300 ms gone, 500 ms are left, so tv is 0 s and 500000 µs.
  while (limit >= 5000 ? elapsed / 1000 <= 4 : elapsed < limit) {
    const long left = limit >= 5000 ? 5000 - (elapsed / 1000) * 1000 : limit - elapsed;
    timeval tv{left / 1000, (left % 1000) * 1000};
    int ready = select(maxfd + 1, nullptr, &wset, &eset, &tv);
    // Zero means the time ran out and a negative value an error; both end the search.
    if (ready <= 0) return nullptr;
    for (VElem* v = hc_list->head(); v != nullptr; v = v->next()) {
      HTTPClient* hc = static_cast<HTTPClient*>(v->getptr());
      HTTPClientSocket fd = hc->get_fd();
      if (!selectable(fd)) continue;
      if (FD_ISSET(fd, &eset)) {
        // Windows reports a failed connect through this set, so the socket is not considered as a
        // success in this round.
        FD_CLR(fd, &keep_e);
        continue;
      }
      if (FD_ISSET(fd, &wset)) {
        int err = 0;
        socklen_t len = sizeof err;
        // A socket becomes writable when its connect ends, whether well or badly; SO_ERROR tells
        // which, with 0 for an established connection.
        if (HXCGetSockOpt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) {
          return hc->get_addr();
        }
        // Reading SO_ERROR also clears it. If the socket stayed in the set, the next round would
        // read 0 and take the failed connection for a good one.
        FD_CLR(fd, &keep_w);
      }
    }
    wset = keep_w;
    eset = keep_e;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanosecond part may be negative and still come out right: from 10.9 s to 12.1 s gives
    // 2000 - 800 = 1200 ms.
    elapsed = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
  }
  return nullptr;
}

char* do_check_connect(const char* ip_addrs) { return do_check_connect_within(ip_addrs, 5000); }

// Starts the connections side by side and lets find_tzqd_node pick one, so a dead address does not
// hold up the others. The caller frees the returned text; null means no daemon was reached.
char* do_check_connect_within(const char* ip_addrs, int limit_ms) {
  if (ip_addrs == nullptr) return nullptr;
  VList kept;
  char address[kAddrSize];
  size_t len = 0;
  bool too_long = false;
  for (const char* p = ip_addrs; *p != '\0'; ++p) {
    if (*p != ' ') {
      // One place is kept free for the terminator written at the end of the address.
      if (len + 1 < sizeof address) {
        address[len++] = *p;
      } else {
        too_long = true;  // an address longer than 127 characters is skipped whole
      }
      continue;
    }
    // Leading or repeated spaces produce no address.
    if (len == 0) continue;
    address[len] = '\0';
    if (!too_long) {
      char url[kUrlSize];
      hxcsnprintf(url, sizeof url, "http://%s:2410/TZQ", address);
      HTTPClient* hc = new HTTPClient(url);
      hc->set_log(false);
      hc->do_connect();
      // Only a connection that failed at once is dropped here; one still in progress is kept for
      // select to judge.
      if (hc->get_state() == HTTPClient::FAILED) {
        delete hc;
      } else {
        // The 1 marks the client as borrowed: `kept` does not delete it, the loop at the end does.
        kept.append(static_cast<void*>(hc), 1);
      }
    }
    len = 0;
    too_long = false;
  }
  const char* found = find_tzqd_node(&kept, limit_ms);
  // The address found belongs to one of the clients deleted below, so it is copied first.
  char* copy = found != nullptr ? text_dup(found) : nullptr;
  for (VElem* v = kept.head(); v != nullptr; v = v->next()) {
    HTTPClient* hc = static_cast<HTTPClient*>(v->getptr());
    hc->close_conn();
    delete hc;
  }
  return copy;
}

namespace {

// The text includes its closing "|", so entries can be strung together behind a single leading
// one.
struct StateBit {
  s32 bit;
  const char* text;
};

// Replaces the integer `key` of every object of `collection` by the text `make` builds.
template <class Make>
void replace_states(NVList* response_list, const char* collection, const char* key, Make make) {
  VList* list = list_of(response_list, collection);
  if (list == nullptr) return;
  for (VElem* v = list->head(); v != nullptr; v = v->next()) {
    if (v->vtype() != VTYPE_NVLIST) continue;
    NVList* object = v->getnvlist();
    NVElem* state = object->inquire(key);
    // An object whose state is missing or already text is left alone.
    if (state == nullptr || state->vtype() != VTYPE_S32) continue;
    // `make` may change the object, as interpret_sg_states does, but must not remove `key` itself,
    // since `state` is written to afterwards.
    std::string text = make(state->gets32(), object);
    // Cuts the text to at most 255 characters.
    if (text.size() >= kStateSize) text.resize(kStateSize - 1);
    state->value()->set(text_dup(text.c_str()), 0);
  }
}

// Names appear in table order, not by bit value, and bits without an entry are ignored. With the
// subtask table 0x12 gives "|INITIATED|COMPLETE|", and 0 gives just "|".
std::string bits_text(s32 value, const StateBit* bits, size_t n) {
  std::string text = "|";
  for (size_t i = 0; i < n; ++i) {
    if (value & bits[i].bit) text += bits[i].text;
  }
  return text;
}

// N comes from the table itself, so a row can be added without adjusting a count.
template <size_t N>
void interpret_bits(NVList* response_list, const char* collection, const char* key,
                    const StateBit (&bits)[N]) {
  replace_states(response_list, collection, key,
                 [&bits](s32 value, NVList*) { return bits_text(value, bits, N); });
}

}  // namespace

// Unlike the other states this yields a single word without bars, and the order of the tests
// decides: 0x6 is OFFLINE although the ONLINE bit is set too. With none of the three bits the text
// is empty.
void interpret_vm_states(NVList* response_list) {
  replace_states(response_list, "ServiceGroups", "VMState", [](s32 value, NVList*) {
    if (value & 0x2) return std::string("OFFLINE");
    if (value & 0x4) return std::string("ONLINE");
    if (value & 0x1) return std::string("UNKNOWN");
    return std::string();
  });
}

void interpret_subtask_states(NVList* response_list) {
  static const StateBit bits[] = {{0x1, "PLANNED|"},  {0x10, "INITIATED|"}, {0x2, "COMPLETE|"},
                                  {0x4, "FAILED|"},   {0x8, "REJECTED|"},   {0x20, "NO ACTION|"}};
  interpret_bits(response_list, "Subtasks", "State", bits);
}

void interpret_task_states(NVList* response_list) {
  static const StateBit bits[] = {{0x10, "PRECHECKS IN PROGRESS|"},
                                  {0x1, "IN PROGRESS|"},
                                  {0x2, "COMPLETE|"},
                                  {0x4, "FAILED|"},
                                  {0x8, "ABORTED|"}};
  interpret_bits(response_list, "Tasks", "State", bits);
}

void interpret_tzq_states(NVList* response_list) {
  // For example, 0x24 becomes "|ONLINE|ATTN|".
  static const StateBit bits[] = {{0x1, "OFFLINE|"}, {0x2, "PARTIAL|"}, {0x4, "ONLINE|"},
                                  {0x40, "UNKNOWN|"}, {0x20, "ATTN|"}};
  interpret_bits(response_list, "Tessarines", "AvailabilityStatus", bits);
}

// Built by hand because the faulted entry also lists nodes: 0xA with nodes n1 and n2 gives
// "|PARTIAL|FAULTED on nodes n1, n2|".
void interpret_sg_states(NVList* response_list) {
  replace_states(response_list, "ServiceGroups", "State", [](s32 value, NVList* object) {
    std::string text = "|";
    if (value & 0x1) text += "OFFLINE|";
    if (value & 0x8) text += "PARTIAL|";
    if (value & 0x4) text += "ONLINE|";
    if (value & 0x2) {
      text += "FAULTED";
      VList* nodes = list_of(object, "FaultedNodeList");
      if (nodes != nullptr) {
        bool first = true;
        // Counts the elements left including the current one, so the last node gets no comma after
        // it.
        s32 remaining = nodes->count();
        for (VElem* n = nodes->head(); n != nullptr; n = n->next(), --remaining) {
          bool is_all = n->vtype() == VTYPE_STR && strcmp(n->getstr(), "ALL") == 0;
          // An "ALL" at the head of the list gives "FAULTED on ALL nodes" and ends the listing.
          if (is_all) {
            text += " on ALL nodes";
            break;
          }
          if (first) {
            text += nodes->count() <= 1 ? " on node " : " on nodes ";
            first = false;
          }
          if (n->vtype() == VTYPE_STR) {
            text += n->getstr();
            if (remaining > 1) text += ", ";
          }
        }
      }
      text += "|";
    }
    // Compares the whole value, not a bit: 16 alone is UNKNOWN, while 0x14 gives only "|ONLINE|".
    if (value == 16) text += "UNKNOWN|";
    // Removed whatever the state was, so code that needs the node list itself has to read it
    // before this runs.
    object->remove("FaultedNodeList");
    return text;
  });
}

void tzq_printf(const char* format, ...) {
  if (!debug_switch) return;
  va_list args;
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
  // Flushed at once, so that the text keeps its place among output written to stderr and is not
  // lost if the process ends abruptly.
  fflush(stdout);
}
