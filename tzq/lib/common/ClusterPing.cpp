#include "lib/common/ClusterPing.h"

#include "lib/common/Cluster.h"
#include "lib/primitives/Log.h"
#include "lib/primitives/TextDup.h"

ClusterPing::ClusterPing(Cluster* cluster, const char* name)
    : TZQScheduledTask(false), clus(cluster), _obj_name(text_dup(name != nullptr ? name : "")) {}

ClusterPing::~ClusterPing() { delete[] _obj_name; }

void ClusterPing::execute() {
  // The last run of an interval's allotment, and every run once the last interval repeats
  // (or of a job without a frequency), tells that no address is known yet.
  if (get_frequency() == 0 || get_current_frequency() >= get_frequency()) {
    TZQ_LOG_APP(SEV_WARN, 50500, "Working ipaddress is not set for cluster [%s]",
                clus->name() != nullptr ? clus->name() : "");
  }
  clus->ping_all_host_ipaddrs();
}

bool ClusterPing::complete() {
  const char* address = clus->get_lastworking_ipaddr();
  if (address == nullptr && !clus->is_local()) return false;
  TZQ_LOG_DBG(DBG_PING, "Task Complete. LastWorking ipaddress is set %s for cluster [%s] ",
              address != nullptr ? address : "", clus->name() != nullptr ? clus->name() : "");
  return true;
}
