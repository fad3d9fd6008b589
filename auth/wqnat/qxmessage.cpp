#include "qxmessage.h"

void initI18n() {}

wchar_t *MsgGetMessage(const char *fileName, uint32_t key)
{
    (void)fileName;
    (void)key;
    return nullptr;
}
