/*
 * Formatting and parsing of UUID texts; see uuid_text.h.
 */
#include "uuid/api/src/uuid_text.h"

#include <stdint.h>
#include <stdio.h>

void uuid_text_format(const os_uuid *u, char *buf)
{
    /* snprintf's size includes the NUL: the 38 characters of the text need 39 bytes. */
    snprintf(buf, OS_UUID_TEXT_LEN + 1,
             "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", (unsigned)u->time_low,
             (unsigned)u->time_mid, (unsigned)u->time_hi_and_version,
             (unsigned)u->clock_seq_hi_and_reserved, (unsigned)u->clock_seq_low,
             (unsigned)u->node[0], (unsigned)u->node[1], (unsigned)u->node[2],
             (unsigned)u->node[3], (unsigned)u->node[4], (unsigned)u->node[5]);
}

/* Gives 0 to 15, or -1 for any other character: 'F' is 'F' - 'A' + 10 = 15. Callers pass the
   character as unsigned char, so bytes above 0x7f do not arrive as negative numbers. */
static int hex_value(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

/* The count digits from position pos as a number. */
static uint32_t digits(const char *text, size_t len, size_t pos, int count)
{
    uint32_t v = 0;
    int i;

    for (i = 0; i < count; i++) {
        /* The position is compared with len before the character is read, so a short text is never
           read past its end. "{12" gives time_low the digits 1 and 2 and six zeros, 0x12000000. */
        int d = pos + (size_t)i < len ? hex_value((unsigned char)text[pos + (size_t)i]) : -1;
        v = (v << 4) | (uint32_t)(d < 0 ? 0 : d);
    }
    return v;
}

void uuid_text_parse(const char *text, size_t len, os_uuid *u)
{
    int i;

    /* "{" at 0, then digits at 1-8, 10-13, 15-18, 20-21 and 22-23, 25-36. */
    u->time_low = digits(text, len, 1, 8);
    u->time_mid = (uint16_t)digits(text, len, 10, 4);
    u->time_hi_and_version = (uint16_t)digits(text, len, 15, 4);
    u->clock_seq_hi_and_reserved = (uint8_t)digits(text, len, 20, 2);
    u->clock_seq_low = (uint8_t)digits(text, len, 22, 2);
    /* Byte i starts at 25 + 2 * i, so node[5] takes positions 35 and 36. */
    for (i = 0; i < 6; i++)
        u->node[i] = (uint8_t)digits(text, len, 25 + 2 * (size_t)i, 2);
}

int uuid_text_is_bare_uuid(const char *text, size_t len)
{
    size_t i;

    /* Tested first, so that the loop can index up to 35. It also turns away the 38-character form
       with braces. */
    if (len != OS_UUID_TEXT_LEN - 2)
        return 0;
    for (i = 0; i < len; i++) {
        /* These are the dash positions of the braced form less one, as there is no "{" at 0. */
        int dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : hex_value((unsigned char)text[i]) < 0)
            return 0;
    }
    return 1;
}
