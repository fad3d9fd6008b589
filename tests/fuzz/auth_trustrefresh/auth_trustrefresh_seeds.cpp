// Writes the seed corpus of auth_trustrefresh_fuzz: the test broker's trust-refresh replies
// over no root, one root of the test PKI, and two (a root and a broker certificate, which the
// refresh reads and then refuses to trust).
//   auth_trustrefresh_seeds DIR
#include <cstdio>
#include <string>

#include "auth_support/fuzz_support.h"
#include "broker/handlers_attrs.h"
#include "pki/qlns_testpki.h"

int main(int argc, char** argv) {
  using qlns::testbroker::trust_refresh_reply;
  if (argc != 2) {
    fprintf(stderr, "usage: auth_trustrefresh_seeds DIR\n");
    return 2;
  }
  const std::string d = argv[1];
  qlns::testpki::Pki pki;
  bool ok = true;
  ok &= auth_fuzz::write_seed(d, "no_root.txt", trust_refresh_reply({}));
  ok &= auth_fuzz::write_seed(d, "one_root.txt", trust_refresh_reply({pki.root().pem()}));
  ok &= auth_fuzz::write_seed(d, "root_and_broker.txt",
                              trust_refresh_reply({pki.root().pem(), pki.broker().pem()}));
  return ok ? 0 : 1;
}
