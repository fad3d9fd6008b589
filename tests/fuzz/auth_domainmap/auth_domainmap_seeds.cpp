// Writes the seed corpus of auth_domainmap_fuzz: configuration files holding maps written by
// the map's own operations (primaries, further brokers, a deletion, global deletion marks).
//   auth_domainmap_seeds DIR
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "auth_support/store_support.h"
#include "client/atconfig/atconfig.h"
#include "client/common/at_alloc.h"
#include "client/domainmap/at_dbm.h"

namespace {

using auth_fuzz::cs;

// Builds each configuration file by running the domain map's own operations on a store opened at
// the given path. Every method looks up the domain's section, changes it and releases it again,
// folding each result into ok, which main reads before the Map leaves its block. A domain has to
// be added before remove or mark_bde can find it.
class Map {
 public:
  // Members are initialised in declaration order, so store_ must stay declared before c_ and ok,
  // which both read from it.
  explicit Map(const std::string& path) : store_(path), c_(*store_.get()), ok(store_.ok) {}
  void add(int scope, const std::string& type, const std::string& name, const char* host,
           int port) {
    // Type LDAP and name example.org give the section name followed by \LDAP\example.org, one path
    // that the traversal walks level by level.
    std::string p = std::string(AT_DBM_SECTION_NAME) + "\\" + type + "\\" + name;
    at_string_t ps = cs(p);
    atconfig_section_t sec = nullptr;
    ok &= atconfig_traverse_sections(&c_, nullptr, &ps, 1, &sec) == 0;
    qlnsat_brokerinfo_t b{const_cast<char*>(host), port};
    ok &= at_dbm_add_entry(scope, &c_, &sec, &b) == 0;
    atconfig_release_section(&c_, &sec);
  }
  void remove(int scope, const std::string& type, const std::string& name, const char* host,
              int port) {
    qlnsat_domaininfo_t d{const_cast<char*>(type.c_str()), const_cast<char*>(name.c_str())};
    atconfig_section_t sec = nullptr;
    // The section is looked up by domain here, not by a path as in add, and a domain that is not
    // found clears ok.
    ok &= at_dbm_get_domain_section(&c_, &d, &sec) == 0;
    qlnsat_brokerinfo_t b{const_cast<char*>(host), port};
    ok &= at_dbm_delete_entry(scope, &c_, &sec, &b) == 0;
    atconfig_release_section(&c_, &sec);
  }
  void mark_bde(const std::string& type, const std::string& name, const char* host, int port) {
    qlnsat_domaininfo_t d{const_cast<char*>(type.c_str()), const_cast<char*>(name.c_str())};
    atconfig_section_t sec = nullptr;
    ok &= at_dbm_get_domain_section(&c_, &d, &sec) == 0;
    at_dbm_broker_t b{const_cast<char*>(host), port, 1, 0};
    // The index is fixed at 0 whatever host is passed, so the caller has to name the broker meant
    // for that entry; main passes the one it added first.
    ok &= at_dbm_set_broker(AT_DBM_SCOPE_GLOBAL, &c_, &sec, 0, &b) == 0;
    atconfig_release_section(&c_, &sec);
  }
 private:
  auth_fuzz::EmptyStore store_;
  atconfig_t& c_;

 public:
  bool ok;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: auth_domainmap_seeds DIR\n");
    return 2;
  }
  const std::string d = argv[1];
  bool ok = true;
  {
    Map m(d + "/three_brokers.conf");
    m.add(AT_DBM_SCOPE_LOCAL, "LDAP", "example.org", "broker1.example.org", 2821);
    m.add(AT_DBM_SCOPE_LOCAL, "LDAP", "example.org", "broker2.example.org", 2822);
    m.add(AT_DBM_SCOPE_LOCAL, "LDAP", "example.org", "broker3.example.org", 2823);
    // A second type beside LDAP gives the map two type sections, so a reader has to go through
    // more than one.
    m.add(AT_DBM_SCOPE_LOCAL, "pam", "unix", "pam-broker", 2821);
    ok &= m.ok;
  }
  {
    Map m(d + "/after_delete.conf");
    m.add(AT_DBM_SCOPE_LOCAL, "LDAP", "example.org", "broker1.example.org", 2821);
    m.add(AT_DBM_SCOPE_LOCAL, "LDAP", "example.org", "broker2.example.org", 2822);
    m.add(AT_DBM_SCOPE_LOCAL, "LDAP", "example.org", "broker3.example.org", 2823);
    // Deletes the broker added first, not the last, so the two left are those on ports 2822 and
    // 2823.
    m.remove(AT_DBM_SCOPE_LOCAL, "LDAP", "example.org", "broker1.example.org", 2821);
    ok &= m.ok;
  }
  {
    Map m(d + "/global_marks.conf");
    m.add(AT_DBM_SCOPE_GLOBAL, "nt", "CORP", "dc1.corp", 2821);
    m.add(AT_DBM_SCOPE_GLOBAL, "nt", "CORP", "dc2.corp", 2821);
    // The mark is set while dc1.corp is still listed, and the global removal that follows names
    // the same broker.
    m.mark_bde("nt", "CORP", "dc1.corp", 2821);
    m.remove(AT_DBM_SCOPE_GLOBAL, "nt", "CORP", "dc1.corp", 2821);
    ok &= m.ok;
  }
  return ok ? 0 : 1;
}
