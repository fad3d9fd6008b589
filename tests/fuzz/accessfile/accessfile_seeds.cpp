// Writes the seed corpus of the access-file fuzz target with the role-file writer:
//   accessfile_seeds <corpus directory>
// and one file in the hand-written form that the access-list writer and administrators use.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/security/authz.h"
#include "support/FuzzSupport.h"

// Runs as a one-shot setup: a namespace over a scratch directory stands in for a server, grants go
// through grant_az, and the file they leave behind is copied into the corpus.
int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: accessfile_seeds <corpus directory>\n");
    return 2;
  }
  const std::string dir = argv[1];
  fuzz_support::make_dirs(dir);
  shttpd_ctx ctx;
  memset(&ctx, 0, sizeof ctx);
  ll_init(&ctx.connections);
  ll_init(&ctx.registered_uris);
  ll_init(&ctx.namespaces);
  const std::string root = fuzz_support::scratch().sub("root");
  fuzz_support::make_dirs(root + "/operator");
  nspace* ns = add_namespace_to_map(&ctx, "seeds", root.c_str());
  conn c;
  memset(&c, 0, sizeof c);
  c.ctx = &ctx;
  c.ns = ns;
  c.user_name = const_cast<char*>("root");
  az_params p{};
  const char* error = nullptr;
  // Only the first element spells out std::pair, because the list's type is deduced from it; the
  // braced pairs after it convert to that type.
  for (auto [user, type] : {std::pair{"alice", "user"}, {"svc@tzq_domain@host.qx", "user"}, {"staff", "group"},
                            {"0f1e2d3c-uuid@d.qx", "user"}}) {
    snprintf(p.user, sizeof p.user, "%s", user);
    snprintf(p.role, sizeof p.role, "operator");
    snprintf(p.type, sizeof p.type, "%s", type);
    fuzz_support::check(grant_az(&c, &ctx, &p, &error) == 0, "grant failed");
  }
  // Copied only after the loop, so the seed holds the result of all four grants.
  fuzz_support::write_file(dir + "/written.dremxaccess", fuzz_support::read_file(root + "/operator/.dremxaccess"));
  // One line per case: a user, a group with trailing text, no colon, an unknown type, an empty
  // name and an empty type.
  fuzz_support::write_file(dir + "/handwritten.dremxaccess",
                           std::string("alice:user\nstaff:group  any text\nno colon\nx:other\n:user\nbob:\n"));
  // The node itself outlives free_namespace, so it must be unlinked from the list before its
  // memory goes.
  free_namespace(ns);
  ll_del(&ns->link);
  free(ns);
  return 0;
}
