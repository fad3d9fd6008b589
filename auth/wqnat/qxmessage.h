// The text message catalog of wqnat: finding the catalog directory once the library is up
// (initI18n) and looking a catalog key up (MsgGetMessage). Every printer of wqnclicommon asks
// here first and prints its English default text when nothing comes back.
//
// The catalog file reader is not part of the tool yet: initI18n records nothing and every
// look-up answers null, so every message prints its default text.
#ifndef WQNAT_QXMESSAGE_H
#define WQNAT_QXMESSAGE_H

#include <cstdint>
#include <cwchar>

// Called by initAtHandle after the library has been initialised.
void initI18n();

// A newly allocated wide text (released with free) for key in the catalog file fileName, or
// null when there is none.
wchar_t *MsgGetMessage(const char *fileName, uint32_t key);

#endif  // WQNAT_QXMESSAGE_H
