// UTF-8 and the wide texts of the Windows calls, through the tree's UTF converter.
#pragma once

#include <stddef.h>

// The zero-terminated `text` in `out` (room for `size` units with the terminator); false
// when it is not UTF-8 or does not fit.
bool utf8_to_wide(const char* text, wchar_t* out, size_t size);
// The zero-terminated wide `text` as UTF-8 in `out` (room for `size` bytes with the
// terminator); false when it does not fit.
bool wide_to_utf8(const wchar_t* text, char* out, size_t size);
// A new UTF-8 copy (release with free()); none with errno ENOMEM, or EINVAL for a null text.
char* wide_to_utf8_dup(const wchar_t* text);
