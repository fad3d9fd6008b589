// Feeds arbitrary bytes to the role access-file reader as the "operator" file of a namespace:
// it must neither crash nor hang and must release what it built. The entries read are written
// back with the role-file writer and read again: every entry whose line fits the reader's
// 255-character pieces and that is not the administrator's own name comes back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "lib/security/authz.h"
#include "support/FuzzSupport.h"

namespace {

struct Ns {
  shttpd_ctx ctx;
  nspace* ns;
  std::string root;
  Ns() {
    memset(&ctx, 0, sizeof ctx);
    ll_init(&ctx.connections);
    ll_init(&ctx.registered_uris);
    ll_init(&ctx.namespaces);
    root = fuzz_support::scratch().sub("root");
    fuzz_support::make_dirs(root + "/operator");
    chmod(root.c_str(), 0755);
    chmod((root + "/operator").c_str(), 0755);
    ns = add_namespace_to_map(&ctx, "fuzz", root.c_str());
  }
};

Ns& space() {
  static Ns n;
  return n;
}

void collect(void* key, void* ctx) { static_cast<std::set<std::string>*>(ctx)->insert(static_cast<const char*>(key)); }

std::set<std::string> names(const authz_entry& e, int kind, const char* suffix) {
  std::set<std::string> a, out;
  qx_set_foreach(e.sets[kind], collect, &a);
  for (const std::string& n : a) out.insert(n + suffix);
  return out;
}

std::set<std::string> entries(const authz_entry& e) {
  std::set<std::string> out = names(e, AZ_USER, ":user");
  const std::set<std::string> g = names(e, AZ_GROUP, ":group");
  out.insert(g.begin(), g.end());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Ns& s = space();
  const std::string file = s.root + "/operator/.dremxaccess";
  fuzz_support::write_file(file, data, size);
  chmod(file.c_str(), 0644);
  conn c;
  memset(&c, 0, sizeof c);
  c.ctx = &s.ctx;
  c.ns = s.ns;
  authz_entry& e = s.ns->az->e[ROLE_OPERATOR];
  e.t = -1;  // read the file whatever its time
  validate_access_information(&c, ROLE_OPERATOR);
  std::set<std::string> want;
  for (const std::string& line : entries(e)) {
    const bool admin = line == std::string(az_admin_user()) + ":user" ||
                       line == std::string(az_admin_group()) + ":group";
    if (!admin && line.size() + 1 <= 255 && line.find('\n') == std::string::npos) want.insert(line);
  }
  sync_role(&c, ROLE_OPERATOR);
  e.t = -1;
  validate_access_information(&c, ROLE_OPERATOR);
  const std::set<std::string> got = entries(e);
  for (const std::string& line : want)
    fuzz_support::check(got.count(line) == 1, "write and read lost an entry of the role");
  std::string principal;
  int kind = 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  (void)parse_access_line(text.c_str(), &principal, &kind);
  return 0;
}
