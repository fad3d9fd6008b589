// Feeds arbitrary bytes to the catalog file reader of wqnat as the content of "atclimsg.txt":
// every look-up must end without crash, overflow or leak, whatever the line lengths, keys and
// texts, and a text found is a terminated wide text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwchar>

#include "qxmessage.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    MsgInitialize(nullptr, nullptr, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Keys the tool looks up, and one taken from the input's first bytes.
    uint32_t own = 0;
    for (size_t i = 0; i < size && i < 4; i++)
        own = own << 8 | data[i];
    const uint32_t keys[] = {0xc0000001, 0xc00000ad, 0xc00000a0, own};
    for (uint32_t key : keys) {
        FILE *fp = fmemopen(const_cast<uint8_t *>(data), size, "r");
        if (fp == nullptr)
            return 0;
        wchar_t *text = MsgScanCatalog(fp, key);
        std::fclose(fp);
        if (text != nullptr) {
            if (std::wcslen(text) == 0)
                std::abort();  // an empty text counts as none
            std::free(text);
        }
    }
    return 0;
}
