// The business model's registries for a benchmark: a host configuration over a temporary
// directory with the local cluster `local`, the registries of clusters, groups, Tessarines and
// dependencies, and peers that are never reached (sends succeed, probes answer nothing).
// `extra_conf` adds lines to the host configuration; a benchmark that watches its peers installs
// its own send afterwards.
#ifndef QLNS_BENCH_SUPPORT_MODEL_SETUP_H
#define QLNS_BENCH_SUPPORT_MODEL_SETUP_H

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "lib/common/Cluster.h"
#include "lib/common/Dependency.h"
#include "lib/common/ObjectCache.h"
#include "lib/common/ServiceGroup.h"
#include "lib/common/Tessarine.h"
#include "lib/commoncmd/HostConfig.h"
#include "lib/primitives/HashTable.h"

namespace bench_support {

inline void setup_model(const char* local, const char* extra_conf = "") {
  char dir[] = "/tmp/bench_model.XXXXXX";
  if (mkdtemp(dir) == nullptr) abort();
  std::string conf = std::string(dir) + "/tzq.conf";
  FILE* f = fopen(conf.c_str(), "w");
  fputs("TIER_TYPE=HXC\n", f);
  fputs(extra_conf, f);
  fclose(f);
  setenv("TZQ_CONF", dir, 1);
  HostConfig::init(HostConfig::get_local_config_path(0, nullptr), false);
  // init never reads the file: its callers refresh.
  if (!HostConfig::instance()->refresh_config()) abort();
  HostConfig::instance()->set_local_cluster_name(local);
  unlink(conf.c_str());
  rmdir(dir);
  HashTable::init();
  Cluster::init();
  ServiceGroup::init();
  Tessarine::init();
  Dependency::init();
  Cluster::set_peer_send([](TZQMsgStruct*, const char*, const char*) { return true; });
  Cluster::set_connection_probe([](const char*) -> char* { return nullptr; });
  ObjectCache::DaemonSteps steps;
  steps.refresh_discovery = [] {};
  ObjectCache::set_daemon_steps(steps);
}

}  // namespace bench_support

#endif
