/*
 * The reading of the product's install key; see at_os_install_key.h.
 */
#include "client/osd/at_os_install_key.h"

#include <string.h>

/* The registry compares value names without regard to ASCII case. */
static int same_name(const char *a, const char *b)
{
    for (; *a != '\0' && *b != '\0'; a++, b++) {
        char x = *a >= 'A' && *a <= 'Z' ? (char)(*a - 'A' + 'a') : *a;
        char y = *b >= 'A' && *b <= 'Z' ? (char)(*b - 'A' + 'a') : *b;
        if (x != y)
            return 0;
    }
    return *a == *b;
}

int at_os_install_key_value(const char *name, unsigned long type, const unsigned char *data,
                            size_t len, char *text, size_t size, int *expand)
{
    static const struct {
        const char *name;
        int kind;
    } names[] = {
        {"InstallDir", AT_OS_IKEY_INSTALL_DIR}, {"RuntimePath", AT_OS_IKEY_RUNTIME_PATH},
        {"SharePath", AT_OS_IKEY_SHARE_PATH},   {"DataDir", AT_OS_IKEY_DATA_DIR},
        {"DataPath", AT_OS_IKEY_DATA_DIR},
    };
    const unsigned char *end;
    size_t i, n;
    int kind = AT_OS_IKEY_NONE;

    if (name == NULL || text == NULL || size == 0 || (data == NULL && len > 0) ||
        (type != 1 && type != 2))
        return AT_OS_IKEY_NONE;
    for (i = 0; i < sizeof names / sizeof names[0] && kind == AT_OS_IKEY_NONE; i++)
        if (same_name(name, names[i].name))
            kind = names[i].kind;
    if (kind == AT_OS_IKEY_NONE)
        return AT_OS_IKEY_NONE;
    /* Another program may have stored the text without its NUL, or with data after it. */
    end = len > 0 ? memchr(data, '\0', len) : NULL;
    n = end != NULL ? (size_t)(end - data) : len;
    if (n >= size)
        return AT_OS_IKEY_NONE;
    if (n > 0)
        memcpy(text, data, n);
    text[n] = '\0';
    if (expand != NULL)
        *expand = type == 2;
    return kind;
}
