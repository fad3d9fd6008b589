// Feeds arbitrary bytes as a PEM file to the certificate block reader of importrootcred. The
// reading must end, and every block it hands back must open with a "BEGIN CERTIFICATE" line,
// close with an "END CERTIFICATE" line and end with a newline. It may not crash, overflow or
// leak.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "wqnat_rootcred.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    std::vector<char> copy(data, data + size);
    std::FILE *in = fmemopen(copy.data(), copy.size(), "r");
    if (in == nullptr)
        return 0;
    const std::vector<std::string> blocks = readCertificateBlocks(in);
    std::fclose(in);
    for (const std::string &b : blocks) {
        const size_t firstEnd = b.find('\n');
        const size_t lastStart = b.rfind('\n', b.size() - 2);
        if (b.empty() || b.back() != '\n' || firstEnd == std::string::npos ||
            b.substr(0, firstEnd).find("BEGIN CERTIFICATE") == std::string::npos ||
            b.find("END CERTIFICATE", lastStart == std::string::npos ? 0 : lastStart) ==
                std::string::npos)
            std::abort();
    }
    return 0;
}
