// Feeds arbitrary bytes to the readers of the trust commands: as a fingerprint text to
// hashFromText (which accepts exactly 40 hexadecimal digits) and as a subject to rootBrokerHost
// (whose answer holds none of "/=@" and is part of the text). Neither may crash, overflow or
// leak. The confirmation answer's reader has a target of its own (wqnat_answer).
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "wqnat_trust.h"

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (std::freopen("/dev/null", "w", stdout) == nullptr)
        return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    unsigned char hash[20];
    bool hex = size == 40;
    for (size_t i = 0; hex && i < size; i++)
        hex = std::isxdigit(data[i]) != 0;
    check(hashFromText(text, hash) == hex);

    const std::string subject = text.substr(0, text.find('\0'));
    const std::string host = rootBrokerHost(subject.c_str());
    check(host.find_first_of("/=@") == std::string::npos);
    check(host.empty() || subject.find(host) != std::string::npos);

    return 0;
}
