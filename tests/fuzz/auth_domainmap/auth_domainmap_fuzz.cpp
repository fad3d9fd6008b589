// Feeds arbitrary configuration files to the domain-to-broker map. For every domain the file's
// map names (a bounded number of them), reading the brokers must return a documented code and,
// on success, a primary and no more brokers than the domain has sections; the broker to use
// must be found or refused with a documented code. In a domain whose count covers all its
// brokers, adding a new broker and deleting it again must leave the list as it was, with the
// new broker on it in between.
#include <ftw.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "auth_support/fuzz_support.h"
#include "client/atconfig/atconfig.h"
#include "client/common/at_alloc.h"
#include "client/common/at_error.h"
#include "client/domainmap/at_dbm.h"
#include "qlnsat_errors.h"

namespace {

std::string g_dir;

void fail(const char* what, const std::string& detail = "") {
  fprintf(stderr, "auth_domainmap: %s %s\n", what, detail.c_str());
  abort();
}

at_string_t cs(const char* t) { return at_string_t{const_cast<char*>(t), static_cast<int>(strlen(t))}; }

// The names of a section's subsections, at most max of them.
std::vector<std::string> subsections(atconfig_t* c, atconfig_section_t* sec, size_t max) {
  std::vector<std::string> names;
  for (int i = 0; names.size() < max; i++) {
    at_string_t n{nullptr, 0};
    int rc = atconfig_enumerate_sections(c, sec, i, &n);
    if (rc == 0 || rc == QLNSAT_ERR_MOREDATA) names.emplace_back(n.str ? n.str : "");
    at_strfini(&n);
    if (rc != 0 && rc != QLNSAT_ERR_MOREDATA) break;
  }
  return names;
}

struct List {
  qlnsat_brokerinfo_t* brokers = nullptr;
  int count = 0;
  int rc = 0;
  ~List() { at_free(brokers); }
  bool has(const char* host, int port) const {
    for (int i = 0; i < count; i++)
      if (strcmp(brokers[i].host, host) == 0 && brokers[i].port == port) return true;
    return false;
  }
};

void read_list(int scope, atconfig_t* c, const qlnsat_domaininfo_t* d, size_t sections, List& l) {
  l.rc = at_dbm_get_brokers_per_domain(scope, c, d, &l.brokers, &l.count);
  if (l.rc != 0 && l.rc != QLNSAT_ERR_NOTFOUND && l.rc != -1)
    fail("undocumented result of get_brokers_per_domain", std::to_string(l.rc));
  if (l.rc != 0) {
    if (l.brokers != nullptr || l.count != 0) fail("a failed read handed out brokers");
    return;
  }
  if (l.count < 0 || static_cast<size_t>(l.count) > sections + 1)
    fail("more brokers than the domain has sections", std::to_string(l.count));
  for (int i = 0; i < l.count; i++)
    if (l.brokers[i].host == nullptr) fail("a broker without its host");
}

void check_domain(atconfig_t* c, const std::string& type, const std::string& name,
                  size_t sections, bool edit) {
  qlnsat_domaininfo_t d{const_cast<char*>(type.c_str()), const_cast<char*>(name.c_str())};
  for (int scope : {AT_DBM_SCOPE_LOCAL, AT_DBM_SCOPE_GLOBAL}) {
    List l;
    read_list(scope, c, &d, sections, l);
  }
  qlnsat_brokerinfo_t* use = nullptr;
  int rc = fill_brokerinfo_for_domain(c, c, type.c_str(), name.c_str(), nullptr, &use);
  if (rc != 0 && rc != QLNSAT_ERR_INVALIDARG && rc != QLNSAT_ERR_NOMEM &&
      rc != QLNSAT_ERR_NOTFOUND)
    fail("undocumented result of fill_brokerinfo_for_domain", std::to_string(rc));
  if ((rc == 0 && type != "localhost") != (use != nullptr)) fail("result and broker disagree");
  at_free(use);
  if (!edit) return;

  // A new broker goes on the list and comes off again.
  List before;
  read_list(AT_DBM_SCOPE_LOCAL, c, &d, sections, before);
  // Only a consistent domain keeps every broker on its list: the list holds at most
  // NumberOfBrokers entries, whatever subsections there are.
  if (before.rc != 0 || static_cast<size_t>(before.count) != sections + 1) return;
  atconfig_section_t sec = nullptr;
  if (at_dbm_get_domain_section(c, &d, &sec) != 0) return;
  qlnsat_brokerinfo_t added{const_cast<char*>("fuzz-added.example.net"), 2999};
  if (before.has(added.host, added.port) ||
      at_dbm_add_entry(AT_DBM_SCOPE_LOCAL, c, &sec, &added) != 0) {
    atconfig_release_section(c, &sec);
    return;
  }
  List with;
  read_list(AT_DBM_SCOPE_LOCAL, c, &d, sections + 1, with);
  if (with.rc != 0 || !with.has(added.host, added.port))
    fail("an added broker is missing from the list",
         type + "/" + name + " rc " + std::to_string(with.rc) + " count " +
             std::to_string(with.count));
  rc = at_dbm_delete_entry(AT_DBM_SCOPE_LOCAL, c, &sec, &added);
  atconfig_release_section(c, &sec);
  if (rc != 0) fail("an added broker cannot be deleted", std::to_string(rc));
  List after;
  read_list(AT_DBM_SCOPE_LOCAL, c, &d, sections + 1, after);
  if (after.rc != 0 || after.has(added.host, added.port))
    fail("a deleted broker is still on the list", type + "/" + name);
  for (int i = 0; i < before.count; i++)
    if (!after.has(before.brokers[i].host, before.brokers[i].port))
      fail("adding and deleting a broker lost another", before.brokers[i].host);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_dir = auth_fuzz::scratch_dir("auth_domainmap_fuzz");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = g_dir + "/domains.conf";
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) abort();
  fwrite(data, 1, size, f);
  fclose(f);
  const std::string lock = path + ".lock";
  at_string_t src = cs(path.c_str()), lk = cs(lock.c_str());
  atconfig_t c{};
  int rc = atconfig_initialize(&c, &src, &lk, ATCONFIG_TYPE_FILE);
  if (rc != 0) {
    if (c.tlock != nullptr) atconfig_finalize(&c);
    at_err_clear();
    return 0;
  }
  atconfig_section_t maps = nullptr;
  at_string_t mp = cs(AT_DBM_SECTION_NAME);
  if (atconfig_traverse_sections(&c, nullptr, &mp, 0, &maps) == 0) {
    int edits = 0;
    for (const std::string& type : subsections(&c, &maps, 4)) {
      atconfig_section_t ts = nullptr;
      at_string_t tn = cs(type.c_str());
      if (atconfig_get_section(&c, &maps, &tn, 0, &ts) != 0) continue;
      std::vector<std::string> names = subsections(&c, &ts, 4);
      std::vector<size_t> counts;
      for (const std::string& name : names) {
        atconfig_section_t ds = nullptr;
        at_string_t dn = cs(name.c_str());
        size_t n = 0;
        if (atconfig_get_section(&c, &ts, &dn, 0, &ds) == 0) {
          n = subsections(&c, &ds, 1 << 20).size();
          atconfig_release_section(&c, &ds);
        }
        counts.push_back(n);
      }
      atconfig_release_section(&c, &ts);
      for (size_t i = 0; i < names.size(); i++) check_domain(&c, type, names[i], counts[i], edits++ < 2);
    }
    atconfig_release_section(&c, &maps);
  }
  check_domain(&c, "localhost", "", 0, false);
  check_domain(&c, "nt", "corp", 1 << 20, false);  // matched without regard to case
  atconfig_finalize(&c);
  at_err_clear();
  return 0;
}
