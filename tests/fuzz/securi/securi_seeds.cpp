// Writes the seed corpus of the security URI fuzz target with the URI writer:
//   securi_seeds <corpus directory>
// each seed a URI, a line feed, a URI laid over it, a line feed, and a resolver file naming
// a primary broker.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/security/securi.h"
#include "support/FuzzSupport.h"

namespace {

std::string uri(int kind, const char* broker, u16 port, const char* user, const char* dn, const char* dt) {
  char* t = qx_security_to_uri(kind, broker, port, user, dn, dt);
  std::string s = t != nullptr ? t : "";
  free(t);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: securi_seeds <corpus directory>\n");
    return 2;
  }
  const std::string dir = argv[1];
  fuzz_support::make_dirs(dir);
  const std::string remote = uri(QX_SEC_QXSS, "broker.example", 2410, "svc", "tzq_domain", "qx");
  const std::string local = uri(QX_SEC_QXSS, "localhost", 0, "root", "lhd", "localhost");
  const std::string user = uri(0, nullptr, 0, "alice", nullptr, nullptr);
  const std::string resolver = "[domains]\ntzq_domain = x;\n[tzq_domain]\nprimary = true;\nprimary_broker = \"" +
                               remote + "\";\n";
  fuzz_support::write_file(dir + "/remote.txt", remote + "\n" + uri(QX_SEC_QXSS, "other", 0, "me", nullptr, nullptr) + "\n" + resolver);
  fuzz_support::write_file(dir + "/local.txt", local + "\n" + user + "\n");
  fuzz_support::write_file(dir + "/plain.txt", user + "\nos://bob\n" + resolver);
  return 0;
}
