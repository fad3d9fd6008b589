// Feeds arbitrary text to the broker, domain and user-information parsers of wqnat: none may
// crash, overflow or leak; a broker record is released by one qlnsAtFree; a host text comes
// back from the host splitter without harm.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "qlnsat_init.h"
#include "qlnsat_memory.h"
#include "wqnclicommon.h"

namespace {

void *handle = nullptr;
char dir[] = "/tmp/wqnat_parsers_fuzz_XXXXXX";

// The library's profile lives in a directory of its own, removed when the fuzzer ends.
void cleanUp()
{
    if (handle != nullptr)
        qlnsAtTerminate(handle);
    handle = nullptr;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The domain parser reports on standard output; the fuzzer's own output is on stderr.
    if (std::freopen("/dev/null", "w", stdout) == nullptr)
        return 0;
    if (mkdtemp(dir) != nullptr) {
        std::atexit(cleanUp);
        setenv("KQR_HOME_DIR", WQNAT_HOME, 1);
        setenv("KQR_DATA_DIR", dir, 1);
        setenv("KQR_LHC_DIR", dir, 1);
        if (qlnsAtInitEx(nullptr, &handle, nullptr, 0, 0, 0) != 0)
            handle = nullptr;  // the parsers still run; records are then never built
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    std::string argument = text.substr(0, text.find('\0'));

    qlnsat_brokerinfo_t *record = nullptr;
    std::string host, port, znx, id;
    if (parseAndAssignBrokerInfo(argument, &record, &host, &port, &znx, &id) == 0 &&
        record != nullptr) {
        std::string h, z, s;
        parseBrokerInfoHost(record->host, h, z, s);
    }
    qlnsAtFree(record);
    std::string h, z, s;
    parseBrokerInfoHost(argument, h, z, s);

    qlnsat_domaininfo_t domain{nullptr, nullptr};
    parseAndAssignDomain(&domain, argument);

    for (int i = 0; i < 3; i++) {
        std::string field;
        try {
            parseUserInfo(argument, field, i);
        } catch (const WqnCliException &e) {
            (void)e.getMessage();
        }
    }
    return 0;
}
