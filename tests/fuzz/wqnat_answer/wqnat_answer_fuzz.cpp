// Feeds arbitrary input to the reader of a confirmation answer: it must never crash or overrun,
// keeps at most 1022 characters of a word, never keeps a blank, and reads every word in turn.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "wqnat_scache.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    std::string input(reinterpret_cast<const char *>(data), size);
    FILE *in = fmemopen(input.data(), input.size(), "r");
    if (in == nullptr)
        return 0;
    std::string word;
    size_t words = 0;
    while (readAnswerWord(in, word)) {
        if (word.empty() || word.size() > 1022)
            std::abort();
        for (char c : word)
            if (std::isspace(static_cast<unsigned char>(c)))
                std::abort();
        if (++words > size)
            std::abort();
    }
    std::fclose(in);
    return 0;
}
