// For the fuzz targets of the business model: the host configuration they run under.
#pragma once

#include <stdlib.h>

#include <string>

#include "lib/commoncmd/HostConfig.h"
#include "support/FuzzSupport.h"

namespace fuzz_support {

// "tzq.conf" in the scratch directory with `settings`, TZQ_CONF naming that directory, the host
// configuration made from it and read (init never reads the file; its callers refresh), and the
// local cluster's name when one is given.
inline void host_config(const std::string& settings, const char* local_cluster = nullptr) {
  const std::string dir = scratch().path();
  write_file(dir + "/tzq.conf", settings);
  setenv("TZQ_CONF", dir.c_str(), 1);
  HostConfig::init(HostConfig::get_local_config_path(0, nullptr), false);
  check(HostConfig::instance()->refresh_config(), "cannot read the scratch tzq.conf");
  if (local_cluster != nullptr) HostConfig::instance()->set_local_cluster_name(local_cluster);
}

}  // namespace fuzz_support
