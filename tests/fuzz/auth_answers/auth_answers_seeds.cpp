// Writes the seed corpus of auth_answers_fuzz: commands made by the protocol's own builders
// (as the values they were made from, behind an odd first byte) and, behind an even first
// byte, the builders' commands and answers in the broker's syntax: validation details,
// domain information, attributes pull, trust refresh, clock and UUID.
//   auth_answers_seeds DIR
#include <cstdio>
#include <fstream>
#include <string>

#include "client/common/at_alloc.h"
#include "client/protocol/at_protocol.h"

namespace {

bool write(const std::string& dir, const std::string& name, char first, const std::string& body) {
  std::ofstream f(dir + "/" + name, std::ios::binary);
  f << first << body;
  return static_cast<bool>(f);
}

std::string command(int (*fill)(const qlnsat_userinfo_t*, at_protocol_cmd_t**),
                    const qlnsat_userinfo_t& user) {
  at_protocol_cmd_t* cmd = nullptr;
  if (fill(&user, &cmd) != 0) return "";
  std::string s = cmd->text;
  at_free(cmd);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: auth_answers_seeds DIR\n");
    return 2;
  }
  const std::string d = argv[1];
  bool ok = true;
  // Values of commands: type, name, password, domain.
  ok &= write(d, "values_plain.bin", 1, std::string("LDAP\0alice\0secret\0example.org", 29));
  ok &= write(d, "values_quotes.bin", 1, std::string("pam\0a \"b\"\0\"\"\0<d=\">", 19));
  ok &= write(d, "values_long.bin", 1, "nt" + std::string(1, '\0') + std::string(1000, 'n') +
                                           std::string(1, '\0') + std::string(1000, '"'));

  qlnsat_userinfo_t user{};
  user.domain.domaintype = const_cast<char*>("LDAP");
  user.domain.domainname = const_cast<char*>("example.org");
  user.name = const_cast<char*>("alice \"the\" admin");
  user.password = const_cast<char*>("p=w<d>");
  const std::string auth = command(fill_auth_cmd, user);
  const std::string prpl = command(fill_validate_prpl_cmd, user);
  ok &= !auth.empty() && !prpl.empty();
  ok &= write(d, "command_auth.bin", 0, auth);
  ok &= write(d, "command_validate.bin", 0, prpl);
  // Answers as the broker writes them.
  ok &= write(d, "answer_validate.bin", 0,
              "<qlnsatcommand=\"ValidatePrpl\" qlnsatfullname=\"Alice A\" qlnsatcomment=\"c\" "
              "qlnsatlocked=\"true\" qlnsatidtype=\"text\" qlnsatid=\"1001\" "
              "qlnsatgroups=\"staff;ops\">");
  ok &= write(d, "answer_domain_infos.bin", 0,
              "<command=\"x\" _broker_port=\"2821\" _domain_broker_entry_index=\"0\" "
              "_domain_type=\"a\" _domain_name=\"b\" _broker_name=\"h\" _broker_port=\"14\" "
              "_domain_broker_entry_index=\"1\" _domain_type=\"nt\" _domain_name=\"CORP\" "
              "_broker_name=\"dc1\" _broker_port=\"2821\">");
  ok &= write(d, "answer_pull.bin", 0,
              "<command=\"PullBrokerAttrs\" AuthPluginName=\"ldap\" PushPullEnabled=\"1\" "
              "BrokerMode=\"3\" >");
  ok &= write(d, "answer_trust_refresh.bin", 0,
              "<command=\"TrustRefresh\" _trusted_certs=\"-----BEGIN CERTIFICATE-----\nMIIB\n"
              "-----END CERTIFICATE-----\n\" >");
  ok &= write(d, "answer_clock.bin", 0, "1798239845");
  ok &= write(d, "answer_uuid.bin", 0, "{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9}");
  return ok ? 0 : 1;
}
