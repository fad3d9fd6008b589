// The text message catalog of wqnat: the UTF-8 file "atclimsg.txt" in one directory per locale
// below the catalog directory. initI18n finds that directory once the library is up;
// MsgGetMessage looks a key up and returns its text as wide characters in the user's
// encoding, or null, in which case the caller prints its English default.
//
// Every look-up opens the file anew and reads it from the start; nothing is cached. The module
// has no lock of its own: a caller that looks up from several threads passes the two lock
// callbacks (wqnat, single-threaded, passes none). Diagnostics go to standard output only when
// QXI18N_DEBUG is "ON". Catalog texts are data: they are never used as formats.
#ifndef WQNAT_QXMESSAGE_H
#define WQNAT_QXMESSAGE_H

#include <cstdint>
#include <cstdio>
#include <cwchar>

typedef void (*MsgLockFn)();

// Called by initAtHandle after the library has been initialised: KQR_CATALOG_DIR, else
// KQR_HOME_DIR + "/catalog", else "InstallDir" of the global configuration.
void initI18n();

// Keeps the directory (may be null) and the callbacks (when both are given) and opens the
// converter. 0, or 1 when memory or the converter cannot be had. The first call counts.
int MsgInitialize(const char *directory, MsgLockFn before, MsgLockFn after);

// A newly allocated wide text (released with free) for key in the catalog file fileName, or
// null when the file cannot be opened, the key is not in it, its text is empty or cannot be
// converted.
wchar_t *MsgGetMessage(const char *fileName, uint32_t key);

// The scan of an open catalog file for key, with the file format's line rules; the text as
// MsgGetMessage returns it. Reads until the key's first line or the end.
wchar_t *MsgScanCatalog(FILE *fp, uint32_t key);

// Removes blank space (blank, tab, newline, vertical tab, form feed, carriage return) at both
// ends of text in place; returns text.
char *Trim(char *text);

#endif  // WQNAT_QXMESSAGE_H
