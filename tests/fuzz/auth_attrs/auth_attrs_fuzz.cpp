// Feeds arbitrary texts to the readers of the broker's answers to the attributes pull and the
// domain-information request, the steps those operations run on what their exchange brought.
// The first byte chooses (even: pull, odd: domain information); the rest is the answer.
//   pull: 0 or 0x6066 (then nothing handed out). On success the entries are whole and their
//     names fit configuration paths; the attribute array holds the eight attributes with the
//     reply's values; the entries written again by the library's push writer read back the
//     same.
//   domain information ([2-byte length][broker host][reply], the host as the operation's
//     broker): 0, 0x6066 or 0x6003; every domain given is one of the reply's, once, and every
//     entry of the reply for the same host name is among them.
// Host names are compared through the resolver: the target runs in a network namespace of its
// own, so that no name of the input leaves the process.
#include <sched.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "auth_support/fuzz_support.h"
#include "client/common/at_alloc.h"
#include "client/common/at_error.h"
#include "client/protocol/at_protocol_attrs.h"
#include "qlnsat_errors.h"

namespace {

void fail(const char* what, const std::string& detail = "") {
  fprintf(stderr, "auth_attrs: %s\n%s\n", what, detail.c_str());
  abort();
}

using Entry = std::tuple<std::string, std::string, std::string, int>;

std::vector<Entry> entries_of(const qlnsat_domain_broker_entry_t* e, int n) {
  if (n < 0 || (n == 0) != (e == nullptr)) fail("entries and their count disagree");
  std::vector<Entry> out;
  for (int i = 0; i < n; i++) {
    if (e[i].domain == nullptr || e[i].broker == nullptr || e[i].domain->domaintype == nullptr ||
        e[i].domain->domainname == nullptr || e[i].broker->host == nullptr)
      fail("an entry without its records or texts");
    if (!at_attrs_name_is_safe(e[i].domain->domaintype) ||
        !at_attrs_name_is_safe(e[i].domain->domainname) || e[i].broker->host[0] == '\0')
      fail("an entry whose names cannot be stored");
    out.emplace_back(e[i].domain->domaintype, e[i].domain->domainname, e[i].broker->host,
                     e[i].broker->port);
  }
  return out;
}

void pull(const std::string& reply) {
  static const char* const names[AT_PULL_ATTR_COUNT] = {
      "_broker_name",   "_broker_version",      "_broker_port", "_broker_mode",
      "_broker_is_znx", "_broker_cluster_name", "_broker_fqhn", "_broker_products_registered"};
  qlnsat_domain_broker_entry_t* entries = reinterpret_cast<qlnsat_domain_broker_entry_t*>(1);
  char* values[AT_PULL_ATTR_COUNT];
  int n = -1;
  int rc = read_pull_reply(reply.c_str(), &entries, &n, values);
  if (rc != 0) {
    if (rc != QLNSAT_ERR_REPLYPARSE) fail("undocumented result of the pull reader", reply);
    if (entries != nullptr || n != 0) fail("a failed read handed out entries");
    for (char* v : values)
      if (v != nullptr) fail("a failed read handed out a value");
    return;
  }
  const std::vector<Entry> read = entries_of(entries, n);
  qlnsat_broker_attrib_t* attrs = nullptr;
  rc = build_attrs(const_cast<const char**>(values), &attrs);
  if (rc != 0 && rc != QLNSAT_ERR_NOMEM) fail("undocumented result of the attribute builder");
  for (int i = 0; rc == 0 && i < AT_PULL_ATTR_COUNT; i++) {
    const char* v = values[i] != nullptr ? values[i] : "";
    if (attrs[i].name == nullptr || strcmp(attrs[i].name, names[i]) != 0)
      fail("an attribute under another name");
    if (attrs[i].type == AT_BATTR_TEXT) {
      if (attrs[i].value.text == nullptr || strcmp(attrs[i].value.text, v) != 0)
        fail("a text attribute that is not the reply's value", reply);
    } else if (attrs[i].type == AT_BATTR_INT || attrs[i].type == AT_BATTR_FLAG) {
      if (attrs[i].value.number != static_cast<int32_t>(strtol(v, nullptr, 10)))
        fail("a number attribute that is not the reply's value", reply);
    } else {
      fail("an attribute of no documented type");
    }
  }
  at_free(attrs);
  for (char* v : values) at_free(v);

  // The push writer puts the same entries into a command in the same syntax.
  char* text = nullptr;
  rc = fill_push_broker_attrs(nullptr, "PushBrokerAttrs", entries, n, &text);
  at_free(entries);
  if (rc != 0) {
    if (rc != QLNSAT_ERR_NOMEM) fail("undocumented result of the push writer");
    return;
  }
  qlnsat_domain_broker_entry_t* back = nullptr;
  char* none[AT_PULL_ATTR_COUNT];
  int m = 0;
  if (read_pull_reply(text, &back, &m, none) != 0) fail("the written entries do not read", text);
  if (entries_of(back, m) != read) fail("the written entries read back different", text);
  // The broker's name and port share their keys with the entries': those of the first entry
  // stand in for them. The push text carries no other attribute.
  for (int i = 0; i < AT_PULL_ATTR_COUNT; i++) {
    std::string expect;
    if (m > 0 && i == 0) expect = std::get<2>(read[0]);
    if (m > 0 && i == 2) expect = std::to_string(std::get<3>(read[0]));
    if ((none[i] == nullptr) != expect.empty() || (none[i] != nullptr && expect != none[i]))
      fail("a push text reads to other attributes", text);
    at_free(none[i]);
  }
  at_free(back);
  at_free(text);
}

void domain_infos(const std::string& host, const std::string& reply) {
  qlnsat_domaininfo_t* domains = reinterpret_cast<qlnsat_domaininfo_t*>(1);
  int count = -1;
  int rc = read_domain_infos_reply(reply.c_str(), host.c_str(), &domains, &count);
  if (rc != 0 && rc != QLNSAT_ERR_REPLYPARSE && rc != QLNSAT_ERR_NOMEM)
    fail("undocumented result of the domain-information reader", reply);
  if (rc != 0) {
    if (domains != nullptr || count != 0) fail("a failed read handed out domains");
    return;
  }
  if (count < 0 || (count == 0) != (domains == nullptr)) fail("domains and count disagree");
  std::set<std::pair<std::string, std::string>> given;
  for (int i = 0; i < count; i++) {
    if (domains[i].domaintype == nullptr || domains[i].domainname == nullptr)
      fail("a domain without its texts");
    if (!given.emplace(domains[i].domaintype, domains[i].domainname).second)
      fail("a domain given twice", reply);
  }
  at_free(domains);
  qlnsat_domain_broker_entry_t* entries = nullptr;
  int n = 0;
  if (parse_input_stream_brokers_attrs_dbe(reply.c_str(), nullptr, &entries, &n) != 0)
    fail("a reply read whose entries do not parse", reply);
  std::set<std::pair<std::string, std::string>> all;
  for (const Entry& e : entries_of(entries, n)) {
    all.emplace(std::get<0>(e), std::get<1>(e));
    if (strcasecmp(std::get<2>(e).c_str(), host.c_str()) == 0 &&
        given.count({std::get<0>(e), std::get<1>(e)}) == 0)
      fail("a domain of the broker itself left out", reply);
  }
  at_free(entries);
  for (const auto& g : given)
    if (all.count(g) == 0) fail("a domain the reply does not hold", reply);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Without the privilege the target still runs; only the resolver may then take its time.
  if (unshare(CLONE_NEWNET) != 0) fprintf(stderr, "auth_attrs: no network namespace of its own\n");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] % 2 == 0) {
    std::string reply(reinterpret_cast<const char*>(data + 1), size - 1);
    pull(reply.substr(0, reply.find('\0')));
  } else {
    auth_fuzz::TwoParts in = auth_fuzz::split(data + 1, size - 1);
    domain_infos(in.first.substr(0, in.first.find('\0')),
                 in.second.substr(0, in.second.find('\0')));
  }
  at_err_clear();
  return 0;
}
