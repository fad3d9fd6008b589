// Writes the seed corpus of auth_attrs_fuzz: replies made by the library's own push writer
// (the same syntax a broker's pull reply has), one with the eight attributes of a pull added
// behind the command, as pulls (first byte 0) and as domain-information replies for the broker
// "dc1.example.org" (first byte 1, then the host as the first of two parts).
//   auth_attrs_seeds DIR
#include <cstdio>
#include <string>

#include "auth_support/fuzz_support.h"
#include "client/common/at_alloc.h"
#include "client/protocol/at_protocol_attrs.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: auth_attrs_seeds DIR\n");
    return 2;
  }
  const std::string d = argv[1];
  qlnsat_domaininfo_t domains[3] = {{const_cast<char*>("nt"), const_cast<char*>("CORP")},
                                    {const_cast<char*>("unixpwd"), const_cast<char*>("hosts")},
                                    {const_cast<char*>("nt"), const_cast<char*>("CORP")}};
  qlnsat_brokerinfo_t brokers[3] = {{const_cast<char*>("dc1.example.org"), 2821},
                                    {const_cast<char*>("DC1.example.org"), 2821},
                                    {const_cast<char*>("dc2.example.org"), 14}};
  qlnsat_domain_broker_entry_t entries[3] = {
      {&domains[0], &brokers[0]}, {&domains[1], &brokers[1]}, {&domains[2], &brokers[2]}};
  char* text = nullptr;
  if (fill_push_broker_attrs(nullptr, "PullBrokerAttrs", entries, 3, &text) != 0) return 1;
  const std::string reply = text;
  at_free(text);
  const std::string attrs =
      "_broker_name=\"dc1\" _broker_version=\"8.1\" _broker_port=\"2821\" _broker_mode=\"3\" "
      "_broker_is_znx=\"1\" _broker_cluster_name=\"east \"\"one\"\"\" "
      "_broker_fqhn=\"dc1.example.org\" _broker_products_registered=\"a;b\" ";
  std::string with_attrs = reply;
  with_attrs.insert(with_attrs.find("\" ") + 2, attrs);
  bool ok = true;
  ok &= auth_fuzz::write_seed(d, "pull_entries.bin", 0, reply);
  ok &= auth_fuzz::write_seed(d, "pull_attrs_and_entries.bin", 0, with_attrs);
  ok &= auth_fuzz::write_seed(d, "domain_infos.bin", 1, auth_fuzz::join("dc1.example.org", reply));
  ok &= auth_fuzz::write_seed(d, "domain_infos_numeric_host.bin", 1,
                              auth_fuzz::join("127.0.0.1", with_attrs));
  return ok ? 0 : 1;
}
