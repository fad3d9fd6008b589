// Feeds arbitrary bytes to the readers of the trust commands: as a fingerprint text to
// hashFromText (which accepts exactly 40 hexadecimal digits), as a subject to rootBrokerHost
// (whose answer holds none of "/=@" and is part of the text), and as typed input to
// readAnswerWord (a word of at most 63 characters without white space, a prefix of the input's
// first word). None may crash, overflow or leak.
#include <unistd.h>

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

    if (size <= 60000) {
        int p[2];
        if (pipe(p) == 0) {
            const bool written = write(p[1], data, size) == static_cast<ssize_t>(size);
            close(p[1]);
            const int saved = dup(0);
            dup2(p[0], 0);
            close(p[0]);
            std::clearerr(stdin);
            const std::string word = readAnswerWord();
            check(word.size() <= 63);
            for (char c : word)
                check(!std::isspace(static_cast<unsigned char>(c)));
            if (written) {
                size_t start = 0;
                while (start < size && std::isspace(data[start]))
                    start++;
                check(text.compare(start, word.size(), word) == 0);
            }
            // What the word left in the stream's buffer belongs to this input only.
            while (std::getchar() != EOF)
                ;
            dup2(saved, 0);
            close(saved);
            std::clearerr(stdin);
        }
    }
    return 0;
}
