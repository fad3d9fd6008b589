// The cluster UUIDs of the administration access list.
#include "lib/common/ObjectCache.h"

#include <string.h>

#include "lib/common/Cluster.h"
#include "lib/common/ServiceGroup.h"
#include "lib/common/Tessarine.h"
#include "lib/commoncmd/HostConfig.h"
#include "lib/primitives/NVList.h"

// For each Tessarine of the local cluster (in the cluster's Tessarine order) and each of its
// service groups (in member order) that lives on another cluster, that cluster's UUID, once.
// The tools' cache holds no Tessarines, so there the list is empty.
NVList* ObjectCache::get_clusuuid_list() {
  NVList* out = new NVList();
  const char* local_name = HostConfig::instance()->get_local_cluster_name();
  Cluster* local = local_name != nullptr ? Cluster::find_by_name(local_name) : nullptr;
  NVList* tzqs = local != nullptr ? local->get_tzq_list() : nullptr;
  for (NVElem* t = tzqs != nullptr ? tzqs->head() : nullptr; t != nullptr; t = t->next()) {
    Tessarine* tzq = Tessarine::find(t->name());
    NVList* members = tzq != nullptr ? tzq->get_service_group_list() : nullptr;
    for (NVElem* m = members != nullptr ? members->head() : nullptr; m != nullptr; m = m->next()) {
      ServiceGroup* g = ServiceGroup::find(m->name());
      Cluster* c = g != nullptr ? Cluster::find_by_name(g->cluster_name()) : nullptr;
      if (c == nullptr || c == local || c->get_uuid() == nullptr) continue;
      if (out->inquire(c->get_uuid(), true) != nullptr) continue;
      out->append(c->get_uuid(), static_cast<s32>(0));
    }
  }
  return out;
}
