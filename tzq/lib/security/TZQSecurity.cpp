#include "lib/security/TZQSecurity.h"

#include <stdlib.h>
#include <string.h>

#include <string>

#include "lib/commoncmd/HostConfig.h"
#include "lib/common/ObjectCache.h"
#include "lib/platform/HXCAtomicFile.h"
#include "lib/primitives/HXCString.h"
#include "lib/primitives/Log.h"
#include "lib/primitives/LogSafe.h"
#include "lib/primitives/NVList.h"
#include "lib/security/authz.h"

void TZQSecurity::acl_path(char* path, unsigned size) {
  const char* home = getenv("TZQ_HOME");
  hxcsnprintf(path, size, "%s/%s/%s/%s", home != nullptr ? home : "/opt/QLNStzq", "web", "admin",
              ".dremxaccess");
}

bool TZQSecurity::gen_new_acl() { return gen_new_acl(ObjectCache::get_clusuuid_list()); }

bool TZQSecurity::gen_new_acl(NVList* uuids) {
  if (uuids == nullptr) uuids = new NVList();
  HostConfig* hc = HostConfig::instance();
  NVElem* host = nullptr;
  if (hc != nullptr) {
    hc->refresh_config();
    host = hc->get_first_configurator_ip();
  }
  if (host == nullptr) {
    TZQ_LOG_APP(SEV_ERR, 37001, "Unable to get central server name.");
    delete uuids;
    return false;
  }
  // The host ends the domain of every line: a ":" or a line end in it would write a record
  // type or a line of its own.
  if (!writable_name(host->name())) {
    TZQ_LOG_APP(SEV_ERR, 37003, "Refused the configurator host [%s] of [%s]: not a host name",
                log_safe(host->name()).c_str(), log_safe(hc->get_config_path()).c_str());
    delete uuids;
    return false;
  }
  char path[4096];
  acl_path(path, sizeof path);
  // The file's readers take it whole or not at all: it is replaced, never rewritten in place.
  HXCAtomicFile out;
  if (out.begin(path, nullptr, 0400) != 0) {
    TZQ_LOG_APP(SEV_ERR, 37002, "Cannot open [%s] for write access, error is [%x]", path,
                static_cast<unsigned>(out.error()));
    delete uuids;
    return false;
  }
  const char* local = hc->get_local_clusteruuid();
  if (local != nullptr && *local != '\0' && uuids->inquire(local, true) == nullptr) uuids->append(local);
  std::string line;
  bool ok = true;
  for (NVElem* e = uuids->head(); ok && e != nullptr; e = e->next()) {
    // Only a UUID is a cluster's principal; anything else is left out, whoever made it.
    if (!HostConfig::is_uuid_text(e->name())) {
      TZQ_LOG_APP(SEV_ERR, 37004, "Left the invalid cluster UUID [%s] out of %s",
                  log_safe(e->name()).c_str(), path);
      continue;
    }
    line = std::string(e->name()) + "@tzq_domain@" + host->name() + ".qx:user\n";
    ok = out.write(line.data(), line.size()) == 0;
  }
  // A full disk may show only when the file is flushed: the last line is the one not stored.
  if (ok) ok = out.commit() == 0;
  if (!ok) {
    TZQ_LOG_APP(SEV_ERR, 30010, "Cannot write '%s' to %s", line.c_str(), path);
    out.abort();
  }
  delete uuids;
  return ok;
}
