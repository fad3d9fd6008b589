// Feeds arbitrary bytes to the readers of the credential commands: as a file to readFromFile
// (which must hand back exactly those bytes and a NUL after them), as typed input to get_input
// (with a buffer size taken from the first byte; what it stores is a prefix of the input
// without a newline), to hex2byte for each hexadecimal digit, and to isInteger and
// normalized_compare. None may crash, overflow or leak.
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "wqnat_util.h"

namespace {

char dir[] = "/tmp/wqnat_util_fuzz_XXXXXX";
std::string file;

void cleanUp()
{
    if (!file.empty())
        unlink(file.c_str());
    rmdir(dir);
}

void check(bool ok)
{
    if (!ok)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The routines report on standard output; the fuzzer's own output is on stderr.
    if (std::freopen("/dev/null", "w", stdout) == nullptr)
        return 0;
    if (mkdtemp(dir) != nullptr) {
        file = std::string(dir) + "/input";
        std::atexit(cleanUp);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *bytes = reinterpret_cast<const char *>(data);
    if (!file.empty() && writeToFile(file.c_str(), bytes, size) == 0) {
        char *got = nullptr;
        size_t length = 0;
        check(readFromFile(file.c_str(), &got, &length) == 0);
        check(length == size && std::memcmp(got, bytes, size) == 0 && got[size] == '\0');
        std::free(got);
    }

    // Typed input: a pipe stands in for the terminal (it holds the whole input at once).
    if (size > 0 && size <= 60000) {
        int p[2];
        if (pipe(p) == 0) {
            bool written = write(p[1], bytes + 1, size - 1) == static_cast<ssize_t>(size - 1);
            close(p[1]);
            int saved = dup(0);
            dup2(p[0], 0);
            close(p[0]);
            int limit = 1 + data[0] % 64;
            std::vector<char> buffer(static_cast<size_t>(limit));
            int n = get_input(buffer.data(), limit);
            if (written && n >= 0) {
                check(n < limit && buffer[static_cast<size_t>(n)] == '\0');
                check(std::memcmp(buffer.data(), bytes + 1, static_cast<size_t>(n)) == 0);
                check(std::memchr(buffer.data(), '\n', static_cast<size_t>(n)) == nullptr);
            }
            dup2(saved, 0);
            close(saved);
        }
    }

    for (size_t i = 0; i < size; i++)
        if (std::isxdigit(data[i]))
            check(hex2byte(bytes[i]) < 16);
    std::string text(bytes, size);
    size_t cut = text.find('\n');
    std::string a = text.substr(0, cut), b = cut == std::string::npos ? "" : text.substr(cut + 1);
    bool digits = isInteger(a);
    for (char c : a)
        check(!digits || (c >= '0' && c <= '9'));
    check(normalized_compare(a, b) == normalized_compare(b, a));
    check(normalized_compare(a, a));
    return 0;
}
