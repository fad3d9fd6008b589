// Feeds arbitrary files to the reader of the cluster-UUID file ("clusteruuidfile" in the
// authentication data directory). What it gives must be the file's first line without its line
// end, never empty, at most 4095 characters; and the access list written with that text as the
// local cluster's UUID holds only lines "<UUID>@tzq_domain@cfg.qx:user", so no file adds a
// principal or a group of its own.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/commoncmd/HostConfig.h"
#include "lib/primitives/NVList.h"
#include "lib/security/TZQSecurity.h"
#include "support/FuzzSupport.h"
#include "support/HostFuzzSupport.h"

using fuzz_support::check;

namespace {

std::string g_uuid_file;

// The lines of the access list, each checked to be a cluster principal.
void check_access_list(const char* read) {
  NVList* uuids = new NVList();
  uuids->append(read);
  check(TZQSecurity::gen_new_acl(uuids), "the access list was not written");
  char path[4096];
  TZQSecurity::acl_path(path, sizeof path);
  FILE* fp = fopen(path, "r");
  check(fp != nullptr, "the access list cannot be read");
  static const std::string kTail = "@tzq_domain@cfg.qx:user\n";
  std::string text;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, fp)) > 0;) text.append(buffer, n);
  fclose(fp);
  if (text.empty()) {
    check(!HostConfig::is_uuid_text(read), "a UUID got no line");
    return;
  }
  check(text == std::string(read) + kTail && HostConfig::is_uuid_text(read),
        "the access list holds a line that is no cluster principal");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string home = fuzz_support::scratch().path();
  fuzz_support::host_config("CONFIGURATOR_IPS=cfg\n");
  fuzz_support::make_dirs(home + "/web/admin");
  setenv("TZQ_HOME", home.c_str(), 1);
  g_uuid_file = home + "/clusteruuidfile";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::write_file(g_uuid_file, data, size);
  char* read = HostConfig::read_clusteruuid_file(g_uuid_file.c_str());
  if (read == nullptr) {
    // Nothing, or a first line that is empty.
    check(size == 0 || data[0] == '\n' || data[0] == '\r' || data[0] == '\0', "a first line was lost");
    return 0;
  }
  const size_t n = strlen(read);
  check(n > 0 && n <= 4095, "a text of a wrong size");
  check(strpbrk(read, "\r\n") == nullptr, "the line end was kept");
  check(n <= size && memcmp(read, data, n) == 0, "the text is not the file's first line");
  check_access_list(read);
  delete[] read;
  return 0;
}
