// mfoxreg, the failover-cluster event registrar.
#include <cstdio>
#include <fstream>
#include <sstream>

#include "tools/mfoxreg/ClusterNotify.h"
#include "tools/mfoxreg/windows/ClusapiEventSource.h"
#include "tools/mfoxreg/windows/Win32MfoxregHost.h"

int wmain(int argc, wchar_t** argv) {
  const std::string argv0 = argc > 0 ? mfoxreg::ToUtf8(argv[0], wcslen(argv[0])) : std::string();
  mfoxreg::Win32MfoxregHost host;
  // Tests give a script of cluster events in place of the cluster.
  const std::string script = host.Getenv("QLNS_TEST_CLUSTER_EVENTS");
  // A set variable decides the source for the whole run: an unusable script ends with code 1 and
  // does not fall back to the real cluster.
  if (!script.empty()) {
    std::ifstream in(mfoxreg::FromUtf8(script).c_str(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    mfoxreg::ScriptedClusterEventSource source;
    size_t bad = 0;
    if (!in || !source.Parse(text.str(), &bad)) {
      fprintf(stderr, "mfoxreg: cannot use the event script (line %zu)\n", bad);
      return 1;
    }
    return mfoxreg::MfoxregMain(source, host, argv0);
  }
  mfoxreg::ClusapiEventSource cluster;
  return mfoxreg::MfoxregMain(cluster, host, argv0);
}
