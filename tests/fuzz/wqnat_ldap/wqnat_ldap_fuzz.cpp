// Feeds arbitrary text as the local configuration file to the LDAP domain reader of wqnat: the
// domain list, each domain's server and schema (with the plain-text password conversion, which
// writes back) and their listing; none may crash, overflow or leak.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "qlnsat_api.h"
#include "wqnat_ldapdomain.h"
#include "wqnatmain.h"

namespace {

char dir[] = "/tmp/wqnat_ldap_fuzz_XXXXXX";
std::string configFile;

void cleanUp()
{
    if (at_handle != nullptr)
        qlnsAtTerminate(at_handle);
    at_handle = nullptr;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The listing's labels go to standard output; the fuzzer's own output is on stderr.
    if (std::freopen("/dev/null", "w", stdout) == nullptr)
        return 0;
    if (mkdtemp(dir) == nullptr)
        return 0;
    std::atexit(cleanUp);
    setenv("KQR_HOME_DIR", WQNAT_HOME, 1);
    setenv("KQR_DATA_DIR", dir, 1);
    setenv("KQR_LHC_DIR", dir, 1);
    if (qlnsAtInitEx(nullptr, &at_handle, nullptr, 0, 0, 0) != 0) {
        at_handle = nullptr;
        return 0;
    }
    char *name = nullptr;
    if (qlnsAtGetLocalConfigFileName(at_handle, &name) == 0 && name != nullptr)
        configFile = name;
    qlnsAtFree(name);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (configFile.empty())
        return 0;
    std::ofstream(configFile, std::ios::trunc | std::ios::binary)
        .write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
    CLDAPRegistry registry;
    if (registry.initialize() != 0)
        return 0;
    CLDAPDomains domains;
    if (domains.readRegistry(registry) == 0) {
        std::ostringstream listing;
        listing << domains;
    }
    CLDAPSchema fallback;
    fallback.readRegistry(registry);
    registry.finalize();
    return 0;
}
