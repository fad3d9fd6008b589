// Writes the seed corpus of auth_trustrefresh_fuzz: the test broker's trust-refresh replies
// over no root, one root of the test PKI, and two (a root and a broker certificate, which the
// refresh reads and then refuses to trust).
//   auth_trustrefresh_seeds DIR
#include <cstdio>
#include <fstream>
#include <string>

#include "broker/handlers_attrs.h"
#include "pki/qlns_testpki.h"

namespace {

bool write(const std::string& dir, const std::string& name, const std::string& body) {
  std::ofstream f(dir + "/" + name, std::ios::binary);
  f << body;
  return static_cast<bool>(f);
}

}  // namespace

int main(int argc, char** argv) {
  using qlns::testbroker::trust_refresh_reply;
  if (argc != 2) {
    fprintf(stderr, "usage: auth_trustrefresh_seeds DIR\n");
    return 2;
  }
  const std::string d = argv[1];
  qlns::testpki::Pki pki;
  bool ok = true;
  ok &= write(d, "no_root.txt", trust_refresh_reply({}));
  ok &= write(d, "one_root.txt", trust_refresh_reply({pki.root().pem()}));
  ok &= write(d, "root_and_broker.txt",
              trust_refresh_reply({pki.root().pem(), pki.broker().pem()}));
  return ok ? 0 : 1;
}
