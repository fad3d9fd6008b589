/*
 * The reading of the product's install key on Windows: which setting a value of the key is and
 * its text, from what the registry's enumeration handed back (the value's name, type number and
 * data, written by whatever program set it). No system call: the Windows layer's install-path
 * table (Windows_NT/at_os_path.c) calls it, and it is checked on every build.
 */
#ifndef AT_OS_INSTALL_KEY_H
#define AT_OS_INSTALL_KEY_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    AT_OS_IKEY_NONE = 0,     /* not a setting of the table */
    AT_OS_IKEY_INSTALL_DIR,  /* "InstallDir": the home and the bin folder's parent */
    AT_OS_IKEY_RUNTIME_PATH, /* "RuntimePath": the home */
    AT_OS_IKEY_SHARE_PATH,   /* "SharePath": the shared folder */
    AT_OS_IKEY_DATA_DIR      /* "DataDir" or "DataPath": the shared folder unless SharePath is set */
};

/* Which setting the value named name (NUL-terminated, any case) of the type (1 text, 2 text to
 * expand) is, with its text in text (size bytes, NUL-terminated): the data up to its first NUL
 * or its end. *expand tells a text whose environment references are to be expanded.
 * AT_OS_IKEY_NONE for another name or type, or a text that does not fit. */
int at_os_install_key_value(const char *name, unsigned long type, const unsigned char *data,
                            size_t len, char *text, size_t size, int *expand);

#ifdef __cplusplus
}
#endif

#endif /* AT_OS_INSTALL_KEY_H */
