/* Turns a registry value's type number and raw bytes into the store's own forms. Each converter
   checks the type first, then the length, and hands back a result that no longer depends on the
   caller's buffer. */
#define AT_ERR_SOURCE "atconfig_reg"
/*
 * The registry back end's reading of value data; see atconfig_reg_value.h.
 */
#include "client/atconfig/atconfig_reg_value.h"

#include <limits.h>
#include <string.h>

#include "client/atconfig/atconfig.h"
#include "client/common/at_alloc.h"
#include "client/common/at_error.h"
#include "qlnsat_errors.h"

#define RECORD(code, text) AT_ERR_PUT(AT_LIB_CONFIG, 0, (code), (text))

int atconfig_reg_text_of(unsigned long type, const unsigned char *data, size_t len,
                         at_string_t *out)
{
    const unsigned char *end;
    char *text;
    size_t n;
    int rc;

    /* Expandable text, type 2, is refused as well. */
    if (type != ATCONFIG_REG_SZ)
        return RECORD(QLNSAT_ERR_REGTYPE, "Invalid key type");
    /* Another program may have stored the text without its NUL, or with data after it. */
    end = len > 0 ? memchr(data, '\0', len) : NULL;
    n = end != NULL ? (size_t)(end - data) : len;
    /* The bound keeps n + 1 within an int. The extra byte makes room for the NUL that at_strassign
       needs. */
    text = n < INT_MAX ? at_calloc((int)n + 1, NULL) : NULL;
    if (text == NULL)
        return RECORD(QLNSAT_ERR_NOMEM, "Out of memory");
    if (n > 0)
        memcpy(text, data, n);
    rc = at_strassign(out, text);
    /* This is only a working copy, freed whether or not the assignment succeeded. */
    at_free(text);
    return rc == 0 ? 0 : RECORD(QLNSAT_ERR_NOMEM, "Out of memory");
}

int atconfig_reg_integer_of(unsigned long type, const unsigned char *data, size_t len,
                            int32_t *out)
{
    uint32_t v = 0;
    size_t i;

    if (type != ATCONFIG_REG_DWORD || len > sizeof v)
        return RECORD(QLNSAT_ERR_REGTYPE, "Invalid key type");
    /* The bytes 01 02 give 0x01 | 0x02 << 8 = 513, whatever the byte order of the machine. */
    for (i = 0; i < len; i++)
        v |= (uint32_t)data[i] << (8 * i);
    *out = (int32_t)v;
    return 0;
}

int atconfig_reg_binary_of(unsigned long type, const unsigned char *data, size_t len,
                           unsigned char **out, int *out_len)
{
    if (type != ATCONFIG_REG_BINARY)
        return RECORD(QLNSAT_ERR_REGTYPE, "Invalid key type");
    if (len >= INT_MAX)
        return RECORD(QLNSAT_ERR_INVALIDARG, "Value too long");
    *out = at_calloc((int)len + 1, NULL);
    /* *out is null after this failure, and *out_len is left unset. */
    if (*out == NULL)
        return RECORD(QLNSAT_ERR_NOMEM, "Out of memory");
    if (len > 0)
        memcpy(*out, data, len);
    *out_len = (int)len;
    return 0;
}

/* Never fails: types without a converter count as ATCONFIG_VALUE_OTHER, so enumeration can still
   list them. */
int atconfig_reg_kind_of(unsigned long type)
{
    switch (type) {
    case ATCONFIG_REG_SZ:
        return ATCONFIG_VALUE_STRING;
    case ATCONFIG_REG_DWORD:
        return ATCONFIG_VALUE_INTEGER;
    case ATCONFIG_REG_BINARY:
        return ATCONFIG_VALUE_BINARY;
    default:
        return ATCONFIG_VALUE_OTHER;
    }
}
