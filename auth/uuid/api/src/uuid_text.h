/*
 * The text form of a host UUID, "{" + 8-4-4-4-12 hexadecimal digits + "}", and the two
 * conversions. Pure functions.
 */
#ifndef UUID_TEXT_H
#define UUID_TEXT_H

#include <stddef.h>

#include "uuid/api/include/os_uuid.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Writes the lower-case text form and its NUL into buf (at least OS_UUID_TEXT_LEN + 1 bytes). */
void uuid_text_format(const os_uuid *uuid, char *buf);

/* Parses the len bytes of text: after the opening brace, 8 digits, a dash, 4, a dash, 4, a
 * dash, 2 + 2, a dash, 12. Only the digit positions are read; a character there that is not a
 * hexadecimal digit, and a position beyond the text, count as 0. Nothing else is verified. */
void uuid_text_parse(const char *text, size_t len, os_uuid *uuid);

/* Whether the len bytes are exactly a UUID without braces: 8-4-4-4-12 hexadecimal digits in
 * either case. */
int uuid_text_is_bare_uuid(const char *text, size_t len);

#ifdef __cplusplus
}
#endif

#endif /* UUID_TEXT_H */
