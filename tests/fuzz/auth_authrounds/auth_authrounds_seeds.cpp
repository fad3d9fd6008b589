// Writes the seed corpus of auth_authrounds_fuzz: the chains the test broker issues for a
// public key (as it should, with an expired leaf, for another key, without the root), for the
// user who authenticated and for another one, behind a first byte 0; and tokens of the token
// exchange behind a first byte 1, for the object with and without a prompt callback.
//   auth_authrounds_seeds DIR
#include <cstdio>
#include <string>

#include "auth_support/fuzz_support.h"
#include "broker/handlers_proxy.h"
#include "pki/qlns_testpki.h"

int main(int argc, char** argv) {
  namespace tb = qlns::testbroker;
  if (argc != 2) {
    fprintf(stderr, "usage: auth_authrounds_seeds DIR\n");
    return 2;
  }
  const std::string d = argv[1];
  qlns::testpki::Pki pki;
  const qlns::testpki::Key key = qlns::testpki::generate_key(1024);
  const std::string user = std::string("unixpwd\0alice\0dom\0", 18) + key.public_pem();
  bool ok = true;
  for (tb::ChainFault f : {tb::ChainFault::None, tb::ChainFault::ExpiredLeaf,
                           tb::ChainFault::ForeignKey, tb::ChainFault::NoRoot}) {
    tb::ProxyAnswers a;
    a.chain_fault = f;
    const std::string chain = tb::issue_chain_pem(pki, key.public_pem(), a);
    ok &= !chain.empty();
    ok &= auth_fuzz::write_seed(d, std::string("chain_") + tb::chain_fault_name(f) + ".bin", 0,
                                auth_fuzz::join(user, chain));
  }
  tb::ProxyAnswers other;
  other.leaf_user = "mallory";
  ok &= auth_fuzz::write_seed(
      d, "chain_for_another_user.bin", 0,
      auth_fuzz::join(user, tb::issue_chain_pem(pki, key.public_pem(), other)));
  tb::ProxyAnswers nt;
  nt.leaf_user = "ALICE";
  nt.leaf_domain = "CORP";
  nt.leaf_domain_type = "nt";
  ok &=
      auth_fuzz::write_seed(d, "chain_nt_upper_case.bin", 0,
                            auth_fuzz::join(std::string("nt\0alice\0corp\0", 14) + key.public_pem(),
                                            tb::issue_chain_pem(pki, key.public_pem(), nt)));
  ok &= auth_fuzz::write_seed(d, "token_copied.bin", 1,
                              std::string("\0<command=\"Authenticate\">", 25));
  ok &= auth_fuzz::write_seed(d, "token_prompted.bin", 1, "\x01Password: ");
  ok &= auth_fuzz::write_seed(d, "token_refused.bin", 1, "\x03Password: ");
  return ok ? 0 : 1;
}
