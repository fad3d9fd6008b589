#include "lib/daemon/Intake.h"

#include "lib/platform/HXCSocket.h"
#include <string.h>

#include <algorithm>
#include <deque>
#include <vector>

#include "lib/commoncmd/HostConfig.h"
#include "lib/common/Cluster.h"
#include "lib/common/ObjectCache.h"
#include "lib/common/ServiceGroup.h"
#include "lib/common/TZQOperation.h"
#include "lib/common/Task.h"
#include "lib/common/Tessarine.h"
#include "lib/common/VirtualMachine.h"
#include "lib/config/AnswerStatus.h"
#include "lib/config/HXCErrorMsg.h"
#include "lib/daemon/DaemonOps.h"
#include "lib/ehttpd/defs.h"
#include "lib/ehttpd/embedded.h"
#include "lib/platform/NetUtils.h"
#include "lib/primitives/Log.h"
#include "lib/primitives/LogSafe.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/TextDup.h"
#include "lib/primitives/VList.h"

namespace tzqd {

namespace {

constexpr int kCat = HXC_MSG_CATEGORY;
// The buffer a body starts in; a longer one grows by doubling as it arrives.
constexpr size_t kFirstBuffer = 64u << 10;

std::vector<ConnBuffer*> cb_list;
std::vector<JSON_EXT*> recv_json_ext_list;
std::deque<TZQOperation*> internal_msg_queue;

// The dispatch table, the same for both roads. The other object types join it as their
// classes land, each where this list names it:
//   "Tessarine"      Tessarine::process_operation (after its existence and sender questions)
//   "ServiceGroup"   ServiceGroup::process_operation
//   "VirtualMachine" VirtualMachine::process_operation
//   "Task"           Task::process_operation
//   "Cluster"        Cluster::process_operation
struct DispatchEntry {
  const char* object_type;
  ObjectHandler handler;
};
const DispatchEntry kDispatch[] = {
    {"Daemon", &process_operation},
    {"ObjectCache", &ObjectCache::process_operation},
    {"Tessarine", &Tessarine::process_operation},
    {"VirtualMachine", &VirtualMachine::process_operation},
    {"ServiceGroup", &ServiceGroup::process_operation},
    {"Task", &Task::process_operation},
    {"Cluster", &Cluster::process_operation},
};

char* error_answer(int number, const char* fmt, const char* arg) {
  HXCErrorMsg msg;
  msg.format_err_msg(kCat, number, fmt, arg);
  return msg.to_response_JSON(false);
}

void end_with(shttpd_arg* arg, const char* text) {
  shttpd_printf_str(arg, text);
  arg->in.num_bytes = arg->in.len;
  arg->flags |= SHTTPD_END_OF_OUTPUT;
}

ConnBuffer* find_cb(void* c) {
  for (ConnBuffer* cb : cb_list)
    if (cb->conn == c) return cb;
  return nullptr;
}

void drop_cb(ConnBuffer* cb) {
  cb_list.erase(std::remove(cb_list.begin(), cb_list.end(), cb), cb_list.end());
  clean_connbuffer_fully(cb);
}

bool is_loopback(const char* address) {
  return address != nullptr &&
         (strcmp(address, "127.0.0.1") == 0 || strcmp(address, "0:0:0:0:0:0:0:1") == 0 ||
          NetUtils::islocalhost(address));
}

// An address of this host: a loopback or one of its interfaces' addresses.
bool is_own_address(const char* address) {
  if (address == nullptr) return false;
  if (is_loopback(address) || strncmp(address, "127.", 4) == 0) return true;
  for (int family : {AF_INET, AF_INET6}) {
    VList* own = NetUtils::get_ip_addresses(family, false);
    bool found = false;
    for (VElem* v = own != nullptr ? own->head() : nullptr; v != nullptr && !found; v = v->next())
      found = v->vtype() == VTYPE_STR && strcmp(v->getstr(), address) == 0;
    delete own;
    if (found) return true;
  }
  return false;
}

// The operations a tool may send to the daemon of another cluster: the views, and the
// Tessarine start and stop that a controller carries out for the tools of its members.
bool allowed_from_peer_tool(const char* op_type, const char* obj_type) {
  static const char* const kViews[] = {"-state",   "-display", "-details", "-dump",
                                       "-value",   "-showplan", "-showsla", "-grpstate"};
  for (const char* v : kViews)
    if (strcmp(op_type, v) == 0) return true;
  // The task views: the list, the subtasks and the progress ("-details" is among the views).
  if (strcmp(obj_type, "Task") == 0)
    return strcmp(op_type, "-subtasks") == 0 || strcmp(op_type, "-progress") == 0;
  return strcmp(obj_type, "Tessarine") == 0 &&
         (strcmp(op_type, "-start") == 0 || strcmp(op_type, "-stop") == 0);
}

bool is_local_principal(const char* cluster_id) {
  if (cluster_id == nullptr) return false;
  if (strcmp(cluster_id, "root") == 0) return true;
  const char* own = HostConfig::instance()->get_local_clusteruuid();
  return own != nullptr && strcmp(own, cluster_id) == 0;
}

const char* no_access(const char* cluster_id) { return cluster_id != nullptr ? cluster_id : ""; }

char* dispatch(TZQOperation* op, bool is_cli_op) {
  ObjectHandler handler = find_handler(op->get_object_type());
  if (handler == nullptr)
    return error_answer(30069, "Invalid request. Object type %s not found", op->get_object_type());
  return handler(op, is_cli_op);
}

// The refusal (an answer text) of a received Tessarine operation that names no registered
// Tessarine or comes from a sender outside it; null when it may go on. Operations carried out
// from the queue were asked when they arrived.
char* tessarine_refusal(TZQOperation* op, bool is_cli_op, const char* cluster_id) {
  const char* type = op->get_object_type();
  if (type == nullptr || strcmp(type, "Tessarine") != 0) return nullptr;
  if (!Tessarine::is_exist(op, is_cli_op)) {
    const char* name = op->get_first_object_name();
    return error_answer(40242, "Tessarine %s does not exist", name != nullptr ? name : "");
  }
  if (!Tessarine::is_authorized(op, is_cli_op, cluster_id))
    return error_answer(30068, "User %s does not have access", no_access(cluster_id));
  return nullptr;
}

char* dispatch_received(TZQOperation* op, bool is_cli_op, const char* cluster_id) {
  char* refused = tessarine_refusal(op, is_cli_op, cluster_id);
  return refused != nullptr ? refused : dispatch(op, is_cli_op);
}

// The sender rules of a peer operation: its cluster is known (or is this one) and the
// operation names that cluster as its source.
bool peer_sender_ok(TZQOperation* op, Cluster* cluster, const char* cluster_id) {
  const char* source = op->get_source_cluster();
  if (source == nullptr) return false;
  if (cluster != nullptr) return cluster->name() != nullptr && strcmp(cluster->name(), source) == 0;
  if (!is_local_principal(cluster_id)) return false;
  const char* local = HostConfig::instance()->get_local_cluster_name();
  return local != nullptr && strcmp(local, source) == 0;
}

// The daemon operations that write into this daemon's log or switch its debug tags: only a
// tool of this host asks them, so the peer road never carries them out.
bool local_tool_only(TZQOperation* op) {
  const char* object = op->get_object_type();
  const char* type = op->get_operation_type();
  if (object == nullptr || type == nullptr || strcmp(object, "Daemon") != 0) return false;
  return strcmp(type, "-add") == 0 || strcmp(type, "-addtags") == 0 || strcmp(type, "-deltags") == 0;
}

// The refusal (an answer text, the sender logged) of such an operation from a peer; null for
// any other operation.
char* peer_daemon_refusal(TZQOperation* op, const char* cluster_id, const char* address) {
  if (!local_tool_only(op)) return nullptr;
  TZQ_LOG_APP(SEV_WARN, 30115,
              "Refused the operation [%s] of [Daemon] from cluster [%s] (sender [%s] at [%s]): only a "
              "local tool may ask it.",
              op->get_operation_type(), log_safe(op->get_source_cluster()).c_str(),
              log_safe(cluster_id).c_str(), log_safe(address).c_str());
  return error_answer(30068, "User %s does not have access", no_access(cluster_id));
}

// A request or answer in a debug line is kept whole up to this size.
constexpr size_t kMessageLogMax = 16384;

// A "ChildActionPassword" value in a debug line is shown as "***".
std::string masked(const char* text) {
  std::string out(text);
  static const char kKey[] = "\"ChildActionPassword\"";
  for (size_t at = out.find(kKey); at != std::string::npos; at = out.find(kKey, at + 1)) {
    size_t colon = out.find(':', at + sizeof kKey - 1);
    if (colon == std::string::npos) break;
    size_t q1 = out.find('"', colon);
    if (q1 == std::string::npos) break;
    size_t q2 = q1 + 1;
    while (q2 < out.size() && out[q2] != '"') q2 += out[q2] == '\\' ? 2 : 1;
    if (q2 >= out.size()) break;
    out.replace(q1 + 1, q2 - q1 - 1, "***");
  }
  return out;
}

}  // namespace

ObjectHandler find_handler(const char* object_type) {
  if (object_type == nullptr) return nullptr;
  for (const DispatchEntry& e : kDispatch)
    if (strcmp(e.object_type, object_type) == 0) return e.handler;
  return nullptr;
}

void clean_connbuffer_fully(ConnBuffer* cb) {
  if (cb == nullptr) return;
  if (cb->j != nullptr) {
    recv_json_ext_list.erase(std::remove(recv_json_ext_list.begin(), recv_json_ext_list.end(), cb->j),
                             recv_json_ext_list.end());
    delete[] cb->j->remote_user;
    delete[] cb->j->remote_ipaddr;
    delete[] cb->j->out_json_str;
    delete cb->j;
  }
  delete[] cb->buff;
  delete cb;
}

void process_tzq(shttpd_arg* arg) {
  const char* method = shttpd_get_env(arg, "REQUEST_METHOD");
  if (method == nullptr) {
    TZQ_LOG_DBG(DBG_NETWORK1, "NULL request method");
    return;
  }
  conn* c = static_cast<conn*>(arg->priv);
  ConnBuffer* cb = find_cb(c);
  if (cb == nullptr) {
    // Refused before a byte is buffered: another method, or a body above the limit.
    if (strcmp(method, "POST") != 0) {
      end_with(arg, "HTTP/1.1 405 Method Not Allowed\r\n\r\n");
      return;
    }
    big_int_t declared = c->ch.cl.v_big_int;
    if (static_cast<unsigned long long>(declared) > kMaxBody) {
      end_with(arg, "HTTP/1.1 413 Request Entity Too Large\r\n\r\n");
      return;
    }
    cb = new ConnBuffer;
    cb->conn = c;
    cb->size = static_cast<size_t>(declared);
    cb->cap = std::min(cb->size, kFirstBuffer) + 1;
    cb->buff = new char[cb->cap];
    cb->buff[0] = '\0';
    cb_list.push_back(cb);
  }
  if (arg->flags & SHTTPD_CONNECTION_ERROR) {
    drop_cb(cb);
    return;
  }
  if (cb->j == nullptr && cb->ptr < cb->size && arg->in.len > 0) {
    size_t take = std::min(cb->size - cb->ptr, static_cast<size_t>(arg->in.len));
    if (cb->ptr + take + 1 > cb->cap) {
      size_t cap = cb->cap;
      while (cap < cb->ptr + take + 1) cap = std::min(cap * 2, cb->size + 1);
      char* grown = new char[cap];
      memcpy(grown, cb->buff, cb->ptr + 1);
      delete[] cb->buff;
      cb->buff = grown;
      cb->cap = cap;
    }
    memcpy(cb->buff + cb->ptr, arg->in.buf, take);
    cb->ptr += take;
    cb->buff[cb->ptr] = '\0';
  }
  arg->in.num_bytes = arg->in.len;
  if (arg->flags & SHTTPD_MORE_POST_DATA) return;
  if (cb->j == nullptr) {
    const char* user = shttpd_get_env(arg, "REMOTE_USER");
    const char* address = shttpd_get_env(arg, "REMOTE_ADDR");
    if (user == nullptr || address == nullptr) {
      arg->flags |= SHTTPD_END_OF_OUTPUT;
      drop_cb(cb);
      return;
    }
    cb->j = new JSON_EXT;
    cb->j->remote_user = text_dup(user);
    cb->j->remote_ipaddr = text_dup(address);
    cb->j->in_json_str = cb->buff;
    cb->ptr = 0;
    recv_json_ext_list.push_back(cb->j);
    return;
  }
  JSON_EXT* j = cb->j;
  if (j->out_json_str == nullptr) return;
  if (cb->ptr == 0 && j->ret_code == 0) {
    static const char kOk[] = "HTTP/1.1 200 OK\r\n\r\n";
    static const char kFailed[] = "HTTP/1.1 500 Internal Server Error\r\n\r\n";
    const char* status = j->unbuilt ? kFailed : kOk;
    const size_t n = j->unbuilt ? sizeof kFailed - 1 : sizeof kOk - 1;
    if (arg->out.len - arg->out.num_bytes < static_cast<int>(n + 1)) return;
    memcpy(arg->out.buf + arg->out.num_bytes, status, n);
    arg->out.num_bytes += static_cast<int>(n);
    j->ret_code = 1;  // the status line is out; the answer follows
  }
  size_t length = strlen(j->out_json_str);
  size_t room = static_cast<size_t>(std::max(0, arg->out.len - arg->out.num_bytes));
  size_t piece = std::min(room, length - cb->ptr);
  memcpy(arg->out.buf + arg->out.num_bytes, j->out_json_str + cb->ptr, piece);
  arg->out.num_bytes += static_cast<int>(piece);
  cb->ptr += piece;
  if (cb->ptr < length) return;
  TZQ_LOG_DBG(DBG_NETWORK3, "Sending response [%s] to sender address [%s]\n",
              masked(j->out_json_str).c_str(), j->remote_ipaddr);
  arg->flags |= SHTTPD_END_OF_OUTPUT;
  drop_cb(cb);
}

char* cut_request(const char* body) {
  const char* open = strchr(body, '{');
  const char* close = strrchr(body, '}');
  if (open != nullptr && close != nullptr && open < close)
    return text_dup(open, static_cast<size_t>(close - open + 1));
  return text_dup(body);
}

void answer_requests() {
  // The records waiting now, in list order; the list itself changes only inside the poll.
  std::vector<JSON_EXT*> pending;
  for (JSON_EXT* j : recv_json_ext_list)
    if (j->out_json_str == nullptr) pending.push_back(j);
  for (JSON_EXT* j : pending) {
    char* text = cut_request(j->in_json_str);
    char* cluster_id = Cluster::get_cluster_id(j->remote_user);
    answer_status::take_unbuilt();
    char* out = process_message_internal(text, cluster_id, j->remote_ipaddr);
    j->unbuilt = answer_status::take_unbuilt();
    delete[] text;
    delete[] cluster_id;
    j->out_json_str = out != nullptr ? out : text_dup("error");
  }
}

char* process_message_internal(const char* text, const char* cluster_id, const char* address) {
  if (text == nullptr) return error_answer(30065, "Invalid request", nullptr);
  if (_unified_log_function__ != nullptr && _unified_log_function__->is_enabled(DBG_MSG))
    TZQ_LOG_DBG(DBG_MSG, "Recvd message [%s] of length [%d].", log_safe(masked(text), kMessageLogMax, false).c_str(),
                static_cast<int>(strlen(text)));
  bool bad_syntax = false;
  NVList* data = ObjectCache::extract_one_object(text, &bad_syntax);
  if (data == nullptr) return error_answer(30066, "Invalid request. Incorrect format", nullptr);
  TZQOperation* op = TZQOperation::create_from_JSON_data(data);
  delete data;
  if (op == nullptr) return error_answer(30067, "Invalid request. Incorrect parameters", nullptr);

  const char* id = cluster_id != nullptr ? cluster_id : "";
  const char* addr = address != nullptr ? address : "";
  if (op->is_cli_operation()) {
    TZQ_LOG_DBG(DBG_NETWORK1, "Received CLI operation [%s] from cluster [%s@%s]\n",
                log_safe(op->get_operation_type()).c_str(), log_safe(id).c_str(), addr);
    // A tool of this host may ask anything; a tool on another cluster only what its own
    // commands send to other daemons.
    bool allowed = (is_local_principal(cluster_id) && is_own_address(address)) ||
                   (cluster_id != nullptr && Cluster::find(cluster_id) != nullptr &&
                    allowed_from_peer_tool(op->get_operation_type(), op->get_object_type()));
    char* out = allowed ? dispatch_received(op, true, cluster_id)
                        : error_answer(30068, "User %s does not have access", no_access(cluster_id));
    TZQOperation::destroy_and_delete(op);
    return out;
  }

  Cluster* cluster = cluster_id != nullptr ? Cluster::find(cluster_id) : nullptr;
  if (!peer_sender_ok(op, cluster, cluster_id)) {
    TZQOperation::destroy_and_delete(op);
    return error_answer(30068, "User %s does not have access", no_access(cluster_id));
  }
  bool is_list = op->is_operation_list();
  char* refused = peer_daemon_refusal(op, cluster_id, address);
  if (refused != nullptr) {
    // neither the operation nor, for a list, any of its elements is carried out
  } else if (is_list) {
    VList* list = op->get_operation_list();
    for (VElem* v = list != nullptr ? list->head() : nullptr; v != nullptr; v = v->next()) {
      if (v->vtype() != VTYPE_NVLIST) continue;
      TZQOperation* each = TZQOperation::create_from_JSON_data(v->getnvlist());
      if (each == nullptr) continue;
      // Every element speaks for the same sender as the list; a refused Tessarine operation
      // is never carried out.
      char* each_refused = nullptr;
      if (peer_sender_ok(each, cluster, cluster_id) &&
          (each_refused = peer_daemon_refusal(each, cluster_id, address)) == nullptr &&
          (each_refused = tessarine_refusal(each, false, cluster_id)) == nullptr) {
        internal_msg_queue.push_back(each);
      } else {
        delete[] each_refused;
        TZQOperation::destroy_and_delete(each);
      }
    }
  } else {
    // A refused Tessarine operation is answered (below) and never carried out.
    refused = tessarine_refusal(op, false, cluster_id);
    if (refused == nullptr) internal_msg_queue.push_back(op);
  }
  TZQ_LOG_DBG(DBG_NETWORK1, "Received peer operation [%s] from cluster [%s@%s]\n",
              log_safe(op->get_operation_type()).c_str(), log_safe(id).c_str(), addr);

  bool remote = cluster_id != nullptr && address != nullptr && strcmp(address, "127.0.0.1") != 0 &&
                strcmp(address, "0:0:0:0:0:0:0:1") != 0;
  if (cluster != nullptr) {
    cluster->update_vm_cluster();
    s32 major = op->get_source_major_min_version();
    s32 maint = op->get_source_maint_ppatch_version();
    if (major != -1 && maint != -1 &&
        (major != cluster->get_tzq_major_min_version() ||
         maint != cluster->get_tzq_maint_ppatch_version())) {
      char version[64] = "";
      op->get_source_version_str(version, sizeof version);
      TZQ_LOG_APP(SEV_INFO, 30103, "Version of tzqd on cluster [%s]  is %s", cluster->name(), version);
      cluster->set_tzq_version(major, maint);
    }
    if (remote && cluster->is_cluster_vip_available() && cluster->get_cluster_addresses() != nullptr &&
        cluster->get_cluster_addresses()->count() == 1) {
      TZQ_LOG_DBG(DBG_MSG, "ClusterAddress is set so lastworking will not updated");
      remote = false;
    }
    const char* last = cluster->get_lastworking_ipaddr();
    if (remote && last != nullptr && strcmp(last, address) == 0) remote = false;
    if (remote) {
      TZQ_LOG_APP(SEV_INFO, 30102,
                  "The 'last working address' attribute of cluster '%s' is set to '%s'.",
                  log_safe(cluster_id).c_str(), address);
      cluster->set_lastworking_ipaddr(address);
      HostConfig::instance()->refresh_discovery(nullptr);
      ObjectCache::request_state_from_communicators();
    }
    if (cluster->try_initiate_inprogress_tasks())
      TZQ_LOG_APP(SEV_INFO, 30106, "Initiated one or more tasks for the '%s' '%s'.",
                  cluster->object_label(), cluster->name());
  }
  char* out = refused != nullptr ? refused : dispatch_received(op, false, cluster_id);
  if (is_list || refused != nullptr) TZQOperation::destroy_and_delete(op);
  return out;
}

void process_message_queue() {
  while (!internal_msg_queue.empty()) {
    TZQOperation* op = internal_msg_queue.front();
    internal_msg_queue.pop_front();
    ObjectHandler handler = find_handler(op->get_object_type());
    if (handler != nullptr)
      delete[] handler(op, true);
    else
      TZQ_LOG_APP(SEV_ERR, 30104, "Unknown operation message for [%s] in internal queue.\n",
                  log_safe(op->get_object_type()).c_str());
    TZQOperation::destroy_and_delete(op);
  }
}

size_t queued_operations() { return internal_msg_queue.size(); }

void release_intake() {
  for (TZQOperation* op : internal_msg_queue) TZQOperation::destroy_and_delete(op);
  internal_msg_queue.clear();
  std::vector<ConnBuffer*> all;
  all.swap(cb_list);
  for (ConnBuffer* cb : all) clean_connbuffer_fully(cb);
}

}  // namespace tzqd
