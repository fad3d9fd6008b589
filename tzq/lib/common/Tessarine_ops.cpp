// The handler of operations on Tessarines: the views, the start, stop and flush (turned back
// to the tool with the controller's address when another cluster controls the Tessarine),
// the answer to a global-group state request of a start, the acknowledgement of peer
// operations; the two questions the intake asks before the handler, and the sender of an
// operation to one named cluster.
#include <strings.h>

#include <cstring>

#include "lib/common/Cluster.h"
#include "lib/common/ServiceGroup.h"
#include "lib/common/TZQOperation.h"
#include "lib/common/Task.h"
#include "lib/common/Tessarine.h"
#include "lib/commoncmd/CommandClient.h"
#include "lib/commoncmd/HostConfig.h"
#include "lib/config/HXCErrorMsg.h"
#include "lib/primitives/Log.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/TZQMsgStruct.h"
#include "lib/primitives/VList.h"

namespace {

constexpr int kCat = HXC_MSG_CATEGORY;

const char* str(const char* s) { return s != nullptr ? s : ""; }

bool is(const char* type, const char* word) { return type != nullptr && strcmp(type, word) == 0; }

// The one name of a start, stop or flush; null when the operation names none or several.
const char* single_name(TZQOperation* op) {
  NVList* names = op->get_object_names();
  return names != nullptr && names->count() == 1 ? names->head()->name() : nullptr;
}

// The cluster UUID a sender stands for: a local login speaks for the local cluster.
const char* sender_uuid(const char* cluster_id) {
  if (cluster_id != nullptr && strcmp(cluster_id, "root") == 0) {
    Cluster* local = Cluster::find_by_name(HostConfig::instance()->get_local_cluster_name());
    return local != nullptr ? local->get_uuid() : nullptr;
  }
  return cluster_id;
}

}  // namespace

bool Tessarine::is_exist(TZQOperation* op, bool is_cli_op) {
  if (op == nullptr || !is_cli_op) return true;
  const char* type = op->get_operation_type();
  if (!is(type, "-start") && !is(type, "-stop")) return true;
  // A count of names other than one is the handler's to refuse.
  const char* name = single_name(op);
  return name == nullptr || find(name) != nullptr;
}

bool Tessarine::is_authorized(TZQOperation* op, bool is_cli_op, const char* cluster_id) {
  if (op == nullptr) return true;
  const char* type = op->get_operation_type();
  const char* uuid = sender_uuid(cluster_id);
  if (is(type, "-globalsgstate-ack")) {
    // Only the remote cluster of one of the Tessarine's global groups answers for them.
    s32 state = -1;
    Tessarine* t = find(check_tzq_online(op->get_objects(), state));
    if (t == nullptr) return true;
    Cluster* sender = uuid != nullptr ? Cluster::find(uuid) : nullptr;
    if (sender == nullptr || sender->name() == nullptr) return false;
    NVList* members = t->get_service_group_list();
    for (NVElem* e = members != nullptr ? members->head() : nullptr; e != nullptr; e = e->next()) {
      ServiceGroup* g = ServiceGroup::find(e->name());
      if (g != nullptr && g->get_global_flag() == 1 && g->get_remote_cluster_name() != nullptr &&
          strcmp(g->get_remote_cluster_name(), sender->name()) == 0) {
        return true;
      }
    }
    return false;
  }
  const bool checked = is(type, "-start") || is(type, "-stop") || (!is_cli_op && is(type, "-flush"));
  if (!checked) return true;
  NVList* names = op->get_object_names();
  if (names == nullptr || names->count() != 1) return true;
  Tessarine* t = find(names->head()->name());
  if (t == nullptr || uuid == nullptr) return false;
  NVList* members = t->get_service_group_list();
  for (NVElem* e = members != nullptr ? members->head() : nullptr; e != nullptr; e = e->next()) {
    ServiceGroup* g = ServiceGroup::find(e->name());
    Cluster* c = g != nullptr ? Cluster::find_by_name(g->cluster_name()) : nullptr;
    if (c != nullptr && c->get_uuid() != nullptr && strcmp(c->get_uuid(), uuid) == 0) return true;
  }
  return false;
}

bool Tessarine::dispatch_to_cluster(TZQOperation* op, const char* cluster_name, const char* object_name) {
  Cluster* c = Cluster::find_by_name(cluster_name);
  if (c == nullptr || op == nullptr) {
    TZQ_LOG_DBG(DBG_RES2, "Internal error: cannot send an operation of %s '%s' to cluster '%s'.", class_label(),
                str(name()), str(cluster_name));
    return false;
  }
  HostConfig* hc = HostConfig::instance();
  op->set_source_cluster(hc->get_local_cluster_name());
  op->set_source_system(hc->get_host_name());
  op->set_source_version();
  if (object_name != nullptr) op->add_object_name(object_name);
  char* text = op->to_JSON();
  if (text == nullptr) return false;
  TZQMsgStruct msg(text, false);
  return Cluster::post(&msg, c->get_uuid());
}
