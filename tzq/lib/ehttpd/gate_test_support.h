// For tests and benchmarks of the embedded server with authentication on: the request gate
// turned on in a server child's context over role files below a root, and the test plug-in
// installed under the PAM plug-in's name beside copies of the library, so that Basic logins
// reach the library's local host check and are answered from TESTPLUG_ACCEPT (the child then
// needs a private host root, ServerChild::scratch, where the check makes the host's UUID files).
#pragma once

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "lib/commoncmd/HostConfig.h"
#include "lib/ehttpd/auth.h"
#include "lib/ehttpd/options.h"
#include "lib/platform/unix/PlatformTesting.h"
#include "lib/security/authz.h"

namespace ehttpd_test {

// The gate on, as the set-up leaves it: the host credential's library handle, a security
// record with the local host domain "lhd" (and `server_cred`, when given, as the server's own
// credential), the host name as the realm, and the role tables below `root`.
inline void turn_gate_on(shttpd_ctx* ctx, const std::string& root, const std::string& server_cred = "") {
  ctx->noauth = 0;
  ctx->at_handle = HostConfig::instance()->sec_handle;
  ctx->sec = static_cast<security_info*>(calloc(1, sizeof(security_info)));
  ctx->sec->lh_domain = strdup("lhd");
  if (!server_cred.empty()) ctx->sec->cred = strdup(server_cred.c_str());
  gethostname(ctx->auth_realm, sizeof ctx->auth_realm - 1);
  free(ctx->root);
  ctx->root = strdup(root.c_str());
  ctx->authorize = authorization_gate;
  ctx->auth = init_auth_info(ctx, "", nullptr);
}

// Copies of the library and the local host plug-in with the test plug-in as "pamcheck" in
// `libs`: true when all are there.
inline bool install_test_plugin(const TempDir& libs) {
  chmod(libs.path().c_str(), 0755);
  for (const char* f : {"libqlnsat_t.so", "libqlnsat4L_t.so", "libhostcheck_t.so"})
    if (!write_text(libs / f, read_text(std::string(QLNSAT_LIB_DIR) + "/" + f), 0755)) return false;
  return write_text(libs / "libpamcheck_t.so", read_text(TESTPLUG_SO), 0755);
}

}  // namespace ehttpd_test
