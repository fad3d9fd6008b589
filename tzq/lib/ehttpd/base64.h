// Base64 of the embedded web server (RFC 4648 alphabet, "=" padding, no line breaks): the
// Authorization header's credentials and the binary values of printed property sets.
#pragma once

#include <stddef.h>

// Writes the text of `count` source bytes and a NUL that the result does not count; -1 when
// `dst_size` is smaller than four characters for every started three bytes plus one.
int base64_encode(char* dst, size_t dst_size, const unsigned char* src, size_t count);
// Decodes `length` characters of `src` after skipping white space at both ends: the number of
// bytes written (no NUL), or -1 when the destination is too small (three bytes for every
// complete group of four), the length is not a multiple of four, or a character lies outside
// the alphabet. Decoding stops after a padded group.
int base64_decode(unsigned char* dst, size_t dst_size, const char* src, size_t length);
