// The access file of the embedded web server's role "admin": the principals of the daemons of
// every cluster that shares a Tessarine with the local cluster, and of the local cluster.
// Called from the daemon's main loop thread only.
#pragma once

class NVList;

class TZQSecurity {
 public:
  TZQSecurity() = delete;

  // Rewrites "$TZQ_HOME/web/admin/.dremxaccess" from ObjectCache::get_clusuuid_list and the
  // local cluster's UUID; true when every line was written.
  static bool gen_new_acl();
  // The same over the given list of UUIDs (its names), which it takes and frees: one line
  // "<uuid>@tzq_domain@<first configurator host>.qx:user" per UUID, the list's order, then the
  // local cluster's UUID unless listed. Messages 37001 (no configurator host: the file is not
  // touched), 37002 (the file cannot be made) and 30010 (a line cannot be written); the file is
  // replaced atomically (mode 0400, no link followed), so a failure leaves the old one whole.
  // A configurator host that is not a host name (37003) leaves the file untouched; a name that
  // is not a UUID gets no line (37004).
  static bool gen_new_acl(NVList* uuids);
  // The file's path: TZQ_HOME (default "/opt/QLNStzq") + "/web/admin/.dremxaccess".
  static void acl_path(char* path, unsigned size);
};
